#pragma once
// Fuzzy similarity scores on a 0-100 scale, computed on Unicode code points (never bytes), with
// the semantics of the indel-distance family: ratio = 100 * (1 - indel / (len a + len b)), where
// indel counts insertions and deletions (len a + len b - 2 * longest common subsequence).
// Pure functions, thread-safe, no allocation beyond the call.
#include <string_view>

namespace fenra::fuzzy {

// 100 when both are empty.
double ratio(std::u32string_view a, std::u32string_view b);
double ratio(std::string_view a_utf8, std::string_view b_utf8);

// The best ratio of the shorter text (the needle; the first one when the lengths are equal)
// against every window of the longer one: each substring of the needle's length, each prefix
// and each suffix shorter than the needle. With equal lengths and a score below 100 the roles
// are swapped as well and the better score kept. 100 when both are empty, 0 when one is.
// The search is exhaustive at every needle length, so for needles beyond 64 code points the
// score is the true maximum over the windows (never lower than a sampled search would give).
double partial_ratio(std::u32string_view a, std::u32string_view b);
double partial_ratio(std::string_view a_utf8, std::string_view b_utf8);

// Splits both texts on white space, sorts the words by code point, joins them with one blank,
// and takes the ratio.
double token_sort_ratio(std::u32string_view a, std::u32string_view b);
double token_sort_ratio(std::string_view a_utf8, std::string_view b_utf8);

// The length of the longest common subsequence (bit-parallel); exposed for tests.
std::size_t lcs_length(std::u32string_view a, std::u32string_view b);

}  // namespace fenra::fuzzy
