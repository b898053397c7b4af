/*
 * Turns integer cents, counts, dates and source codes into display text. Amounts and counts go
 * through an unsigned 128-bit magnitude with the sign put in front separately, so no floating
 * point can round them. The overloads without a format read current_formats() and hand the result
 * to the overload that takes one. plain_cents skips that lookup and fixes its own separator and
 * mark.
 */
#include "app/web/format.hpp"

namespace fenra {

namespace {

using Magnitude = unsigned __int128;

// Unsigned, so the most negative value still has a magnitude.
Magnitude magnitude_of(CentSum v) { return v < 0 ? Magnitude(-(v + 1)) + 1 : Magnitude(v); }

// More than one byte in UTF-8, so separators are passed as strings while the decimal mark fits a
// char.
constexpr const char* kNoBreakSpace = "\u00a0";

const char* group_separator(NumberFormat f) {
  switch (f) {
    case NumberFormat::kSpanish:
      return ".";
    case NumberFormat::kIso:
      return kNoBreakSpace;
    case NumberFormat::kEnglish:
      break;
  }
  return ",";
}

char decimal_mark(NumberFormat f) {
  return f == NumberFormat::kSpanish ? ',' : '.';
}

std::string grouped(Magnitude n, const char* separator) {
  std::string digits;
  // The body runs once even for zero, which therefore gives "0" and not an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  if (*separator == '\0') return digits;
  // Works from the right, so an insertion never shifts the positions still to come: 1234567 is
  // split at 4, then at 1. The index is signed because fewer than three digits start it below
  // zero.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) {
    digits.insert(static_cast<std::size_t>(i), separator);
  }
  return digits;
}

std::string cents_text(CentSum cents, const char* separator, char mark) {
  const Magnitude magnitude = magnitude_of(cents);
  const int fraction = static_cast<int>(magnitude % 100);
  // The sign comes from the cents, not from the whole part, which is zero for small amounts: -5
  // gives "-0.05".
  std::string out = cents < 0 ? "-" : "";
  out += grouped(magnitude / 100, separator);
  out += mark;
  out += static_cast<char>('0' + fraction / 10);
  out += static_cast<char>('0' + fraction % 10);
  return out;
}

// Holds for 0 to 99 only; a larger number would yield a character that is no digit.
std::string two_digits(int n) {
  return {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

}  // namespace

std::string display_cents(CentSum cents, bool with_currency, NumberFormat format) {
  std::string out = cents_text(cents, group_separator(format), decimal_mark(format));
  if (with_currency) {
    out += " \u20ac";
  }
  return out;
}

std::string display_cents(CentSum cents, bool with_currency) {
  return display_cents(cents, with_currency, current_formats().number);
}

std::string display_money(const std::optional<Money>& amount, bool with_currency) {
  return amount ? display_cents(amount->cents(), with_currency) : std::string();
}

std::string display_count(std::int64_t count, NumberFormat format) {
  return (count < 0 ? "-" : "") + grouped(magnitude_of(count), group_separator(format));
}

std::string display_count(std::int64_t count) {
  return display_count(count, current_formats().number);
}

std::string plain_cents(CentSum cents) {
  return cents_text(cents, "", '.');
}

std::string display_source(const std::string& source) {
  if (source == "excel") return "Excel";
  if (source == "heuristic") return "PDF (read)";
  if (source == "exact") return "PDF (exact)";
  if (source == "manual") return "Manual";
  return source;
}

std::string display_date(const std::optional<Date>& date, DateFormat format) {
  if (!date) return {};
  const std::string day = two_digits(date->day());
  const std::string month = two_digits(date->month());
  const std::string year = date->iso().substr(0, 4);
  switch (format) {
    case DateFormat::kDayFirst:
      return day + '/' + month + '/' + year;
    case DateFormat::kMonthFirst:
      return month + '/' + day + '/' + year;
    case DateFormat::kIso:
      break;
  }
  return date->iso();
}

std::string display_date(const std::optional<Date>& date) {
  return display_date(date, current_formats().date);
}

}  // namespace fenra
