// The forms in which pages show money, counts, sources and dates.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "app/web/format.hpp"

namespace fenra {
namespace {

TEST(DisplayFormat, MoneyHasThousandsSeparatorsTwoDecimalsAndTheEuroSign) {
  struct Case {
    std::int64_t cents;
    const char* with_sign;
    const char* without_sign;
  };
  // Cents below 100 need a zero before the point and padding after it: 5 gives "0.05". For -5 the
  // whole part is 0 and carries no sign, so the minus has to be written separately. The step from
  // 99999 to 100000 is where the first separator appears.
  const Case cases[] = {
      {0, "0.00 €", "0.00"},
      {5, "0.05 €", "0.05"},
      {-5, "-0.05 €", "-0.05"},
      {99999, "999.99 €", "999.99"},
      {100000, "1,000.00 €", "1,000.00"},
      {123450, "1,234.50 €", "1,234.50"},
      {-104668930, "-1,046,689.30 €", "-1,046,689.30"},
      {Money::kMaxCents, "9,999,999,999.99 €", "9,999,999,999.99"},
      // Sums pass the twelve digits of one amount; the extremes must not overflow on the sign.
      {std::numeric_limits<std::int64_t>::max(), "92,233,720,368,547,758.07 €", "92,233,720,368,547,758.07"},
      {std::numeric_limits<std::int64_t>::min(), "-92,233,720,368,547,758.08 €", "-92,233,720,368,547,758.08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cents);
    EXPECT_EQ(display_cents(c.cents), c.with_sign);
    // Without the sign, the space before it goes too.
    EXPECT_EQ(display_cents(c.cents, false), c.without_sign);
  }
  EXPECT_EQ(display_money(Money::parse("1493.82")), "1,493.82 €");
  EXPECT_EQ(display_money(Money::parse("38113.17"), false), "38,113.17");
  // A missing amount shows as nothing, unlike an amount of zero, which shows as "0.00 €".
  EXPECT_EQ(display_money(std::nullopt), "");
}

TEST(DisplayFormat, CountsSourcesAndDates) {
  // Separators stand only between groups of three, so "123,456" has none in front, nor does a
  // minus sign have one behind it.
  const std::pair<std::int64_t, const char*> counts[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {123456, "123,456"}, {-1234567, "-1,234,567"}};
  for (const auto& [n, text] : counts) EXPECT_EQ(display_count(n), text) << n;

  // Stored words become labels for the reader; both PDF sources name the file type and say how the
  // value was obtained.
  EXPECT_EQ(display_source("excel"), "Excel");
  EXPECT_EQ(display_source("heuristic"), "PDF (read)");
  EXPECT_EQ(display_source("exact"), "PDF (exact)");
  EXPECT_EQ(display_source("manual"), "Manual");
  EXPECT_EQ(display_source("Excel"), "Excel");  // not a stored value: shown as it is
  EXPECT_EQ(display_source(""), "");

  EXPECT_EQ(display_date(Date::from_ymd(2024, 3, 5)), "2024-03-05");
  // The year is padded to four digits, so a date always has ten characters here.
  EXPECT_EQ(display_date(Date::from_ymd(987, 12, 31)), "0987-12-31");
  EXPECT_EQ(display_date(std::nullopt), "");
}

}  // namespace
}  // namespace fenra
