// Fuzzy scores: fixed values, and the fast implementation against a plain brute-force reference
// (dynamic-programming LCS over every window) on thousands of random strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "app/util/fuzzy.hpp"
#include "app/util/text.hpp"

namespace fenra {
namespace {

std::size_t reference_lcs(std::u32string_view a, std::u32string_view b) {
  std::vector<std::vector<std::size_t>> dp(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      dp[i][j] = a[i - 1] == b[j - 1] ? dp[i - 1][j - 1] + 1 : std::max(dp[i - 1][j], dp[i][j - 1]);
    }
  }
  return dp[a.size()][b.size()];
}

double reference_ratio(std::u32string_view a, std::u32string_view b) {
  const std::size_t total = a.size() + b.size();
  if (total == 0) return 100.0;
  const std::size_t indel = total - 2 * reference_lcs(a, b);
  return 100.0 * (1.0 - static_cast<double>(indel) / static_cast<double>(total));
}

double reference_partial_one_way(std::u32string_view needle, std::u32string_view hay) {
  const std::size_t m = needle.size();
  const std::size_t n = hay.size();
  double best = 0;
  for (std::size_t start = 0; start + m <= n; ++start) {
    best = std::max(best, reference_ratio(needle, hay.substr(start, m)));
  }
  for (std::size_t len = 1; len < m; ++len) {
    best = std::max(best, reference_ratio(needle, hay.substr(0, len)));
    best = std::max(best, reference_ratio(needle, hay.substr(n - len)));
  }
  return best;
}

double reference_partial(std::u32string_view a, std::u32string_view b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty() ? 100.0 : 0.0;
  if (a.size() > b.size()) return reference_partial_one_way(b, a);
  if (a.size() < b.size()) return reference_partial_one_way(a, b);
  const double s = reference_partial_one_way(a, b);
  return s >= 100.0 ? s : std::max(s, reference_partial_one_way(b, a));
}

std::u32string random_text(std::mt19937& rng, std::size_t max_len, const std::u32string& alphabet) {
  std::uniform_int_distribution<std::size_t> len_dist(0, max_len);
  std::uniform_int_distribution<std::size_t> ch(0, alphabet.size() - 1);
  std::u32string s(len_dist(rng), U' ');
  for (auto& c : s) c = alphabet[ch(rng)];
  return s;
}

TEST(FuzzyScores, KnownValues) {
  EXPECT_DOUBLE_EQ(fuzzy::partial_ratio("ACME", "ACNE LTD"), 75.0);
  EXPECT_DOUBLE_EQ(fuzzy::partial_ratio("this is a test", "this is a test!"), 100.0);
  EXPECT_DOUBLE_EQ(fuzzy::token_sort_ratio("fuzzy wuzzy was a bear", "wuzzy fuzzy was a bear"), 100.0);
  // Exactly as the formula computes in double precision, not merely close to it.
  EXPECT_EQ(fuzzy::token_sort_ratio("fuzzy was a bear", "fuzzy fuzzy was a bear"),
            100.0 * (1.0 - 6.0 / 38.0));
  EXPECT_EQ(fuzzy::token_sort_ratio("fuzzy was a bear", "fuzzy fuzzy was a bear"), 84.21052631578947);
  EXPECT_DOUBLE_EQ(fuzzy::ratio("", ""), 100.0);
  EXPECT_DOUBLE_EQ(fuzzy::ratio("abc", ""), 0.0);
  EXPECT_DOUBLE_EQ(fuzzy::partial_ratio("", ""), 100.0);
  EXPECT_DOUBLE_EQ(fuzzy::partial_ratio("abc", ""), 0.0);
  // A prefix window shorter than the needle can beat every full-length window.
  EXPECT_DOUBLE_EQ(fuzzy::partial_ratio("abcd", "cdxxxxxx"),
                   100.0 * (1.0 - 2.0 / 6.0));
}

TEST(FuzzyScores, CountsCodePointsNotBytes) {
  // In bytes "é" and "è" share their first byte; as characters they share nothing.
  EXPECT_DOUBLE_EQ(fuzzy::ratio("é", "è"), 0.0);
  EXPECT_DOUBLE_EQ(fuzzy::ratio("Müller", "Muller"), 100.0 * (1.0 - 2.0 / 12.0));
  EXPECT_DOUBLE_EQ(fuzzy::partial_ratio("CÍA", "CONSULTORÍA ACME CÍA. LTDA."), 100.0);
  // Characters outside the basic plane are one character each.
  EXPECT_DOUBLE_EQ(fuzzy::ratio("a😀b", "ab"), 100.0 * (1.0 - 1.0 / 5.0));
}

TEST(FuzzyScores, EqualLengthsTryBothRoles) {
  // As needle "abcd" finds at most 3 of 4 in "bcda"'s windows of its length; the suffix "bcd"
  // gives 100*(1-1/7); the swapped roles give the same family of windows from the other side.
  const double s = fuzzy::partial_ratio("abcd", "bcda");
  EXPECT_DOUBLE_EQ(s, reference_partial(U"abcd", U"bcda"));
  EXPECT_DOUBLE_EQ(fuzzy::partial_ratio("abcd", "bcda"), fuzzy::partial_ratio("bcda", "abcd"));
}

TEST(FuzzyScores, TokenSortSplitsOnUnicodeWhiteSpace) {
  EXPECT_DOUBLE_EQ(fuzzy::token_sort_ratio("b\u00a0a", "a   b"), 100.0);
  EXPECT_DOUBLE_EQ(fuzzy::token_sort_ratio("  ", ""), 100.0);
  EXPECT_DOUBLE_EQ(fuzzy::token_sort_ratio("ACME\tSL\n", "SL ACME"), 100.0);
}

TEST(FuzzyScores, FastLcsMatchesReferenceAcrossWordBoundaries) {
  std::mt19937 rng(12345);
  const std::u32string alphabet = U"abcdeé€ 😀";
  for (int i = 0; i < 2000; ++i) {
    const auto a = random_text(rng, 150, alphabet);
    const auto b = random_text(rng, 150, alphabet);
    ASSERT_EQ(fuzzy::lcs_length(a, b), reference_lcs(a, b))
        << to_utf8(a) << " | " << to_utf8(b);
  }
}

TEST(FuzzyScores, FastScoresMatchBruteForceOnRandomStrings) {
  std::mt19937 rng(2024);
  const std::vector<std::u32string> alphabets = {U"ab", U"abc ", U"ACMESL. ", U"aáeéiíñÑ€ 1"};
  for (int i = 0; i < 4000; ++i) {
    const auto& alphabet = alphabets[i % alphabets.size()];
    const std::size_t max_a = i % 5 == 0 ? 90 : 12;  // some needles beyond 64 characters
    const auto a = random_text(rng, max_a, alphabet);
    const auto b = random_text(rng, 40 + (i % 3) * 40, alphabet);
    SCOPED_TRACE(to_utf8(a) + " | " + to_utf8(b));
    ASSERT_DOUBLE_EQ(fuzzy::ratio(a, b), reference_ratio(a, b));
    ASSERT_DOUBLE_EQ(fuzzy::partial_ratio(a, b), reference_partial(a, b));
    ASSERT_DOUBLE_EQ(fuzzy::partial_ratio(b, a), reference_partial(b, a));
  }
  // Equal lengths, where both roles count.
  for (int i = 0; i < 1000; ++i) {
    const auto a = random_text(rng, 10, U"abcd");
    auto b = random_text(rng, 10, U"abcd");
    b.resize(a.size(), U'a');
    SCOPED_TRACE(to_utf8(a) + " | " + to_utf8(b));
    ASSERT_DOUBLE_EQ(fuzzy::partial_ratio(a, b), reference_partial(a, b));
  }
}

}  // namespace
}  // namespace fenra
