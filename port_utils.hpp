#pragma once
// Picking the server's port and waiting until it answers.
#include <string>

namespace fenra {

// First port in [start_port, start_port + max_attempts) that an IPv4 socket can bind, printing
// the "already in use" line for each one that cannot. The port is only tested, not held.
// Throws std::runtime_error("Could not find a free port between A and B.") when none can.
int find_available_port(const std::string& host = "127.0.0.1", int start_port = 5000, int max_attempts = 10);

// True as soon as a TCP connection to host:port succeeds; false once `timeout` seconds
// (monotonic clock) have passed. Sleeps `interval` seconds between attempts.
bool wait_for_server(const std::string& host = "127.0.0.1", int port = 5000, double timeout = 15.0,
                     double interval = 0.3);

}  // namespace fenra
