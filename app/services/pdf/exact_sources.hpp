#pragma once
// Invoice fields in exact, machine-readable form, read before any heuristic guesses: the tax QR
// code of Spanish invoicing software (the tax agency's verification URL, or the Basque code) and
// the e-invoice XML that PDF/A-3 invoices embed or that suppliers send alone (CII, ZUGFeRD 1.0,
// UBL, Facturae). Each reading says what one source
// states; merging them decides, field by field, what is exact, and notes where sources disagree
// or name the business itself as the seller. Pure functions, apart from the attachment reader,
// which opens the PDF; none throws for bad input, all are safe on several threads at once.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/formats/einvoice/einvoice.hpp"
#include "app/models/date.hpp"
#include "app/models/money.hpp"
#include "app/services/pdf/pdf_extractor.hpp"

namespace fenra {

// Where a field's value came from, as the extraction notes' `field_sources` name it.
inline constexpr std::string_view kSourceQr = "qr";
inline constexpr std::string_view kSourceXml = "xml";
inline constexpr std::string_view kSourceText = "text";

// What one exact source states about the invoice. `vat_number` is the seller's (the issuer's).
struct ExactReading {
  std::string source;  // kSourceQr or kSourceXml
  std::string origin;  // for messages: "the tax QR code", "the XML attachment factur-x.xml"
  std::optional<std::string> company_name;
  std::optional<std::string> vat_number;
  std::optional<std::string> invoice_number;
  std::optional<Date> invoice_date;
  std::optional<Date> due_date;
  std::optional<Money> total_amount;
  std::optional<Money> amount_excl_vat;
  std::optional<Money> vat_amount;
  std::optional<Money> irpf_retention;  // tax withheld, as the register keeps it (positive on an invoice)
  std::optional<Money> amount_due;      // only when it differs from the total (a part paid before)
  std::optional<std::string> currency;  // ISO 4217, when the source states one
  // A credit note: the amounts above are already negative, as the register keeps credits.
  bool credit_note = false;
  // The sign of the amounts is a guess (a corrective invoice with positive amounts).
  bool sign_doubtful = false;
  // The page the reading came with shows neither its total nor its number: every field it states
  // is for a person to check.
  bool unconfirmed = false;
  std::vector<std::string> notices;  // human-readable, for the extraction notes' warnings
};

// The fields of a tax QR code's text: the verification URL (path ending in "ValidarQR" or
// "ValidarQRNoVerifactu", query `nif`, `numserie`, `fecha` DD-MM-YYYY, `importe` with "." as the
// decimal mark) or the Basque code (query `id` TBAI-<NIF>-<DDMMYY>-..., `s` series, `nf` number,
// `i` total; the number is "<series>-<number>", or the number alone without a series). Nothing
// for any other text, or for a code whose parts do not read (a date that is no day, an amount
// that is no amount).
std::optional<ExactReading> parse_tax_qr(std::string_view text);

// The tax readings among decoded code texts, in their order; other codes (a web address, a
// payment code) are passed over.
std::vector<ExactReading> tax_readings(const std::vector<std::string>& codes);

// Whether a text layer announces a tax QR code: the legends printed with one ("QR tributario",
// VERI*FACTU, the TicketBAI identifier) or the word QR. A digital PDF whose text says none of
// these is not rendered to look for a code: rendering costs far more than reading the text.
bool text_announces_tax_code(std::string_view text);

// What an e-invoice states, as the register keeps it: seller name, the seller's VAT number (its
// tax number when it states no VAT number), document number, issue and due dates, tax basis (the
// total less the tax when the document gives no basis), tax total in the invoice's currency,
// grand total, tax withheld, the amount due when it differs from the total, the currency; a
// credit note's amounts negative.
ExactReading reading_of_einvoice(const EInvoice& invoice, std::string origin);

// The same from the XML text (any format parse_einvoice reads). Nothing when it is no such
// invoice or is not well-formed XML.
std::optional<ExactReading> parse_einvoice_reading(std::string_view xml, std::string origin = "the XML attachment");

// Checks the XML readings against the digital text of the page they came with: an attachment
// whose total and number are both absent from a page of substantial text may describe another
// document (a template left in by the invoicing program, another invoice's data) and is marked
// `unconfirmed`, with a warning; which of the two is the invoice only a person can tell. Amounts
// are found in the text in any usual writing (1.589,80 · 1,589.80 · 1589.8 · 119); numbers too
// short to tell are taken as found. Other sources are left as they are.
void check_readings_against_text(std::vector<ExactReading>& readings, std::string_view text,
                                 std::vector<std::string>& warnings);

// The readings of the PDF's embedded files that are e-invoices, in the order the PDF lists them. Nothing for an unreadable PDF. An attachment is unpacked by Poppler's pdfdetach
// (found as `tools` says, in a private folder below `tools.temp_parent`) with the size of what it
// may write bounded, so a small compressed stream that unpacks to gigabytes costs only the bound:
// an attachment above it is skipped with a warning.
std::vector<ExactReading> read_embedded_invoices(const std::filesystem::path& pdf, const OcrOptions& tools = {});

// One field after merging: its value and source when the sources that state it agree; nothing
// and `conflict` when two of them disagree.
template <typename T>
struct ExactValue {
  std::optional<T> value;
  std::string source;
  bool conflict = false;
  bool doubtful = false;  // kept, but for a person to check
};

struct ExactFields {
  ExactValue<std::string> company_name;
  ExactValue<std::string> vat_number;
  ExactValue<std::string> invoice_number;
  ExactValue<Date> invoice_date;
  ExactValue<Date> due_date;
  ExactValue<Money> total_amount;
  ExactValue<Money> amount_excl_vat;
  ExactValue<Money> vat_amount;
  ExactValue<Money> irpf_retention;
  ExactValue<Money> amount_due;
  ExactValue<std::string> currency;
  bool credit_note = false;           // a source says the document is a credit note
  std::vector<std::string> warnings;  // human-readable, for the extraction notes

  bool any() const;
};

// Field by field: the value all readings that state it agree on (VAT numbers compared without
// separators and without a leading EU country prefix, so "ESB12345678" agrees with "B12345678"),
// from the first of them; a disagreement leaves the field empty with `conflict` and a warning. A
// seller VAT number in the ignore set (the business's own, compared in capitals with and without
// its country prefix) is dropped with a warning. A reading's notices join the warnings; a
// reading whose sign is a guess makes its amounts doubtful, an unconfirmed one all its fields.
ExactFields merge_exact_readings(const std::vector<ExactReading>& readings, const std::set<std::string>& ignore_vat);

// "ESB12345678" → "B12345678": the number without a leading EU country prefix, in capitals and
// without blanks, dots and hyphens; a number without prefix comes back only cleaned.
std::string vat_without_country_prefix(std::string_view vat);

}  // namespace fenra
