/*
 * Turns an e-invoice in cross-industry, UBL or Facturae XML into one EInvoice, and an EInvoice
 * into plain text. parse_einvoice() lets expat fill a flat list of elements through the callbacks,
 * which keep just the names in kNames; Tree then answers path lookups on that list. The root's
 * namespace and name pick one of three readers, which fill the same fields from their own paths.
 * Missing values travel as nullopt or empty text rather than as errors, so a sparse document still
 * gives a partial result, unless read_something() finds too little in it.
 */
#include "app/formats/einvoice/einvoice.hpp"

#include <expat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <iterator>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "app/util/text.hpp"

namespace fenra {

namespace {

// ------------------------------------------------------------------ a bounded element tree

// Invoices are a dozen levels deep; notes and extensions may nest markup of their own, which is
// passed over but still counted, as expat keeps every open element.
constexpr int kMaxDepth = 256;
// A thousand lines of forty elements each, with room to spare; an embedded attachment is one
// element, whatever its size.
constexpr std::size_t kMaxElements = 200000;
// No field of an invoice is longer; a base64 attachment is cut here and never read.
constexpr std::size_t kMaxTextBytes = 4096;
// U+0001 cannot occur in an XML 1.0 document, so the first one in a name from expat is sure to be
// the border between namespace and local name.
constexpr char kNsSeparator = '\x01';
constexpr std::uint16_t kNoName = 0xFFFF;

// The namespaces read, each standing for all versions of its standard that share the names.
enum class Ns : std::uint8_t {
  none,  // an element without namespace (Facturae's content)
  rsm,   // the root of a cross-industry invoice, or of its ZUGFeRD 1.0 forerunner
  ram,
  udt,
  ubl_invoice,
  ubl_credit_note,
  cac,
  cbc,
  facturae,
  dsig,
  other,
};

// Every local name a path below names; any other element is passed over with all it holds, so
// extensions, signatures and embedded attachments cost nothing however large they are.
constexpr std::string_view kNames[] = {
    "AccountingCustomerParty", "AccountingSupplierParty", "AdditionalStreetName", "Address", "AddressInSpain",
    "ApplicableHeaderTradeAgreement", "ApplicableHeaderTradeSettlement", "ApplicableSupplyChainTradeAgreement",
    "ApplicableSupplyChainTradeSettlement", "Batch", "BilledQuantity", "BuyerParty", "BuyerTradeParty",
    "ChargeAmount", "CityName", "CompanyID", "CorporateName", "Corrective", "Country", "CountryCode", "CountryID",
    "CreditNote", "CreditNoteLine", "CreditNoteTypeCode", "CreditedQuantity", "CrossIndustryDocument",
    "CrossIndustryInvoice", "DateTimeString", "Description", "DocumentCurrencyCode", "DueDate", "DueDateDateTime",
    "DuePayableAmount", "ExchangedDocument", "Facturae", "FileHeader", "FirstSurname", "GrandTotalAmount",
    "GrossAmount", "HeaderExchangedDocument", "ID", "IdentificationCode", "IncludedSupplyChainTradeLineItem",
    "Individual", "Installment", "InstallmentDueDate", "Invoice", "InvoiceClass", "InvoiceCurrencyCode",
    "InvoiceHeader", "InvoiceIssueData", "InvoiceLine", "InvoiceNumber", "InvoiceSeriesCode", "InvoiceTotal",
    "InvoiceTotals", "InvoiceTypeCode", "InvoicedQuantity", "Invoices", "IssueDate", "IssueDateTime", "Item",
    "ItemDescription", "Items", "LegalEntity", "LegalMonetaryTotal", "LineExtensionAmount", "LineOne",
    "LineTotalAmount", "LineTwo", "Name", "NetPriceProductTradePrice", "Object", "OverseasAddress", "Parties",
    "Party", "PartyLegalEntity", "PartyName", "PartyTaxScheme", "PayableAmount", "PaymentDetails", "PaymentDueDate",
    "PaymentMeans", "PaymentTerms", "PostCode", "PostCodeAndTown", "PostalAddress", "PostalTradeAddress",
    "PostalZone", "PostcodeCode", "Price", "PriceAmount", "Province", "Quantity", "RegistrationName", "SchemaVersion",
    "SecondSurname", "SellerParty", "SellerTradeParty", "Signature", "SpecifiedLegalOrganization",
    "SpecifiedLineTradeAgreement", "SpecifiedLineTradeDelivery", "SpecifiedLineTradeSettlement",
    "SpecifiedSupplyChainTradeAgreement", "SpecifiedSupplyChainTradeDelivery", "SpecifiedSupplyChainTradeSettlement",
    "SpecifiedSupplyChainTradeTransaction", "SpecifiedTaxRegistration", "SpecifiedTradePaymentTerms",
    "SpecifiedTradeProduct", "SpecifiedTradeSettlementHeaderMonetarySummation",
    "SpecifiedTradeSettlementLineMonetarySummation", "SpecifiedTradeSettlementMonetarySummation", "StreetName",
    "SupplyChainTradeTransaction", "TaxAmount", "TaxBasisTotalAmount", "TaxExclusiveAmount", "TaxIdentification",
    "TaxIdentificationNumber", "TaxInclusiveAmount", "TaxScheme", "TaxTotal", "TaxTotalAmount", "TotalCost",
    "TotalExecutableAmount", "TotalGrossAmountBeforeTaxes", "TotalOutstandingAmount", "TotalTaxOutputs",
    "TotalTaxesWithheld", "Town", "TradeName", "TradingBusinessName", "TypeCode", "UnitPriceWithoutTax",
};

// The map is built once, on the first call, and its keys point at the literals of kNames. A path
// naming an element that is absent from kNames can never match, as on_start() drops the element
// before it reaches the tree; a new path therefore needs its names added there.
std::uint16_t name_index(std::string_view local) {
  static const std::unordered_map<std::string_view, std::uint16_t> index = [] {
    std::unordered_map<std::string_view, std::uint16_t> m;
    for (std::size_t i = 0; i < std::size(kNames); ++i) m.emplace(kNames[i], static_cast<std::uint16_t>(i));
    return m;
  }();
  const auto it = index.find(local);
  return it == index.end() ? kNoName : it->second;
}

// One kept element. Children are positions in the same flat vector, not pointers, because the
// vector moves its contents as it grows. text holds the element's own characters alone; those of a
// child go to the child.
struct Element {
  Ns ns = Ns::other;
  std::uint16_t name = 0;  // index into kNames
  std::string text;
  std::string attr;  // the one attribute read: format, schemeID, currencyID or unitCode
  std::vector<std::uint32_t> children;

