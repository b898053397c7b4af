// Dates of an invoice's text beyond the slash and hyphen forms of the cascade: dots, ISO and month
// names of seven languages, each with the role its label gives it.
#include <algorithm>
#include <array>
#include <string>

#include "app/services/pdf/pdf_extractor.hpp"
#include "app/util/regex.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace {

using F = RegexFlags;

struct MonthName {
  const char* name;
  int month;
};

// Full names and the abbreviations invoices print, of Spanish, English, German, French, Italian,
// Dutch and Portuguese. A name shared by several languages stands once.
constexpr std::array kMonthNames = std::to_array<MonthName>({
    {"enero", 1},     {"january", 1},   {"januar", 1},     {"jänner", 1},     {"janvier", 1},   {"gennaio", 1},
    {"januari", 1},   {"janeiro", 1},   {"ene", 1},        {"jan", 1},        {"janv", 1},      {"gen", 1},
    {"febrero", 2},   {"february", 2},  {"februar", 2},    {"février", 2},    {"fevrier", 2},   {"febbraio", 2},
    {"februari", 2},  {"fevereiro", 2}, {"feb", 2},        {"févr", 2},       {"fevr", 2},      {"fév", 2},
    {"fev", 2},       {"marzo", 3},     {"march", 3},      {"märz", 3},       {"maerz", 3},     {"mars", 3},
    {"maart", 3},     {"março", 3},     {"marco", 3},      {"mar", 3},        {"mär", 3},       {"mrt", 3},
    {"abril", 4},     {"april", 4},     {"avril", 4},      {"aprile", 4},     {"abr", 4},       {"apr", 4},
    {"avr", 4},       {"mayo", 5},      {"may", 5},        {"mai", 5},        {"maggio", 5},    {"mei", 5},
    {"maio", 5},      {"mag", 5},       {"junio", 6},      {"june", 6},       {"juni", 6},      {"juin", 6},
    {"giugno", 6},    {"junho", 6},     {"jun", 6},        {"giu", 6},        {"julio", 7},     {"july", 7},
    {"juli", 7},      {"juillet", 7},   {"luglio", 7},     {"julho", 7},      {"jul", 7},       {"juil", 7},
    {"lug", 7},       {"agosto", 8},    {"august", 8},     {"août", 8},       {"aout", 8},      {"augustus", 8},
    {"ago", 8},       {"aug", 8},       {"septiembre", 9}, {"setiembre", 9},  {"september", 9}, {"septembre", 9},
    {"settembre", 9}, {"setembro", 9},  {"sep", 9},        {"sept", 9},       {"set", 9},       {"octubre", 10},
    {"october", 10},  {"oktober", 10},  {"octobre", 10},   {"ottobre", 10},   {"outubro", 10},  {"oct", 10},
    {"okt", 10},      {"ott", 10},      {"out", 10},       {"noviembre", 11}, {"november", 11}, {"novembre", 11},
    {"novembro", 11}, {"nov", 11},      {"diciembre", 12}, {"december", 12},  {"dezember", 12}, {"décembre", 12},
    {"decembre", 12}, {"dicembre", 12}, {"dezembro", 12},  {"dic", 12},       {"dec", 12},      {"dez", 12},
    {"déc", 12},
});

std::string month_alternation() {
  std::vector<std::string> names;
  for (const auto& m : kMonthNames) names.emplace_back(m.name);
  // Longest first, so "marzo" is never read as "mar" followed by "zo".
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += '|';
    out += n;
  }
  return out;
}

int month_number(std::string_view name) {
  const std::string low = to_lower(name);
  for (const auto& m : kMonthNames) {
    if (low == m.name) return m.month;
  }
  return 0;
}

// Day month year: "18 de marzo de 2024", "18. März 2024", "1er mars 2024", "29 maart 2014".
const Regex& DAY_MONTH_YEAR_RE() {
  static const Regex re(
      R"(\b(\d{1,2})(?:\.|er|º|°)?\s*(?:de\s+)?()" + month_alternation() + R"()\b\.?\s*(?:de\s+|del\s+)?(\d{4})\b)",
      F::kCaseless);
  return re;
}

