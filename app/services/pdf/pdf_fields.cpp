// The fields PDF intake stores: the fixed cascade, then the wider readings (dates, totals,
// invoice numbers of more languages, the seller's VAT number), with confidences that say whether
// a person should look.
#include <algorithm>
#include <cctype>
#include <string>

#include "app/services/pdf/pdf_fields_internal.hpp"
#include "app/util/regex.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace {

using F = RegexFlags;

// ------------------------------------------------------------------ VAT number

// A Spanish tax code, or an EU VAT number with its country prefix, as a whole word.
const Regex& ANY_VAT_RE() {
  static const Regex re(
      R"(\b((?:ES)?(?:[A-Z]\d{7}[A-Z0-9]|\d{8}[A-Z])|[A-Z]-\d{7}[A-Z0-9]|ATU\d{8}|BE[01]\d{9}|BG\d{9,10}|CY\d{8}[A-Z]|CZ\d{8,10}|)"
      R"(DE\d{9}|DK\d{8}|EE\d{9}|EL\d{9}|FI\d{8}|FR[A-HJ-NP-Z0-9]{2}\d{9}|HR\d{11}|HU\d{8}|IE\d{7}[A-W][A-I]?|)"
      R"(IT\d{11}|LT(?:\d{12}|\d{9})|LU\d{8}|LV\d{11}|MT\d{8}|NL\d{9}B\d{2}|PL\d{10}|PT\d{9}|RO\d{2,10}|)"
      R"(SE\d{12}|SI\d{8}|SK\d{10}|GB\d{9}(?:\d{3})?|CHE[\-\s]?\d{3}\.\d{3}\.\d{3})\b)");
  return re;
}

// Labels that open the block of the customer (or of another party that is not the seller: a
// payee, a tax representative), or name the customer's number on their own line.
const Regex& CUSTOMER_LABEL_RE() {
  static const Regex re(
      R"(\b(?:cliente|datos\s+del\s+cliente|destinatario|facturar\s+a|direcci[oó]n\s+de\s+(?:facturaci[oó]n|env[ií]o)|)"
      R"(bill(?:ed)?\s+to|sold\s+to|ship\s+to|invoice\s+to|customer|client|buyer|purchaser|)"
      R"(rechnungsempf[äa]nger|k[äa]ufer|auftraggeber|lieferanschrift|leistungsempf[äa]nger|)"
      R"(zahlungsempf[äa]nger|warenempf[äa]nger|payee|steuerbevollm[äa]chtigte|tax\s+representative|)"
      R"(representante\s+fiscal|repr[ée]sentant\s+fiscal|ihre\s+ust|your\s+vat|votre\s+(?:n°\s+(?:de\s+)?)?tva|)"
      R"(su\s+(?:nif|cif)|uw\s+btw|)"
      R"(factur[ée]\s+[àa]|livr[ée]\s+[àa]|acheteur|adresse\s+de\s+facturation|)"
      R"(klant|factuuradres|afleveradres|besteller|committente|cessionario|destinat[aá]rio|adquirente))",
      F::kCaseless);
  return re;
}

const Regex& SELLER_LABEL_RE() {
  static const Regex re(
      R"(\b(?:proveedor|emisor|vendedor|datos\s+del\s+emisor|seller|supplier|vendor|issued\s+by|from:|)"
      R"(verk[äa]ufer|lieferant|rechnungssteller|leistungserbringer|fournisseur|vendeur|[ée]metteur|)"
      R"(leverancier|verkoper|fornitore|cedente|prestatore|fornecedor|emitente|unsere\s+ust|our\s+vat|)"
      R"(notre\s+(?:n°\s+(?:de\s+)?)?tva|nuestro\s+(?:nif|cif)|ons\s+btw))",
      F::kCaseless);
  return re;
}

