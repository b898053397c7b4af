#include "app/web/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/util/log.hpp"

namespace fenra {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a waiting connection looks whether the server is stopping.
constexpr milliseconds kStopCheck{100};

struct RequestFlags {
  bool headers_done = false;
  bool close = false;
  bool release_memory = false;
};

// One connection's socket with the deadlines of ConnectionLimits. The library reads a request's
// head one byte at a time, so reads go through a buffer of our own.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t fd, const std::atomic<socket_t>& listener, const ConnectionLimits& limits)
      : fd_(fd), listener_(listener), limits_(limits) {}

  // Waits for the first byte of the next request: false when the connection stays idle too long,
  // the client closed it, or the server is stopping.
  bool wait_for_request() {
    if (pos_ < len_) return true;
    if (!wait(POLLIN, Clock::now() + limits_.idle, true)) return false;
    return fill() > 0;
  }

  void begin_request() {
    flags_ = {};
    header_deadline_ = Clock::now() + limits_.headers;
  }

  RequestFlags& flags() { return flags_; }
  bool broken() const { return broken_; }

  bool is_readable() const override { return pos_ < len_ || ready(POLLIN, milliseconds(0)); }

  bool is_writable() const override { return ready(POLLOUT, limits_.body); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      // The whole head has one deadline, so a client that sends a line now and then cannot keep
      // its thread; a body only has to keep moving.
      const auto deadline = flags_.headers_done ? Clock::now() + limits_.body : header_deadline_;
      if (!wait(POLLIN, deadline, true)) {
        broken_ = true;
        return -1;
      }
      const ssize_t n = fill();
      if (n <= 0) return n;
    }
    const std::size_t take = std::min(size, len_ - pos_);
    std::memcpy(ptr, buffer_ + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

  // Everything or -1: the library writes a whole answer in one call. A reader that stops taking
  // data for longer than the body limit loses the connection. The socket is only waited for when
  // it is full: most answers fit its buffer, and a wait is a system call of its own.
  ssize_t write(const char* ptr, size_t size) override {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLOUT, Clock::now() + limits_.body, false)) {
        broken_ = true;
        return -1;
      }
    }
    return static_cast<ssize_t>(sent);
  }

  // The library asks for both addresses on every request; a connection's never change, so each is
  // asked of the system once.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    describe_once(remote_, ::getpeername, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    describe_once(local_, ::getsockname, ip, port);
  }

  socket_t socket() const override { return fd_; }

 private:
  struct Address {
    bool known = false;
    std::string ip;
    int port = 0;
  };

  void describe_once(Address& cache, int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    if (!cache.known) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      if (query(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
      describe(addr, cache.ip, cache.port);
      cache.known = true;
    }
    ip = cache.ip;
    port = cache.port;
  }

  static void describe(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
      ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      port = ntohs(in.sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      port = ntohs(in6.sin6_port);
    }
    ip = text;
  }

  ssize_t fill() {
    ssize_t n;
    do {
      n = ::recv(fd_, buffer_, sizeof buffer_, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      broken_ = true;
      return n;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    return n;
  }

  bool ready(short events, milliseconds timeout) const {
    pollfd p{fd_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (POLLERR | POLLNVAL)) == 0;
  }

  // Hang-up and errors count as ready: the following recv or send reports them. Waits in short
  // slices so that a stopping server is noticed while reading; a running answer is still sent.
  bool wait(short events, Clock::time_point deadline, bool give_up_on_stop) const {
    while (true) {
      if (give_up_on_stop && listener_ == INVALID_SOCKET) return false;
      const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min(left, kStopCheck).count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  socket_t fd_;
  mutable Address remote_;
  mutable Address local_;
  const std::atomic<socket_t>& listener_;
  const ConnectionLimits limits_;
  char buffer_[16384];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  Clock::time_point header_deadline_{};
  RequestFlags flags_;
  bool broken_ = false;
};

thread_local ConnectionStream* t_connection = nullptr;

// A thread for each connection, started when it is accepted and ended when it closes, so that an
// idle or slow connection only ever holds its own thread. Beyond `max_threads` connections wait
// in order for a thread to finish its own. shutdown() returns once every connection, the
// waiting ones included, is done.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::vector<std::thread> ended;
    bool run_here = false;
    {
      std::lock_guard lock(mutex_);
      ended.swap(ended_);
      if (running_ >= max_threads_) {
        waiting_.push_back(std::move(fn));
      } else {
        ++running_;
        auto job = std::make_shared<std::function<void()>>(std::move(fn));
        try {
          std::thread t([this, job] { work(std::move(*job)); });
          const auto id = t.get_id();
          threads_.emplace(id, std::move(t));
        } catch (const std::system_error& e) {
          // Out of threads: a running one takes the connection when it is done; with none
          // running, the accepting thread serves it rather than leave it unanswered.
          logger("web")->warn("no thread for a new connection: {}", e.what());
          --running_;
          run_here = running_ == 0;
          if (run_here) {
            fn = std::move(*job);
          } else {
            waiting_.push_back(std::move(*job));
          }
        }
      }
    }
    for (auto& t : ended) t.join();
    if (run_here) fn();
  }

  void shutdown() override {
    std::unique_lock lock(mutex_);
    all_done_.wait(lock, [this] { return running_ == 0; });
    std::vector<std::thread> ended;
    ended.swap(ended_);
    lock.unlock();
    for (auto& t : ended) t.join();
  }

 private:
  void work(std::function<void()> fn) {
    while (true) {
      try {
        fn();
      } catch (const std::exception& e) {
        logger("web")->error("connection failed: {}", e.what());
      }
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        // Whoever comes next joins this thread; it does nothing more once the lock is released.
        auto self = threads_.extract(std::this_thread::get_id());
        ended_.push_back(std::move(self.mapped()));
        if (--running_ == 0) all_done_.notify_all();
        return;
      }
      fn = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable all_done_;
  std::size_t running_ = 0;
  std::deque<std::function<void()>> waiting_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> ended_;
};

}  // namespace

HttpServer::HttpServer() {
  new_task_queue = [this] { return new ConnectionThreads(limits_.max_connections); };
  // The library's default is SO_REUSEPORT alone. Connections this server closes (idle ones, and
  // all of them when it stops) wait out TIME_WAIT on its port, which then blocks a new listener
  // for a minute unless they carry SO_REUSEADDR; and SO_REUSEPORT would let a second copy share a
  // port that one already serves.
  set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  set_limits(limits_);
}

void HttpServer::set_limits(const ConnectionLimits& limits) {
  limits_ = limits;
  // Only what the Keep-Alive answer header tells the client; the waiting itself is ours.
  set_keep_alive_timeout(std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.idle).count()));
}

void HttpServer::widen_backlog(int backlog) {
  const socket_t sock = svr_sock_;
  if (sock != INVALID_SOCKET) ::listen(sock, backlog);
}

void HttpServer::headers_complete() {
  if (t_connection) t_connection->flags().headers_done = true;
}

void HttpServer::close_after_response() {
  if (t_connection) t_connection->flags().close = true;
}

void HttpServer::release_memory_after_response() {
  if (t_connection) t_connection->flags().release_memory = true;
}

bool HttpServer::process_and_close_socket(socket_t sock) {
  ConnectionStream stream(sock, svr_sock_, limits_);
  t_connection = &stream;
  bool ok = false;
  for (std::size_t left = keep_alive_max_count_; left > 0 && stream.wait_for_request(); --left) {
    stream.begin_request();
    bool client_closes = false;
    ok = process_request(stream, left == 1, client_closes, nullptr);
    const RequestFlags flags = stream.flags();
    if (flags.release_memory && memory_release_) memory_release_();
    if (!ok || client_closes || flags.close || stream.broken()) break;
  }
  t_connection = nullptr;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace fenra
