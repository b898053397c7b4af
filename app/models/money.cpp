/*
 * Converts text and doubles to whole cents and back, and holds decimals of any length as digits
 * plus a power of ten until they are wanted as money. Money::from_double and Decimal::to_money
 * both write their value as plain text for Money::parse, so rounding to cents is decided in one
 * place. Money::parse in turn ends at from_cents, which checks the range on the rounded value.
 * Malformed text gives nothing, while a well-formed amount that is too large for Money throws.
 */
#include "app/models/money.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fenra {

Money Money::from_cents(std::int64_t cents) {
  // The limits are symmetric, so negating a Money cannot leave the range, and two amounts in range
  // add up far below 64-bit overflow before this check sees the sum.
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
  // Stopping early means a stray character, such as a blank, a comma or an exponent. A lone sign
  // or point has both parts empty.
  if (i != text.size() || (int_part.empty() && frac_part.empty())) return std::nullopt;

  // Leading zeros carry no digits; count what is left so a huge number is refused,
  // not wrapped around.
  while (int_part.size() > 1 && int_part.front() == '0') int_part.remove_prefix(1);
  // This guards the 64-bit arithmetic; the exact limit is left to from_cents. Eleven digits and
  // two decimals still fit easily: 10000000000 becomes 1000000000000 cents and is refused there.
  if (int_part.size() > 11) throw MoneyRangeError("amount has more than 12 digits (largest is 9999999999.99)");
  std::int64_t cents = 0;
  for (char c : int_part) cents = cents * 10 + (c - '0');
  for (std::size_t k = 0; k < 2; ++k) {
    cents = cents * 10 + (k < frac_part.size() ? frac_part[k] - '0' : 0);
  }
  // Rounds the magnitude before the sign is applied: "-0.005" goes from 0 to 1 cent, then to -1.
  if (frac_part.size() > 2 && frac_part[2] >= '5') ++cents;  // half away from zero
  return from_cents(negative ? -cents : cents);
}

// Scaling by 100 would round some values wrongly: 1.005 * 100 is slightly under 100.5, whereas its
// shortest text "1.005" gives 101 cents.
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
  // The sign is written separately because -5 / 100 is 0, which would lose the minus of -0.05.
  const std::int64_t a = cents_ < 0 ? -cents_ : cents_;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents_ < 0 ? "-" : "",
                static_cast<std::int64_t>(a / 100), static_cast<std::int64_t>(a % 100));
  return buf;
}

namespace {
constexpr std::int64_t kMaxAdjustedExponent = 999'999'999;
}  // namespace

// Digits stay text, so their number is not limited by an integer type. "-1.50e3" gives digits 150
// and two fraction digits, hence exponent 3 - 2 = 1.
std::optional<Decimal> Decimal::parse(std::string_view text) {
  Decimal d;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    d.negative_ = text[i] == '-';
    ++i;
  }
  std::string digits;
  std::int64_t fraction_digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      if (point) {
        ++fraction_digits;
      }
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      exp_negative = text[i] == '-';
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      ++i;
    }
    if (i == start) {
      return std::nullopt;
    }
    // Leading zeros aside, more than 18 digits cannot come back within the bound below.
    std::string_view written = text.substr(start, i - start);
    // An exponent of zeros only finds no other digit; the minimum then keeps its last zero for
    // from_chars to read.
    written.remove_prefix(std::min(written.find_first_not_of('0'), written.size() - 1));
    if (written.size() > 18) {
      return std::nullopt;
    }
    std::from_chars(written.data(), written.data() + written.size(), exponent);
    if (exp_negative) {
      exponent = -exponent;
    }
  }
  if (i != text.size()) {
    return std::nullopt;
  }
  // Zero keeps its exponent: "0.00" becomes coefficient 0 with exponent -2 and prints as "0.00"
  // again.
  const std::size_t first = digits.find_first_not_of('0');
  d.coefficient_ = first == std::string::npos ? "0" : digits.substr(first);
  d.exponent_ = exponent - fraction_digits;
  // The bound is on the power of ten of the first digit, which is the exponent to_string writes,
  // so that everything parse accepts prints as text that parse accepts again. Powers beyond a
  // billion are no amount anyone wrote, and the arithmetic stays far from overflow.
  const std::int64_t adjusted = d.exponent_ + static_cast<std::int64_t>(d.coefficient_.size()) - 1;
  if (adjusted > kMaxAdjustedExponent || adjusted < -kMaxAdjustedExponent) {
    return std::nullopt;
  }
  return d;
}

std::string Decimal::to_string() const {
  const auto len = static_cast<std::int64_t>(coefficient_.size());
  const std::int64_t adjusted = exponent_ + len - 1;
  std::string out = negative_ ? "-" : "";
  if (exponent_ <= 0 && adjusted >= -6) {
    if (exponent_ == 0) {
      return out + coefficient_;
    }
    // Number of coefficient digits before the point: 123456 with exponent -2 gives 4, "1234.56"; 5
    // with exponent -3 gives -2, hence two zeros in "0.005".
    const std::int64_t point = len + exponent_;
    if (point > 0) {
      out += coefficient_.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += coefficient_.substr(static_cast<std::size_t>(point));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += coefficient_;
    }
    return out;
  }
  out += coefficient_[0];
  if (len > 1) {
    out += '.';
    out += coefficient_.substr(1);
  }
  out += adjusted >= 0 ? "E+" : "E-";
  out += std::to_string(adjusted >= 0 ? adjusted : -adjusted);
  return out;
}

Money Decimal::to_money() const {
  // Must precede the size check, which would refuse a zero written as "0E+50".
  if (coefficient_ == "0") {
    return Money();
  }
  const auto len = static_cast<std::int64_t>(coefficient_.size());
  const std::int64_t adjusted = exponent_ + len - 1;
  // At least eleven digits before the point. Refusing here, and returning early for tiny values
  // below, also keeps the zero padding short when the exponent is near a billion.
  if (adjusted >= 10) {
    throw MoneyRangeError("amount has more than 12 digits (largest is 9999999999.99)");
  }
  if (adjusted < -3) {
    return Money();  // below a tenth of a cent: rounds to nothing
  }
  std::string whole;
  std::string fraction;
  if (exponent_ >= 0) {
    whole = coefficient_;
    whole.append(static_cast<std::size_t>(exponent_), '0');
  } else {
    const std::int64_t point = len + exponent_;
    if (point > 0) {
      whole = coefficient_.substr(0, static_cast<std::size_t>(point));
      fraction = coefficient_.substr(static_cast<std::size_t>(point));
    } else {
      whole = "0";
      fraction.assign(static_cast<std::size_t>(-point), '0');
      fraction += coefficient_;
    }
  }
  // The third fraction digit decides the rounding; later ones cannot change it.
  if (fraction.size() > 3) {
    fraction.resize(3);
  }
  const auto money = Money::parse((negative_ ? "-" : "") + whole + (fraction.empty() ? "" : "." + fraction));
  return money ? *money : Money();
}

// A value beyond the range of a double, such as 1E+400, comes back as infinity.
double Decimal::to_double() const {
  const std::string text = to_string();
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace fenra
