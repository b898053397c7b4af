#pragma once
// Reading invoice PDFs: the text layer, OCR of scans, searchable copies of scans, the field
// heuristics (total, VAT number, invoice number, dates) and the supplier's name from the file name
// and the text. Nothing here reads the global configuration or the settings store: callers pass
// the tool locations and the VAT numbers to ignore at each call. No function throws for bad input
// (damaged, encrypted, empty or non-PDF files, missing tools): failures are logged and end as an
// empty or false result. Every function keeps no state between calls and is safe on several
// threads at once (two calls must not write the same output path at the same time).
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/models/date.hpp"
#include "app/models/money.hpp"

namespace fenra {

class Regex;

// ---------------------------------------------------------------- text layer, OCR, copies

// Where the OCR tools are and how they run; the application fills it from its configuration
// (TESSERACT_CMD, POPPLER_PATH, OCR_DPI, OCR_LANGUAGE) at each call.
struct OcrOptions {
  std::string tesseract_cmd = "tesseract";  // a path or a name on PATH; empty: OCR fails
  std::string poppler_path;                 // folder of pdftoppm/pdfunite; empty: found on PATH
  int dpi = 300;                            // 0 or less: 300
  std::string language = "spa+deu+eng+fra"; // empty: "spa"
  // Recognisers run side by side, one per core (each single-threaded); 0: one per available core.
  int workers = 0;
  // Pages rendered and recognised per tool run: bounds the disk held by page images at once.
  int pages_per_batch = 8;
  // Longest time any one tool run may take before it is stopped; zero: no limit.
  std::chrono::seconds tool_timeout{900};
  // Where the private working folder is made; empty: the system temporary directory.
  std::filesystem::path temp_parent;
};

// Sends Poppler's own complaints about damaged files to this module's debug log instead of
// standard error. Idempotent; every reader of PDFs calls it before opening one.
void quiet_poppler_messages();

// True when the first or second page carries text; a text layer starting on page 3 counts as a scan.
// Logs "Error checking PDF searchability: <reason>" and answers false for unreadable files.
bool is_searchable_pdf(const std::filesystem::path& filepath);

// The text layer of every page in order, each non-empty page followed by one line feed. Within a
// page, words whose vertical extents overlap form one line (left to right, one blank between
// words), lines run top to bottom. On a failure it logs "poppler error on <filepath>: <reason>"
// and gives the text of the pages read before it.
std::string extract_text_from_pdf(const std::filesystem::path& filepath);

// The same reading with its outcome kept apart from its text, so that "the PDF has no text" and
// "the PDF could not be read" never look alike: `error` is empty when every page was read, and
// otherwise says what stopped the reading (`text` then holds the pages read before it).
struct TextLayerReading {
  std::string text;
  std::string error;
  // The same words read for names rather than for table rows: a line holds words of about one
  // size on one baseline, cut into phrases at gaps wider than the words' height (pieces joined by
  // a tab); an empty line ends a block of lines, a line holding only a form feed ends a page.
  std::string phrases;
};
TextLayerReading read_text_layer(const std::filesystem::path& filepath);

// The OCR text of every page (same joining as the text layer); empty after any failure, logged
// as "OCR failed on <filepath>: <reason>".
std::string extract_text_via_ocr(const std::filesystem::path& filepath, const OcrOptions& options);

// Writes at output_path (creating its folders, replacing a file there) a copy made only of the
// rendered pages, each with an invisible text layer of the recognised words, one page per page.
// False on failure ("No pages converted from <filepath>" when the PDF has no page); a partly
// written file may then remain at output_path and is the caller's to remove.
bool make_searchable_pdf(const std::filesystem::path& filepath,
                         const std::filesystem::path& output_path, const OcrOptions& options);

// One rendering and one recognition for both the OCR text and the searchable copy of a scan.
struct ScanReading {
  bool ok = false;                 // text and copy both made
  // The reading itself failed (unreadable file, missing tool, a full disk, a time-out), as
  // opposed to a PDF without pages; `error` says why. An empty text with ok true is a scan on
  // which nothing could be recognised.
  bool failed = false;
  std::string text;                // as extract_text_via_ocr gives it; empty unless ok
  bool copy_written = false;       // as make_searchable_pdf answers
  int pages = 0;                   // pages of the source
  std::string error;               // the reason, when not ok
};
// Shown each rendered page image (page counted from 1, the document's page count, the image file:
// PPM or PGM) before it is recognised and removed, so that other readers of the page need no
// rendering of their own. Called from the recognition threads, several at once.
using PageImageVisitor = std::function<void(int page, int pages, const std::filesystem::path& image)>;

// Renders once, recognises pages in parallel, and writes the copy to output_path (or no copy when
// output_path is empty). Logs the lines of both operations it replaces.
ScanReading ocr_pdf_with_searchable_copy(const std::filesystem::path& filepath,
                                         const std::filesystem::path& output_path, const OcrOptions& options,
                                         const PageImageVisitor& visit_page = {});

// ---------------------------------------------------------------- field heuristics

struct HeuristicFields {
  std::optional<Money> total_amount;
  std::optional<double> total_amount_confidence;  // 0.9, 0.85, 0.75 or 0.4
  std::optional<std::string> vat_number;          // as written in the text
  std::optional<double> vat_confidence;           // 0.9, 0.75 or 0.5
  std::optional<std::string> invoice_number;      // 3 to 31 characters
  std::optional<double> invoice_number_confidence;  // 0.9 or 0.65
  std::optional<std::string> invoice_date_raw;    // the first date-shaped string, not parsed
  std::vector<std::string> dates_found;           // every date-shaped string, in text order
  // A total was read but has more than twelve digits, so it cannot be stored. The cascade stops
  // there (a later stage would only offer a smaller amount from some other line): total_amount
  // and its confidence stay empty, and PDF intake is to put "total_amount" on the review list.
  bool total_amount_out_of_range = false;

