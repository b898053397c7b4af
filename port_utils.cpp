/*
 * Finds a port to serve on by trying to bind each candidate in turn, and polls a port with
 * connection attempts until something answers or time runs out.
 */
#include "port_utils.hpp"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "app/util/platform.hpp"

namespace fenra {

int find_available_port(const std::string& host, int start_port, int max_attempts) {
  for (int port = start_port; port < start_port + max_attempts; ++port) {
    if (platform::can_bind_ipv4(host, port)) return port;
    std::cout << "\u26a0\ufe0f  Port " << port << " is already in use, trying " << port + 1 << "..." << std::endl;
  }
  throw std::runtime_error("Could not find a free port between " + std::to_string(start_port) + " and " +
                           std::to_string(start_port + max_attempts - 1) + ".");
}

bool wait_for_server(const std::string& host, int port, double timeout, double interval) {
  using clock = std::chrono::steady_clock;
  // The deadline is tested only before an attempt, so the wait can overrun by one attempt and one
  // sleep; a timeout of zero makes no attempt.
  const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout));
  while (clock::now() < deadline) {
    if (platform::can_connect_ipv4(host, port, interval)) return true;
    std::this_thread::sleep_for(std::chrono::duration<double>(interval));
  }
  return false;
}

}  // namespace fenra
