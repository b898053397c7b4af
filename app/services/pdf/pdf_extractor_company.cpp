// The supplier's name: the PDF number and a short hint from the file name, and the invoice line
// that best contains the hint, cut down to the legal name.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "app/services/pdf/pdf_extractor.hpp"
#include "app/util/fuzzy.hpp"
#include "app/util/log.hpp"
#include "app/util/regex.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace pdf_patterns {

const Regex& ENTITY_SUFFIXES() {
  static const Regex re(
      R"((?:S\.?L\.?U?\.?|S\.?A\.?U?\.?|S\.?C\.?|S\.?L\.?L\.?|GmbH|AG|Ltd\.?|Inc\.?|Corp\.?|LLC|LLP|S\.?R\.?L\.?|Ltda\.?|Cia\.?|Cía\.?))",
      RegexFlags::kCaseless);
  return re;
}

}  // namespace pdf_patterns

namespace {

const Regex& leading_number_run() {
  static const Regex re(R"(^[\d\s:.\-/]+)");
  return re;
}

const Regex& trailing_amount() {
  static const Regex re(R"(\s+\d{1,3}(?:\.\d{3})*,\d{2}\s*(?:€|EUR)?\s*$)");
  return re;
}

// The name without folders and without its last extension; dots that begin the name are part
// of it (".hidden" has no extension).
std::string_view stem_of(std::string_view filename) {
#ifdef _WIN32
  const auto sep = filename.find_last_of("/\\");
#else
  const auto sep = filename.rfind('/');
#endif
  std::string_view base = sep == std::string_view::npos ? filename : filename.substr(sep + 1);
  std::size_t lead = 0;
  while (lead < base.size() && base[lead] == '.') ++lead;
  const auto dot = base.rfind('.');
  if (dot != std::string_view::npos && dot >= lead) base = base.substr(0, dot);
  return base;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  while (true) {
    const auto pos = s.find(sep, begin);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(begin));
      return out;
    }
    out.push_back(s.substr(begin, pos - begin));
    begin = pos + 1;
  }
}

// A whole number as a person types it: blanks around it, a sign, leading zeros, digits of any
// script. Nothing for anything else, or beyond the range of a 64-bit number.
std::optional<long long> parse_whole_number(std::string_view text) {
  const std::u32string cps = to_code_points(trim_view(text));
  std::size_t i = 0;
  bool negative = false;
  if (i < cps.size() && (cps[i] == U'+' || cps[i] == U'-')) {
    negative = cps[i] == U'-';
    ++i;
  }
  if (i == cps.size()) return std::nullopt;
  unsigned long long value = 0;
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
               : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  for (; i < cps.size(); ++i) {
    const int d = decimal_digit_value(cps[i]);
    if (d < 0) return std::nullopt;
    if (value > (limit - static_cast<unsigned>(d)) / 10) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(d);
  }
  if (negative) return value == 0 ? 0 : -static_cast<long long>(value - 1) - 1;
  return static_cast<long long>(value);
}

// round(x, 2) as the decimal text of the double rounds it: ties resolved on the exact binary value.
double round2(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", x);
  return std::strtod(buf, nullptr);
}

}  // namespace

std::optional<long long> parse_pdf_number_from_filename(std::string_view filename) {
  const auto pieces = split(stem_of(filename), '_');
  if (auto n = parse_whole_number(pieces.front())) return n;
  logger("pdf_extractor")->warn("Could not extract pdf_number from filename: {}",
                                std::string(filename));
  return std::nullopt;
}

std::optional<std::string> parse_company_from_filename(std::string_view filename) {
  const auto pieces = split(stem_of(filename), '_');
  if (pieces.size() < 2) return std::nullopt;
  return trim(pieces.back());
}

std::string _extract_entity_from_line(std::string_view line) {
  const auto& suffixes = pdf_patterns::ENTITY_SUFFIXES();
  const auto matches = suffixes.find_all(line);
  if (!matches.empty()) {
    const std::string upto = trim(line.substr(0, matches.back().end()));
    const std::string name = trim(leading_number_run().replace(upto, ""));
    if (utf8_length(name) >= 3) return name;
  }
  const std::string trimmed = trim(line);
  std::string name = trim(leading_number_run().replace(trimmed, ""));
  name = trim(trailing_amount().replace(name, ""));
  if (utf8_length(name) >= 3) return name;
  return trimmed;
}

std::pair<std::optional<std::string>, double> fuzzy_match_company_in_text(std::string_view hint,
                                                                          std::string_view text) {
  const std::string_view trimmed_hint = trim_view(hint);
  if (hint.empty() || text.empty() || utf8_length(trimmed_hint) < 2) return {std::nullopt, 0.0};
  const std::u32string needle = to_code_points(to_upper(trimmed_hint));

  const auto& suffixes = pdf_patterns::ENTITY_SUFFIXES();
  double best_total = 0.0;
  std::string best_line;
  bool found = false;
  for (std::string_view raw : split(text, '\n')) {
    const std::string_view line = trim_view(raw);
    const std::size_t length = utf8_length(line);
    if (length < 3 || length > 200) continue;
    double total = fuzzy::partial_ratio(needle, to_code_points(to_upper(line)));
    if (suffixes.contains(line)) total += 2.0;
    if (total > best_total) {
      best_total = total;
      best_line = std::string(line);
      found = true;
    }
  }
  if (!found || best_total < 40.0) return {std::nullopt, 0.0};
  return {trim(_extract_entity_from_line(best_line)), round2(std::min(best_total, 100.0) / 100.0)};
}

}  // namespace fenra