  // What read_invoice_fields adds to the fixed cascade; extract_fields_heuristic leaves these
  // empty. There the confidences above also take other values: they say how likely the value is
  // right (0.85 and above: no one need check it), not which stage found it.
  std::optional<Date> invoice_date;                 // the date chosen as the invoice's, read
  std::optional<double> invoice_date_confidence;
  std::optional<Date> due_date;
  // The amount left to pay when it differs from the total (a part paid in advance).
  std::optional<Money> amount_due;
  // The breakdown, only when base + VAT − withholding gives the total exactly.
  std::optional<Money> amount_excl_vat;
  std::optional<Money> vat_amount;
  std::optional<Money> irpf_retention;
  bool credit_note = false;         // the amounts above are already negative
  std::optional<std::string> currency;  // ISO code of a currency other than the euro

  bool empty() const {
    return !total_amount && !vat_number && !invoice_number && !invoice_date_raw;
  }
};

// Total, VAT number (never one of ignore_vat_list, compared trimmed and in capitals), invoice
// number (sought only when a VAT number was found) and dates of an invoice's plain text.
// Never fails on any text; an empty text gives empty fields.
HeuristicFields extract_fields_heuristic(std::string_view text,
                                         const std::set<std::string>& ignore_vat_list = {});

// The fields PDF intake stores: the fixed cascade first, then wider readings that take over
// where it found nothing or gave a plainly wrong value, and the confidences as flags that mean
// something:
// - dates also with dots, ISO dates and month names in Spanish, English, German, French, Italian,
//   Dutch and Portuguese; the date under an invoice-date label before order, delivery and due
//   dates; the due date apart;
// - totals in both decimal conventions, currency before or after, labels in those languages;
//   the grand total kept when the amount due differs; confirmed when base, VAT and withholding
//   add up to it, doubted when they do not;
// - the invoice number under labels of those languages, also without a VAT number;
// - the seller's VAT number, never one inside the customer's block;
// - credit notes negative, a currency other than the euro named.
// Never fails on any text; an empty text gives empty fields.
HeuristicFields read_invoice_fields(std::string_view text, const std::set<std::string>& ignore_vat_list = {});

// An amount as invoices write it: "1.234,56", "1,234.56", "1 234,56", "1234.56", "-5,00", and
// whole numbers ("1939", "1.000") only when `whole_allowed`. Nothing for other text.
std::optional<Money> read_amount_text(std::string_view text, bool whole_allowed = false);

// Every date of the text in the forms above, read, in text order, each with what its label says.
enum class DateRole { kUnlabelled, kInvoice, kGeneric, kDue, kOther };
struct TextDate {
  Date date;
  DateRole role = DateRole::kUnlabelled;
  std::size_t position = 0;
};
std::vector<TextDate> find_text_dates(std::string_view text);

// European amount text ("1.234,56") to money: dots dropped, the comma read as the decimal point,
// digits of any script accepted, more than two fraction digits rounded half away from zero.
// Nothing for text that is then no number, or for an amount beyond twelve digits.
std::optional<Money> _eu_to_decimal(std::string_view amount_str);

// Every European amount of the text greater than zero and below one million, in text order.
std::vector<Money> _extract_amounts(std::string_view text);

// The counterpart's VAT number with its confidence, or nothing with 0.0.
std::pair<std::optional<std::string>, double> _extract_vat(
    std::string_view text, const std::set<std::string>& ignore_list = {});

// The stage after the three of _extract_vat, run only when they find nothing: an EU VAT number
// written with its country prefix glued on ("ESB12345678", "DE123456789"), which VAT_RE misses
// for want of a word boundary before the digits. Its shape is the country's; its confidence is
// the one the same place gives a bare number (after a client NIF label 0.9, after "CIF:" 0.5,
// elsewhere 0.75); it is returned as written, prefix included, and never when the ignore list
// holds it with or without its prefix.
std::pair<std::optional<std::string>, double> _extract_prefixed_vat(std::string_view text,
                                                                    const std::set<std::string>& ignore_list = {});

// ---------------------------------------------------------------- company name

// The leading number of a "<number>_<anything>_<hint>.pdf" name, or nothing (with the warning
// "Could not extract pdf_number from filename: <filename>").
std::optional<long long> parse_pdf_number_from_filename(std::string_view filename);

// The last underscore-separated part of the name's stem, trimmed (possibly empty); nothing when
// the stem has no underscore.
std::optional<std::string> parse_company_from_filename(std::string_view filename);

// The line of the text that best contains the hint (lines with a legal-form suffix preferred),
// cut down to the company name, with a confidence from 0.40 to 1.00; nothing with 0.0 when no
// line scores 40.
std::pair<std::optional<std::string>, double> fuzzy_match_company_in_text(std::string_view hint,
                                                                          std::string_view text);

// The company name cut out of one line: up to its last legal-form suffix, or without a leading
// number and a trailing amount.
std::string _extract_entity_from_line(std::string_view line);

// ---------------------------------------------------------------- the seller's name beyond the hint

// Whether the phrase holds a legal form (S.L., S.A.U., GmbH, B.V., S.a.r.L., Ltd. …) as a whole
// word: never one inside a word or a web address.
bool has_legal_form(std::string_view phrase);

// Whether a file-name hint can vouch for the line it finds: not a number or an invoice number,
// not an e-mail address, not a word of under four letters, not a word of paperwork ("scan",
// "Factura", "Rechnung").
bool hint_looks_like_name(std::string_view hint);

// The name-like phrases of one piece of a line, in order: the piece is cut at labels ("Nº
// factura:", "Rechnungsnummer", "VSNR:"), numbers, e-mail and web addresses, separators (" - ",
// " | ", a comma unless a legal form follows) and before an address ("C/", "Weena 664",
// "Lieferantenstraße 20"), which ends it.
std::vector<std::string> company_phrases(std::string_view piece);

struct CompanyClues {
  std::optional<std::string> hint;      // from the file name
  std::string_view text;                // the plain text, as the fuzzy match reads it
  std::string_view phrases;             // the phrase reading (TextLayerReading::phrases); empty: text
  std::vector<std::string> own_names;   // the business's own names, never the supplier
};

struct CompanyReading {
  std::optional<std::string> name;
  // Below 0.7 when the name may be wrong: a weak match, a hint that vouches for nothing, no legal
  // form and no place that speaks for it.
  double confidence = 0.0;
  std::string how;  // "hint", "legal_form", "seller_label"; empty when nothing was found
};

// The supplier's name: first the fuzzy match of the hint (kept when it is a clean phrase of
// the text and the hint looks like a name), then the phrase that best matches the hint, then a
// name with a legal form (the seller's or the payee's before one at the top of the first page,
// before any other), then a phrase under a seller's label. The customer's block (after "Cliente",
// "Bill to", "Rechnungsempfänger", "Facturé à" …) and the business's own names are never taken.
CompanyReading read_company_name(const CompanyClues& clues);

// The compiled patterns, shared and immutable. (A leading underscore before a capital letter is
// reserved in C++, so these names go without it.)
namespace pdf_patterns {
const Regex& ENTITY_SUFFIXES();
const Regex& EU_AMOUNT_RE();
const Regex& AMOUNT_WITH_EURO_RE();
const Regex& TOTAL_KEYWORD_RE();
const Regex& TOTAL_HEADER_RE();
const Regex& LINE_AMOUNT_RE();
const Regex& VAT_RE();
const Regex& CLIENT_NIF_RE();
const Regex& ISSUER_CIF_RE();
const Regex& PREFIXED_VAT_RE();
const Regex& CLIENT_PREFIXED_VAT_RE();
const Regex& ISSUER_PREFIXED_VAT_RE();
const Regex& INVOICE_NUM_RE();
const Regex& INVOICE_NUM_FALLBACK_RE();
const Regex& DATE_RE();
}  // namespace pdf_patterns

}  // namespace fenra
