/*
 * Scores how alike two texts are, from 0 to 100, by the length of their longest common subsequence
 * (LCS) in code points. The UTF-8 overloads decode and hand over to the code-point ones; these end
 * in lcs_with, which runs on a PatternMasks table, and score turns the length into a percentage.
 * partial_ratio reuses one table for many windows, and token_sort_ratio reorders words first.
 * Letter case is not folded here.
 */
#include "app/util/fuzzy.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/util/text.hpp"

namespace fenra::fuzzy {
namespace {

// For each code point of the pattern, the bit set of the positions where it occurs, in 64-bit
// blocks; characters below 256 are looked up directly since they dominate invoice text.
class PatternMasks {
 public:
  explicit PatternMasks(std::u32string_view pattern)
      : length_(pattern.size()), blocks_((pattern.size() + 63) / 64),
        latin_(blocks_ * 256, 0) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      const char32_t c = pattern[i];
      const std::uint64_t bit = std::uint64_t{1} << (i % 64);
      if (c < 256) {
        // The table is laid out by character, then by block. In a pattern of 70 characters, an 'a'
        // at index 69 sets bit 5 of word 1, at latin_[97 * 2 + 1].
        latin_[c * blocks_ + i / 64] |= bit;
      } else {
        auto& v = other_[c];
        if (v.empty()) v.assign(blocks_, 0);
        v[i / 64] |= bit;
      }
    }
  }

  std::size_t blocks() const { return blocks_; }
  std::size_t length() const { return length_; }

  // Pointer to `blocks()` words, or nullptr when the character does not occur.
  const std::uint64_t* get(char32_t c) const {
    if (c < 256) return &latin_[c * blocks_];
    auto it = other_.find(c);
    return it == other_.end() ? nullptr : it->second.data();
  }

 private:
  std::size_t length_;
  std::size_t blocks_;
  std::vector<std::uint64_t> latin_;
  std::unordered_map<char32_t, std::vector<std::uint64_t>> other_;
};

// Bit-parallel LCS of the pattern against text (Hyyrö's formulation with carries across blocks):
// V starts all ones, each text character folds in V' = (V + (V & M)) | (V & ~M), and the zero
// bits among the pattern's positions count the common subsequence.
std::size_t lcs_with(const PatternMasks& pm, std::u32string_view text,
                     std::vector<std::uint64_t>& v) {
  const std::size_t blocks = pm.blocks();
  if (blocks == 0 || text.empty()) return 0;
  // With pattern "ab" and text "b", M is 10 and V goes from ...1111 to ...1101: one of the two low
  // bits is zero, so the LCS is 1.
  v.assign(blocks, ~std::uint64_t{0});
  for (char32_t c : text) {
    const std::uint64_t* m = pm.get(c);
    if (m == nullptr) continue;
    std::uint64_t carry = 0;
    for (std::size_t w = 0; w < blocks; ++w) {
      const std::uint64_t u = v[w] & m[w];
      const std::uint64_t x = v[w] + u;
      const std::uint64_t sum = x + carry;
      // Either addition can wrap, and the carry must reach the next block for patterns longer than
      // 64 characters to count correctly.
      const std::uint64_t next_carry = (x < v[w]) || (sum < x) ? 1 : 0;
      v[w] = sum | (v[w] - u);
      carry = next_carry;
    }
  }
  std::size_t ones = 0;
  const std::size_t len = pm.length();
  for (std::size_t w = 0; w < blocks; ++w) {
    std::uint64_t word = v[w];
    const std::size_t bits = std::min<std::size_t>(64, len - w * 64);
    // Bits past the pattern's end are not positions and must not count; a full block is left alone
    // because shifting by 64 is undefined.
    if (bits < 64) word &= (std::uint64_t{1} << bits) - 1;
    ones += static_cast<std::size_t>(__builtin_popcountll(word));
  }
  return len - ones;
}

