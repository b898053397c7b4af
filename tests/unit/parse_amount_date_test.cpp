/*
 * Feeds tables of written amounts, dates and spreadsheet cells to parse_amount and parse_date, and
 * compares both the value returned and the exact text logged. The fixture hangs a string-backed
 * sink on the "excel_importer" logger for the length of a test, and take_log empties it between
 * rows so that a row answers only for its own output. An empty result without a warning stands for
 * a blank input, and one with a warning for text that could not be read. The Decimal tests need no
 * log: they check rounding to cents, the digits kept and the bound on exponents.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cmath>
#include <sstream>

#include "app/services/register/excel_importer.hpp"
#include "app/util/log.hpp"

namespace fenra {
namespace {

// Collects what the parsers log, so each case can say whether it warned.
class ParserLog : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    // Leaves out time and logger name, so a record is just level, bar and message, and the tests
    // can compare the whole log for equality.
    sink_->set_pattern("%l|%v");
    logger("excel_importer")->sinks().push_back(sink_);
  }
  void TearDown() override {
    // The logger outlives the test while the sink writes into stream_, a member of the fixture.
    // Leaving the sink attached would let a later warning write into a destroyed stream. Only this
    // sink is removed, so others on the logger stay.
    auto& sinks = logger("excel_importer")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  // Reading also empties the buffer: a second call in a row returns "". The loops call it once
  // before parsing to drop leftovers and once after to get the row's own output.
  std::string take_log() {
    std::string s = stream_.str();
    stream_.str({});
    return s;
  }

  // Declared before sink_ and therefore destroyed after it, since the sink holds a reference to
  // this stream.
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

using AmountTest = ParserLog;
using DateTest = ParserLog;

struct AmountCase {
  std::string input;
  std::optional<std::string> expected;  // Decimal::to_string of the result
  bool warns;
};

// With both marks present the last one is the decimal mark: "1.2.3,4" gives 123.4. A single mark
// is decimal when one or two characters follow and a thousands mark when three or more do, so
// "12.5" stays 12.5 but "0.075" becomes 75. Characters count, not digits: "2.5e-3" loses its dot
// and is read as 25e-3, which is 0.025.
TEST_F(AmountTest, TextFollowsTheSeparatorRules) {
  const AmountCase cases[] = {
      {"1.234,56", "1234.56", false},
      {"1,234.56", "1234.56", false},
      {"1.234.567,89", "1234567.89", false},
      {"1,234,567.89", "1234567.89", false},
      {"33,00", "33.00", false},
      {"1,5", "1.5", false},
      {"1,234", "1234", false},
      {"1,2345", "12345", false},
      {"1.000", "1000", false},
      {"1.2345", "12345", false},
      {"0.075", "75", false},
      {"1.000.000", "1000000", false},
      {"12.5", "12.5", false},
      {"1 234,56", "1234.56", false},
      {"1\xC2\xA0"
       "234,56",
       "1234.56", false},
      {"45.00 EUR", "45.00", false},
      {"EUR 1.234,56", "1234.56", false},
      {"1.234,56 \xE2\x82\xAC", "1234.56", false},
      {"$1,234.56", "1234.56", false},
      {"45.00 eur", std::nullopt, true},
      {"-45,00", "-45.00", false},
      {"45,00-", std::nullopt, true},
      {"-", std::nullopt, false},
      {"NaN", std::nullopt, false},
      {"nan", std::nullopt, false},
      {"", std::nullopt, false},
      {"   ", std::nullopt, false},
      {"\xE2\x82\xAC", std::nullopt, false},
      {" \xE2\x82\xAC EUR $ ", std::nullopt, false},
      {".", std::nullopt, true},
      {"N/A", std::nullopt, true},
      // Beyond the two tables: exponents, signs, other white space, characters after a mark.
      {"1E+3", "1E+3", false},
      {"2.5e-3", "0.025", false},  // four characters follow the dot: a thousands mark
      {"+7", "7", false},
      {"\xE2\x80\x83"
       "12,50\t\n",
       "12.50", false},              // em space and ASCII blanks trimmed
      {"1,5x", std::nullopt, true},  // two characters after the comma: decimal
      {"1,50€", "1.50", false},
      {"12.3a", std::nullopt, true},
      {"1.2.3,4", "123.4", false},
      {"1__000", std::nullopt, true},
      {"Infinity", std::nullopt, true},
      {"1 000 000", "1000000", false},
      {"1.000,", "1000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input '" + c.input + "'");
    take_log();
    const auto result = parse_amount(c.input);
    // Stops at the first row that disagrees, which also guarantees that c.expected holds a value
    // when it is dereferenced below.
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
      // Compared as text because the written scale matters: "33,00" must give "33.00", and "33"
      // would fail.
      EXPECT_EQ(result->to_string(), *c.expected);
    }
    const std::string logged = take_log();
    if (c.warns) {
      // Equality with the whole log also proves that exactly one warning was written.
      EXPECT_EQ(logged, "warning|Could not parse amount: '" + c.input + "'\n");
    } else {
      EXPECT_EQ(logged, "");
    }
  }
}

// A number cell skips the separator rules: 12.345 stays 12.345, whereas the same characters as
// text would become 12345. Text cells go through them, and booleans, errors and dates are refused
// with their text form quoted in the warning.
TEST_F(AmountTest, CellsOfEveryKind) {
  struct CellCase {
    const char* name;
    Cell cell;
    std::optional<std::string> expected;
    // Message without level and line end; empty means that nothing may be logged.
    std::string warning;
  };
  const CellCase cases[] = {
      {"missing", Cell(), std::nullopt, ""},
      {"NaN number", Cell::of_number(std::nan("")), std::nullopt, ""},
      {"number 1234.5", Cell::of_number(1234.5), "1234.5", ""},
      {"whole number", Cell::of_number(7), "7", ""},
      // A number cell holds no separators to guess at: its value is kept as it is.
      {"number 12.345", Cell::of_number(12.345), "12.345", ""},
      {"number 0.1", Cell::of_number(0.1), "0.1", ""},
      {"large number", Cell::of_number(1e20), "1E+20", ""},
      {"text cell", Cell::of_text(" 1.234,56 "), "1234.56", ""},
      {"boolean", Cell::of_boolean(true), std::nullopt, "Could not parse amount: 'TRUE'"},
      {"error", Cell::of_error("#N/A"), std::nullopt, "Could not parse amount: '#N/A'"},
      {"date", Cell::of_date(*Date::from_ymd(2024, 3, 1)), std::nullopt, "Could not parse amount: '2024-03-01'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    take_log();
    const auto result = parse_amount(c.cell);
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
      EXPECT_EQ(result->to_string(), *c.expected);
    }
    EXPECT_EQ(take_log(), c.warning.empty() ? "" : "warning|" + c.warning + "\n");
  }
}

// Blanks at the ends do not hinder parsing, yet both pairs must reach the log unchanged.
TEST_F(AmountTest, WarningQuotesTheUntrimmedText) {
  EXPECT_FALSE(parse_amount("  abc  "));
  EXPECT_EQ(take_log(), "warning|Could not parse amount: '  abc  '\n");
}

// Rounding works on decimal digits: 2.675 gives 268 cents, where the nearest double lies just
// below the half and would give 267. The range counts after rounding, so 9999999999.99 fits but
// 9999999999.995 rounds up to 10000000000.00 and throws.
TEST(Decimal, ToMoneyRoundsHalfAwayFromZeroAndGuardsTheRange) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> cents;  // nothing: MoneyRangeError
  };
  const Case cases[] = {
      {"33.00", 3300},
      {"1.5", 150},
      {"0.005", 1},
      {"-0.005", -1},
      {"0.0049999", 0},
      {"2.675", 268},
      {"1E+3", 100000},
      {"1.5E-9", 0},
      {"9999999999.99", 999'999'999'999},
      {"9999999999.995", std::nullopt},
      {"1E+10", std::nullopt},
      {"1E+400", std::nullopt},
      {"-0", 0},
      {"0.00000", 0},
      {"12345678.9", 1'234'567'890},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = Decimal::parse(c.text);
    ASSERT_TRUE(d);
    if (c.cents) {
      EXPECT_EQ(d->to_money().cents(), *c.cents);
    } else {
      EXPECT_THROW(d->to_money(), MoneyRangeError);
    }
  }
}

TEST(Decimal, KeepsTheWrittenDigits) {
  EXPECT_EQ(Decimal::parse("33.00")->to_string(), "33.00");
  // Equality includes the scale, so numerically equal values with different trailing zeros differ.
  EXPECT_NE(Decimal::parse("33.00"), Decimal::parse("33.0"));
  EXPECT_EQ(Decimal::parse("0075")->to_string(), "75");
  EXPECT_EQ(Decimal::parse("0.0000001")->to_string(), "1E-7");
  EXPECT_EQ(Decimal::parse("-.5")->to_string(), "-0.5");
  EXPECT_DOUBLE_EQ(Decimal::parse("1234.56")->to_double(), 1234.56);
  // Decimal::parse is stricter than parse_amount: it does not trim, and a sign, a dot or an
  // exponent mark needs digits to go with it.
  for (const char* bad : {"", "+", ".", "1e", "1e+", "1.2.3", " 1", "1 ", "0x10", "1e1234567890"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Decimal::parse(bad));
  }
}

TEST(Decimal, WhatToStringWritesParseReadsBackToTheSameValue) {
  // Near the exponent bound the written exponent and the one to_string writes differ by the
  // number of digits; both must stay on the same side of the bound.
  for (const char* text : {"1999E+999999996", "1.999E+999999999", "0.0001E+1000000003", "1E-999999999",
                           "12345E-1000000003", "-7.5E+12", "0E+999999999", "0.000E-999999996", "33.00", "-0"}) {
    // The bound applies to the exponent of the first digit. "1999E+999999996" has three more
    // digits after its first, so it equals 1.999E+999999999 and sits exactly on the bound.
    SCOPED_TRACE(text);
    const auto d = Decimal::parse(text);
    ASSERT_TRUE(d);
    const auto again = Decimal::parse(d->to_string());
    ASSERT_TRUE(again) << d->to_string();
    EXPECT_EQ(*again, *d);
  }
  // Values whose first digit lies beyond 10^±999999999 are refused, however they are written.
  for (const char* text :
       {"1999E+999999999", "1.999E+1000000002", "10E+999999999", "0.01E-999999998", "1E+99999999999999999999"}) {
    // "10E+999999999" is one step too far, as its first digit stands at 10^1000000000. The last
    // text has an exponent that does not even fit in 64 bits.
    SCOPED_TRACE(text);
    EXPECT_FALSE(Decimal::parse(text));
  }
}

// Slashed dates are read day first, and month first only when that gives no real day: "03/04/2024"
// is 3 April, while "04/13/2024" can only be 13 April. "31/04/2024" fails both ways. Two-digit
// years up to 68 fall in the 2000s, and from 69 in the 1900s.
TEST_F(DateTest, TextInTheSevenForms) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;  // ISO day
    bool warns;
  };
  const Case cases[] = {
      {"03/04/2024", "2024-04-03", false},
      {"04/13/2024", "2024-04-13", false},
      {"1/3/2024", "2024-03-01", false},
      {"2024-03-01", "2024-03-01", false},
      {"01-03-2024", "2024-03-01", false},
      {"01/03/24", "2024-03-01", false},
      {"12/31/24", "2024-12-31", false},
      {"31-12-99", "1999-12-31", false},
      {"01-01-68", "2068-01-01", false},
      {"01-01-69", "1969-01-01", false},
      {"2024-03-01 00:00:00", std::nullopt, true},
      {"01/03/2024 10:00", std::nullopt, true},
      {"1.3.2024", std::nullopt, true},
      {"2024/03/01", std::nullopt, true},
      {"20240301", std::nullopt, true},
      {"31/04/2024", std::nullopt, true},
      {"29/02/2023", std::nullopt, true},
      {"29/02/2024", "2024-02-29", false},
      {"nan", std::nullopt, false},
      {"NAN", std::nullopt, false},
      {"", std::nullopt, false},
      {"  ", std::nullopt, false},
      // Field widths: a two-digit year is not read by a four-digit form and the reverse.
      {"1/3/202", std::nullopt, true},
      {"001/03/2024", std::nullopt, true},
      {"1-3-24", "2024-03-01", false},
      {"2024-3-1", "2024-03-01", false},
      {"13/13/2024", std::nullopt, true},
      {" 05/06/2024 ", "2024-06-05", false},
      {"5 March 2024", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input '" + c.input + "'");
    take_log();
    const auto result = parse_date(c.input);
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
      EXPECT_EQ(result->iso(), *c.expected);
    }
    const std::string logged = take_log();
    if (c.warns) {
      EXPECT_EQ(logged, "warning|Could not parse date: '" + c.input + "'\n");
    } else {
      EXPECT_EQ(logged, "");
    }
  }
}

TEST_F(DateTest, CellsOfEveryKind) {
  const Date march1 = *Date::from_ymd(2024, 3, 1);
  // 37,800,000 milliseconds, that is 10:30. The time of day is dropped here, although text with a
  // time behind the date is refused.
  EXPECT_EQ(parse_date(Cell::of_date_time(DateTime{march1, (10 * 60 + 30) * 60'000})), march1);
  EXPECT_EQ(parse_date(Cell::of_date(march1)), march1);
  EXPECT_EQ(parse_date(Cell()), std::nullopt);
  EXPECT_EQ(parse_date(Cell::of_number(std::nan(""))), std::nullopt);
  // One check covers the four calls above: neither the dates nor the blank cells may warn.
  EXPECT_EQ(take_log(), "");
  // A serial number without a date format is no date: the sheet said it was a number.
  EXPECT_EQ(parse_date(Cell::of_number(45352)), std::nullopt);
  // 45352 is the spreadsheet serial of 2024-03-01, so a converted number would have given march1
  // instead of a warning.
  EXPECT_EQ(take_log(), "warning|Could not parse date: '45352'\n");
  EXPECT_EQ(parse_date(Cell::of_time(TimeOfDay{3'600'000})), std::nullopt);
  EXPECT_EQ(take_log(), "warning|Could not parse date: '01:00:00'\n");
}

}  // namespace
}  // namespace fenra
