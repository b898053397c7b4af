// The supplier's name: the PDF number and a short hint from the file name, and the invoice line
// that best contains the hint, cut down to the legal name.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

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

// ---------------------------------------------------------------- the seller's name beyond the hint

namespace fenra {

namespace {

bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, currency, arrows, shapes
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use: symbol fonts
  if (c >= 0xFE00 && c <= 0xFFFF) return false;
  return c >= 0xC0 && !is_space(c) && decimal_digit_value(c) < 0;
}

bool is_digit(char32_t c) { return decimal_digit_value(c) >= 0; }

bool is_capital(char32_t c) {
  if (!is_letter(c)) return false;
  const std::string one = to_utf8(std::u32string(1, c));
  return to_lower(one) != one;
}

struct Counts {
  std::size_t letters = 0, digits = 0;
};
Counts count_chars(std::string_view s) {
  Counts n;
  for (char32_t c : to_code_points(s)) {
    if (is_letter(c)) ++n.letters;
    if (is_digit(c)) ++n.digits;
  }
  return n;
}

// Upper case, letters and digits only: how names are compared whatever their spacing and dots.
std::string squash(std::string_view s) {
  std::u32string out;
  for (char32_t c : to_code_points(to_upper(s))) {
    if (is_letter(c) || is_digit(c)) out.push_back(c);
  }
  return to_utf8(out);
}

std::string lower(std::string_view s) { return to_lower(s); }

bool in(const std::set<std::string, std::less<>>& words, std::string_view w) { return words.count(w) > 0; }

// Words of invoice paperwork (headings, labels, document kinds) in the languages read: never part
// of a supplier's name on their own, and no name when a file is called after them.
const std::set<std::string, std::less<>>& document_words() {
  static const std::set<std::string, std::less<>> words = {
      "factura", "facturas", "invoice", "invoices", "rechnung", "rechnungen", "facture", "factures", "factuur",
      "fattura", "fatura", "receipt", "recibo", "reçu", "ticket", "scan", "scanned", "escaneo", "document",
      "documento", "dokument", "doc", "copy", "copia", "kopie", "pdf", "img", "image", "imagen", "page", "file",
      "archivo", "fichero", "datei", "beleg", "quittung", "justificante", "albarán", "albaran", "presupuesto",
      "quote", "angebot", "avoir", "gutschrift", "abono", "test", "sample", "ejemplo", "example", "beispiel",
      "draft", "borrador", "simplificada", "rectificativa", "proforma", "handelsrechnung", "nota",
      "note", "payment", "pago", "zahlung", "paiement", "original", "duplicado", "duplicate"};
  return words;
}

// Words that label a value on an invoice: a phrase is cut where they stand.
const std::set<std::string, std::less<>>& label_words() {
  static const std::set<std::string, std::less<>> words = {
      "nº", "n°", "no", "nr", "num", "núm", "número", "numero", "number", "nummer", "numéro", "nummer",
      "rechnungsnummer", "rechnungsnr", "kundennummer", "kundennr", "factuurnummer", "klantnummer",
      "ordernummer", "referencia", "ref", "réf", "reference", "référence", "referenz", "pedido", "orden", "order",
      "bestellung", "bestellnummer", "auftrag", "commande", "bestelling", "tel", "teléfono", "telefono", "telefon",
      "téléphone", "phone", "tlf", "móvil", "mobile", "fax", "email", "e-mail", "correo",
      "iban", "bic", "swift", "cif", "nif", "dni", "nie", "vat", "tva", "btw", "iva", "ust", "ust-id", "ust-idnr",
      "ust.-id.-nr", "ust-id-nr", "uid", "vsnr", "steuernummer", "steuer-nr", "stnr", "siret", "siren", "rcs", "ape",
      "naf", "kvk", "gstin", "cin", "fecha", "date", "datum", "subtotal", "importe", "betrag",
      "montant", "amount", "balance", "página", "pagina", "seite", "cliente", "customer", "client", "kunde",
      "klant", "emisión", "emision", "emission", "due", "vencimiento", "fällig", "échéance", "lieferdatum",
      "leistungsdatum", "tarjeta", "fidelidad", "compra",
      "zahlbar", "period", "periodo", "période", "zeitraum", "cuenta", "konto", "compte", "description",
      "descripción", "beschreibung", "désignation", "omschrijving", "cantidad", "quantity", "menge", "quantité",
      "aantal", "precio", "price", "preis", "prix", "prijs", "dossier", "contrato", "contract", "vertrag",
      "póliza", "poliza", "policy", "police", "versicherungsnummer", "mandat", "mandate", "gläubiger-id",
      "creditor", "acreedor", "siège", "registered", "register", "handelsregister",
      "registro", "mercantil", "amtsgericht", "hrb", "hra", "tomo", "folio", "hoja", "inscripción", "sheet",
      "powered", "generated", "generado", "erstellt"};
  return words;
}

// Words that begin an address: the rest of the phrase is the address, no name.
const std::set<std::string, std::less<>>& address_words() {
  static const std::set<std::string, std::less<>> words = {
      "c/", "c.", "cl", "cl.", "calle", "avda", "avda.", "avenida", "av", "av.", "plaza", "pza", "pza.", "paseo",
      "pº", "carrer", "camino", "polígono", "poligono", "pol.", "ctra", "ctra.", "carretera", "travesía", "ronda",
      "urbanización", "urb.", "apartado", "straße", "strasse", "str.", "weg", "platz", "allee", "gasse", "postfach",
      "rue", "avenue", "boulevard", "bd", "bd.", "chemin", "route", "impasse", "allée", "quai", "cedex", "street",
      "road", "rd.", "lane", "drive", "suite", "floor", "p.o.", "po", "straat", "laan", "plein", "gracht", "kade",
      "via", "viale", "piazza", "corso", "rua", "travessa", "nave", "planta", "piso", "bajo", "local", "edificio"};
  return words;
}

bool address_word(std::string_view token) {
  const std::string w = lower(token);
  if (in(address_words(), w)) return true;
  for (const char* tail : {"straße", "strasse", "str.", "straat", "laan", "gasse", "allee", "platz"}) {
    const std::string_view t(tail);
    if (w.size() > t.size() + 2 && std::string_view(w).substr(w.size() - t.size()) == t) return true;
  }
  return false;
}

// Short words that join the words of a name but make none on their own.
const std::set<std::string, std::less<>>& joining_words() {
  static const std::set<std::string, std::less<>> words = {
      "de", "del", "la", "las", "el", "los", "y", "e", "i", "of", "the", "and", "von", "der", "die", "das", "und",
      "du", "des", "le", "les", "et", "van", "het", "en", "für", "à", "a", "&", "-", "–", "+", "per", "to", "by",
      "for", "au", "aux", "al", "da", "do", "dos", "zu", "zum", "zur", "in", "im", "on", "at", "pour", "par"};
  return words;
}

// Labels after which the customer's block follows: the buyer is never the supplier.
const Regex& customer_label_re() {
  static const Regex re(
      R"(^(?:datos\s+del\s+cliente|cliente|client|customer|kunde|klant|käufer|rechnungsempfänger|)"
      R"(leistungsempfänger|rechnungsadresse|lieferadresse|lieferanschrift|empfänger|bill(?:ed)?\s+to|)"
      R"(invoice(?:d)?\s+to|sold\s+to|ship(?:ped)?\s+to|deliver(?:ed)?\s+to|delivery\s+address|)"
      R"(billing\s+address|shipping\s+address|factur[ée]\s+à|adresse\s+de\s+facturation|)"
      R"(adresse\s+de\s+livraison|livr[ée]\s+à|destinataire|factuuradres|afleveradres|leveradres|)"
      R"(direcci[óo]n\s+de\s+(?:facturaci[óo]n|env[íi]o|entrega)|destinatario|facturar\s+a|enviar\s+a|)"
      R"(datos\s+de\s+facturaci[óo]n|guest\s+name|nombre\s+del\s+cliente|raz[óo]n\s+social\s+del\s+cliente)"
      R"()(?:\s*/[^:]*)?\s*(?::|$))",
      RegexFlags::kCaseless);
  return re;
}

// Labels after which the seller's own block follows.
const Regex& seller_label_re() {
  static const Regex re(
      R"(^(?:verkäufer|seller|supplier|vendor|lieferant|rechnungssteller|rechnungsersteller|leistungserbringer|absender|emisor|)"
      R"(datos\s+del\s+emisor|proveedor|vendeur|fournisseur|émetteur|emetteur|leverancier|verkoper|)"
      R"(from|issued\s+by|sold\s+by|bill\s+from)(?:\s*/[^:]*)?\s*(?::|$))",
      RegexFlags::kCaseless);
  return re;
}

// Labels of the one who is to be paid, who is the seller; the name follows in the same phrase.
const Regex& payee_label_re() {
  static const Regex re(
      R"((?:in\s+fav(?:o|ou)r\s+of|payable\s+to|pay\s+to|titulaire\s+du\s+compte|kontoinhaber|)"
      R"(zahlungsempfänger|account\s+holder|account\s+name|beneficiary|beneficiario|titular(?:\s+de\s+la\s+cuenta)?|)"
      R"(bénéficiaire|rekeninghouder|ten\s+name\s+van)\s*:?\s*)",
      RegexFlags::kCaseless);
  return re;
}

// Whole-word legal forms: never inside a word (the "sa" of Casa) or a web address (the "s.c"
// of ".com"), and the longest form wins ("S.a.r.L.", not its "S.a.").
const Regex& whole_legal_form_re() {
  static const Regex re(
      R"((?<![\p{L}\p{N}.@/])(?:S\.?\s?A\.?\s?R\.?\s?L\.?|S\.?\s?à\.?\s?r\.?\s?l\.?|S\.?\s?L\.?\s?L\.?|S\.?\s?L\.?\s?N\.?\s?E\.?|)"
      R"(S\.?\s?L\.?\s?U\.?|S\.?\s?L\.?|S\.?\s?A\.?\s?U\.?|S\.?\s?A\.?\s?S\.?|S\.?\s?A\.?|S\.?\s?C\.?\s?P\.?|S\.?\s?C\.?|)"
      R"(S\.?\s?Coop\.?|S\.?\s?R\.?\s?L\.?|S\.?\s?p\.?\s?A\.?|E\.?\s?U\.?\s?R\.?\s?L\.?|SASU|GmbH(?:\s*&\s*Co\.?\s*KG)?|)"
      R"(gGmbH|(?-i:AG|KG|OHG|GbR|UG|KGaA|SE|BV|NV|ApS|A/S|PLC)|e\.\s?K\.|e\.\s?V\.|B\.\s?V\.?|N\.\s?V\.?|V\.?\s?O\.?\s?F\.?|)"
      R"(Ltda\.?|Ltd\.?|Limited|Pvt\.?|Private\s+Limited|LLC|LLP|L\.L\.C\.|Inc\.?|Incorporated|Corp\.?|)"
      R"(Corporation|Co\.,?\s?Ltd\.?|Cía\.?|Cia\.?|Sp\.\s?z\s?o\.?\s?o\.?|s\.r\.o\.)(?![\p{L}\p{N}]))",
      RegexFlags::kCaseless);
  return re;
}

const Regex& contact_re() {
  static const Regex re(R"((?:@|^www\.|^https?:|^[\p{L}\p{N}-]{2,}(?:\.[\p{L}\p{N}-]+)*\.[a-z]{2,6}/?$))",
                        RegexFlags::kCaseless);
  return re;
}

bool ends_with_colon(std::string_view t) { return !t.empty() && t.back() == ':'; }

// The token without the punctuation around it, in lower case, for the word lists.
std::string bare(std::string_view token) {
  std::size_t b = 0, e = token.size();
  auto punct = [](char c) { return c == ':' || c == ',' || c == ';' || c == '.' || c == '#' || c == '(' || c == ')' ||
                                   c == '"' || c == '\'' || c == '*'; };
  while (b < e && punct(token[b])) ++b;
  while (e > b && punct(token[e - 1])) --e;
  return lower(token.substr(b, e - b));
}

std::vector<std::string_view> tokens_of(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Where a legal form begins at or after a token: a run ends there, so the form stays with it.
bool starts_legal_form(std::string_view rest) {
  const auto m = whole_legal_form_re().match_prefix(rest);
  return m.has_value();
}

std::string join(const std::vector<std::string_view>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out.push_back(' ');
    out += t;
  }
  return out;
}

// A run of tokens that can be a name: some word of at least two letters that is neither a
// joining word nor a label, three characters at least, and no more digits than letters.
std::optional<std::string> as_name(std::vector<std::string_view> run) {
  while (!run.empty() && (in(joining_words(), bare(run.front())) || bare(run.front()).empty())) {
    run.erase(run.begin());
  }
  while (!run.empty() && (in(joining_words(), bare(run.back())) || bare(run.back()).empty())) run.pop_back();
  if (run.empty()) return std::nullopt;
  bool word = false;
  for (const auto& t : run) {
    const std::string b = bare(t);
    if (count_chars(b).letters >= 2 && !in(joining_words(), b) && !in(label_words(), b) &&
        !in(document_words(), b)) {
      word = true;
    }
  }
  if (!word) return std::nullopt;
  std::string name = join(run);
  // Commas and colons that ended the run belong to what followed.
  while (!name.empty() && (name.back() == ',' || name.back() == ':' || name.back() == ';')) name.pop_back();
  name = trim(name);
  const Counts n = count_chars(name);
  if (utf8_length(name) < 3 || n.letters < 2 || n.digits > n.letters) return std::nullopt;
  // A legal form alone ("SARL au capital de …") names no one.
  if (const auto form = whole_legal_form_re().match_prefix(name); form && form->end() == name.size()) {
    return std::nullopt;
  }
  return name;
}

}  // namespace