  std::string_view local() const { return kNames[name]; }
};

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool contains_caseless(std::string_view s, std::string_view word) {
  return to_lower(s).find(word) != std::string::npos;
}

// The cross-industry and ZUGFeRD names are compared by prefix, so a version suffix such as the 100
// in CrossIndustryInvoice:100 does not matter, whereas the UBL names must match to the end. A
// known family with an unknown rest gives other at once.
Ns namespace_of(std::string_view uri) {
  if (uri.empty()) return Ns::none;
  constexpr std::string_view kUnece = "urn:un:unece:uncefact:data:standard:";
  if (starts_with(uri, kUnece)) {
    const std::string_view rest = uri.substr(kUnece.size());
    if (starts_with(rest, "CrossIndustryInvoice:")) return Ns::rsm;
    if (starts_with(rest, "ReusableAggregateBusinessInformationEntity:")) return Ns::ram;
    if (starts_with(rest, "UnqualifiedDataType:")) return Ns::udt;
    return Ns::other;
  }
  if (starts_with(uri, "urn:ferd:CrossIndustryDocument:invoice:")) return Ns::rsm;
  constexpr std::string_view kUbl = "urn:oasis:names:specification:ubl:schema:xsd:";
  if (starts_with(uri, kUbl)) {
    const std::string_view rest = uri.substr(kUbl.size());
    if (rest == "Invoice-2") return Ns::ubl_invoice;
    if (rest == "CreditNote-2") return Ns::ubl_credit_note;
    if (rest == "CommonAggregateComponents-2") return Ns::cac;
    if (rest == "CommonBasicComponents-2") return Ns::cbc;
    return Ns::other;
  }
  if (uri == "http://www.w3.org/2000/09/xmldsig#") return Ns::dsig;
  // 3.2 and 3.2.1 under facturae.es, 3.2.2 under facturae.gob.es.
  if (contains_caseless(uri, "facturae")) return Ns::facturae;
  return Ns::other;
}

// Shared by the callbacks through expat's user data. While parsing goes on, depth equals
// open.size() plus skipping: a start tag raises one of the two and its end tag lowers the same
// one. open is the stack of kept elements, as positions in elements.
struct ParseState {
  XML_Parser parser = nullptr;
  std::vector<Element> elements;
  std::vector<std::uint32_t> open;
  int depth = 0;
  int skipping = 0;     // depth inside an element passed over, 0 when none
  bool failed = false;  // a bound was passed or a document type declared
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
  auto& st = *static_cast<ParseState*>(data);
  // Depth is tested before the skipping branch, so nesting inside a passed-over element is limited
  // as well. The element bound counts stored elements only. failed is set beside the stop so that
  // parse_tree() discards what was gathered so far.
  if (++st.depth > kMaxDepth || st.elements.size() >= kMaxElements) {
    st.failed = true;
    XML_StopParser(st.parser, XML_FALSE);
    return;
  }
  // Inside a passed-over element even known names are ignored: an unknown element holding an
  // Invoice takes skipping from 1 to 2 and back to 0 without storing anything.
  if (st.skipping > 0) {
    ++st.skipping;
    return;
  }
  const std::string_view qualified(name);
  const auto sep = qualified.find(kNsSeparator);
  const std::string_view local = sep == std::string_view::npos ? qualified : qualified.substr(sep + 1);
  const std::uint16_t index = name_index(local);
  // This covers the root too: with an unknown root nothing is stored, and parse_tree() returns an
  // empty list.
  if (index == kNoName) {
    st.skipping = 1;
    return;
  }
  Element e;
  e.ns = sep == std::string_view::npos ? Ns::none : namespace_of(qualified.substr(0, sep));
  e.name = index;
  // expat passes names and values in turn, closed by a null pointer. The first of the four keys
  // found wins, and its value is cut to 64 bytes.
  for (int i = 0; attrs[i] && attrs[i + 1]; i += 2) {
    const std::string_view key = attrs[i];
    if (key == "format" || key == "schemeID" || key == "currencyID" || key == "unitCode") {
      e.attr = std::string(std::string_view(attrs[i + 1]).substr(0, 64));
      break;
    }
  }
  // Taken before the push, so it is the index the new element will get. Parents are stored before
  // their children and siblings in document order; Tree::all() depends on that for the order of
  // its results.
  const auto at = static_cast<std::uint32_t>(st.elements.size());
  if (!st.open.empty()) st.elements[st.open.back()].children.push_back(at);
  st.elements.push_back(std::move(e));
  st.open.push_back(at);
}

// Mirrors on_start(): an end tag belongs to a passed-over element as long as skipping is above 0,
// and only otherwise closes the top of open.
void XMLCALL on_end(void* data, const XML_Char*) {
  auto& st = *static_cast<ParseState*>(data);
  --st.depth;
  if (st.skipping > 0) {
    --st.skipping;
    return;
  }
  if (!st.open.empty()) st.open.pop_back();
}

// expat may deliver one text in several pieces, so each is appended. With 4000 bytes held and 200
// arriving, 96 are taken and the rest is dropped.
void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  auto& st = *static_cast<ParseState*>(data);
  if (st.skipping > 0 || st.open.empty() || len <= 0) return;
  std::string& text = st.elements[st.open.back()].text;
  if (text.size() < kMaxTextBytes) {
    text.append(s, std::min(static_cast<std::size_t>(len), kMaxTextBytes - text.size()));
  }
}
// Invoices never declare a document type; one here can only be an entity-expansion attack.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto& st = *static_cast<ParseState*>(data);
  st.failed = true;
  XML_StopParser(st.parser, XML_FALSE);
}

