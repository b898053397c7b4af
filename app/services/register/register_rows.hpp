#pragma once
// The register import's reading side: the rows of the workbook's first sheet mapped by their
// headings onto the register's columns, each value converted to the form in which the writing
// side binds it. Runs on the import's reading thread; nothing here touches the database.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/formats/spreadsheet.hpp"
#include "app/services/register/excel_importer.hpp"

namespace fenra::register_import {

// A row's failure: its reason becomes "Row <n>: <reason>".
class RowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One value of a row in the form the writer binds it: the reading thread does every conversion
// (dates to their text, amounts to cents, texts trimmed and checked), so that the writing
// thread, which is the import's critical path, only binds and steps.
struct BoundValue {
  enum class Type : std::uint8_t { null, integer, text };
  Type type = Type::null;
  std::uint32_t length = 0;  // text: its bytes
  std::int64_t value = 0;    // integer: the value; text: where it starts in its batch's text
};

constexpr std::size_t kRegisterColumnCount = 17;

// What one row sets: a value per register column (the key column's slot is unused).
using RowValues = std::array<BoundValue, kRegisterColumnCount>;

// A date or amount cell that held text the parser could not read, so its field was cleared.
struct Unreadable {
  std::size_t column = 0;  // index into register_columns()
  std::string excerpt;
};

// One data row as the reading thread hands it to the writing one.
struct ParsedRow {
  enum class Kind : std::uint8_t { skipped, data, failed };
  Kind kind = Kind::skipped;
  std::int64_t row_number = 0;
  std::int64_t pdf_number = 0;
  RowValues values;
  std::string error;
  std::vector<Unreadable> unreadable;

  // Roughly what the row holds in memory besides its texts (which are in its batch), to bound
  // the rows in flight between the threads.
  std::size_t bytes() const {
    std::size_t n = sizeof(ParsedRow) + error.capacity() + unreadable.capacity() * sizeof(Unreadable);
    for (const auto& u : unreadable) {
      n += u.excerpt.capacity();
    }
    return n;
  }
};

struct RowBatch {
  std::vector<ParsedRow> rows;
  std::string texts;  // the text values of all its rows, one after the other
  std::size_t bytes = 0;
};

// Turns the sheet's rows into ParsedRows: finds the headings in the first row, then reads each
// data row's PDF number and fields by the column table.
class RowParser {
 public:
  RowParser();

  // False for the heading row, which gives no data row. The row's texts go to the end of `texts`.
  // Nothing a cell holds makes it throw: a row that cannot be read comes back `failed` with its
  // reason, and its texts are taken off `texts` again.
  bool parse(std::uint32_t row_index, std::span<const Cell> cells, ParsedRow& out, std::string& texts);

 private:
  const std::vector<RegisterColumn>& columns_;
  std::vector<int> sheet_column_;  // sheet column of each register column, -1 when absent
  std::size_t key_index_ = 0;
  std::optional<std::uint32_t> heading_row_;
  const Cell missing_;
};

}  // namespace fenra::register_import