bool has_legal_form(std::string_view phrase) { return whole_legal_form_re().contains(phrase); }

bool hint_looks_like_name(std::string_view hint) {
  const std::string h = trim(hint);
  if (h.find('@') != std::string::npos) return false;
  const Counts n = count_chars(h);
  if (n.letters < 4 || n.digits * 2 >= n.letters) return false;
  // A document word, with or without digits around it, names the paper, not the supplier.
  std::u32string letters;
  for (char32_t c : to_code_points(to_lower(h))) {
    if (is_letter(c)) letters.push_back(c);
  }
  return !in(document_words(), to_utf8(letters));
}

std::vector<std::string> company_phrases(std::string_view piece) {
  std::vector<std::string> out;
  // Pieces apart: a dash, a bar or a bullet between blanks, a comma unless a legal form follows.
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    std::size_t cut = 0;
    for (std::string_view sep : {" - ", " – ", " — ", " | ", " · ", " • ", "; "}) {
      if (piece.substr(i, sep.size()) == sep) cut = sep.size();
    }
    if (!cut && piece[i] == ',') {
      std::size_t j = i + 1;
      while (j < piece.size() && piece[j] == ' ') ++j;
      if (!starts_legal_form(piece.substr(j))) cut = 1;
    }
    if (cut) {
      parts.push_back(piece.substr(begin, i - begin));
      begin = i + cut;
      i = begin - 1;
    }
  }
  parts.push_back(piece.substr(begin));

  for (std::string_view part : parts) {
    const auto tokens = tokens_of(part);
    std::vector<std::string_view> run;
    auto flush = [&] {
      if (auto name = as_name(run)) out.push_back(std::move(*name));
      run.clear();
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::string_view t = tokens[i];
      const std::string b = bare(t);
      // A street word begins an address only with a number after it ("C/ Mayor 3"), or written
      // short ("Avda."): "Via Celere S.L." is a name.
      const std::size_t at = static_cast<std::size_t>(t.data() - piece.data());
      const bool number_after = piece.find_first_of("0123456789", at + t.size()) != std::string_view::npos;
      const bool short_form = t.find_first_of("./") != std::string_view::npos;
      if ((address_word(t) || address_word(b)) && (number_after || short_form)) {
        // The rest is an address: a street or building name gives no supplier.
        break;
      }
      const Counts n = count_chars(t);
      const bool legal = starts_legal_form(part.substr(static_cast<std::size_t>(t.data() - part.data())));
      if (!legal && (contact_re().contains(t) || (n.digits > 0 && n.digits >= n.letters) ||
                     in(label_words(), b) || in(document_words(), b))) {
        flush();
        continue;
      }
      if (ends_with_colon(t)) {
        // "Name:", "Nº factura:": a label of up to three words ends here, and what went before it
        // on the run is that label.
        run.clear();
        continue;
      }
      run.push_back(t);
    }
    flush();
  }
  return out;
}

