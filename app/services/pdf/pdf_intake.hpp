#pragma once
// PDF intake: uploaded invoice PDFs are numbered, filed under <storage>/<YYYY>/<MM>, read (text
// layer, or one recognition giving both the OCR text and the searchable copy of a scan), and
// become invoices with the list of fields a person should check.
//
// Guarantees, also with many uploads at once and after a crash at any moment:
// - intake never refills or overwrites an invoice or a stored file: a number in use (by any
//   invoice, or by a file of the same stored name) is skipped, and every number given out, in
//   either numbering mode, moves the counter past it;
// - the invoice exists, flagged "not read", before its file gets its final name: the advanced
//   counter is committed, then the invoice, then the file is renamed into place, so a PDF under a
//   final name always has its record, and a record whose reading never finished says so;
// - a file appears under its final name only whole: it is written beside it under
//   "<final name>.upload_tmp" and renamed into place; a searchable copy replaces it the same way
//   from "<final name>.ocr_tmp" (nothing that matters is ever kept under these names);
// - a PDF that could not be read (a full disk, a missing tool) stays "not read" with the reason,
//   never passes for a PDF without text;
// - a second upload of the same file, or of an invoice with the same VAT number, invoice number
//   and total as an earlier one, is flagged as its likely duplicate.
// Reading and recognition run outside the lock, so a long scan never holds up other uploads; at
// most one recogniser per core runs for intake across the process, the rest wait their turn.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/pdf/exact_sources.hpp"
#include "app/services/pdf/pdf_extractor.hpp"
#include "app/services/uploaded_file.hpp"

namespace fenra {

class Database;
class Session;

// What extract_invoice found in one PDF.
struct InvoiceExtraction {
  std::string filename;                     // base name of the name the number and hint come from
  std::optional<long long> pdf_number;      // read from that name; the upload does not use it
  std::optional<std::string> company_hint;  // read from that name
  bool is_searchable = false;
  std::string raw_text;                  // text layer, OCR text of a scan, or an e-invoice as text
  // The text layer read as phrases (TextLayerReading::phrases); empty for a scan, whose OCR
  // lines already keep apart what a wide gap separates.
  std::string phrases;
  bool ocr_used = false;                 // recognition was run
  bool searchable_copy_written = false;  // the copy asked for is at its path
  HeuristicFields extracted;             // empty when there was no text
  // Why the PDF could not be read (the file missing, unreadable, a tool or the disk failing);
  // nothing when it was read, with or without text.
  std::optional<std::string> read_error;
  std::optional<std::string> company_name_fuzzy;
  std::optional<double> company_name_confidence;
  // How the company name was found ("hint", "legal_form", "seller_label"); empty when it was not.
  std::string company_name_how;
  // Fields read exactly from a tax QR code or an embedded invoice XML; they win over the
  // heuristics, which fill only what these lack.
  ExactFields exact;

