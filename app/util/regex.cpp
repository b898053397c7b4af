#include "app/util/regex.hpp"

#include <stdexcept>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "app/util/log.hpp"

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

// The interpreter keeps its backtracking frames on the heap; PCRE2's own bound (20 GB) would let
// one hostile page take the machine's memory.
constexpr uint32_t kHeapLimitKiB = 64 * 1024;
// Deep repetitions (a run of thousands of ".000" groups) overflow the JIT's default 32 KiB stack.
constexpr PCRE2_SIZE kJitStackStart = 32 * 1024;
constexpr PCRE2_SIZE kJitStackMax = 4 * 1024 * 1024;

struct MatchContextDeleter {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct JitStackDeleter {
  void operator()(pcre2_jit_stack* s) const { pcre2_jit_stack_free(s); }
};

// A JIT stack may serve one match at a time, so each thread has its own context and stack.
struct ThreadMatchContext {
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> context{pcre2_match_context_create(nullptr)};
  std::unique_ptr<pcre2_jit_stack, JitStackDeleter> stack{
      pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr)};
  ThreadMatchContext() {
    if (!context) throw std::bad_alloc();
    pcre2_set_heap_limit(context.get(), kHeapLimitKiB);
    // Without a stack of its own the JIT falls back to the 32 KiB one on the machine stack.
    if (stack) pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
  }
};

pcre2_match_context* match_context() {
  thread_local ThreadMatchContext tc;
  return tc.context.get();
}

bool is_limit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY;
}

bool is_continuation_byte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Positions that ran into a limit during one search, reported once when the search ends.
class LimitReport {
 public:
  explicit LimitReport(const std::string& pattern) : pattern_(pattern) {}
  ~LimitReport() {
    if (count_ == 0) return;
    try {
      logger("regex")->warn(
          "Pattern hit the PCRE2 match limit at {} position(s) (first at byte {}); they were taken as "
          "not matching: {:.60}",
          count_, first_, pattern_);
    } catch (...) {
      // Logging must not turn a finished search into a failure.
    }
  }
  LimitReport(const LimitReport&) = delete;
  LimitReport& operator=(const LimitReport&) = delete;
  void hit(std::size_t position) {
    if (count_++ == 0) first_ = position;
  }

 private:
  const std::string& pattern_;
  std::size_t count_ = 0;
  std::size_t first_ = 0;
};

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

int Regex::attempt(std::string_view subject, std::size_t from, unsigned options, void* match_data) const {
  return pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from, options,
                     static_cast<pcre2_match_data*>(match_data), match_context());
}

std::optional<RegexMatch> Regex::matched_spans(std::string_view subject, int rc, void* match_data) const {
  auto* md = static_cast<pcre2_match_data*>(match_data);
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

std::optional<RegexMatch> Regex::run(std::string_view subject, std::size_t from, unsigned options,
                                     void* match_data) const {
  int rc = attempt(subject, from, options, match_data);
  if (rc >= 0) return matched_spans(subject, rc, match_data);
  // No match, or a bad offset (a programming error, for which the caller's text is not to blame).
  if (!is_limit(rc)) return std::nullopt;

  LimitReport report(pattern_);
  if ((options & PCRE2_ANCHORED) != 0) {
    report.hit(from);
    return std::nullopt;
  }
  // Some start position exhausted the limit, and the engine does not say which: try each one on
  // its own from here, so that only that position is lost, then resume the ordinary search.
  const unsigned later = options & ~static_cast<unsigned>(PCRE2_NOTEMPTY_ATSTART);
  auto next_position = [&subject](std::size_t p) {
    do {
      ++p;
    } while (p < subject.size() && is_continuation_byte(subject[p]));
    return p;
  };
  std::size_t pos = from;
  while (pos <= subject.size()) {
    rc = attempt(subject, pos, (pos == from ? options : later) | PCRE2_ANCHORED, match_data);
    if (rc >= 0) return matched_spans(subject, rc, match_data);
    const std::size_t tried = pos;
    pos = next_position(pos);
    if (!is_limit(rc)) continue;
    report.hit(tried);
    if (pos > subject.size()) break;
    rc = attempt(subject, pos, later, match_data);
    if (rc >= 0) return matched_spans(subject, rc, match_data);
    if (!is_limit(rc)) return std::nullopt;
  }
  return std::nullopt;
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

namespace {

// Appends the replacement with $n, ${n} and $$ expanded.
void expand(std::string& out, std::string_view replacement, const RegexMatch& m, const std::string& pattern) {
  auto bad = [&] {
    return std::invalid_argument("regex replacement \"" + std::string(replacement) + "\" for \"" + pattern +
                                 "\" is malformed");
  };
  for (std::size_t i = 0; i < replacement.size(); ++i) {
    const char c = replacement[i];
    if (c != '$') {
      out += c;
      continue;
    }
    if (++i >= replacement.size()) throw bad();
    if (replacement[i] == '$') {
      out += '$';
      continue;
    }
    const bool braced = replacement[i] == '{';
    if (braced) ++i;
    int group = 0;
    const std::size_t digits_from = i;
    while (i < replacement.size() && replacement[i] >= '0' && replacement[i] <= '9') {
      group = group * 10 + (replacement[i] - '0');
      if (group > m.group_count()) throw bad();
      ++i;
    }
    if (i == digits_from) throw bad();
    if (braced) {
      if (i >= replacement.size() || replacement[i] != '}') throw bad();
    } else {
      --i;
    }
    out += m.group(group);
  }
}

}  // namespace

std::string Regex::replace(std::string_view subject, std::string_view replacement, bool all) const {
  // Built on the searches above rather than pcre2_substitute, so that a resource limit costs one
  // position and not the whole replacement.
  std::vector<RegexMatch> matches;
  if (all) {
    matches = find_all(subject);
  } else if (auto m = search(subject)) {
    matches.push_back(std::move(*m));
  }
  std::string out;
  out.reserve(subject.size());
  std::size_t copied = 0;
  for (const auto& m : matches) {
    out.append(subject.substr(copied, m.start() - copied));
    expand(out, replacement, m, pattern_);
    copied = m.end();
  }
  out.append(subject.substr(copied));
  return out;
}

}  // namespace fenra
