#include "app/services/pdf/exact_sources.hpp"

#include <expat.h>
#include <poppler-document.h>
#include <poppler-embedded-file.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>

#include "app/services/pdf/pdf_extractor.hpp"
#include "app/util/log.hpp"
#include "app/util/process.hpp"
#include "app/util/regex.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> exact_log() {
  return logger("exact_sources");
}

constexpr std::array<std::string_view, 28> kEuCountryPrefixes = {
    "AT", "BE", "BG", "CY", "CZ", "DE", "DK", "EE", "EL", "ES", "FI", "FR", "HR", "HU",
    "IE", "IT", "LT", "LU", "LV", "MT", "NL", "PL", "PT", "RO", "SE", "SI", "SK", "XI"};

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit);
}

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
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return to_valid_utf8(out);
}

struct QueryPair {
  std::string key;
  std::string value;
};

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

// Printable text of bounded length, or nothing.
std::optional<std::string> field_text(std::string_view text, std::size_t max_chars) {
  std::string t = trim(text);
  if (t.empty() || utf8_length(t) > max_chars) return std::nullopt;
  for (char c : t) {
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  }
  return t;
}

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
    r.invoice_date =
        Date::from_ymd(to_int(fecha->substr(6, 4)), to_int(fecha->substr(3, 2)), to_int(fecha->substr(0, 2)));
  }
  r.total_amount = plain_amount(*importe);
  if (!r.vat_number || !r.invoice_number || !r.invoice_date || !r.total_amount) return std::nullopt;
  return r;
}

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
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || rest.size() < dash + 1 + 6) return std::nullopt;
  const std::string_view nif = rest.substr(0, dash);
  const std::string_view ddmmyy = rest.substr(dash + 1, 6);
  if (!all_digits(ddmmyy) || (rest.size() > dash + 7 && rest[dash + 7] != '-')) return std::nullopt;

  ExactReading r;
  r.source = std::string(kSourceQr);
  r.origin = "the TicketBAI QR code";
  r.vat_number = tax_id(nif);
  r.invoice_date =
      Date::from_ymd(2000 + to_int(ddmmyy.substr(4, 2)), to_int(ddmmyy.substr(2, 2)), to_int(ddmmyy.substr(0, 2)));
  const std::string joined = series && !series->empty() ? *series + "-" + *number : *number;
  r.invoice_number = field_text(joined, 60);
  r.total_amount = plain_amount(*total);
  if (!r.vat_number || !r.invoice_number || !r.invoice_date || !r.total_amount) return std::nullopt;
  return r;
}

// ------------------------------------------------------------------ cross-industry invoice

constexpr std::string_view kRsm = "urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100";
constexpr std::string_view kRam = "urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:100";
constexpr std::string_view kUdt = "urn:un:unece:uncefact:data:standard:UnqualifiedDataType:100";
constexpr char kNsSeparator = '\x01';

// The elements read, as a tree of steps from the root: each step is a namespace key and a local
// name, whatever prefix the document uses for the namespace. An element off this tree is only
// walked through, however deep its content goes.
enum class Node : std::uint8_t {
  outside,  // the document itself, above the root element
  root,
  document,
  doc_id,
  issue,
  issue_text,
  transaction,
  agreement,
  seller,
  seller_name,
  seller_tax,
  seller_tax_id,
  settlement,
  currency,
  terms,
  due,
  due_text,
  sums,
  basis,
  tax_total,
  grand_total,
};

enum class Ns : std::uint8_t { rsm, ram, udt, other };

struct Step {
  Node parent;
  Ns ns;
  std::string_view local;
  Node child;
};

