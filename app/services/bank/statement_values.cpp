/*
 * Turns the text of single statement cells into dates, decimals and currency codes by fixed rules,
 * without looking at neighbouring rows or columns. It works in two layers: the read_ functions
 * return the value with flags for what was blank, ambiguous or guessed and log nothing, while the
 * _parse_ functions reduce that to an optional and log a warning for text they could not read. A
 * date is tried against a table of forms in order, an amount is stripped to a plain dotted number
 * before Decimal parses it, and a currency is looked up as a code first and as a symbol or name
 * second. The functions share constant tables and the logger, so they need no order of calls.
 */
#include "app/services/bank/statement_values.hpp"

#include <algorithm>
#include <iterator>
#include <string>

#include "app/services/bank/bank_importer.hpp"
#include "app/util/log.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace {

using bank_import::AmountReading;
using bank_import::ascii_letter;
using bank_import::DateCell;
using bank_import::DateReading;
using bank_import::digit;
using bank_import::read_amount_text;

std::shared_ptr<spdlog::logger> log() {
  return logger("bank_importer");
}

// Setting bit 0x20 folds ASCII upper case to lower, so "NaN" and "NAN" match too. Both readers
// treat such a cell as blank, so it raises no warning.
bool is_nan_text(std::string_view s) {
  return s.size() == 3 && (s[0] | 0x20) == 'n' && (s[1] | 0x20) == 'a' && (s[2] | 0x20) == 'n';
}

// Compacts the string in place: `out` never overtakes `i`, so no unread byte is overwritten.
// `what` must not be empty, because an empty match would leave `i` where it is and the loop would
// not end.
void remove_all(std::string& s, std::string_view what) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, what.size(), what) == 0) {
      i += what.size();
    } else {
      s[out++] = s[i++];
    }
  }
  s.resize(out);
}

// ---- dates ----

enum class Order : std::uint8_t { dmy, mdy, ymd };

struct DateForm {
  char separator;
  Order order;
  int year_digits;
};

// Tried in this order; the first that gives a real day wins, so a day-first reading is preferred.
constexpr DateForm kDateForms[] = {
    {'/', Order::dmy, 4}, {'/', Order::mdy, 4}, {'-', Order::ymd, 4}, {'-', Order::dmy, 4},
    {'/', Order::dmy, 2}, {'/', Order::mdy, 2}, {'/', Order::ymd, 4},
};

// Splits the text at the form's separator and reads three digit groups. The last part takes the
// whole remainder, so a surplus separator, as in "1/2/2024/5", fails the length check.
std::optional<Date> read_form(std::string_view text, const DateForm& form) {
  std::string_view parts[3];
  std::size_t start = 0;
  for (int k = 0; k < 3; ++k) {
    const std::size_t end = k < 2 ? text.find(form.separator, start) : text.size();
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    parts[k] = text.substr(start, end - start);
    start = end + 1;
  }
  int values[3];
  for (int k = 0; k < 3; ++k) {
    const bool year = (form.order == Order::ymd) ? k == 0 : k == 2;
    const std::size_t len = parts[k].size();
    // The year must have exactly the form's number of digits, which keeps "01/02/24" out of the
    // four-digit forms. Day and month may have one or two.
    if (year ? len != static_cast<std::size_t>(form.year_digits) : (len < 1 || len > 2)) {
      return std::nullopt;
    }
    int v = 0;
    for (char c : parts[k]) {
      if (!digit(c)) {
        return std::nullopt;
      }
      v = v * 10 + (c - '0');
    }
    values[k] = v;
  }
  int y, m, d;
  switch (form.order) {
    case Order::dmy:
      d = values[0], m = values[1], y = values[2];
      break;
    case Order::mdy:
      m = values[0], d = values[1], y = values[2];
      break;
    default:
      y = values[0], m = values[1], d = values[2];
      break;
  }
  if (form.year_digits == 2) {
    // Two-digit years pivot at 68: 68 becomes 2068 and 69 becomes 1969.
    y += y <= 68 ? 2000 : 1900;
  }
  return Date::from_ymd(y, m, d);
}

