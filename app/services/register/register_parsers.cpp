/*
 * Reads amounts and dates from spreadsheet cells and plain text, giving no value where nothing can
 * be read. A number cell read as an amount, or a date cell read as a date, bypasses the text
 * rules; other content goes through its text form. For amounts, the text path must settle whether
 * comma or dot marks the decimals before Decimal::parse sees the string. The Unread reason is
 * reset on entry and turns unreadable only beside a logged warning.
 */
#include "app/services/register/register_parsers.hpp"

#include <cmath>
#include <string>

#include "app/util/log.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace {

std::shared_ptr<spdlog::logger> log() {
  return logger("excel_importer");
}

bool is_nan_text(std::string_view s) {
  // Setting bit 0x20 folds ASCII capitals to lower case, so "NaN" and "NAN" match too.
  return s.size() == 3 && (s[0] | 0x20) == 'n' && (s[1] | 0x20) == 'a' && (s[2] | 0x20) == 'n';
}

void remove_all(std::string& s, std::string_view what) {
  // what must not be empty: an empty string is found at every position and erases nothing, so the
  // loop would not end.
  for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) {
    s.erase(pos, what.size());
  }
}

// Characters (not bytes) after position pos.
std::size_t chars_after(const std::string& s, std::size_t pos) {
  std::size_t count = 0;
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      ++count;
    }
  }
  return count;
}

std::size_t count_of(const std::string& s, char c) {
  std::size_t n = 0;
  for (char x : s) {
    n += x == c;
  }
  return n;
}

std::optional<Decimal> amount_from_text(const std::string& original, Unread& why) {
  why = Unread::empty;
  std::string text(trim_view(original));
  if (text.empty() || text == "-" || is_nan_text(text)) {
    return std::nullopt;
  }
  remove_all(text, "\xE2\x82\xAC");  // €
  remove_all(text, "$");
  remove_all(text, "EUR");
  // Must come before the separator rules: "12,50 €" leaves "12,50 ", whose trailing space would
  // make three characters after the comma and turn 12.50 into 1250.
  text = std::string(trim_view(text));
  remove_all(text, "\xC2\xA0");
  if (text.empty()) {
    return std::nullopt;
  }

  const std::size_t last_comma = text.rfind(',');
  const std::size_t last_dot = text.rfind('.');
  const bool has_comma = last_comma != std::string::npos;
  const bool has_dot = last_dot != std::string::npos;
  if (has_comma && has_dot) {
    // The later mark is the decimal one: "1.234,56" and "1,234.56" both become "1234.56".
    if (last_comma > last_dot) {
      remove_all(text, ".");
      for (char& c : text) {
        if (c == ',') {
          c = '.';
        }
      }
    } else {
      remove_all(text, ",");
    }
  } else if (has_comma) {
    // "12,5" becomes 12.5, while "1,234" and "1,234,567" lose their commas as thousands marks.
    if (count_of(text, ',') == 1 && chars_after(text, last_comma) <= 2) {
      text[last_comma] = '.';
    } else {
      remove_all(text, ",");
    }
  } else if (has_dot) {
    const std::size_t after = chars_after(text, last_dot);
    if (count_of(text, '.') == 1 && after <= 2) {
      // the decimal mark stays
    } else {
      remove_all(text, ".");  // one dot before three characters, or several: thousands
    }
  }
  remove_all(text, " ");
  auto parsed = Decimal::parse(text);
  if (!parsed) {
    log()->warn("Could not parse amount: '{}'", original);
    why = Unread::unreadable;
  }
  return parsed;
}

}  // namespace

std::optional<Decimal> parse_amount(const Cell& value, Unread& why) {
  why = Unread::empty;
  switch (value.kind()) {
    case CellKind::missing:
      return std::nullopt;
    case CellKind::number: {
      // The cell holds the number itself: no separator to guess, so 12.345 stays 12.345.
      const double n = value.number();
      if (std::isnan(n)) {
        return std::nullopt;
      }
      const std::string text = shortest_number_text(n);
      auto parsed = Decimal::parse(text);
      if (!parsed) {
        log()->warn("Could not parse amount: '{}'", text);
        why = Unread::unreadable;
      }
      return parsed;
    }
    default:
      return amount_from_text(value.to_text(), why);
  }
}

std::optional<Date> parse_date(const Cell& value, Unread& why, DayMonth order) {
  why = Unread::empty;
  switch (value.kind()) {
    case CellKind::missing:
      return std::nullopt;
    case CellKind::date:
    case CellKind::date_time:
      return value.date();
    case CellKind::number:
      // NaN counts as an empty cell; other numbers are read as written text, with no conversion
      // from a day count here.
      if (std::isnan(value.number())) {
        return std::nullopt;
      }
      [[fallthrough]];
    default:
      break;
  }
  const std::string original = value.to_text();
  // text is a view into original, which must therefore stay a named string.
  const std::string_view text = trim_view(original);
  if (text.empty() || is_nan_text(text)) {
    return std::nullopt;
  }
  if (auto date = Date::from_written(text, order)) {
    return date;
  }
  log()->warn("Could not parse date: '{}'", original);
  why = Unread::unreadable;
  return std::nullopt;
}

std::optional<Decimal> parse_amount(const Cell& value) {
  Unread ignored;
  return parse_amount(value, ignored);
}

// Text always meets the separator rules, so "12.345" gives 12345 here, unlike a number cell
// holding 12.345.
std::optional<Decimal> parse_amount(std::string_view text) {
  Unread ignored;
  return amount_from_text(std::string(text), ignored);
}

std::optional<Date> parse_date(const Cell& value, DayMonth order) {
  Unread ignored;
  return parse_date(value, ignored, order);
}

std::optional<Date> parse_date(std::string_view text, DayMonth order) {
  return parse_date(Cell::of_text(std::string(text)), order);
}

}  // namespace fenra
