#pragma once
// Page templates (mustache) read and parsed once, at start-up, from <BUNDLE_DIR>/app/templates.
// Every value is escaped unless the template asks for raw output of markup the program built
// itself.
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
  // stem ("pagination"), written into the templates that name them before those are parsed. Not
  // thread-safe: call it before serving.
  void load(const std::filesystem::path& folder);
  bool has(const std::string& name) const { return templates_.count(name) != 0; }
  // Renders one template with the context. Throws std::runtime_error for an unknown template or
  // a template that does not parse. Thread-safe: the parsed templates are only read.
  std::string render(const std::string& name, const nlohmann::json& context) const;

 private:
  struct Parsed;
  std::map<std::string, std::unique_ptr<Parsed>> templates_;
  std::map<std::string, std::string> partials_;
};

}  // namespace fenra
