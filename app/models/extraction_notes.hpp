#pragma once
// The extraction-notes object kept as JSON text in Invoice.extraction_notes.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fenra {

using NotesObject = nlohmann::ordered_json;

// Absent or empty text gives an empty object; text that is not JSON, or JSON that is not an
// object, gives nothing (callers skip such notes; they are never repaired). Never throws.
std::optional<NotesObject> read_notes(const std::optional<std::string>& text);

// The stored form: ", " between items, ": " after keys, every non-ASCII character as a \u
// escape (surrogate pairs beyond the BMP), entries in their order.
std::string dump_notes(const NotesObject& notes);

// The review list: an absent entry is empty; nothing when the entry is not a list of texts.
std::optional<std::vector<std::string>> low_confidence_fields(const NotesObject& notes);
bool ocr_used(const NotesObject& notes);
std::optional<std::string> storage_path(const NotesObject& notes);

// Writes one value in the stored form; used by dump_notes and the tests.
void dump_json(const nlohmann::ordered_json& value, std::string& out);

}  // namespace fenra
