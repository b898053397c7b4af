#pragma once
// Page templates (mustache) read and parsed once, at start-up, from <BUNDLE_DIR>/app/templates.
// Every value is escaped unless the template asks for raw output of markup the program built
// itself.
//
// Pages are rendered straight from the handler's JSON: converting each page's JSON into the
// mustache library's own data and walking the library's tree cost more than the page's own
// queries. The output is the library's to the byte (its line handling, its idea of a false value,
// numbers as JSON writes them); the tests compare the two on the real templates and on generated
// ones.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fenra {

class TemplateRecord;
using TemplateRecords = std::vector<const TemplateRecord*>;

// A row a template reads by field name without a JSON object being built for it. A long list of
// rows (the dashboard's) is rendered from the rows' own structs: a JSON object costs an allocation
// per field, which made building the rows dearer than querying them. A record answers the names it
// has and leaves the rest to the contexts around it, as a JSON object would.
class TemplateRecord {
 public:
  struct Field {
    enum class Kind { none, text, flag, list };
    Kind kind = Kind::none;
    std::string_view text;                  // written escaped, or raw by {{{ }}}; opens a section even when empty
    bool flag = false;                      // writes nothing; opens a section when true
    const TemplateRecords* list = nullptr;  // a section repeats once per record
    static Field of_text(std::string_view t) { return {Kind::text, t, false, nullptr}; }
    static Field of_flag(bool f) { return {Kind::flag, {}, f, nullptr}; }
    static Field of_list(const TemplateRecords& l) { return {Kind::list, {}, false, &l}; }
  };
  virtual ~TemplateRecord() = default;
  // Kind::none when the record has no field of that name.
  virtual Field field(std::string_view name) const = 0;
};

// Names (as written in the template, dotted ones whole) that stand for records in the outermost
// context, ahead of its own value of that name.
using RecordBindings = std::vector<std::pair<std::string, const TemplateRecords*>>;

class Templates {
 public:
  Templates();
  ~Templates();
  Templates(const Templates&) = delete;
  Templates& operator=(const Templates&) = delete;

  // Loads and parses every *.html below the folder; names are paths relative to it
  // ("dashboard/index.html"). Files below "partials/" are also offered as partials named by their
  // stem ("pagination"). Not thread-safe: call it before serving.
  void load(const std::filesystem::path& folder);
  bool has(const std::string& name) const { return templates_.count(name) != 0; }
  // The text of every *.html below the folder, by its name as load() gives it.
  static std::map<std::string, std::string> read_sources(const std::filesystem::path& folder);
  // Renders one template with the context. Throws std::runtime_error for an unknown template or
  // a template that does not parse. Thread-safe: the parsed templates are only read.
  std::string render(const std::string& name, const nlohmann::json& context) const;
  // The same, with `defaults` answering the top-level names the context does not have, as if
  // they had been copied into it.
  std::string render(const std::string& name, const nlohmann::json& context, const nlohmann::json& defaults) const;
  // The same, with the bound names rendering records.
  std::string render(const std::string& name, const nlohmann::json& context, const nlohmann::json& defaults,
                     const RecordBindings& records) const;

  struct Node;
  struct Parsed;

 private:
  const Parsed& find(const std::string& name) const;
  static std::string render_with(const Parsed& parsed, const nlohmann::json& context, const nlohmann::json* defaults,
                                 const RecordBindings* records);
  std::map<std::string, std::unique_ptr<Parsed>> templates_;
  std::map<std::string, std::string> partials_;
};

}  // namespace fenra
