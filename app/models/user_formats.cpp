/*
 * Translates the number and date format choices to and from their stored texts, and keeps the pair
 * in force for the process. That pair lives in one atomic word: set_current_formats packs it in,
 * current_formats unpacks it, and the read_typed_date without a format takes its date half from
 * there. The setting_text functions and the two _from functions mirror each other, so a new
 * enumerator needs a line in both.
 */
#include "app/models/user_formats.hpp"

#include <atomic>

namespace fenra {

namespace {

// Both halves in one word, so a reader never sees the number format of one choice with the date
// format of another.
std::atomic<std::uint16_t> g_formats{0};

// The number format takes the high byte and the date format the low one: kSpanish with kDayFirst
// is 1 << 8 | 1, or 0x0101.
constexpr std::uint16_t pack(UserFormats f) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(f.number) << 8 | static_cast<unsigned>(f.date));
}
constexpr UserFormats unpack(std::uint16_t v) {
  return {static_cast<NumberFormat>(v >> 8), static_cast<DateFormat>(v & 0xFF)};
}
// g_formats starts at zero, so a read before the first set_current_formats yields this pair;
// reordering either enum must keep its default at zero.
static_assert(pack(UserFormats{}) == 0, "the zero word is the default pair");

}  // namespace

std::string_view setting_text(NumberFormat f) {
  switch (f) {
    case NumberFormat::kSpanish:
      return "es";
    case NumberFormat::kIso:
      return "iso";
    case NumberFormat::kEnglish:
      break;
  }
  return "en";
}

std::string_view setting_text(DateFormat f) {
  switch (f) {
    case DateFormat::kDayFirst:
      return "dmy";
    case DateFormat::kMonthFirst:
      return "mdy";
    case DateFormat::kIso:
      break;
  }
  return "iso";
}

std::optional<NumberFormat> number_format_from(std::string_view text) {
  if (text == "en") return NumberFormat::kEnglish;
  if (text == "es") return NumberFormat::kSpanish;
  if (text == "iso") return NumberFormat::kIso;
  return std::nullopt;
}

std::optional<DateFormat> date_format_from(std::string_view text) {
  if (text == "iso") return DateFormat::kIso;
  if (text == "dmy") return DateFormat::kDayFirst;
  if (text == "mdy") return DateFormat::kMonthFirst;
  return std::nullopt;
}

std::string_view date_pattern(DateFormat f) {
  switch (f) {
    case DateFormat::kDayFirst:
      return "dd/mm/yyyy";
    case DateFormat::kMonthFirst:
      return "mm/dd/yyyy";
    case DateFormat::kIso:
      break;
  }
  return "yyyy-mm-dd";
}

DayMonth day_month_order(DateFormat f) {
  return f == DateFormat::kMonthFirst ? DayMonth::kMonthFirst : DayMonth::kDayFirst;
}

UserFormats current_formats() {
  // Relaxed order is enough, since the word is the whole value and no other memory is published
  // through it.
  return unpack(g_formats.load(std::memory_order_relaxed));
}

void set_current_formats(UserFormats formats) {
  g_formats.store(pack(formats), std::memory_order_relaxed);
}

std::optional<Date> read_typed_date(std::string_view text, DateFormat f) {
  if (auto iso = Date::from_iso8601(text)) return iso;
  return Date::from_written(text, day_month_order(f));
}

std::optional<Date> read_typed_date(std::string_view text) {
  return read_typed_date(text, current_formats().date);
}

}  // namespace fenra
