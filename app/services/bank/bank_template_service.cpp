/*
 * Keeps the templates that tell the statement import which column holds which field, and previews
 * a sample statement for the template editor. Requests that carry template fields pass them
 * through one checker, which sorts them into optional values, so creating, updating and previewing
 * accept the same kinds of input. Creating, updating, deleting and choosing the default each end
 * in one commit, and refusals return before it. A preview stores no template: it streams the
 * sample's rows once, collecting the grid, a guessed heading and, when a mapping is sent, the
 * lines an import would store.
 */
#include "app/services/bank/bank_template_service.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/db/database.hpp"
#include "app/models/bank_template.hpp"
#include "app/services/bank/bank_importer.hpp"
#include "app/services/bank/statement_values.hpp"
#include "app/services/bank/template_options.hpp"
#include "app/services/temp_upload.hpp"
#include "app/util/log.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The first text is what a mapping stores and what the checks compare, the second what the user
// reads. The order here is also the order of the editor's list and of the labels in the "Required
// fields not mapped" message.
const std::array<MappableField, 7> MAPPABLE_FIELDS = {{
    {"value_date", "Value Date", true},
    {"transaction_date", "Transaction Date", false},
    {"amount", "Amount", true},
    {"reason", "Description/Reason", true},
    {"movement_type", "Movement Type", false},
    {"currency", "Currency", false},
    {"comments", "Comments", false},
}};

namespace {

// Limits the grid only: the heading search and the stored lines go on past these rows.
constexpr std::size_t kPreviewRows = 15;
// No statement has more; a line of thousands of fields would only make a grid no one can read.
constexpr std::size_t kPreviewColumns = 64;

std::shared_ptr<spdlog::logger> log() {
  return logger("bank_templates");
}

TemplateAnswer answer(TemplateOutcome outcome, Json body) {
  return {outcome, std::move(body)};
}
// The error goes under "error" in the body; the outcome is bad_request unless the caller names
// another, such as conflict for a name in use.
TemplateAnswer refuse(const std::string& error, TemplateOutcome outcome = TemplateOutcome::bad_request) {
  return answer(outcome, Json{{"error", error}});
}

bool is_mappable(std::string_view value) {
  return std::any_of(MAPPABLE_FIELDS.begin(), MAPPABLE_FIELDS.end(),
                     [&](const MappableField& f) { return value == f.value; });
}

// Anything but false, null, 0, empty text, an empty list or object.
bool truthy(const Json& v) {
  if (v.is_null()) {
    return false;
  }
  if (v.is_boolean()) {
    return v.get<bool>();
  }
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // An unsigned value above the signed range wraps to a negative number here, but never to 0, so
    // the answer stays right.
    return v.get<std::int64_t>() != 0;
  }
  if (v.is_number_float()) {
    return v.get<double>() != 0.0;
  }
  if (v.is_string()) {
    return !v.get_ref<const std::string&>().empty();
  }
  return !v.empty();
}