constexpr Step kSteps[] = {
    {Node::outside, Ns::rsm, "CrossIndustryInvoice", Node::root},
    {Node::root, Ns::rsm, "ExchangedDocument", Node::document},
    {Node::document, Ns::ram, "ID", Node::doc_id},
    {Node::document, Ns::ram, "IssueDateTime", Node::issue},
    {Node::issue, Ns::udt, "DateTimeString", Node::issue_text},
    {Node::root, Ns::rsm, "SupplyChainTradeTransaction", Node::transaction},
    {Node::transaction, Ns::ram, "ApplicableHeaderTradeAgreement", Node::agreement},
    {Node::agreement, Ns::ram, "SellerTradeParty", Node::seller},
    {Node::seller, Ns::ram, "Name", Node::seller_name},
    {Node::seller, Ns::ram, "SpecifiedTaxRegistration", Node::seller_tax},
    {Node::seller_tax, Ns::ram, "ID", Node::seller_tax_id},
    {Node::transaction, Ns::ram, "ApplicableHeaderTradeSettlement", Node::settlement},
    {Node::settlement, Ns::ram, "InvoiceCurrencyCode", Node::currency},
    {Node::settlement, Ns::ram, "SpecifiedTradePaymentTerms", Node::terms},
    {Node::terms, Ns::ram, "DueDateDateTime", Node::due},
    {Node::due, Ns::udt, "DateTimeString", Node::due_text},
    {Node::settlement, Ns::ram, "SpecifiedTradeSettlementHeaderMonetarySummation", Node::sums},
    {Node::sums, Ns::ram, "TaxBasisTotalAmount", Node::basis},
    {Node::sums, Ns::ram, "TaxTotalAmount", Node::tax_total},
    {Node::sums, Ns::ram, "GrandTotalAmount", Node::grand_total},
};

// The elements whose text is a field.
bool has_field(Node n) {
  switch (n) {
    case Node::doc_id:
    case Node::issue_text:
    case Node::seller_name:
    case Node::seller_tax_id:
    case Node::currency:
    case Node::due_text:
    case Node::basis:
    case Node::tax_total:
    case Node::grand_total:
      return true;
    default:
      return false;
  }
}

// An invoice is a few levels deep; nesting far beyond that is no invoice, and the parser's own
// stack grows with every open element.
constexpr std::size_t kMaxDepth = 256;

struct CiiState {
  XML_Parser parser = nullptr;
  // The open elements on the tree of steps; below the first element off it only a count is kept,
  // so each tag costs the same at any depth.
  std::vector<Node> known{Node::outside};
  std::size_t unknown_depth = 0;
  std::size_t depth = 0;
  bool too_deep = false;
  std::string text;  // character data of the innermost element
  bool capture = false;
  bool is_invoice = false;
  std::string attr_format, attr_scheme, attr_currency;
  std::string currency;
  std::vector<std::pair<std::string, std::string>> tax_totals;  // (currency, amount text)
  std::optional<std::string> doc_id, issue_date, seller_name, seller_vat, due_date, basis, grand_total;
};

// The element of the tree that `qualified` (expat's "<namespace URI><separator><local name>")
// names below `parent`; Node::outside when it is off the tree.
Node step(Node parent, std::string_view qualified) {
  const auto sep = qualified.find(kNsSeparator);
  if (sep == std::string_view::npos) return Node::outside;
  const std::string_view uri = qualified.substr(0, sep);
  const std::string_view local = qualified.substr(sep + 1);
  const Ns ns = uri == kRsm ? Ns::rsm : uri == kRam ? Ns::ram : uri == kUdt ? Ns::udt : Ns::other;
  for (const Step& s : kSteps) {
    if (s.parent == parent && s.ns == ns && s.local == local) return s.child;
  }
  return Node::outside;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& st = *static_cast<CiiState*>(data);
  if (++st.depth > kMaxDepth) {
    st.too_deep = true;
    XML_StopParser(st.parser, XML_FALSE);
    return;
  }
  st.capture = false;
  st.text.clear();
  st.attr_format.clear();
  st.attr_scheme.clear();
  st.attr_currency.clear();
  if (st.unknown_depth > 0) {
    ++st.unknown_depth;
    return;
  }
  const Node child = step(st.known.back(), name);
  if (st.known.size() == 1) st.is_invoice = child == Node::root;
  if (child == Node::outside) {
    st.unknown_depth = 1;
    return;
  }
  st.known.push_back(child);
  st.capture = has_field(child);
  if (!st.capture) return;
  for (int i = 0; attrs[i] && attrs[i + 1]; i += 2) {
    const std::string_view key = attrs[i];
    if (key == "format") st.attr_format = attrs[i + 1];
    if (key == "schemeID") st.attr_scheme = attrs[i + 1];
    if (key == "currencyID") st.attr_currency = attrs[i + 1];
  }
}

