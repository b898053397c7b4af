#pragma once
// Managing bank templates for the browser's template editor: the sample preview and the
// changes to templates, each answered as a status and a JSON body that the route sends as it is.
// Services see no HTTP: the status is one of the outcomes below. Every change commits the
// session; a refusal leaves it uncommitted. Safe from several threads, each with its own session.
#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/services/uploaded_file.hpp"

namespace fenra {

class Session;

struct MappableField {
  const char* value;
  const char* label;
  bool required;
};
// The movement fields that a template can map, in the order the editor offers them.
extern const std::array<MappableField, 7> MAPPABLE_FIELDS;
nlohmann::ordered_json mappable_fields_json();

enum class TemplateOutcome : std::uint8_t { ok, created, bad_request, not_found, conflict, failed };

struct TemplateAnswer {
  TemplateOutcome outcome = TemplateOutcome::ok;
  nlohmann::ordered_json body;  // empty for not_found
};

// All templates in name order with the mappable fields.
TemplateAnswer list_templates(Session& session);

// A sample statement's first 15 raw rows as text, the table's width and the mappable fields;
// beside them, `detected`: the heading row and columns that auto-detection would take, or null.
// `file` is null when the request holds none. The sample is saved under a name of its own
// ("temp_sample_<random><ext>") in the upload folder and always removed.
// `reading` (null, or a template's fields: column_mapping, header_row, original_headers, options)
// adds `stored`: the first lines as a template of those columns and options would store them
// (row, date, signed amount, reason) and the problems met on the way.
TemplateAnswer preview_sample(const std::filesystem::path& upload_folder, const UploadedFile* file,
                              const nlohmann::ordered_json& reading = nullptr);

// `body` is the request's parsed JSON (any JSON value).
TemplateAnswer create_template(Session& session, const nlohmann::ordered_json& body);
TemplateAnswer update_template(Session& session, std::int64_t id, const nlohmann::ordered_json& body);
TemplateAnswer delete_template(Session& session, std::int64_t id);
TemplateAnswer set_default_template(Session& session, std::int64_t id);

}  // namespace fenra
