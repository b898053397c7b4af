// Field heuristics: a fixed cascade of patterns tuned to Spanish invoices in the European number
// format, with Spanish, English and German labels for the invoice number.
#include <algorithm>

#include "app/services/pdf/pdf_extractor.hpp"
#include "app/services/pdf/pdf_fields_internal.hpp"
#include "app/util/log.hpp"
#include "app/util/regex.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace pdf_patterns {

using F = RegexFlags;

// The alternatives fill different groups, so callers must check which one is set. Group 1 takes
// amounts with dotted thousands, currency optional. Group 2 takes ungrouped digits and requires
// the currency: "1.234,56" matches through group 1, "1234,56 €" through group 2, and a bare
// "1234,56" not at all.
const Regex& EU_AMOUNT_RE() {
  static const Regex re(R"(\b(\d{1,3}(?:\.\d{3})*,\d{2})\s*(?:€|EUR)?|\b(\d+,\d{2})\s*(?:€|EUR))",
                        F::kCaseless);
  return re;
}

// The lookahead rejects an amount whose currency is followed by a closing parenthesis, so "(12,00
// €)" is not a candidate for the total.
const Regex& AMOUNT_WITH_EURO_RE() {
  static const Regex re(R"((?<!\()(\d{1,3}(?:\.\d{3})*,\d{2})\s*(?:€|EUR)(?!\s*\)))", F::kCaseless);
  return re;
}

// The label must be the first thing on its line, so "Subtotal 100,00" does not match. Between
// label and amount only blanks, colons and line breaks may stand, which lets "Total factura:" pick
// up an amount on the next line.
const Regex& TOTAL_KEYWORD_RE() {
  static const Regex re(
      R"((?:^|\n)\s*(?:total\s+fra\.?|total\s+factura(?:\s+en\s+euros)?|importe\s+total|total\s+a\s+pagar|total\s+imp\.?|importe\s+facturado|total)\s*[:\s]+(\d{1,3}(?:\.\d{3})*,\d{2}))",
      F::kCaseless | F::kMultiline);
  return re;
}

// Covers tables where the label is a column heading: the rest of the heading line is skipped and
// group 1 is the whole next line, which cascade_total then searches for amounts. The bare word
// "total" is not accepted here.
const Regex& TOTAL_HEADER_RE() {
  static const Regex re(
      R"((?:total\s+fra\.?|total\s+factura(?:\s+en\s+euros)?|importe\s+total|importe\s+facturado)[^\n]*\n([^\n]+))",
      F::kCaseless);
  return re;
}

// Has no capture group, so callers use the whole match.
const Regex& LINE_AMOUNT_RE() {
  static const Regex re(R"(\d{1,3}(?:\.\d{3})*,\d{2})");
  return re;
}

// Checks the shape alone, not the control character. The word boundary keeps it from matching
// inside a prefixed number such as ESB12345678, which is left to the prefixed patterns.
const Regex& VAT_RE() {
  static const Regex re(R"(\b([A-Z]\d{7}[A-Z0-9]|\d{8}[A-Z])\b)");
  return re;
}

// Expects the label, then exactly one blank-separated token, then the code: "N.I.F. : B12345678"
// matches with the colon as that token, while "NIF B12345678" does not.
const Regex& CLIENT_NIF_RE() {
  static const Regex re(
      R"(N\.?\s*I\.?\s*F\.?\s+\S+\s+(\b[A-Z]\d{7}[A-Z0-9]\b|\b\d{8}[A-Z]\b))", F::kCaseless);
  return re;
}

// An EU VAT number with its country prefix glued on, each country with its own shape (Spain's
// the two shapes of VAT_RE).
#define FENRA_PREFIXED_VAT                                                                            \
  R"((?:ATU\d{8}|BE[01]\d{9}|BG\d{9,10}|CY\d{8}[A-Z]|CZ\d{8,10}|DE\d{9}|DK\d{8}|EE\d{9}|EL\d{9}|)"    \
  R"(ES(?:[A-Z]\d{7}[A-Z0-9]|\d{8}[A-Z])|FI\d{8}|FR[A-HJ-NP-Z0-9]{2}\d{9}|HR\d{11}|HU\d{8}|)"         \
  R"(IE\d{7}[A-W][A-I]?|IE\d[A-Z+*]\d{5}[A-W]|IT\d{11}|LT(?:\d{12}|\d{9})|LU\d{8}|LV\d{11}|MT\d{8}|)" \
  R"(NL\d{9}B\d{2}|PL\d{10}|PT\d{9}|RO\d{2,10}|SE\d{12}|SI\d{8}|SK\d{10}))"

