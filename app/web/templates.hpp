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

#include <nlohmann/json.hpp>

namespace fenra {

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

  struct Node;
  struct Parsed;

 private:
  const Parsed& find(const std::string& name) const;
  static std::string render_with(const Parsed& parsed, const nlohmann::json& context, const nlohmann::json* defaults);
  std::map<std::string, std::unique_ptr<Parsed>> templates_;
  std::map<std::string, std::string> partials_;
};

}  // namespace fenra
