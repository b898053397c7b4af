// The exact readings themselves: tax QR code texts, e-invoices, their agreement with the page,
// and the merge of several sources. Pure functions; the PDF's attachments are unpacked in
// exact_sources.cpp.
#include "app/services/pdf/exact_sources.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "app/util/log.hpp"
#include "app/util/regex.hpp"
#include "app/util/text.hpp"

namespace fenra {


namespace {

std::shared_ptr<spdlog::logger> exact_log() {
  return logger("exact_sources");
}

// VAT prefixes are not quite ISO country codes: Greece uses EL and Northern Ireland XI, so a
// number written with GR keeps its letters. The array size has to change with the list, as too few
// entries would leave empty ones at the end.
constexpr std::array<std::string_view, 28> kEuCountryPrefixes = {
    "AT", "BE", "BG", "CY", "CZ", "DE", "DK", "EE", "EL", "ES", "FI", "FR", "HR", "HU",
    "IE", "IT", "LT", "LU", "LV", "MT", "NL", "PL", "PT", "RO", "SE", "SI", "SK", "XI"};

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Empty text is not a number, so callers need no separate check for it.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

// Checks nothing itself: callers pass text that all_digits accepted, at most four digits long, so
// the int cannot overflow.
int to_int(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query value as the browser would read it: "+" is a blank, %XX a byte; a "%" that starts no
// escape stays as it is. The result is made valid UTF-8.
std::string url_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // Both hex digits are known to be valid here: "%2F" gives 2 * 16 + 15 = 47, a slash. A "%"
      // with fewer than two characters after it falls to the branch below and is copied.
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  // Repaired only after the whole value is decoded, because one character may come as several
  // escapes: "%C3%B1" is the single letter ñ.
  return to_valid_utf8(out);
}

struct QueryPair {
  std::string key;
  std::string value;
};

// Splits before it decodes, so an escaped "&" or "=" inside a value does not cut it. Keys end in
// lower case and values trimmed; "A=1&&b" gives a with "1" and b with an empty value.
std::vector<QueryPair> query_pairs(std::string_view query) {
  std::vector<QueryPair> out;
  std::size_t begin = 0;
  while (begin <= query.size()) {
    auto end = query.find('&', begin);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(begin, end - begin);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      const std::string_view key = piece.substr(0, eq);
      // The split is at the first "=", so further ones stay part of the value.
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.push_back({to_lower(url_decode(key)), trim(url_decode(value))});
    }
    begin = end + 1;
  }
  return out;
}

// The first value of a key; a key written twice with different values makes the code unusable,
// since which one the tax agency reads is unknown.
std::optional<std::string> query_value(const std::vector<QueryPair>& pairs, std::string_view key, bool& ambiguous) {
  // The same value written twice is harmless. The flag is raised but not lowered here, so a caller
  // can pass one flag through several lookups and test it once at the end.
  std::optional<std::string> found;
  for (const auto& p : pairs) {
    if (p.key != key) continue;
    if (found && *found != p.value) ambiguous = true;
    if (!found) found = p.value;
  }
  return found;
}

// A tax identifier as codes carry it: letters and digits only, in capitals.
std::optional<std::string> tax_id(std::string_view text) {
  // Separators make the identifier fail instead of being dropped; reading_of_einvoice strips them
  // beforehand, the QR parsers do not.
  const std::string up = to_upper(trim(text));
  if (up.size() < 2 || up.size() > 20) return std::nullopt;
  for (char c : up) {
    if (!(is_ascii_digit(c) || (c >= 'A' && c <= 'Z'))) return std::nullopt;
  }
  return up;
}

// An amount with "." as its decimal mark; zero states nothing.
std::optional<Money> plain_amount(std::string_view text) {
  try {
    const auto m = Money::parse(trim(text));
    if (m && !m->is_zero()) return m;
  } catch (const std::exception&) {
    // Beyond twelve digits: no amount an invoice register can hold.
  }
  return std::nullopt;
}

// Text of bounded length on one line: blanks, line breaks and tabs collapse to one blank, other
// control characters go (a name an invoicing program wrapped over two lines is still the name).
// Nothing for empty or overlong text.
std::optional<std::string> field_text(std::string_view text, std::size_t max_chars) {
  // Works on code points, so max_chars counts an accented letter as one character and not as its
  // two bytes in UTF-8.
  std::u32string out;
  bool blank = false;
  for (char32_t c : to_code_points(text)) {
    if (is_space(c) || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\f' || c == U'\v') {
      // A blank is only noted here and written before the next visible character, so none ends up
      // at the start or the end: "  ACME\r\n  SL " becomes "ACME SL".
      blank = !out.empty();
      continue;
    }
    // Other control characters vanish without leaving a blank, so the letters on both sides of one
    // close up.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    if (blank) out.push_back(U' ');
    blank = false;
    out.push_back(c);
  }
  if (out.empty() || out.size() > max_chars) return std::nullopt;
  return to_utf8(out);
}

// Reads the form with the parameters nif, numserie, fecha and importe. It is all or nothing: if
// one is missing, given twice with different values or not readable, the code yields no reading at
// all.
std::optional<ExactReading> parse_verification_url(const std::vector<QueryPair>& pairs) {
  bool ambiguous = false;
  const auto nif = query_value(pairs, "nif", ambiguous);
  const auto numserie = query_value(pairs, "numserie", ambiguous);
  const auto fecha = query_value(pairs, "fecha", ambiguous);
  const auto importe = query_value(pairs, "importe", ambiguous);
  if (ambiguous || !nif || !numserie || !fecha || !importe) return std::nullopt;

  ExactReading r;
  r.source = std::string(kSourceQr);
  r.origin = "the tax QR code";
  r.vat_number = tax_id(*nif);
  r.invoice_number = field_text(*numserie, 60);
  // DD-MM-YYYY
  if (fecha->size() == 10 && (*fecha)[2] == '-' && (*fecha)[5] == '-' && all_digits(fecha->substr(0, 2)) &&
      all_digits(fecha->substr(3, 2)) && all_digits(fecha->substr(6, 4))) {
    // The text runs day, month, year while from_ymd wants the year first, hence the offsets 6, 3
    // and 0. Text of any other shape leaves the date empty, and the check below then refuses the
    // code.
    r.invoice_date =
        Date::from_ymd(to_int(fecha->substr(6, 4)), to_int(fecha->substr(3, 2)), to_int(fecha->substr(0, 2)));
  }
  r.total_amount = plain_amount(*importe);
  if (!r.vat_number || !r.invoice_number || !r.invoice_date || !r.total_amount) return std::nullopt;
  return r;
}

// Reads the TicketBAI form, where the seller and the date are packed into the identifier while
// number, series and total are parameters of their own. As with the other form, a reading comes
// out complete or not at all.
std::optional<ExactReading> parse_basque_code(const std::vector<QueryPair>& pairs) {
  bool ambiguous = false;
  const auto id = query_value(pairs, "id", ambiguous);
  const auto series = query_value(pairs, "s", ambiguous);
  const auto number = query_value(pairs, "nf", ambiguous);
  const auto total = query_value(pairs, "i", ambiguous);
  if (ambiguous || !id || !number || !total) return std::nullopt;
  // TBAI-<NIF, 9>-<DDMMYY>-<signature part>-<check digits>
  if (!id->starts_with("TBAI-") || id->size() < 5 + 9 + 1 + 6 + 1) return std::nullopt;
  const std::string_view rest = std::string_view(*id).substr(5);
  // The tax number ends at the first dash rather than after a fixed nine characters; tax_id judges
  // its length later.
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || rest.size() < dash + 1 + 6) return std::nullopt;
  const std::string_view nif = rest.substr(0, dash);
  const std::string_view ddmmyy = rest.substr(dash + 1, 6);
  // The six digits must be followed by a dash or by the end of the text, so a longer run of digits
  // is not cut down to a date.
  if (!all_digits(ddmmyy) || (rest.size() > dash + 7 && rest[dash + 7] != '-')) return std::nullopt;

