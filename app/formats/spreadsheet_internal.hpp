#pragma once
// Pieces shared by the XLSX, XLS and CSV readers; not part of the spreadsheet interface.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/formats/spreadsheet.hpp"

namespace fenra::sheet_internal {

// What a number format makes of a number: a plain number, a day, a day with time, a time.
enum class FormatClass : std::uint8_t { number, date, date_time, time };

// Built-in format ids 14–17 are days, 22 a day with time, 18–21 and 45–47 times.
FormatClass classify_builtin_format(int id);
// A format code is a date when d, m or y (time when h or s, with m then meaning minutes) stands
// outside quotes, brackets and escapes in its first section; "[h]", "[mm]", "[ss]" are times.
FormatClass classify_format_code(std::string_view code);

// A serial day number in the 1900 or 1904 date system, shown with a format of class `cls`
// (not FormatClass::number), as a cell. Numbers outside the calendar (negative, past 9999) stay
// numbers.
Cell serial_to_cell(double serial, bool date1904, FormatClass cls);

// Parses "YYYY-MM-DD" with an optional "THH:MM[:SS[.fff]]" or " HH:MM:SS" tail; also "HH:MM:SS".
std::optional<Cell> parse_iso_date_cell(std::string_view text);

// Turns rows as they come from a file (increasing indexes, possibly with gaps, possibly empty)
// into what a RowSink is promised: trailing missing cells trimmed, gaps and empty rows between
// filled rows delivered as rows without cells, trailing empty rows never delivered.
class RowAssembler {
 public:
  RowAssembler(const RowSink& sink, const ReadLimits& limits) : sink_(sink), max_cells_(limits.max_cells) {}
  // Nothing while reading goes on; SheetErrorKind::stopped when the sink asked to stop, too_large
  // when the rows have passed ReadLimits::max_cells (that row is not delivered).
  std::optional<SheetError> add(std::uint32_t row_index, std::vector<Cell>& cells);
  std::uint32_t delivered() const { return delivered_; }

 private:
  const RowSink& sink_;
  std::uint64_t max_cells_;
  std::uint64_t cells_ = 0;
  std::uint32_t next_index_ = 0;
  std::uint32_t delivered_ = 0;
};

SheetResult<std::uint32_t> read_xlsx(const std::string& path, const RowSink& sink, const ReadLimits& limits);
SheetResult<std::uint32_t> read_xls(const std::string& path, const RowSink& sink, const ReadLimits& limits);

// An HTML page's or a SpreadsheetML 2003 document's first table, recognised by the file's
// content; nothing when the file is neither.
std::optional<SheetResult<std::uint32_t>> read_markup_table(const std::string& path, const RowSink& sink,
                                                            const ReadLimits& limits);

}  // namespace fenra::sheet_internal
