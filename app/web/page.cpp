/*
 * Works out the numbers of a paged listing and the JSON a template shows for it. page_number turns
 * the text of a request into a page of at least 1, make_page derives the neighbours from the row
 * total, and page_json adds the addresses and the row of links.
 */
#include "app/web/page.hpp"

#include <charconv>
#include <functional>
#include <limits>

namespace fenra {

std::int64_t PageInfo::offset() const {
  constexpr std::int64_t kLargest = std::int64_t{1} << 62;
  if (per_page <= 0) return 0;
  // Dividing the cap instead of multiplying the page keeps the test itself from overflowing. Page
  // 3 at 50 a page gives 100.
  return page - 1 > kLargest / per_page ? kLargest : (page - 1) * per_page;
}

PageInfo make_page(std::int64_t page, int per_page, std::int64_t total) {
  PageInfo p;
  p.page = page < 1 ? 1 : page;
  p.per_page = per_page;
  p.total = total;
  // Rounds up: at 50 a page, 100 rows make 2 pages and 101 make 3. The guard avoids a division by
  // zero.
  p.pages = per_page > 0 ? (total + per_page - 1) / per_page : 0;
  p.has_prev = p.page > 1;
  p.has_next = p.page < p.pages;
  p.prev_num = p.has_prev ? p.page - 1 : 0;
  // A page at the integer's maximum cannot be below p.pages, so the addition does not overflow.
  p.next_num = p.has_next ? p.page + 1 : 0;
  return p;
}

std::optional<long long> whole_number(const std::string& text) {
  long long v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars accepts a minus sign but no plus, so the plus is skipped by hand.
  if (b != e && *b == '+') ++b;
  auto [ptr, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || ptr != e || b == e) return std::nullopt;
  return v;
}

std::int64_t page_number(const std::string& text) {
  if (const auto v = whole_number(text)) return *v < 1 ? 1 : *v;
  // Still a whole number when it is only too long for one.
  const std::size_t start = !text.empty() && text[0] == '+' ? 1 : 0;
  const bool digits_only = text.size() > start && text.find_first_not_of("0123456789", start) == std::string::npos;
  return digits_only ? std::numeric_limits<std::int64_t>::max() : 1;
}

nlohmann::json page_json(const PageInfo& p, nlohmann::json items,
                         const std::function<std::string(std::int64_t)>& url_for_page) {
  nlohmann::json links = nlohmann::json::array();
  std::int64_t last_shown = 0;
  for (std::int64_t n = 1; n <= p.pages; ++n) {
    // Page 10 of 20 shows 1, a gap, 8 to 12, a gap and 20.
    const bool show = n <= 1 || n > p.pages - 1 || (n + 2 >= p.page && n - 2 <= p.page);
    if (!show) continue;
    if (last_shown && n > last_shown + 1) links.push_back({{"gap", true}});
    links.push_back({{"number", n}, {"url", url_for_page(n)}, {"current", n == p.page}});
    last_shown = n;
  }
  return {
      {"items", std::move(items)},
      {"page", p.page},
      {"per_page", p.per_page},
      {"total", p.total},
      {"pages", p.pages},
      {"has_pages", p.pages > 0},
      {"has_prev", p.has_prev},
      {"has_next", p.has_next},
      {"prev_num", p.prev_num},
      {"next_num", p.next_num},
      {"prev_url", p.has_prev ? url_for_page(p.prev_num) : ""},
      {"next_url", p.has_next ? url_for_page(p.next_num) : ""},
      {"links", links},
  };
}

}  // namespace fenra
