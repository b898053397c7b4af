#pragma once
// How pages show money, counts and dates, the same on every page, in the user's formats
// (user_formats.hpp): the ones in force unless a format is named. JSON answers and spreadsheet
// cells keep their own fixed forms (plain "1234.50", ISO dates); these are for people only.
// Thread-safe: the formats in force are read once per value.
#include <cstdint>
#include <optional>
#include <string>

#include "app/models/date.hpp"
#include "app/models/money.hpp"
#include "app/models/user_formats.hpp"

namespace fenra {

// "1,234.50 €" (or "1.234,50 €", "1 234.50 €"); "" for no amount. `with_currency` false leaves
// the sign off ("1,234.50").
std::string display_money(const std::optional<Money>& amount, bool with_currency = true);
// The same for a sum of many amounts, which may pass the twelve digits of one amount. Exact for any
// sum of stored amounts.
std::string display_cents(CentSum cents, bool with_currency = true);
std::string display_cents(CentSum cents, bool with_currency, NumberFormat format);
// A number of things with thousands separators: "12,345" (or "12.345", "12 345").
std::string display_count(std::int64_t count);
std::string display_count(std::int64_t count, NumberFormat format);
// The fixed form machines read, whatever the user's formats: "-1234.50". Exact for any sum.
std::string plain_cents(CentSum cents);
// An invoice's `extraction_source` in words, the same in rows and in the Source filter: "excel"
// reads "Excel", "heuristic" "PDF (read)", "manual" "Manual"; any other text comes back as it is.
std::string display_source(const std::string& source);
// "2024-03-15" (or "15/03/2024", "03/15/2024"); "" for no date.
std::string display_date(const std::optional<Date>& date);
std::string display_date(const std::optional<Date>& date, DateFormat format);

}  // namespace fenra
