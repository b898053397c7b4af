#pragma once
// Pieces shared by the HTML and SpreadsheetML table readers: byte-level text helpers and the
// builder that turns cells with their spans into rows. Part of the markup readers, not of the
// spreadsheet interface.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/formats/spreadsheet.hpp"
#include "app/formats/spreadsheet_internal.hpp"

namespace fenra::sheet_internal::markup {

constexpr std::size_t kMaxSpan = 1000;

inline char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = lower(c);
  }
  return out;
}

inline bool is_space_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Where `needle` (in lower case) first stands in `text` from `from` on, in any letter case;
// nothing is copied, so a search costs the bytes it passes over.
inline std::size_t find_ignoring_case(std::string_view text, std::string_view needle, std::size_t from = 0) {
  if (needle.empty() || text.size() < needle.size()) {
    return std::string_view::npos;
  }
  for (std::size_t at = from; at + needle.size() <= text.size(); ++at) {
    std::size_t k = 0;
    while (k < needle.size() && lower(text[at + k]) == needle[k]) {
      ++k;
    }
    if (k == needle.size()) {
      return at;
    }
  }
  return std::string_view::npos;
}

// Collects rows of cells, fills the columns that spans cover, and hands finished rows on.
class TableBuilder {
 public:
  TableBuilder(const RowSink& sink, const ReadLimits& limits) : assembler_(sink, limits), limits_(limits) {}

  std::optional<SheetError> end_row() {
    if (row_ >= limits_.max_rows) {
      return SheetError{SheetErrorKind::too_large, "the table has more rows than the limits allow"};
    }
    if (auto stop = assembler_.add(row_++, cells_)) {
      return stop;
    }
    cells_.clear();
    return std::nullopt;
  }
  // Places a cell at `column` (or after the last one) spanning `across` columns and `down` rows.
  std::optional<SheetError> add(Cell cell, std::optional<std::size_t> column, std::size_t across, std::size_t down) {
    std::size_t at = column.value_or(cells_.size());
    while (at < held_until_.size() && held_until_[at] > row_ && !column) {
      ++at;  // columns still held by a row span
    }
    if (at + across > limits_.max_columns) {
      return SheetError{SheetErrorKind::too_large, "the table has more columns than the limits allow"};
    }
    if (cell.kind() == CellKind::text && cell.text().size() > limits_.max_cell_text_bytes) {
      return SheetError{SheetErrorKind::too_large, "a cell holds more text than the size limit"};
    }
    if (cells_.size() < at + across) {
      cells_.resize(at + across);
    }
    cells_[at] = std::move(cell);
    if (down > 1) {
      if (held_until_.size() < at + across) {
        held_until_.resize(at + across, 0);
      }
      for (std::size_t c = at; c < at + across; ++c) {
        held_until_[c] = std::max<std::uint64_t>(held_until_[c], std::uint64_t{row_} + down);
      }
    }
    return std::nullopt;
  }
  void jump_to_row(std::uint32_t row) { row_ = std::max(row_, row); }
  std::uint32_t delivered() const { return assembler_.delivered(); }

 private:
  RowAssembler assembler_;
  const ReadLimits& limits_;
  std::vector<Cell> cells_;
  // The row from which each column is free again of the row spans above it. Rows past a span
  // need no work: counting every column down at each row's end cost the table's width per row.
  std::vector<std::uint64_t> held_until_;
  std::uint32_t row_ = 0;
};

// The first table of an HTML page (already UTF-8), each cell's text as a browser shows it.
SheetResult<std::uint32_t> read_html(std::string_view text, const RowSink& sink, const ReadLimits& limits);

}  // namespace fenra::sheet_internal::markup
