// XLSX: the package relationships lead to the workbook, the workbook to its first sheet, its
// shared strings and its styles. Each part is inflated in chunks straight into expat, so memory
// holds one chunk of XML, the shared strings and one row at a time.
#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/formats/shared_string_pool.hpp"
#include "app/formats/spreadsheet.hpp"
#include "app/formats/spreadsheet_internal.hpp"
#include "app/formats/spreadsheet_xlsx_package.hpp"
#include "app/util/text.hpp"

namespace fenra::sheet_internal {

namespace {

using namespace xlsx;  // the package is this reader's own

// How much of a person's text an error message quotes.
constexpr std::size_t kQuoted = 40;

std::string quoted(std::string_view text) {
  return "'" + utf8_excerpt(text, kQuoted) + "'";
}

// Writes one code point as one to four UTF-8 bytes: U+20AC lies below 0x10000 and becomes E2 82
// AC. Surrogates are not tested for here, so decode_text joins or replaces them before it calls.
void append_code_point(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The UTF-16 code unit of an _xHHHH_ escape at s[i], if one stands there.
std::optional<char32_t> escape_at(const std::string& s, std::size_t i) {
  // The escape spans seven bytes, s[i] to s[i + 6]. The size test comes before the reads beyond
  // s[i], so a string cut off after "_x00" stays plain text. The caller must pass i < s.size().
  if (s[i] != '_' || i + 6 >= s.size() || s[i + 1] != 'x' || s[i + 6] != '_') {
    return std::nullopt;
  }
  unsigned code = 0;
  auto [p, ec] = std::from_chars(s.data() + i + 2, s.data() + i + 6, code, 16);
  // from_chars stops without an error at the first character that is no hex digit, so the end is
  // checked too: "_x00G0_" parses as 0 but leaves p two characters short.
  if (ec != std::errc() || p != s.data() + i + 6) {
    return std::nullopt;
  }
  return static_cast<char32_t>(code);
}

// Strings in the package escape characters XML cannot carry as _xHHHH_ ("_x000D_" for CR);
// "_x005F_" escapes the underscore itself. The escapes name UTF-16 code units, so a character
// beyond the first plane comes as two; a surrogate without its partner is no character and
// becomes U+FFFD, since everything downstream (the cookie, the database, the export) needs
// valid UTF-8.
void decode_text(std::string& s) {
  if (s.find("_x") != std::string::npos) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto code = escape_at(s, i);
      if (!code) {
        out += s[i];
        continue;
      }
      // Six bytes are skipped here and the loop's ++i takes the seventh. What an escape yields is
      // not scanned again, so "_x005F_x000D_" ends as the literal text "_x000D_".
      i += 6;
      char32_t cp = *code;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        const auto low = i + 1 < s.size() ? escape_at(s, i + 1) : std::nullopt;
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          // Each half carries ten bits: "_xD83D__xDE00_" gives 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600. The extra 7 steps over the second escape.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          i += 7;
        } else {
          // Only the lone half is replaced; i stays on its escape, so the loop still reads
          // whatever follows it.
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        cp = 0xFFFD;
      }
      append_code_point(out, cp);
    }
    s = std::move(out);
  }
  // The XML parser hands on UTF-8 only; this keeps the promise whatever a part holds.
  if (!is_valid_utf8(s)) {
    s = to_valid_utf8(s);
  }
}

// Takes the date system and the sheets' relationship ids from the workbook part. The ids keep
// document order, and read_xlsx walks them in that order to pick the sheet it reads.
class WorkbookReader : public XmlReader {
 public:
  bool date1904 = false;
  std::vector<std::string> sheet_ids;

 protected:
  void start(std::string_view name, const XML_Char** attrs) override {
    if (name == "workbookPr") {
      if (const XML_Char* v = attribute(attrs, "date1904")) {
        const std::string_view s(v);
        date1904 = s == "1" || s == "true";
      }
    } else if (name == "sheet") {
      // attribute() ignores prefixes, so "id" finds r:id. It compares whole local names, so the
      // sheet's own sheetId is not mistaken for it.
      if (const XML_Char* id = attribute(attrs, "id")) {
        sheet_ids.emplace_back(id);
      }
    }
  }
  void end(std::string_view) override {}
};

