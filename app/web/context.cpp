#include "app/web/context.hpp"

#include <cxxabi.h>

#include <chrono>

#include "app/app.hpp"
#include "app/models/invoice_query.hpp"
#include "app/web/format.hpp"
#include "app/models/user_formats.hpp"
#include "app/util/log.hpp"
#include "app/models/review_queue.hpp"
#include "app/web/format.hpp"
#include "app/web/routing.hpp"

namespace fenra {

namespace {

std::optional<std::string> cookie_value(const httplib::Request& req, const std::string& name) {
  const std::string header = req.get_header_value("Cookie");
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    const auto first = part.find_first_not_of(' ');
    part = first == std::string::npos ? "" : part.substr(first);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return std::nullopt;
}

SessionIntent intent_for(const std::string& method) {
  return method == "GET" || method == "HEAD" ? SessionIntent::kRead : SessionIntent::kWrite;
}

std::string type_name(const std::exception& e) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : typeid(e).name();
  std::free(demangled);
  return out;
}

}  // namespace

RequestContext::RequestContext(App& a, const httplib::Request& rq, httplib::Response& rs)
    : app(a), req(rq), res(rs), db(a.db->session(intent_for(rq.method))) {
  if (auto cookie = cookie_value(req, kSessionCookie)) {
    if (auto decoded = app.signer.decode(*cookie)) {
      notices_ = std::move(*decoded);
    } else {
      // A tampered or foreign cookie is dropped, and cleared so it is not sent again.
      notices_changed_ = true;
    }
  }
}

std::string RequestContext::param(const std::string& name) const {
  return req.has_param(name) ? req.get_param_value(name) : std::string();
}

bool RequestContext::has_param(const std::string& name) const { return req.has_param(name); }

std::int64_t RequestContext::path_id(std::size_t index) const { return std::stoll(req.matches[index].str()); }

void RequestContext::flash(const std::string& category, const std::string& message) {
  notices_.push_back({category, message});
  notices_changed_ = true;
}

std::vector<Notice> RequestContext::take_notices() {
  if (!notices_.empty()) notices_changed_ = true;
  return std::exchange(notices_, {});
}

void RequestContext::render(const std::string& template_name, nlohmann::json context, const std::string& title) {
  render(template_name, std::move(context), title, {});
}

void RequestContext::render(const std::string& template_name, nlohmann::json context, const std::string& title,
                            const RecordBindings& records) {
  // The page's own values hide the configuration's of the same name; "config" is always the
  // configuration.
  context.erase("config");
  // Every date and amount field asks for the user's own forms.
  const UserFormats formats = current_formats();
  if (context.is_object()) {
    context.emplace("date_pattern", std::string(date_pattern(formats.date)));
    context.emplace("zero_amount", formats.number == NumberFormat::kSpanish ? "0,00" : "0.00");
  }
  std::string body = app.templates.render(template_name, context, app.page_defaults, records);
  nlohmann::json layout = nlohmann::json::object();
  layout["title"] = title;
  layout["content"] = std::move(body);
  layout["nav_" + template_name.substr(0, template_name.find('/'))] = true;
  nlohmann::json notices = nlohmann::json::array();
  for (const auto& n : take_notices()) notices.push_back({{"category", n.category}, {"message", n.message}});
  layout["has_notices"] = !notices.empty();
  // The top bar's count of invoices waiting in the review inbox. A page is still shown when it
  // cannot be had.
  try {
    const std::int64_t waiting = review_queue::count(db);
    layout["review_count"] = waiting;
    layout["review_count_text"] = display_count(waiting);
    layout["review_waiting"] = waiting > 0;
  } catch (const SQLite::Exception& e) {
    logger("web")->warn("The review count could not be read: {}", e.what());
  }
  // The page scripts show and read money and dates in the same forms as the server.
  layout["number_format"] = std::string(setting_text(formats.number));
  layout["date_format"] = std::string(setting_text(formats.date));
  layout["notices"] = std::move(notices);
  if (auto it = context.find("page_script"); it != context.end()) layout["page_script"] = std::move(*it);
  // The top bar's count of overdue invoices, on every page: one range of the unpaid invoices'
  // index, kept until the data change. A page that cannot read it goes without.
  try {
    const std::int64_t overdue = invoice_query::overdue_count(db, Date::today_local());
    if (overdue > 0) layout["overdue_count"] = display_count(overdue);
  } catch (const std::exception& e) {
    logger("web")->warn("No overdue count for the top bar: {}", e.what());
  }
  // Moved in rather than copied: a page of 250 rows is a quarter of a megabyte.
  res.body = app.templates.render("layout.html", layout, app.page_defaults);
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "text/html; charset=utf-8");
}

