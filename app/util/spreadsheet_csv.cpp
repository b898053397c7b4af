/*
 * Loads a CSV file whole into a table of text cells. The bytes are size-checked, repaired to valid
 * UTF-8 and then scanned once, byte by byte, with a few flags standing for the place in the
 * quoting rules. Two lambdas share the current field, the record and the table: one closes a
 * field, the other a record, and a false from either ends the read as too large. The first record
 * sets the column count for the rest.
 */
#include <fstream>
#include <string>
#include <vector>

#include "app/util/spreadsheet.hpp"

namespace fenra {

namespace {

// Replaces every invalid UTF-8 sequence (overlong forms, surrogates and cut-off sequences
// included) by U+FFFD, one replacement per maximal invalid part.
std::string to_valid_utf8(const std::string& in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The lead byte fixes how many bytes must follow and, for some leads, a narrower range for the
    // second byte. This shuts out overlong forms (E0 80), surrogates (ED A0) and values above
    // U+10FFFF (F4 90).
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) {
        lo = 0xA0;
      }
      if (c == 0xED) {
        hi = 0x9F;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) {
        lo = 0x90;
      }
      if (c == 0xF4) {
        hi = 0x8F;
      }
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k <= need && i + k < n; ++k) {
      const unsigned char cc = s[i + k];
      const unsigned char low = k == 1 ? lo : 0x80;
      const unsigned char high = k == 1 ? hi : 0xBF;
      if (cc < low || cc > high) {
        break;
      }
    }
    if (k == need + 1) {
      out.append(in, i, need + 1);
    } else {
      out += kReplacement;
    }
    // Here k counts the lead and the bytes accepted after it, so the byte that broke the sequence
    // is read again as a new start: E2 82 41 gives one U+FFFD and then "A".
    i += k;
  }
  return out;
}

}  // namespace

SheetResult<RawTable> read_csv_raw_table(const std::string& path, const ReadLimits& limits) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return SheetError{SheetErrorKind::cannot_open, "the file cannot be opened"};
  }
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  if (size > limits.max_part_bytes) {
    return SheetError{SheetErrorKind::too_large, "the CSV file is larger than the size limit"};
  }
  in.seekg(0);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  if (static_cast<std::uint64_t>(in.gcount()) != size) {
    return SheetError{SheetErrorKind::cannot_open, "the file cannot be read"};
  }
  std::string text = to_valid_utf8(bytes);
  bytes.clear();
  bytes.shrink_to_fit();
  std::size_t i = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;

  RawTable table;
  std::size_t columns = 0;
  std::vector<RawCell> record;
  std::string field;
  bool quoted = false;         // inside quotes now
  bool field_started = false;  // the record has begun (a field, a comma or a quote was seen)

  auto end_field = [&] {
    if (field.empty()) {
      record.emplace_back();
    } else {
      if (field.size() > limits.max_cell_text_bytes) {
        return false;
      }
      record.emplace_back(std::move(field));
    }
    field.clear();
    return true;
  };
  auto end_record = [&] {
    if (table.empty()) {
      columns = record.size();
    }
    // Shorter records are padded with empty cells to the width of the first; a wider one is left
    // out of the table and does not count towards max_rows.
    if (record.size() <= columns) {
      record.resize(columns);
      if (table.size() >= limits.max_rows) {
        return false;
      }
      table.push_back(std::move(record));
    }
    record.clear();
    return true;
  };
  const SheetError too_large{SheetErrorKind::too_large, "the CSV file exceeds the size limits"};

  const std::size_t n = text.size();
  bool at_field_start = true;
  while (i < n) {
    const char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < n && text[i + 1] == '"') {
          field += '"';
          i += 2;
          continue;
        }
        quoted = false;
      } else {
        field += c;
      }
      ++i;
      continue;
    }
    // A quote opens a quoted section at the start of a field; later in the field it is ordinary
    // text, so ab"c keeps its quote.
    if (c == '"' && at_field_start) {
      quoted = true;
      at_field_start = false;
      field_started = true;
      ++i;
      continue;
    }
    if (c == ',') {
      if (!end_field()) {
        return too_large;
      }
      at_field_start = true;
      field_started = true;
      ++i;
      continue;
    }
    if (c == '\r' || c == '\n') {
      // A blank line makes no record, while a line holding just a comma makes one with two empty
      // cells.
      if (field_started) {
        if (!end_field() || !end_record()) {
          return too_large;
        }
      }
      field_started = false;
      at_field_start = true;
      i += (c == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    field += c;
    at_field_start = false;
    field_started = true;
    ++i;
  }
  // The last record may lack a line end.
  if (field_started) {
    if (!end_field() || !end_record()) {
      return too_large;
    }
  }
  return table;
}

}  // namespace fenra
