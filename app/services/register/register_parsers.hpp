#pragma once
// The invoice register's lenient readers of amounts and dates, for spreadsheet cells, field edits
// and values found in PDFs. They never fail towards the caller: what they cannot read gives no
// value, with the warning "Could not parse amount: '<value>'" / "Could not parse date: '<value>'"
// on the "excel_importer" logger when there was text. Stateless and thread-safe.
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/formats/spreadsheet.hpp"
#include "app/models/date.hpp"
#include "app/models/money.hpp"

namespace fenra {

// Reads an amount the way the register writes it, Spanish ("1.234,56") or English ("1,234.56"),
// with or without "€", "$" or "EUR". A number cell is taken as the exact number it holds; text,
// and any other cell through its text form, goes through the separator rules. Missing cells,
// blank text, "-", "nan" and currency marks alone give nothing silently.
std::optional<Decimal> parse_amount(const Cell& value);
std::optional<Decimal> parse_amount(std::string_view text);

// A date or date-time cell gives its day; text (and any other cell through its text form) is
// read as d/m/Y, m/d/Y, Y-m-d, d-m-Y, d/m/y, m/d/y, d-m-y, the first real date winning, so a
// day-first reading is preferred. Two-digit years 69–99 are 19xx, 00–68 are 20xx. A date typed
// by a user who writes the month first is read month first instead (Date::from_written).
std::optional<Date> parse_date(const Cell& value, DayMonth order = DayMonth::kDayFirst);
std::optional<Date> parse_date(std::string_view text, DayMonth order = DayMonth::kDayFirst);

// Why a parser gave no value: nothing was there, or text that it could not read (and logged).
enum class Unread : std::uint8_t { empty, unreadable };

// The same readings of a cell, saying why they gave no value: the register import lists the
// cells it could not read.
std::optional<Decimal> parse_amount(const Cell& value, Unread& why);
std::optional<Date> parse_date(const Cell& value, Unread& why, DayMonth order = DayMonth::kDayFirst);

}  // namespace fenra
