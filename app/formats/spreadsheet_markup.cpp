// The "Excel" downloads of several banks are an HTML page with a table, or a SpreadsheetML 2003
// XML document, saved under an ".xls" name. Both are told by their content and give the rows of
// their first table. HTML is tokenised here with the few rules a table needs (it is rarely
// well-formed XML); SpreadsheetML goes through expat with document types refused, as XLSX does.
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

namespace fenra::sheet_internal {

namespace {

constexpr std::size_t kMaxSpan = 1000;

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = lower(c);
  }
  return out;
}

bool is_space_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Where `needle` (in lower case) first stands in `text` from `from` on, in any letter case;
// nothing is copied, so a search costs the bytes it passes over.
std::size_t find_ignoring_case(std::string_view text, std::string_view needle, std::size_t from = 0) {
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

// The charset that a page or document declares in its first bytes, if any.
std::string declared_charset(std::string_view head) {
  const std::string low = lowered(head.substr(0, 4096));
  for (const char* key : {"charset=", "encoding="}) {
    std::size_t at = low.find(key);
    if (at == std::string::npos) {
      continue;
    }
    at += std::strlen(key);
    while (at < low.size() && (low[at] == '"' || low[at] == '\'' || is_space_byte(low[at]))) {
      ++at;
    }
    std::size_t end = at;
    while (end < low.size() && (std::isalnum(static_cast<unsigned char>(low[end])) || low[end] == '-' ||
                                low[end] == '_' || low[end] == ':' || low[end] == '.')) {
      ++end;
    }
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
    return to_valid_utf8(std::string_view(bytes).substr(3));
  }
  if (bytes.compare(0, 2, "\xFF\xFE") == 0) {
    return utf16_to_utf8(std::string_view(bytes).substr(2), true);
  }
  if (bytes.compare(0, 2, "\xFE\xFF") == 0) {
    return utf16_to_utf8(std::string_view(bytes).substr(2), false);
  }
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
  if (!charset.empty() && charset != "utf-8" && charset_to_utf8(bytes, charset, out)) {
    return out;
  }
  return windows1252_to_utf8(bytes);
}

enum class Markup { none, html, spreadsheet_ml };

// The name of the first element, with any prefix left off, in lower case.
std::string first_element(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    at = text.find('<', at);
    if (at == std::string_view::npos || at + 1 >= text.size()) {
      return {};
    }
    const char next = text[at + 1];
    if (next == '?' || next == '!') {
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

Markup recognise(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && is_space_byte(text[at])) {
    ++at;
  }
  if (at >= text.size() || text[at] != '<') {
    return Markup::none;
  }
  const std::string element = first_element(text.substr(at, 64 << 10));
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

// Collects rows of cells, fills the columns that spans cover, and hands finished rows on.
class TableBuilder {
 public:
  TableBuilder(const RowSink& sink, const ReadLimits& limits) : assembler_(sink), limits_(limits) {}

  std::optional<SheetError> end_row() {
    if (row_ >= limits_.max_rows) {
      return SheetError{SheetErrorKind::too_large, "the table has more rows than the limits allow"};
    }
    if (!assembler_.add(row_++, cells_)) {
      return SheetError{SheetErrorKind::stopped, "reading was stopped"};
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

// ---- HTML ----

struct Entity {
  const char* name;
  char32_t code;
};
// The named references that tables of figures and Western European text use.
constexpr Entity kEntities[] = {
    {"amp", '&'},      {"lt", '<'},        {"gt", '>'},        {"quot", '"'},     {"apos", '\''},    {"nbsp", 0xA0},
    {"iexcl", 0xA1},   {"cent", 0xA2},     {"pound", 0xA3},    {"curren", 0xA4},  {"yen", 0xA5},     {"brvbar", 0xA6},
    {"sect", 0xA7},    {"uml", 0xA8},      {"copy", 0xA9},     {"ordf", 0xAA},    {"laquo", 0xAB},   {"not", 0xAC},
    {"shy", 0xAD},     {"reg", 0xAE},      {"macr", 0xAF},     {"deg", 0xB0},     {"plusmn", 0xB1},  {"sup2", 0xB2},
    {"sup3", 0xB3},    {"acute", 0xB4},    {"micro", 0xB5},    {"para", 0xB6},    {"middot", 0xB7},  {"cedil", 0xB8},
    {"sup1", 0xB9},    {"ordm", 0xBA},     {"raquo", 0xBB},    {"frac14", 0xBC},  {"frac12", 0xBD},  {"frac34", 0xBE},
    {"iquest", 0xBF},  {"Agrave", 0xC0},   {"Aacute", 0xC1},   {"Acirc", 0xC2},   {"Atilde", 0xC3},  {"Auml", 0xC4},
    {"Aring", 0xC5},   {"AElig", 0xC6},    {"Ccedil", 0xC7},   {"Egrave", 0xC8},  {"Eacute", 0xC9},  {"Ecirc", 0xCA},
    {"Euml", 0xCB},    {"Igrave", 0xCC},   {"Iacute", 0xCD},   {"Icirc", 0xCE},   {"Iuml", 0xCF},    {"ETH", 0xD0},
    {"Ntilde", 0xD1},  {"Ograve", 0xD2},   {"Oacute", 0xD3},   {"Ocirc", 0xD4},   {"Otilde", 0xD5},  {"Ouml", 0xD6},
    {"times", 0xD7},   {"Oslash", 0xD8},   {"Ugrave", 0xD9},   {"Uacute", 0xDA},  {"Ucirc", 0xDB},   {"Uuml", 0xDC},
    {"Yacute", 0xDD},  {"THORN", 0xDE},    {"szlig", 0xDF},    {"agrave", 0xE0},  {"aacute", 0xE1},  {"acirc", 0xE2},
    {"atilde", 0xE3},  {"auml", 0xE4},     {"aring", 0xE5},    {"aelig", 0xE6},   {"ccedil", 0xE7},  {"egrave", 0xE8},
    {"eacute", 0xE9},  {"ecirc", 0xEA},    {"euml", 0xEB},     {"igrave", 0xEC},  {"iacute", 0xED},  {"icirc", 0xEE},
    {"iuml", 0xEF},    {"eth", 0xF0},      {"ntilde", 0xF1},   {"ograve", 0xF2},  {"oacute", 0xF3},  {"ocirc", 0xF4},
    {"otilde", 0xF5},  {"ouml", 0xF6},     {"divide", 0xF7},   {"oslash", 0xF8},  {"ugrave", 0xF9},  {"uacute", 0xFA},
    {"ucirc", 0xFB},   {"uuml", 0xFC},     {"yacute", 0xFD},   {"thorn", 0xFE},   {"yuml", 0xFF},    {"OElig", 0x152},
    {"oelig", 0x153},  {"Scaron", 0x160},  {"scaron", 0x161},  {"Yuml", 0x178},   {"euro", 0x20AC},  {"ndash", 0x2013},
    {"mdash", 0x2014}, {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"sbquo", 0x201A}, {"ldquo", 0x201C}, {"rdquo", 0x201D},
    {"bdquo", 0x201E}, {"bull", 0x2022},   {"hellip", 0x2026}, {"trade", 0x2122}, {"minus", 0x2212}, {"ensp", 0x2002},
    {"emsp", 0x2003},  {"thinsp", 0x2009},
};

// Appends the text with character references resolved; an unknown reference stays as written.
void append_decoded(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    // A reference is short: its ";" is sought within reach only, or a cell of many "&" would
    // be searched to its end at each of them.
    const std::size_t semi = text.substr(0, std::min(text.size(), i + 13)).find(';', i + 1);
    if (semi == std::string_view::npos) {
      out += c;
      ++i;
      continue;
    }
    const std::string_view name = text.substr(i + 1, semi - i - 1);
    bool done = false;
    if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      char32_t value = 0;
      bool ok = !digits.empty();
      for (char d : digits) {
        int v = -1;
        if (d >= '0' && d <= '9') {
          v = d - '0';
        } else if (hex && d >= 'a' && d <= 'f') {
          v = d - 'a' + 10;
        } else if (hex && d >= 'A' && d <= 'F') {
          v = d - 'A' + 10;
        }
        if (v < 0 || value > 0x10FFFF) {
          ok = false;
          break;
        }
        value = value * (hex ? 16 : 10) + static_cast<char32_t>(v);
      }
      if (ok) {
        // Numeric references in the C1 range name Windows-1252 characters, as browsers read them.
        if (value >= 0x80 && value <= 0x9F) {
          std::string mapped;
          append_windows1252(mapped, std::string(1, static_cast<char>(value)));
          out += mapped;
        } else {
          append_code_point(out, value == 0 ? 0xFFFD : value);
        }
        done = true;
      }
    } else {
      for (const Entity& e : kEntities) {
        if (name == e.name) {
          append_code_point(out, e.code);
          done = true;
          break;
        }
      }
    }
    if (done) {
      i = semi + 1;
    } else {
      out += c;
      ++i;
    }
  }
}

struct Tag {
  std::string name;  // lower case, without "/"
  bool closing = false;
  std::string attributes;
};

std::optional<std::size_t> span_attribute(const std::string& attributes, const char* name) {
  const std::string low = lowered(attributes);
  std::size_t at = 0;
  while ((at = low.find(name, at)) != std::string::npos) {
    const bool starts = at == 0 || is_space_byte(low[at - 1]);
    std::size_t p = at + std::strlen(name);
    at = p;
    if (!starts) {
      continue;
    }
    while (p < low.size() && is_space_byte(low[p])) {
      ++p;
    }
    if (p >= low.size() || low[p] != '=') {
      continue;
    }
    ++p;
    while (p < low.size() && (is_space_byte(low[p]) || low[p] == '"' || low[p] == '\'')) {
      ++p;
    }
    std::size_t value = 0;
    bool any = false;
    while (p < low.size() && low[p] >= '0' && low[p] <= '9' && value <= kMaxSpan) {
      value = value * 10 + static_cast<std::size_t>(low[p++] - '0');
      any = true;
    }
    if (any) {
      return std::clamp<std::size_t>(value, 1, kMaxSpan);
    }
  }
  return std::nullopt;
}

SheetResult<std::uint32_t> read_html(std::string_view text, const RowSink& sink, const ReadLimits& limits) {
  TableBuilder table(sink, limits);
  int depth = 0;  // open tables; the first table's cells are at depth 1
  bool seen_table = false;
  bool row_open = false;
  bool cell_open = false;
  std::string cell_text;
  std::size_t across = 1, down = 1;

  auto close_cell = [&]() -> std::optional<SheetError> {
    if (!cell_open) {
      return std::nullopt;
    }
    cell_open = false;
    // White space collapses as a browser shows it; a no-break space is kept.
    std::string collapsed;
    bool space = false;
    for (char c : cell_text) {
      if (is_space_byte(c)) {
        space = true;
        continue;
      }
      if (space && !collapsed.empty()) {
        collapsed += ' ';
      }
      space = false;
      collapsed += c;
    }
    std::string shown;
    append_decoded(shown, collapsed);
    cell_text.clear();
    return table.add(shown.empty() ? Cell() : Cell::of_text(std::move(shown)), std::nullopt, across, down);
  };
  auto close_row = [&]() -> std::optional<SheetError> {
    if (auto e = close_cell()) {
      return e;
    }
    if (!row_open) {
      return std::nullopt;
    }
    row_open = false;
    return table.end_row();
  };

  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t lt = text.find('<', i);
    const std::size_t stop = lt == std::string_view::npos ? text.size() : lt;
    if (cell_open && depth >= 1) {
      cell_text.append(text.substr(i, stop - i));
      if (cell_text.size() > limits.max_cell_text_bytes) {
        return SheetError{SheetErrorKind::too_large, "a cell holds more text than the size limit"};
      }
    }
    if (lt == std::string_view::npos) {
      break;
    }
    i = lt;
    if (text.compare(i, 4, "<!--") == 0) {
      const std::size_t end = text.find("-->", i + 4);
      i = end == std::string_view::npos ? text.size() : end + 3;
      continue;
    }
    if (i + 1 < text.size() && (text[i + 1] == '!' || text[i + 1] == '?')) {
      const std::size_t end = text.find('>', i);
      i = end == std::string_view::npos ? text.size() : end + 1;
      continue;
    }
    const bool closing = i + 1 < text.size() && text[i + 1] == '/';
    const std::size_t name_start = i + (closing ? 2 : 1);
    if (name_start >= text.size() || !std::isalpha(static_cast<unsigned char>(text[name_start]))) {
      if (cell_open && depth >= 1) {
        cell_text += '<';  // a lone "<" is text
      }
      ++i;
      continue;
    }
    std::size_t name_end = name_start;
    while (name_end < text.size() && !is_space_byte(text[name_end]) && text[name_end] != '>' && text[name_end] != '/') {
      ++name_end;
    }
    // The tag ends at the first ">" outside quoted attribute values.
    std::size_t end = name_end;
    char quote = 0;
    while (end < text.size() && (quote != 0 || text[end] != '>')) {
      if (quote != 0 && text[end] == quote) {
        quote = 0;
      } else if (quote == 0 && (text[end] == '"' || text[end] == '\'')) {
        quote = text[end];
      }
      ++end;
    }
    Tag tag{lowered(text.substr(name_start, name_end - name_start)), closing,
            std::string(text.substr(name_end, std::min(end, text.size()) - name_end))};
    i = end < text.size() ? end + 1 : text.size();

    if (!tag.closing && (tag.name == "script" || tag.name == "style")) {
      // Searched in place: a lowered copy of the rest at every such tag made a page of many
      // small scripts cost the square of its length.
      const std::size_t at = find_ignoring_case(text, "</" + tag.name, i);
      i = at == std::string_view::npos ? text.size() : at;
      continue;
    }
    if (tag.name == "table") {
      if (!tag.closing) {
        if (depth == 0 && seen_table) {
          break;  // only the first table
        }
        seen_table = true;
        ++depth;
      } else if (depth > 0) {
        if (depth == 1) {
          if (auto e = close_row()) {
            return *e;
          }
          depth = 0;
          break;
        }
        --depth;
      }
      continue;
    }
    if (depth != 1) {
      if (cell_open && depth > 1 && (tag.name == "td" || tag.name == "th" || tag.name == "br")) {
        cell_text += ' ';
      }
      continue;
    }
    if (tag.name == "tr") {
      if (auto e = close_row()) {
        return *e;
      }
      row_open = !tag.closing;
      continue;
    }
    if (tag.name == "td" || tag.name == "th") {
      if (auto e = close_cell()) {
        return *e;
      }
      if (tag.closing) {
        continue;
      }
      if (!row_open) {
        row_open = true;  // a cell without its row still starts one
      }
      cell_open = true;
      across = span_attribute(tag.attributes, "colspan").value_or(1);
      down = span_attribute(tag.attributes, "rowspan").value_or(1);
      continue;
    }
    if (cell_open && (tag.name == "br" || tag.name == "p" || tag.name == "div" || tag.name == "li")) {
      cell_text += ' ';
    }
  }
  if (!seen_table) {
    return SheetError{SheetErrorKind::not_a_workbook, "the page holds no table"};
  }
  if (auto e = close_row()) {
    return *e;
  }
  return table.delivered();
}

// ---- SpreadsheetML 2003 ----

std::string_view local_name(const XML_Char* name) {
  std::string_view n(name);
  const std::size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

const XML_Char* attribute(const XML_Char** attrs, std::string_view name) {
  for (; attrs[0] != nullptr; attrs += 2) {
    if (local_name(attrs[0]) == name) {
      return attrs[1];
    }
  }
  return nullptr;
}

std::optional<std::size_t> whole(const XML_Char* text) {
  if (text == nullptr || *text == '\0') {
    return std::nullopt;
  }
  std::size_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || v > (1u << 24)) {
      return std::nullopt;
    }
    v = v * 10 + static_cast<std::size_t>(*p - '0');
  }
  return v;
}

class SpreadsheetMl {
 public:
  SpreadsheetMl(const RowSink& sink, const ReadLimits& limits) : table_(sink, limits), limits_(limits) {}

  SheetResult<std::uint32_t> parse(std::string_view text) {
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, this);
    XML_SetElementHandler(p, &SpreadsheetMl::on_start, &SpreadsheetMl::on_end);
    XML_SetCharacterDataHandler(p, &SpreadsheetMl::on_text);
    XML_SetStartDoctypeDeclHandler(p, &SpreadsheetMl::on_doctype);
    parser_ = p;
    std::size_t at = 0;
    bool ok = true;
    while (ok && !finished_) {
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
  void stop(const std::optional<SheetError>& e) {
    if (e && !error_) {
      error_ = e;
    }
    finished_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }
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
        table_.jump_to_row(static_cast<std::uint32_t>(std::min<std::size_t>(*index - 1, limits_.max_rows)));
      }
      column_ = 0;
      in_row_ = true;
    } else if (in_row_ && name == "Cell") {
      if (auto index = whole(attribute(attrs, "Index")); index && *index >= 1) {
        column_ = *index - 1;
      }
      across_ = 1 + std::min<std::size_t>(whole(attribute(attrs, "MergeAcross")).value_or(0), kMaxSpan);
      in_cell_ = true;
      have_data_ = false;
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
      Cell cell = have_data_ ? typed() : Cell();
      if (auto e = table_.add(std::move(cell), column_, across_, 1)) {
        return stop(e);
      }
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
      if (end != text_.c_str() && *end == '\0') {
        return Cell::of_number(v);
      }
      return Cell::of_text(text_);
    }
    if (type_ == "DateTime") {
      if (auto parsed = parse_iso_date_cell(text_)) {
        if (parsed->kind() == CellKind::date_time && parsed->date_time().millisecond_of_day == 0) {
          return Cell::of_date(parsed->date());
        }
        return *parsed;
      }
      return Cell::of_text(text_);
    }
    if (type_ == "Boolean") {
      if (text_ == "1" || text_ == "0") {
        return Cell::of_boolean(text_ == "1");
      }
    }
    if (type_ == "Error") {
      return Cell::of_error(text_);
    }
    return Cell::of_text(text_);
  }

  static constexpr std::size_t kMaxDepth = 256;

  TableBuilder table_;
  const ReadLimits& limits_;
  XML_Parser parser_ = nullptr;
  std::size_t depth_ = 0;
  std::optional<SheetError> error_;
  bool finished_ = false;
  int worksheet_ = 0;
  bool seen_table_ = false, in_table_ = false, in_row_ = false, in_cell_ = false, have_data_ = false;
  int in_data_ = 0;
  int depth_in_cell_ = 0;
  std::size_t column_ = 0;
  std::size_t across_ = 1;
  std::string type_;
  std::string text_;
};

}  // namespace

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
  if (first != '<' && !is_space_byte(head[0]) && first != 0xEF && first != 0xFF && first != 0xFE &&
      !(got >= 2 && first == 0 && head[1] == '<')) {
    return std::nullopt;
  }
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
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
