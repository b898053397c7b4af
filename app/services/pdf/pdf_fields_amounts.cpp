// Totals beyond the cascade: amounts in either decimal convention with the currency on either
// side, total, amount-due, base, VAT and withholding labels of seven languages, and the check
// that the breakdown adds up to the total.
#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "app/services/pdf/pdf_fields_internal.hpp"
#include "app/util/regex.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace {

using F = RegexFlags;

#define FENRA_CURRENCY R"((?:€|EUR|USD|US\$|\$|£|GBP|CHF|SFr\.|Fr\.|Rs\.?|INR|₹|SEK|NOK|DKK|PLN|CZK|HUF|JPY|¥|CAD|AUD))"

// An amount: grouped thousands (dot, comma or a no-break or thin space) with an optional
// fraction, or plain digits with an optional fraction; not a piece of a longer number, not a
// percentage, not a date.
const Regex& AMOUNT_TOKEN_RE() {
  static const Regex re(R"((?<![\w.,/\-])(?:()" FENRA_CURRENCY R"()\s?)?(-\s?)?)"
                        R"((\d{1,3}(?:[.,\x{00A0}\x{202F}\x{2009}']\d{3})+(?:[.,]\d{1,2})?|\d+(?:[.,]\d{1,2})?))"
                        R"((?![\d%]|[.,/\-]\d|\s?%|\s?[.,/\-]\d))"
                        R"((?:\s?()" FENRA_CURRENCY R"()(?!\w))?)");
  return re;
}
#undef FENRA_CURRENCY

std::string iso_currency(std::string_view mark) {
  if (mark.empty()) return {};
  if (mark == "€" || mark == "EUR") return "EUR";
  if (mark == "$" || mark == "US$" || mark == "USD") return "USD";
  if (mark == "£" || mark == "GBP") return "GBP";
  if (mark == "CHF" || mark == "SFr." || mark == "Fr.") return "CHF";
  if (mark == "Rs" || mark == "Rs." || mark == "INR" || mark == "₹") return "INR";
  if (mark == "¥" || mark == "JPY") return "JPY";
  return std::string(mark);
}

// A label of the kinds the totals reading knows. Amount-due labels are tried before the grand
// total's, so "Total due" is an amount due; "Total a pagar" stays a total, as the cascade reads it.
enum class Kind { kDue, kGrand, kBase, kVat, kWithholding };

const Regex& DUE_LABEL_RE() {
  static const Regex re(
      R"(\b(?:amount\s+due|balance\s+due|total\s+due|amount\s+payable|total\s+payable|amount\s+to\s+pay|)"
      R"(net\s+(?:à|a)\s+payer|reste\s+(?:à|a)\s+payer|montant\s+(?:à|a)\s+payer|solde\s+(?:à|a)\s+payer|)"
      R"(zahlbetrag|zu\s+zahlen(?:der\s+betrag)?|f[äa]lliger\s+betrag|offener\s+betrag|noch\s+zu\s+zahlen|)"
      R"(restbetrag|te\s+betalen|openstaand\s+bedrag|importe\s+(?:a\s+pagar|pendiente)|pendiente\s+de\s+pago|)"
      R"(netto\s+a\s+pagare|totale\s+da\s+pagare|da\s+pagare|valor\s+a\s+pagar|total\s+a\s+pagar\s+pendiente|)"
      R"(due\s+payable|payable\s+amount|amount\s+to\s+be\s+paid)\b)",
      F::kCaseless);
  return re;
}

const Regex& GRAND_LABEL_RE() {
  static const Regex re(
      R"(\b(?:grand\s+total|invoice\s+total|total\s+amount|total\s+invoice|importe\s+total|importe\s+facturado|)"
      R"(total\s+factura|total\s+fra\.?|total\s+a\s+pagar|total\s+imp\.?|total\s+general|total\s+ttc|montant\s+(?:total\s+)?ttc|)"
      R"(total\s+incl(?:\.|uding|usive)?|gesamtbetrag|gesamtsumme|rechnungsbetrag|rechnungssumme|rechnungsendbetrag|)"
      R"(bruttobetrag|bruttosumme|summe\s+brutto|gesamt\s+brutto|endbetrag|totaalbedrag|totaal|factuurbedrag|)"
      R"(totale\s+(?:fattura|documento|complessivo)|importo\s+totale|totale|valor\s+total|total\s+geral|total)\b)",
      F::kCaseless);
  return re;
}

