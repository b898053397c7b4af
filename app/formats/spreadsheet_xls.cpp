// XLS: the BIFF5 (Excel 5.0/95) and BIFF8 (Excel 97–2003) record streams inside a compound file,
// read here directly. Every length and index comes from the file, so each one is checked before
// use; a file that breaks a rule is reported as damaged, never read past its bytes. Workbooks
// hold at most 65,536 rows, so the whole stream is read into memory; rows are still delivered one
// at a time. A workbook encrypted with the well-known default password (which Excel uses for
// protected structure and which opens without asking) is decrypted; any other password gives
// the "encrypted" answer.
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/formats/compound_file.hpp"
#include "app/formats/encoding.hpp"
#include "app/formats/shared_string_pool.hpp"
#include "app/formats/spreadsheet.hpp"
#include "app/formats/spreadsheet_internal.hpp"
#include "app/formats/spreadsheet_xls_decryption.hpp"
#include "app/formats/spreadsheet_xls_records.hpp"

namespace fenra::sheet_internal {

namespace {

SheetError damaged(const std::string& what) {
  return SheetError{SheetErrorKind::damaged, "the XLS workbook is damaged: " + what};
}
const SheetError kEncrypted{SheetErrorKind::encrypted, "the workbook is encrypted (password-protected)"};

std::string error_code_text(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    default:
      return "#N/A";  // 0x2A, and any code no program writes
  }
}

double rk_value(std::uint32_t rk) {
  double v;
  if (rk & 2) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  return (rk & 1) ? v / 100.0 : v;
}

class XlsReader {
 public:
  XlsReader(std::string_view stream, bool biff8, const RowSink& sink, const ReadLimits& limits)
      : stream_(stream),
        biff8_(biff8),
        assembler_(sink, limits),
        limits_(limits),
        strings_(limits.max_shared_string_bytes) {}

  SheetResult<std::uint32_t> run() {
    RecordReader records(stream_);
    Record r;
    std::vector<std::uint32_t> sheet_offsets;
    bool globals_ended = false;
    if (!records.next(r) || r.type != kBof) {
      return damaged("it does not begin with a workbook header");
    }
    while (records.next(r)) {
      if (r.type == kEof) {
        globals_ended = true;
        break;
      }
      if (auto error = global_record(r, sheet_offsets)) {
        return *error;
      }
    }
    if (!globals_ended) {
      return damaged(records.broken ? "a record runs past the end of the stream" : "its workbook part has no end");
    }
    const std::size_t after_globals = r.offset + 4;
    // The first worksheet: BOUNDSHEET gives where each sheet begins; a chart or macro sheet there
    // is passed over. A writer that recorded no positions still puts the sheets after the globals.
    // Only the header at each position is looked at: taking the record with the CONTINUE
    // records after it would walk the same run again for every position that points into it.
    for (std::uint32_t offset : sheet_offsets) {
      const std::size_t at = offset;
      if (at + 8 > stream_.size() || get16(stream_, at) != kBof) {
        continue;
      }
      const std::size_t len = get16(stream_, at + 2);
      if (len >= 4 && at + 4 + len <= stream_.size() && get16(stream_, at + 6) == 0x0010) {
        records.seek(at + 4 + len);
        return read_sheet(records);
      }
    }
    // Positions that lead nowhere (some writers get them wrong): the sheets follow the globals,
    // each a BOF ... EOF run; take the first worksheet among them.
    records.seek(after_globals);
    int depth = 0;
    while (records.next(r)) {
      if (r.type == kBof) {
        if (depth == 0 && r.data().size() >= 4 && get16(r.data(), 2) == 0x0010) {
          return read_sheet(records);
        }
        ++depth;
      } else if (r.type == kEof && depth > 0) {
        --depth;
      }
    }
    return damaged("it has no worksheet");
  }