// Month day, year: "March 18, 2024", "Jan 1, 2022".
const Regex& MONTH_DAY_YEAR_RE() {
  static const Regex re(R"(\b()" + month_alternation() + R"()\b\.?\s+(\d{1,2})(?:st|nd|rd|th)?,?\s+(\d{4})\b)",
                        F::kCaseless);
  return re;
}

// Day, month and year in digits with one separator throughout; not a piece of a longer run of
// numbers (a version, an account number).
const Regex& NUMERIC_DATE_RE() {
  static const Regex re(R"((?<![\d.,/\-])(\d{1,2})([./\-])(\d{1,2})\2(\d{4}|\d{2})(?![\d/\-]|[.,]\d))");
  return re;
}

const Regex& ISO_DATE_RE() {
  static const Regex re(R"((?<![\d.,/\-])(\d{4})-(\d{2})-(\d{2})(?![\d/\-]|[.,]\d))");
  return re;
}

// Labels, matched at the end of the text before a date.
const Regex& INVOICE_DATE_LABEL_RE() {
  static const Regex re(
      R"((?:fecha\s+(?:de\s+(?:la\s+)?)?(?:factura|emisi[oó]n|expedici[oó]n)|invoice\s+date|date\s+of\s+(?:issue|invoice)|)"
      R"(issue\s+date|date\s+issued|billing\s+date|rechnungsdatum|belegdatum|ausstellungsdatum|)"
      R"(date\s+(?:de\s+(?:la\s+)?)?facture|date\s+d['’]?(?:é|e)mission|factuurdatum|data\s+(?:della\s+)?fattura|)"
      R"(data\s+(?:de\s+|da\s+)?(?:emiss[aã]o|fatura)|data\s+(?:di\s+)?emissione|)"
      R"((?:factura|invoice|rechnung|facture|factuur|fattura|fatura)\b[^\n]{0,40}?\b(?:vom|del|du|of|dated|van|de|dd\.?)))"
      R"([\s:.\-]*$)",
      F::kCaseless);
  return re;
}

const Regex& GENERIC_DATE_LABEL_RE() {
  static const Regex re(R"(\b(?:fecha|date|datum|data|dated|vom)[\s:.\-]*$)", F::kCaseless);
  return re;
}

const Regex& DUE_DATE_LABEL_RE() {
  static const Regex re(
      R"((?:vencimiento|vence|due(?:\s+date)?|payable\s+(?:by|until|before)|pay\s+by|f[äa]llig(?:keit)?(?:sdatum)?(?:\s+am)?|)"
      R"(zahlbar\s+bis(?:\s+zum)?|zahlungsziel|[ée]ch[ée]ance|(?:à|a)\s+payer\s+avant\s+le|payable\s+le|vervaldatum|)"
      R"(te\s+betalen\s+voor|uiterste\s+betaaldatum|scadenza|vencimento|pagar\s+antes\s+de(?:l)?)[^\n\d]{0,12}$)",
      F::kCaseless);
  return re;
}

const Regex& OTHER_DATE_LABEL_RE() {
  static const Regex re(
      R"((?:pedido|compra|order(?:\s+date)?|bestell(?:datum|ung)?|auftrag(?:sdatum)?|commande|orderdatum|bestelling|ordine|)"
      R"(encomenda|entrega|delivery|ship(?:ping|ped)?(?:\s+date)?|liefer(?:datum|ung|schein)?|leistung(?:s(?:datum|zeitraum))?|)"
      R"(livraison|levering|leverdatum|consegna|spedizione|check[\s\-]?in|check[\s\-]?out|period[eo]?|zeitraum|)"
      R"(servicio|prestaci[oó]n|albar[aá]n|desde|hasta|from|until|bis|von|au|vanaf|tot|geboren|birth|)"
      R"(valuta|value\s+date|buchungstag|operaci[oó]n)\b[^\n\d]{0,12}$)",
      F::kCaseless);
  return re;
}