// What may follow "total" and makes it something other than the grand total.
const Regex& NOT_GRAND_RE() {
  static const Regex re(
      R"(^[\s:]*(?:\(?\s*(?:ht|h\.t\.?|net|netto|excl|exkl|ex\.?|sin|sans|hors|before|iva|vat|tax|tva|btw|mwst|ust|igic|)"
      R"(discount|descuento|rabatt|remise|qty|quantity|items?|art[ií]culos|unidades|units?|pages?|hours?|horas|weight|)"
      R"(peso|gewicht|st[üu]ck|pcs|cantidad|l[ií]neas?|positions?|retenci[oó]n|irpf|suplidos|kg|taxes|)"
      R"(der|des|ohne|without|senza|zonder|of\s+(?:discounts?|charges?|allowances?|surcharges?|lines?))\b))",
      F::kCaseless);
  return re;
}

// What before "total" makes it the total of something else: "VAT total", "Net total".
const Regex& QUALIFIED_TOTAL_RE() {
  static const Regex re(R"(\b(?:vat|tax|iva|tva|mwst|ust|btw|net|netto|steuer|impuestos?|igic)\.?\s*$)", F::kCaseless);
  return re;
}

const Regex& BASE_LABEL_RE() {
  static const Regex re(
      R"(\b(?:(?:rechnungssumme|summe|gesamtbetrag|betrag|total)\s+ohne\s+(?:ust|mwst|steuer)\.?|)"
      R"(base\s+imponible|base\s+imp\.?|subtotal|sub-total|sub\s+total|net\s+(?:amount|total)|)"
      R"(total\s+(?:net|ht|h\.t\.?|excl\.?(?:\s+(?:vat|tax|btw|iva))?|ex\.?\s+(?:vat|tax)|before\s+tax|sin\s+iva|)"
      R"(sans\s+tva|hors\s+taxes?|netto)|montant\s+(?:total\s+)?ht|nettobetrag|nettosumme|summe\s+netto|)"
      R"(gesamt\s+netto|netto|zwischensumme|warenwert|exclusief\s+btw|totaal\s+excl\.?(?:\s+btw)?|subtotaal|)"
      R"((?:totale\s+)?imponibile|base|valor\s+(?:sem\s+iva|l[ií]quido))\b)",
      F::kCaseless);
  return re;
}

const Regex& VAT_LABEL_RE() {
  static const Regex re(
      R"(\b(?:(?:total\s+|cuota\s+(?:de\s+)?|importe\s+)?i\.?v\.?a\.?|igic|vat|tva|mwst\.?|ust\.?|umsatzsteuer|)"
      R"(mehrwertsteuer|steuer(?:betrag)?|btw|tax(?:es)?|sales\s+tax|gst|montant\s+tva|imposta)(?![\w\-]))",
      F::kCaseless);
  return re;
}

const Regex& WITHHOLDING_LABEL_RE() {
  static const Regex re(
      R"(\b(?:retenci[oó]n(?:\s+(?:de\s+)?i\.?r\.?p\.?f\.?)?|ret\.?\s+i\.?r\.?p\.?f\.?|i\.?r\.?p\.?f\.?|)"
      R"(withholding(?:\s+tax)?|ritenuta(?:\s+d['’]acconto)?)(?![\w\-]))",
      F::kCaseless);
  return re;
}

const Regex& CURRENCY_LABEL_RE() {
  static const Regex re(
      R"(\b(?:(?:invoice\s+)?currency|(?:rechnungs)?w[äa]hrung|moneda|divisa|devise|valuta|munt|moeda)\s*:?\s*)"
      R"((?-i:([A-Z]{3}))\b)",
      F::kCaseless);
  return re;
}

// The title words of a credit note, where a title stands: at the start of a line, or before a
// number label. "Avoir" and "abono" are also a verb and a payment; only these places count.
// A self-billed invoice: in German also called "Gutschrift", yet an invoice all the same.
const Regex& SELF_BILLING_RE() {
  static const Regex re(
      R"(selbst\s+ausgestellte\s+rechnung|selbstfakturierung|self[\s\-]?bill(?:ed|ing)|autofactura(?:ci[oó]n)?|)"
      R"(autofacturation|auto[\s\-]?facturation|eigenbeleg|\(389\))",
      F::kCaseless);
  return re;
}

