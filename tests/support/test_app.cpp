/*
 * Builds the surroundings of a test: a random temporary folder, a configuration pointing into it,
 * and the application served from a background thread. TestServer creates the application and its
 * tables, binds a port, then starts listening; its destructor stops and joins in turn.
 */
#include "support/test_app.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "app/util/platform.hpp"

namespace fenra::testing {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TempDir::TempDir() {
  unsigned char bytes[8];
  RAND_bytes(bytes, sizeof bytes);
  std::string name = "fenra-test-";
  // The low four bits of each byte pick one hex digit, so 0xA7 gives "7" and eight bytes give
  // eight digits.
  for (unsigned char b : bytes) name += "0123456789abcdef"[b & 15];
  path_ = fs::temp_directory_path() / name;
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

Config test_config(const fs::path& base) {
  Config c;
  c.BASE_DIR = base;
  c.APP_ROOT = base;
  c.BUNDLE_DIR = FENRA_SOURCE_ROOT;
  c.SECRET_KEY = "test-secret-key";
  c.DATABASE_PATH = base / "instance" / "fenra.db";
  c.UPLOAD_FOLDER = base / "uploads" / "invoices";
  c.TESSERACT_CMD = find_tesseract();
  c.POPPLER_PATH = find_poppler();
  return c;
}

TestServer::TestServer(std::function<void(App&)> before_listen) : dir_(std::make_unique<TempDir>()) {
  start(test_config(dir_->path()), before_listen);
}

// Here dir_ stays null: the caller owns the configured folder and must keep it until the server is
// gone.
TestServer::TestServer(Config config, std::function<void(App&)> before_listen) {
  start(std::move(config), before_listen);
}

void TestServer::start(Config config, const std::function<void(App&)>& before_listen) {
  app_ = create_app(std::move(config));
  app_->db->create_all();
  // The hook runs with the tables in place and before any request can arrive.
  if (before_listen) before_listen(*app_);
  port_ = bind_server(*app_, 0);
  // The socket already accepts once bound, so requests made right away wait in its backlog.
  thread_ = std::thread([this] { listen_server(*app_); });
}

TestServer::~TestServer() {
  // Stopping must come first, or join would wait forever on the listening thread, which still uses
  // app_.
  app_->server.stop();
  if (thread_.joinable()) thread_.join();
}

httplib::Client TestServer::client() const {
  httplib::Client cli("127.0.0.1", port_);
  cli.set_read_timeout(std::chrono::seconds(120));
  cli.set_write_timeout(std::chrono::seconds(120));
  return cli;
}

}  // namespace fenra::testing