const Regex& AFTER_NUMBER_LABEL_RE() {
  static const Regex re(
      R"((?:(?:factura|invoice|rechnung|facture|factuur|fattura|fatura|pedido|order|albar[aá]n|ref|referencia|reference|)"
      R"(auftrag|bestellung|commande|beleg)\w*\.?\s*(?:n[°ºo]|nr|no|num|number|nummer|n[úu]mero|#)?|)"
      R"((?:n[°ºo]|nr|no|num|n[úu]mero)\.?\s*(?:de\s+)?(?:factura|facture|pedido|order|albar[aá]n)))"
      R"(\.?[\s:#.\-]{0,3}$)",
      F::kCaseless);
  return re;
}

// The number without separators or letter case, and without the Spanish prefix, so that
// "ESB12345678" and "B12345678" compare equal while numbers of two countries with the same
// digits stay apart.
std::string vat_key(std::string_view vat) {
  std::string out;
  for (char c : vat) {
    if (std::isalnum(static_cast<unsigned char>(c))) out.push_back(static_cast<char>(std::toupper(c)));
  }
  if (out.size() == 11 && out.starts_with("ES") && std::isalnum(static_cast<unsigned char>(out[2])))
    return out.substr(2);
  return out;
}

// The key without any EU country prefix: how the business may have written its own number.
std::string without_prefix(const std::string& key) {
  if (key.size() > 9 && std::isalpha(static_cast<unsigned char>(key[0])) &&
      std::isalpha(static_cast<unsigned char>(key[1]))) {
    return key.substr(2);
  }
  return key;
}

bool is_ignored(const std::string& key, const std::set<std::string>& ignored) {
  return ignored.count(key) != 0 || ignored.count(without_prefix(key)) != 0;
}

std::set<std::string> ignored_keys(const std::set<std::string>& ignore_list) {
  std::set<std::string> out;
  for (const auto& e : ignore_list) {
    const std::string k = vat_key(trim(e));
    if (k.empty()) continue;
    out.insert(k);
    out.insert(without_prefix(k));
  }
  return out;
}

enum class Party { kUnknown, kSeller, kCustomer };

struct VatCandidate {
  std::string text;
  std::string key;
  std::size_t position;
  Party party;
  bool labelled;  // a tax-number label stands before it, on its line or on the line above
};

// The labels of a tax number, at the end of the text before it.
const Regex& TAX_NUMBER_LABEL_RE() {
  static const Regex re(
      R"((?:\b(?:c\.?i\.?f|n\.?i\.?f|d\.?n\.?i|vat|tva|btw|ust|iva|uid|gstin|mwst|steuer|tax|partita|nie|)"
      R"(identificaci[oó]n\s+fiscal|umsatzsteuer|id)\b)[^\n\d]{0,25}$)",
      F::kCaseless);
  return re;
}