void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  auto& st = *static_cast<CiiState*>(data);
  // A field is short; a huge text node is no field of an invoice.
  if (st.capture && st.text.size() < 4096) st.text.append(s, static_cast<std::size_t>(len));
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto& st = *static_cast<CiiState*>(data);
  --st.depth;
  if (st.unknown_depth > 0) {
    --st.unknown_depth;
  } else {
    if (st.capture) {
      std::string value = trim(st.text);
      auto first = [&](std::optional<std::string>& slot) {
        if (!slot) slot = value;
      };
      switch (st.known.back()) {
        case Node::doc_id:
          first(st.doc_id);
          break;
        case Node::issue_text:
          if (st.attr_format == "102") first(st.issue_date);
          break;
        case Node::seller_name:
          first(st.seller_name);
          break;
        case Node::seller_tax_id:
          if (st.attr_scheme == "VA") first(st.seller_vat);
          break;
        case Node::currency:
          if (st.currency.empty()) st.currency = value;
          break;
        case Node::due_text:
          if (st.attr_format == "102") first(st.due_date);
          break;
        case Node::basis:
          first(st.basis);
          break;
        case Node::tax_total:
          st.tax_totals.emplace_back(st.attr_currency, value);
          break;
        case Node::grand_total:
          first(st.grand_total);
          break;
        default:
          break;
      }
    }
    st.known.pop_back();
  }
  st.capture = false;
  st.text.clear();
}

// Invoices never declare a document type; one here can only be an entity-expansion attack.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& st = *static_cast<CiiState*>(data);
  st.is_invoice = false;
  XML_StopParser(st.parser, XML_FALSE);
}

std::optional<Date> date_102(const std::optional<std::string>& text) {
  if (!text || text->size() != 8 || !all_digits(*text)) return std::nullopt;
  return Date::from_ymd(to_int(text->substr(0, 4)), to_int(text->substr(4, 2)), to_int(text->substr(6, 2)));
}

