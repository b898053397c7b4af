// XLS (BIFF5/BIFF8 in a compound file) through FreeXL, which decodes the whole workbook on open;
// such files are limited to 65,536 rows, so that costs little.
#include <freexl.h>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/util/spreadsheet.hpp"
#include "app/util/spreadsheet_internal.hpp"

namespace fenra::sheet_internal {

namespace {

// A password-protected XLSX is a compound file holding "EncryptionInfo" and "EncryptedPackage"
// streams; their names sit in the directory as UTF-16LE.
bool holds_encrypted_package(const std::string& path) {
  static const std::string kName = [] {
    std::string s;
    for (char c : std::string_view("EncryptedPackage")) {
      s += c;
      s += '\0';
    }
    return s;
  }();
  std::ifstream in(path, std::ios::binary);
  std::string window;
  std::vector<char> chunk(1 << 16);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    window.append(chunk.data(), got);
    if (window.find(kName) != std::string::npos) return true;
    window.erase(0, window.size() > kName.size() ? window.size() - kName.size() : 0);
  }
  return false;
}

SheetError damaged(const std::string& what) {
  return SheetError{SheetErrorKind::damaged, "the XLS workbook is damaged: " + what};
}

SheetError open_failure(const std::string& path, int code) {
  if (holds_encrypted_package(path)) {
    return SheetError{SheetErrorKind::encrypted, "the workbook is encrypted (password-protected)"};
  }
  switch (code) {
    case FREEXL_FILE_NOT_FOUND: return SheetError{SheetErrorKind::cannot_open, "the file cannot be opened"};
    case FREEXL_INSUFFICIENT_MEMORY:
      return SheetError{SheetErrorKind::too_large, "the workbook needs more memory than is available"};
    case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
      return SheetError{SheetErrorKind::not_a_workbook,
                        "the file is an Office compound document without an Excel workbook"};
    case FREEXL_CRAFTED_FILE: return damaged("its structure is corrupt (possibly crafted)");
    case FREEXL_UNSUPPORTED_CHARSET:
    case FREEXL_INVALID_CHARACTER: return damaged("its text is in an unreadable character set");
    default: return damaged("FreeXL error " + std::to_string(code));
  }
}

struct Handle {
  const void* h = nullptr;
  ~Handle() {
    if (h) freexl_close(h);
  }
};

}  // namespace

SheetResult<std::uint32_t> read_xls(const std::string& path, const RowSink& sink,
                                    const ReadLimits& limits) {
  Handle handle;
  if (const int rc = freexl_open(path.c_str(), &handle.h); rc != FREEXL_OK) {
    handle.h = nullptr;
    return open_failure(path, rc);
  }
  unsigned int info = 0;
  if (freexl_get_info(handle.h, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK &&
      info == FREEXL_BIFF_OBFUSCATED) {
    return SheetError{SheetErrorKind::encrypted, "the workbook is encrypted (password-protected)"};
  }
  if (freexl_get_info(handle.h, FREEXL_BIFF_SHEET_COUNT, &info) != FREEXL_OK || info == 0) {
    return damaged("it has no worksheet");
  }
  if (freexl_select_active_worksheet(handle.h, 0) != FREEXL_OK) return damaged("its first sheet cannot be read");
  unsigned int rows = 0;
  unsigned short columns = 0;
  if (freexl_worksheet_dimensions(handle.h, &rows, &columns) != FREEXL_OK) {
    return damaged("its sheet dimensions cannot be read");
  }
  if (rows > limits.max_rows) {
    return SheetError{SheetErrorKind::too_large,
                      "the sheet has more than " + std::to_string(limits.max_rows) + " rows"};
  }
  if (columns > limits.max_columns) {
    return SheetError{SheetErrorKind::too_large,
                      "the sheet has more than " + std::to_string(limits.max_columns) + " columns"};
  }

  RowAssembler assembler(sink);
  std::vector<Cell> cells;
  for (unsigned int r = 0; r < rows; ++r) {
    cells.clear();
    for (unsigned short c = 0; c < columns; ++c) {
      FreeXL_CellValue value;
      if (freexl_get_cell_value(handle.h, r, c, &value) != FREEXL_OK) {
        return damaged("cell " + std::to_string(r + 1) + ":" + std::to_string(c + 1) + " cannot be read");
      }
      Cell cell;
      switch (value.type) {
        case FREEXL_CELL_INT: cell = Cell::of_number(value.value.int_value); break;
        case FREEXL_CELL_DOUBLE: cell = Cell::of_number(value.value.double_value); break;
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
          if (value.value.text_value && *value.value.text_value) {
            cell = Cell::of_text(value.value.text_value);
          }
          break;
        case FREEXL_CELL_DATE:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
          if (value.value.text_value) {
            const auto parsed = parse_iso_date_cell(value.value.text_value);
            cell = parsed ? *parsed : Cell::of_text(value.value.text_value);
          }
          break;
        default: break;
      }
      if (cell.is_missing()) continue;
      if (cells.size() <= c) cells.resize(static_cast<std::size_t>(c) + 1);
      cells[c] = std::move(cell);
    }
    if (!assembler.add(r, cells)) return SheetError{SheetErrorKind::stopped, "reading was stopped"};
  }
  return assembler.delivered();
}

}  // namespace fenra::sheet_internal
