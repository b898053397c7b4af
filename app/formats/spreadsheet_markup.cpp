// The "Excel" downloads of several banks are an HTML page with a table, or a SpreadsheetML 2003
// XML document, saved under an ".xls" name. Both are told by their content and give the rows of
// their first table. HTML is tokenised with the few rules a table needs (spreadsheet_html.cpp:
// it is rarely well-formed XML); SpreadsheetML goes through expat with document types refused,
// as XLSX does.
#include <expat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/formats/encoding.hpp"
#include "app/formats/spreadsheet.hpp"
#include "app/formats/spreadsheet_internal.hpp"
#include "app/formats/spreadsheet_markup_table.hpp"

namespace fenra::sheet_internal {

namespace {

using namespace markup;  // the table builder and text helpers are these readers' own

// The charset that a page or document declares in its first bytes, if any.
std::string declared_charset(std::string_view head) {
  // Only the first 4096 bytes are searched. The lowered copy makes the search ignore case and the
  // returned name lower case, which decode_markup() relies on when it compares with "utf-8".
  const std::string low = lowered(head.substr(0, 4096));
  for (const char* key : {"charset=", "encoding="}) {
    std::size_t at = low.find(key);
    if (at == std::string::npos) {
      continue;
    }
    at += std::strlen(key);
    // Steps over an opening quote, so both charset=utf-8 and encoding="ISO-8859-1" are read; the
    // second gives "iso-8859-1".
    while (at < low.size() && (low[at] == '"' || low[at] == '\'' || is_space_byte(low[at]))) {
      ++at;
    }
    std::size_t end = at;
    while (end < low.size() && (std::isalnum(static_cast<unsigned char>(low[end])) || low[end] == '-' ||
                                low[end] == '_' || low[end] == ':' || low[end] == '.')) {
      ++end;
    }
    // A key with no value after it is passed over, and the next key gets its turn.
    if (end > at) {
      return low.substr(at, end - at);
    }
  }
  return {};
}

// The file's text as UTF-8: a byte-order mark decides, then valid UTF-8, then the declared
// charset, and Windows-1252 when nothing else does.
std::string decode_markup(const std::string& bytes) {
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    // The mark says which encoding is meant but does not prove that the bytes keep to it, so they
    // still go through to_valid_utf8().
    return to_valid_utf8(std::string_view(bytes).substr(3));
  }
  if (bytes.compare(0, 2, "\xFF\xFE") == 0) {
    return utf16_to_utf8(std::string_view(bytes).substr(2), true);
  }
  if (bytes.compare(0, 2, "\xFE\xFF") == 0) {
    return utf16_to_utf8(std::string_view(bytes).substr(2), false);
  }
  // UTF-16 without a mark shows as "<" beside a zero byte, and which comes first tells the byte
  // order. This has to precede the UTF-8 test: zero bytes are valid UTF-8, so plain ASCII text
  // stored as UTF-16 would pass it.
  if (bytes.size() >= 4 && bytes[0] == '<' && bytes[1] == '\0') {
    return utf16_to_utf8(bytes, true);
  }
  if (bytes.size() >= 4 && bytes[0] == '\0' && bytes[1] == '<') {
    return utf16_to_utf8(bytes, false);
  }
  if (is_valid_utf8(bytes)) {
    return bytes;
  }
  std::string out;
  const std::string charset = declared_charset(bytes);
  // A declared "utf-8" is ignored here, because the bytes have just failed that test. Such a page
  // is read as Windows-1252, as is one whose charset cannot be converted.
  if (!charset.empty() && charset != "utf-8" && charset_to_utf8(bytes, charset, out)) {
    return out;
  }
  return windows1252_to_utf8(bytes);
}

// What recognise() makes of the text; none becomes an empty result from read_markup_table().
enum class Markup { none, html, spreadsheet_ml };

// The name of the first element, with any prefix left off, in lower case.
std::string first_element(std::string_view text) {
  // Declarations, processing instructions and comments are stepped over until an element starts.
  // An XML declaration followed by "<ss:Workbook" gives "workbook". An empty result means that no
  // name was found.
  std::size_t at = 0;
  while (at < text.size()) {
    at = text.find('<', at);
    if (at == std::string_view::npos || at + 1 >= text.size()) {
      return {};
    }
    const char next = text[at + 1];
    if (next == '?' || next == '!') {
      // A comment may hold ">" in its text, so it is skipped to "-->"; the other forms end at the
      // first ">".
      const std::size_t end = text.compare(at, 4, "<!--") == 0 ? text.find("-->", at + 4) : text.find('>', at + 2);
      if (end == std::string_view::npos) {
        return {};
      }
      at = end + 1;
      continue;
    }
    std::size_t end = at + 1;
    while (end < text.size() && !is_space_byte(text[end]) && text[end] != '>' && text[end] != '/') {
      ++end;
    }
    std::string name = lowered(text.substr(at + 1, end - at - 1));
    const std::size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
  }
  return {};
}

// Text must begin with "<" after optional white space. The first element is sought in the first 64
// KiB and a table in the first 16 MiB, which bounds the work on a file that is neither format.
Markup recognise(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_space_byte(text[at])) {
    ++at;
  }
  if (at >= text.size() || text[at] != '<') {
    return Markup::none;
  }
  const std::string element = first_element(text.substr(at, 64 << 10));
  // Tested before the search for "<table", which ignores case and would also match the "<Table" of
  // a SpreadsheetML document.
  if (element == "workbook") {
    return Markup::spreadsheet_ml;
  }
  if (element.empty()) {
    return Markup::none;
  }
  // Any page with a table: the element names of a bank's page vary, its table does not.
  if (find_ignoring_case(text.substr(0, std::min<std::size_t>(text.size(), 16 << 20)), "<table") !=
      std::string_view::npos) {
    return Markup::html;
  }
  return Markup::none;
}

