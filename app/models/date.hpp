#pragma once
// Calendar days without time of day, and the UTC time stamps stored on insert.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fenra {

// Which of day and month comes first where a written date could be read either way (03/04/2024).
enum class DayMonth : std::uint8_t { kDayFirst, kMonthFirst };

class Date {
 public:
  constexpr Date() = default;

  // Gives nothing for an impossible day (30 February, month 13, year 0).
  static std::optional<Date> from_ymd(int year, int month, int day);
  // Exactly "YYYY-MM-DD": the form stored in the database and carried by JSON and forms.
  static std::optional<Date> from_iso(std::string_view text);
  // The ISO 8601 calendar and week dates, extended and basic: "2024-01-31", "20240131",
  // "2024-W05-3", "2024W053". No blanks, no time of day.
  static std::optional<Date> from_iso8601(std::string_view text);
  // A date as people write it: d/m/Y, m/d/Y, Y-m-d, d-m-Y, d/m/y, m/d/y, d-m-y (day and month of
  // one or two digits, years of exactly four or two; 69–99 are 19xx, 00–68 are 20xx), the first
  // form that reads the whole text as a real day winning. Month first puts m/d before d/m and
  // reads m-d-Y and m-d-y before their day-first twins. No blanks, no time of day, no dots.
  static std::optional<Date> from_written(std::string_view text, DayMonth order = DayMonth::kDayFirst);
  static Date from_days(std::int64_t days_since_1970);
  // Today by the local clock (filing of uploads) or by UTC.
  static Date today_local();
  static Date today_utc();

  constexpr int year() const { return year_; }
  constexpr int month() const { return month_; }
  constexpr int day() const { return day_; }
  std::int64_t days_since_1970() const;
  // 1 = Monday … 7 = Sunday.
  int iso_weekday() const;
  std::string iso() const;

  constexpr auto operator<=>(const Date&) const = default;

 private:
  constexpr Date(int y, int m, int d) : year_(y), month_(m), day_(d) {}
  int year_ = 1970;
  int month_ = 1;
  int day_ = 1;
};

bool is_leap_year(int year);
int days_in_month(int year, int month);

// "YYYY-MM-DD HH:MM:SS.ffffff" in UTC: sorts as text and reads back without a zone.
std::string utc_timestamp_now();

}  // namespace fenra