  ExactReading r;
  r.source = std::string(kSourceQr);
  r.origin = "the TicketBAI QR code";
  r.vat_number = tax_id(nif);
  // The year has two digits and is taken as one of this century: 25 becomes 2025.
  r.invoice_date =
      Date::from_ymd(2000 + to_int(ddmmyy.substr(4, 2)), to_int(ddmmyy.substr(2, 2)), to_int(ddmmyy.substr(0, 2)));
  // The series is optional: series "A" with number "17" gives "A-17", and without a series the
  // number stands alone as "17".
  const std::string joined = series && !series->empty() ? *series + "-" + *number : *number;
  r.invoice_number = field_text(joined, 60);
  r.total_amount = plain_amount(*total);
  if (!r.vat_number || !r.invoice_number || !r.invoice_date || !r.total_amount) return std::nullopt;
  return r;
}

// ------------------------------------------------------------------ e-invoices

// A tax number as an e-invoice may write it when the seller has no VAT identifier (the German
// Steuernummer "201/113/40209"): digits and letters with the usual separators.
std::optional<std::string> tax_number_text(std::string_view text) {
  // Unlike tax_id this keeps the separators, since they belong to the way such a number is
  // written. "201/113/40209" has 11 digits and passes the minimum of six.
  const std::string t = to_upper(trim(text));
  if (t.size() < 4 || t.size() > 30) return std::nullopt;
  int digits = 0;
  for (char c : t) {
    if (is_ascii_digit(c)) {
      ++digits;
    } else if (!((c >= 'A' && c <= 'Z') || c == '/' || c == '-' || c == '.' || c == ' ')) {
      return std::nullopt;
    }
  }
  // A number cut short for show ("DE122...") is no number.
  if (digits < 6) return std::nullopt;
  return t;
}

