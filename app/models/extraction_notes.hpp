#pragma once
// The extraction-notes object kept as JSON text in Invoice.extraction_notes.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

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

// Entries that PDF intake adds beside the three above:
// - `not_read`: why the invoice's PDF has not been read (yet); absent once it has been;
// - `file_missing`: true when the invoice's PDF was found missing after an interrupted intake;
// - `duplicate_of`: {"id": …, "pdf_number": …} of the earlier invoice this one seems to repeat;
// - `content_sha256`: the digest of the uploaded file, by which a second upload is recognised.
// Readers of each give nothing (or false) for an absent entry or one of the wrong type.
std::optional<std::string> not_read_reason(const NotesObject& notes);
bool file_missing(const NotesObject& notes);
struct DuplicateRef {
  std::int64_t id = 0;
  std::optional<std::int64_t> pdf_number;
};
std::optional<DuplicateRef> duplicate_of(const NotesObject& notes);

// Writes one value in the stored form; used by dump_notes and the tests.
void dump_json(const nlohmann::ordered_json& value, std::string& out);

}  // namespace fenra