// Lines of the text with their start offsets.
std::vector<std::pair<std::size_t, std::string_view>> lines_of(std::string_view text) {
  std::vector<std::pair<std::size_t, std::string_view>> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(start, text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Every VAT-shaped number with the party it belongs to: the customer's when a customer label
// stands before it on its line or opens the block (up to six lines, ended by a blank line or a
// seller label) it stands in; the seller's under a seller label. Ignored numbers are left out.
std::vector<VatCandidate> vat_candidates(std::string_view text, const std::set<std::string>& ignored) {
  std::vector<VatCandidate> out;
  Party block = Party::kUnknown;
  int block_lines = 0;
  std::string_view previous;
  for (const auto& [offset, line] : lines_of(text)) {
    const std::string_view above = previous;
    previous = line;
    if (trim_view(line).empty()) {
      block = Party::kUnknown;
      continue;
    }
    const auto customer = CUSTOMER_LABEL_RE().search(line);
    const auto seller = SELLER_LABEL_RE().search(line);
    // The label nearest the start of the line opens the block.
    if (customer && (!seller || customer->start() < seller->start())) {
      block = Party::kCustomer;
      block_lines = 0;
    } else if (seller) {
      block = Party::kSeller;
      block_lines = 0;
    } else if (block != Party::kUnknown && ++block_lines > 6) {
      block = Party::kUnknown;
    }
    for (const auto& m : ANY_VAT_RE().find_all(line)) {
      // An invoice or order number of the same shape ("Factura nº F20240153") is no tax code.
      if (AFTER_NUMBER_LABEL_RE().contains(line.substr(0, m.start()))) continue;
      const std::string code = m.str(1);
      const std::string key = vat_key(code);
      if (is_ignored(key, ignored)) continue;
      Party party = block;
      // On a line with both kinds of label, the one nearest before the number decides.
      std::size_t best = std::string_view::npos;
      // The labels just before it; a runaway line is not searched whole for each number.
      const std::string_view near =
          line.substr(m.start() > 200 ? m.start() - 200 : 0, std::min<std::size_t>(m.start(), 200));
      for (const auto& c : CUSTOMER_LABEL_RE().find_all(near)) {
        best = c.start();
        party = Party::kCustomer;
      }
      for (const auto& s : SELLER_LABEL_RE().find_all(near)) {
        if (best == std::string_view::npos || s.start() > best) {
          best = s.start();
          party = Party::kSeller;
        }
      }
      const std::string_view lead = line.substr(0, m.start());
      const bool labelled = TAX_NUMBER_LABEL_RE().contains(lead.size() > 60 ? lead.substr(lead.size() - 60) : lead) ||
                            (trim_view(lead).empty() && TAX_NUMBER_LABEL_RE().contains(above));
      out.push_back({code, key, offset + m.start(), party, labelled});
    }
  }
  return out;
}

struct VatChoice {
  std::optional<std::string> value;
  double confidence = 0.0;
};

// The seller's number: one under a seller label, else the first of those not in the customer's
// block; sure when it is the only one left, or when the customer's is named as such.
VatChoice seller_vat(std::string_view text, const std::set<std::string>& ignore_list) {
  const auto candidates = vat_candidates(text, ignored_keys(ignore_list));
  if (candidates.empty()) return {};
  std::vector<const VatCandidate*> sellers, unknown, customers;
  auto add_distinct = [](std::vector<const VatCandidate*>& into, const VatCandidate& c) {
    for (const auto* e : into) {
      if (e->key == c.key) return;
    }
    into.push_back(&c);
  };
  for (const auto& c : candidates) {
    if (c.party == Party::kSeller) add_distinct(sellers, c);
    if (c.party == Party::kUnknown) add_distinct(unknown, c);
    if (c.party == Party::kCustomer) add_distinct(customers, c);
  }
  // A number labelled in one place is labelled.
  auto labelled = [&](const VatCandidate* c) {
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const auto& o) { return o.key == c->key && o.labelled; });
  };
  // A number seen both in the customer's block and elsewhere may be either's: kept, to be checked.
  auto mixed = [&](const VatCandidate* c) {
    return std::any_of(customers.begin(), customers.end(), [&](const auto* k) { return k->key == c->key; });
  };
  auto pick = [&](const VatCandidate* c, double confidence) -> VatChoice {
    return {c->text, mixed(c) ? std::min(confidence, 0.75) : confidence};
  };
  if (sellers.size() == 1) return pick(sellers.front(), 0.9);
  if (!sellers.empty()) return pick(sellers.front(), 0.6);
  // A lone number with no label may still be the customer's, printed bare in an address.
  if (unknown.size() == 1) return pick(unknown.front(), labelled(unknown.front()) ? 0.9 : 0.75);
  if (!unknown.empty()) return pick(unknown.front(), 0.6);
  // Only the customer's number: better shown for checking than nothing.
  return {customers.front()->text, 0.4};
}

// ------------------------------------------------------------------ invoice number