// An XML amount: plain decimal text; zero is a value here (a tax total of 0.00 is stated).
std::optional<Money> xml_amount(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  try {
    return Money::parse(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool ascii_iends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && to_lower(s.substr(s.size() - suffix.size())) == suffix;
}

std::string money_text(const Money& m) {
  return m.to_string();
}

}  // namespace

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
  if (t.size() > 4096) return std::nullopt;
  const auto q = t.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view path = std::string_view(t).substr(0, q);
  std::string_view query = std::string_view(t).substr(q + 1);
  if (const auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  if (!path.starts_with("https://") && !path.starts_with("http://")) return std::nullopt;
  while (path.ends_with('/')) path.remove_suffix(1);
  const auto pairs = query_pairs(query);
  if (ascii_iends_with(path, "/validarqr") || ascii_iends_with(path, "/validarqrnoverifactu")) {
    return parse_verification_url(pairs);
  }
  bool ambiguous = false;
  const auto id = query_value(pairs, "id", ambiguous);
  if (id && id->starts_with("TBAI-")) return parse_basque_code(pairs);
  return std::nullopt;
}

std::vector<ExactReading> tax_readings(const std::vector<std::string>& codes) {
  std::vector<ExactReading> out;
  for (const auto& code : codes) {
    if (auto r = parse_tax_qr(code)) out.push_back(std::move(*r));
  }
  return out;
}

bool text_announces_tax_code(std::string_view text) {
  static const Regex re(R"(\bQR\b|VERI\*?FACTU|\bTBAI\b|TicketBAI)", RegexFlags::kCaseless);
  return re.contains(text);
}

std::optional<ExactReading> parse_cii_invoice(std::string_view xml, std::string origin) {
  if (xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  CiiState st;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(
      XML_ParserCreateNS(nullptr, kNsSeparator), &XML_ParserFree);
  if (!parser) return std::nullopt;
  st.parser = parser.get();
  XML_SetUserData(parser.get(), &st);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK) {
    if (st.too_deep) {
      exact_log()->debug("{} nests its elements deeper than {} levels", origin, kMaxDepth);
    } else {
      exact_log()->debug("{} is not well-formed XML: {}", origin, XML_ErrorString(XML_GetErrorCode(parser.get())));
    }
    return std::nullopt;
  }
  if (!st.is_invoice) return std::nullopt;

  ExactReading r;
  r.source = std::string(kSourceXml);
  r.origin = std::move(origin);
  if (st.seller_name) r.company_name = field_text(*st.seller_name, 200);
  if (st.seller_vat) r.vat_number = tax_id(*st.seller_vat);
  if (st.doc_id) r.invoice_number = field_text(*st.doc_id, 60);
  r.invoice_date = date_102(st.issue_date);
  r.due_date = date_102(st.due_date);
  r.amount_excl_vat = xml_amount(st.basis);
  r.total_amount = xml_amount(st.grand_total);
  if (r.total_amount && r.total_amount->is_zero()) r.total_amount.reset();
  // The tax total in the invoice's currency: a document may state it a second time in the
  // currency of the tax accounting.
  for (const auto& [currency, amount] : st.tax_totals) {
    if (currency.empty() || st.currency.empty() || currency == st.currency) {
      r.vat_amount = xml_amount(amount);
      break;
    }
  }
  return r;
}

std::vector<ExactReading> read_embedded_invoices(const fs::path& pdf, const OcrOptions& tools) {
  constexpr std::size_t kMaxAttachmentBytes = 16 * 1024 * 1024;
  std::vector<ExactReading> out;
  quiet_poppler_messages();
  // Listing reads only the PDF's dictionaries; the streams stay packed until pdfdetach unpacks
  // one, outside this process and within its bound.
  struct Listed {
    std::string mime;
    long long declared_size = -1;
  };
  std::vector<Listed> listed;
  try {
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
    if (!doc || doc->is_locked() || !doc->has_embedded_files()) return out;
    for (poppler::embedded_file* file : doc->embedded_files()) {
      Listed l;
      if (file && file->is_valid()) {
        l.mime = to_lower(file->mime_type());
        l.declared_size = file->size();
      }
      listed.push_back(std::move(l));
    }
  } catch (const std::exception& e) {
    exact_log()->warn("Could not read the attachments of {}: {}", pdf.string(), e.what());
    return out;
  }
  if (listed.empty()) return out;

  const std::string wanted =
      tools.poppler_path.empty() ? std::string("pdfdetach") : (fs::path(tools.poppler_path) / "pdfdetach").string();
  const auto pdfdetach = find_executable(wanted);
  if (!pdfdetach) {
    exact_log()->warn("The XML attachments of {} are not read: {} not found", pdf.string(), wanted);
    return out;
  }
  auto run = [&](std::vector<std::string> args, std::uint64_t max_file_bytes) {
    ProcessSpec job;
    job.argv = {pdfdetach->string()};
    job.argv.insert(job.argv.end(), args.begin(), args.end());
    job.argv.push_back(pdf.string());
    job.timeout = tools.tool_timeout;
    job.capture_stdout = true;
    job.max_file_bytes = max_file_bytes;
    return run_process(job);
  };
  // pdfdetach's numbers and names, in its own decoding of the names: "<n>: <name>" a line.
  const ProcessResult list = run({"-list", "-enc", "UTF-8"}, 1);
  if (!list.ok()) {
    exact_log()->warn("The XML attachments of {} are not read: {}", pdf.string(), list.describe("pdfdetach"));
    return out;
  }
  std::vector<std::pair<int, std::string>> entries;
  std::size_t begin = 0;
  while (begin < list.stdout_text.size()) {
    std::size_t end = list.stdout_text.find('\n', begin);
    if (end == std::string::npos) end = list.stdout_text.size();
    const std::string_view line(list.stdout_text.data() + begin, end - begin);
    begin = end + 1;
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos || !all_digits(line.substr(0, colon)) || colon > 9) continue;
    entries.emplace_back(std::stoi(std::string(line.substr(0, colon))), to_valid_utf8(line.substr(colon + 2)));
  }
  // Poppler's list and pdfdetach's agree on the order of the document's own attachments; only
  // when they agree on the count are the types and declared sizes of the first taken as the
  // second's.
  const bool same_list = entries.size() == listed.size();
  try {
    TempDir work(tools.temp_parent, "fenra-attachment-");
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& [number, name] = entries[i];
      const bool xml_type = same_list && listed[i].mime.find("xml") != std::string::npos;
      if (!ascii_iends_with(name, ".xml") && !xml_type) continue;
      if (same_list && listed[i].declared_size > static_cast<long long>(kMaxAttachmentBytes)) continue;
      const fs::path target = work.path() / ("attachment-" + std::to_string(number) + ".xml");
      // One byte past the bound tells "too large" from "exactly at the bound".
      const ProcessResult saved =
          run({"-save", std::to_string(number), "-o", target.string()}, kMaxAttachmentBytes + 1);
      std::error_code ec;
      const auto size = fs::file_size(target, ec);
      if (!saved.ok() || ec || size > kMaxAttachmentBytes) {
        exact_log()->warn("The XML attachment {} of {} is not read: {}", name, pdf.string(),
                          !ec && size > kMaxAttachmentBytes ? std::string("it unpacks to more than 16 MiB")
                                                            : saved.describe("pdfdetach"));
        fs::remove(target, ec);
        continue;
      }
      std::ifstream in(target, std::ios::binary);
      const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      fs::remove(target, ec);
      auto reading = parse_cii_invoice(data, "the XML attachment " + name);
      if (reading) out.push_back(std::move(*reading));
    }
  } catch (const std::exception& e) {
    exact_log()->warn("Could not read the attachments of {}: {}", pdf.string(), e.what());
  }
  return out;
}