void RequestContext::json(const nlohmann::ordered_json& body, int status) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void RequestContext::json_error(const std::string& message, int status) { json({{"error", message}}, status); }

void RequestContext::redirect(const std::string& location) { res.set_redirect(location, 302); }

void RequestContext::not_found() {
  res.status = 404;
  res.body.clear();
}

void RequestContext::finish() {
  if (!notices_changed_) return;
  std::string cookie = std::string(kSessionCookie) + "=";
  if (notices_.empty()) {
    cookie += "; Max-Age=0";
  } else {
    cookie += app.signer.encode(notices_);
  }
  cookie += "; Path=/; HttpOnly; SameSite=Lax";
  res.set_header("Set-Cookie", cookie);
}

bool answers_json(const std::string& path) {
  return path.find("/api/") != std::string::npos || path.rfind("/import/", 0) == 0;
}

// A request past either mark was a large job: its memory is handed back after the answer.
constexpr std::chrono::milliseconds kLongRequest{500};
constexpr std::size_t kLargeBody = 1 << 20;

void add_routes(App& app, const std::vector<Route>& routes) {
  for (const auto& route : routes) {
    app.endpoints.emplace_back(route.method, route.pattern, route.name);
    const std::string name = route.name;
    Handler handler = route.handler;
    auto wrapped = [&app, name, handler](const httplib::Request& req, httplib::Response& res) {
      const auto started = std::chrono::steady_clock::now();
      try {
        RequestContext ctx(app, req, res);
        handler(ctx);
        ctx.finish();
        // Whatever the handler did not commit is discarded when ctx.db goes out of scope.
      } catch (const std::exception& e) {
        logger("web")->error("{} {} ({}) failed: {}: {}", req.method, req.path, name, type_name(e), e.what());
        res.status = 500;
        res.headers.erase("Location");
        if (answers_json(req.path)) {
          res.set_content(nlohmann::json({{"error", e.what()}}).dump(), "application/json");
        } else {
          res.set_content(
              "<!doctype html><title>500 Internal Server Error</title><h1>Internal Server Error</h1>"
              "<p>The server could not complete the request. The details are in the program's console.</p>",
              "text/html; charset=utf-8");
        }
      }
      std::size_t request_bytes = req.body.size();
      for (const auto& [field, part] : req.files) request_bytes += part.content.size();
      if (std::chrono::steady_clock::now() - started >= kLongRequest || request_bytes >= kLargeBody ||
          res.body.size() >= kLargeBody) {
        HttpServer::release_memory_after_response();
      }
    };
    const std::string method = route.method;
    if (method == "GET") {
      app.server.Get(route.pattern, wrapped);
      continue;
    }
    // The body is read here rather than by the library, which would refuse URL-encoded forms
    // above 8 KiB and wait for a body that a request without Content-Length does not have.
    const httplib::Server::HandlerWithContentReader with_body =
        [wrapped](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
          if (read_body(req, res, reader)) {
            wrapped(req, res);
          } else {
            // Whatever of the body was not read would be taken for the next request.
            HttpServer::close_after_response();
            res.set_header("Connection", "close");
          }
        };
    if (method == "POST") app.server.Post(route.pattern, with_body);
    else if (method == "PUT") app.server.Put(route.pattern, with_body);
    else if (method == "PATCH") app.server.Patch(route.pattern, with_body);
    else if (method == "DELETE") app.server.Delete(route.pattern, with_body);
  }
}

std::string url_encode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string query_string(const std::vector<std::pair<std::string, std::string>>& pairs, bool skip_empty) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (skip_empty && v.empty()) continue;
    if (!out.empty()) out += '&';
    out += url_encode(k) + "=" + url_encode(v);
  }
  return out;
}

}  // namespace fenra