 private:
  std::optional<SheetError> global_record(const Record& r, std::vector<std::uint32_t>& sheet_offsets) {
    const std::string_view d = r.data();
    switch (r.type) {
      case kFilePass:
        return kEncrypted;  // the caller decrypts what it can before this reader runs
      case kCodePage:
        if (d.size() >= 2) {
          code_page_ = get16(d, 0);
        }
        break;
      case kDateMode:
        if (d.size() >= 2) {
          date1904_ = get16(d, 0) != 0;
        }
        break;
      case kFormat: {
        if (d.size() < 3) {
          return damaged("a number format is cut short");
        }
        const std::uint16_t id = get16(d, 0);
        std::string code;
        if (biff8_) {
          Cursor c(r);
          c.skip(2);
          const std::uint16_t count = c.u16();
          const bool high = (c.u8() & 1) != 0;
          c.chars(count, high, code);
          if (!c.ok()) {
            return damaged("a number format is cut short");
          }
        } else {
          const std::size_t count = static_cast<unsigned char>(d[2]);
          if (d.size() < 3 + count) {
            return damaged("a number format is cut short");
          }
          code = code_page_to_utf8(d.substr(3, count), code_page_);
        }
        formats_[id] = classify_format_code(code);
        break;
      }
      case kXf:
        if (d.size() < 4) {
          return damaged("a cell style is cut short");
        }
        xf_formats_.push_back(get16(d, 2));
        break;
      case kBoundSheet:
        if (d.size() < 6) {
          return damaged("a sheet entry is cut short");
        }
        if (static_cast<unsigned char>(d[5]) == 0) {
          sheet_offsets.push_back(get32(d, 0));
        }
        break;
      case kSst:
        return read_sst(r);
      default:
        break;
    }
    return std::nullopt;
  }

  std::optional<SheetError> read_sst(const Record& r) {
    Cursor c(r);
    c.skip(4);
    const std::uint32_t unique = c.u32();
    if (!c.ok()) {
      return damaged("the shared strings are cut short");
    }
    for (std::uint32_t i = 0; i < unique; ++i) {
      const std::uint16_t count = c.u16();
      const std::uint8_t flags = c.u8();
      const std::uint16_t runs = (flags & 8) ? c.u16() : 0;
      const std::uint32_t ext = (flags & 4) ? c.u32() : 0;
      if (!c.ok()) {
        return damaged("the shared strings are cut short");
      }
      std::string text;
      c.chars(count, (flags & 1) != 0, text);
      c.skip(std::size_t{4} * runs);
      c.skip(ext);
      if (!c.ok()) {
        return damaged("the shared strings are cut short");
      }
      // The pool counts each string's index entry as well as its text: empty strings are three
      // bytes each in the file and would otherwise cost memory that nothing bounds.
      if (!strings_.add(text)) {
        return SheetError{SheetErrorKind::too_large, "the workbook's shared strings exceed the size limit"};
      }
    }
    return std::nullopt;
  }

  // A BIFF8 string of a cell (two-byte count) or a BIFF5 one (two-byte count, code page bytes).
  bool cell_string(const Record& r, std::size_t at, std::string& out) {
    Cursor c(r);
    c.skip(at);
    const std::uint16_t count = c.u16();
    if (!c.ok()) {
      return false;
    }
    if (biff8_) {
      const bool high = (c.u8() & 1) != 0;
      c.chars(count, high, out);
      return c.ok();
    }
    const std::string_view d = r.data();
    if (d.size() < at + 2 + count) {
      return false;
    }
    out = code_page_to_utf8(d.substr(at + 2, count), code_page_);
    return true;
  }

  Cell number_cell(double value, std::uint16_t xf) {
    if (xf < xf_formats_.size()) {
      const std::uint16_t id = xf_formats_[xf];
      const auto it = formats_.find(id);
      const FormatClass cls = it != formats_.end() ? it->second : classify_builtin_format(id);
      if (cls != FormatClass::number) {
        return serial_to_cell(value, date1904_, cls);
      }
    }
    return Cell::of_number(value);
  }

  std::optional<SheetError> put(std::uint32_t row, std::uint32_t col, Cell cell) {
    if (row >= limits_.max_rows || col >= limits_.max_columns) {
      return SheetError{SheetErrorKind::too_large, "the sheet has more rows or columns than the limits allow"};
    }
    if (cell.is_missing()) {
      return std::nullopt;
    }
    if (cell.kind() == CellKind::text && cell.text().size() > limits_.max_cell_text_bytes) {
      return SheetError{SheetErrorKind::too_large, "a cell holds more text than the size limit"};
    }
    if (!row_open_ || row != row_) {
      if (auto stop = flush()) {
        return stop;
      }
      row_ = row;
      row_open_ = true;
      row_text_bytes_ = 0;
    }
    // A cell record of a few bytes can name a long shared string; without a bound on the row,
    // a small file would make rows of any size.
    if (cell.kind() == CellKind::text || cell.kind() == CellKind::error) {
      row_text_bytes_ += cell.text().size();
      if (row_text_bytes_ > limits_.max_row_text_bytes) {
        return SheetError{SheetErrorKind::too_large,
                          "a row holds more than " + std::to_string(limits_.max_row_text_bytes >> 20) + " MiB of text"};
      }
    }
    if (cells_.size() <= col) {
      cells_.resize(col + 1);
    }
    cells_[col] = std::move(cell);
    return std::nullopt;
  }

