#pragma once
// How pages show money and dates, the same on every page. JSON answers and spreadsheet cells keep
// their own fixed forms (plain "1234.50", ISO dates); these are for people only.
#include <cstdint>
#include <optional>
#include <string>

#include "app/models/date.hpp"
#include "app/models/money.hpp"

namespace fenra {

// "1,234.50 €"; "" for no amount. `with_currency` false leaves the sign off ("1,234.50").
std::string display_money(const std::optional<Money>& amount, bool with_currency = true);
// The same for a sum of many amounts, which may pass the twelve digits of one amount.
std::string display_cents(CentSum cents, bool with_currency = true);
// "2024-03-15"; "" for no date.
std::string display_date(const std::optional<Date>& date);

}  // namespace fenra