// An amount of a credit note as the register keeps it: negative, whatever sign the document used.
std::optional<Money> credited(const std::optional<Money>& m) {
  // Zero, negative and absent amounts pass unchanged, so 121.00 and -121.00 both end as -121.00.
  if (!m || m->cents() <= 0) return m;
  return -*m;
}

// The suffix must already be in lower case, as only the end of the text is lowered.
bool ascii_iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && to_lower(s.substr(s.size() - suffix.size())) == suffix;
}

std::string money_text(const Money& m) {
  return m.to_string();
}

}  // namespace

// Separators go first so that the prefix is seen however the number is spaced: "es b-12.345.678"
// becomes "ESB12345678" and then "B12345678". One prefix at most is removed, and a text of two
// characters is left whole so that the result is not emptied by it. Both sides of a comparison
// have to pass through here.
std::string vat_without_country_prefix(std::string_view vat) {
  std::string clean;
  for (char c : to_upper(trim(vat))) {
    if (c == ' ' || c == '.' || c == '-') continue;
    clean.push_back(c);
  }
  if (clean.size() > 2) {
    const std::string_view head = std::string_view(clean).substr(0, 2);
    if (std::find(kEuCountryPrefixes.begin(), kEuCountryPrefixes.end(), head) != kEuCountryPrefixes.end()) {
      return clean.substr(2);
    }
  }
  return clean;
}

std::optional<ExactReading> parse_tax_qr(std::string_view text) {
  const std::string t = trim(text);
  // Bounds the work before any splitting or decoding is done.
  if (t.size() > 4096) return std::nullopt;
  const auto q = t.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view path = std::string_view(t).substr(0, q);
  std::string_view query = std::string_view(t).substr(q + 1);
  // The fragment is cut off before the query is split, or it would end up in the last value.
  if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  if (!path.starts_with("https://") && !path.starts_with("http://")) return std::nullopt;
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto pairs = query_pairs(query);
  // The ending of the path selects the form. Trailing slashes were removed above, so "/ValidarQR/"
  // is recognised as well, in any letter case.
  if (ascii_iends_with(path, "/validarqr") || ascii_iends_with(path, "/validarqrnoverifactu")) {
    return parse_verification_url(pairs);
  }
  // This flag is not looked at: the lookup just selects the form, and parse_basque_code repeats it
  // with a flag of its own that does refuse the code.
  bool ambiguous = false;
  const auto id = query_value(pairs, "id", ambiguous);
  if (id && id->starts_with("TBAI-")) return parse_basque_code(pairs);
  return std::nullopt;
}

// Codes that are not tax codes are passed over, so the result may be shorter than the input and
// may be empty; the order is kept, which matters to merge_exact_readings.
std::vector<ExactReading> tax_readings(const std::vector<std::string>& codes) {
  std::vector<ExactReading> out;
  for (const auto& code : codes) {
    if (auto r = parse_tax_qr(code)) out.push_back(std::move(*r));
  }
  return out;
}

bool text_announces_tax_code(std::string_view text) {
  // Compiled once, on the first call. The word boundaries keep the letters QR inside a longer word
  // from counting, and the optional asterisk lets both VERI*FACTU and VERIFACTU match.
  static const Regex re(R"(\bQR\b|VERI\*?FACTU|\bTBAI\b|TicketBAI)", RegexFlags::kCaseless);
  return re.contains(text);
}

