#pragma once
// The assembled web application: configuration, the shared database handle `db`, the page
// templates and the HTTP server with its route groups.
#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "app/db/database.hpp"
#include "app/services/pdf/text_indexer.hpp"
#include "app/web/http_server.hpp"
#include "app/web/notices.hpp"
#include "app/web/static_files.hpp"
#include "app/web/templates.hpp"
#include "config.hpp"

namespace fenra {

struct EndpointInfo {
  EndpointInfo(std::string method, std::string pattern, std::string name);
  std::string method;
  std::string pattern;
  std::string name;  // "<group>.<handler>"
  std::regex regex;  // the pattern, as the server matches it against whole paths
  // Whether the whole path matches. Every request asks this of every endpoint; the pattern's
  // plain beginning is compared first, so the regex runs only for paths that could match.
  bool matches(const std::string& path) const;

 private:
  std::string literal_;  // the pattern up to its first special character
  bool only_literal_ = false;
};

struct App {
  Config config;
  // What every page may name besides its own values: the configuration's values, at the top and
  // under "config". Made once; the configuration does not change while serving.
  nlohmann::json page_defaults;
  std::unique_ptr<Database> db;
  // Catches up the full-text index of invoices made before it existed; started by start_text_indexer.
  // Declared after `db`: it stops and joins before the database closes.
  std::unique_ptr<TextIndexer> text_indexer;
  Templates templates;
  // The files under "/static", with their validators and the vendor files' versioned addresses.
  std::unique_ptr<StaticFiles> static_files;
  NoticeSigner signer;
  HttpServer server;
  std::vector<EndpointInfo> endpoints;
  // The port the server listens on; the Host and Origin checks compare against it.
  std::atomic<int> port{0};
  // PDF intake's lock: held while a PDF's number is given out and its file stored, and again
  // while its invoice is written, so that concurrent uploads never share a number; never held
  // while a PDF is read or recognised.
  std::mutex intake_mutex;

  explicit App(Config c);
};

// Assembles the application from the process configuration (Config::instance()). Creates the
// upload and instance folders; does not create tables and does not serve.
std::unique_ptr<App> create_app();
// The same from an explicit configuration (tests, tools).
std::unique_ptr<App> create_app(Config config);

// Binds 127.0.0.1:port (0: any free port) and records the port; gives it. Puts the user's number
// and date formats stored in the settings in force (the tables must exist by then). Throws
// std::runtime_error when the port cannot be bound.
int bind_server(App& app, int port);
// Starts the worker that indexes the texts of earlier invoices' PDFs (tables must exist).
void start_text_indexer(App& app);
// Serves on the bound port until app.server.stop() is called.
void listen_server(App& app);

}  // namespace fenra
