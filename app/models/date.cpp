/*
 * Parses, converts and formats days of the proleptic Gregorian calendar. The text readers check
 * lengths, separators and digits, then pass the numbers to from_ymd, or to from_week for week
 * dates, and those two reject days that do not exist. Week dates and weekdays are worked out on a
 * day count from 1970-01-01, for which days_from_civil and Date::from_days are inverses. from_days
 * and the two today functions build a Date directly, without the range check of from_ymd.
 */
#include "app/models/date.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace fenra {

bool is_leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

std::optional<Date> Date::from_ymd(int y, int m, int d) {
  // The month test has to come before days_in_month, which indexes its table with m - 1 unchecked;
  // || stops at the first condition that holds.
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
  return Date(y, m, d);
}

namespace {

// Reads exactly n ASCII digits from pos, so signs and blanks fail. After a failure out may hold a
// partial number and must not be used.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 (the civil-from-days algorithm of the proleptic Gregorian calendar).
std::int64_t days_from_civil(int y, int m, int d) {
  // The year is counted from March, with January and February as months 10 and 11 of the year
  // before, so that a leap day comes last and shifts no other month.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The term with 153 gives the days before a month counted from March: for April it is (153 * 1 +
  // 2) / 5 = 31, the length of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The Monday of week 1 of an ISO year: the week that holds 4 January. Works for any year, also
// the ones outside 0001–9999 that no Date holds.
std::int64_t week1_monday(int year) {
  const std::int64_t jan4 = days_from_civil(year, 1, 4);
  // For days before 1970 the % gives -6 to 0, and adding 7 keeps the result from going negative.
  // Day 0 gives (0 + 7 + 3) % 7 = 3, a Thursday.
  const std::int64_t weekday = ((jan4 % 7) + 7 + 3) % 7;  // 0 = Monday; 1970-01-01 was a Thursday
  return jan4 - weekday;
}

std::optional<Date> from_week(int year, int week, int weekday) {
  if (year < 1 || year > 9999 || week < 1 || week > 53 || weekday < 1 || weekday > 7) return std::nullopt;
  // For 2024-W05-3, week 1 starts on 1 January 2024, and 4 * 7 + 2 = 30 days later is 31 January.
  const std::int64_t day = week1_monday(year) + (week - 1) * 7 + (weekday - 1);
  // Week 53 exists only in long years: it must still belong to the same ISO year.
  if (day >= week1_monday(year + 1)) return std::nullopt;
  // The first and last weeks reach into the years around; only 0001-01-01 to 9999-12-31 are dates.
  if (day < days_from_civil(1, 1, 1) || day > days_from_civil(9999, 12, 31)) return std::nullopt;
  return Date::from_days(day);
}

struct WrittenForm {
  char separator;
  std::array<char, 3> order;  // 'd', 'm', 'Y' (four digits) or 'y' (two digits)
};

// The order of the forms decides ambiguous dates: 03/04/2024 is 3 April by the first form, while
// 04/13/2024 fails there with month 13 and is read by the second as 13 April.
constexpr std::array<WrittenForm, 7> kDayFirstForms = {{
    {'/', {'d', 'm', 'Y'}},
    {'/', {'m', 'd', 'Y'}},
    {'-', {'Y', 'm', 'd'}},
    {'-', {'d', 'm', 'Y'}},
    {'/', {'d', 'm', 'y'}},
    {'/', {'m', 'd', 'y'}},
    {'-', {'d', 'm', 'y'}},
}};

// Where month and day could swap, a month-first writer meant the month first; with hyphens too.
constexpr std::array<WrittenForm, 9> kMonthFirstForms = {{
    {'/', {'m', 'd', 'Y'}},
    {'/', {'d', 'm', 'Y'}},
    {'-', {'Y', 'm', 'd'}},
    {'-', {'m', 'd', 'Y'}},
    {'-', {'d', 'm', 'Y'}},
    {'/', {'m', 'd', 'y'}},
    {'/', {'d', 'm', 'y'}},
    {'-', {'m', 'd', 'y'}},
    {'-', {'d', 'm', 'y'}},
}};

// Cuts at the first two separators and takes the rest as the third part, so a surplus separator
// ends up in that part and fails its length or digit test.
std::optional<Date> read_written_form(std::string_view text, const WrittenForm& form) {
  int year = 0, month = 0, day = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    std::string_view part = text;
    if (k < 2) {
      const std::size_t sep = text.find(form.separator);
      if (sep == std::string_view::npos) return std::nullopt;
      part = text.substr(0, sep);
      text.remove_prefix(sep + 1);
    }
    const char field = form.order[k];
    // The exact year lengths keep 03/04/24 from being read as the year 24 by a four-digit form.
    const std::size_t min_len = field == 'Y' ? 4 : field == 'y' ? 2 : 1;
    const std::size_t max_len = field == 'Y' ? 4 : 2;
    if (part.size() < min_len || part.size() > max_len) return std::nullopt;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    switch (field) {
      case 'd':
        day = v;
        break;
      case 'm':
        month = v;
        break;
      case 'Y':
        year = v;
        break;
      default:
        year = v >= 69 ? 1900 + v : 2000 + v;
        break;
    }
  }
  return Date::from_ymd(year, month, day);
}

}  // namespace