// Brings a parsed e-invoice into the same form as a QR reading. Fields that cannot be used are
// left empty instead of refusing the document. The sign change for credit notes comes after the
// amounts are compared with each other, so those comparisons see the signs of the document.
ExactReading reading_of_einvoice(const EInvoice& inv, std::string origin) {
  ExactReading r;
  r.source = std::string(kSourceXml);
  r.origin = std::move(origin);
  r.company_name = field_text(inv.seller.name, 200);
  // Written for people now and then: "DE 123 456 789", "ESB-12345678".
  std::string vat;
  for (char c : inv.seller.vat_number) {
    if (c != ' ' && c != '.' && c != '-') vat.push_back(c);
  }
  r.vat_number = tax_id(vat);
  // The tax number steps in only when the VAT field is empty; a VAT number that is present but
  // malformed is not replaced by it.
  if (!r.vat_number && inv.seller.vat_number.empty()) r.vat_number = tax_number_text(inv.seller.tax_number);
  r.invoice_number = field_text(inv.number, 60);
  r.invoice_date = inv.issue_date;
  r.due_date = inv.due_date;
  if (!inv.currency.empty()) r.currency = inv.currency;
  r.credit_note = inv.credit_note;
  std::optional<Money> net = inv.net_total;
  // A document that states no tax basis (ZUGFeRD 1.0 BASIC) still gives it by its own sums.
  if (!net && inv.grand_total && inv.tax_total && !inv.withheld) {
    try {
      // A total of 121.00 with 21.00 of tax gives a basis of 100.00. A stated withholding, even
      // one of zero, prevents this. Should the subtraction throw, the basis simply stays unknown.
      net = *inv.grand_total - *inv.tax_total;
    } catch (const std::exception&) {
      net.reset();
    }
  }
  r.amount_excl_vat = net;
  r.vat_amount = inv.tax_total;
  r.total_amount = inv.grand_total;
  // A zero total counts as not stated, which also keeps amount_due empty below, since that needs a
  // total to differ from.
  if (r.total_amount && r.total_amount->is_zero()) r.total_amount.reset();
  // The sign is dropped because documents may write a withholding either way; a credit note turns
  // it negative further down.
  if (inv.withheld && !inv.withheld->is_zero()) r.irpf_retention = inv.withheld->abs();
  if (inv.amount_due && r.total_amount && *inv.amount_due != *r.total_amount) r.amount_due = inv.amount_due;
  if (inv.credit_note) {
    // A corrective Facturae states its amounts with their sign; a positive one may correct
    // upwards or replace the invoice it corrects, so taking it as a credit is only a guess.
    if (inv.syntax == EInvoiceSyntax::facturae && r.total_amount && r.total_amount->cents() > 0) {
      // This has to be settled before credited() runs, as afterwards no total is positive any
      // more. merge_exact_readings turns the flag into doubtful amounts.
      r.sign_doubtful = true;
      r.notices.push_back(r.origin + " is a corrective invoice with a positive total; it was stored as a credit "
                          "(negative), please check");
    }
    r.amount_excl_vat = credited(r.amount_excl_vat);
    r.vat_amount = credited(r.vat_amount);
    r.total_amount = credited(r.total_amount);
    r.amount_due = credited(r.amount_due);
    // The value is positive at this point because of abs() above, so a plain negation is enough.
    if (r.irpf_retention) r.irpf_retention = -*r.irpf_retention;
  }
  if (inv.invoice_count > 1) {
    r.notices.push_back(r.origin + " holds " + std::to_string(inv.invoice_count) +
                        " invoices; only the first was read");
  }
  return r;
}

std::optional<ExactReading> parse_einvoice_reading(std::string_view xml, std::string origin) {
  const auto inv = parse_einvoice(xml);
  if (!inv) {
    exact_log()->debug("{} is no e-invoice that can be read", origin);
    return std::nullopt;
  }
  return reading_of_einvoice(*inv, std::move(origin));
}

// Currency, amount due and the credit note mark do not count: a reading that gives nothing else
// has no field of the invoice to offer.
bool ExactFields::any() const {
  return company_name.value || vat_number.value || invoice_number.value || invoice_date.value || due_date.value ||
         total_amount.value || amount_excl_vat.value || vat_amount.value || irpf_retention.value;
}

