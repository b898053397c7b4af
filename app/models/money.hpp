#pragma once
// Exact money amounts: a whole number of cents. Doubles appear only at the edges
// (spreadsheet cells, the dashboard total, SQL range bounds), never in storage.
#include <compare>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fenra {

// Thrown when an amount does not fit the register's twelve digits (ten before the point).
// Callers that take outside input report it; it is never silently truncated.
class MoneyRangeError : public std::range_error {
 public:
  explicit MoneyRangeError(const std::string& what) : std::range_error(what) {}
};

// A sum of many amounts, in cents. One amount has twelve digits at most, and a sum of millions of
// them can pass what 64 bits hold; 128 bits hold the sum of more invoices than any register has.
using CentSum = __int128;

class Money {
 public:
  static constexpr std::int64_t kMaxCents = 999'999'999'999;  // 12 digits in all

  constexpr Money() = default;

  // Throws MoneyRangeError beyond twelve digits.
  static Money from_cents(std::int64_t cents);

  // Plain decimal text: optional sign, digits, optional point and fraction digits
  // ("1234.5", "-0.005", ".5", "12."). More than two fraction digits round half away
  // from zero. Gives nothing for any other text; throws MoneyRangeError when the rounded
  // value needs more than twelve digits.
  static std::optional<Money> parse(std::string_view text);

  // A number from a spreadsheet cell or a JSON number: rounded to the nearest cent through
  // its shortest decimal text, so 0.1 + 0.2 style noise never reaches storage. Throws
  // MoneyRangeError beyond twelve digits or for NaN and infinities.
  static Money from_double(double value);

  constexpr std::int64_t cents() const { return cents_; }
  constexpr bool is_zero() const { return cents_ == 0; }
  double to_double() const { return static_cast<double>(cents_) / 100.0; }

  // Always two fraction digits: "1234.50", "0.00", "-7.05".
  std::string to_string() const;

  Money operator+(Money o) const { return from_cents(cents_ + o.cents_); }
  Money operator-(Money o) const { return from_cents(cents_ - o.cents_); }
  Money operator-() const { return from_cents(-cents_); }
  Money abs() const { return from_cents(cents_ < 0 ? -cents_ : cents_); }
  constexpr auto operator<=>(const Money&) const = default;

 private:
  constexpr explicit Money(std::int64_t cents) : cents_(cents) {}
  std::int64_t cents_ = 0;
};

// An exact decimal number as it was written: coefficient digits and a power of ten, so "33,00"
// keeps its two fraction digits and "1E+20" needs no big integer. Rounding to cents happens only
// in to_money().
class Decimal {
 public:
  // Optional sign, digits with at most one point (at least one digit), optional exponent
  // (E or e, optionally signed whole number). Nothing for any other text, blanks included, and
  // nothing when the first digit's power of ten lies beyond ±999999999; whatever to_string writes
  // reads back to an equal value.
  static std::optional<Decimal> parse(std::string_view text);

  bool negative() const { return negative_; }
  // The digits without leading zeros ("0" for zero).
  const std::string& coefficient() const { return coefficient_; }
  std::int64_t exponent() const { return exponent_; }

  // Plain notation while it stays short ("1234.56", "33.00", "-0.5", "75"), exponent notation
  // otherwise ("1E+20", "1.5E-9").
  std::string to_string() const;
  // Two fraction digits, half away from zero. Throws MoneyRangeError beyond twelve digits.
  Money to_money() const;
  double to_double() const;

  // Equal representation: 33.00 and 33.0 differ, as their texts do.
  bool operator==(const Decimal&) const = default;

 private:
  bool negative_ = false;
  std::string coefficient_ = "0";
  std::int64_t exponent_ = 0;
};

}  // namespace fenra