// `had_text` separates a blank cell (false) from text that fits no form (true without a reading),
// so that callers can stay silent about the first.
DateCell read_date_text(std::string_view original) {
  std::string text = trim(original);
  if (text.empty() || is_nan_text(text)) {
    return {};
  }
  // A date followed by a time of day: keep the date.
  if (const std::size_t blank = text.find(' '); blank != std::string::npos) {
    // The colon is required so that only a time is cut off: "12/03/2024 10:15" becomes
    // "12/03/2024", while other trailing text stays and makes the forms fail.
    if (text.find(':', blank + 1) != std::string::npos) {
      text.resize(blank);
    }
  }
  for (std::size_t k = 0; k < std::size(kDateForms); ++k) {
    const DateForm& form = kDateForms[k];
    if (auto d = read_form(text, form)) {
      DateReading r{*d};
      r.month_first = form.order == Order::mdy;
      // "03/04/2024" reads as 3 April but could be 4 March, so it is ambiguous. "13/01/2024" has
      // no month-first reading and "05/05/2024" gives the same day both ways, so neither is. A new
      // slash form in the table must keep each day-first entry directly before its month-first
      // twin, or `k + 1` compares the wrong form.
      if (form.order == Order::dmy && form.separator == '/') {
        // The month-first form of the same shape follows its day-first form in the table.
        const auto other = read_form(text, kDateForms[k + 1]);
        r.ambiguous = other && *other != *d;
      }
      return {r, true};
    }
  }
  return {std::nullopt, true};
}

std::optional<Date> parse_date_text(const std::string& original) {
  const DateCell read = read_date_text(original);
  if (read.reading) {
    return read.reading->date;
  }
  if (read.had_text) {
    log()->warn("Bank importer: could not parse date '{}'", original);
  }
  return std::nullopt;
}

// ---- currencies ----

// The ISO 4217 codes in use, and a few withdrawn ones that older statements still show; sorted.
constexpr std::string_view kCurrencyCodes[] = {
    "AED", "AFN", "ALL", "AMD", "ANG", "AOA", "ARS", "AUD", "AWG", "AZN", "BAM", "BBD", "BDT", "BGN", "BHD", "BIF",
    "BMD", "BND", "BOB", "BRL", "BSD", "BTN", "BWP", "BYN", "BZD", "CAD", "CDF", "CHF", "CLP", "CNY", "COP", "CRC",
    "CUC", "CUP", "CVE", "CZK", "DJF", "DKK", "DOP", "DZD", "EGP", "ERN", "ETB", "EUR", "FJD", "FKP", "GBP", "GEL",
    "GHS", "GIP", "GMD", "GNF", "GTQ", "GYD", "HKD", "HNL", "HRK", "HTG", "HUF", "IDR", "ILS", "INR", "IQD", "IRR",
    "ISK", "JMD", "JOD", "JPY", "KES", "KGS", "KHR", "KMF", "KPW", "KRW", "KWD", "KYD", "KZT", "LAK", "LBP", "LKR",
    "LRD", "LSL", "LYD", "MAD", "MDL", "MGA", "MKD", "MMK", "MNT", "MOP", "MRU", "MUR", "MVR", "MWK", "MXN", "MYR",
    "MZN", "NAD", "NGN", "NIO", "NOK", "NPR", "NZD", "OMR", "PAB", "PEN", "PGK", "PHP", "PKR", "PLN", "PYG", "QAR",
    "RON", "RSD", "RUB", "RWF", "SAR", "SBD", "SCR", "SDG", "SEK", "SGD", "SHP", "SLE", "SLL", "SOS", "SRD", "SSP",
    "STN", "SVC", "SYP", "SZL", "THB", "TJS", "TMT", "TND", "TOP", "TRY", "TTD", "TWD", "TZS", "UAH", "UGX", "USD",
    "UYU", "UZS", "VES", "VND", "VUV", "WST", "XAF", "XCD", "XCG", "XOF", "XPF", "YER", "ZAR", "ZMW", "ZWG", "ZWL",
};

struct CurrencyName {
  std::string_view text;  // upper case, as to_upper gives it
  std::string_view code;
  CurrencyReading::Kind kind;
};
// Symbols and names that statements write instead of the code. "$" and "¥" name several
// currencies; the one taken is said in a warning.
constexpr CurrencyName kCurrencyNames[] = {
    {"\xE2\x82\xAC", "EUR", CurrencyReading::Kind::exact},  // €
    {"EURO", "EUR", CurrencyReading::Kind::exact},         {"EUROS", "EUR", CurrencyReading::Kind::exact},
    {"\xC2\xA3", "GBP", CurrencyReading::Kind::exact},  // £
    {"US$", "USD", CurrencyReading::Kind::exact},          {"$", "USD", CurrencyReading::Kind::guessed},
    {"\xC2\xA5", "JPY", CurrencyReading::Kind::guessed},  // ¥
    {"SFR", "CHF", CurrencyReading::Kind::exact},
};

}  // namespace

