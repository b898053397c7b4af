/*
 * Compares request headers, as exact text, with the two loopback names on the given port. A
 * missing Host reads as an empty string and is refused, while a missing Origin and Referer let a
 * request through.
 */
#include "app/web/security.hpp"

namespace fenra {

namespace {
bool is_local_origin(const std::string& origin, int port) {
  const std::string p = std::to_string(port);
  return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}
}  // namespace

bool host_allowed(const httplib::Request& req, int port) {
  const std::string host = req.get_header_value("Host");
  const std::string p = std::to_string(port);
  return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool origin_allowed(const httplib::Request& req, int port) {
  const std::string& m = req.method;
  if (m != "POST" && m != "PUT" && m != "PATCH" && m != "DELETE") return true;
  // Origin alone decides when present, even if empty; Referer is only the fallback.
  if (req.has_header("Origin")) return is_local_origin(req.get_header_value("Origin"), port);
  if (req.has_header("Referer")) {
    const std::string referer = req.get_header_value("Referer");
    // The origin of a URL is scheme://host[:port], up to the first "/" after the "//".
    const auto scheme_end = referer.find("://");
    if (scheme_end == std::string::npos) return false;
    // With no slash after the host this is npos, and substr then takes the whole text.
    const auto path_start = referer.find('/', scheme_end + 3);
    return is_local_origin(referer.substr(0, path_start), port);
  }
  return true;
}

}  // namespace fenra