// Gathers what is needed to tell dates from plain numbers. A cell's style is an index into
// cell_format_ids; the id found there is looked up in custom_formats or, failing that, among the
// built-in formats. read_xlsx folds both steps into one class per style.
class StylesReader : public XmlReader {
 public:
  std::unordered_map<int, std::string> custom_formats;
  std::vector<int> cell_format_ids;  // numFmtId of each cellXfs entry, in order

 protected:
  void start(std::string_view name, const XML_Char** attrs) override {
    if (name == "numFmt") {
      const XML_Char* id = attribute(attrs, "numFmtId");
      const XML_Char* code = attribute(attrs, "formatCode");
      if (id && code) {
        custom_formats[std::atoi(id)] = code;
      }
    } else if (name == "cellXfs") {
      // Other lists in the styles part, such as cellStyleXfs, hold xf elements too. Counting those
      // would shift the indexes that cells use.
      in_cell_xfs_ = true;
    } else if (name == "xf" && in_cell_xfs_) {
      const XML_Char* id = attribute(attrs, "numFmtId");
      // An entry without a format id still takes its place, as 0, so the entries after it keep
      // their indexes.
      cell_format_ids.push_back(id ? std::atoi(id) : 0);
    }
  }
  void end(std::string_view name) override {
    if (name == "cellXfs") {
      in_cell_xfs_ = false;
    }
  }

 private:
  bool in_cell_xfs_ = false;
};

// Collects the text of <t> elements inside a string item (<si> or <is>), runs included and
// phonetic guides (<rPh>) left out.
class StringItemText {
 public:
  explicit StringItemText(std::uint64_t cap) : cap_(cap) {}
  void start(std::string_view name) {
    if (name == "rPh") {
      // A phonetic guide has <t> elements of its own. While the depth is above zero they do not
      // switch collecting on, so the reading aid stays out of the cell's text.
      ++phonetic_depth_;
    } else if (name == "t" && phonetic_depth_ == 0) {
      in_t_ = true;
    }
  }
  void end(std::string_view name) {
    if (name == "rPh") {
      --phonetic_depth_;
    } else if (name == "t") {
      in_t_ = false;
    }
  }
  // False when the item grows past the cap.
  bool text(std::string_view s) {
    if (!in_t_) {
      return true;
    }
    // expat may deliver one run of text in several calls, so the cap is tested against everything
    // gathered so far, and before the append.
    if (value.size() + s.size() > cap_) {
      return false;
    }
    value.append(s);
    return true;
  }
  void reset() {
    value.clear();
    in_t_ = false;
    phonetic_depth_ = 0;
  }
  std::string value;

 private:
  std::uint64_t cap_;
  bool in_t_ = false;
  int phonetic_depth_ = 0;
};

// The shift turns bytes into MiB for the message: 33554432 >> 20 is 32.
SheetError text_too_large(const ReadLimits& limits) {
  return SheetError{SheetErrorKind::too_large,
                    "a cell holds more than " + std::to_string(limits.max_cell_text_bytes >> 20) + " MiB of text"};
}

// Fills the pool with one entry per <si>. Cells name a string by its position in this part, so
// empty items are added as well; skipping one would shift the rest. The limits are held by
// reference and must outlive the reader.
class SharedStringsReader : public XmlReader {
 public:
  explicit SharedStringsReader(const ReadLimits& limits)
      : limits_(limits), item_(limits.max_cell_text_bytes), pool(limits.max_shared_string_bytes) {}

 protected:
  void start(std::string_view name, const XML_Char**) override {
    if (name == "si") {
      in_item_ = true;
      item_.reset();
    } else if (in_item_) {
      item_.start(name);
    }
  }
  void end(std::string_view name) override {
    if (name == "si") {
      in_item_ = false;
      // Decoding waits for the end of the item, since an escape may be split between two pieces of
      // text from expat.
      decode_text(item_.value);
      if (!pool.add(item_.value)) {
        fail(SheetError{SheetErrorKind::too_large, "the shared strings need more than " +
                                                       std::to_string(limits_.max_shared_string_bytes >> 20) +
                                                       " MiB of memory"});
      }
    } else if (in_item_) {
      item_.end(name);
    }
  }
  void text(std::string_view s) override {
    if (in_item_ && !item_.text(s)) {
      fail(text_too_large(limits_));
    }
  }

 private:
  const ReadLimits& limits_;
  StringItemText item_;
  bool in_item_ = false;