bool ExactFields::any() const {
  return company_name.value || vat_number.value || invoice_number.value || invoice_date.value || due_date.value ||
         total_amount.value || amount_excl_vat.value || vat_amount.value;
}

namespace {

template <typename T, typename Same, typename Show>
void merge_field(ExactValue<T>& into, const std::vector<ExactReading>& readings, std::optional<T> ExactReading::*member,
                 std::string_view field, Same same, Show show, std::vector<std::string>& warnings) {
  const ExactReading* first = nullptr;
  for (const auto& r : readings) {
    const auto& v = r.*member;
    if (!v) continue;
    if (!first) {
      first = &r;
      into.value = v;
      into.source = r.source;
      continue;
    }
    if (!into.conflict && !same(*(first->*member), *v)) {
      into.conflict = true;
      warnings.push_back("The exact sources disagree on " + std::string(field) + ": " + show(*(first->*member)) +
                         " in " + first->origin + ", " + show(*v) + " in " + r.origin +
                         "; neither was taken, please check");
    }
  }
  if (into.conflict) {
    into.value.reset();
    into.source.clear();
  }
}

}  // namespace

ExactFields merge_exact_readings(const std::vector<ExactReading>& readings, const std::set<std::string>& ignore_vat) {
  ExactFields out;
  std::set<std::string> own;
  for (const auto& entry : ignore_vat) {
    const std::string up = to_upper(trim(entry));
    if (up.empty()) continue;
    own.insert(up);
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
      r.vat_number.reset();
    }
  }
  auto same_text = [](const std::string& a, const std::string& b) { return trim(a) == trim(b); };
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
  return out;
}

}  // namespace fenra