namespace {

bool amount_separator(char c) {
  return c == '.' || c == ',' || c == '\'';
}

// Every amount written in the text, in cents and without sign, in each reading its separators
// allow: the last "." or "," followed by one or two digits is the decimal mark, the others
// group thousands; a number without one is whole.
std::set<std::int64_t> amounts_in_text(std::string_view text) {
  // Some readings: "1.234,56" gives 123456 cents, "12,5" gives 1250, and "1.234" gives 123400,
  // because three digits after the last mark make it a thousands group.
  std::set<std::int64_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && (is_ascii_digit(text[end]) || amount_separator(text[end]))) ++end;
    std::string_view token = text.substr(i, end - i);
    i = end;
    while (!token.empty() && amount_separator(token.back())) token.remove_suffix(1);
    if (token.size() > 20) continue;
    // The apostrophe is left out here: it can group thousands but not mark decimals.
    const auto mark = token.find_last_of(".,");
    std::string whole, fraction;
    const bool decimal = mark != std::string_view::npos && token.size() - mark - 1 >= 1 && token.size() - mark - 1 <= 2;
    for (std::size_t k = 0; k < token.size(); ++k) {
      if (!is_ascii_digit(token[k])) continue;
      (decimal && k > mark ? fraction : whole).push_back(token[k]);
    }
    // With at most twelve whole digits, the value times 100 stays far below the limit of 64 bits.
    if (whole.size() > 12) continue;
    while (fraction.size() < 2) fraction.push_back('0');
    out.insert(std::stoll(whole.empty() ? std::string("0") : whole) * 100 + std::stoll(fraction));
  }
  return out;
}

// Makes numbers comparable however they are printed: "INV-20/001" and "inv 20 001" both become
// "INV20001". Letters outside ASCII are dropped too.
std::string squashed(std::string_view text) {
  std::string out;
  for (char c : to_upper(text)) {
    if (is_ascii_digit(c) || (c >= 'A' && c <= 'Z')) out.push_back(c);
  }
  return out;
}

}  // namespace

// Guards against an attachment that belongs to another document. For a reading from XML, its total
// or else its number has to be found on the page; failing both, the reading is kept but marked
// unconfirmed, with a warning. QR readings are not tested.
void check_readings_against_text(std::vector<ExactReading>& readings, std::string_view text,
                                 std::vector<std::string>& warnings) {
  const std::string page = squashed(text);
  // A page with little text (a scan's stray layer, a cover sheet) cannot tell.
  if (page.size() < 200) return;
  // Filled at the first reading that has a total and then shared, so the page is searched for
  // amounts once at most.
  std::optional<std::set<std::int64_t>> amounts;
  for (auto& r : readings) {
    if (r.source != kSourceXml) continue;
    // judged stays false when a reading has no total and no number long enough to look for; such a
    // reading gets no warning, as there was nothing to test.
    bool judged = false, found = false;
    if (r.total_amount) {
      if (!amounts) amounts = amounts_in_text(text);
      judged = true;
      // Signs are ignored on both sides, so a credit note held as -121.00 matches a page that
      // prints 121.00.
      found = amounts->count(r.total_amount->abs().cents()) > 0;
    }
    if (!found && r.invoice_number) {
      const std::string number = squashed(*r.invoice_number);
      // A number of one or two characters would be found on nearly any page by chance, so it
      // proves nothing.
      if (number.size() >= 3) {
        judged = true;
        found = page.find(number) != std::string::npos;
      }
    }
    if (judged && !found) {
      r.unconfirmed = true;
      warnings.push_back(r.origin + " may describe another document: neither its total" +
                         (r.total_amount ? " " + money_text(*r.total_amount) : std::string()) + " nor its number" +
                         (r.invoice_number ? " " + *r.invoice_number : std::string()) +
                         " is printed on the page; its fields were taken, please check them against the page");
    }
  }
}

namespace {

// Merges one field over all readings, chosen by the member pointer. The first reading that has the
// field supplies value and source, and later ones can only agree or cause a conflict. same decides
// what counts as agreement, and show words a value for the warning.
template <typename T, typename Same, typename Show>
void merge_field(ExactValue<T>& into, const std::vector<ExactReading>& readings, std::optional<T> ExactReading::*member,
                 std::string_view field, Same same, Show show, std::vector<std::string>& warnings) {
  const ExactReading* first = nullptr;
  for (const auto& r : readings) {
    const auto& v = r.*member;
    if (!v) continue;
    // Done before the comparison, so a field is doubtful even when a confirmed reading gives the
    // same value.
    if (r.unconfirmed) into.doubtful = true;
    if (!first) {
      first = &r;
      into.value = v;
      into.source = r.source;
      continue;
    }
    // Later values are compared with the first one, and after one conflict no more are tested,
    // which leaves a single warning for each field.
    if (!into.conflict && !same(*(first->*member), *v)) {
      into.conflict = true;
      warnings.push_back("The exact sources disagree on " + std::string(field) + ": " + show(*(first->*member)) +
                         " in " + first->origin + ", " + show(*v) + " in " + r.origin +
                         "; neither was taken, please check");
    }
  }
  if (into.conflict) {
    // Cleared after the loop, so a third reading cannot fill the field again once two have
    // disagreed.
    into.value.reset();
    into.source.clear();
  }
}

}  // namespace