// The elements of a well-formed document in document order (the root first); empty when it is
// not well-formed or passes a bound.
std::vector<Element> parse_tree(std::string_view xml) {
  if (xml.empty() || xml.size() > kMaxEInvoiceBytes) return {};
  ParseState st;
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> parser(
      XML_ParserCreateNS(nullptr, kNsSeparator), &XML_ParserFree);
  if (!parser) return {};
  st.parser = parser.get();
  XML_SetUserData(parser.get(), &st);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // The whole document goes in as one final chunk, so an element left open at the end counts as an
  // error.
  const bool ok = XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  if (!ok || st.failed || st.elements.empty()) return {};
  return std::move(st.elements);
}

// ------------------------------------------------------------------ paths

// A path is steps separated by "/", each step one or more "prefix:Local" names separated by "|"
// (any of them matches). The prefixes name the namespaces above; a name without one has none.
struct Name {
  Ns ns;
  std::string_view local;
};

// Takes one alternative, without any | in it. A prefix missing from this list gives Ns::other, so
// a new prefix has to be added here before a path can use it.
Name name_of(std::string_view step) {
  const auto colon = step.find(':');
  if (colon == std::string_view::npos) return {Ns::none, step};
  const std::string_view prefix = step.substr(0, colon);
  const Ns ns = prefix == "rsm"   ? Ns::rsm
                : prefix == "ram" ? Ns::ram
                : prefix == "udt" ? Ns::udt
                : prefix == "cac" ? Ns::cac
                : prefix == "cbc" ? Ns::cbc
                                  : Ns::other;
  return {ns, step.substr(colon + 1)};
}

// Tries the alternatives from left to right. The last one has no | after it, so its end is set to
// the end of the step; begin then becomes size + 1, which stops the loop.
bool step_matches(const Element& e, std::string_view step) {
  std::size_t begin = 0;
  while (begin <= step.size()) {
    auto end = step.find('|', begin);
    if (end == std::string_view::npos) end = step.size();
    const Name n = name_of(step.substr(begin, end - begin));
    if (e.ns == n.ns && e.local() == n.local) return true;
    begin = end + 1;
  }
  return false;
}

class Tree {
 public:
  explicit Tree(std::vector<Element> elements) : e_(std::move(elements)) {}

  bool empty() const { return e_.empty(); }
  const Element& at(std::uint32_t i) const { return e_[i]; }

  // Every element the path reaches from `from`, in document order.
  std::vector<std::uint32_t> all(std::uint32_t from, std::string_view path) const {
    // Replaces the set of reached elements step by step. The path is cut at / first and each step
    // at | afterwards, so a|b/c means a or b, then c. The first step is matched against the
    // children of from, not against from itself, and an empty path finds nothing.
    std::vector<std::uint32_t> current{from};
    std::size_t begin = 0;
    while (begin <= path.size() && !current.empty()) {
      auto end = path.find('/', begin);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view step = path.substr(begin, end - begin);
      std::vector<std::uint32_t> next;
      for (std::uint32_t c : current) {
        for (std::uint32_t k : e_[c].children) {
          if (step_matches(e_[k], step)) next.push_back(k);
        }
      }
      current = std::move(next);
      begin = end + 1;
    }
    return current;
  }

  std::optional<std::uint32_t> first(std::optional<std::uint32_t> from, std::string_view path) const {
    // A missing start passes through as missing, so the readers can chain lookups without testing
    // each result.
    if (!from) return std::nullopt;
    const auto found = all(*from, path);
    if (found.empty()) return std::nullopt;
    return found.front();
  }