namespace {

struct Candidate {
  std::string name;
  std::size_t order = 0;  // place in the text
  bool legal = false;
  bool top = false;       // in the first lines of the first page
  bool seller = false;    // under a seller's label, or named as the one to be paid
  bool alone = false;     // the whole of its line
  double hint_score = 0;  // 0-100
};

double hint_score(const std::string& squashed_hint, const std::string& name) {
  const std::string n = squash(name);
  if (squashed_hint.empty() || n.empty()) return 0;
  const std::u32string h = to_code_points(squashed_hint);
  const std::u32string c = to_code_points(n);
  double score = fuzzy::partial_ratio(h, c);
  // A short name found inside a long hint covers only part of it ("Test" in "SammyMaystoneTest").
  if (c.size() < h.size()) score *= std::min(1.0, 2.0 * static_cast<double>(c.size()) / static_cast<double>(h.size()));
  return score;
}

// The hint without the paperwork words in it, squashed: "NetpresseInvoice" and "Factura Netpresse"
// both give "NETPRESSE". Words part at anything but letters and digits, and where a small letter
// meets a capital.
std::string hint_core(std::string_view hint) {
  std::vector<std::u32string> words(1);
  char32_t previous = 0;
  for (char32_t c : to_code_points(hint)) {
    const bool word_char = is_letter(c) || is_digit(c);
    const bool capital_after_small = is_capital(c) && is_letter(previous) && !is_capital(previous);
    if (!word_char || capital_after_small) {
      if (!words.back().empty()) words.emplace_back();
    }
    if (word_char) words.back().push_back(c);
    previous = word_char ? c : 0;
  }
  std::string core;
  for (const auto& w : words) {
    const std::string text = to_utf8(w);
    if (!text.empty() && !in(document_words(), to_lower(text))) core += text;
  }
  // A hint made only of paperwork words keeps them: there is nothing else to go by.
  return squash(core.empty() ? hint : core);
}

bool own_name(const std::vector<std::string>& own, const std::string& name) {
  const std::string n = squash(name);
  if (n.empty()) return false;
  for (const auto& o : own) {
    const std::string s = squash(o);
    if (s.empty()) continue;
    if (s == n) return true;
    if (s.size() >= 5 && n.find(s) != std::string::npos) return true;
    if (fuzzy::ratio(to_code_points(s), to_code_points(n)) >= 90) return true;
  }
  return false;
}


// Every name-like phrase of the text with what its place says about it; the customer's block and
// the business's own names are left out.
std::vector<Candidate> candidates_of(std::string_view phrases, const std::vector<std::string>& own) {
  std::vector<Candidate> out;
  constexpr std::size_t kTopLines = 12;
  std::size_t page = 0, line_on_page = 0, order = 0;
  // The block now read belongs to the customer (or the seller) up to this segment index.
  std::optional<std::size_t> customer_upto, seller_upto;
  bool payee_next = false;
  for (std::string_view raw_line : split(phrases, '\n')) {
    if (raw_line == "\f") {
      ++page;
      line_on_page = 0;
      customer_upto.reset();
      seller_upto.reset();
      continue;
    }
    if (trim_view(raw_line).empty()) {
      customer_upto.reset();
      seller_upto.reset();
      continue;
    }
    ++line_on_page;
    const auto segments = split(raw_line, '\t');
    const std::string whole_line = squash(raw_line);
    bool payee_here = payee_next;
    payee_next = false;
    std::optional<std::size_t> new_customer, new_seller;
    for (std::size_t k = 0; k < segments.size(); ++k) {
      const std::string seg = trim(segments[k]);
      if (seg.empty()) continue;
      std::string value = seg;
      bool customer = customer_upto && k <= *customer_upto;
      bool seller = seller_upto && k <= *seller_upto;
      if (auto m = customer_label_re().match_prefix(seg)) {
        new_customer = k;
        customer = true;
        value = trim(std::string_view(seg).substr(m->end()));
      } else if (auto s = seller_label_re().match_prefix(seg)) {
        new_seller = k;
        seller = true;
        customer = false;
        value = trim(std::string_view(seg).substr(s->end()));
      }
      bool payee = payee_here && k == 0;
      if (auto p = payee_label_re().search(value)) {
        // What comes before the label is a sentence about paying, no name.
        value = trim(std::string_view(value).substr(p->end()));
        if (value.empty()) {
          payee_next = true;
        } else {
          payee = true;
        }
      }
      if (customer) continue;
      for (auto& name : company_phrases(value)) {
        if (own_name(own, name)) continue;
        Candidate c;
        c.name = std::move(name);
        c.order = order++;
        c.legal = has_legal_form(c.name);
        c.top = page == 0 && line_on_page <= kTopLines;
        c.seller = seller || payee;
        c.alone = squash(c.name) == whole_line;
        out.push_back(std::move(c));
      }
    }
    // The block reaches one piece to the right of its label: "Name:" and its value stand apart.
    if (new_customer) {
      customer_upto = *new_customer + 1;
      seller_upto.reset();
    }
    if (new_seller) {
      seller_upto = *new_seller + 1;
      customer_upto.reset();
    }
  }
  return out;
}

}  // namespace

