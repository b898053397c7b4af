#include "app/web/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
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
// A request's line and headers together; the library's own bound is 8 KiB a line.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
// Bytes asked of the socket at once.
constexpr std::size_t kReadChunk = 16 * 1024;
// Parts of one Range header. Browsers and PDF viewers ask for one; a long list only multiplies
// the answer.
constexpr std::size_t kMaxRangeParts = 16;

// Why a request is answered without being handed to the library, and then the connection closed.
struct Refusal {
  int status = 0;  // 0: none
  std::string_view reason;
};

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Field names and the range unit compare without regard to ASCII case, whatever the locale.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// HTTP's optional white space is blanks and tabs only; text's trim also takes Unicode spaces.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> digits_value(std::string_view s) {
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Whether the byte ranges asked for are few and apart. Only what can be told without the
// resource's length: a suffix range ("-500") and an open one ("100-") both reach the end, so two
// of them always overlap; a suffix against a closed range cannot be judged and passes. A header
// that does not parse is left to the library, which answers it as a whole.
bool ranges_acceptable(std::string_view value) {
  value = trim_ows(value);
  const auto eq = value.find('=');
  if (eq == std::string_view::npos || !iequals(trim_ows(value.substr(0, eq)), "bytes")) return true;
  struct Span {
    std::uint64_t first, last;  // last: UINT64_MAX for the end
    bool suffix;
  };
  std::vector<Span> spans;
  std::string_view list = value.substr(eq + 1);
  while (true) {
    const auto comma = list.find(',');
    const std::string_view part = trim_ows(list.substr(0, comma));
    if (!part.empty()) {
      if (spans.size() == kMaxRangeParts) return false;
      const auto dash = part.find('-');
      if (dash == std::string_view::npos) return true;
      const auto first = digits_value(part.substr(0, dash));
      const auto last = digits_value(part.substr(dash + 1));
      if (!first && !last) return true;
      if (!first) {
        spans.push_back({0, UINT64_MAX, true});
      } else if (!last) {
        if (dash + 1 != part.size()) return true;
        spans.push_back({*first, UINT64_MAX, false});
      } else {
        if (*last < *first) return true;
        spans.push_back({*first, *last, false});
      }
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  for (std::size_t i = 0; i < spans.size(); ++i) {
    for (std::size_t j = i + 1; j < spans.size(); ++j) {
      const Span& a = spans[i];
      const Span& b = spans[j];
      const bool a_end = a.last == UINT64_MAX;
      const bool b_end = b.last == UINT64_MAX;
      if (a.suffix || b.suffix) {
        if (a_end && b_end) return false;
        continue;
      }
      if (a.first <= b.last && b.first <= a.last) return false;
    }
  }
  return true;
}

// A request's head (from its request line to the empty line, each line with its line feed) judged
// for what decides where the request ends: anything two parties could read differently is
// refused, so that no byte of a body is ever taken for a request of its own.
Refusal check_head(std::string_view head, bool& head_method) {
  std::size_t content_lengths = 0;
  std::string_view length_text;
  bool transfer_encoding = false;
  std::size_t range_fields = 0;
  std::string_view range;
  bool http10 = false;
  bool request_line = true;
  while (!head.empty()) {
    const auto nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl + 1);
    if (line.empty() || line.back() != '\r') return {400, "A line of the request ends without a carriage return."};
    line.remove_suffix(1);
    for (char c : line) {
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) return {400, "The request holds a control character."};
    }
    if (request_line) {
      request_line = false;
      head_method = line.rfind("HEAD ", 0) == 0;
      http10 = line.size() >= 9 && line.substr(line.size() - 9) == " HTTP/1.0";
      continue;
    }
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return {400, "A header line is not a field."};
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) {
      return {400, "A header name holds a character that no name may hold."};
    }
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
      ++content_lengths;
      std::string_view list = value;
      while (true) {
        const auto comma = list.find(',');
        const std::string_view item = trim_ows(list.substr(0, comma));
        std::string_view significant = item;
        while (significant.size() > 1 && significant.front() == '0') significant.remove_prefix(1);
        if (item.empty() || !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return {400, "The Content-Length is not a number."};
        }
        if (!length_text.empty() && significant != length_text) return {400, "The request has two Content-Lengths."};
        length_text = significant;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    } else if (iequals(name, "Transfer-Encoding")) {
      transfer_encoding = true;
    } else if (iequals(name, "Range")) {
      ++range_fields;
      range = value;
    }
  }
  if (transfer_encoding) {
    if (content_lengths > 0 || http10) return {400, "The request has both a Transfer-Encoding and a Content-Length."};
    // Every client of this program sends a length; a chunked body would leave the framing to the
    // library's lenient reading of chunk sizes.
    return {411, "The request body needs a Content-Length."};
  }
  if (range_fields > 1) return {400, "The request has two Range headers."};
  if (range_fields == 1 && !ranges_acceptable(range)) {
    return {416, "The ranges asked for overlap or are too many."};
  }
  return {};
}