// A heading row: a whole number of 0 or more, as a JSON number or as decimal text.
std::optional<std::int64_t> row_number(const Json& v) {
  // Must come before the integer test, which is also true for unsigned numbers: read as signed, a
  // value above the signed maximum would wrap instead of being refused.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    return i >= 0 ? std::optional<std::int64_t>(i) : std::nullopt;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Below 9e15 a double holds every whole number exactly, so the cast loses nothing: 3.0 gives
    // 3, while 3.5, -1.0 and infinity are refused.
    if (std::isfinite(d) && d >= 0 && d < 9e15 && d == std::floor(d)) {
      return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
  }
  if (v.is_string()) {
    const std::string text = trim(v.get_ref<const std::string&>());
    std::string_view digits = text;
    if (!digits.empty() && digits[0] == '+') {
      digits.remove_prefix(1);
    }
    // Fifteen digits at most keep the sum below from overflowing. Leading zeros count towards the
    // limit, and a minus sign is not a digit, so " +12 " gives 12 but "-0" gives nothing.
    if (digits.empty() || digits.size() > 15 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    std::int64_t n = 0;
    for (char c : digits) {
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// The fields of a body after their kinds were checked; absent when the body did not hold them.
struct TemplateFields {
  // Absent and empty differ: an update leaves an absent field as it is and overwrites with an
  // empty one.
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<Json> column_mapping;
  std::optional<Json> original_headers;
  std::optional<std::int64_t> header_row;
  std::optional<TemplateOptions> options;
};

// Checks the kind of each field the body holds; the error text when one is of the wrong kind.
std::optional<std::string> read_fields(const Json& body, TemplateFields& out) {
  if (auto it = body.find("name"); it != body.end()) {
    if (it->is_null()) {
      out.name = "";
    } else if (it->is_string()) {
      out.name = trim(it->get_ref<const std::string&>());
    } else {
      return "The name must be text.";
    }
  }
  if (auto it = body.find("description"); it != body.end()) {
    if (it->is_null()) {
      out.description = "";
    } else if (it->is_string()) {
      out.description = trim(it->get_ref<const std::string&>());
    } else {
      return "The description must be text.";
    }
  }
  if (auto it = body.find("column_mapping"); it != body.end()) {
    // Null is refused here, unlike for the name, description and headings, where it stands for
    // empty.
    if (!it->is_object()) {
      return "column_mapping must be a JSON object of column numbers and field names.";
    }
    out.column_mapping = *it;
  }
  if (auto it = body.find("original_headers"); it != body.end()) {
    if (it->is_null()) {
      out.original_headers = Json::array();
    } else if (it->is_array()) {
      out.original_headers = *it;
    } else {
      return "original_headers must be a list of the heading texts.";
    }
  }
  if (auto it = body.find("header_row"); it != body.end()) {
    out.header_row = row_number(*it);
    if (!out.header_row) {
      return "header_row must be a whole number of 0 or more.";
    }
  }
  if (auto it = body.find("options"); it != body.end()) {
    std::string error;
    out.options = read_template_options(*it, error);
    if (!out.options) {
      return error;
    }
  }
  return std::nullopt;
}

// NULL for a template without options, so that it reads as one made before they existed.
std::optional<std::string> stored_options(const TemplateOptions& options) {
  // The same any() test picks the older date rule in LinePreview, so a template stored with NULL
  // and its preview agree on having no options.
  return options.any() ? std::optional<std::string>(template_options_json(options).dump()) : std::nullopt;
}

// The mapping of a body as the import reads it: entries in order, unused columns left out.
ColumnMap mapping_of(const Json& mapping) {
  ColumnMap out;
  for (const auto& [key, value] : mapping.items()) {
    // Keys are column numbers as text, so they go through the same reader as a heading row. {"0":
    // "value_date", "3": ""} gives only column 0, and a key that is not a whole number is skipped.
    const auto column = row_number(Json(key));
    if (column && value.is_string() && !value.get_ref<const std::string&>().empty()) {
      out.emplace_back(*column, value.get<std::string>());
    }
  }
  return out;
}

// Caps the lines and the problems separately, so a sample full of unreadable rows still reports no
// more than eight problems.
constexpr std::size_t kPreviewLines = 8;

// The first lines of a sample as a template of these columns and options would store them.
class LinePreview {
 public:
  LinePreview(const ColumnMap& map, std::int64_t header_row, const TemplateOptions& options,
              const std::vector<std::string>& headings)
      : options_(options),
        layout_(template_layout(map, header_row, options, headings)),
        footer_(static_cast<std::size_t>(options.skip_footer_lines)) {}

  void row(std::uint32_t index, std::span<const RawCell> cells) {
    // The heading row itself is skipped too: with a heading at index 4, the first row considered
    // is index 5, shown as row 6.
    if (lines_.size() >= kPreviewLines || (layout_.heading_row && index <= *layout_.heading_row)) {
      return;
    }
    // The callback brings its own index and cells, and line() must use those rather than the row
    // just passed in, or the row numbers shown could belong to other lines.
    footer_.row(index, cells, [this](std::uint32_t i, std::span<const RawCell> c) {
      line(i, c);
      return true;
    });
  }

  Json json() const { return Json{{"lines", lines_}, {"problems", problems_}}; }

 private:
  void line(std::uint32_t index, std::span<const RawCell> cells) {
    if (lines_.size() >= kPreviewLines) {
      return;
    }
    // The cells arrive read-only, and both the sign values and the dates below are rewritten in
    // place, so the work is done on a copy.
    std::vector<RawCell> signed_cells(cells.begin(), cells.end());
    apply_sign_values(options_, signed_cells);
    if (!options_.any()) {
      // A template without options reads its dates by the older rule (day first where that reads,
      // month first where only that does): the preview shows the days the import will store.
      for (const auto& c : layout_.columns) {
        // A row may be shorter than the mapping, so the column is checked against this row's own
        // width. A cell that does not read as a date keeps its text for read_line to judge.
        if (c.date && c.column >= 0 && static_cast<std::size_t>(c.column) < signed_cells.size()) {
          if (const auto d = bank_import::read_date_cell(&signed_cells[c.column]).reading) {
            signed_cells[c.column] = d->date.iso();
          }
        }
      }
    }
    // Needs the rewritten cells: run before the two steps above, it would show other signs or days
    // than the ones meant.
    const bank_import::LineReading read = bank_import::read_line(layout_, signed_cells);
    const std::int64_t row = static_cast<std::int64_t>(index) + 1;
    for (const auto& problem : read.problems) {
      if (problems_.size() < kPreviewLines) {
        // Problems are noted before the line is judged, so a row that yields no line still
        // explains itself. The text is made valid UTF-8 because the JSON library throws when it
        // writes out anything else.
        problems_.push_back(to_valid_utf8("Row " + std::to_string(row) + ": " + problem));
      }
    }
    if (read.skip || !read.amount) {
      return;
    }
    // The value date wins; the booking date stands in when there is none, and the line shows null
    // when both are absent.
    const auto date = read.value_date ? read.value_date : read.booking_date;
    lines_.push_back(Json{{"row", row},
                          {"date", date ? Json(date->iso()) : Json(nullptr)},
                          {"amount", read.amount->to_money().to_string()},
                          {"reason", to_valid_utf8(utf8_excerpt(read.reason, 120))}});
  }

  // A reference, not a copy: the caller's options must outlive this object, as asked_options does
  // in preview_sample.
  const TemplateOptions& options_;
  bank_import::StatementLayout layout_;
  FooterHold footer_;
  Json lines_ = Json::array();
  Json problems_ = Json::array();
};

Json template_json(const BankTemplate& t) {
  return t.to_dict();
}

}  // namespace

Json mappable_fields_json() {
  Json out = Json::array();
  for (const MappableField& f : MAPPABLE_FIELDS) {
    out.push_back(Json{{"value", f.value}, {"label", f.label}, {"required", f.required}});
  }
  return out;
}

// Changes no template; the commit ends the transaction the list was read in.
TemplateAnswer list_templates(Session& session) {
  Json templates = Json::array();
  for (const BankTemplate& t : bank_templates::all_by_name(session)) {
    templates.push_back(template_json(t));
  }
  session.commit();
  return answer(TemplateOutcome::ok, Json{{"templates", templates}, {"fields", mappable_fields_json()}});
}

// `reading` is the unsaved template from the editor, or null for a plain look at the file. Its
// fields are checked before the upload is saved, so a malformed one costs no file work.
TemplateAnswer preview_sample(const fs::path& upload_folder, const UploadedFile* file, const Json& reading) {
  if (file == nullptr || file->filename.empty()) {
    return refuse("No file uploaded.");
  }
  // The template being made, when the editor asks how its lines would be stored.
  TemplateFields asked;
  if (!reading.is_null()) {
    if (!reading.is_object()) {
      return refuse("The template to preview must be a JSON object.");
    }
    if (auto error = read_fields(reading, asked)) {
      return refuse(*error);
    }
  }
  const TemplateOptions asked_options = asked.options.value_or(TemplateOptions{});
  std::vector<std::string> asked_headings;
  for (const Json& h : asked.original_headers.value_or(Json::array())) {
    // A heading that is not text becomes an empty one instead of being dropped, so the headings
    // after it keep their column positions.
    asked_headings.push_back(h.is_string() ? h.get<std::string>() : std::string());
  }
  std::optional<LinePreview> lines;
  // Without a mapping there is nothing to store by, so a heading row or options sent alone are
  // checked but give no "stored" part in the answer.
  if (asked.column_mapping) {
    lines.emplace(mapping_of(*asked.column_mapping), asked.header_row.value_or(0), asked_options, asked_headings);
  }
  const std::string extension = upload_extension(file->filename);
  if (extension != ".xlsx" && extension != ".xls" && extension != ".csv") {
    return refuse("Supported formats: .xlsx, .xls, .csv");
  }
  try {
    const TempUpload temp = TempUpload::create(upload_folder, "temp_sample_", extension);
    file->save(temp.path());
    Json rows = Json::array();
    std::vector<std::vector<RawCell>> first;
    std::size_t columns = 0;
    std::optional<std::uint32_t> header;
    ColumnMap detected;
    std::size_t shown_columns = 0;  // of the rows shown: a wide line further down widens nothing
    const auto read = read_statement_rows(temp.path(), [&](std::uint32_t index, std::span<const RawCell> cells) {
      // Counts the full width of every row, also past the grid, so that the answer can tell the
      // user when the file is wider than what is shown.
      columns = std::max(columns, cells.size());
      if (first.size() < kPreviewRows) {
        shown_columns = std::max(shown_columns, cells.size());
        first.emplace_back(cells.begin(), cells.begin() + std::min(cells.size(), kPreviewColumns));
      }
      // The first row that looks like a heading wins, wherever it stands in the file; later ones
      // are ignored.
      if (!header && is_header_row(cells)) {
        header = index;
        detected = _map_columns(cells);
      }
      if (lines) {
        lines->row(index, cells);
      }
      return true;
    });
    if (!read) {
      const std::string error = "Could not read file: " + read.error().message;
      log()->error("Header detection error: {}", error);
      return refuse(error, TemplateOutcome::failed);
    }
    // When none of the first 15 rows has a cell, the grid takes the width of the whole file, still
    // capped at 64, and shows empty cells.
    if (shown_columns == 0) shown_columns = columns;
    shown_columns = std::min(shown_columns, kPreviewColumns);
    for (std::size_t r = 0; r < first.size(); ++r) {
      Json cells = Json::array();
      for (std::size_t c = 0; c < shown_columns; ++c) {
        // Short rows and absent cells are filled with empty text, so every row of the grid has the
        // same width: a row of 3 cells in a grid of 5 ends in two empty ones.
        cells.push_back(c < first[r].size() && first[r][c] ? *first[r][c] : std::string());
      }
      rows.push_back(Json{{"row_index", r}, {"cells", std::move(cells)}});
    }
    Json detection = nullptr;
    if (header) {
      Json mapping = Json::object();
      for (const auto& [column, field] : detected) {
        // Leaves out detected fields the editor does not offer and columns beyond the grid, which
        // the user could not see to correct.
        if (is_mappable(field) && static_cast<std::size_t>(column) < shown_columns) {
          mapping[std::to_string(column)] = field;
        }
      }
      detection = Json{{"header_row", *header}, {"column_mapping", mapping}};
    }
    Json body{{"filename", file->filename},
              {"num_columns", shown_columns},
              {"preview", rows},
              {"fields", mappable_fields_json()},
              {"detected", detection}};
    if (columns > shown_columns) body["columns_in_file"] = columns;
    if (lines) body["stored"] = lines->json();
    return answer(TemplateOutcome::ok, std::move(body));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    log()->error("Header detection error: {}", e.what());
    return refuse(e.what(), TemplateOutcome::failed);
  }
}

// The name is checked first, then its uniqueness, then the mapping, so a request with several
// mistakes hears only of the first. Nothing is written until all of them pass.
TemplateAnswer create_template(Session& session, const Json& body) {
  if (body.is_null() || (body.is_object() && body.empty())) {
    return refuse("No JSON body.");
  }
  if (!body.is_object()) {
    return refuse("The request body must be a JSON object.");
  }
  TemplateFields fields;
  if (auto error = read_fields(body, fields)) {
    return refuse(*error);
  }
  const std::string name = fields.name.value_or("");
  // The name is already trimmed, so one of blanks only, a null and a missing one all end here.
  if (name.empty()) {
    return refuse("Template name is required.");
  }
  if (bank_templates::find_by_name(session, name)) {
    return refuse("Template \"" + name + "\" already exists.", TemplateOutcome::conflict);
  }
  const Json mapping = fields.column_mapping.value_or(Json::object());
  const TemplateOptions options = fields.options.value_or(TemplateOptions{});
  std::vector<std::string> missing;
  for (const MappableField& f : MAPPABLE_FIELDS) {
    // Debit and credit columns hold the amount between them.
    if (!f.required || (f.value == std::string_view("amount") && options.debit_column)) {
      continue;
    }
    const bool mapped = std::any_of(mapping.begin(), mapping.end(),
                                    [&](const Json& v) { return v.is_string() && v.get<std::string>() == f.value; });
    if (!mapped) {
      missing.push_back(f.label);
    }
  }
  if (!missing.empty()) {
    std::string labels;
    for (const auto& label : missing) {
      labels += (labels.empty() ? "" : ", ") + label;
    }
    return refuse("Required fields not mapped: " + labels);
  }

  BankTemplate t;
  t.name = name;
  t.description = fields.description.value_or("");
  t.column_mapping = mapping.dump();
  t.original_headers = fields.original_headers.value_or(Json::array()).dump();
  t.header_row = fields.header_row.value_or(0);
  t.options = stored_options(options);
  const auto is_default = body.find("is_default");
  // Read leniently, unlike the other fields: any kind is accepted, and any non-empty text counts
  // as true, even "0".
  t.is_default = is_default != body.end() && truthy(*is_default);
  if (*t.is_default) {
    // Cleared before the insert, or the new template would lose its own mark; the one commit below
    // stores both changes together.
    bank_templates::clear_default(session);
  }
  bank_templates::insert(session, t);
  session.commit();
  return answer(TemplateOutcome::created, Json{{"ok", true}, {"template", template_json(t)}});
}

// Changes only the fields the body holds. A null or empty body changes nothing and still answers
// ok. The default mark is not read here; set_default_template moves it.
TemplateAnswer update_template(Session& session, std::int64_t id, const Json& body) {
  auto t = bank_templates::get(session, id);
  if (!t) {
    return answer(TemplateOutcome::not_found, nullptr);
  }
  if (!body.is_null() && !body.is_object()) {
    return refuse("The request body must be a JSON object.");
  }
  TemplateFields fields;
  if (body.is_object()) {
    if (auto error = read_fields(body, fields)) {
      return refuse(*error);
    }
  }
  if (fields.name) {
    // Comparing the ids lets a template be saved again under its own name.
    if (auto other = bank_templates::find_by_name(session, *fields.name); other && other->id != t->id) {
      return refuse("Name \"" + *fields.name + "\" already taken.", TemplateOutcome::conflict);
    }
    t->name = *fields.name;
  }
  if (fields.description) {
    t->description = *fields.description;
  }
  if (fields.column_mapping) {
    // The new mapping replaces the old one whole; columns left out of it are not kept.
    t->column_mapping = fields.column_mapping->dump();
  }
  if (fields.original_headers) {
    t->original_headers = fields.original_headers->dump();
  }
  if (fields.header_row) {
    t->header_row = *fields.header_row;
  }
  if (fields.options) {
    // Options that set nothing are stored as NULL, so sending them empty removes the former ones.
    t->options = stored_options(*fields.options);
  }
  bank_templates::update(session, *t);
  session.commit();
  return answer(TemplateOutcome::ok, Json{{"ok", true}, {"template", template_json(*t)}});
}

TemplateAnswer delete_template(Session& session, std::int64_t id) {
  // Looked up first so that an unknown id answers not_found instead of ok.
  if (!bank_templates::get(session, id)) {
    return answer(TemplateOutcome::not_found, nullptr);
  }
  bank_templates::remove(session, id);
  session.commit();
  return answer(TemplateOutcome::ok, Json{{"ok", true}});
}

TemplateAnswer set_default_template(Session& session, std::int64_t id) {
  // Clearing before the lookup means the template is loaded without its mark even if it was the
  // default already, then marked again; one commit stores both steps.
  bank_templates::clear_default(session);
  auto t = bank_templates::get(session, id);
  if (!t) {
    session.rollback();  // the former default stays
    return answer(TemplateOutcome::not_found, nullptr);
  }
  t->is_default = true;
  bank_templates::update(session, *t);
  session.commit();
  return answer(TemplateOutcome::ok, Json{{"ok", true}, {"template", template_json(*t)}});
}

}  // namespace fenra