std::optional<Date> Date::from_written(std::string_view text, DayMonth order) {
  // A generic lambda, because the two tables differ in length and therefore in type.
  const auto read = [text](const auto& forms) -> std::optional<Date> {
    for (const WrittenForm& form : forms) {
      if (auto date = read_written_form(text, form)) return date;
    }
    return std::nullopt;
  };
  return order == DayMonth::kMonthFirst ? read(kMonthFirstForms) : read(kDayFirstForms);
}

std::optional<Date> Date::from_iso(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, m) || !digits(s, 8, 2, d)) return std::nullopt;
  return from_ymd(y, m, d);
}

std::optional<Date> Date::from_iso8601(std::string_view s) {
  int y, a, b, c;
  if (s.size() == 10 && s[4] == '-' && s[7] == '-') return from_iso(s);
  // An eight-character text may fit this form, 2024W053 or 2024-W05. The W or hyphen at position 4
  // makes the digit test fail here, so no text fits two forms, and each attempt reads its numbers
  // afresh.
  if (s.size() == 8 && digits(s, 0, 4, y) && digits(s, 4, 2, a) && digits(s, 6, 2, b)) {
    return from_ymd(y, a, b);
  }
  if (s.size() == 10 && digits(s, 0, 4, y) && s[4] == '-' && s[5] == 'W' && digits(s, 6, 2, a) &&
      s[8] == '-' && digits(s, 9, 1, c)) {
    return from_week(y, a, c);
  }
  if (s.size() == 8 && digits(s, 0, 4, y) && s[4] == 'W' && digits(s, 5, 2, a) && digits(s, 7, 1, c)) {
    return from_week(y, a, c);
  }
  if (s.size() == 8 && digits(s, 0, 4, y) && s[4] == '-' && s[5] == 'W' && digits(s, 6, 2, a)) {
    // Without a weekday, the Monday of the week is taken.
    return from_week(y, a, 1);
  }
  if (s.size() == 7 && digits(s, 0, 4, y) && s[4] == 'W' && digits(s, 5, 2, a)) {
    return from_week(y, a, 1);
  }
  return std::nullopt;
}

Date Date::from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing. Day 1460 of an era is a 29 February: (1460 - 1) / 365
  // gives year 3, where a plain division would already give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp is 0 for March; 10 and 11 are January and February, which belong to the next civil year,
  // hence the m <= 2 added to y below.
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const int y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
  return Date(y, m, d);
}

std::int64_t Date::days_since_1970() const { return days_from_civil(year_, month_, day_); }

int Date::iso_weekday() const {
  const std::int64_t z = days_since_1970();  // 1970-01-01 was a Thursday
  return static_cast<int>(((z % 7) + 7 + 3) % 7) + 1;
}

std::string Date::iso() const {
  char buf[16];
  // Zero padding gives the fixed ten characters that from_iso demands for years 1 to 9999, and
  // makes the text sort by date.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year_, month_, day_);
  return buf;
}

Date Date::today_local() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Date Date::today_utc() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return Date(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string utc_timestamp_now() {
  using namespace std::chrono;
  // One clock reading serves both the seconds and the fraction; two readings could fall on either
  // side of a full second and give a wrong time.
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06lld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  return buf;
}

}  // namespace fenra
