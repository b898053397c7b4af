#include "app/web/format.hpp"

namespace fenra {

std::string display_cents(CentSum cents, bool with_currency) {
  // Unsigned, so the most negative sum still has a magnitude.
  using Magnitude = unsigned __int128;
  const Magnitude magnitude = cents < 0 ? Magnitude(-(cents + 1)) + 1 : Magnitude(cents);
  std::string whole;
  Magnitude units = magnitude / 100;
  do {
    whole.insert(whole.begin(), static_cast<char>('0' + static_cast<int>(units % 10)));
    units /= 10;
  } while (units != 0);
  for (int i = static_cast<int>(whole.size()) - 3; i > 0; i -= 3) whole.insert(static_cast<std::size_t>(i), ",");
  const int fraction = static_cast<int>(magnitude % 100);
  std::string out = cents < 0 ? "-" : "";
  out += whole;
  out += '.';
  out += static_cast<char>('0' + fraction / 10);
  out += static_cast<char>('0' + fraction % 10);
  if (with_currency) out += " \u20ac";
  return out;
}

std::string display_money(const std::optional<Money>& amount, bool with_currency) {
  return amount ? display_cents(amount->cents(), with_currency) : std::string();
}

std::string display_date(const std::optional<Date>& date) { return date ? date->iso() : std::string(); }

}  // namespace fenra