// The words that name only a credit note; "Gutschrift" alone may be a self-billed invoice.
const Regex& SURE_CREDIT_NOTE_RE() {
  static const Regex re(
      R"(rechnungskorrektur|stornorechnung|avoir|abono|rectificativa|credit\s+(?:note|memo)|creditnota|)"
      R"(creditfactuur|nota\s+di\s+credito|nota\s+de\s+cr[ée]dito)",
      F::kCaseless);
  return re;
}

const Regex& CREDIT_NOTE_RE() {
  static const Regex re(
      R"((?:^|\n)[ \t]*(?:gutschrift|rechnungskorrektur|stornorechnung|facture\s+d['’]avoir|)"
      R"(factura\s+(?:rectificativa|de\s+abono)|credit\s+note|credit\s+memo|creditnota|creditfactuur|)"
      R"(nota\s+di\s+credito|nota\s+de\s+cr[ée]dito)\b|)"
      R"((?:^|\n)[ \t]*(?:avoir|abono)[ \t]*(?=\n|$)|)"
      R"(\b(?:gutschrift|avoir|abono|credit\s+note|creditnota|nota\s+di\s+credito|nota\s+de\s+cr[ée]dito)\s*)"
      R"((?:n[°ºo]\.?|nr\.?|no\.?|number|nummer|#|num[ée]ro)(?!\w))",
      F::kCaseless);
  return re;
}

constexpr std::size_t kMaxLabelsPerLine = 40;

struct Labelled {
  Kind kind;
  Money value;
  std::size_t position;  // of the label
  bool line_start;       // the label opens its line
};

// Labels of one line, each with the amounts between it and the next label.
void read_line(std::string_view text, std::size_t line_start, std::size_t line_end,
               const std::vector<pdf_fields::AmountToken>& tokens, std::vector<Labelled>& out) {
  const std::string_view line = text.substr(line_start, line_end - line_start);
  struct Hit {
    Kind kind;
    std::size_t start, end;
  };
  std::vector<Hit> hits;
  auto collect = [&](const Regex& re, Kind kind) {
    for (const auto& m : re.find_all(line)) {
      // No real line carries more labels; a runaway line costs no more than this.
      if (hits.size() >= kMaxLabelsPerLine) return;
      const std::size_t s = line_start + m.start();
      const std::size_t e = line_start + m.end();
      bool inside = false;
      for (const auto& h : hits) {
        if (s < h.end && e > h.start) inside = true;
      }
      if (inside) continue;
      if (kind == Kind::kGrand && (NOT_GRAND_RE().match_prefix(text.substr(e, line_end - e)) ||
                                   QUALIFIED_TOTAL_RE().contains(text.substr(line_start, s - line_start)))) {
        continue;
      }
      hits.push_back({kind, s, e});
    }
  };
  collect(DUE_LABEL_RE(), Kind::kDue);
  collect(WITHHOLDING_LABEL_RE(), Kind::kWithholding);
  collect(BASE_LABEL_RE(), Kind::kBase);
  collect(GRAND_LABEL_RE(), Kind::kGrand);
  collect(VAT_LABEL_RE(), Kind::kVat);
  if (hits.empty()) return;
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.start < b.start; });

  const std::string_view lead = trim_view(text.substr(line_start, hits.front().start - line_start));
  for (std::size_t i = 0; i < hits.size(); ++i) {
    const std::size_t seg_end = i + 1 < hits.size() ? hits[i + 1].start : line_end;
    std::optional<Money> last;
    auto from = [&](std::size_t at) {
      return std::lower_bound(tokens.begin(), tokens.end(), at,
                              [](const pdf_fields::AmountToken& t, std::size_t p) { return t.start < p; });
    };
    for (auto it = from(hits[i].end); it != tokens.end() && it->start < seg_end; ++it) {
      if (it->end <= seg_end) last = it->value;
    }
    if (!last && i + 1 == hits.size() && line_end < text.size()) {
      // A label whose amount stands alone on the next line ("Total:" ⏎ "1.234,56").
      const std::size_t next_start = line_end + 1;
      std::size_t next_end = text.find('\n', next_start);
      if (next_end == std::string_view::npos) next_end = text.size();
      for (auto it = from(next_start); it != tokens.end() && it->start < next_end; ++it) {
        const auto& t = *it;
        if (t.end <= next_end && trim_view(text.substr(next_start, t.start - next_start)).empty() &&
            trim_view(text.substr(t.end, next_end - t.end)).empty()) {
          last = t.value;
        }
      }
    }
    // Whatever stands between the label and its amount must not be another number (a rate
    // "21%" is not a token, so "IVA 21% 210,00" reads).
    if (last) out.push_back({hits[i].kind, *last, hits[i].start, i == 0 && lead.empty()});
  }
}