namespace bank_import {

bool digit(char c) {
  return c >= '0' && c <= '9';
}

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

DateCell read_date_cell(const RawCell* cell) {
  if (cell == nullptr || !*cell) {
    return {};
  }
  return read_date_text(**cell);
}

// Symbols and blanks go first, because the decimal comma is recognised by its distance from the
// end: "1.234,56 €" must already be "1.234,56" when that is tested.
AmountReading read_amount_text(std::string_view original) {
  std::string text = trim(original);
  remove_all(text, "\xE2\x82\xAC");  // €
  remove_all(text, "EUR");
  remove_all(text, " ");
  if (text.empty() || is_nan_text(text)) {
    return {};
  }
  AmountReading r;
  r.had_text = true;
  const std::size_t n = text.size();
  const bool decimal_comma =
      text.find(',') != std::string::npos && n >= 3 && text[n - 3] == ',' && digit(text[n - 2]) && digit(text[n - 1]);
  // A comma followed by exactly two final digits is the decimal mark, so dots are group marks:
  // "1.234,56" becomes "1234.56".
  if (decimal_comma) {
    remove_all(text, ".");
    std::replace(text.begin(), text.end(), ',', '.');
  } else {
    // Otherwise commas are dropped as group marks, and the flag records when that is doubtful.
    // "1,234.56" gives 1234.56 unflagged; "12,5" gives 125 flagged, since one digit follows the
    // comma.
    std::size_t commas = 0;
    for (std::size_t i = text.find(','); i != std::string::npos; i = text.find(',', i + 1)) {
      ++commas;
      std::size_t digits = 0;
      while (i + 1 + digits < n && digit(text[i + 1 + digits])) {
        ++digits;
      }
      if (digits != 3) {
        r.odd_comma_dropped = true;
      }
    }
    // A lone comma with no dot, as in "1,234", could be either mark, so it is flagged even with
    // three digits after it.
    if (commas == 1 && text.find('.') == std::string::npos) {
      r.odd_comma_dropped = true;
    }
    remove_all(text, ",");
  }
  r.value = Decimal::parse(text);
  return r;
}

// Looks at the digits beyond the second decimal place, not just at the exponent: 12.3400 has none
// that count, 12.345 does. The loop also stops at the coefficient's length, which can be shorter
// than the number of extra places.
bool has_more_than_cents(const Decimal& d) {
  if (d.exponent() >= -2) {
    return false;
  }
  const auto extra = static_cast<std::size_t>(-d.exponent() - 2);
  const std::string& digits = d.coefficient();
  for (std::size_t k = 0; k < extra && k < digits.size(); ++k) {
    if (digits[digits.size() - 1 - k] != '0') {
      return true;
    }
  }
  return false;
}

}  // namespace bank_import

std::optional<Date> _parse_date(const RawCell& cell) {
  if (!cell) {
    return std::nullopt;
  }
  return parse_date_text(*cell);
}

// Cells already typed as dates skip the text forms, so no day and month order has to be chosen for
// them.
std::optional<Date> _parse_date(const Cell& cell) {
  switch (cell.kind()) {
    case CellKind::missing:
      return std::nullopt;
    case CellKind::date:
    case CellKind::date_time:
      return cell.date();
    default:
      return parse_date_text(cell.to_text());
  }
}

std::optional<Decimal> _parse_amount(const RawCell& cell) {
  if (!cell) {
    return std::nullopt;
  }
  AmountReading read = read_amount_text(*cell);
  if (read.had_text && !read.value) {
    log()->warn("Bank importer: could not parse amount '{}'", *cell);
  }
  return std::move(read.value);
}

CurrencyReading read_currency(std::string_view text) {
  // Nearly every line writes a code: no case mapping of the whole text for it.
  const std::string_view plain = trim_view(text);
  if (plain.size() == 3 && std::all_of(plain.begin(), plain.end(), ascii_letter)) {
    std::string code(plain);
    for (char& c : code) {
      // Clearing bit 0x20 upper-cases a letter; this holds only because the text was just checked
      // to be ASCII letters.
      c = static_cast<char>(c & ~0x20);
    }
    // The binary search relies on kCurrencyCodes staying sorted. Three letters not found there
    // fall through to the names, which is how "SFR" reaches CHF.
    if (std::binary_search(std::begin(kCurrencyCodes), std::end(kCurrencyCodes), code)) {
      return {code, CurrencyReading::Kind::exact};
    }
  }
  std::string upper = to_upper(plain);
  // Trailing dots are dropped so that an abbreviation such as "Sfr." matches its entry.
  while (!upper.empty() && upper.back() == '.') {
    upper.pop_back();
  }
  for (const CurrencyName& name : kCurrencyNames) {
    if (name.text == upper) {
      return {std::string(name.code), name.kind};
    }
  }
  // Unrecognised text is handed back trimmed but otherwise as written, with its case and dots
  // kept; blank text ends here too, as an empty code of unknown kind.
  return {trim(text), CurrencyReading::Kind::unknown};
}

}  // namespace fenra
