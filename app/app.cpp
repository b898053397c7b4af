#include "app/app.hpp"

#include <malloc.h>

#include <filesystem>
#include <stdexcept>

#include "app/routes/routes.hpp"
#include "app/services/settings_service.hpp"
#include "app/util/log.hpp"
#include "app/web/context.hpp"
#include "app/web/routing.hpp"
#include "app/web/security.hpp"

namespace fenra {

namespace fs = std::filesystem;

EndpointInfo::EndpointInfo(std::string m, std::string p, std::string n)
    : method(std::move(m)), pattern(std::move(p)), name(std::move(n)), regex(pattern) {
  const std::size_t special = pattern.find_first_of("\\()[]{}.*+?|^$");
  only_literal_ = special == std::string::npos;
  // An alternative may begin with anything.
  literal_ = pattern.find('|') == std::string::npos ? pattern.substr(0, special) : std::string();
  // A quantifier after the last plain character makes that character optional.
  if (!only_literal_ && !literal_.empty() && std::string_view("*?{").find(pattern[special]) != std::string_view::npos) {
    literal_.pop_back();
  }
}

bool EndpointInfo::matches(const std::string& path) const {
  if (only_literal_) return path == literal_;
  return path.compare(0, literal_.size(), literal_) == 0 && std::regex_match(path, regex);
}

App::App(Config c) : config(std::move(c)), signer(config.SECRET_KEY) {
  page_defaults = config.template_values();
  page_defaults["config"] = config.template_values();
}

namespace {

constexpr const char* kForbiddenPage =
    "<!doctype html><title>403 Forbidden</title><h1>Forbidden</h1>"
    "<p>FENRA only answers requests from its own pages on this computer.</p>";

constexpr const char* kMethodNotAllowedPage =
    "<!doctype html><title>405 Method Not Allowed</title><h1>Method Not Allowed</h1>"
    "<p>This address does not take that kind of request.</p>";

void install_server_hooks(App& app) {
  HttpServer& server = app.server;
  server.set_tcp_nodelay(true);
  server.set_payload_max_length(app.config.MAX_CONTENT_LENGTH);
  server.set_keep_alive_max_count(100);
  // What a large import or export used goes back to the system once its answer is out, so that
  // an idle program returns near the size it started with.
  server.set_memory_release([&app] {
    app.db->release_memory();
    ::malloc_trim(0);
  });

  // Runs once the headers are in, before any body is read and before static files are looked up.
  server.set_pre_routing_handler([&app](const httplib::Request& req, httplib::Response& res) {
    HttpServer::headers_complete();
    const int port = app.port.load();
    bool handled = true;
    if (!host_allowed(req, port) || !origin_allowed(req, port)) {
      res.status = 403;
      res.set_content(kForbiddenPage, "text/html; charset=utf-8");
    } else {
      handled = answer_unrouted(app, req, res);
      // Static files are answered here, before the routes, with their caching headers; a Range
      // request is left to the server's own file handler below.
      if (!handled) handled = app.static_files->answer(req, res);
    }
    // Only the routes of methods with a body read one; a body left on the connection would be
    // taken for the next request.
    if (has_body(req) && (handled || req.method == "GET" || req.method == "HEAD")) {
      HttpServer::close_after_response();
      res.set_header("Connection", "close");
    }
    return handled ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
  });

  server.set_error_handler([&app](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 404 && app.templates.has("404.html")) {
      res.set_content(app.templates.render("404.html", app.page_defaults), "text/html; charset=utf-8");
    } else if (res.status == 405) {
      if (answers_json(req.path)) {
        res.set_content(nlohmann::json({{"error", "Method Not Allowed"}}).dump(), "application/json");
      } else {
        res.set_content(kMethodNotAllowedPage, "text/html; charset=utf-8");
      }
    } else if (res.status == 413) {
      res.set_content(
          "<!doctype html><title>413 Payload Too Large</title><h1>Payload Too Large</h1>"
          "<p>The upload is larger than the 32 MiB that FENRA accepts in one request.</p>",
          "text/html; charset=utf-8");
    }
  });

  const fs::path static_dir = app.config.BUNDLE_DIR / "app" / "static";
  if (!server.set_mount_point("/static", static_dir.string())) {
    logger("app")->warn("static folder not found: {}", static_dir.string());
  }
  server.set_file_extension_and_mimetype_mapping("mjs", "text/javascript");
}

}  // namespace

std::unique_ptr<App> create_app() { return create_app(Config::instance()); }

std::unique_ptr<App> create_app(Config config) {
  auto app = std::make_unique<App>(std::move(config));
  fs::create_directories(app->config.UPLOAD_FOLDER);
  fs::create_directories(app->config.BASE_DIR / "instance");
  app->db = std::make_unique<Database>(app->config.DATABASE_PATH);
  app->text_indexer = std::make_unique<TextIndexer>(*app->db);
  app->templates.load(app->config.BUNDLE_DIR / "app" / "templates");
  app->static_files = std::make_unique<StaticFiles>(app->config.BUNDLE_DIR / "app" / "static");
  app->page_defaults["import_map"] = app->static_files->import_map();
  app->page_defaults["has_import_map"] = !app->static_files->import_map().empty();
  install_server_hooks(*app);
  register_invoices(*app);
  register_settings(*app);
  register_data_import(*app);
  register_dashboard(*app);
  register_bank_templates(*app);
  register_bank_ledger(*app);
  register_reports(*app);
  register_review(*app);
  return app;
}

int bind_server(App& app, int port) {
  if (port == 0) {
    port = app.server.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("Could not listen on any port of 127.0.0.1.");
  } else if (!app.server.bind_to_port("127.0.0.1", port)) {
    throw std::runtime_error("Could not listen on 127.0.0.1:" + std::to_string(port) + ".");
  }
  app.server.widen_backlog(128);
  app.port = port;
  // The tables exist by now and nothing is served yet: pages start in the user's own formats.
  {
    Session s = app.db->session(SessionIntent::kRead);
    load_current_formats(s);
  }
  return port;
}

void start_text_indexer(App& app) { app.text_indexer->start(); }

void listen_server(App& app) { app.server.listen_after_bind(); }

}  // namespace fenra
