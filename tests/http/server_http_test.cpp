// The web shell's connection handling, request framing and method answers, driven over real
// sockets: what a browser, curl or a stuck client sends, byte for byte.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/web/context.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// A plain TCP connection to the test server, for requests no HTTP client library would send.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  // One whole answer (head and a Content-Length body), or what arrived before `timeout`.
  std::string read_response(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      const auto head_end = pending_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t length = 0;
        const auto cl = lower(pending_.substr(0, head_end)).find("\r\ncontent-length:");
        if (cl != std::string::npos) length = std::stoul(pending_.substr(cl + 17));
        if (pending_.size() >= head_end + 4 + length) {
          std::string out = pending_.substr(0, head_end + 4 + length);
          pending_.erase(0, out.size());
          return out;
        }
      }
      if (!receive_until(deadline)) return std::exchange(pending_, {});
    }
  }

  // Whether the server closes the connection before `timeout`; whatever it says first is ignored.
  bool closed_by_server(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (receive_until(deadline)) {
    }
    return eof_;
  }

 private:
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // Appends what arrives before the deadline; false on end of stream, error or time-out.
  bool receive_until(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string pending_;
};

int status_of(const std::string& response) {
  return response.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(response.substr(9, 3)) : -1;
}

std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

std::string host_line(const TestServer& server) {
  return "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
}

TEST(ServerHttp, PostsWithoutContentLengthHaveAnEmptyBody) {
  TestServer server([](App& app) {
    add_routes(app, {{"POST", "/api/test-echo", "test.echo", [](RequestContext& ctx) {
                        ctx.json({{"body_bytes", ctx.req.body.size()}});
                      }}});
  });
  RawConnection conn(server.port());
  ASSERT_TRUE(conn.connected());
  struct Case {
    std::string path;
    int status;
    std::string body;  // expected body, when it says something worth checking
  };
  const std::vector<Case> cases = {
      {"/api/cleanup-issues", 200, R"({"ok":true,"cleaned":0})"},
      {"/settings/reset", 302, ""},
      {"/api/test-echo", 200, R"({"body_bytes":0})"},  // routes added later get the same framing
      {"/", 405, ""},
      {"/no/such/path", 404, ""},
  };
  // All on one keep-alive connection: each answer must come at once, and the connection must
  // still be in step for the next request.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(conn.send("POST " + c.path + " HTTP/1.1\r\n" + host_line(server) + "\r\n"));
    const std::string response = conn.read_response(5s);
    EXPECT_EQ(status_of(response), c.status) << response;
    if (!c.body.empty()) EXPECT_EQ(body_of(response), c.body);
  }
}

TEST(ServerHttp, WrongMethodGets405WithAllowAndMissingSlashRedirects) {
  TestServer server([](App& app) {
    auto ok = [](RequestContext& ctx) { ctx.json({{"ok", true}}); };
    add_routes(app,
               {{"GET", R"(/test/items/(\d+))", "test.item", ok}, {"DELETE", R"(/test/items/(\d+))", "test.drop", ok}});
  });
  struct Case {
    std::string method, target;
    int status;
    std::string allow, location;
  };
  const std::vector<Case> cases = {
      {"GET", "/", 200, "", ""},
      {"HEAD", "/", 200, "", ""},
      {"POST", "/", 405, "GET, HEAD", ""},
      {"GET", "/api/cleanup-issues", 405, "POST", ""},
      {"PUT", "/settings/", 405, "GET, HEAD, POST", ""},
      {"OPTIONS", "/settings/reset", 405, "POST", ""},
      {"PATCH", "/test/items/7", 405, "GET, HEAD, DELETE", ""},  // a route added after start-up
      {"DELETE", "/test/items/7", 200, "", ""},
      {"POST", "/static/css/app.css", 405, "GET, HEAD", ""},
      {"GET", "/settings", 308, "", "/settings/"},
      {"POST", "/settings", 308, "", "/settings/"},  // 308 keeps the method and the body
      {"GET", "/invoices?q=acme&page=2", 308, "", "/invoices/?q=acme&page=2"},
      {"DELETE", "/settings", 405, "GET, HEAD, POST", ""},
      {"GET", "/settings/reset/", 404, "", ""},
      {"GET", "/test/items/x", 404, "", ""},
      {"POST", "/no/such/path", 404, "", ""},
  };
  auto cli = server.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    httplib::Request req;
    req.method = c.method;
    req.path = c.target;
    auto res = cli.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->get_header_value("Allow"), c.allow);
    EXPECT_EQ(res->get_header_value("Location"), c.location);
  }
  // The redirect keeps the target's encoding as sent (the client library decodes the header).
  RawConnection raw(server.port());
  ASSERT_TRUE(raw.send("GET /invoices?q=a%20b%26c HTTP/1.1\r\n" + host_line(server) + "\r\n"));
  EXPECT_NE(raw.read_response(5s).find("\r\nLocation: /invoices/?q=a%20b%26c\r\n"), std::string::npos);

  auto api = cli.Get("/api/cleanup-issues");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->get_header_value("Content-Type"), "application/json");
  auto page = cli.Post("/", "", "text/plain");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("Method Not Allowed"), std::string::npos);
}