std::string_view status_text(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 411:
      return "Length Required";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
  }
  return "Error";
}

// Statuses after which the rest of the connection cannot be trusted to start a request: the
// library gives them when it could not read the request (or its length) as a whole.
bool ends_connection(int status) {
  return status == 400 || status == 408 || status == 411 || status == 413 || status == 414 || status == 431 ||
         status == 501 || status == 505;
}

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
    answer_seen_ = false;
    header_deadline_ = Clock::now() + limits_.headers;
  }

  // Reads the request's whole head into the buffer, where the library then reads it, and judges
  // its framing: a refusal with status 0 lets it through. Empty lines before the request line are
  // dropped. Nothing (and the connection is broken) when the head does not arrive whole before
  // its deadline or the client goes.
  std::optional<Refusal> read_head(bool& head_method) {
    std::size_t scanned = 0;  // from pos_: the bytes already split into lines
    while (true) {
      const std::string_view pending(buffer_.data() + pos_, len_ - pos_);
      if (scanned > kMaxHeadBytes) return Refusal{431, "The request's headers are too large."};
      const auto nl = pending.find('\n', scanned);
      if (nl == std::string_view::npos) {
        if (pending.size() > kMaxHeadBytes) return Refusal{431, "The request's headers are too large."};
        if (!wait(POLLIN, header_deadline_, true) || fill() <= 0) {
          broken_ = true;
          return std::nullopt;
        }
        continue;
      }
      const std::string_view line = pending.substr(scanned, nl + 1 - scanned);
      if (scanned == 0 && line == "\r\n") {
        pos_ += 2;
        continue;
      }
      scanned = nl + 1;
      if (line == "\r\n" || line == "\n") {
        flags_.headers_done = true;
        return check_head(pending.substr(0, scanned), head_method);
      }
    }
  }

  // Answers a refused request; the caller then closes the connection.
  void refuse(const Refusal& refusal, bool head_method) {
    const std::string body = std::string(refusal.reason) + "\n";
    std::string out = "HTTP/1.1 " + std::to_string(refusal.status) + " " + std::string(status_text(refusal.status)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n";
    if (!head_method) out += body;
    write(out.data(), out.size());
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
    std::memcpy(ptr, buffer_.data() + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }

  // Everything or -1: the library writes a whole answer in one call. A reader that stops taking
  // data for longer than the body limit loses the connection. The socket is only waited for when
  // it is full: most answers fit its buffer, and a wait is a system call of its own.
  ssize_t write(const char* ptr, size_t size) override {
    // The library writes an answer's status line and headers in one call. After some of its own
    // refusals it would go on reading the connection as if the request had ended where it says.
    if (!answer_seen_ && size >= 12 && std::string_view(ptr, 7) == "HTTP/1.") {
      const int status = (ptr[9] - '0') * 100 + (ptr[10] - '0') * 10 + (ptr[11] - '0');
      if (status >= 200) {
        answer_seen_ = true;
        if (ends_connection(status)) flags_.close = true;
      }
    }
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

  // Appends what the socket has to what is not read yet.
  ssize_t fill() {
    if (pos_ == len_) {
      pos_ = len_ = 0;
    } else if (pos_ > 0 && buffer_.size() - len_ < kReadChunk) {
      std::memmove(buffer_.data(), buffer_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      pos_ = 0;
    }
    // Grows only while a long head is gathered.
    if (buffer_.size() - len_ < kReadChunk) buffer_.resize(len_ + kReadChunk);
    ssize_t n;
    do {
      n = ::recv(fd_, buffer_.data() + len_, buffer_.size() - len_, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      broken_ = true;
      return n;
    }
    len_ += static_cast<std::size_t>(n);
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
  std::vector<char> buffer_ = std::vector<char>(kReadChunk);
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  Clock::time_point header_deadline_{};
  RequestFlags flags_;
  bool answer_seen_ = false;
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
    bool head_method = false;
    const auto refusal = stream.read_head(head_method);
    if (!refusal) break;
    if (refusal->status != 0) {
      stream.refuse(*refusal, head_method);
      break;
    }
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