  std::optional<SheetError> flush() {
    if (!row_open_) {
      return std::nullopt;
    }
    row_open_ = false;
    if (auto stop = assembler_.add(row_, cells_)) {
      return stop;
    }
    cells_.clear();
    return std::nullopt;
  }

  SheetResult<std::uint32_t> read_sheet(RecordReader& records) {
    Record r;
    bool pending_string = false;
    std::uint32_t pending_row = 0, pending_col = 0;
    int nested = 0;  // an embedded chart's own substream inside the sheet
    while (records.next(r)) {
      const std::string_view d = r.data();
      if (r.type == kBof) {
        ++nested;
        continue;
      }
      if (nested > 0) {
        if (r.type == kEof) {
          --nested;
        }
        continue;
      }
      std::optional<SheetError> error;
      const bool cell_record = r.type == kLabelSst || r.type == kLabel || r.type == kRString || r.type == kNumber ||
                               r.type == kRk || r.type == kMulRk || r.type == kFormula || r.type == kBoolErr ||
                               r.type == kBlank || r.type == kMulBlank;
      if (cell_record && pending_string) {
        pending_string = false;  // a string result whose STRING record never came stays empty
      }
      switch (r.type) {
        case kEof:
          if (auto stop = flush()) {
            return *stop;
          }
          return assembler_.delivered();
        case kLabelSst: {
          if (d.size() != 10) {
            return damaged("a text cell has the wrong size");
          }
          const std::uint32_t index = get32(d, 6);
          if (index >= strings_.size()) {
            return damaged("a text cell refers to a string that does not exist");
          }
          error =
              put(get16(d, 0), get16(d, 2), strings_.length(index) == 0 ? Cell() : Cell::of_text(strings_.get(index)));
          break;
        }
        case kLabel:
        case kRString: {
          std::string text;
          if (d.size() < 8 || !cell_string(r, 6, text)) {
            return damaged("a text cell is cut short");
          }
          error = put(get16(d, 0), get16(d, 2), text.empty() ? Cell() : Cell::of_text(std::move(text)));
          break;
        }
        case kNumber:
          if (d.size() != 14) {
            return damaged("a number cell has the wrong size");
          }
          error = put(get16(d, 0), get16(d, 2), number_cell(get_double(d, 6), get16(d, 4)));
          break;
        case kRk:
          if (d.size() != 10) {
            return damaged("a number cell has the wrong size");
          }
          error = put(get16(d, 0), get16(d, 2), number_cell(rk_value(get32(d, 6)), get16(d, 4)));
          break;
        case kMulRk: {
          if (d.size() < 12 || (d.size() - 6) % 6 != 0) {
            return damaged("a run of number cells has the wrong size");
          }
          const std::uint16_t row = get16(d, 0);
          const std::uint16_t first = get16(d, 2);
          const std::size_t count = (d.size() - 6) / 6;
          if (get16(d, d.size() - 2) != first + count - 1) {
            return damaged("a run of number cells has the wrong size");
          }
          for (std::size_t k = 0; k < count && !error; ++k) {
            const std::size_t at = 4 + 6 * k;
            error =
                put(row, static_cast<std::uint32_t>(first + k), number_cell(rk_value(get32(d, at + 2)), get16(d, at)));
          }
          break;
        }
        case kBoolErr:
          if (d.size() != 8) {
            return damaged("a true/false cell has the wrong size");
          }
          error = put(
              get16(d, 0), get16(d, 2),
              d[7] ? Cell::of_error(error_code_text(static_cast<std::uint8_t>(d[6]))) : Cell::of_boolean(d[6] != 0));
          break;
        case kFormula: {
          if (d.size() < 20) {
            return damaged("a formula cell is cut short");
          }
          const std::uint32_t row = get16(d, 0), col = get16(d, 2);
          if (get16(d, 12) != 0xFFFF) {
            error = put(row, col, number_cell(get_double(d, 6), get16(d, 4)));
            break;
          }
          switch (static_cast<unsigned char>(d[6])) {
            case 0:
              pending_string = true;
              pending_row = row;
              pending_col = col;
              break;
            case 1:
              error = put(row, col, Cell::of_boolean(d[8] != 0));
              break;
            case 2:
              error = put(row, col, Cell::of_error(error_code_text(static_cast<std::uint8_t>(d[8]))));
              break;
            default:
              break;  // an empty text result is an empty cell
          }
          break;
        }
        case kString: {
          if (!pending_string) {
            break;
          }
          pending_string = false;
          std::string text;
          if (!cell_string(r, 0, text)) {
            return damaged("a formula's text result is cut short");
          }
          if (!text.empty()) {
            error = put(pending_row, pending_col, Cell::of_text(std::move(text)));
          }
          break;
        }
        default:
          break;
      }
      if (error) {
        return *error;
      }
    }
    return damaged(records.broken ? "a record runs past the end of the stream" : "its first sheet has no end");
  }