 public:
  SharedStringPool pool;
};

enum class CellType : std::uint8_t { number, shared, inline_string, formula_string, boolean, error, iso_date };

// A missing or unlisted type counts as a number. finish_cell refuses a number cell whose text does
// not parse, so an unknown type with other content ends in an error there.
CellType cell_type_of(const XML_Char* t) {
  if (!t) {
    return CellType::number;
  }
  const std::string_view s(t);
  if (s == "s") {
    return CellType::shared;
  }
  if (s == "inlineStr") {
    return CellType::inline_string;
  }
  if (s == "str") {
    return CellType::formula_string;
  }
  if (s == "b") {
    return CellType::boolean;
  }
  if (s == "e") {
    return CellType::error;
  }
  if (s == "d") {
    return CellType::iso_date;
  }
  return CellType::number;
}

// "AB12" → column 27 (counted from 0); nothing when there are no letters.
std::optional<std::uint32_t> column_of(std::string_view ref) {
  std::uint64_t col = 0;
  std::size_t i = 0;
  for (; i < ref.size(); ++i) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
    if (c < 'A' || c > 'Z') {
      break;
    }
    // Letters are digits from 1 to 26 with no zero: "AB" gives 1 * 26 + 2 = 28, and the final
    // subtraction makes it 27.
    col = col * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
    // Tested after each letter, so a long run of letters cannot overflow the sum and the result
    // fits 32 bits.
    if (col > (1u << 30)) {
      return std::nullopt;
    }
  }
  if (i == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(col - 1);
}

// Turns worksheet events into rows. begin_row and begin_cell set the position and clear the
// buffers, text() gathers characters, finish_cell converts them once the cell closes, and the end
// of the row hands cells_ to the assembler. Cells are resolved on the spot, so the shared strings
// and style classes must be complete before parsing starts. The limits and strings are held by
// reference.
class SheetReader : public XmlReader {
 public:
  SheetReader(const ReadLimits& limits, const SharedStringsReader& strings, std::vector<FormatClass> style_classes,
              bool date1904, const RowSink& sink)
      : limits_(limits),
        strings_(strings),
        style_classes_(std::move(style_classes)),
        date1904_(date1904),
        rows_(sink, limits),
        inline_(limits.max_cell_text_bytes) {}

  bool stopped = false;
  std::uint32_t delivered() const { return rows_.delivered(); }

 protected:
  void start(std::string_view name, const XML_Char** attrs) override {
    // Inside a cell only the value and the inline string open a text flag; the characters of other
    // elements, such as a formula's <f>, are dropped in text(). The early return also keeps a
    // nested element from starting a new cell or row.
    if (in_cell_) {
      if (name == "v") {
        in_value_ = true;
      } else if (name == "is") {
        in_inline_ = true;
      } else if (in_inline_) {
        inline_.start(name);
      }
      return;
    }
    if (name == "c" && in_row_) {
      begin_cell(attrs);
    } else if (name == "row" && in_sheet_data_) {
      begin_row(attrs);
    } else if (name == "sheetData") {
      in_sheet_data_ = true;
    }
  }

  void end(std::string_view name) override {
    if (in_cell_) {
      if (name == "c") {
        finish_cell();
      } else if (name == "v") {
        in_value_ = false;
      } else if (name == "is") {
        in_inline_ = false;
      } else if (in_inline_) {
        inline_.end(name);
      }
      return;
    }
    if (name == "row" && in_row_) {
      in_row_ = false;
      if (auto stop = rows_.add(row_index_, cells_)) {
        // A stop is recorded in the flag and not through fail(), so failure() stays empty.
        // Package::parse then sees just an aborted parser, and read_xlsx has to consult the flag.
        if (stop->kind == SheetErrorKind::stopped) {
          stopped = true;
          XML_StopParser(parser(), XML_FALSE);
        } else {
          fail(std::move(*stop));
        }
      }
    } else if (name == "sheetData") {
      in_sheet_data_ = false;
    }
  }

  void text(std::string_view s) override {
    if (in_value_) {
      if (value_.size() + s.size() > limits_.max_cell_text_bytes) {
        return fail(text_too_large(limits_));
      }
      value_.append(s);
    } else if (in_inline_ && !inline_.text(s)) {
      fail(text_too_large(limits_));
    }
  }

