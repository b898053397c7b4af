#pragma once
// Fixtures shared by the tests: a temporary data folder, and the assembled application served
// in-process on an ephemeral port with a real HTTP client.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "app/app.hpp"

namespace fenra::testing {

// A fresh folder below the system's temporary directory, removed with everything in it.
// The whole file as bytes; empty when it cannot be read.
std::string read_bytes(const std::filesystem::path& path);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A configuration whose data lives in `base` and whose templates and static files are the
// source tree's.
Config test_config(const std::filesystem::path& base);

// The whole application with its tables, listening on 127.0.0.1 on a free port.
class TestServer {
 public:
  // `before_listen` may add routes of the test's own before the server starts.
  explicit TestServer(std::function<void(App&)> before_listen = {});
  TestServer(Config config, std::function<void(App&)> before_listen = {});
  ~TestServer();

  App& app() { return *app_; }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A client whose Host header names the server, as a browser's would.
  httplib::Client client() const;
  // A database session for arranging and checking records.
  Session session(SessionIntent intent = SessionIntent::kWrite) { return app_->db->session(intent); }

 private:
  void start(Config config, const std::function<void(App&)>& before_listen);
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<App> app_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace fenra::testing
