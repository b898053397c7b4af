#pragma once
// Reading the first sheet of a workbook (XLSX or XLS, told apart by the file's first bytes) and
// CSV files, as rows of typed cells. XLSX is streamed: the sheet XML is never held in memory as a
// whole, and every size that a hostile file could inflate (expanded bytes, rows, columns, text of
// one cell and of one row, shared strings, a table held whole) is bounded by ReadLimits. Expected
// failures (not a workbook, damaged, encrypted, too large) come back as SheetError values, never
// as exceptions. XLSX and CSV text cells and error messages are valid UTF-8: what a file holds
// that is no character (an escaped lone surrogate, a stray byte) arrives as U+FFFD.
// Every function here is safe to call from several threads at once on different files.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/models/date.hpp"

namespace fenra {

// A day with a time of day, to the millisecond, as a spreadsheet holds it (no time zone).
struct DateTime {
  Date date;
  std::int32_t millisecond_of_day = 0;  // 0 … 86'399'999
  auto operator<=>(const DateTime&) const = default;
};

// A time of day or a duration without a day ("[h]:mm:ss" may pass 24 hours).
struct TimeOfDay {
  std::int64_t milliseconds = 0;
  auto operator<=>(const TimeOfDay&) const = default;
};

enum class CellKind : std::uint8_t { missing, text, number, boolean, error, date, date_time, time };

// One cell of a sheet. A default-made cell is missing; the reader never delivers empty text
// (an empty string cell is missing) nor a NaN number.
class Cell {
 public:
  Cell() = default;
  static Cell of_text(std::string text) { return Cell(CellKind::text, std::move(text)); }
  // A NaN counts as missing, as an empty cell does.
  static Cell of_number(double value);
  static Cell of_boolean(bool value) { return Cell(CellKind::boolean, value); }
  // The error code as the sheet shows it: "#N/A", "#DIV/0!", "#REF!" …
  static Cell of_error(std::string code) { return Cell(CellKind::error, std::move(code)); }
  static Cell of_date(Date d) { return Cell(CellKind::date, d); }
  static Cell of_date_time(DateTime dt) { return Cell(CellKind::date_time, dt); }
  static Cell of_time(TimeOfDay t) { return Cell(CellKind::time, t); }

  CellKind kind() const { return kind_; }
  bool is_missing() const { return kind_ == CellKind::missing; }

  // Accessors of the held value; each is only meaningful for its kind.
  const std::string& text() const;  // text and error cells
  double number() const;
  bool boolean() const;
  Date date() const;  // date cells, and the day of a date-time cell
  DateTime date_time() const;
  TimeOfDay time() const;

  // The cell in its ordinary text form: text as it is; a number as its shortest round-trip
  // decimal (see shortest_number_text); TRUE / FALSE; the error code; "YYYY-MM-DD";
  // "YYYY-MM-DD HH:MM:SS" (".fff" added when there are milliseconds); "HH:MM:SS"; "" if missing.
  std::string to_text() const;

  bool operator==(const Cell&) const = default;