 private:
  void begin_row(const XML_Char** attrs) {
    // A row without a number follows the one before it. have_row_ tells "no row yet", which gives
    // index 0, from "the last row was index 0", which gives 1.
    std::uint64_t index = have_row_ ? static_cast<std::uint64_t>(row_index_) + 1 : 0;
    if (const XML_Char* r = attribute(attrs, "r")) {
      std::uint64_t number = 0;
      const std::string_view s(r);
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
      // Row numbers count from 1. Zero is refused before the subtraction, which would wrap around
      // in unsigned arithmetic; "12a" and numbers too large for 64 bits are refused as well.
      if (ec != std::errc() || p != s.data() + s.size() || number == 0) {
        return fail(damaged("a row has the number " + quoted(s)));
      }
      index = number - 1;
    }
    // Compared in 64 bits, before the cast below, so a huge row number cannot wrap round to a
    // small one.
    if (index >= limits_.max_rows) {
      return fail(SheetError{SheetErrorKind::too_large,
                             "the sheet has more than " + std::to_string(limits_.max_rows) + " rows"});
    }
    row_index_ = static_cast<std::uint32_t>(index);
    have_row_ = true;
    in_row_ = true;
    cells_.clear();
    next_column_ = 0;
    row_text_bytes_ = 0;
  }

  void begin_cell(const XML_Char** attrs) {
    in_cell_ = true;
    in_value_ = false;
    in_inline_ = false;
    value_.clear();
    inline_.reset();
    // A cell without a reference stands right after the previous one: following "C5", column 2, it
    // gets column 3. Of a reference only the letters are used; its row digits are not compared
    // with the current row.
    column_ = next_column_;
    if (const XML_Char* r = attribute(attrs, "r")) {
      const auto col = column_of(r);
      if (!col) {
        return fail(damaged("a cell has the reference " + quoted(r)));
      }
      column_ = *col;
    }
    // This bound also limits the resize in finish_cell, where a single cell far to the right
    // allocates every column before it.
    if (column_ >= limits_.max_columns) {
      return fail(SheetError{SheetErrorKind::too_large,
                             "the sheet has more than " + std::to_string(limits_.max_columns) + " columns"});
    }
    type_ = cell_type_of(attribute(attrs, "t"));
    style_ = 0;
    if (const XML_Char* s = attribute(attrs, "s")) {
      style_ = static_cast<std::uint32_t>(std::atol(s));
    }
  }