const Regex& FREE_INVOICE_LABEL_RE() {
  static const Regex re(
      R"(fecha\s+(?:de\s+)?(?:factura|emisi[oó]n)|invoice\s+date|date\s+of\s+issue|issue\s+date|rechnungsdatum|)"
      R"(belegdatum|date\s+(?:de\s+)?facture|factuurdatum|data\s+(?:della\s+)?fattura|data\s+de\s+emiss[aã]o)",
      F::kCaseless);
  return re;
}
const Regex& FREE_DUE_LABEL_RE() {
  static const Regex re(
      R"(vencimiento|due\s+date|f[äa]llig\w*|zahlbar\s+bis|[ée]ch[ée]ance|vervaldatum|scadenza|vencimento)",
      F::kCaseless);
  return re;
}
const Regex& FREE_OTHER_LABEL_RE() {
  static const Regex re(
      R"(order\s+date|bestelldatum|orderdatum|fecha\s+de\s+(?:compra|pedido|entrega)|delivery\s+date|lieferdatum|)"
      R"(leistungsdatum|date\s+de\s+(?:commande|livraison)|leverdatum|check[\s\-]?in|check[\s\-]?out|reference|)"
      R"(referencia|referenz|r[ée]f[ée]rence)",
      F::kCaseless);
  return re;
}
const Regex& FREE_GENERIC_LABEL_RE() {
  static const Regex re(R"(\b(?:fecha|date|datum|data)\b)", F::kCaseless);
  return re;
}

DateRole role_of_label(std::string_view before);

// Labels set in a row over a row of values ("Invoice Date: Due Date:" ⏎ "03/20/2023 04/04/2023"):
// the k-th date of the value row takes the k-th label of the row above.
std::optional<DateRole> column_role(std::string_view label_row, int k) {
  struct Hit {
    std::size_t start, end;
    DateRole role;
  };
  std::vector<Hit> hits;
  auto collect = [&](const Regex& re, DateRole role) {
    for (const auto& m : re.find_all(label_row)) {
      const bool inside =
          std::any_of(hits.begin(), hits.end(), [&](const Hit& h) { return m.start() < h.end && m.end() > h.start; });
      if (!inside) hits.push_back({m.start(), m.end(), role});
    }
  };
  collect(FREE_INVOICE_LABEL_RE(), DateRole::kInvoice);
  collect(FREE_DUE_LABEL_RE(), DateRole::kDue);
  collect(FREE_OTHER_LABEL_RE(), DateRole::kOther);
  collect(FREE_GENERIC_LABEL_RE(), DateRole::kGeneric);
  if (hits.size() < 2 || k >= static_cast<int>(hits.size())) return std::nullopt;
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.start < b.start; });
  return hits[static_cast<std::size_t>(k)].role;
}

// What the label before a date says: the text before it on its line, or, when that holds no
// word, the line above (labels set over their values).
DateRole role_of(std::string_view text, const std::vector<std::size_t>& line_starts, std::size_t pos) {
  // The start of the line holding `at`, from the sorted starts of all lines.
  auto start_of_line = [&](std::size_t at) -> std::size_t {
    const auto it = std::upper_bound(line_starts.begin(), line_starts.end(), at);
    return it == line_starts.begin() ? 0 : *(it - 1);
  };
  const std::size_t line_start = start_of_line(pos);
  std::string_view before = text.substr(line_start, pos - line_start);
  if (before.size() > 80) before = before.substr(before.size() - 80);
  bool has_word = false;
  for (char32_t c : to_code_points(before)) {
    if (!is_space(c) && c != U':' && c != U'-' && c != U'.') {
      has_word = true;
      break;
    }
  }
  // Only dates before it on its line: a row of values under a row of labels.
  int dates_before = 0;
  if (has_word) {
    std::string rest(before);
    for (const auto& m : NUMERIC_DATE_RE().find_all(before)) {
      (void)m;
      ++dates_before;
    }
    rest = NUMERIC_DATE_RE().replace(rest, "");
    rest = ISO_DATE_RE().replace(rest, "");
    if (dates_before > 0 && trim_view(rest).empty()) has_word = false;
  }
  if (!has_word && line_start > 0) {
    const std::size_t prev_end = line_start - 1;
    const std::size_t prev_start = start_of_line(prev_end);
    const std::string_view above = text.substr(prev_start, prev_end - prev_start);
    if (auto role = column_role(above, dates_before)) return *role;
    before = above;
    if (before.size() > 80) before = before.substr(before.size() - 80);
  }
  return role_of_label(before);
}