// The shared country list uses non-capturing groups only, so group 1 is the full number with its
// prefix in each pattern built from it.
const Regex& PREFIXED_VAT_RE() {
  static const Regex re(R"(\b()" FENRA_PREFIXED_VAT R"()\b)");
  return re;
}

const Regex& CLIENT_PREFIXED_VAT_RE() {
  static const Regex re(R"(N\.?\s*I\.?\s*F\.?\s+\S+\s+\b()" FENRA_PREFIXED_VAT R"()\b)", F::kCaseless);
  return re;
}

const Regex& ISSUER_PREFIXED_VAT_RE() {
  static const Regex re(R"(CIF\s*:\s*()" FENRA_PREFIXED_VAT ")", F::kCaseless);
  return re;
}
#undef FENRA_PREFIXED_VAT

// The colon is required. A number with a country prefix does not fit this shape and is found by
// ISSUER_PREFIXED_VAT_RE instead.
const Regex& ISSUER_CIF_RE() {
  static const Regex re(R"(CIF\s*:\s*([A-Z]\d{7}[A-Z0-9]|\d{8}[A-Z]))", F::kCaseless);
  return re;
}

// The captured number has 3 to 31 characters and needs a digit after its first one. That lookahead
// stops plain words from being taken: "Invoice number: pending" gives nothing, "Factura nº:
// F-2024/001" gives "F-2024/001".
const Regex& INVOICE_NUM_RE() {
  static const Regex re(
      R"((?:n[úu°ºo]m(?:ero)?\.?\s*(?:de\s+)?factura|factura\s+n[°ºo]\.?|n[°ºo]\.?\s*(?:de\s+)?factura|invoice\s+(?:no\.?|number|#|num\.?)|inv\.?\s+(?:no\.?|#|num\.?)|bill\s+(?:no\.?|number)|credit\s+note\s+(?:no\.?|number)|(?:document|doc)\.?\s+(?:no\.?|number|#)|(?:reference|ref)\.?\s+(?:no\.?|number|#)|rechnung(?:s)?[\s\-]*(?:nr\.?|nummer)|re\.?\s*[\-]?\s*nr\.?|beleg[\s\-]*(?:nr\.?|nummer)|dokument[\s\-]*(?:nr\.?|nummer)|vorgangs[\s\-]*(?:nr\.?|nummer))\s*:?\s*#?\s*([A-Za-z0-9](?=[\w\-\/\.]*\d)[\w\-\/\.]{2,30}))",
      F::kCaseless);
  return re;
}

// Accepts the document word without a "number" word, as in "Factura 2024-17", so
// extract_fields_heuristic tries it second and gives it a lower confidence.
const Regex& INVOICE_NUM_FALLBACK_RE() {
  static const Regex re(
      R"((?:factura|fra\.?|invoice|inv\.?|rechnung|re\.?[\-]?nr)\s*(?:n[°ºo]\.?\s*)?:?\s*#?\s*([A-Za-z0-9](?=[\w\-\/\.]*\d)[\w\-\/\.]{2,30}))",
      F::kCaseless);
  return re;
}

// Day and month come before the year, so "2024-03-12" does not match. Ranges are not checked,
// which is why results are kept as raw text.
const Regex& DATE_RE() {
  static const Regex re(R"(\b(\d{1,2}[\/\-]\d{1,2}[\/\-]\d{2,4})\b)");
  return re;
}

}  // namespace pdf_patterns

namespace {

namespace P = pdf_patterns;

std::shared_ptr<spdlog::logger> pdf_log() { return logger("pdf_extractor"); }

// The amount's integer digits (the text before the comma, dots removed) in code points.
std::size_t integer_digits(std::string_view amount) {
  // Without a comma, find returns npos and substr keeps the whole text, so all of it is counted.
  const auto comma = amount.find(',');
  std::size_t n = 0;
  for (char32_t c : to_code_points(amount.substr(0, comma))) {
    if (c != U'.') ++n;
  }
  return n;
}

// Turns zero and negative amounts into "no value", so a line like "Total 0,00" does not end the
// cascade.
std::optional<Money> positive(std::optional<Money> m) {
  if (m && m->cents() > 0) return m;
  return std::nullopt;
}

}  // namespace