  // Converts the gathered text by cell type once </c> is reached. A branch either sets the cell,
  // leaves it missing because there is no content, or records a failure.
  void finish_cell() {
    in_cell_ = false;
    // Advanced before the value is looked at, so an empty cell still takes up its column for those
    // that follow without a reference.
    next_column_ = column_ + 1;
    Cell cell;
    switch (type_) {
      case CellType::shared: {
        if (value_.empty()) {
          break;
        }
        std::uint64_t index = 0;
        auto [p, ec] = std::from_chars(value_.data(), value_.data() + value_.size(), index);
        // Without a shared strings part the pool is empty, and any index is refused here.
        if (ec != std::errc() || index >= strings_.pool.size()) {
          return fail(damaged("a cell refers to shared string " + quoted(value_) + ", which does not exist"));
        }
        // One short string referred to by every cell would otherwise make rows of any size.
        if (!count_row_text(strings_.pool.length(index))) {
          return;
        }
        if (strings_.pool.length(index) != 0) {
          cell = Cell::of_text(strings_.pool.get(index));
        }
        break;
      }
      case CellType::inline_string:
        // Decoded before it is counted, so the row's bound applies to the bytes the row will hold.
        decode_text(inline_.value);
        if (!count_row_text(inline_.value.size())) {
          return;
        }
        if (!inline_.value.empty()) {
          cell = Cell::of_text(std::move(inline_.value));
        }
        // After a move the string's content is unspecified; clearing it restores a known state.
        inline_.value.clear();
        break;
      case CellType::formula_string:
        decode_text(value_);
        if (!count_row_text(value_.size())) {
          return;
        }
        if (!value_.empty()) {
          cell = Cell::of_text(value_);
        }
        break;
      case CellType::boolean:
        if (!value_.empty()) {
          cell = Cell::of_boolean(value_ == "1" || value_ == "true");
        }
        break;
      case CellType::error:
        decode_text(value_);
        if (!value_.empty() && count_row_text(value_.size())) {
          cell = Cell::of_error(value_);
        }
        break;
      case CellType::iso_date:
        if (!value_.empty()) {
          auto parsed = parse_iso_date_cell(value_);
          // A value that does not parse as a date is kept as text and does not fail the whole
          // sheet.
          if (parsed) {
            cell = *parsed;
          } else {
            decode_text(value_);
            if (count_row_text(value_.size())) {
              cell = Cell::of_text(value_);
            }
          }
        }
        break;
      case CellType::number: {
        // from_chars accepts neither leading white space nor a plus sign for a double, so both are
        // stripped first: " +1.5 " is parsed as "1.5".
        const std::size_t first = value_.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) {
          break;  // a formula without a cached value, or nothing
        }
        const std::size_t last = value_.find_last_not_of(" \t\r\n");
        const char* begin = value_.data() + first;
        const char* stop = value_.data() + last + 1;
        if (*begin == '+') {
          ++begin;
        }
        double number = 0;
        auto [p, ec] = std::from_chars(begin, stop, number);
        // Tested ahead of the general error because a value such as "1e999" is well formed and
        // deserves its own message.
        if (ec == std::errc::result_out_of_range) {
          return fail(damaged("a cell holds the number " + quoted(value_) + ", out of range"));
        }
        // "12abc" parses as 12 without an error; the leftover characters show only in p.
        if (ec != std::errc() || p != stop) {
          return fail(damaged("a number cell holds " + quoted(value_)));
        }
        // A style index beyond the table, or a workbook without styles, falls back to a plain
        // number. Other classes turn the serial into a cell according to the workbook's date
        // system.
        const FormatClass cls = style_ < style_classes_.size() ? style_classes_[style_] : FormatClass::number;
        cell = cls == FormatClass::number ? Cell::of_number(number) : serial_to_cell(number, date1904_, cls);
        break;
      }
    }
    // expat may still report the end of an empty element after it was stopped, so this can run
    // once begin_cell has failed. column_ may then lie past the limit and must not reach the
    // resize.
    if (cell.is_missing() || failure()) {
      return;
    }
    // Skipped columns become missing cells: with two cells stored, one for column 4 grows the row
    // to five and leaves 2 and 3 missing. A column given twice keeps the later value.
    if (cells_.size() <= column_) {
      cells_.resize(column_ + 1);
    }
    cells_[column_] = std::move(cell);
  }

  // Adds a cell's text to its row's; false (with the failure set) past the row's bound.
  bool count_row_text(std::uint64_t bytes) {
    row_text_bytes_ += bytes;
    if (row_text_bytes_ > limits_.max_row_text_bytes) {
      fail(SheetError{SheetErrorKind::too_large,
                      "a row holds more than " + std::to_string(limits_.max_row_text_bytes >> 20) + " MiB of text"});
      return false;
    }
    return true;
  }

  const ReadLimits& limits_;
  const SharedStringsReader& strings_;
  std::vector<FormatClass> style_classes_;
  bool date1904_;
  RowAssembler rows_;

  bool in_sheet_data_ = false;
  bool in_row_ = false;
  bool have_row_ = false;
  bool in_cell_ = false;
  bool in_value_ = false;
  bool in_inline_ = false;
  std::uint32_t row_index_ = 0;
  std::uint32_t column_ = 0;
  std::uint32_t next_column_ = 0;
  CellType type_ = CellType::number;
  std::uint32_t style_ = 0;
  std::uint64_t row_text_bytes_ = 0;
  std::string value_;
  StringItemText inline_;
  std::vector<Cell> cells_;
};

SheetError not_a_workbook() {
  return SheetError{SheetErrorKind::not_a_workbook, "the file is a zip archive without an Excel workbook in it"};
}

}  // namespace

