#pragma once
// What a route handler receives: the request, the answer being built, the request's own
// database session and the notices of the signed cookie.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/db/database.hpp"
#include "app/web/notices.hpp"
#include "app/web/templates.hpp"

namespace fenra {

struct App;

class RequestContext {
 public:
  RequestContext(App& app, const httplib::Request& req, httplib::Response& res);

  App& app;
  const httplib::Request& req;
  httplib::Response& res;
  Session db;

  // Query-string or form value; empty text when absent.
  std::string param(const std::string& name) const;
  bool has_param(const std::string& name) const;
  // A whole-number path parameter (the n-th capture of the route pattern).
  std::int64_t path_id(std::size_t index = 1) const;

  // Adds a notice for the next page rendered (this one, or the one after a redirect).
  void flash(const std::string& category, const std::string& message);
  // Hands out the waiting notices and forgets them; the layout calls it once.
  std::vector<Notice> take_notices();

  // Answers.
  void render(const std::string& template_name, nlohmann::json context, const std::string& title = "");
  // The same, with the bound names of the page's template rendering records.
  void render(const std::string& template_name, nlohmann::json context, const std::string& title,
              const RecordBindings& records);
  void json(const nlohmann::ordered_json& body, int status = 200);
  void json_error(const std::string& message, int status = 400);
  void redirect(const std::string& location);
  void not_found();

  // Writes the cookie when the notices changed. Called by the router after the handler.
  void finish();

 private:
  std::vector<Notice> notices_;
  bool notices_changed_ = false;
};

using Handler = std::function<void(RequestContext&)>;

struct Route {
  const char* method;   // "GET", "POST", "PUT", "PATCH", "DELETE"
  const char* pattern;  // httplib pattern; whole-number ids as (\d+)
  const char* name;     // endpoint name "<group>.<handler>"
  Handler handler;
};

// Registers the routes of one group, each wrapped with its session, cookie and error boundary.
// Routes of methods with a body get it read before the handler runs (routing.hpp, read_body).
void add_routes(App& app, const std::vector<Route>& routes);

// Whether answers on this path that the server makes itself (errors) are JSON rather than pages.
bool answers_json(const std::string& path);

std::string url_encode(const std::string& s);
// "a=1&b=x" from ordered pairs, leaving out empty values when `skip_empty`.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& pairs, bool skip_empty = true);

}  // namespace fenra