namespace {

// A European amount read for the total: its value, or why there is none.
struct EuAmount {
  std::optional<Money> value;
  // True means the text was a readable number that Money cannot hold; false with an empty value
  // means it was not readable.
  bool out_of_range = false;
};

// Rewrites the amount into the form Money::parse takes: "1.234,56" loses its dot and the comma
// becomes a point, giving "1234.56".
EuAmount read_eu_amount(std::string_view amount_str) {
  const std::u32string cps = to_code_points(trim_view(amount_str));
  std::string plain;
  plain.reserve(cps.size());
  for (char32_t c : cps) {
    if (c == U'.') continue;
    if (c == U',') {
      plain.push_back('.');
      continue;
    }
    // Digits of other scripts are numbers all the same (the patterns' \d accepts them).
    const int d = decimal_digit_value(c);
    if (d >= 0) {
      plain.push_back(static_cast<char>('0' + d));
    } else if (c == U'+' || c == U'-') {
      plain.push_back(static_cast<char>(c));
    } else {
      // A currency sign or inner blank also ends up here, so callers must pass the digit group and
      // not the whole match.
      return {};
    }
  }
  try {
    return {Money::parse(plain), false};
  } catch (const MoneyRangeError&) {
    pdf_log()->warn("Amount out of range ignored: {}", std::string(amount_str));
    return {std::nullopt, true};
  }
}

}  // namespace

std::optional<Money> _eu_to_decimal(std::string_view amount_str) {
  return read_eu_amount(amount_str).value;
}

// Amounts come back in text order with duplicates kept.
std::vector<Money> _extract_amounts(std::string_view text) {
  std::vector<Money> out;
  for (const auto& m : P::EU_AMOUNT_RE().find_all(text)) {
    const std::string_view amount = m.group(1).empty() ? m.group(2) : m.group(1);
    // 999.999,99 has six integer digits and is kept; 1.000.000,00 has seven and is skipped.
    if (integer_digits(amount) >= 7) continue;
    if (auto v = positive(_eu_to_decimal(amount))) out.push_back(*v);
  }
  return out;
}

namespace {
// The ignore list as compared: trimmed, in capitals, without empty entries.
std::set<std::string> upper_case_entries(const std::set<std::string>& ignore_list) {
  std::set<std::string> out;
  for (const auto& entry : ignore_list) {
    std::string norm = to_upper(trim(entry));
    if (!norm.empty()) out.insert(std::move(norm));
  }
  return out;
}
}  // namespace

// Tries the client's labelled number, then any number not labelled as the issuer's, then the
// issuer's, and last the prefixed forms. Confidence falls with each of the first three stages.
std::pair<std::optional<std::string>, double> _extract_vat(std::string_view text,
                                                           const std::set<std::string>& ignore_list) {
  const std::set<std::string> ignored = upper_case_entries(ignore_list);
  auto is_ignored = [&](std::string_view code) {
    return !ignored.empty() && ignored.count(to_upper(trim(code))) != 0;
  };

  if (auto m = P::CLIENT_NIF_RE().search(text)) {
    if (!is_ignored(m->group(1))) return {m->str(1), 0.9};
  }

  // Gathered before the general scan so that scan can pass over them. A vector keeps text order,
  // so the fallback below returns the first usable one.
  std::vector<std::string> issuers;
  for (const auto& m : P::ISSUER_CIF_RE().find_all(text)) {
    std::string code = m.str(1);
    if (std::find(issuers.begin(), issuers.end(), code) == issuers.end()) {
      issuers.push_back(std::move(code));
    }
  }

  for (const auto& m : P::VAT_RE().find_all(text)) {
    const std::string_view code = m.group(1);
    if (std::find(issuers.begin(), issuers.end(), code) != issuers.end()) continue;
    if (is_ignored(code)) continue;
    return {std::string(code), 0.75};
  }

  for (const auto& code : issuers) {
    if (!is_ignored(code)) return {code, 0.5};
  }
  // Gets the raw ignore list because the callee normalizes it itself.
  return _extract_prefixed_vat(text, ignore_list);
}

std::pair<std::optional<std::string>, double> _extract_prefixed_vat(std::string_view text,
                                                                    const std::set<std::string>& ignore_list) {
  const std::set<std::string> ignored = upper_case_entries(ignore_list);
  // The list may hold the number with its prefix or without it.
  auto is_ignored = [&](std::string_view code) {
    const std::string up = to_upper(trim(code));
    // With "B12345678" on the list, "ESB12345678" is ignored too, since the two-letter prefix is
    // cut off for the second lookup.
    return ignored.count(up) != 0 || (up.size() > 2 && ignored.count(up.substr(2)) != 0);
  };

  // The same three stages as for bare numbers, with the same confidences.
  if (auto m = P::CLIENT_PREFIXED_VAT_RE().search(text)) {
    if (!is_ignored(m->group(1))) return {m->str(1), 0.9};
  }
  std::vector<std::string> issuers;
  for (const auto& m : P::ISSUER_PREFIXED_VAT_RE().find_all(text)) {
    std::string code = m.str(1);
    if (std::find(issuers.begin(), issuers.end(), code) == issuers.end()) issuers.push_back(std::move(code));
  }
  for (const auto& m : P::PREFIXED_VAT_RE().find_all(text)) {
    const std::string_view code = m.group(1);
    if (std::find(issuers.begin(), issuers.end(), code) != issuers.end()) continue;
    if (is_ignored(code)) continue;
    return {std::string(code), 0.75};
  }
  for (const auto& code : issuers) {
    if (!is_ignored(code)) return {code, 0.5};
  }
  return {std::nullopt, 0.0};
}

