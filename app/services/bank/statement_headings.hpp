#pragma once
// The statement import's reading of headings and line shapes that its files share: the movement
// fields a column is read into, the lines that are totals or balances rather than movements, and
// a heading row as the user reads it, to compare it with a template's and show the difference.
// The heading functions that callers use (_normalise_header, field_of_heading, is_header_row,
// _map_columns, template_column_map) are declared in bank_importer.hpp. Stateless and thread-safe.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/formats/spreadsheet.hpp"

namespace fenra::bank_import {

// The fields of a movement that columns are read into; kFieldCount sizes a table by field.
enum Field : std::uint8_t {
  kValueDate,
  kTransactionDate,
  kReason,
  kMovementType,
  kAmount,
  kCurrency,
  kAvailable,
  kComments,
  kFieldCount,
};

// The field that a column mapping names; nothing for a name that no movement field has.
std::optional<Field> field_id(std::string_view name);

// Whether the cell holds anything but blank space.
bool has_text(const RawCell& cell);

// The label of a total or balance line: a cell that is nothing but such a label ("TOTAL",
// "Saldo final:"), or, on a line without a date, a first text that begins with one ("Saldo final
// a 31/05/2024", "Total (EUR)"). A movement described "Total Energies" keeps its date and stays.
std::optional<std::string> total_line_label(std::span<const RawCell> cells, const std::function<bool()>& dated);

// Column letters as a spreadsheet shows them: A … Z, AA …
std::string column_letters(std::int64_t column);

// Texts of a heading row as the user sees them: trimmed, the empty ones at its end left off.
std::vector<std::string> heading_texts(std::span<const RawCell> cells);

// The same headings in the same places, each compared as _normalise_header gives it.
bool same_headings(const std::vector<std::string>& expected, const std::vector<std::string>& found);

// Headings shown in a message: the first ones, each cut to a readable length.
std::vector<std::string> shown_headings(const std::vector<std::string>& texts);

}  // namespace fenra::bank_import