double score(std::size_t lcs, std::size_t len_a, std::size_t len_b) {
  const std::size_t total = len_a + len_b;
  if (total == 0) return 100.0;
  // Counts the characters outside the common subsequence on both sides: "abc" and "abd" share 2 of
  // 6 in total, so 2 are left over and the score is about 66.7.
  const std::size_t indel = total - 2 * lcs;
  return 100.0 * (1.0 - static_cast<double>(indel) / static_cast<double>(total));
}

// Gives the best score of the needle against windows of `hay`, stopping early at 100. With m = 3
// and n = 5 it tries prefixes of 1 and 2, full windows at 0, 1 and 2, then suffixes from 3 and 4.
// The needle must be non-empty and no longer than `hay`, which partial_ratio ensures.
double partial_one_way(std::u32string_view needle, std::u32string_view hay) {
  const std::size_t m = needle.size();
  const std::size_t n = hay.size();
  const PatternMasks pm(needle);
  std::vector<std::uint64_t> scratch;
  double best = 0.0;
  auto consider = [&](std::u32string_view window) {
    const double s = score(lcs_with(pm, window, scratch), m, window.size());
    if (s > best) best = s;
    return best >= 100.0;
  };
  for (std::size_t len = 1; len < m && len <= n; ++len) {
    if (consider(hay.substr(0, len))) return best;
  }
  for (std::size_t start = 0; start + m <= n; ++start) {
    if (consider(hay.substr(start, m))) return best;
  }
  for (std::size_t start = n > m ? n - m + 1 : 1; start < n; ++start) {
    if (consider(hay.substr(start))) return best;
  }
  return best;
}

std::u32string sorted_tokens(std::u32string_view s) {
  std::vector<std::u32string_view> tokens;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    const std::size_t b = i;
    while (i < s.size() && !is_space(s[i])) ++i;
    if (i > b) tokens.push_back(s.substr(b, i - b));
  }
  // Sorting makes word order irrelevant: "ltd  acme" becomes "acme ltd".
  std::sort(tokens.begin(), tokens.end());
  std::u32string out;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    if (k > 0) out.push_back(U' ');
    out.append(tokens[k]);
  }
  return out;
}

}  // namespace

std::size_t lcs_length(std::u32string_view a, std::u32string_view b) {
  // The LCS is the same either way round, and a shorter pattern needs fewer blocks.
  if (a.size() > b.size()) std::swap(a, b);
  if (a.empty()) return 0;
  const PatternMasks pm(a);
  std::vector<std::uint64_t> scratch;
  return lcs_with(pm, b, scratch);
}

double ratio(std::u32string_view a, std::u32string_view b) {
  return score(lcs_length(a, b), a.size(), b.size());
}

double ratio(std::string_view a_utf8, std::string_view b_utf8) {
  return ratio(to_code_points(a_utf8), to_code_points(b_utf8));
}

double partial_ratio(std::u32string_view a, std::u32string_view b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty() ? 100.0 : 0.0;
  if (a.size() > b.size()) return partial_one_way(b, a);
  if (a.size() < b.size()) return partial_one_way(a, b);
  // With equal lengths neither text is the natural needle, and windows are cut from one side only,
  // so both directions are tried.
  const double first = partial_one_way(a, b);
  if (first >= 100.0) return first;
  return std::max(first, partial_one_way(b, a));
}

double partial_ratio(std::string_view a_utf8, std::string_view b_utf8) {
  return partial_ratio(to_code_points(a_utf8), to_code_points(b_utf8));
}

double token_sort_ratio(std::u32string_view a, std::u32string_view b) {
  return ratio(sorted_tokens(a), sorted_tokens(b));
}

double token_sort_ratio(std::string_view a_utf8, std::string_view b_utf8) {
  return token_sort_ratio(to_code_points(a_utf8), to_code_points(b_utf8));
}

}  // namespace fenra::fuzzy
