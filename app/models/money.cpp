#include "app/models/money.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace fenra {

Money Money::from_cents(std::int64_t cents) {
  if (cents > kMaxCents || cents < -kMaxCents) {
    throw MoneyRangeError("amount has more than 12 digits (largest is 9999999999.99)");
  }
  return Money(cents);
}

std::optional<Money> Money::parse(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string_view int_part;
  std::string_view frac_part;
  const std::size_t int_start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  int_part = text.substr(int_start, i - int_start);
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t frac_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    frac_part = text.substr(frac_start, i - frac_start);
  }
  if (i != text.size() || (int_part.empty() && frac_part.empty())) return std::nullopt;

  // Leading zeros carry no digits; count what is left so a huge number is refused,
  // not wrapped around.
  while (int_part.size() > 1 && int_part.front() == '0') int_part.remove_prefix(1);
  if (int_part.size() > 11) throw MoneyRangeError("amount has more than 12 digits (largest is 9999999999.99)");
  std::int64_t cents = 0;
  for (char c : int_part) cents = cents * 10 + (c - '0');
  for (std::size_t k = 0; k < 2; ++k) {
    cents = cents * 10 + (k < frac_part.size() ? frac_part[k] - '0' : 0);
  }
  if (frac_part.size() > 2 && frac_part[2] >= '5') ++cents;  // half away from zero
  return from_cents(negative ? -cents : cents);
}

Money Money::from_double(double value) {
  if (!std::isfinite(value)) throw MoneyRangeError("amount is not a finite number");
  char buf[64];
  // Fixed notation with enough digits to see the third decimal of the shortest form.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) throw MoneyRangeError("amount has more than 12 digits (largest is 9999999999.99)");
  auto parsed = parse(std::string_view(buf, static_cast<std::size_t>(end - buf)));
  return parsed ? *parsed : Money();
}

std::string Money::to_string() const {
  const std::int64_t a = cents_ < 0 ? -cents_ : cents_;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents_ < 0 ? "-" : "",
                static_cast<std::int64_t>(a / 100), static_cast<std::int64_t>(a % 100));
  return buf;
}

}  // namespace fenra
