/*
 * Passes typed form values from one response to a later request inside a signed cookie.
 * carry_fields puts a time stamp first and the fields after it, and take_carried_fields relies on
 * that order when it checks the age and unpacks the rest. Both must be given the same path, or the
 * clearing cookie would not replace the one that was set.
 */
#include "app/web/carried_fields.hpp"

#include <charconv>
#include <optional>
#include <string_view>

namespace fenra {

namespace {

// The signer signs a list of text pairs; the first pair holds the time stamp.
constexpr std::string_view kIssued = "issued";

std::optional<std::string> request_cookie(const httplib::Request& req, std::string_view name) {
  const std::string header = req.get_header_value("Cookie");
  std::string_view rest(header);
  while (!rest.empty()) {
    const auto end = rest.find(';');
    std::string_view part = rest.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the same part would be read for ever.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // The size test keeps the index of '=' in range, and requiring '=' there stops a longer name
    // with the same beginning from matching.
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=') {
      return std::string(part.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

std::string cookie_line(const std::string& value, const std::string& path, std::int64_t max_age) {
  return std::string(kCarriedFieldsCookie) + "=" + value + "; Max-Age=" + std::to_string(max_age) + "; Path=" + path +
         "; HttpOnly; SameSite=Lax";
}

}  // namespace

void carry_fields(httplib::Response& res, const NoticeSigner& signer, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& fields, std::int64_t now) {
  std::vector<Notice> pairs = {{std::string(kIssued), std::to_string(now)}};
  for (const auto& [name, value] : fields) {
    if (value.size() <= kCarriedValueLimit) pairs.push_back({name, value});
  }
  // Only the stamp is left, so there is nothing to carry.
  if (pairs.size() == 1) return;
  res.set_header("Set-Cookie", cookie_line(signer.encode(pairs), path, kCarriedFieldsSeconds));
}

std::map<std::string, std::string> take_carried_fields(const httplib::Request& req, httplib::Response& res,
                                                       const NoticeSigner& signer, const std::string& path,
                                                       std::int64_t now) {
  std::map<std::string, std::string> out;
  const auto cookie = request_cookie(req, kCarriedFieldsCookie);
  if (!cookie) return out;
  // Clearing comes before the checks, so a cookie that fails them is dropped too.
  res.set_header("Set-Cookie", cookie_line("", path, 0));
  const auto pairs = signer.decode(*cookie);
  if (!pairs || pairs->empty() || pairs->front().category != kIssued) return out;
  const std::string& stamp = pairs->front().message;
  std::int64_t issued = 0;
  const auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), issued);
  // The stamp must be a number to its last character. With now at 1000, 940 is accepted, while 939
  // is too old and 1001 lies in the future.
  if (ec != std::errc() || end != stamp.data() + stamp.size() || issued > now || now - issued > kCarriedFieldsSeconds) {
    return out;
  }
  // Skips the stamp; if a name occurs twice, the later value wins.
  for (auto it = pairs->begin() + 1; it != pairs->end(); ++it) out[it->category] = it->message;
  return out;
}

}  // namespace fenra