bool close(Money a, Money b) {
  return (a - b).abs().cents() <= 1;
}

// The tokens (sorted by start) that begin within [from, to).
std::pair<std::vector<pdf_fields::AmountToken>::const_iterator, std::vector<pdf_fields::AmountToken>::const_iterator>
tokens_within(const std::vector<pdf_fields::AmountToken>& tokens, std::size_t from, std::size_t to) {
  auto by_start = [](const pdf_fields::AmountToken& t, std::size_t p) { return t.start < p; };
  auto first = std::lower_bound(tokens.begin(), tokens.end(), from, by_start);
  auto last = std::lower_bound(first, tokens.end(), to, by_start);
  return {first, last};
}

const Regex& RATES_ROW_RE() {
  static const Regex re(R"(^(?:\d{1,2}(?:[.,]\d{1,2})?\s?%\s*)+$)");
  return re;
}

// A tax word anywhere, also inside a compound heading ("MwSt-Betrag").
const Regex& TAX_WORD_RE() {
  static const Regex re(R"(mwst|\bust|steuer|\btax|\biva\b|\btva\b|\bbtw\b|\bvat\b|\bgst\b)", F::kCaseless);
  return re;
}

// A table whose heading row ends with a grand-total label ("… Nettobetrag MwSt-Betrag Endbetrag")
// and whose rows below are amounts: the last amount of the last such row, the totals row.
std::optional<Money> header_table_total(std::string_view text, const std::vector<pdf_fields::AmountToken>& tokens) {
  std::optional<Money> found;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    const auto grand = GRAND_LABEL_RE().find_all(line);
    // The total's label is the last heading; a short qualifier may follow it ("(inkl. USt)").
    const bool last_heading = !grand.empty() && [&] {
      const std::string_view rest = trim_view(line.substr(grand.back().end()));
      return utf8_length(rest) <= 20 &&
             std::none_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    }();
    const auto in_line = tokens_within(tokens, line_start, line_end);
    const bool heading = last_heading && in_line.first == in_line.second && TAX_WORD_RE().contains(line);
    if (heading) {
      std::size_t row_start = line_end + 1;
      for (int rows = 0; rows < 6 && row_start < text.size(); ++rows) {
        std::size_t row_end = text.find('\n', row_start);
        if (row_end == std::string_view::npos) row_end = text.size();
        std::optional<Money> last;
        int count = 0;
        std::size_t covered = 0;
        const auto in_row = tokens_within(tokens, row_start, row_end);
        for (auto it = in_row.first; it != in_row.second; ++it) {
          if (it->end > row_end) continue;
          last = it->value;
          ++count;
          covered += it->end - it->start;
        }
        // A row of amounts: at least two, and little else (a rate, a currency code). A row of
        // rates alone ("0% 20% 20%") stands between headings and amounts in some layouts.
        const std::string_view row = trim_view(text.substr(row_start, row_end - row_start));
        const std::size_t length = row.size();
        if (count == 0 && !row.empty() && RATES_ROW_RE().match_prefix(row)) {
          row_start = row_end + 1;
          continue;
        }
        if (count < 2 || covered * 2 < length) break;
        if (last && last->cents() > 0) found = last;
        row_start = row_end + 1;
      }
      if (found) return found;
    }
    line_start = line_end + 1;
  }
  return std::nullopt;
}

}  // namespace