// Labels that name the invoice number outright (group 1), or the document alone (group 2).
const Regex& NUMBER_LABEL_RE() {
  static const Regex re(
      R"((?:\b(factuurnummer|factuur\s*(?:nr\.?|nummer|no\.?)|(?:handels|schluss|teil|abschlags)?rechnungs?[\s\-]*(?:nummer|nr\.?|no\.?)|)"
      R"(num[ée]ro\s+(?:de\s+(?:la\s+)?)?facture|n[°ºo]\.?\s*(?:de\s+)?facture|facture\s+n[°ºo]\.?|)"
      R"(invoice\s*(?:#|no\.?|number|nr\.?|num\.?|id\b)|(?:rechnung|factura|facture|factuur|fattura|fatura)\s*#|n[úu]mero\s+(?:de\s+)?factura|n[°ºo]\.?\s*(?:de\s+)?factura|)"
      R"(factura\s+n[°ºo]\.?|num(?:ero)?\.?\s+(?:della\s+)?fattura|fattura\s+n[°ºo.]*|n[úu]mero\s+da\s+fatura|)"
      R"(fatura\s+n[°ºo.]*|credit\s+note\s+(?:no\.?|number|#)|gutschrift(?:s(?:nummer|nr\.?)|\s+nr\.?)|)"
      R"(avoir\s+n[°ºo]\.?|abono\s+n[°ºo]\.?|bill\s+(?:no\.?|number)|belegnummer|beleg[\s\-]*nr\.?)|)"
      R"(\b((?:handels)?rechnung|invoice|factura|facture|factuur|fattura|fatura|gutschrift|avoir)\b))"
      R"([ \t]*[:#.]?[ \t]*(?:(?:n[°ºo]|nr|no|num)\.?[ \t]*)?[:#]?[ \t]*)"
      // A number printed in groups of digits ("1 24 0005 0001201345"), or a code.
      R"((\d{1,6}(?:[ ]\d{1,12}){1,5}(?![\w\-\/.])|[A-Za-z0-9][\w\-\/\.]{0,40}))",
      F::kCaseless);
  return re;
}

// A title line that opens with the document's name and carries its number further on:
// "Handelsrechnung (380) Nr. 471102 vom 05.03.2018".
const Regex& TITLE_NUMBER_RE() {
  static const Regex re(
      R"((?:^|\n)[ \t]*(?:\w+)?(?:rechnung|gutschrift|invoice|factura|facture|factuur|fattura|fatura)\b)"
      R"(((?:(?!bestell|order|pedido|commande|auftrag|liefer|kunde|customer|cliente)[^\n]){0,40}?))"
      R"(\b(?:nr|no|n[°º]|#)\.?[ \t]*[:#]?[ \t]*([A-Za-z0-9][\w\-\/\.]{0,40}))",
      F::kCaseless);
  return re;
}

const Regex& LOOKS_LIKE_DATE_RE() {
  static const Regex re(R"(^\d{1,4}[./\-]\d{1,2}[./\-]\d{1,4}$)");
  return re;
}

struct NumberChoice {
  std::optional<std::string> value;
  double confidence = 0.0;
};

bool usable_number(std::string& value, const std::vector<VatCandidate>& vats) {
  while (!value.empty() && (value.back() == '.' || value.back() == '/' || value.back() == '-')) value.pop_back();
  if (value.empty() || value.size() > 31) return false;
  if (std::none_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  if (LOOKS_LIKE_DATE_RE().contains(value)) return false;
  const std::string key = vat_key(value);
  return std::none_of(vats.begin(), vats.end(), [&](const VatCandidate& v) { return v.key == key; });
}

NumberChoice labelled_number(std::string_view text, const std::vector<VatCandidate>& vats) {
  NumberChoice weak;
  if (auto t = TITLE_NUMBER_RE().search(text)) {
    std::string value = t->str(2);
    if (usable_number(value, vats)) weak = {value, 0.85};
  }
  for (const auto& m : NUMBER_LABEL_RE().find_all(text)) {
    std::string value = m.str(3);
    if (!usable_number(value, vats)) continue;
    const bool strong = m.matched(1);
    if (strong) return {value, 0.9};
    // The document's name alone: a number right after it is likely its number, yet a reference
    // ("Rechnung 2024 für …") can stand there too. A title line of just the name and the number
    // ("Invoice INV/2023/03/0008") leaves little doubt.
    if (!weak.value && value.size() >= 3) {
      const std::size_t line_start = m.start() == 0 ? 0 : text.rfind('\n', m.start() - 1) + 1;
      std::size_t line_end = text.find('\n', m.end());
      if (line_end == std::string_view::npos) line_end = text.size();
      const bool title = trim_view(text.substr(line_start, m.start() - line_start)).empty() &&
                         trim_view(text.substr(m.end(), line_end - m.end())).empty();
      weak = {value, title ? 0.85 : 0.75};
    }
  }
  return weak;
}

}  // namespace