TEST(ServerHttp, AnswersWithoutReadingTheBodyCloseTheConnection) {
  TestServer server;
  // The body that nobody read would otherwise be taken for the next request.
  const std::string next_request = "GET /settings/ HTTP/1.1";
  struct Case {
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\nContent-Type: text/plain\r\n", 405},                    // answered before the body
      {"POST /settings/ HTTP/1.1\r\nContent-Type: multipart/form-data\r\n", 400},  // no boundary: unreadable
      {"GET /settings/ HTTP/1.1\r\nContent-Type: text/plain\r\n", 200},            // GET routes read no body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(c.head + host_line(server) + "Content-Length: " + std::to_string(next_request.size()) +
                          "\r\n\r\n" + next_request));
    const std::string response = conn.read_response(5s);
    EXPECT_EQ(status_of(response), c.status);
    EXPECT_NE(response.find("Connection: close"), std::string::npos);
    EXPECT_TRUE(conn.closed_by_server(5s));
  }
}

// A request whose end two readers could place differently is answered and its connection closed:
// whatever follows it on the connection must never be served as a request of its own.
TEST(ServerHttp, AmbiguousFramingIsRefusedAndClosesTheConnection) {
  std::atomic<int> smuggled_served{0};
  TestServer server([&](App& app) {
    app.server.set_payload_max_length(64);
    add_routes(app, {{"GET", "/test/smuggled", "test.smuggled", [&](RequestContext& ctx) {
                        ++smuggled_served;
                        ctx.json({{"ok", true}});
                      }}});
  });
  const std::string host = host_line(server);
  const std::string smuggled = "GET /test/smuggled HTTP/1.1\r\n" + host + "\r\n";
  const std::string length = std::to_string(smuggled.size());
  const std::string post = "POST /api/cleanup-issues HTTP/1.1\r\n" + host;
  struct Case {
    std::string name;
    std::string request;  // sent with `smuggled` right after it
    int status;
  };
  const std::vector<Case> cases = {
      {"length and chunked", post + "Content-Length: " + length + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"chunked and length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"two lengths", post + "Content-Length: 0\r\nContent-Length: " + length + "\r\n\r\n", 400},
      {"two lengths in one field", post + "Content-Length: " + length + ", 0\r\n\r\n", 400},
      {"signed length", post + "Content-Length: +" + length + "\r\n\r\n", 400},
      {"length with a space before the colon", post + "Content-Length : " + length + "\r\n\r\n", 400},
      {"folded header line", post + "X-Note: a\r\n Content-Length: " + length + "\r\n\r\n", 400},
      {"bare line feeds", "GET / HTTP/1.1\n" + host.substr(0, host.size() - 2) + "\n\n", 400},
      {"bare line feed in one header", "GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\n\r\n", 400},
      {"chunked body", post + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411},
      {"other transfer coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 411},
      {"unreadable request line", "GET /\r\n" + host + "\r\n", 400},
      {"body over the limit, left unread",
       post + "Content-Length: 100\r\n\r\n" + std::string(100 - smuggled.size(), ' '), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(c.request + smuggled));
    const std::string response = conn.read_response(5s);
    EXPECT_EQ(status_of(response), c.status) << response;
    EXPECT_TRUE(conn.closed_by_server(5s));
    EXPECT_EQ(smuggled_served, 0);
    smuggled_served = 0;
  }

  // What is plain stays served, and the connection goes on to the next request.
  const std::vector<Case> plain = {
      {"empty line before the request line", "\r\nGET / HTTP/1.1\r\n" + host + "\r\n", 200},
      {"the same length twice", post + "Content-Length: 2\r\nContent-Length: 02\r\n\r\n{}", 200},
      {"a length with leading zeros", post + "Content-Length: 0002\r\n\r\n{}", 200},
  };
  for (const auto& c : plain) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send(c.request + smuggled));
    EXPECT_EQ(status_of(conn.read_response(5s)), c.status);
    EXPECT_EQ(status_of(conn.read_response(5s)), 200);
    EXPECT_EQ(smuggled_served.exchange(0), 1);
  }
}

// A Range header may not multiply an answer: many parts, or parts that overlap, are refused.
TEST(ServerHttp, RangesThatOverlapOrAreManyAreRefused) {
  TestServer server;
  const std::string target = "/static/css/app.css";
  const std::size_t size =
      testing::read_bytes(server.app().config.BUNDLE_DIR / "app" / "static" / "css" / "app.css").size();
  ASSERT_GT(size, 1000u);
  std::string thousand = "bytes=0-";
  for (int i = 1; i < 1000; ++i) thousand += ",0-";
  std::string seventeen = "bytes=0-0";
  for (int i = 1; i < 17; ++i) seventeen += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  struct Case {
    std::string range;
    int status;
  };
  const std::vector<Case> cases = {
      {"bytes=0-99", 206},       {"bytes=-100", 206},    {"bytes=0-9,20-29,-10", 206},
      {"bytes=0-9,10-19", 206},  // adjacent, not overlapping
      {thousand, 416},           {seventeen, 416},       {"bytes=0-9,5-14", 416},
      {"bytes=100-,0-200", 416}, {"bytes=100-,-5", 416}, {"bytes=-10,-20", 416},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.substr(0, 40));
    RawConnection conn(server.port());
    ASSERT_TRUE(conn.send("GET " + target + " HTTP/1.1\r\n" + host_line(server) + "Range: " + c.range + "\r\n\r\n"));
    const std::string response = conn.read_response(5s);
    EXPECT_EQ(status_of(response), c.status) << response.substr(0, 200);
    EXPECT_LT(body_of(response).size(), size + 1000);
  }
}