namespace pdf_fields {

CascadeTotal cascade_total(std::string_view text) {
  // The first stage that yields an amount above zero wins. An amount too large to store ends the
  // search: the later stages look at other lines and would report a wrong total.
  CascadeTotal out;
  // Both outcomes must stop the cascade, so each later stage tests this first.
  auto settled = [&] { return out.value.has_value() || out.out_of_range; };
  // The start is an offset into the full text, and amount_text must be an unaltered slice of it,
  // since the end is computed from its length. An unreadable or non-positive amount leaves the
  // result untouched, so the next stage runs.
  auto set_total = [&](std::string_view amount_text, std::size_t start, double confidence, int stage) {
    const EuAmount amount = read_eu_amount(amount_text);
    if (amount.out_of_range) {
      out.out_of_range = true;
    } else if (auto v = positive(amount.value)) {
      out.value = v;
      out.confidence = confidence;
      out.stage = stage;
      out.start = start;
      out.end = start + amount_text.size();
    }
  };
  if (auto m = P::TOTAL_KEYWORD_RE().search(text)) set_total(m->group(1), m->start(1), 0.9, 1);
  if (!settled()) {
    if (auto m = P::TOTAL_HEADER_RE().search(text)) {
      const auto amounts = P::LINE_AMOUNT_RE().find_all(m->group(1));
      // The last amount on the row is used: "100,00 21,00 121,00" gives 121,00. Its offset is
      // relative to the captured row, so the row's own start is added.
      if (!amounts.empty()) set_total(amounts.back().group(0), m->start(1) + amounts.back().start(), 0.85, 2);
    }
  }
  if (!settled()) {
    const auto amounts = P::AMOUNT_WITH_EURO_RE().find_all(text);
    if (!amounts.empty()) set_total(amounts.back().group(1), amounts.back().start(1), 0.75, 3);
  }
  if (!settled()) {
    // Amounts of seven integer digits or more are left out of this list, so none is too large.
    std::optional<Money> largest;
    for (const auto& m : P::EU_AMOUNT_RE().find_all(text)) {
      const int g = m.group(1).empty() ? 2 : 1;
      const std::string_view amount = m.group(g);
      if (integer_digits(amount) >= 7) continue;
      const auto v = positive(_eu_to_decimal(amount));
      // The strict comparison keeps the first position when the largest amount appears more than
      // once.
      if (v && (!largest || *v > *largest)) {
        largest = v;
        out.start = m.start(g);
        out.end = m.end(g);
      }
    }
    if (largest) {
      out.value = largest;
      out.confidence = 0.4;
      out.stage = 4;
    }
  }
  return out;
}

}  // namespace pdf_fields

// Total and dates are searched independently, but the invoice number depends on a VAT number being
// found first.
HeuristicFields extract_fields_heuristic(std::string_view text,
                                         const std::set<std::string>& ignore_vat_list) {
  HeuristicFields out;
  if (text.empty()) return out;

  const pdf_fields::CascadeTotal total = pdf_fields::cascade_total(text);
  out.total_amount = total.value;
  if (total.value) out.total_amount_confidence = total.confidence;
  // Lets the caller tell a total that was too large from one that was not found, as both leave
  // total_amount empty.
  out.total_amount_out_of_range = total.out_of_range;

  auto [vat, vat_confidence] = _extract_vat(text, ignore_vat_list);
  if (vat) {
    out.vat_number = std::move(vat);
    out.vat_confidence = vat_confidence;
    // Without a tax code the text is rarely an invoice, and numbers found there are noise.
    if (auto m = P::INVOICE_NUM_RE().search(text)) {
      out.invoice_number = trim(m->group(1));
      out.invoice_number_confidence = 0.9;
    } else if (auto f = P::INVOICE_NUM_FALLBACK_RE().search(text)) {
      out.invoice_number = trim(f->group(1));
      out.invoice_number_confidence = 0.65;
    }
  }

  for (const auto& m : P::DATE_RE().find_all(text)) out.dates_found.push_back(m.str(1));
  // The first date in the text is taken as the invoice date; the full list stays available in
  // dates_found.
  if (!out.dates_found.empty()) out.invoice_date_raw = out.dates_found.front();
  return out;
}

}  // namespace fenra
