#pragma once
// Where an invoice's PDF lies: the path its notes remember, a search of the PDF storage tree, or
// the folder of earlier scans, whose scans without a text layer become searchable copies in the
// storage tree the first time they are asked for. Nothing here sees HTTP.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/pdf/pdf_extractor.hpp"

namespace fenra {

class Session;
struct Invoice;

// True for a name that, joined to a folder, stays inside it: not empty, not "." or "..", and
// without "/", "\" or NUL. Stored file names that fail it are never joined to a folder.
bool is_plain_file_name(std::string_view name);

// The first regular file named exactly `filename` (case-sensitive) below `root`, depth-first: a
// folder's own files before its subfolders, sibling subfolders in ascending byte order of their
// names. Symbolic links to files count as files; links to folders are not followed, so a loop
// cannot trap the search. Folders that cannot be read are passed over. Never throws (but
// std::bad_alloc).
std::optional<std::filesystem::path> find_in_storage(const std::filesystem::path& root, std::string_view filename);

enum class PdfLookupStatus { kFound, kNoFilename, kNotFound };

struct PdfLookup {
  PdfLookupStatus status = PdfLookupStatus::kNotFound;
  std::filesystem::path path;  // when found
};

// Finds the invoice's PDF: the notes' `storage_path`, then the storage search, then the scan
// folder (setting `pdf_folder`). A scan there without a text layer is copied, with OCR, to
// <storage>/<YYYY>/<MM>/<pdf_filename> (current UTC month): written under a temporary name and
// renamed, made once even when several requests ask at the same moment (one lock per copy), and
// then recorded in the notes (`storage_path`, `ocr_used` true) and committed. A copy that cannot
// be made is logged and the scan itself is the answer. The session's read transaction is ended
// before the copy is made, so no lock of the database is held during OCR; the notes are re-read
// under the write lock before they are changed. Throws only what the database throws.
PdfLookup locate_invoice_pdf(Session& s, const Invoice& invoice, const OcrOptions& ocr);

// The diagnostics of the lookup: the stored name, the notes as stored, both folder settings and
// up to three places checked. Never fails for a readable invoice; reads only.
nlohmann::ordered_json pdf_lookup_report(Session& s, const Invoice& invoice);

}  // namespace fenra