TEST(ServerHttp, PagesAnswerWhileFiftySlowOrIdleConnectionsAreOpen) {
  TestServer server;
  std::vector<std::unique_ptr<RawConnection>> stuck;
  for (int i = 0; i < 50; ++i) {
    auto conn = std::make_unique<RawConnection>(server.port());
    ASSERT_TRUE(conn->connected());
    switch (i % 3) {
      case 0:  // idle: connected, says nothing
        break;
      case 1:  // slow: a request line and then nothing more of its headers
        conn->send("GET / HTTP/1.1\r\n" + host_line(server) + "X-Slow: 1\r\n");
        break;
      case 2:  // stalled: a body shorter than its Content-Length
        conn->send("POST /settings/ HTTP/1.1\r\n" + host_line(server) +
                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\nnext_pdf_id=");
        break;
    }
    stuck.push_back(std::move(conn));
  }
  auto cli = server.client();
  // A generous bound: the point is that the page answers at all while the others wait.
  cli.set_read_timeout(5s);
  auto res = cli.Get("/");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
}

TEST(ServerHttp, SlowHeadersStalledBodiesAndIdleConnectionsAreCutOff) {
  TestServer server([](App& app) {
    ConnectionLimits limits = app.server.limits();
    limits.idle = 1s;
    limits.headers = 1s;
    limits.body = 1s;
    app.server.set_limits(limits);
  });
  RawConnection idle(server.port());
  RawConnection stalled(server.port());
  RawConnection trickle(server.port());
  ASSERT_TRUE(idle.connected() && stalled.connected() && trickle.connected());
  stalled.send("POST /settings/ HTTP/1.1\r\n" + host_line(server) + "Content-Length: 100\r\n\r\nabc");
  // One header line every 200 ms: each read succeeds, only the deadline for the whole head ends it.
  trickle.send("GET / HTTP/1.1\r\n" + host_line(server));
  std::atomic<bool> closed{false};
  std::thread dripping([&] {
    for (int i = 0; i < 100 && !closed; ++i) {
      if (!trickle.send("X-Drip-" + std::to_string(i) + ": 1\r\n")) break;
      std::this_thread::sleep_for(200ms);
    }
  });
  const bool trickle_closed = trickle.closed_by_server(10s);
  closed = true;
  dripping.join();
  EXPECT_TRUE(trickle_closed);
  EXPECT_TRUE(stalled.closed_by_server(10s));
  EXPECT_TRUE(idle.closed_by_server(10s));
}

TEST(ServerHttp, StopWaitsForRunningHandlers) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto server = std::make_unique<TestServer>([&](App& app) {
    add_routes(app, {{"GET", "/test/slow", "test.slow", [&](RequestContext& ctx) {
                        started = true;
                        std::this_thread::sleep_for(500ms);
                        finished = true;
                        ctx.json({{"ok", true}});
                      }}});
  });
  int answered = 0;
  std::thread client([&] {
    auto res = server->client().Get("/test/slow");
    answered = res ? res->status : -1;
  });
  while (!started) std::this_thread::sleep_for(5ms);
  server.reset();  // stops the server and waits for it
  EXPECT_TRUE(finished);
  client.join();
  EXPECT_EQ(answered, 200);
}

TEST(ServerHttp, PortCanBeTakenAgainAsSoonAsTheServerStops) {
  auto server = std::make_unique<TestServer>();
  const int port = server->port();
  auto cli = server->client();
  cli.set_keep_alive(true);
  ASSERT_TRUE(cli.Get("/"));
  server.reset();  // closes the idle keep-alive connection from its side

  // The closed connection waits out TIME_WAIT on the port; a new listener must not have to.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

TEST(ServerHttp, MemoryIsHandedBackAfterLargeRequestsOnly) {
  std::atomic<int> releases{0};
  TestServer server([&](App& app) { app.server.set_memory_release([&] { ++releases; }); });
  auto cli = server.client();
  ASSERT_TRUE(cli.Get("/"));
  ASSERT_TRUE(cli.Post("/api/cleanup-issues", "", "text/plain"));
  ASSERT_TRUE(cli.Post("/api/cleanup-issues", std::string(2 << 20, 'x'), "application/octet-stream"));
  // The release follows the answer, so it may come a moment after it.
  for (int i = 0; i < 500 && releases == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(cli.Get("/"));
  EXPECT_EQ(releases, 1);
}

}  // namespace
}  // namespace fenra
