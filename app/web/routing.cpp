#include "app/web/routing.hpp"

#include <algorithm>
#include <array>

#include "app/app.hpp"

namespace fenra {

namespace {

constexpr std::array<const char*, 6> kMethodOrder = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};

bool is_static_path(const std::string& path) {
  return path.rfind("/static/", 0) == 0;
}

std::string media_type(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  const auto first = type.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  type = type.substr(first, type.find_last_not_of(" \t") - first + 1);
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type;
}

}  // namespace

std::vector<std::string> allowed_methods(const App& app, const std::string& path) {
  std::vector<std::string> found;
  if (is_static_path(path)) found.push_back("GET");
  for (const auto& e : app.endpoints) {
    if (e.matches(path)) found.push_back(e.method);
  }
  if (std::find(found.begin(), found.end(), "GET") != found.end()) found.push_back("HEAD");
  std::vector<std::string> out;
  for (const char* method : kMethodOrder) {
    if (std::find(found.begin(), found.end(), method) != found.end()) out.push_back(method);
  }
  return out;
}

bool answer_unrouted(const App& app, const httplib::Request& req, httplib::Response& res) {
  const auto takes = [&req](const std::vector<std::string>& methods) {
    return std::find(methods.begin(), methods.end(), req.method) != methods.end();
  };
  const std::vector<std::string> here = allowed_methods(app, req.path);
  if (takes(here)) return false;

  std::vector<std::string> allow = here;
  if (here.empty() && !req.path.empty() && req.path.back() != '/') {
    const std::vector<std::string> slashed = allowed_methods(app, req.path + "/");
    if (takes(slashed)) {
      // The raw target keeps the path's and the query's encoding as the client sent them.
      const auto query = req.target.find('?');
      const std::string location =
          query == std::string::npos ? req.target + "/" : req.target.substr(0, query) + "/" + req.target.substr(query);
      res.set_redirect(location, 308);
      return true;
    }
    allow = slashed;
  }
  if (allow.empty()) {
    res.status = 404;
    return true;
  }
  std::string header;
  for (const auto& method : allow) header += (header.empty() ? "" : ", ") + method;
  res.status = 405;
  res.set_header("Allow", header);
  return true;
}

bool has_body(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return true;
  const std::string length = req.get_header_value("Content-Length");
  return length.find_first_not_of("0 \t") != std::string::npos;
}

bool read_body(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
  // RFC 9112 section 6.3: without either header a request has no body. Left to itself the library
  // would read until the client closes, which a client waiting for its answer never does.
  if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) return true;

  // The library hands a content-reader route its own, non-const request before reading the body;
  // filling that object in lets every handler read the body, the fields and the files from the
  // request as usual, with the form limit of the whole request instead of the library's 8 KiB.
  auto& request = const_cast<httplib::Request&>(req);
  bool ok = false;
  if (req.is_multipart_form_data()) {
    auto current = request.files.end();
    ok = reader(
        [&](const httplib::MultipartFormData& part) {
          current = request.files.emplace(part.name, part);
          return true;
        },
        [&](const char* data, std::size_t n) {
          if (current == request.files.end()) return false;
          current->second.content.append(data, n);
          return true;
        });
    if (ok) {
      // A part without a file name is a form field, as it would be in a URL-encoded body.
      for (const auto& [name, part] : request.files) {
        if (part.filename.empty()) request.params.emplace(name, part.content);
      }
    }
  } else {
    ok = reader([&](const char* data, std::size_t n) {
      request.body.append(data, n);
      return true;
    });
    if (ok && media_type(req) == "application/x-www-form-urlencoded") {
      httplib::detail::parse_query_text(request.body, request.params);
    }
  }
  if (!ok && res.status < 400) res.status = 400;
  return ok;
}

}  // namespace fenra