// How many street lines the top of the first page holds ("215 Vine St", "C/ Mayor 3"): two or more
// are the addresses of two parties, the seller's and the customer's.
int street_lines_at_top(std::string_view phrases) {
  int streets = 0;
  int lines = 0;
  std::size_t start = 0;
  while (start < phrases.size() && lines < 12) {
    std::size_t end = phrases.find('\n', start);
    if (end == std::string_view::npos) end = phrases.size();
    const std::string_view line = trim_view(phrases.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    ++lines;
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (digits >= 1 && digits <= 5 && digits + 1 < line.size() && line[digits] == ' ' && line[digits + 1] >= 'A' &&
        line[digits + 1] <= 'Z') {
      ++streets;
      continue;
    }
    std::vector<std::string_view> tokens;
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == ',')) ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != ',') ++j;
      if (j > i) tokens.push_back(line.substr(i, j - i));
      i = j;
    }
    for (std::size_t t = 0; t + 1 < tokens.size(); ++t) {
      if (address_word(tokens[t]) && tokens[t + 1][0] >= '0' && tokens[t + 1][0] <= '9') {
        ++streets;
        break;
      }
    }
  }
  return streets;
}

CompanyReading read_company_name(const CompanyClues& clues) {
  CompanyReading out;
  const std::string hint = trim(clues.hint.value_or(""));
  const bool hint_vouches = !hint.empty() && hint_looks_like_name(hint);
  const std::string core = hint_core(hint);

  // The fuzzy match comes first: the hint's best line, cut at its suffix.
  if (!hint.empty()) {
    auto [name, confidence] = fuzzy_match_company_in_text(hint, clues.text);
    out.name = std::move(name);
    out.confidence = confidence;
    out.how = out.name ? "hint" : "";
  }

  const std::string_view phrases = clues.phrases.empty() ? clues.text : clues.phrases;
  std::vector<Candidate> all = candidates_of(phrases, clues.own_names);
  for (auto& c : all) c.hint_score = hint_vouches ? hint_score(core, c.name) : 0;

  constexpr double kSure = 0.85;
  constexpr double kDoubt = 0.6;
  auto take = [&out](const Candidate& c, double confidence, const char* how) {
    out.name = c.name;
    out.confidence = confidence;
    out.how = how;
    return out;
  };

  // A name with a legal form: the seller's or the payee's before one at the top of the first page,
  // before any other. Its place speaks for it when it is the seller's, or the only legal name at
  // the top; one of several, or one further down, may be a bank's, a parent company's or the
  // customer's.
  auto rank = [](const Candidate& c) { return c.seller ? 0 : c.top ? 1 : 2; };
  const Candidate* legal = nullptr;
  std::set<std::string> legal_at_top;
  for (const auto& c : all) {
    if (!c.legal) continue;
    if (c.top) legal_at_top.insert(squash(c.name));
    if (!legal || rank(c) < rank(*legal)) legal = &c;
  }
  const bool legal_placed = legal && (legal->seller || (legal->top && legal_at_top.size() == 1));
  // A name without a legal form is sure only on a line of its own or at the top of the page: a
  // word of an item line that happens to match the hint ("Rabatt") is no supplier.
  auto standing = [](const Candidate& c) { return c.legal || c.alone || c.top || c.seller; };

  // The fuzzy match's name stands when it is itself a phrase of the text that the hint vouches for,
  // neither the customer's nor the business's own.
  if (out.name && hint_vouches) {
    const std::string matched = squash(*out.name);
    for (const auto& c : all) {
      if (squash(c.name) != matched) continue;
      if (standing(c)) {
        out.how = "hint";
        // Two parties' addresses at the top and nothing that tells the seller (a legal form, a
        // label): the hint may name the customer, as a file saved under its customer's name does.
        if (!c.legal && !c.seller && street_lines_at_top(phrases) >= 2) out.confidence = std::min(out.confidence, kDoubt);
        return out;
      }
      if (legal_placed) return take(*legal, kSure, "legal_form");
      out.confidence = std::min(out.confidence, kDoubt);
      out.how = "hint";
      return out;
    }
  }

  const Candidate* by_hint = nullptr;
  for (const auto& c : all) {
    if (!by_hint || c.hint_score > by_hint->hint_score ||
        (c.hint_score == by_hint->hint_score && c.legal && !by_hint->legal)) {
      by_hint = &c;
    }
  }
  if (by_hint && by_hint->hint_score >= 85) {
    const double score = std::min(1.0, round2(by_hint->hint_score / 100.0));
    if (by_hint->legal || (standing(*by_hint) && by_hint->hint_score >= 90)) return take(*by_hint, score, "hint");
    if (legal_placed) return take(*legal, kSure, "legal_form");
    return take(*by_hint, std::min(score, kDoubt), "hint");
  }

  if (legal) {
    const bool sure = legal_placed || (hint_vouches && legal->hint_score >= 60);
    return take(*legal, sure ? kSure : kDoubt, "legal_form");
  }
  for (const auto& c : all) {
    if (c.seller) return take(c, kDoubt, "seller_label");
  }
  if (by_hint && by_hint->hint_score >= 60) return take(*by_hint, kDoubt, "hint");
  // The fuzzy match, cut from a line that holds more than a name, is kept for the user to
  // check; one found by a hint that vouches for nothing is no reading at all.
  if (out.name) {
    const auto pieces = hint_vouches ? company_phrases(*out.name) : std::vector<std::string>{};
    if (pieces.empty()) {
      // A label or a number is no name: the bare hint, to be checked, says as much.
      out.name.reset();
      out.confidence = 0.0;
      out.how.clear();
    } else {
      out.name = pieces.front();
      out.confidence = std::min(out.confidence, kDoubt);
      out.how = "hint";
    }
  }
  return out;
}

}  // namespace fenra
