/*
 * Parses the notes text into an ordered JSON object, reads single entries from it and writes it
 * back as text. The entry readers look up a key and check its type before converting, so a
 * mistyped entry leads to an empty or false result and not to an exception. For writing, dump_json
 * walks the value recursively, passes keys and strings to append_escaped and leaves the other
 * scalars to the library.
 */
#include "app/models/extraction_notes.hpp"

#include <cstdio>

namespace fenra {

std::optional<NotesObject> read_notes(const std::optional<std::string>& text) {
  if (!text || text->empty()) return NotesObject::object();
  // With exceptions off, malformed text comes back as a discarded value, which the next line turns
  // into nothing.
  NotesObject parsed = NotesObject::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

namespace {

void append_escaped(const std::string& s, std::string& out) {
  out += '"';
  std::size_t i = 0;
  auto hex4 = [&out](unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", v);
    out += buf;
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) hex4(c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // nlohmann only hands us valid UTF-8, so the sequence length follows from the lead byte.
    unsigned cp;
    int extra;
    if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; extra = 1; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; extra = 2; }
    else { cp = c & 0x07; extra = 3; }
    // Each continuation byte adds six bits: the bytes C3 A9 give (3 << 6) | 0x29 = 0xE9. The size
    // test keeps a sequence that is cut short from reading past the end.
    for (int k = 1; k <= extra && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += 1 + extra;
    if (cp >= 0x10000) {
      // Splits the remaining 20 bits into two halves of ten: 0x1F600 leaves 0xF600, which gives
      // the pair d83d and de00.
      cp -= 0x10000;
      hex4(0xD800 + (cp >> 10));
      hex4(0xDC00 + (cp & 0x3FF));
    } else {
      hex4(cp);
    }
  }
  out += '"';
}

}  // namespace

void dump_json(const nlohmann::ordered_json& value, std::string& out) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_escaped(k, out);
        out += ": ";
        dump_json(v, out);
      }
      out += '}';
      break;
    }
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : value) {
        if (!first) out += ", ";
        first = false;
        dump_json(v, out);
      }
      out += ']';
      break;
    }
    case nlohmann::ordered_json::value_t::string:
      append_escaped(value.get_ref<const std::string&>(), out);
      break;
    default:
      // Numbers, booleans and null hold no text to escape and no items to separate.
      out += value.dump();
  }
}

std::string dump_notes(const NotesObject& notes) {
  std::string out;
  dump_json(notes, out);
  return out;
}

std::optional<std::vector<std::string>> low_confidence_fields(const NotesObject& notes) {
  std::vector<std::string> fields;
  auto it = notes.find("low_confidence_fields");
  // An explicit null counts as absent and gives an empty list.
  if (it == notes.end() || it->is_null()) return fields;
  if (!it->is_array()) return std::nullopt;
  for (const auto& v : *it) {
    // One item of another type voids the whole list, so callers never get a partial one.
    if (!v.is_string()) return std::nullopt;
    fields.push_back(v.get<std::string>());
  }
  return fields;
}

bool ocr_used(const NotesObject& notes) {
  auto it = notes.find("ocr_used");
  // Only a JSON true counts; the number 1 or the text "true" gives false.
  return it != notes.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> storage_path(const NotesObject& notes) {
  auto it = notes.find("storage_path");
  if (it == notes.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> not_read_reason(const NotesObject& notes) {
  auto it = notes.find("not_read");
  if (it == notes.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool file_missing(const NotesObject& notes) {
  auto it = notes.find("file_missing");
  return it != notes.end() && it->is_boolean() && it->get<bool>();
}

std::optional<DuplicateRef> duplicate_of(const NotesObject& notes) {
  auto it = notes.find("duplicate_of");
  if (it == notes.end() || !it->is_object()) return std::nullopt;
  auto id = it->find("id");
  // Without an integer id there is no reference at all, while a missing or mistyped pdf_number
  // only leaves that field empty.
  if (id == it->end() || !id->is_number_integer()) return std::nullopt;
  DuplicateRef ref;
  ref.id = id->get<std::int64_t>();
  auto number = it->find("pdf_number");
  if (number != it->end() && number->is_number_integer()) ref.pdf_number = number->get<std::int64_t>();
  return ref;
}

}  // namespace fenra
