#pragma once
// The HTTP server: the library parses requests, routes them and writes the answers; the
// connections are ours, so that no client holds up another. Every connection has a thread of its
// own (up to a bound, after which new connections wait their turn), an idle keep-alive
// connection is closed after a few seconds, a request's line and headers must arrive within a
// deadline however slowly they trickle, and a body or an answer that stalls is given up. A request
// whose end could be read two ways (Content-Length and Transfer-Encoding together, two lengths, a
// length that is not plain digits, lines ended by a bare line feed), and one the library refuses
// as unreadable, is answered and its connection closed, so that no byte after it is served as a
// request; a Range header of many or overlapping parts is refused with 416.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace fenra {

struct ConnectionLimits {
  // Between two requests on a keep-alive connection, and before the first one.
  std::chrono::milliseconds idle{5000};
  // From a request's first byte to the end of its headers.
  std::chrono::milliseconds headers{5000};
  // The longest pause while a body arrives or an answer is sent.
  std::chrono::milliseconds body{10000};
  // Connections served at once. A browser keeps about six; the bound only matters under a flood,
  // and then the surplus waits (a few seconds at most, given the time-outs above).
  std::size_t max_connections = 256;
};

class HttpServer : public httplib::Server {
 public:
  HttpServer();

  // Takes effect for connections accepted afterwards; set it before listening.
  void set_limits(const ConnectionLimits& limits);
  const ConnectionLimits& limits() const { return limits_; }

  // Raises the listen backlog of the bound socket above the library's 5, so that a burst of new
  // connections waits in the kernel's queue instead of being dropped and retried a second later.
  void widen_backlog(int backlog);

  // Run after the answer to a request that asked for it (release_memory_after_response) has been
  // sent, on that request's thread.
  void set_memory_release(std::function<void()> release) { memory_release_ = std::move(release); }

  // For the request being handled on the calling thread (no effect on any other thread):
  // its headers are complete, so the header deadline no longer applies;
  static void headers_complete();
  // its connection is closed after the answer (a body that nobody read must not be taken for
  // the next request);
  static void close_after_response();
  // it was a large job, so memory is handed back to the system once its answer is sent.
  static void release_memory_after_response();

 private:
  bool process_and_close_socket(socket_t sock) override;

  ConnectionLimits limits_;
  std::function<void()> memory_release_;
};

}  // namespace fenra
