#pragma once
// How the user writes numbers and dates: the forms every page shows and every typed amount and
// date is read in. One pair is in force for the whole process, read from the settings when the
// server starts and replaced when the settings page saves a new one. JSON answers, CSV and
// spreadsheet cells never follow it: they keep "1234.50" and ISO dates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/date.hpp"

namespace fenra {

// "1,234.50" (English), "1.234,50" (Spanish), "1 234.50" (ISO: groups of three set apart by a
// no-break space, the decimal point; the amount readers drop that space, so the shown form can be
// typed back).
enum class NumberFormat : std::uint8_t { kEnglish, kSpanish, kIso };
// "2024-03-15" (ISO), "15/03/2024" (day first), "03/15/2024" (month first).
enum class DateFormat : std::uint8_t { kIso, kDayFirst, kMonthFirst };

struct UserFormats {
  // What the pages showed before there was a choice, so that nothing changes until one is made.
  NumberFormat number = NumberFormat::kEnglish;
  DateFormat date = DateFormat::kIso;
  bool operator==(const UserFormats&) const = default;
};

// The setting keys and their stored texts: "en", "es", "iso"; "iso", "dmy", "mdy".
inline constexpr std::string_view kNumberFormatKey = "number_format";
inline constexpr std::string_view kDateFormatKey = "date_format";
std::string_view setting_text(NumberFormat f);
std::string_view setting_text(DateFormat f);
// Nothing for any text that is not one of the stored forms.
std::optional<NumberFormat> number_format_from(std::string_view text);
std::optional<DateFormat> date_format_from(std::string_view text);
// What a text field asks for: "yyyy-mm-dd", "dd/mm/yyyy", "mm/dd/yyyy".
std::string_view date_pattern(DateFormat f);
// Which of day and month a typed date that could be either is taken to begin with: the month for
// month-first writers, the day for everyone else (as the register's own reader does).
DayMonth day_month_order(DateFormat f);

// The formats in force. Safe to read from any thread at any time; never blocks.
UserFormats current_formats();
// Puts new formats in force for every request that starts formatting after it; a page being
// rendered meanwhile may show either form, never a mix within one value.
void set_current_formats(UserFormats formats);

// A date typed into a field or a filter: ISO 8601 ("2024-03-15", "20240315", week dates) first,
// then the written forms in the order the date format decides (Date::from_written). Nothing for
// anything else, blanks around it included; never logs.
std::optional<Date> read_typed_date(std::string_view text, DateFormat f);
// The same in the formats in force.
std::optional<Date> read_typed_date(std::string_view text);

}  // namespace fenra
