// XLS: the BIFF5 (Excel 5.0/95) and BIFF8 (Excel 97–2003) record streams inside a compound file,
// read here directly. Every length and index comes from the file, so each one is checked before
// use; a file that breaks a rule is reported as damaged, never read past its bytes. Workbooks
// hold at most 65,536 rows, so the whole stream is read into memory; rows are still delivered one
// at a time. A workbook encrypted with the well-known default password (which Excel uses for
// protected structure and which opens without asking) is decrypted; any other password gives
// the "encrypted" answer.
#include <openssl/evp.h>

#include <array>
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

namespace fenra::sheet_internal {

namespace {

SheetError damaged(const std::string& what) {
  return SheetError{SheetErrorKind::damaged, "the XLS workbook is damaged: " + what};
}
const SheetError kEncrypted{SheetErrorKind::encrypted, "the workbook is encrypted (password-protected)"};

enum : std::uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kDateMode = 0x0022,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kCodePage = 0x0042,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kMulBlank = 0x00BE,
  kRString = 0x00D6,
  kXf = 0x00E0,
  kInterfaceHdr = 0x00E1,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kRrdHead = 0x0138,
  kUsrExcl = 0x0194,
  kFileLock = 0x0195,
  kRrdInfo = 0x0196,
  kBlank = 0x0201,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kFormat = 0x041E,
  kBof = 0x0809,
};

std::uint16_t get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t get32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}
double get_double(std::string_view b, std::size_t at) {
  std::uint64_t bits = static_cast<std::uint64_t>(get32(b, at)) | static_cast<std::uint64_t>(get32(b, at + 4)) << 32;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// ---- decryption with the default password ----

class Rc4 {
 public:
  void key(const unsigned char* k, std::size_t n) {
    for (int i = 0; i < 256; ++i) {
      s_[i] = static_cast<unsigned char>(i);
    }
    unsigned char j = 0;
    for (int i = 0; i < 256; ++i) {
      j = static_cast<unsigned char>(j + s_[i] + k[i % n]);
      std::swap(s_[i], s_[j]);
    }
    i_ = j_ = 0;
  }
  unsigned char next() {
    i_ = static_cast<unsigned char>(i_ + 1);
    j_ = static_cast<unsigned char>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    return s_[static_cast<unsigned char>(s_[i_] + s_[j_])];
  }

 private:
  unsigned char s_[256];
  unsigned char i_ = 0, j_ = 0;
};

std::array<unsigned char, 16> md5(const std::string& data) {
  std::array<unsigned char, 16> out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr);
  return out;
}

// The keystream of "RC4 encryption" (Office 97/2000 compatible): re-keyed every 1,024 bytes of
// the stream from the password, the salt and the block number.
class Rc4Keystream {
 public:
  Rc4Keystream(const std::u16string& password, std::string_view salt) {
    std::string utf16;
    for (char16_t c : password) {
      utf16 += static_cast<char>(c & 0xFF);
      utf16 += static_cast<char>(c >> 8);
    }
    const auto h0 = md5(utf16);
    std::string buffer;
    for (int i = 0; i < 16; ++i) {
      buffer.append(reinterpret_cast<const char*>(h0.data()), 5);
      buffer.append(salt);
    }
    const auto h1 = md5(buffer);
    truncated_.assign(reinterpret_cast<const char*>(h1.data()), 5);
    rekey(0);
  }
  // The keystream byte for stream position `pos`; positions must not decrease.
  unsigned char at(std::uint64_t pos) {
    if (pos / 1024 != block_) {
      rekey(pos / 1024);
    }
    while (offset_ < pos % 1024) {
      rc4_.next();
      ++offset_;
    }
    ++offset_;
    return rc4_.next();
  }
  Rc4& raw() { return rc4_; }

 private:
  void rekey(std::uint64_t block) {
    std::string data = truncated_;
    for (int i = 0; i < 4; ++i) {
      data += static_cast<char>((block >> (8 * i)) & 0xFF);
    }
    const auto key = md5(data);
    rc4_.key(key.data(), key.size());
    block_ = block;
    offset_ = 0;
  }
  std::string truncated_;
  Rc4 rc4_;
  std::uint64_t block_ = 0;
  std::uint64_t offset_ = 0;
};

bool never_encrypted(std::uint16_t type) {
  return type == kBof || type == kFilePass || type == kUsrExcl || type == kFileLock || type == kInterfaceHdr ||
         type == kRrdInfo || type == kRrdHead;
}

// Decrypts the stream in place when FILEPASS is RC4 with the default password. False when the
// password is another one or the scheme is one this reader does not decrypt.
bool decrypt_with_default_password(std::string& stream, std::string_view filepass) {
  // wEncryptionType 1 (RC4), version 1.1 (not the CryptoAPI variants), salt, verifier, hash.
  if (filepass.size() < 54 || get16(filepass, 0) != 1 || get16(filepass, 2) != 1 || get16(filepass, 4) != 1) {
    return false;
  }
  const std::string_view salt = filepass.substr(6, 16);
  Rc4Keystream keys(u"VelvetSweatshop", salt);
  std::string verifier(16, '\0');
  std::string hash(16, '\0');
  for (int i = 0; i < 16; ++i) {
    verifier[i] = static_cast<char>(filepass[22 + i] ^ keys.raw().next());
  }
  for (int i = 0; i < 16; ++i) {
    hash[i] = static_cast<char>(filepass[38 + i] ^ keys.raw().next());
  }
  const auto check = md5(verifier);
  if (std::memcmp(check.data(), hash.data(), 16) != 0) {
    return false;
  }
  Rc4Keystream stream_keys(u"VelvetSweatshop", salt);
  std::size_t pos = 0;
  while (pos + 4 <= stream.size()) {
    const std::uint16_t type = get16(stream, pos);
    const std::size_t len = get16(stream, pos + 2);
    const std::size_t data = pos + 4;
    if (data + len > stream.size()) {
      break;
    }
    // Record headers stay in clear, and so does the sheet position of BOUNDSHEET, but the
    // keystream runs on over them.
    const std::size_t clear = never_encrypted(type) ? len : (type == kBoundSheet ? std::min<std::size_t>(4, len) : 0);
    for (std::size_t k = clear; k < len; ++k) {
      stream[data + k] = static_cast<char>(stream[data + k] ^ stream_keys.at(data + k));
    }
    pos = data + len;
  }
  return true;
}

