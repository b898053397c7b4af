#pragma once
// A small wrapper over PCRE2 for patterns that are compiled once and shared. Every pattern runs
// in UTF mode with Unicode properties, so \d, \w, \s and \b know every script; subjects that are
// not valid UTF-8 are still searched (a malformed byte never matches anything). A compiled Regex
// is immutable: any number of threads may use one at the same time.
//
// Resource limits never hide a match. When a search runs into PCRE2's match, depth, heap or
// JIT-stack limit (text such as a label followed by thousands of blanks makes a pattern
// backtrack without end), the search goes on from each position in turn; only a position whose
// own attempt runs into the limit counts as not matching, and that is logged as a warning on the
// "regex" logger. Searching stays leftmost-first, so the result is the one an unlimited engine
// gives wherever the limit was not reached.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenra {

enum class RegexFlags : unsigned {
  kNone = 0,
  kCaseless = 1,   // letter case folded in literals and classes alike ([A-Z] takes a-z too)
  kMultiline = 2,  // ^ and $ also at line feeds
};
constexpr RegexFlags operator|(RegexFlags a, RegexFlags b) {
  return static_cast<RegexFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

// One successful match: byte offsets into the subject, which must outlive it.
class RegexMatch {
 public:
  RegexMatch(std::string_view subject, std::vector<std::pair<std::size_t, std::size_t>> spans)
      : subject_(subject), spans_(std::move(spans)) {}

  std::size_t start(int group = 0) const { return spans_.at(group).first; }
  std::size_t end(int group = 0) const { return spans_.at(group).second; }
  // Whether the group took part in the match (an unset group differs from an empty one).
  bool matched(int group) const;
  // The group's text; empty when it did not take part.
  std::string_view group(int group = 0) const;
  std::string str(int group = 0) const { return std::string(this->group(group)); }
  int group_count() const { return static_cast<int>(spans_.size()) - 1; }

 private:
  std::string_view subject_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;  // npos/npos for an unset group
};

class Regex {
 public:
  // Throws std::invalid_argument for a pattern PCRE2 refuses: patterns are program constants,
  // so this is a programming error, caught by the first test that loads them.
  explicit Regex(std::string_view pattern, RegexFlags flags = RegexFlags::kNone);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The leftmost match at or after the byte offset `from`.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t from = 0) const;
  // A match that starts exactly at the beginning of the subject.
  std::optional<RegexMatch> match_prefix(std::string_view subject) const;
  // Whether the pattern matches anywhere.
  bool contains(std::string_view subject) const { return search(subject).has_value(); }
  // Every match, left to right without overlap; after an empty match the next one may not be
  // empty at the same place, so the scan always advances.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // Replaces every match (or only the first) by `replacement`, in which $1 or ${1} stand for
  // groups and $$ for a dollar sign.
  std::string replace(std::string_view subject, std::string_view replacement,
                      bool all = true) const;

  const std::string& pattern() const { return pattern_; }

 private:
  // One pcre2_match call: its return code.
  int attempt(std::string_view subject, std::size_t from, unsigned options, void* match_data) const;
  std::optional<RegexMatch> matched_spans(std::string_view subject, int rc, void* match_data) const;
  std::optional<RegexMatch> run(std::string_view subject, std::size_t from, unsigned options,
                                void* match_data) const;
  std::string pattern_;
  void* code_ = nullptr;  // pcre2_code_8*
};

}  // namespace fenra
