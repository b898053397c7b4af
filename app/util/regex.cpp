#include "app/util/regex.hpp"

#include <stdexcept>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace fenra {
namespace {

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }

struct MatchDataDeleter {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

MatchData new_match_data(void* code) {
  MatchData d(pcre2_match_data_create_from_pattern(as_code(code), nullptr));
  if (!d) throw std::bad_alloc();
  return d;
}

}  // namespace

bool RegexMatch::matched(int group) const {
  return spans_.at(group).first != std::string_view::npos;
}

std::string_view RegexMatch::group(int group) const {
  const auto& [b, e] = spans_.at(group);
  if (b == std::string_view::npos) return {};
  return subject_.substr(b, e - b);
}

Regex::Regex(std::string_view pattern, RegexFlags flags) : pattern_(pattern) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (static_cast<unsigned>(flags) & static_cast<unsigned>(RegexFlags::kCaseless)) {
    options |= PCRE2_CASELESS;
  }
  if (static_cast<unsigned>(flags) & static_cast<unsigned>(RegexFlags::kMultiline)) {
    options |= PCRE2_MULTILINE;
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("regex \"" + pattern_ + "\" at " + std::to_string(offset) + ": " +
                                reinterpret_cast<const char*>(message));
  }
  // The JIT is an optimisation only: when it is unavailable the interpreter gives the same matches.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Regex::~Regex() { pcre2_code_free(as_code(code_)); }

std::optional<RegexMatch> Regex::run(std::string_view subject, std::size_t from, unsigned options,
                                     void* match_data) const {
  auto* md = static_cast<pcre2_match_data*>(match_data);
  const int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), from, options, md, nullptr);
  if (rc < 0) {
    if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
    // Resource limits and the like: treated as no match rather than failing the caller's text.
    return std::nullopt;
  }
  const uint32_t pairs = pcre2_get_ovector_count(md);
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  uint32_t groups = 0;
  pcre2_pattern_info(as_code(code_), PCRE2_INFO_CAPTURECOUNT, &groups);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(groups + 1);
  for (uint32_t g = 0; g <= groups; ++g) {
    if (g < pairs && g < static_cast<uint32_t>(rc) && ov[2 * g] != PCRE2_UNSET) {
      spans.emplace_back(ov[2 * g], ov[2 * g + 1]);
    } else {
      spans.emplace_back(std::string_view::npos, std::string_view::npos);
    }
  }
  return RegexMatch(subject, std::move(spans));
}

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t from) const {
  if (from > subject.size()) return std::nullopt;
  auto md = new_match_data(code_);
  return run(subject, from, 0, md.get());
}

std::optional<RegexMatch> Regex::match_prefix(std::string_view subject) const {
  auto md = new_match_data(code_);
  return run(subject, 0, PCRE2_ANCHORED, md.get());
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  auto md = new_match_data(code_);
  std::size_t pos = 0;
  unsigned options = 0;
  while (pos <= subject.size()) {
    auto m = run(subject, pos, options, md.get());
    if (!m) break;
    const std::size_t b = m->start();
    const std::size_t e = m->end();
    out.push_back(std::move(*m));
    if (e == b) {
      // Ask for a non-empty match at the same place next, as the scan must advance.
      options = PCRE2_NOTEMPTY_ATSTART;
    } else {
      options = 0;
    }
    pos = e;
  }
  return out;
}

std::string Regex::replace(std::string_view subject, std::string_view replacement, bool all) const {
  auto md = new_match_data(code_);
  uint32_t options = PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  if (all) options |= PCRE2_SUBSTITUTE_GLOBAL;
  std::string out(subject.size() + replacement.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(
        as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
        md.get(), nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc >= 0) {
      out.resize(length);
      return out;
    }
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.assign(length, '\0');
      continue;
    }
    throw std::invalid_argument("regex replacement \"" + std::string(replacement) +
                                "\" for \"" + pattern_ + "\" failed");
  }
  return std::string(subject);
}

}  // namespace fenra
