#pragma once
// Structured invoices as suppliers send them: the cross-industry invoice (Factur-X, ZUGFeRD 2,
// XRechnung CII), its forerunner ZUGFeRD 1.0 (CrossIndustryDocument), UBL 2.1 Invoice and
// CreditNote (XRechnung UBL, Peppol BIS) and the Spanish Facturae 3.2, 3.2.1 and 3.2.2, also
// signed (an enveloped signature changes nothing that is read here). The reader says what the
// document states, as it states it: amounts keep the sign they are written with; what a credit
// note means for a register is the caller's business.
//
// Elements are matched by namespace and local name, whatever prefixes the document uses; the
// namespaces of one standard's versions are taken alike. Reading is bounded in input size, depth,
// element count and text length, refuses documents that declare a document type (entities are
// never expanded), never throws and is safe on several threads at once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/date.hpp"
#include "app/models/money.hpp"

namespace fenra {

enum class EInvoiceSyntax : std::uint8_t { cii, zugferd1, ubl, facturae };

// The name a user knows the format by: "CII (Factur-X / ZUGFeRD 2 / XRechnung)", "ZUGFeRD 1.0",
// "UBL 2.1", "Facturae".
std::string_view einvoice_syntax_name(EInvoiceSyntax syntax);

struct EInvoiceParty {
  std::string name;
  std::string vat_number;  // the VAT identifier, or the tax identifier when the party has no other
  std::string tax_number;  // another tax registration (a German Steuernummer), when stated
  std::string address;     // one line: street, postcode and town, country
};

struct EInvoiceLine {
  std::string description;
  std::string quantity;    // as written, with its unit code when there is one
  std::string unit_price;  // as written (prices may carry more than two decimals)
  std::optional<Money> amount;
};

struct EInvoice {
  EInvoiceSyntax syntax = EInvoiceSyntax::cii;
  std::string version;    // the schema version a Facturae file names; empty for the others
  std::string type_code;  // "380", "381", a Facturae class such as "OR"; empty when not stated
  bool credit_note = false;
  std::string number;  // with the Facturae series in front
  std::optional<Date> issue_date;
  std::optional<Date> due_date;
  std::string currency;  // ISO 4217 code, in capitals; empty when not stated
  EInvoiceParty seller;
  EInvoiceParty buyer;
  std::optional<Money> net_total;    // the tax basis
  std::optional<Money> tax_total;    // in the invoice's currency
  std::optional<Money> grand_total;  // with taxes
  std::optional<Money> withheld;     // taxes withheld (Spanish IRPF), when stated
  std::optional<Money> amount_due;   // what remains to pay, when stated
  std::vector<EInvoiceLine> lines;   // the first kMaxEInvoiceLines of them
  std::size_t line_count = 0;        // how many the document has
  std::size_t invoice_count = 1;     // a Facturae batch holds several; the first is read
};

// Bounds of what is read.
inline constexpr std::size_t kMaxEInvoiceBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxEInvoiceLines = 500;

// The invoice a document states; nothing when it is no invoice of these formats, not
// well-formed, declares a document type, or passes a bound.
std::optional<EInvoice> parse_einvoice(std::string_view xml);

// The invoice as plain text, one fact a line ("Seller: Acme S.L.", "Total: 121.00 EUR", a line a
// line item): what a person reads, and what stands in for the text of a PDF.
std::string einvoice_text(const EInvoice& invoice);

// Whether bytes start like an XML document (after a byte order mark and blanks, a "<"): a cheap
// look before a parse.
bool looks_like_xml(std::string_view head);

}  // namespace fenra
