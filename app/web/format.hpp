#pragma once
// How pages show money, counts and dates, the same on every page. JSON answers and spreadsheet
// cells keep their own fixed forms (plain "1234.50", ISO dates); these are for people only.
#include <cstdint>
#include <optional>
#include <string>

#include "app/models/date.hpp"
#include "app/models/money.hpp"

namespace fenra {

// "1,234.50 €"; "" for no amount. `with_currency` false leaves the sign off ("1,234.50").
std::string display_money(const std::optional<Money>& amount, bool with_currency = true);
// The same for a sum of many amounts, which may pass the twelve digits of one amount. Exact for any
// sum of stored amounts.
std::string display_cents(CentSum cents, bool with_currency = true);
// A number of things with thousands separators: "12,345".
std::string display_count(std::int64_t count);
// An invoice's `extraction_source` in words, the same in rows and in the Source filter: "excel"
// reads "Excel", "heuristic" "PDF (read)", "manual" "Manual"; any other text comes back as it is.
std::string display_source(const std::string& source);
// "2024-03-15"; "" for no date.
std::string display_date(const std::optional<Date>& date);

}  // namespace fenra