  // The text of the first element the path reaches, blanks collapsed; empty when none.
  std::string text(std::optional<std::uint32_t> from, std::string_view path, std::size_t max_chars = 200) const {
    // Only the first element reached is looked at; when its text is blank, later matches are not
    // tried.
    const auto found = first(from, path);
    return found ? clean(e_[*found].text, max_chars) : std::string();
  }

  // Blanks (line breaks and tabs included) collapsed to one, other control characters dropped,
  // cut to `max_chars` characters.
  static std::string clean(std::string_view raw, std::size_t max_chars) {
    // Works on code points, so the cut cannot fall inside a UTF-8 sequence. A blank is only
    // remembered, and written when the next visible character comes, which drops blanks at both
    // ends: a tab, A, two line breaks and B become A, one space and B.
    std::u32string out;
    bool blank = false;
    for (char32_t c : to_code_points(raw)) {
      if (is_space(c) || c == U'\t' || c == U'\n' || c == U'\r') {
        blank = !out.empty();
        continue;
      }
      if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
      if (blank) out.push_back(U' ');
      blank = false;
      if (out.size() >= max_chars) break;
      out.push_back(c);
    }
    return to_utf8(out);
  }

 private:
  std::vector<Element> e_;
};

// ------------------------------------------------------------------ values

