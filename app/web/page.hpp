#pragma once
// The page object handed to templates for a paged query.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace fenra {

struct PageInfo {
  std::int64_t page = 1;
  int per_page = 50;
  std::int64_t total = 0;
  std::int64_t pages = 0;  // 0 when nothing matches
  bool has_prev = false;
  bool has_next = false;
  std::int64_t prev_num = 0;  // 0 when there is no previous page
  std::int64_t next_num = 0;
  // Rows before this page. Capped far beyond any table, so that neither it nor the row numbers
  // counted from it overflow for a page number near the largest whole number.
  std::int64_t offset() const;
};

PageInfo make_page(std::int64_t page, int per_page, std::int64_t total);

// "3" → 3; "", "abc", "2.5", "0", "-3" → 1; a whole number too large for any integer type is the
// largest page number (past the last page, so an empty page). Never throws.
std::int64_t page_number(const std::string& text);
// Whole number or nothing.
std::optional<long long> whole_number(const std::string& text);

// {items, page, per_page, total, pages, has_prev, has_next, prev_num, next_num, links}; `links`
// lists the page numbers worth a link (first, last, and two around the current one), with
// gaps marked, each with its URL made by `url_for_page`.
nlohmann::json page_json(const PageInfo& p, nlohmann::json items,
                         const std::function<std::string(std::int64_t)>& url_for_page);

}  // namespace fenra