namespace pdf_fields {

std::vector<AmountToken> amount_tokens(std::string_view text) {
  std::vector<AmountToken> out;
  for (const auto& m : AMOUNT_TOKEN_RE().find_all(text)) {
    const std::string currency = iso_currency(m.matched(1) ? m.group(1) : m.group(4));
    std::string number = m.str(3);
    if (m.matched(2)) number = "-" + number;
    const auto v = read_amount_text(number, !currency.empty());
    if (!v) continue;
    out.push_back({*v, m.start(), m.end(), currency});
  }
  return out;
}

bool is_credit_note(std::string_view text) {
  return CREDIT_NOTE_RE().contains(text) && !SELF_BILLING_RE().contains(text);
}

TotalsReading read_totals(std::string_view text) {
  TotalsReading out;
  const CascadeTotal cascade = cascade_total(text);
  out.out_of_range = cascade.out_of_range;
  const std::vector<AmountToken> tokens = amount_tokens(text);

  std::vector<Labelled> labelled;
  std::size_t line_start = 0;
  while (line_start <= text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    read_line(text, line_start, line_end, tokens, labelled);
    line_start = line_end + 1;
  }
  std::vector<Money> grand, due, base, vat, withholding;
  for (const auto& l : labelled) {
    switch (l.kind) {
      case Kind::kGrand:
        if (l.value.cents() > 0) grand.push_back(l.value);
        break;
      case Kind::kDue:
        if (l.value.cents() > 0) due.push_back(l.value);
        break;
      case Kind::kBase:
        if (l.value.cents() > 0) base.push_back(l.value);
        break;
      case Kind::kVat:
        if (l.value.cents() >= 0) vat.push_back(l.value);
        break;
      case Kind::kWithholding:
        withholding.push_back(l.value.abs());
        break;
    }
  }

  // Each value once: long documents repeat their summary on every page.
  auto distinct = [](std::vector<Money>& v) {
    std::vector<Money> seen;
    for (Money m : v) {
      if (std::find(seen.begin(), seen.end(), m) == seen.end()) seen.push_back(m);
    }
    v = std::move(seen);
  };
  distinct(base);
  distinct(vat);
  distinct(withholding);

  // The cascade's amount, mended when it is only the tail or head of a number written in the
  // other convention ("1,234.56" read as 1,23; "1234,56 €" read as 234,56).
  std::optional<Money> cascade_value = cascade.value;
  std::optional<std::string> cascade_currency;
  bool cascade_mended = false;
  if (cascade.value) {
    for (const auto& t : tokens) {
      if (t.start <= cascade.start && t.end >= cascade.end) {
        if (t.value.cents() > 0 && t.value != *cascade.value) {
          cascade_value = t.value;
          cascade_mended = true;
        }
        if (!t.currency.empty()) cascade_currency = t.currency;
        break;
      }
    }
  }

  // base + VAT − withholding = total: with one VAT line, or all of them (several rates).
  std::vector<Money> vat_options = vat;
  if (vat.size() > 1) {
    std::vector<Money> distinct = vat;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    Money sum;
    for (Money v : distinct) sum = sum + v;
    vat_options.push_back(sum);
  }
  std::vector<Money> withholding_options = {Money()};
  withholding_options.insert(withholding_options.end(), withholding.begin(), withholding.end());
  auto breakdown_of = [&](Money total) -> bool {
    for (Money b : base) {
      for (Money v : vat_options) {
        for (Money w : withholding_options) {
          if (v > b || w > b) continue;
          if (close(b + v - w, total)) {
            out.base = b;
            out.vat = v;
            out.withholding = w.is_zero() ? std::nullopt : std::optional<Money>(w);
            return true;
          }
        }
      }
    }
    return false;
  };

  // The choice: the cascade's label stages; else the largest labelled grand total; else the
  // amount due; else the cascade's guess. Then whichever of them the breakdown confirms.
  std::vector<std::pair<Money, double>> candidates;
  const std::optional<Money> largest_grand =
      grand.empty() ? std::nullopt : std::optional<Money>(*std::max_element(grand.begin(), grand.end()));
  if (cascade_value && cascade.stage <= 2) candidates.emplace_back(*cascade_value, cascade.confidence);
  if (largest_grand) {
    const bool agreed = std::all_of(grand.begin(), grand.end(), [&](Money g) { return g == *largest_grand; });
    candidates.emplace_back(*largest_grand, agreed ? 0.85 : 0.75);
  }
  if (!due.empty()) candidates.emplace_back(due.back(), 0.75);
  std::set<std::int64_t> written;
  for (const auto& t : tokens) written.insert(t.value.cents());
  // A labelled base and VAT whose sum is written somewhere (labels and values in separate
  // columns): that sum is the total.
  for (Money b : base) {
    for (Money v : vat_options) {
      if (v > b || v.cents() <= 0) continue;
      const Money sum = b + v;
      if (written.count(sum.cents()) != 0) candidates.emplace_back(sum, 0.85);
    }
  }
  if (auto table = header_table_total(text, tokens)) candidates.emplace_back(*table, 0.75);
  if (cascade_value && cascade.stage > 2) candidates.emplace_back(*cascade_value, cascade.confidence);
  for (Money g : grand) candidates.emplace_back(g, 0.75);

  if (candidates.empty()) return out;
  std::optional<std::pair<Money, double>> chosen;
  for (const auto& c : candidates) {
    if (breakdown_of(c.first)) {
      chosen = std::make_pair(c.first, 0.95);
      break;
    }
  }
  if (!chosen) {
    chosen = candidates.front();
    // A breakdown that is there but gives another total puts the total in doubt.
    if (!base.empty() && !vat.empty()) chosen->second = std::min(chosen->second, 0.6);
    // A mended amount that no label vouches for is shown for checking.
    if (cascade_mended && chosen->first == *cascade_value &&
        std::find(grand.begin(), grand.end(), chosen->first) == grand.end()) {
      chosen->second = std::min(chosen->second, 0.75);
    }
  }
  out.total = chosen->first;
  out.confidence = chosen->second;
  if (!due.empty() && due.back() < *out.total) out.amount_due = due.back();

  // The currency: a label naming it, else the one written with the total, else the one most
  // amounts carry.
  if (auto m = CURRENCY_LABEL_RE().search(text)) {
    out.currency = to_upper(m->group(1));
  } else {
    std::map<std::string, int> seen;
    for (const auto& t : tokens) {
      if (!t.currency.empty()) ++seen[t.currency];
      if (t.value == *out.total && !t.currency.empty() && !cascade_currency) cascade_currency = t.currency;
    }
    if (cascade_currency) {
      out.currency = cascade_currency;
    } else if (!seen.empty()) {
      out.currency = std::max_element(seen.begin(), seen.end(), [](const auto& a, const auto& b) {
                       return a.second < b.second;
                     })->first;
    }
  }
  if (out.currency == "EUR") out.currency.reset();

  if (const auto title = CREDIT_NOTE_RE().search(text); title && !SELF_BILLING_RE().contains(text)) {
    out.credit_note = true;
    // Named only "Gutschrift": it may still be a self-billed invoice, so the sign is to be checked.
    if (!SURE_CREDIT_NOTE_RE().contains(title->group(0))) out.confidence = std::min(out.confidence, 0.75);
    auto negative = [](std::optional<Money>& v) {
      if (v) v = -v->abs();
    };
    negative(out.total);
    negative(out.amount_due);
    negative(out.base);
    negative(out.vat);
    // The withholding keeps its sign: base + VAT − withholding = total holds for the negatives.
    if (out.withholding) out.withholding = -out.withholding->abs();
  }
  return out;
}

}  // namespace pdf_fields

