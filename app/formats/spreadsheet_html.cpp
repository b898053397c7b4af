// HTML tables, tokenised with the few rules a table needs: bank pages are rarely well-formed
// XML, so tags, comments, scripts and character references are read as a browser would.
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "app/formats/encoding.hpp"
#include "app/formats/spreadsheet_markup_table.hpp"

namespace fenra::sheet_internal::markup {

namespace {

// One row of the lookup table that append_decoded() searches. The name is held without its "&" and
// ";", because the search compares only what stands between them.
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
  // A "&" that begins no known reference is copied alone and the scan moves on by one byte, so
  // what follows it is looked at afresh. "&x&amp;" first yields the unknown name "x&amp", then
  // copies "&" and "x", then resolves "&amp;", giving "&x&".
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
    // The ";" lies at most twelve bytes after the "&", so a name has up to eleven characters.
    // "#x1F600" takes seven of them.
    const std::string_view name = text.substr(i + 1, semi - i - 1);
    bool done = false;
    // The length test comes before name[1] is read. "&#;" therefore goes on to the table, matches
    // nothing there and stays as written.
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
        // Testing before each further digit keeps the sum from wrapping: the largest value that
        // can still be multiplied is 0x10FFFF, and 0x10FFFF * 16 + 15 is 0x10FFFFF, well inside 32
        // bits.
        if (v < 0 || value > 0x10FFFF) {
          ok = false;
          break;
        }
        value = value * (hex ? 16 : 10) + static_cast<char32_t>(v);
      }
      if (ok) {
        // Numeric references in the C1 range name Windows-1252 characters, as browsers read them.
        if (value >= 0x80 && value <= 0x9F) {
          // The number is taken as a single byte and converted from Windows-1252: "&#128;" becomes
          // byte 0x80 and so the euro sign.
          std::string mapped;
          append_windows1252(mapped, std::string(1, static_cast<char>(value)));
          out += mapped;
        } else {
          // "&#0;" gives U+FFFD, the replacement character, so that no NUL enters the cell's text.
          append_code_point(out, value == 0 ? 0xFFFD : value);
        }
        done = true;
      }
    } else {
      // Names are compared with case, since "Auml" and "auml" are different letters. "&NBSP;" thus
      // stays as written.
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

// One start or end tag as read_html() cuts it out. The attributes are the raw source between the
// name and the closing ">", with quotes, case and a trailing "/" kept, and are parsed only when a
// cell needs its spans.
struct Tag {
  std::string name;  // lower case, without "/"
  bool closing = false;
  std::string attributes;
};

// Finds a numeric attribute in a tag's raw attribute text and gives its value held to 1..kMaxSpan,
// or nothing when it is absent or has no digits. The name must be passed in lower case, as it is
// sought in a lowered copy. COLSPAN = "3" gives 3, and "0" gives 1.
std::optional<std::size_t> span_attribute(const std::string& attributes, const char* name) {
  const std::string low = lowered(attributes);
  std::size_t at = 0;
  while ((at = low.find(name, at)) != std::string::npos) {
    // The name must stand at the start or after white space, so "data-colspan" does not count as
    // "colspan". The search position has moved past the match before each continue, or the loop
    // would find the same place for ever.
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
    // Digits stop being read once the value passes kMaxSpan, so a very long number cannot overflow
    // before the clamp brings it down.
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

}  // namespace

// Each turn of the main loop takes the text up to the next "<" and then one tag, comment or
// declaration. Tags open and close cells and rows, and the finished ones go to the TableBuilder.
// An error from the builder or a passed limit ends the reading at once; otherwise the result is
// the builder's count of delivered rows.
SheetResult<std::uint32_t> read_html(std::string_view text, const RowSink& sink, const ReadLimits& limits) {
  TableBuilder table(sink, limits);
  int depth = 0;  // open tables; the first table's cells are at depth 1
  bool seen_table = false;
  bool row_open = false;
  bool cell_open = false;
  std::string cell_text;
  std::size_t across = 1, down = 1;

  // Hands the open cell to the table, and does nothing when none is open, so it can be called
  // before anything that may end a cell. It uses the spans stored when the cell was opened, so it
  // must run before the next cell overwrites them.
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
      // A space is written only when another character follows, which drops white space at both
      // ends: "  a \n b " becomes "a b".
      if (space && !collapsed.empty()) {
        collapsed += ' ';
      }
      space = false;
      collapsed += c;
    }
    std::string shown;
    // References are resolved after the collapsing, so a space written as "&#32;" is not folded
    // away with the white space of the source.
    append_decoded(shown, collapsed);
    cell_text.clear();
    return table.add(shown.empty() ? Cell() : Cell::of_text(std::move(shown)), std::nullopt, across, down);
  };
  // Closes the cell first, because a cell left open by the page still belongs to this row. A
  // second call without a new row in between does nothing, which lets "</tr>" and the next "<tr>"
  // both call it.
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
    // Text inside a nested table is also gathered here, since the outer cell stays open while
    // depth is above 1.
    if (cell_open && depth >= 1) {
      cell_text.append(text.substr(i, stop - i));
      // The limit is measured on the source text, before white space collapses and references
      // shrink: "&amp;" counts as five bytes.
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
      // A comment without its end takes the rest of the page, and the row still open is then
      // closed after the loop.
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
    // Without the quote state, the tag <td title="a>b"> would end inside its title and leave b">
    // as cell text.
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
      // Stops on the "</" rather than after it, so the next turn reads the end tag like any other.
      // The script's own text never reaches a cell, and without an end tag the rest of the page is
      // skipped.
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
        // Only the end of the outermost table finishes the reading; an inner "</table>" just
        // lowers depth and returns to the outer cell's text.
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
    // Tags outside the table have no effect, and those of a nested table open no cells of their
    // own. The space keeps inner cells apart: "12" and "34" become "12 34", not "1234".
    if (depth != 1) {
      if (cell_open && depth > 1 && (tag.name == "td" || tag.name == "th" || tag.name == "br")) {
        cell_text += ' ';
      }
      continue;
    }
    if (tag.name == "tr") {
      // A new "<tr>" also ends the row before it, so rows without "</tr>" are still separated.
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
        // Without this, close_row() would return before table.end_row() and the cell's row would
        // never be ended.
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
  // Delivers the last row of a page that stops before "</table>". After a proper end tag nothing
  // is open and this does nothing.
  if (auto e = close_row()) {
    return *e;
  }
  return table.delivered();
}

}  // namespace fenra::sheet_internal::markup