DateRole role_of_label(std::string_view before) {
  // The label nearest the date decides: "Fecha factura 01/02/2024 Vencimiento 01/03/2024".
  if (DUE_DATE_LABEL_RE().contains(before)) return DateRole::kDue;
  if (INVOICE_DATE_LABEL_RE().contains(before)) return DateRole::kInvoice;
  if (OTHER_DATE_LABEL_RE().contains(before)) return DateRole::kOther;
  if (GENERIC_DATE_LABEL_RE().contains(before)) return DateRole::kGeneric;
  return DateRole::kUnlabelled;
}

int full_year(std::string_view digits) {
  const int y = std::stoi(std::string(digits));
  if (digits.size() == 4) return y;
  return y >= 69 ? 1900 + y : 2000 + y;
}

bool plausible_year(int y) {
  return y >= 1970 && y <= 2099;
}

int to_int(std::string_view digits) {
  int n = 0;
  for (char32_t c : to_code_points(digits)) {
    const int d = decimal_digit_value(c);
    if (d < 0) return -1;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

std::vector<TextDate> find_text_dates(std::string_view text) {
  struct Raw {
    std::size_t pos;
    int a, b, year;  // numeric: first and second field; named: day and month
    char sep;        // '/', '-', '.' for numeric; 0 for a month name or ISO (order known)
  };
  std::vector<Raw> raws;
  for (const auto& m : NUMERIC_DATE_RE().find_all(text)) {
    raws.push_back({m.start(), to_int(m.group(1)), to_int(m.group(3)), full_year(m.group(4)), m.group(2)[0]});
  }
  for (const auto& m : ISO_DATE_RE().find_all(text)) {
    raws.push_back({m.start(), to_int(m.group(3)), to_int(m.group(2)), to_int(m.group(1)), 0});
  }
  for (const auto& m : DAY_MONTH_YEAR_RE().find_all(text)) {
    raws.push_back({m.start(), to_int(m.group(1)), month_number(m.group(2)), to_int(m.group(3)), 0});
  }
  for (const auto& m : MONTH_DAY_YEAR_RE().find_all(text)) {
    raws.push_back({m.start(), to_int(m.group(2)), month_number(m.group(1)), to_int(m.group(3)), 0});
  }
  std::sort(raws.begin(), raws.end(), [](const Raw& x, const Raw& y) { return x.pos < y.pos; });

  // Slash dates are read day first, as everywhere in the register, unless the document itself
  // writes one that only reads month first and none that only reads day first.
  bool day_first_seen = false;
  bool month_first_seen = false;
  for (const auto& r : raws) {
    if (r.sep != '/') continue;
    if (r.a > 12 && r.b <= 12) day_first_seen = true;
    if (r.b > 12 && r.a <= 12) month_first_seen = true;
  }
  const bool month_first_slashes = month_first_seen && !day_first_seen;

  std::vector<std::size_t> line_starts = {0};
  for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    line_starts.push_back(i + 1);
  }
  std::vector<TextDate> out;
  for (const auto& r : raws) {
    if (!plausible_year(r.year)) continue;
    std::optional<Date> d;
    if (r.sep == '/' && month_first_slashes) {
      d = Date::from_ymd(r.year, r.a, r.b);
    } else {
      d = Date::from_ymd(r.year, r.b, r.a);
      // A slash date that is no day read day first may read month first (04/13/2024).
      if (!d && r.sep == '/') d = Date::from_ymd(r.year, r.a, r.b);
    }
    if (!d) continue;
    out.push_back({*d, role_of(text, line_starts, r.pos), r.pos});
  }
  return out;
}

}  // namespace fenra
