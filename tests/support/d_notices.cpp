/*
 * Fetches the page behind a redirect and extracts the notices from its HTML. A test passes the
 * redirect response to the one function and the body it returns to the other. The patterns are
 * tied to the exact markup of the notice area.
 */
#include "support/d_notices.hpp"

#include <regex>
#include <stdexcept>

namespace fenra::testing {

namespace {
std::string decode_entities(std::string s) {
  // The ampersand comes last so that text is decoded once only: "&amp;lt;" becomes "&lt;" and not
  // "<".
  static const std::pair<const char*, const char*> kEntities[] = {{"&apos;", "'"}, {"&#39;", "'"}, {"&quot;", "\""},
                                                                  {"&lt;", "<"},   {"&gt;", ">"},  {"&#x2F;", "/"},
                                                                  {"&#x27;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : kEntities) {
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + 1)) {
      s.replace(pos, std::string(from).size(), to);
    }
  }
  return s;
}
}  // namespace

std::vector<ShownNotice> notices_in(const std::string& html) {
  // The message may hold no "<", so a notice with markup inside its span is not matched at all.
  static const std::regex kNotice(R"re(<div class="notice notice-([a-z]+)"><span>([^<]*)</span>)re");
  std::vector<ShownNotice> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kNotice); it != std::sregex_iterator(); ++it) {
    out.push_back({(*it)[1], decode_entities((*it)[2])});
  }
  return out;
}

std::string follow(httplib::Client& client, const httplib::Result& redirect) {
  if (!redirect || redirect->status != 302) {
    throw std::runtime_error("not a redirect");
  }
  std::string cookie = redirect->get_header_value("Set-Cookie");
  // Keeps only the name and value: "sid=ab; Path=/" becomes "sid=ab". Without a semicolon, find
  // gives npos and the whole text stays.
  cookie = cookie.substr(0, cookie.find(';'));
  httplib::Headers headers;
  if (!cookie.empty()) {
    headers.emplace("Cookie", cookie);
  }
  auto page = client.Get(redirect->get_header_value("Location").c_str(), headers);
  if (!page || page->status != 200) {
    throw std::runtime_error("the redirect's target did not answer");
  }
  return page->body;
}

}  // namespace fenra::testing
