#pragma once
// The register import: the business's workbook with its fixed Spanish headings loaded into the
// invoice register, and the column table that the export writes too. The lenient readers of
// amounts and dates that the import uses, parse_amount and parse_date, belong to this module and
// come with this header.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/services/register/register_parsers.hpp"

namespace fenra {

class Session;

// How a column of the register workbook is read and written.
enum class RegisterKind : std::uint8_t { text, date, key, amount };

struct RegisterColumn {
  const char* heading;  // exact text of the heading cell (UTF-8)
  const char* field;    // field of Invoice
  RegisterKind kind;
};

// The seventeen columns of the business's register, in the order of its workbook; the key
// column "nº pdf" holds the PDF number.
const std::vector<RegisterColumn>& register_columns();

// A text cell longer than this cannot be written back into a workbook, so the import refuses it.
inline constexpr std::size_t kMaxCellCharacters = 32'767;

// A date or amount cell whose text could not be read, so the import left its field empty.
struct UnreadableCell {
  std::int64_t row = 0;  // the row's number in the sheet, the heading row being 1
  std::string heading;   // the column's heading
  std::string text;      // the cell's text, cut to 40 characters ("…" marking a cut)
  bool operator==(const UnreadableCell&) const = default;
};

// How many unreadable cells the stats keep; unreadable_count counts them all.
inline constexpr std::size_t kKeptUnreadableCells = 100;

struct ImportStats {
  std::int64_t created = 0;
  std::int64_t updated = 0;
  std::int64_t skipped = 0;         // rows without a PDF number
  std::vector<std::string> errors;  // "Row <n>: <reason>", "Could not read Excel: …", "DB commit failed: …"
  // Cells of imported rows that held text the parsers could not read, in sheet order: the first
  // kKeptUnreadableCells of them, and the count of all. A row that failed adds none.
  std::vector<UnreadableCell> unreadable_cells;
  std::int64_t unreadable_count = 0;
  // Set when the commit failed (as on a full disk), so that nothing of the file was stored: the
  // cause, also the last error ("DB commit failed: <reason>"). The counters and the unreadable
  // cells are then empty: they never count rows that were rolled back.
  std::optional<std::string> failed;
};

// Applies the first sheet of the workbook at `filepath` to the register within `session`: each
// row with a PDF number creates or overwrites that invoice (source "excel", validated), a row that
// fails is recorded and leaves nothing behind, and everything is committed once at the end; a
// failed commit rolls everything back and marks the stats `failed`.
// Texts in the stats, and text fields stored, are valid UTF-8 whatever the file held. Memory is
// bounded by the reader's limits plus a fixed number of rows in flight (see ReadLimits).
// A file that cannot be read changes nothing. Nothing the file holds makes it throw (only the
// exhaustion of memory or threads does). The sheet is streamed, never held whole: a second
// thread reads and parses it while the calling thread writes, and both are done on return.
// Uses only the given session, from the calling thread.
ImportStats import_excel(Session& session, const std::string& filepath);

}  // namespace fenra
