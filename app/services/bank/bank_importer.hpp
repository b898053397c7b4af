#pragma once
// Bank statements of any bank (XLSX, XLS, CSV, or the HTML or SpreadsheetML table that some
// banks save under an ".xls" name) become bank movements, each line stored once however often
// the same or an overlapping statement is imported. The columns are found through a bank
// template or through the known headings of COLUMN_ALIASES.
//
// Statements are streamed: a line is read, checked and written before the next one is read, so
// memory does not grow with the statement. Each import commits once, at its end; nothing of a
// statement that fails as a whole is stored. All functions here are safe to call from several
// threads at once, each with its own session.
#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/models/date.hpp"
#include "app/models/money.hpp"
#include "app/services/uploaded_file.hpp"
#include "app/formats/spreadsheet.hpp"

namespace fenra {

class Session;
struct BankTemplate;

// What one statement import did.
struct BankImportStats {
  std::int64_t created = 0;         // movements added
  std::int64_t skipped = 0;         // lines already stored
  std::vector<std::string> errors;  // in the order in which they arose
  std::optional<std::string> archived_to;
  // The file failed as a whole (a template whose column mapping cannot be read, an archive copy
  // that cannot be written): the text of the failure. Movements committed before an archive
  // failure stay stored.
  std::optional<std::string> failure;
};

struct ColumnAlias {
  std::string_view heading;  // as _normalise_header gives it
  std::string_view field;
};
// The headings that auto-detection knows, in Spanish and English, and the field each names.
extern const std::array<ColumnAlias, 19> COLUMN_ALIASES;

// Column position → field name, in the order of the template's entries or of the heading row.
using ColumnMap = std::vector<std::pair<std::int64_t, std::string>>;

// How statements and samples are read: CSV with its delimiter and encoding recognised
// (CsvDialect::detect), cells of at most 1 MiB (no bank writes a longer description; a longer one
// is a file that is no statement, and the whole file is refused).
const ReadLimits& bank_read_limits();

// The raw table of a statement or sample: CSV when the path ends in ".csv" (any letter case),
// otherwise the first sheet of a workbook (or the first table of an HTML or SpreadsheetML file).
SheetResult<RawTable> _read_raw(const std::filesystem::path& path);
// The same reading, row by row.
SheetResult<std::uint32_t> read_statement_rows(const std::filesystem::path& path, const RawRowSink& sink);

// Trimmed, in full Unicode lower case, trailing "." and ":" removed ("F. OPERACIÓN:" gives
// "f. operación"). A missing cell gives empty text, which names no field.
std::string _normalise_header(const RawCell& cell);
// The field that a heading cell names, if it is one of COLUMN_ALIASES.
std::optional<std::string_view> field_of_heading(const RawCell& cell);
// The first row whose known headings name the amount and at least three distinct fields.
std::optional<std::size_t> _detect_header_row(const RawTable& table);
bool is_header_row(std::span<const RawCell> cells);
// Known headings from left to right, each field taken by its first column only.
ColumnMap _map_columns(std::span<const RawCell> header);

// A date or date-time cell gives its day; text is read in seven day-first and month-first forms
// after a trailing time of day is cut off. Nothing (with the warning "Bank importer: could not
// parse date '<value>'" when there was text) for anything else.
std::optional<Date> _parse_date(const RawCell& cell);
std::optional<Date> _parse_date(const Cell& cell);
// A signed amount: "€", "EUR" and spaces removed; a final comma with two digits is the decimal
// mark (points then group thousands), otherwise commas group thousands. Nothing for a missing
// cell, empty text or "nan"; nothing with the warning "Bank importer: could not parse amount
// '<value>'" for other text that is no number.
std::optional<Decimal> _parse_amount(const RawCell& cell);

// The template's column mapping in the order of its entries, empty fields left out. Gives the
// reason in `error` (and nothing) when the mapping is not a JSON object or a key is not a
// column position written as a whole number.
std::optional<ColumnMap> template_column_map(const BankTemplate& tmpl, std::string& error);

// Copies the statement to <storage>/<YYYY>/<MM>/bank_<name> (today's local date; "bank_" is not
// doubled), keeping its modification time and replacing a copy of that name. Nothing when no
// storage folder is given or it is not an existing folder. Throws std::filesystem::filesystem_error
// when the copy cannot be made.
std::optional<std::filesystem::path> _archive_to_folder(const std::filesystem::path& filepath,
                                                        const std::string& statement_name,
                                                        const std::optional<std::filesystem::path>& storage_folder);

// Imports the statement at `filepath` within `session`: template mode for a template id other
// than 0, auto-detect otherwise; each line with an amount becomes a movement unless one with the
// same value date, signed amount and reason exists (lines earlier in the same statement
// included). Commits once; archives a copy when a storage folder is given and the commit
// succeeded. `statement_name` is recorded as `import_batch` and names the archive copy. Never
// throws for what the file or the template holds (only std::bad_alloc).
BankImportStats import_bank_file(Session& session, const std::filesystem::path& filepath,
                                 const std::optional<std::filesystem::path>& storage_folder,
                                 std::optional<std::int64_t> template_id, const std::string& statement_name);

// One uploaded statement, from the upload endpoint: saved under a name of its own in the upload
// folder ("temp_bank_<random><ext>", always removed), imported with the storage folder of the
// settings, and answered with the bank upload result: filename, type "bank", status ("ok",
// "warning" with messages, "error" when the file failed as a whole), created, skipped, the first
// five errors, message, and archived_to when a copy was made. Never throws for expected failures.
nlohmann::ordered_json _handle_single_bank_upload(Session& session, const std::filesystem::path& upload_folder,
                                                  const UploadedFile& file, std::optional<std::int64_t> template_id);

}  // namespace fenra
