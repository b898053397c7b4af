// The user's number and date formats: what each shows, what each reads back, and the pair in
// force for the whole process.
#include "app/models/user_formats.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "app/services/register/register_parsers.hpp"
#include "app/web/format.hpp"

namespace fenra {
namespace {

constexpr NumberFormat kNumberFormats[] = {NumberFormat::kEnglish, NumberFormat::kSpanish, NumberFormat::kIso};
constexpr DateFormat kDateFormats[] = {DateFormat::kIso, DateFormat::kDayFirst, DateFormat::kMonthFirst};

// Puts formats in force for one test and the earlier ones back after it, so that no test leaves
// the process in a format the next one does not expect.
class FormatsInForce {
 public:
  explicit FormatsInForce(UserFormats f) : earlier_(current_formats()) { set_current_formats(f); }
  ~FormatsInForce() { set_current_formats(earlier_); }

 private:
  UserFormats earlier_;
};

TEST(UserFormats, MoneyAndCountsInEachNumberFormat) {
  struct Case {
    std::int64_t cents;
    const char* english;
    const char* spanish;
    const char* iso;  // groups set apart by a no-break space
  };
  const Case cases[] = {
      {0, "0.00", "0,00", "0.00"},
      {-5, "-0.05", "-0,05", "-0.05"},
      {99999, "999.99", "999,99", "999.99"},
      {121000, "1,210.00", "1.210,00", "1\u00a0210.00"},
      {-104668930, "-1,046,689.30", "-1.046.689,30", "-1\u00a0046\u00a0689.30"},
      {Money::kMaxCents, "9,999,999,999.99", "9.999.999.999,99", "9\u00a0999\u00a0999\u00a0999.99"},
      // Sums pass the twelve digits of one amount; the extremes must not overflow on the sign.
      {std::numeric_limits<std::int64_t>::min(), "-92,233,720,368,547,758.08", "-92.233.720.368.547.758,08",
       "-92\u00a0233\u00a0720\u00a0368\u00a0547\u00a0758.08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cents);
    for (const auto& [format, text] : {std::pair{NumberFormat::kEnglish, c.english},
                                       {NumberFormat::kSpanish, c.spanish},
                                       {NumberFormat::kIso, c.iso}}) {
      EXPECT_EQ(display_cents(c.cents, false, format), text);
      EXPECT_EQ(display_cents(c.cents, true, format), std::string(text) + " \u20ac");
    }
    // The fixed form of CSV cells and chart data, whatever the format.
    EXPECT_EQ(plain_cents(c.cents).find_first_of(", \xC2"), std::string::npos);
  }
  EXPECT_EQ(plain_cents(-104668930), "-1046689.30");
  EXPECT_EQ(plain_cents(std::numeric_limits<std::int64_t>::max()), "92233720368547758.07");

  const std::tuple<std::int64_t, const char*, const char*, const char*> counts[] = {
      {999, "999", "999", "999"},
      {1000, "1,000", "1.000", "1\u00a0000"},
      {-1234567, "-1,234,567", "-1.234.567", "-1\u00a0234\u00a0567"},
  };
  for (const auto& [n, english, spanish, iso] : counts) {
    SCOPED_TRACE(n);
    EXPECT_EQ(display_count(n, NumberFormat::kEnglish), english);
    EXPECT_EQ(display_count(n, NumberFormat::kSpanish), spanish);
    EXPECT_EQ(display_count(n, NumberFormat::kIso), iso);
  }
}

TEST(UserFormats, DatesInEachDateFormat) {
  const auto day = Date::from_ymd(2024, 3, 5);
  EXPECT_EQ(display_date(day, DateFormat::kIso), "2024-03-05");
  EXPECT_EQ(display_date(day, DateFormat::kDayFirst), "05/03/2024");
  EXPECT_EQ(display_date(day, DateFormat::kMonthFirst), "03/05/2024");
  EXPECT_EQ(display_date(Date::from_ymd(987, 12, 31), DateFormat::kDayFirst), "31/12/0987");
  for (const DateFormat f : kDateFormats) EXPECT_EQ(display_date(std::nullopt, f), "");
}

// What a page shows must be what its fields take back: every shown amount reads as the same cents
// through the register's amount reader, every shown date as the same day.
TEST(UserFormats, WhatIsShownReadsBack) {
  const std::int64_t amounts[] = {0, 7, -5, 100, 99999, 121000, -121050, 123456789, -104668930, Money::kMaxCents};
  for (const NumberFormat f : kNumberFormats) {
    for (const std::int64_t cents : amounts) {
      for (const bool currency : {false, true}) {
        const std::string shown = display_cents(cents, currency, f);
        SCOPED_TRACE(shown);
        const auto read = parse_amount(shown);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->to_money().cents(), cents);
      }
    }
  }
  const std::optional<Date> days[] = {Date::from_ymd(2024, 3, 4), Date::from_ymd(2024, 12, 31),
                                      Date::from_ymd(2024, 2, 29), Date::from_ymd(1999, 1, 2)};
  for (const DateFormat f : kDateFormats) {
    for (const auto& day : days) {
      const std::string shown = display_date(day, f);
      SCOPED_TRACE(shown);
      EXPECT_EQ(read_typed_date(shown, f), day);
      EXPECT_EQ(parse_date(shown, day_month_order(f)), day);
    }
  }
}

TEST(UserFormats, TypedDatesFollowTheDateFormatWhereDayAndMonthCouldSwap) {
  struct Case {
    const char* typed;
    const char* iso;  // in the ISO date format
    const char* dmy;  // day first
    const char* mdy;  // month first
  };
  const Case cases[] = {
      {"03/04/2024", "2024-04-03", "2024-04-03", "2024-03-04"},
      {"03-04-2024", "2024-04-03", "2024-04-03", "2024-03-04"},
      {"1/3/24", "2024-03-01", "2024-03-01", "2024-01-03"},
      {"03/04/99", "1999-04-03", "1999-04-03", "1999-03-04"},
      // Only one reading is a real day: it wins in every format.
      {"04/13/2024", "2024-04-13", "2024-04-13", "2024-04-13"},
      {"13/04/2024", "2024-04-13", "2024-04-13", "2024-04-13"},
      {"12-31-2024", nullptr, nullptr, "2024-12-31"},  // month first with hyphens: only its writers
      {"2024-03-15", "2024-03-15", "2024-03-15", "2024-03-15"},
      {"20240315", "2024-03-15", "2024-03-15", "2024-03-15"},  // ISO 8601 basic
      {"2024-W11-5", "2024-03-15", "2024-03-15", "2024-03-15"},
      // Not a day in any format.
      {"31/04/2024", nullptr, nullptr, nullptr},
      {"02/30/2024", nullptr, nullptr, nullptr},
      {"15.03.2024", nullptr, nullptr, nullptr},
      {" 2024-03-15", nullptr, nullptr, nullptr},
      {"15/03/2024 10:00", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
  };
  const auto day = [](const char* iso) { return iso ? Date::from_iso(iso) : std::nullopt; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(read_typed_date(c.typed, DateFormat::kIso), day(c.iso));
    EXPECT_EQ(read_typed_date(c.typed, DateFormat::kDayFirst), day(c.dmy));
    EXPECT_EQ(read_typed_date(c.typed, DateFormat::kMonthFirst), day(c.mdy));
  }
  // The register's own reader keeps its day-first order unless told otherwise.
  EXPECT_EQ(parse_date(std::string_view("03/04/2024")), Date::from_ymd(2024, 4, 3));
  EXPECT_EQ(parse_date(std::string_view("03/04/2024"), DayMonth::kMonthFirst), Date::from_ymd(2024, 3, 4));
}

TEST(UserFormats, TheFormatsInForceServeEveryCallerAndStartAsThePagesWere) {
  EXPECT_EQ(current_formats(), UserFormats{});
  EXPECT_EQ(display_cents(121000), "1,210.00 \u20ac");
  EXPECT_EQ(display_date(Date::from_ymd(2024, 3, 15)), "2024-03-15");
  {
    const FormatsInForce spanish({NumberFormat::kSpanish, DateFormat::kDayFirst});
    EXPECT_EQ(display_cents(121000), "1.210,00 \u20ac");
    EXPECT_EQ(display_money(Money::parse("-1210.5"), false), "-1.210,50");
    EXPECT_EQ(display_count(12345), "12.345");
    EXPECT_EQ(display_date(Date::from_ymd(2024, 3, 15)), "15/03/2024");
    EXPECT_EQ(read_typed_date("03/04/2024"), Date::from_ymd(2024, 4, 3));
  }
  {
    const FormatsInForce us({NumberFormat::kEnglish, DateFormat::kMonthFirst});
    EXPECT_EQ(display_date(Date::from_ymd(2024, 3, 15)), "03/15/2024");
    EXPECT_EQ(read_typed_date("03/04/2024"), Date::from_ymd(2024, 3, 4));
  }
  EXPECT_EQ(current_formats(), UserFormats{});
}

TEST(UserFormats, StoredTexts) {
  for (const NumberFormat f : kNumberFormats) EXPECT_EQ(number_format_from(setting_text(f)), f);
  for (const DateFormat f : kDateFormats) EXPECT_EQ(date_format_from(setting_text(f)), f);
  for (const char* other : {"", "ES", "es ", "de", "ymd"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(number_format_from(other), std::nullopt);
    EXPECT_EQ(date_format_from(other), std::nullopt);
  }
  EXPECT_EQ(date_pattern(DateFormat::kIso), "yyyy-mm-dd");
  EXPECT_EQ(date_pattern(DateFormat::kDayFirst), "dd/mm/yyyy");
  EXPECT_EQ(date_pattern(DateFormat::kMonthFirst), "mm/dd/yyyy");
}

}  // namespace
}  // namespace fenra