// ---- SpreadsheetML 2003 ----

std::string_view local_name(const XML_Char* name) {
  std::string_view n(name);
  const std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Expat passes names and values in turn, ended by a null pointer, hence the step of two. Prefixes
// are ignored, so "Index" finds "ss:Index". The returned text belongs to the parser and is good
// only during the handler call.
const XML_Char* attribute(const XML_Char** attrs, std::string_view name) {
  for (; attrs[0] != nullptr; attrs += 2) {
    if (local_name(attrs[0]) == name) {
      return attrs[1];
    }
  }
  return nullptr;
}

// Takes null so that the result of attribute() can be passed straight in. Only plain digits count:
// "-1" and "3.0" give nothing.
std::optional<std::size_t> whole(const XML_Char* text) {
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  std::size_t v = 0;
  for (const char* p = text; *p; ++p) {
    // The size is tested before each digit is added, so the value cannot overflow; the largest
    // result is 16777216 * 10 + 9.
    if (*p < '0' || *p > '9' || v > (1u << 24)) {
      return std::nullopt;
    }
    v = v * 10 + static_cast<std::size_t>(*p - '0');
  }
  return v;
}

// Reads the first worksheet's table from expat's events. The static handlers get the object back
// from the user data and pass elements to start() and end(), which track the place in the document
// with flags and fill the TableBuilder. The state is never reset, so an object serves one parse()
// only.
class SpreadsheetMl {
 public:
  SpreadsheetMl(const RowSink& sink, const ReadLimits& limits) : table_(sink, limits), limits_(limits) {}

  SheetResult<std::uint32_t> parse(std::string_view text) {
    // Naming the encoding overrides the one in the XML declaration. The text is already UTF-8 by
    // now, whatever the declaration still says.
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &SpreadsheetMl::on_start, &SpreadsheetMl::on_end);
    XML_SetCharacterDataHandler(p, &SpreadsheetMl::on_text);
    XML_SetStartDoctypeDeclHandler(p, &SpreadsheetMl::on_doctype);
    // Set before the first XML_Parse(), since a handler may call stop(), which uses it.
    parser_ = p;
    std::size_t at = 0;
    bool ok = true;
    while (ok && !finished_) {
      // XML_Parse() takes its length as an int, so the text goes in pieces of up to 1 MiB: 2.5 MiB
      // makes three calls. Empty text still makes one final call, which lets expat report the
      // missing root element.
      const std::size_t n = std::min<std::size_t>(text.size() - at, 1 << 20);
      const bool last = at + n >= text.size();
      if (XML_Parse(p, text.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
        ok = false;
        break;
      }
      at += n;
      if (last) {
        break;
      }
    }
    std::optional<SheetError> result = error_;
    // A parse ended by stop() also returns a failure status. Only a failure without finished_ is
    // malformed XML. The message is built before the parser is freed, because it asks the parser
    // for the line and error.
    if (!ok && !finished_ && !result) {
      result = SheetError{SheetErrorKind::damaged, "the SpreadsheetML document is damaged: malformed XML at line " +
                                                       std::to_string(XML_GetCurrentLineNumber(p)) + " (" +
                                                       XML_ErrorString(XML_GetErrorCode(p)) + ")"};
    }
    XML_ParserFree(p);
    if (result) {
      return *result;
    }
    if (!seen_table_) {
      return SheetError{SheetErrorKind::damaged, "the SpreadsheetML document has no worksheet"};
    }
    return table_.delivered();
  }

 private:
  // Ends the parse from inside a handler: with an error on failure, with nothing once the table is
  // complete. The first error is kept. Expat may still make a few calls after being stopped, so
  // start() and end() check finished_.
  void stop(const std::optional<SheetError>& e) {
    if (e && !error_) {
      error_ = e;
    }
    finished_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }
  // Refused at the declaration itself, before any entities it defines could be expanded.
  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<SpreadsheetMl*>(self)->stop(
        SheetError{SheetErrorKind::damaged, "the SpreadsheetML document declares a document type, which is refused"});
  }
  static void on_start(void* self, const XML_Char* name, const XML_Char** attrs) {
    auto* me = static_cast<SpreadsheetMl*>(self);
    // The parser keeps every open element; a table is a few levels deep, so nesting far beyond
    // that is only a way to make a small file hold the parser's memory.
    if (++me->depth_ > kMaxDepth) {
      return me->stop(SheetError{
          SheetErrorKind::too_large,
          "the SpreadsheetML document nests its elements deeper than " + std::to_string(kMaxDepth) + " levels"});
    }
    me->start(local_name(name), attrs);
  }
  static void on_end(void* self, const XML_Char* name) {
    auto* me = static_cast<SpreadsheetMl*>(self);
    --me->depth_;
    me->end(local_name(name));
  }
  static void on_text(void* self, const XML_Char* s, int len) {
    auto* me = static_cast<SpreadsheetMl*>(self);
    if (me->in_data_ > 0) {
      // Expat may deliver one run of text in several calls, so pieces are appended and the limit
      // is checked on the sum.
      me->text_.append(s, static_cast<std::size_t>(len));
      if (me->text_.size() > me->limits_.max_cell_text_bytes) {
        me->stop(SheetError{SheetErrorKind::too_large, "a cell holds more text than the size limit"});
      }
    }
  }

  void start(std::string_view name, const XML_Char** attrs) {
    if (finished_) {
      return;
    }
    // This comes first so that nothing inside Data is taken for structure. With
    // <Data><B>x</B></Data> the count goes 1, 2, 1, 0, and the text is complete at 0.
    if (in_data_ > 0) {
      ++in_data_;  // formatting inside rich text
      return;
    }
    if (name == "Worksheet") {
      ++worksheet_;
    } else if (worksheet_ == 1 && name == "Table") {
      seen_table_ = true;
      in_table_ = true;
    } else if (in_table_ && name == "Row") {
      if (auto index = whole(attribute(attrs, "Index")); index && *index >= 1) {
        // Index counts from 1 and rows here from 0, so Index 5 jumps to row 4. A row without Index
        // makes no jump.
        table_.jump_to_row(static_cast<std::uint32_t>(std::min<std::size_t>(*index - 1, limits_.max_rows)));
      }
      column_ = 0;
      in_row_ = true;
    } else if (in_row_ && name == "Cell") {
      if (auto index = whole(attribute(attrs, "Index")); index && *index >= 1) {
        column_ = *index - 1;
      }
      // MergeAcross counts the extra columns: 2 means a cell three columns wide.
      across_ = 1 + std::min<std::size_t>(whole(attribute(attrs, "MergeAcross")).value_or(0), kMaxSpan);
      in_cell_ = true;
      have_data_ = false;
      // Returns before the count below, which is for children of the cell and must not include the
      // cell itself.
      return;
    } else if (in_cell_ && depth_in_cell_ == 0 && name == "Data") {
      const XML_Char* type = attribute(attrs, "Type");
      type_ = type ? type : "String";
      in_data_ = 1;
      text_.clear();
      return;
    }
    if (in_cell_) {
      ++depth_in_cell_;
    }
  }

  void end(std::string_view name) {
    if (finished_) {
      return;
    }
    if (in_data_ > 0) {
      if (--in_data_ == 0) {
        have_data_ = true;
      }
      return;
    }
    if (in_cell_ && depth_in_cell_ > 0 && name != "Cell") {
      --depth_in_cell_;
      return;
    }
    if (in_cell_ && name == "Cell") {
      in_cell_ = false;
      depth_in_cell_ = 0;
      // text_ is cleared only when a Data starts, so without have_data_ an empty cell would repeat
      // the value of the one before.
      Cell cell = have_data_ ? typed() : Cell();
      if (auto e = table_.add(std::move(cell), column_, across_, 1)) {
        return stop(e);
      }
      // A cell without Index follows the merged width: one at Index 4 with MergeAcross 2 covers
      // columns 3 to 5, counted from 0, and the next starts at 6.
      column_ += across_;
    } else if (in_row_ && name == "Row") {
      in_row_ = false;
      if (auto e = table_.end_row()) {
        return stop(e);
      }
    } else if ((in_table_ && name == "Table") || (name == "Worksheet" && worksheet_ == 1)) {
      stop(std::nullopt);  // the first table is all that is read
    }
  }

  Cell typed() const {
    if (text_.empty()) {
      return Cell();
    }
    if (type_ == "Number") {
      char* end = nullptr;
      const double v = std::strtod(text_.c_str(), &end);
      // The number must take up the whole text; "12 kg" stays text.
      if (end != text_.c_str() && *end == '\0') {
        return Cell::of_number(v);
      }
      return Cell::of_text(text_);
    }
    if (type_ == "DateTime") {
      if (auto parsed = parse_iso_date_cell(text_)) {
        // A date with a time of midnight is shown as a plain day, so "2024-03-01T00:00:00" becomes
        // a date cell.
        if (parsed->kind() == CellKind::date_time && parsed->date_time().millisecond_of_day == 0) {
          return Cell::of_date(parsed->date());
        }
        return *parsed;
      }
      return Cell::of_text(text_);
    }
    if (type_ == "Boolean") {
      // Any other text falls through to the last return and is kept as text.
      if (text_ == "1" || text_ == "0") {
        return Cell::of_boolean(text_ == "1");
      }
    }
    if (type_ == "Error") {
      return Cell::of_error(text_);
    }
    return Cell::of_text(text_);
  }

  // The root element is level 1, so level 256 is still read and level 257 is refused.
  static constexpr std::size_t kMaxDepth = 256;

  TableBuilder table_;
  // Held by reference: the caller's limits must outlive this object.
  const ReadLimits& limits_;
  XML_Parser parser_ = nullptr;
  std::size_t depth_ = 0;
  std::optional<SheetError> error_;
  bool finished_ = false;
  // Worksheets started so far; 1 means the first is the latest, and later ones are ignored.
  int worksheet_ = 0;
  bool seen_table_ = false, in_table_ = false, in_row_ = false, in_cell_ = false, have_data_ = false;
  int in_data_ = 0;
  int depth_in_cell_ = 0;
  // The column, from 0, that the next cell takes unless its Index says otherwise.
  std::size_t column_ = 0;
  std::size_t across_ = 1;
  std::string type_;
  std::string text_;
};

}  // namespace