// Returns the number of rows delivered, or the error that ended the reading. The sink receives
// rows while the sheet is still being parsed, so an error can come after rows have been handed
// over. An exception from the sink passes through to the caller.
SheetResult<std::uint32_t> read_xlsx(const std::string& path, const RowSink& sink, const ReadLimits& limits) {
  int open_error = 0;
  zip_t* raw = zip_open(path.c_str(), ZIP_RDONLY, &open_error);
  if (!raw) {
    switch (open_error) {
      case ZIP_ER_OPEN:
      case ZIP_ER_READ:
      case ZIP_ER_NOENT:
        return SheetError{SheetErrorKind::cannot_open, "the file cannot be opened"};
      case ZIP_ER_MEMORY:
        return SheetError{SheetErrorKind::too_large, "the zip directory is too large"};
      case ZIP_ER_MULTIDISK:
        return SheetError{SheetErrorKind::unsupported, "the file is part of a split zip archive"};
      default: {
        zip_error_t error;
        zip_error_init_with_code(&error, open_error);
        // The message belongs to the error object, so it is copied before zip_error_fini releases
        // it.
        std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        return damaged("the zip archive cannot be read (" + reason + ")");
      }
    }
  }
  // The package owns the archive from here on and discards it on every way out, exceptions
  // included.
  Package package(raw, limits);

  // The package relationships name the workbook part; files without them use the usual place.
  std::string workbook_part = "xl/workbook.xml";
  if (package.has("_rels/.rels")) {
    RelsReader root;
    if (auto error = package.parse("_rels/.rels", root)) {
      return *error;
    }
    for (const auto& rel : root.in_order) {
      // Only the tail of the type is compared, as the transitional and strict variants of the
      // format use different namespaces in front of it.
      if (ends_with(rel.type, "/officeDocument")) {
        workbook_part = resolve_target("", rel.target);
        break;
      }
    }
  }
  if (!package.has(workbook_part)) {
    return not_a_workbook();
  }

  WorkbookReader workbook;
  if (auto error = package.parse(workbook_part, workbook)) {
    return *error;
  }
  RelsReader workbook_rels;
  const std::string rels_part = rels_of(workbook_part);
  if (!package.has(rels_part)) {
    return damaged("the workbook's relationships are missing");
  }
  if (auto error = package.parse(rels_part, workbook_rels)) {
    return *error;
  }

  const std::string base = folder_of(workbook_part);
  std::string sheet_part;
  // The first id that leads to a worksheet wins. Chart sheets have another relationship type and
  // are passed over, as are ids without a relationship.
  for (const auto& id : workbook.sheet_ids) {
    const auto it = workbook_rels.by_id.find(id);
    if (it != workbook_rels.by_id.end() && ends_with(it->second.type, "/worksheet")) {
      sheet_part = resolve_target(base, it->second.target);
      break;
    }
  }
  if (sheet_part.empty()) {
    return damaged("the workbook has no worksheet");
  }
  std::string strings_part;
  std::string styles_part;
  for (const auto& rel : workbook_rels.in_order) {
    // Targets are relative to the workbook's folder: "sharedStrings.xml" with base "xl/" becomes
    // "xl/sharedStrings.xml". If a type occurs twice, the last one counts.
    if (ends_with(rel.type, "/sharedStrings")) {
      strings_part = resolve_target(base, rel.target);
    }
    if (ends_with(rel.type, "/styles")) {
      styles_part = resolve_target(base, rel.target);
    }
  }

  std::vector<FormatClass> style_classes;
  if (!styles_part.empty() && package.has(styles_part)) {
    StylesReader styles;
    if (auto error = package.parse(styles_part, styles)) {
      return *error;
    }
    style_classes.reserve(styles.cell_format_ids.size());
    for (int id : styles.cell_format_ids) {
      const auto custom = styles.custom_formats.find(id);
      // A code defined in the workbook takes precedence over the built-in meaning of the same id.
      // One class is pushed per entry, so a cell's style indexes this vector directly.
      style_classes.push_back(custom != styles.custom_formats.end() ? classify_format_code(custom->second)
                                                                    : classify_builtin_format(id));
    }
  }

  SharedStringsReader strings(limits);
  if (!strings_part.empty() && package.has(strings_part)) {
    if (auto error = package.parse(strings_part, strings)) {
      return *error;
    }
  }

  SheetReader sheet(limits, strings, std::move(style_classes), workbook.date1904, sink);
  auto error = package.parse(sheet_part, sheet);
  // Checked before the error: a stopped parser makes parse return a "damaged" error, which would
  // otherwise be reported in place of the stop.
  if (sheet.stopped) {
    return SheetError{SheetErrorKind::stopped, "reading was stopped"};
  }
  if (error) {
    return *error;
  }
  return sheet.delivered();
}

}  // namespace fenra::sheet_internal