  std::string_view stream_;
  bool biff8_;
  RowAssembler assembler_;
  const ReadLimits& limits_;
  int code_page_ = 1252;
  bool date1904_ = false;
  std::map<std::uint16_t, FormatClass> formats_;
  std::vector<std::uint16_t> xf_formats_;
  SharedStringPool strings_;
  std::uint64_t row_text_bytes_ = 0;
  std::vector<Cell> cells_;
  std::uint32_t row_ = 0;
  bool row_open_ = false;
};

}  // namespace

SheetResult<std::uint32_t> read_xls(const std::string& path, const RowSink& sink, const ReadLimits& limits) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return SheetError{SheetErrorKind::cannot_open, "the file cannot be opened"};
  }
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  if (size > limits.max_total_bytes) {
    return SheetError{SheetErrorKind::too_large, "the workbook is larger than the size limit"};
  }
  in.seekg(0);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  if (static_cast<std::uint64_t>(in.gcount()) != size) {
    return SheetError{SheetErrorKind::cannot_open, "the file cannot be read"};
  }

  std::string why;
  auto file = cfb::CompoundFile::open(std::move(bytes), why);
  if (!file) {
    return damaged(why);
  }
  bool biff8 = true;
  auto stream = file->read_stream(u"Workbook", limits.max_part_bytes, why);
  if (!stream && why.empty()) {
    biff8 = false;  // Excel 5.0/95 names the stream "Book"
    stream = file->read_stream(u"Book", limits.max_part_bytes, why);
  }
  if (!stream) {
    if (!why.empty()) {
      return why.find("size limit") != std::string::npos
                 ? SheetError{SheetErrorKind::too_large, "the workbook is larger than the size limit"}
                 : damaged(why);
    }
    // A password-protected XLSX is a compound file holding the encrypted package.
    if (file->has_stream(u"EncryptedPackage") || file->has_stream(u"EncryptionInfo")) {
      return kEncrypted;
    }
    return SheetError{SheetErrorKind::not_a_workbook,
                      "the file is an Office compound document without an Excel workbook"};
  }

  std::string& s = *stream;
  if (s.size() < 8 || get16(s, 0) != kBof) {
    const std::uint16_t first = s.size() >= 2 ? get16(s, 0) : 0;
    if (first == 0x0009 || first == 0x0209 || first == 0x0409) {
      return SheetError{SheetErrorKind::unsupported,
                        "the workbook is in a format older than Excel 5.0, which is not read"};
    }
    return damaged("it does not begin with a workbook header");
  }
  const std::uint16_t version = get16(s, 4);
  if (version == 0x0600) {
    biff8 = true;
  } else if (version == 0x0500) {
    biff8 = false;
  } else if (version != 0) {
    return SheetError{SheetErrorKind::unsupported,
                      "the workbook is in a format older than Excel 5.0, which is not read"};
  }

  // FILEPASS, when present, follows the workbook header directly.
  const std::size_t bof_len = get16(s, 2);
  const std::size_t next = 4 + bof_len;
  if (next + 4 <= s.size() && get16(s, next) == kFilePass) {
    const std::size_t len = get16(s, next + 2);
    if (next + 4 + len > s.size()) {
      return damaged("its encryption header is cut short");
    }
    const std::string filepass = s.substr(next + 4, len);
    if (!biff8 || !decrypt_with_default_password(s, filepass)) {
      return kEncrypted;
    }
    // Blank the record out so that the reader passes over it.
    s[next] = static_cast<char>(0xFF);
    s[next + 1] = static_cast<char>(0x7F);
  }
  return XlsReader(s, biff8, sink, limits).run();
}

}  // namespace fenra::sheet_internal
