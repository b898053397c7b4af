#pragma once
// Page templates (mustache) read once from <BUNDLE_DIR>/app/templates. Every value is escaped
// unless the template asks for raw output of markup the program built itself.
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace fenra {

class Templates {
 public:
  Templates() = default;
  // Loads every *.html below the folder; names are paths relative to it ("dashboard/index.html").
  // Files below "partials/" are also offered as partials named by their stem ("pagination").
  void load(const std::filesystem::path& folder);
  bool has(const std::string& name) const { return sources_.count(name) != 0; }
  // Renders one template with the context. Throws std::runtime_error for an unknown template or
  // a template that does not parse.
  std::string render(const std::string& name, const nlohmann::json& context) const;

 private:
  std::map<std::string, std::string> sources_;
  std::map<std::string, std::string> partials_;
};

}  // namespace fenra