  // Something other than white space came out of the PDF.
  bool has_text() const;
};

struct ExtractionOptions {
  OcrOptions ocr;
  std::set<std::string> ignore_vat;  // the business's own VAT numbers, in capitals
  // Where a scan's searchable copy goes (same recognition as its text); empty: no copy.
  std::filesystem::path searchable_copy;
  // The name the number and the company hint are read from; empty: the file's own name.
  std::string name_for_hints;
  std::vector<std::string> own_names;  // the business's own names, never taken as the supplier's
};

// Reads one PDF: first the exact sources (embedded invoice XML; tax QR codes on the first and
// last page, decoded from the OCR run's page images for a scan, or rendered for a digital PDF
// whose text announces a code), then the text and the heuristics. Never throws and never touches
// the database; failures are logged and end as an empty text. Safe on several threads at once
// for different files.
InvoiceExtraction extract_invoice(const std::filesystem::path& filepath, const ExtractionOptions& options);

// The review list, in its fixed order: the fields a person should check after this extraction.
// `invoice_date_parsed` says whether the date found (if any) read as a date; a date the field
// reading doubts (picked among others with no label) is listed too. A field read exactly is
// never listed; one on which the exact sources disagree always is (the tax basis and the tax
// total after the five usual fields).
std::vector<std::string> review_fields(const InvoiceExtraction& extraction, bool invoice_date_parsed);

// The uploaded name reduced to something that can only name a file inside the month folder: the
// part after the last slash or backslash, control characters replaced, invalid UTF-8 repaired,
// cut to a length that leaves room for the number and the temporary suffixes (the extension
// kept). A name that leaves nothing usable (empty, ".", "..", only separators or dots, only an
// extension) becomes "upload" followed by its extension, or "upload.pdf".
std::string safe_upload_name(std::string_view uploaded);

// The settings store's own company names as a list: pieces between semicolons or line breaks,
// trimmed, empty ones dropped.
std::vector<std::string> own_names_list(std::string_view stored_names);

// The settings store's ignore list as a set: pieces between commas trimmed, in capitals, empty
// ones dropped.
std::set<std::string> ignore_vat_set(std::string_view stored_list);

// Points of one PDF's road at which tests may make it fail (the callback throws).
enum class IntakeStage { kNumbered, kStored, kExtracted, kRecordWritten };

struct PdfIntakeContext {
  std::mutex& intake_lock;  // the process-wide intake lock
  OcrOptions ocr;
  std::function<void(IntakeStage, const std::string& original_name)> on_stage;
};

// `extraction_source` of an invoice at least one of whose fields came from an exact source.
inline constexpr std::string_view kExactSource = "exact";

inline constexpr std::string_view kStorageNotConfigured = "PDF storage folder not configured. Go to Settings.";
// The refusal while the stored folder does not exist (a drive that is not connected).
std::string storage_not_found_message(const std::filesystem::path& folder);

// The hexadecimal SHA-256 digest of a file's bytes, by which a second upload is recognised.
std::string content_digest(std::string_view bytes);

// Takes the PDFs of one upload in order and gives one result record each, in the same order.
// Commits the counter and each invoice on its own; a failing PDF is rolled back, reported in its
// record and logged, and the next one goes on. Never throws for a single PDF's failure. Must be
// called with no transaction open on the session (it commits one that is).
std::vector<nlohmann::ordered_json> _handle_pdf_uploads(Session& session, const PdfIntakeContext& context,
                                                        const std::vector<UploadedFile>& files);

// Reads an invoice's PDF again as intake would and fills what it finds: fields the user has
// corrected (marked "manual" in the notes' field sources, or filled with no recorded source, as
// register rows are) are never overwritten; the review list is renewed for the other fields; a
// scan kept in the storage tree is replaced by its searchable copy; the "not read" and "file
// missing" flags go when the reading succeeds. A failed reading keeps (or sets) "not read" with
// the reason. Reads outside the intake lock and writes under it; commits. Never throws for a
// failed reading; throws what the database throws.
struct ReadAgainOutcome {
  bool ok = false;
  std::string error;          // why not ok: the file is missing or could not be read
  bool file_missing = false;  // no PDF was found for the invoice
  bool has_text = false;
  std::vector<std::string> filled;  // fields that took a value from the PDF
  std::vector<std::string> kept;    // fields left as the user had them
  std::vector<std::string> review;  // the renewed review list
};
ReadAgainOutcome read_invoice_again(Session& session, const PdfIntakeContext& context, std::int64_t invoice_id);

// Start-up work after a crash, run before serving and only when no other copy of the program
// works on the same data: every invoice still "not read" whose PDF is gone is flagged
// `file_missing`, and every numbered PDF in the storage tree's <YYYY>/<MM> folders that no invoice
// points to becomes an invoice flagged "not read" (its number from the name when free, else the
// next free one, the counter moved past it). Files under temporary names and the deleted/ folder
// are left alone. Commits once. Never throws; failures are logged.
struct RecoveryStats {
  std::size_t adopted = 0;
  std::size_t missing = 0;
};
RecoveryStats recover_interrupted_intake(Database& db);

}  // namespace fenra