// An empty result means the file is not taken as markup, which also covers one that cannot be
// opened or read in full. Once a format is recognised, the reader's own rows or error are
// returned.
std::optional<SheetResult<std::uint32_t>> read_markup_table(const std::string& path, const RowSink& sink,
                                                            const ReadLimits& limits) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  char head[4] = {};
  in.read(head, sizeof head);
  const auto got = static_cast<std::size_t>(in.gcount());
  // Markup begins with "<", white space, or a byte-order mark; anything else is not read whole.
  if (got == 0) {
    return std::nullopt;
  }
  const auto first = static_cast<unsigned char>(head[0]);
  // The last case is big-endian UTF-16 without a mark, which decode_markup() also knows.
  if (first != '<' && !is_space_byte(head[0]) && first != 0xEF && first != 0xFF && first != 0xFE &&
      !(got >= 2 && first == 0 && head[1] == '<')) {
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  // A failed tellg() gives -1, which turns into a huge unsigned size and normally ends here too,
  // before memory is reserved.
  if (size > limits.max_part_bytes) {
    return std::nullopt;
  }
  in.seekg(0);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  if (static_cast<std::uint64_t>(in.gcount()) != size) {
    return std::nullopt;
  }
  std::string text = decode_markup(bytes);
  bytes.clear();
  // clear() alone may keep the memory, so this asks for its release; otherwise the raw bytes and
  // the decoded text would both be held during the parse.
  bytes.shrink_to_fit();
  switch (recognise(text)) {
    case Markup::html:
      return read_html(text, sink, limits);
    case Markup::spreadsheet_ml:
      return SpreadsheetMl(sink, limits).parse(text);
    case Markup::none:
      break;
  }
  return std::nullopt;
}

}  // namespace fenra::sheet_internal