std::optional<Money> read_amount_text(std::string_view text, bool whole_allowed) {
  std::string digits;
  bool negative = false;
  std::size_t last_sep_pos = std::string::npos;
  char last_sep = 0;
  int seps = 0;
  std::u32string cps = to_code_points(trim_view(text));
  std::u32string clean;
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (i == 0 && c == U'-') {
      negative = true;
      continue;
    }
    if (c == U' ' && negative && clean.empty()) continue;
    clean.push_back(c);
  }
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const char32_t c = clean[i];
    if (decimal_digit_value(c) >= 0) continue;
    if (c == U'.' || c == U',' || c == U'\u00a0' || c == U'\u202f' || c == U'\u2009' || c == U'\'') {
      last_sep_pos = i;
      last_sep = c == U'.' ? '.' : (c == U',' ? ',' : ' ');
      ++seps;
      continue;
    }
    return std::nullopt;
  }
  if (clean.empty()) return std::nullopt;
  // The last separator is the decimal mark when one or two digits follow it and it differs from
  // the separators before it (or stands alone).
  bool has_fraction = false;
  if (last_sep_pos != std::string::npos) {
    const std::size_t after = clean.size() - last_sep_pos - 1;
    bool same_before = false;
    for (std::size_t i = 0; i < last_sep_pos; ++i) {
      const char32_t c = clean[i];
      if ((last_sep == '.' && c == U'.') || (last_sep == ',' && c == U',')) same_before = true;
    }
    if ((after == 1 || after == 2) && last_sep != ' ' && !same_before) has_fraction = true;
    if (!has_fraction && after != 3) return std::nullopt;
  }
  (void)seps;
  if (!has_fraction && !whole_allowed) return std::nullopt;
  std::string plain = negative ? "-" : "";
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const int d = decimal_digit_value(clean[i]);
    if (d >= 0) {
      plain.push_back(static_cast<char>('0' + d));
    } else if (has_fraction && i == last_sep_pos) {
      plain.push_back('.');
    }
  }
  try {
    return Money::parse(plain);
  } catch (const MoneyRangeError&) {
    return std::nullopt;
  }
}

}  // namespace fenra