// Drops the business's own VAT numbers, merges the fields one by one and then adds what concerns
// the document as a whole. A conflict empties only the field it touches; the others keep their
// values. The order of the readings decides which source is named when several agree.
ExactFields merge_exact_readings(const std::vector<ExactReading>& readings, const std::set<std::string>& ignore_vat) {
  ExactFields out;
  std::set<std::string> own;
  for (const auto& entry : ignore_vat) {
    const std::string up = to_upper(trim(entry));
    if (up.empty()) continue;
    own.insert(up);
    // Both forms are kept, so an entry "ESB12345678" is recognised when a document gives just
    // "B12345678", and the other way round.
    own.insert(vat_without_country_prefix(up));
  }
  // The business's own number named as the seller is no field: the document may be one the
  // business issued, and its number must never become a supplier's.
  std::vector<ExactReading> usable = readings;
  for (auto& r : usable) {
    if (!r.vat_number) continue;
    const std::string up = to_upper(trim(*r.vat_number));
    if (own.count(up) || own.count(vat_without_country_prefix(up))) {
      out.warnings.push_back(r.origin + " names " + *r.vat_number +
                             ", one of the business's own VAT numbers, as the seller; it was not taken");
      // Only the number is removed; the other fields of the reading still take part in the merge.
      r.vat_number.reset();
    }
  }
  // Only blanks at the ends are ignored: names that differ in letter case count as a disagreement.
  auto same_text = [](const std::string& a, const std::string& b) { return trim(a) == trim(b); };
  // A QR code may give "B12345678" where the XML has "ESB12345678"; without this the two would
  // cancel each other.
  auto same_vat = [](const std::string& a, const std::string& b) {
    return vat_without_country_prefix(a) == vat_without_country_prefix(b);
  };
  auto same_value = [](const auto& a, const auto& b) { return a == b; };
  auto show_text = [](const std::string& s) { return "\"" + s + "\""; };
  auto show_date = [](const Date& d) { return d.iso(); };
  auto show_money = [](const Money& m) { return money_text(m); };
  merge_field(out.company_name, usable, &ExactReading::company_name, "company_name", same_text, show_text,
              out.warnings);
  merge_field(out.vat_number, usable, &ExactReading::vat_number, "vat_number", same_vat, show_text, out.warnings);
  merge_field(out.invoice_number, usable, &ExactReading::invoice_number, "invoice_number", same_text, show_text,
              out.warnings);
  merge_field(out.invoice_date, usable, &ExactReading::invoice_date, "invoice_date", same_value, show_date,
              out.warnings);
  merge_field(out.due_date, usable, &ExactReading::due_date, "due_date", same_value, show_date, out.warnings);
  merge_field(out.total_amount, usable, &ExactReading::total_amount, "total_amount", same_value, show_money,
              out.warnings);
  merge_field(out.amount_excl_vat, usable, &ExactReading::amount_excl_vat, "amount_excl_vat", same_value, show_money,
              out.warnings);
  merge_field(out.vat_amount, usable, &ExactReading::vat_amount, "vat_amount", same_value, show_money, out.warnings);
  merge_field(out.irpf_retention, usable, &ExactReading::irpf_retention, "irpf_retention", same_value, show_money,
              out.warnings);
  merge_field(out.amount_due, usable, &ExactReading::amount_due, "amount_due", same_value, show_money,
              out.warnings);
  merge_field(out.currency, usable, &ExactReading::currency, "currency", same_text, show_text, out.warnings);
  for (const auto& r : usable) {
    // One reading marked as a credit note is enough to mark the whole result.
    out.credit_note = out.credit_note || r.credit_note;
    if (r.sign_doubtful) {
      // Runs after the merges because it depends on their outcome: an amount emptied by a
      // conflict, or not stated at all, is not called doubtful.
      for (auto* v : {&out.total_amount, &out.amount_excl_vat, &out.vat_amount}) v->doubtful = v->value.has_value();
    }
    // Notices are added even when the values of their reading were not taken, so they follow the
    // warnings about disagreements.
    out.warnings.insert(out.warnings.end(), r.notices.begin(), r.notices.end());
  }
  return out;
}

}  // namespace fenra