std::optional<Money> amount_of(std::string_view text) {
  const std::string t = trim(text);
  // tax_in_currency() passes raw element text, which may run to kMaxTextBytes, so the length is
  // checked before parsing. Empty text gives no amount, which is not the same as zero.
  if (t.empty() || t.size() > 40) return std::nullopt;
  try {
    return Money::parse(t);
  } catch (const std::exception&) {
    // Beyond twelve digits: no amount a register can hold.
    return std::nullopt;
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits alone and does no overflow check; its callers pass at most four.
int to_int(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

// "20240315" (format 102, the only one invoices use for a day).
std::optional<Date> date_102(std::string_view text, std::string_view format) {
  const std::string t = trim(text);
  // A missing format is taken as 102. The eight-digit test comes before the cuts, so the three
  // substr calls find their digits: 2024, 03 and 15 for 20240315.
  if ((!format.empty() && format != "102") || t.size() != 8 || !all_digits(t)) return std::nullopt;
  return Date::from_ymd(to_int(t.substr(0, 4)), to_int(t.substr(4, 2)), to_int(t.substr(6, 2)));
}

// "2024-03-15", optionally with a time zone ("2024-03-15Z", "2024-03-15+01:00").
std::optional<Date> date_iso(std::string_view text) {
  const std::string t = trim(text);
  if (t.size() < 10) return std::nullopt;
  // The character after the day must open a time zone, so 2024-03-15T10:00 is refused although its
  // length fits.
  if (t.size() > 10 && t[10] != 'Z' && t[10] != '+' && t[10] != '-') return std::nullopt;
  // Ten characters for the day plus six for an offset such as +01:00.
  if (t.size() > 16) return std::nullopt;
  return Date::from_iso(std::string_view(t).substr(0, 10));
}

std::string upper_code(std::string_view text) {
  // Gives three capital letters or nothing: eur becomes EUR, while Euro becomes empty. An empty
  // result stands for an unknown currency.
  std::string t = to_upper(Tree::clean(text, 8));
  return t.size() == 3 && std::all_of(t.begin(), t.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) ? t
                                                                                                         : std::string();
}

// UNTDID 1001 codes of documents that credit rather than charge.
bool credit_type_code(std::string_view code) {
  static constexpr std::array<std::string_view, 11> kCredit = {"381", "396", "81",  "83",  "261", "262",
                                                               "296", "308", "420", "458", "532"};
  const std::string t = trim(code);
  return std::find(kCredit.begin(), kCredit.end(), t) != kCredit.end();
}

// Empty parts leave no separator behind: a street, an empty second line and a town joined by a
// comma and a space give "street, town".
std::string join_nonempty(std::initializer_list<std::string> parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// A tax total in the invoice's currency: a document may state it a second time in the currency of
// the tax accounting.
std::optional<Money> tax_in_currency(const Tree& t, const std::vector<std::uint32_t>& totals,
                                     const std::string& currency) {
  // Takes the first total that fits and stops there, even when its text is no amount. In a EUR
  // invoice with a USD total ahead of the EUR one, the first is passed over and the second
  // returned. When the currency of the total or of the invoice is unknown, the total is accepted
  // as it stands.
  for (std::uint32_t i : totals) {
    const Element& e = t.at(i);
    const std::string cur = to_upper(trim(e.attr));
    if (cur.empty() || currency.empty() || cur == currency) return amount_of(e.text);
  }
  return std::nullopt;
}

// line_count goes on past the cap, so line_count greater than lines.size() tells that lines were
// left out.
void add_line(EInvoice& inv, EInvoiceLine line) {
  ++inv.line_count;
  if (inv.lines.size() < kMaxEInvoiceLines) inv.lines.push_back(std::move(line));
}

// A value of 10 with the unit C62 gives "10 C62". A unit without a value gives an empty text.
std::string quantity_text(const Tree& t, std::optional<std::uint32_t> q) {
  if (!q) return {};
  const std::string value = Tree::clean(t.at(*q).text, 40);
  const std::string unit = Tree::clean(t.at(*q).attr, 12);
  return value.empty() || unit.empty() ? value : value + " " + unit;
}

// ------------------------------------------------------------------ cross-industry invoice

EInvoiceParty cii_party(const Tree& t, std::optional<std::uint32_t> party) {
  EInvoiceParty p;
  if (!party) return p;
  p.name = t.text(party, "ram:Name");
  if (p.name.empty()) p.name = t.text(party, "ram:SpecifiedLegalOrganization/ram:TradingBusinessName");
  // VA marks the VAT number; any other scheme, a missing one included, counts as the tax number.
  // The first non-empty entry for each slot stays and later ones are ignored.
  for (std::uint32_t id : t.all(*party, "ram:SpecifiedTaxRegistration/ram:ID")) {
    const Element& e = t.at(id);
    const std::string scheme = to_upper(trim(e.attr));
    std::string& slot = scheme == "VA" ? p.vat_number : p.tax_number;
    if (slot.empty()) slot = Tree::clean(e.text, 40);
  }
  const auto address = t.first(party, "ram:PostalTradeAddress");
  p.address = join_nonempty({t.text(address, "ram:LineOne"), t.text(address, "ram:LineTwo"),
                             join_nonempty({t.text(address, "ram:PostcodeCode"), t.text(address, "ram:CityName")}, " "),
                             t.text(address, "ram:CountryID")},
                            ", ");
  return p;
}

// Reads both generations of the cross-industry invoice, which share their structure but not all
// element names; the paths with | list the names of both. syntax merely records which root was
// found, and a missing section leaves its fields empty.
EInvoice read_cii(const Tree& t, std::uint32_t root, EInvoiceSyntax syntax) {
  EInvoice inv;
  inv.syntax = syntax;
  const auto doc = t.first(root, "rsm:ExchangedDocument|rsm:HeaderExchangedDocument");
  inv.number = t.text(doc, "ram:ID", 60);
  inv.type_code = t.text(doc, "ram:TypeCode", 8);
  inv.credit_note = credit_type_code(inv.type_code);
  if (const auto issue = t.first(doc, "ram:IssueDateTime/udt:DateTimeString")) {
    inv.issue_date = date_102(t.at(*issue).text, trim(t.at(*issue).attr));
  }
  const auto tx = t.first(root, "rsm:SupplyChainTradeTransaction|rsm:SpecifiedSupplyChainTradeTransaction");
  const auto agreement = t.first(tx, "ram:ApplicableHeaderTradeAgreement|ram:ApplicableSupplyChainTradeAgreement");
  inv.seller = cii_party(t, t.first(agreement, "ram:SellerTradeParty"));
  inv.buyer = cii_party(t, t.first(agreement, "ram:BuyerTradeParty"));
  const auto settlement =
      t.first(tx, "ram:ApplicableHeaderTradeSettlement|ram:ApplicableSupplyChainTradeSettlement");
  // Must be set before the totals are read, since tax_in_currency() selects by it.
  inv.currency = upper_code(t.text(settlement, "ram:InvoiceCurrencyCode", 8));
  if (settlement) {
    // Several payment terms may carry a date; the first one that can be read is taken.
    for (std::uint32_t d : t.all(*settlement, "ram:SpecifiedTradePaymentTerms/ram:DueDateDateTime/udt:DateTimeString")) {
      inv.due_date = date_102(t.at(d).text, trim(t.at(d).attr));
      if (inv.due_date) break;
    }
  }
  const auto sums = t.first(settlement,
                            "ram:SpecifiedTradeSettlementHeaderMonetarySummation|"
                            "ram:SpecifiedTradeSettlementMonetarySummation");
  // Tree::all() needs a real position, unlike text() and first(), which accept a missing one.
  if (sums) {
    inv.net_total = amount_of(t.text(sums, "ram:TaxBasisTotalAmount", 40));
    inv.tax_total = tax_in_currency(t, t.all(*sums, "ram:TaxTotalAmount"), inv.currency);
    inv.grand_total = amount_of(t.text(sums, "ram:GrandTotalAmount", 40));
    inv.amount_due = amount_of(t.text(sums, "ram:DuePayableAmount", 40));
  }
  if (tx) {
    for (std::uint32_t item : t.all(*tx, "ram:IncludedSupplyChainTradeLineItem")) {
      EInvoiceLine line;
      line.description = t.text(item, "ram:SpecifiedTradeProduct/ram:Name", 300);
      // The | binds tighter than the /, so this means either delivery element, then BilledQuantity
      // inside it. The paths for unit price and amount below work the same way.
      line.quantity = quantity_text(
          t, t.first(item, "ram:SpecifiedLineTradeDelivery|ram:SpecifiedSupplyChainTradeDelivery/ram:BilledQuantity"));
      line.unit_price = t.text(item,
                               "ram:SpecifiedLineTradeAgreement|ram:SpecifiedSupplyChainTradeAgreement/"
                               "ram:NetPriceProductTradePrice/ram:ChargeAmount",
                               40);
      line.amount = amount_of(t.text(item,
                                     "ram:SpecifiedLineTradeSettlement|ram:SpecifiedSupplyChainTradeSettlement/"
                                     "ram:SpecifiedTradeSettlementLineMonetarySummation|"
                                     "ram:SpecifiedTradeSettlementMonetarySummation/ram:LineTotalAmount",
                                     40));
      add_line(inv, std::move(line));
    }
  }
  return inv;
}

// ------------------------------------------------------------------ UBL

EInvoiceParty ubl_party(const Tree& t, std::optional<std::uint32_t> party) {
  EInvoiceParty p;
  if (!party) return p;
  // The legal name is the seller's name of the European norm; the trading name stands in for it.
  p.name = t.text(party, "cac:PartyLegalEntity/cbc:RegistrationName");
  if (p.name.empty()) p.name = t.text(party, "cac:PartyName/cbc:Name");
  // Each PartyTaxScheme pairs a number with its scheme. An entry without a number is left out
  // before its scheme is looked at. VAT goes to vat_number and anything else, a missing scheme
  // included, to tax_number; the first one for each slot wins.
  for (std::uint32_t scheme : t.all(*party, "cac:PartyTaxScheme")) {
    const std::string id = t.text(scheme, "cbc:CompanyID", 40);
    if (id.empty()) continue;
    const bool vat = to_upper(t.text(scheme, "cac:TaxScheme/cbc:ID", 20)) == "VAT";
    std::string& slot = vat ? p.vat_number : p.tax_number;
    if (slot.empty()) slot = id;
  }
  const auto address = t.first(party, "cac:PostalAddress");
  p.address = join_nonempty({t.text(address, "cbc:StreetName"), t.text(address, "cbc:AdditionalStreetName"),
                             join_nonempty({t.text(address, "cbc:PostalZone"), t.text(address, "cbc:CityName")}, " "),
                             t.text(address, "cac:Country/cbc:IdentificationCode")},
                            ", ");
  return p;
}

EInvoice read_ubl(const Tree& t, std::uint32_t root) {
  EInvoice inv;
  inv.syntax = EInvoiceSyntax::ubl;
  // A CreditNote root makes it a credit note whatever its type code; an Invoice root still becomes
  // one through a code such as 381.
  const bool credit_document = t.at(root).ns == Ns::ubl_credit_note;
  inv.number = t.text(root, "cbc:ID", 60);
  inv.type_code = t.text(root, "cbc:InvoiceTypeCode|cbc:CreditNoteTypeCode", 8);
  inv.credit_note = credit_document || credit_type_code(inv.type_code);
  inv.issue_date = date_iso(t.text(root, "cbc:IssueDate", 30));
  // Tried in this order until one gives a readable date. Each path offers only its first match: if
  // that is no date, the next path is tried, not the next match.
  for (std::string_view path : {"cbc:DueDate", "cac:PaymentMeans/cbc:PaymentDueDate", "cac:PaymentTerms/cbc:PaymentDueDate"}) {
    inv.due_date = date_iso(t.text(root, path, 30));
    if (inv.due_date) break;
  }
  inv.currency = upper_code(t.text(root, "cbc:DocumentCurrencyCode", 8));
  inv.seller = ubl_party(t, t.first(root, "cac:AccountingSupplierParty/cac:Party"));
  inv.buyer = ubl_party(t, t.first(root, "cac:AccountingCustomerParty/cac:Party"));
  const auto totals = t.first(root, "cac:LegalMonetaryTotal");
  inv.net_total = amount_of(t.text(totals, "cbc:TaxExclusiveAmount", 40));
  inv.grand_total = amount_of(t.text(totals, "cbc:TaxInclusiveAmount", 40));
  inv.amount_due = amount_of(t.text(totals, "cbc:PayableAmount", 40));
  // Reads amounts directly under a TaxTotal. TaxSubtotal is not in kNames, so the amounts inside
  // it never reach the tree. Needs inv.currency, which is set above.
  inv.tax_total = tax_in_currency(t, t.all(root, "cac:TaxTotal/cbc:TaxAmount"), inv.currency);
  for (std::uint32_t item : t.all(root, "cac:InvoiceLine|cac:CreditNoteLine")) {
    EInvoiceLine line;
    line.description = t.text(item, "cac:Item/cbc:Name", 300);
    if (line.description.empty()) line.description = t.text(item, "cac:Item/cbc:Description", 300);
    line.quantity = quantity_text(t, t.first(item, "cbc:InvoicedQuantity|cbc:CreditedQuantity"));
    line.unit_price = t.text(item, "cac:Price/cbc:PriceAmount", 40);
    line.amount = amount_of(t.text(item, "cbc:LineExtensionAmount", 40));
    add_line(inv, std::move(line));
  }
  return inv;
}

// ------------------------------------------------------------------ Facturae

EInvoiceParty facturae_party(const Tree& t, std::optional<std::uint32_t> party) {
  EInvoiceParty p;
  if (!party) return p;
  // The number sits on the party itself, while name and address sit inside LegalEntity or
  // Individual. tax_number is left alone for this format.
  p.vat_number = t.text(party, "TaxIdentification/TaxIdentificationNumber", 40);
  std::optional<std::uint32_t> holder = t.first(party, "LegalEntity");
  if (holder) {
    p.name = t.text(holder, "CorporateName");
    if (p.name.empty()) p.name = t.text(holder, "TradeName");
  } else if ((holder = t.first(party, "Individual"))) {
    p.name = join_nonempty(
        {t.text(holder, "Name", 80), t.text(holder, "FirstSurname", 80), t.text(holder, "SecondSurname", 80)}, " ");
  }
  // holder is missing when neither kind was found; both address lookups then give nothing and the
  // address stays empty.
  if (const auto spain = t.first(holder, "AddressInSpain")) {
    p.address = join_nonempty({t.text(spain, "Address"),
                               join_nonempty({t.text(spain, "PostCode"), t.text(spain, "Town")}, " "),
                               t.text(spain, "Province"), t.text(spain, "CountryCode")},
                              ", ");
  } else if (const auto abroad = t.first(holder, "OverseasAddress")) {
    p.address = join_nonempty({t.text(abroad, "Address"), t.text(abroad, "PostCodeAndTown"),
                               t.text(abroad, "Province"), t.text(abroad, "CountryCode")},
                              ", ");
  }
  return p;
}

EInvoice read_facturae(const Tree& t, std::uint32_t root) {
  EInvoice inv;
  inv.syntax = EInvoiceSyntax::facturae;
  inv.version = t.text(root, "FileHeader/SchemaVersion", 10);
  const auto invoices = t.all(root, "Invoices/Invoice");
  // A file may hold a batch: the count covers all its invoices, though only the first is read
  // below.
  inv.invoice_count = invoices.size();
  const auto parties = t.first(root, "Parties");
  inv.seller = facturae_party(t, t.first(parties, "SellerParty"));
  inv.buyer = facturae_party(t, t.first(parties, "BuyerParty"));
  // Leaves with the version and the parties filled in, since front() on an empty vector would be
  // undefined.
  if (invoices.empty()) return inv;
  const std::uint32_t first = invoices.front();
  const auto header = t.first(first, "InvoiceHeader");
  const std::string number = t.text(header, "InvoiceNumber", 40);
  const std::string series = t.text(header, "InvoiceSeriesCode", 20);
  // The series comes first, as the tax code's "numserie" carries it; a number that already
  // starts with it keeps its own form.
  if (series.empty() || number.empty() || starts_with(number, series)) {
    inv.number = number;
  } else {
    // Series A with number 15 gives A-15 and series A/ gives A/15, while number A15 in series A
    // stays A15 through the test above.
    const char last = series.back();
    inv.number = series + (last == '-' || last == '/' || last == ' ' ? "" : "-") + number;
  }
  const std::string invoice_class = to_upper(t.text(header, "InvoiceClass", 4));
  inv.type_code = invoice_class;
  // OR: an original corrective invoice ("rectificativa"), CR: its copy.
  inv.credit_note = invoice_class == "OR" || invoice_class == "CR" || t.first(header, "Corrective").has_value();
  const auto issue = t.first(first, "InvoiceIssueData");
  inv.issue_date = date_iso(t.text(issue, "IssueDate", 30));
  inv.currency = upper_code(t.text(issue, "InvoiceCurrencyCode", 8));
  if (inv.currency.empty()) inv.currency = upper_code(t.text(root, "FileHeader/Batch/InvoiceCurrencyCode", 8));
  const auto totals = t.first(first, "InvoiceTotals");
  inv.net_total = amount_of(t.text(totals, "TotalGrossAmountBeforeTaxes", 40));
  inv.tax_total = amount_of(t.text(totals, "TotalTaxOutputs", 40));
  inv.withheld = amount_of(t.text(totals, "TotalTaxesWithheld", 40));
  inv.grand_total = amount_of(t.text(totals, "InvoiceTotal", 40));
  inv.amount_due = amount_of(t.text(totals, "TotalExecutableAmount", 40));
  // The outstanding amount stands in only when the executable one is missing or unreadable.
  if (!inv.amount_due) inv.amount_due = amount_of(t.text(totals, "TotalOutstandingAmount", 40));
  // Goes through the installments in document order and keeps the first readable due date, which
  // need not be the earliest.
  for (std::uint32_t d : t.all(first, "PaymentDetails/Installment/InstallmentDueDate")) {
    inv.due_date = date_iso(Tree::clean(t.at(d).text, 30));
    if (inv.due_date) break;
  }
  for (std::uint32_t item : t.all(first, "Items/InvoiceLine")) {
    EInvoiceLine line;
    line.description = t.text(item, "ItemDescription", 300);
    line.quantity = t.text(item, "Quantity", 40);
    line.unit_price = t.text(item, "UnitPriceWithoutTax", 40);
    line.amount = amount_of(t.text(item, "GrossAmount", 40));
    if (!line.amount) line.amount = amount_of(t.text(item, "TotalCost", 40));
    add_line(inv, std::move(line));
  }
  return inv;
}

// Tells an invoice from a document that merely has the right root: one of number, grand total,
// seller name or seller VAT number is enough.
bool read_something(const EInvoice& inv) {
  return !inv.number.empty() || inv.grand_total || !inv.seller.name.empty() || !inv.seller.vat_number.empty();
}

}  // namespace

std::string_view einvoice_syntax_name(EInvoiceSyntax syntax) {
  switch (syntax) {
    case EInvoiceSyntax::cii:
      return "CII (Factur-X / ZUGFeRD 2 / XRechnung)";
    case EInvoiceSyntax::zugferd1:
      return "ZUGFeRD 1.0";
    case EInvoiceSyntax::ubl:
      return "UBL 2.1";
    case EInvoiceSyntax::facturae:
      return "Facturae";
  }
  return "e-invoice";
}

// Writes one "label: value" row for each field that has a value, in a fixed order. The line lambda
// drops empty values, so the calls below hand over missing fields without testing them.
std::string einvoice_text(const EInvoice& inv) {
  std::string out;
  auto line = [&out](std::string_view label, const std::string& value) {
    if (value.empty()) return;
    out.append(label).append(": ").append(value).push_back('\n');
  };
  auto money = [&inv](const std::optional<Money>& m) {
    return m ? m->to_string() + (inv.currency.empty() ? "" : " " + inv.currency) : std::string();
  };
  line(inv.credit_note ? "Credit note" : "Invoice", inv.number);
  line("Format", std::string(einvoice_syntax_name(inv.syntax)) + (inv.version.empty() ? "" : " " + inv.version));
  line("Issue date", inv.issue_date ? inv.issue_date->iso() : "");
  line("Due date", inv.due_date ? inv.due_date->iso() : "");
  for (const auto& [label, p] : {std::pair<const char*, const EInvoiceParty*>{"Seller", &inv.seller}, {"Buyer", &inv.buyer}}) {
    line(label, p->name);
    line(std::string(label) + " VAT number", p->vat_number);
    line(std::string(label) + " tax number", p->tax_number);
    line(std::string(label) + " address", p->address);
  }
  for (const auto& l : inv.lines) {
    // Line amounts appear without a currency. Missing parts are left out, so a line with just a
    // description has no bars.
    line("Line", join_nonempty({l.description, l.quantity, l.unit_price, l.amount ? l.amount->to_string() : ""}, " | "));
  }
  line("Net total", money(inv.net_total));
  line("Tax", money(inv.tax_total));
  line("Withheld", money(inv.withheld));
  line("Total", money(inv.grand_total));
  line("Amount due", money(inv.amount_due));
  return out;
}

// Looks at the first bytes alone; true means worth parsing, not well-formed. A head that holds
// nothing but blanks gives false.
bool looks_like_xml(std::string_view head) {
  std::size_t i = 0;
  if (head.substr(0, 3) == "\xEF\xBB\xBF") i = 3;
  // UTF-16 with a byte order mark, or without one ("<" and a zero byte).
  if (head.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(head[0]);
    const auto b1 = static_cast<unsigned char>(head[1]);
    // The steps below compare single bytes, so UTF-16 has to be settled here. With a byte order
    // mark the first character itself is not looked at.
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF) || (b0 == '<' && b1 == 0) || (b0 == 0 && b1 == '<')) {
      return true;
    }
  }
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' || head[i] == '\n')) ++i;
  return i < head.size() && head[i] == '<';
}

std::optional<EInvoice> parse_einvoice(std::string_view xml) {
  // XML_Parse takes its length as an int, so the second test keeps the cast in parse_tree() from
  // overflowing whatever the value of kMaxEInvoiceBytes.
  if (xml.size() > kMaxEInvoiceBytes || xml.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::nullopt;
  }
  const Tree t(parse_tree(xml));
  if (t.empty()) return std::nullopt;
  std::optional<EInvoice> out;
  // Fills out when the element is a known root and tells whether it did. rsm stands for both
  // cross-industry generations, so the local name decides between them; a Facturae root is
  // accepted with its namespace or without any.
  auto read = [&](std::uint32_t root) -> bool {
    const Element& e = t.at(root);
    if (e.ns == Ns::rsm && e.local() == "CrossIndustryInvoice") {
      out = read_cii(t, root, EInvoiceSyntax::cii);
    } else if (e.ns == Ns::rsm && e.local() == "CrossIndustryDocument") {
      out = read_cii(t, root, EInvoiceSyntax::zugferd1);
    } else if ((e.ns == Ns::ubl_invoice && e.local() == "Invoice") ||
               (e.ns == Ns::ubl_credit_note && e.local() == "CreditNote")) {
      out = read_ubl(t, root);
    } else if ((e.ns == Ns::facturae || e.ns == Ns::none) && e.local() == "Facturae") {
      out = read_facturae(t, root);
    }
    return out.has_value();
  };
  // Position 0 is the root, since on_start() stores it first.
  if (!read(0)) {
    // An enveloping signature: the signed document is an element of the signature's Object.
    const Element& root = t.at(0);
    if (root.ns != Ns::dsig || root.local() != "Signature") return std::nullopt;
    // Looks exactly two levels down, Signature to Object to document, and stops at the first inner
    // element that read() recognises. A signature may have several Object elements, so the ones
    // without an invoice are passed over.
    for (std::uint32_t object : root.children) {
      if (t.at(object).ns != Ns::dsig || t.at(object).local() != "Object") continue;
      for (std::uint32_t inner : t.at(object).children) {
        if (read(inner)) break;
      }
      if (out) break;
    }
  }
  if (!out || !read_something(*out)) return std::nullopt;
  return out;
}

}  // namespace fenra