HeuristicFields read_invoice_fields(std::string_view text, const std::set<std::string>& ignore_vat_list) {
  HeuristicFields out = extract_fields_heuristic(text, ignore_vat_list);
  if (trim_view(text).empty()) return out;

  // Total, amount due, breakdown, currency, credit note.
  const pdf_fields::TotalsReading totals = pdf_fields::read_totals(text);
  // A total too large to store stays unread, as the cascade leaves it: any other amount would be
  // some other line's.
  if (totals.total && !out.total_amount_out_of_range) {
    out.total_amount = totals.total;
    out.total_amount_confidence = totals.confidence;
    out.total_amount_out_of_range = false;
  }
  out.amount_due = totals.amount_due;
  out.amount_excl_vat = totals.base;
  out.vat_amount = totals.vat;
  out.irpf_retention = totals.withholding;
  out.credit_note = totals.credit_note;
  out.currency = totals.currency;

  // The seller's VAT number: the cascade's unless it is the customer's or one of several.
  const auto vats = vat_candidates(text, ignored_keys(ignore_vat_list));
  const VatChoice seller = seller_vat(text, ignore_vat_list);
  if (seller.value) {
    const bool same = out.vat_number && vat_key(*out.vat_number) == vat_key(*seller.value);
    if (!same) {
      out.vat_number = seller.value;
      out.vat_confidence = seller.confidence;
    } else {
      out.vat_confidence = seller.confidence;
    }
  } else if (out.vat_number) {
    // A number only the cascade's wider net caught (lower case after a label): look at it.
    out.vat_confidence = std::min(*out.vat_confidence, 0.75);
  }

  // Invoice number: the cascade's main pattern stands; a labelled number of the other languages
  // comes before its loose fallback, also when no VAT number was found.
  const bool cascade_sure =
      out.invoice_number && out.invoice_number_confidence && *out.invoice_number_confidence >= 0.9;
  if (!cascade_sure) {
    const NumberChoice labelled = labelled_number(text, vats);
    if (labelled.value && (!out.invoice_number || labelled.confidence > *out.invoice_number_confidence)) {
      out.invoice_number = labelled.value;
      out.invoice_number_confidence = labelled.confidence;
    }
  }

  // Dates: the one under an invoice-date label, else under a plain date label, else the cascade's
  // first date when it reads, else the first date that is not an order, delivery or due date.
  const std::vector<TextDate> dates = find_text_dates(text);
  auto first_with = [&](DateRole role) -> const TextDate* {
    for (const auto& d : dates) {
      if (d.role == role) return &d;
    }
    return nullptr;
  };
  for (const auto& d : dates) {
    if (d.role == DateRole::kDue) {
      out.due_date = d.date;
      break;
    }
  }
  std::size_t distinct = 0;
  {
    std::vector<Date> seen;
    for (const auto& d : dates) {
      if (d.role == DateRole::kDue || d.role == DateRole::kOther) continue;
      if (std::find(seen.begin(), seen.end(), d.date) == seen.end()) seen.push_back(d.date);
    }
    distinct = seen.size();
  }
  if (const TextDate* d = first_with(DateRole::kInvoice)) {
    out.invoice_date = d->date;
    out.invoice_date_confidence = 0.9;
  } else if (const TextDate* g = first_with(DateRole::kGeneric)) {
    out.invoice_date = g->date;
    out.invoice_date_confidence = 0.85;
  } else if (const TextDate* u = first_with(DateRole::kUnlabelled)) {
    out.invoice_date = u->date;
    // Unlabelled among other dates: it may be any of them.
    out.invoice_date_confidence = distinct <= 1 ? 0.85 : 0.6;
  } else if (!dates.empty()) {
    const TextDate* other = first_with(DateRole::kOther);
    if (other) {
      out.invoice_date = other->date;
      out.invoice_date_confidence = 0.5;
    }
  }
  return out;
}

}  // namespace fenra
