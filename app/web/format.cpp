#include "app/web/format.hpp"

namespace fenra {

namespace {

using Magnitude = unsigned __int128;

// Unsigned, so the most negative value still has a magnitude.
Magnitude magnitude_of(CentSum v) { return v < 0 ? Magnitude(-(v + 1)) + 1 : Magnitude(v); }

std::string grouped(Magnitude n) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
    n /= 10;
  } while (n != 0);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) {
    digits.insert(static_cast<std::size_t>(i), ",");
  }
  return digits;
}

}  // namespace

std::string display_cents(CentSum cents, bool with_currency) {
  const Magnitude magnitude = magnitude_of(cents);
  const int fraction = static_cast<int>(magnitude % 100);
  std::string out = cents < 0 ? "-" : "";
  out += grouped(magnitude / 100);
  out += '.';
  out += static_cast<char>('0' + fraction / 10);
  out += static_cast<char>('0' + fraction % 10);
  if (with_currency) {
    out += " \u20ac";
  }
  return out;
}

std::string display_money(const std::optional<Money>& amount, bool with_currency) {
  return amount ? display_cents(amount->cents(), with_currency) : std::string();
}

std::string display_count(std::int64_t count) { return (count < 0 ? "-" : "") + grouped(magnitude_of(count)); }

std::string display_source(const std::string& source) {
  if (source == "excel") return "Excel";
  if (source == "heuristic") return "PDF (read)";
  if (source == "exact") return "PDF (exact)";
  if (source == "manual") return "Manual";
  return source;
}

std::string display_date(const std::optional<Date>& date) { return date ? date->iso() : std::string(); }

}  // namespace fenra
