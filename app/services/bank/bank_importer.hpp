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

#include "app/formats/spreadsheet.hpp"
#include "app/models/date.hpp"
#include "app/models/money.hpp"
#include "app/services/uploaded_file.hpp"

namespace fenra {

class Session;
struct BankTemplate;

// A value that the import had to round, guess or leave out, said where the user sees it: the
// row (counted from 1, as in the row errors), the column, the text of the cell and what was stored.
struct ValueWarning {
  std::int64_t row = 0;
  std::string column;                 // the column's heading, or its letter when it has none
  std::string text;                   // the cell as the file holds it
  std::optional<std::string> stored;  // the value stored; nothing when none was
  std::string message;                // one sentence that says all of the above
};

// The heading row of a statement read with a template is not the one the template was made from.
struct TemplateMismatch {
  std::int64_t template_id = 0;
  std::string template_name;
  std::vector<std::string> expected;  // the template's original headings
  std::vector<std::string> found;     // the statement's cells in the template's heading row
};

// One line of a statement as it would be stored: the user checks a few before anything is.
struct PreviewLine {
  std::int64_t row = 0;             // counted from 1, as in the row errors
  std::optional<std::string> date;  // ISO day: the value date, else the booking date
  std::string amount;               // signed, two decimals
  std::string reason;
};

// How a statement read without a template was understood, when the reading rests on guesses the
// user must confirm: nothing is stored until the upload is repeated with `signature`.
struct LayoutPreview {
  std::vector<std::string> understood;  // a sentence per column and rule
  std::vector<std::string> doubts;      // what was guessed
  std::string signature;
  std::vector<PreviewLine> lines;     // the first movements as they would be stored
  std::vector<std::string> problems;  // first lines that could not be read, with their row
};

// What one statement import did.
struct BankImportStats {
  std::int64_t created = 0;         // movements added
  std::int64_t skipped = 0;         // lines already stored
  std::vector<std::string> errors;  // in the order in which they arose
  // The first warnings (at most kKeptWarnings) and how many there were in all.
  std::vector<ValueWarning> warnings;
  std::int64_t warning_count = 0;
  // Lines passed over on purpose (totals and balances) and a copy not made for want of a storage
  // folder: nothing is wrong, but the user should know.
  std::vector<std::string> notes;
  // The name the movements were stored under: the statement name, numbered when an earlier
  // upload took it ("extracto (2).csv").
  std::string import_batch;
  std::optional<std::string> archived_to;
  // The movements were stored but no copy was archived: why (a storage folder that is missing,
  // not a folder, or cannot be written).
  std::optional<std::string> archive_error;
  // Nothing was stored: the statement's headings differ from the template's.
  std::optional<TemplateMismatch> template_mismatch;
  // The file failed as a whole (a template whose column mapping cannot be read, a bank format
  // file that cannot be read): the text of the failure; nothing is stored.
  std::optional<std::string> failure;
  // The bank's own format the statement was read in ("Norma 43", "CAMT"…); empty for a table.
  std::string format;
  // Nothing was stored: the layout was told from the rows and must be confirmed first.
  std::optional<LayoutPreview> layout_preview;
  // The layout the movements were read by, when it was told from the rows: what it understood.
  std::vector<std::string> layout_understood;
};

// The warnings and notes an import keeps: a statement of a million doubtful lines keeps the first
// ones and counts the rest, so memory does not grow with the statement.
constexpr std::size_t kKeptWarnings = 20;

// Whether a template's headings must match the statement's heading row (a template picked for
// another bank would read its columns wrongly), or the user has confirmed the template for this
// very statement after seeing the difference.
enum class TemplateHeadings : std::uint8_t { must_match, confirmed };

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
// Texts that mark a line as a total or a balance rather than a movement ("TOTAL", "Saldo final"),
// as _normalise_header gives them. Such a line is never imported, whatever amount it shows.
extern const std::array<std::string_view, 20> TOTAL_LINE_LABELS;

// A currency as written in a statement ("€", "eur", "Euros", "GBP") as its ISO 4217 code.
struct CurrencyReading {
  std::string code;  // the code, or the text as written when it names no currency known here
  enum class Kind : std::uint8_t { exact, guessed, unknown } kind = Kind::exact;
};
CurrencyReading read_currency(std::string_view text);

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

// The name with " (n)" before its extension for n above 1 ("extracto.csv", "extracto (2).csv").
std::string numbered_name(const std::string& name, int n);

// The folder that statements archived today go to: <storage>/<YYYY>/<MM> (local date).
std::filesystem::path archive_month_folder(const std::filesystem::path& storage_folder);

// Copies the statement to <storage>/<YYYY>/<MM>/bank_<name> (today's local date; "bank_" is not
// doubled), keeping its modification time, under a name no other file has: from number
// `first_number` on, the first of "bank_<name>", "bank_<stem> (2)<ext>", ... that is free, taken
// exclusively, so that two statements of one name never replace each other. Nothing when no
// storage folder is given or it is not an existing folder. Throws std::filesystem::filesystem_error
// (or std::runtime_error) when the copy cannot be made; nothing half-written is left.
std::optional<std::filesystem::path> _archive_to_folder(const std::filesystem::path& filepath,
                                                        const std::string& statement_name,
                                                        const std::optional<std::filesystem::path>& storage_folder,
                                                        int first_number = 1);

// Imports the statement at `filepath` within `session`. A file in one of the banks' own formats
// (Norma 43, CAMT, OFX, MT940, QIF: told by its content) is read by its format's reader, each
// entry of non-zero amount a movement, and any template is left unused. A table is read in
// template mode for a template id other than 0, auto-detect otherwise. Each line with an amount becomes a movement
// unless one with the same bank date, signed amount and reason exists (lines earlier in the same statement included),
// except that lines whose fields do not fit the heading row (CSV) are row errors and totals or balance lines are passed
// over with a note. The only date column of a statement is its value date. Rounded, guessed and unreadable values are
// listed in the warnings. In template mode the template's original headings must match the statement's heading row
// unless `headings` is `confirmed`; otherwise nothing is stored and the mismatch is reported. Commits once; archives a
// copy when a storage folder is given and the commit succeeded, and says why when it could not.
// The movements are recorded under `statement_name`, numbered when an earlier import took it (see
// BankImportStats::import_batch). Never throws for what the file or the template holds (only
// std::bad_alloc).
//
// A table whose headings are not the known ones (or name no date) is read by the layout told from
// its own rows (headings in several languages, debit and credit columns, sign columns, each
// column's date order and decimal mark, no heading row at all). When that layout rests on a guess,
// nothing is stored and the result holds a preview, unless `confirmed_layout` is the preview's
// signature (the user has seen it and confirmed).
BankImportStats import_bank_file(Session& session, const std::filesystem::path& filepath,
                                 const std::optional<std::filesystem::path>& storage_folder,
                                 std::optional<std::int64_t> template_id, const std::string& statement_name,
                                 TemplateHeadings headings = TemplateHeadings::must_match,
                                 const std::string& confirmed_layout = {});

// One uploaded statement, from the upload endpoint: saved under a name of its own in the upload
// folder ("temp_bank_<random><ext>", always removed), imported with the storage folder of the
// settings, and answered with the bank upload result: filename, type "bank", status ("ok";
// "warning" with errors, warnings, a template mismatch or a copy not archived; "error" when the
// file failed as a whole), created, skipped, the first five errors, the first warnings with
// warning_count, notes, message, import_batch, and archived_to, archive_error and
// template_mismatch when they apply. Never throws for expected failures.
// A statement whose layout must be confirmed answers with status "preview", nothing stored, and
// `layout` (understood, doubts, signature, lines, problems).
nlohmann::ordered_json _handle_single_bank_upload(Session& session, const std::filesystem::path& upload_folder,
                                                  const UploadedFile& file, std::optional<std::int64_t> template_id,
                                                  TemplateHeadings headings = TemplateHeadings::must_match,
                                                  const std::string& confirmed_layout = {});

}  // namespace fenra