 private:
  using Value = std::variant<std::monostate, std::string, double, bool, Date, DateTime, TimeOfDay>;
  template <class T>
  Cell(CellKind kind, T value) : kind_(kind), value_(std::move(value)) {}
  CellKind kind_ = CellKind::missing;
  Value value_;
};

// The shortest decimal text that reads back to the same double: whole numbers as their digits
// ("42", "-7"), others with a point ("1234.5", "0.1"), and exponent form with a capital E for
// magnitudes from 1E+16 up or below 1E-4 ("1E+20", "1.5E-07"). NaN and infinities give "nan",
// "inf" and "-inf".
std::string shortest_number_text(double value);

enum class SheetErrorKind : std::uint8_t {
  cannot_open,     // missing file, no permission, read error
  not_a_workbook,  // neither an XLSX nor an XLS by its first bytes, or a zip without a workbook
  unsupported,     // a workbook format this reader does not read (BIFF2–4)
  damaged,         // broken zip or CFB, malformed XML, impossible cell references
  encrypted,       // password-protected workbook
  too_large,       // expands beyond ReadLimits (a zip bomb, a monstrous sheet)
  stopped,         // the row sink asked to stop (never returned by the table readers)
};

struct SheetError {
  SheetErrorKind kind = SheetErrorKind::damaged;
  std::string message;  // a sentence for a person, without the file's path
};

// Bounds against hostile or broken files. The defaults read any real register or statement and
// keep what one reading holds in memory near a quarter of a gigabyte, however small the file
// that asks for more (a few megabytes of zip can name hundreds of megabytes of shared strings).
struct ReadLimits {
  std::uint64_t max_part_bytes = 2ULL << 30;        // expanded size of one XML part
  std::uint64_t max_total_bytes = 4ULL << 30;       // expanded bytes read from the whole file
  std::uint64_t max_expansion_ratio = 500;          // expanded : compressed, checked past 64 MiB
  std::uint64_t max_cell_text_bytes = 64ULL << 20;  // one cell's text
  // Memory of the shared strings (XLSX and XLS): their text plus an 8-byte index entry per string.
  std::uint64_t max_shared_string_bytes = 256ULL << 20;
  // The text of one row's cells together (a shared string counts at each cell that uses it).
  std::uint64_t max_row_text_bytes = 64ULL << 20;
  // A sheet held whole (read_first_sheet_rows, read_workbook_raw_table): its cells with their text.
  std::uint64_t max_table_bytes = 256ULL << 20;
  std::uint32_t max_rows = 1'048'576;
  std::uint32_t max_columns = 16'384;
  // The cells of all rows delivered, the missing ones before each row's last cell included: a
  // cell named at the far end of a row makes the row that wide, and a few bytes of a file can name
  // one in every row.
  std::uint64_t max_cells = 64ULL << 20;
};

template <class T>
class SheetResult {
 public:
  SheetResult(T value) : v_(std::move(value)) {}           // NOLINT(google-explicit-constructor)
  SheetResult(SheetError error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const SheetError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, SheetError> v_;
};

enum class WorkbookFormat : std::uint8_t { xlsx, xls };

// Receives one row: its index counted from 0 (sheet row 1 is index 0) and its cells from column A
// on, trailing missing cells left off (an empty row has no cells). Return false to stop reading.
using RowSink = std::function<bool(std::uint32_t row_index, std::span<const Cell> cells)>;

// Streams the first sheet of the workbook at `path` to `sink`, rows in sheet order. An exception
// thrown by the sink ends the reading and reaches the caller unchanged. Empty rows
// between filled rows are delivered (as rows without cells); empty rows after the last filled row
// are not. Dates are recognised from the cells' number formats, in the 1900 or 1904 date system
// that the workbook declares. Returns the number of rows delivered, or the reason it could not
// read the file (SheetErrorKind::stopped when the sink said stop; rows delivered before a failure
// stay delivered).
SheetResult<std::uint32_t> read_first_sheet(const std::string& path, const RowSink& sink,
                                            const ReadLimits& limits = {});

// The format told by the file's first bytes, or the reason it is no workbook.
SheetResult<WorkbookFormat> detect_workbook_format(const std::string& path);

using CellRows = std::vector<std::vector<Cell>>;

// The first sheet held whole, as read_first_sheet delivers it.
SheetResult<CellRows> read_first_sheet_rows(const std::string& path, const ReadLimits& limits = {});

// A table of text cells without headings: every cell missing (nullopt) or text. Rows and
// columns are counted from 0; rows may differ in length.
using RawCell = std::optional<std::string>;
using RawTable = std::vector<std::vector<RawCell>>;

// Receives one raw row: its index in the table and its cells. Return false to stop reading.
using RawRowSink = std::function<bool(std::uint32_t row_index, std::span<const RawCell> cells)>;

// How a CSV file's delimiter and encoding are found.
enum class CsvDialect : std::uint8_t {
  // Commas, UTF-8 (invalid bytes become U+FFFD).
  comma_utf8,
  // As exports of banks and spreadsheet programs come: the delimiter is the one of comma,
  // semicolon and tab on which the first lines agree best (comma when they agree no better on
  // another); the text is UTF-16 when it starts with a UTF-16 byte-order mark or has the zero
  // bytes of UTF-16 text, UTF-8 when it is valid UTF-8 (or starts with the UTF-8 mark), and
  // Windows-1252 otherwise. A comma-separated UTF-8 file reads as with comma_utf8.
  detect,
};

// The first sheet with every cell written as Cell::to_text (so dates read "YYYY-MM-DD" or
// "YYYY-MM-DD HH:MM:SS"). A file that is no workbook but an HTML page or a SpreadsheetML 2003
// document (both of which some programs save under an ".xls" name) gives its first table:
// the text of each cell of an HTML table as a browser shows it, the typed values of SpreadsheetML
// as in a workbook.
SheetResult<RawTable> read_workbook_raw_table(const std::string& path, const ReadLimits& limits = {});

// A CSV file: fields separated by the dialect's delimiter with double-quote quoting (quoted
// fields may hold delimiters, quotes written twice and line breaks), CR LF, LF or CR line ends, a
// leading byte-order mark dropped. Empty lines are not delivered; every other line is delivered
// with the fields it has (lines may differ in length: none is padded, cut or dropped); an empty
// field is missing. The file is streamed: only one line is held at a time.
SheetResult<RawTable> read_csv_raw_table(const std::string& path, const ReadLimits& limits = {},
                                         CsvDialect dialect = CsvDialect::comma_utf8);
SheetResult<std::uint32_t> read_csv_rows(const std::string& path, const RawRowSink& sink, const ReadLimits& limits = {},
                                         CsvDialect dialect = CsvDialect::comma_utf8);

// CSV when the path ends in ".csv" in any letter case, otherwise a workbook (or the first table of
// an HTML or SpreadsheetML file), row by row or whole. Returns the number of rows delivered.
SheetResult<std::uint32_t> read_raw_rows(const std::string& path, const RawRowSink& sink, const ReadLimits& limits = {},
                                         CsvDialect dialect = CsvDialect::comma_utf8);
SheetResult<RawTable> read_raw_table(const std::string& path, const ReadLimits& limits = {},
                                     CsvDialect dialect = CsvDialect::comma_utf8);

}  // namespace fenra