// ---- records ----

// The data of a CONTINUE record standing whole at `pos`, if one does.
std::optional<std::string_view> continue_at(std::string_view stream, std::size_t pos) {
  if (pos + 4 > stream.size() || get16(stream, pos) != kContinue) {
    return std::nullopt;
  }
  const std::size_t len = get16(stream, pos + 2);
  if (pos + 4 + len > stream.size()) {
    return std::nullopt;
  }
  return stream.substr(pos + 4, len);
}

// One record; the CONTINUE records that carry its data on are walked in the stream when read,
// never gathered, so a run of millions of empty ones costs no memory.
struct Record {
  std::uint16_t type = 0;
  std::size_t offset = 0;  // of the header in the stream
  std::string_view stream;
  std::string_view own;       // the record's own data
  std::size_t continued = 0;  // bytes of data in its CONTINUE records
  std::string_view data() const { return own; }
  std::size_t size() const { return own.size() + continued; }
};

class RecordReader {
 public:
  explicit RecordReader(std::string_view stream) : s_(stream) {}
  void seek(std::size_t pos) { pos_ = pos; }
  bool at_end() const { return pos_ + 4 > s_.size(); }
  // False at the end of the stream; sets `broken` when a record runs past it.
  bool next(Record& r) {
    if (at_end()) {
      return false;
    }
    r.offset = pos_;
    r.type = get16(s_, pos_);
    r.stream = s_;
    if (!one(r.own)) {
      return false;
    }
    r.continued = 0;
    while (pos_ + 4 <= s_.size() && get16(s_, pos_) == kContinue) {
      std::string_view part;
      if (!one(part)) {
        return false;
      }
      r.continued += part.size();
    }
    return true;
  }
  bool broken = false;

 private:
  bool one(std::string_view& data) {
    const std::size_t len = get16(s_, pos_ + 2);
    if (pos_ + 4 + len > s_.size()) {
      broken = true;
      return false;
    }
    data = s_.substr(pos_ + 4, len);
    pos_ += 4 + len;
    return true;
  }
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Reads across a record and its CONTINUE records as one sequence of bytes, except inside the
// characters of a string, where each new part starts with a fresh option byte.
class Cursor {
 public:
  explicit Cursor(const Record& r)
      : stream_(r.stream),
        part_(r.own),
        next_(static_cast<std::size_t>(r.own.data() - r.stream.data()) + r.own.size()) {}
  bool ok() const { return ok_; }
  std::uint8_t u8() {
    if (!ensure()) {
      return 0;
    }
    return static_cast<std::uint8_t>(part_[at_++]);
  }
  std::uint16_t u16() {
    const std::uint16_t lo = u8();
    return static_cast<std::uint16_t>(lo | u8() << 8);
  }
  std::uint32_t u32() {
    const std::uint32_t lo = u16();
    return lo | static_cast<std::uint32_t>(u16()) << 16;
  }
  void skip(std::size_t n) {
    while (n > 0 && ensure()) {
      const std::size_t take = std::min(n, part_.size() - at_);
      at_ += take;
      n -= take;
    }
    if (n > 0) {
      ok_ = false;
    }
  }
  // `count` characters, compressed (one byte, Latin-1) or not (UTF-16LE) as the flag says.
  void chars(std::size_t count, bool high_byte, std::string& out) {
    while (count > 0) {
      if (at_ == part_.size()) {
        if (!advance()) {
          ok_ = false;
          return;
        }
        high_byte = (u8() & 1) != 0;  // the option byte that a split string repeats
        if (!ok_) {
          return;
        }
        continue;
      }
      const std::size_t width = high_byte ? 2 : 1;
      const std::size_t available = (part_.size() - at_) / width;
      if (available == 0) {
        ok_ = false;
        return;
      }
      const std::size_t take = std::min(count, available);
      const std::string_view bytes = part_.substr(at_, take * width);
      if (high_byte) {
        append_utf16le(out, bytes);
      } else {
        append_latin1(out, bytes);
      }
      at_ += take * width;
      count -= take;
    }
  }

 private:
  // To the next CONTINUE part; false when the record has no more.
  bool advance() {
    const auto part = continue_at(stream_, next_);
    if (!part) {
      return false;
    }
    part_ = *part;
    at_ = 0;
    next_ = static_cast<std::size_t>(part->data() - stream_.data()) + part->size();
    return true;
  }
  bool ensure() {
    while (at_ == part_.size() && advance()) {
    }
    if (at_ >= part_.size()) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::string_view stream_;
  std::string_view part_;
  std::size_t next_;  // where the header of the next CONTINUE record would stand
  std::size_t at_ = 0;
  bool ok_ = true;
};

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
      : stream_(stream), biff8_(biff8), assembler_(sink), limits_(limits), strings_(limits.max_shared_string_bytes) {}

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
    if (!assembler_.add(row_, cells_)) {
      return SheetError{SheetErrorKind::stopped, "reading was stopped"};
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
