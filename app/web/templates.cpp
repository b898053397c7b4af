#include "app/web/templates.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <kainjow/mustache.hpp>

namespace fenra {

namespace mu = kainjow::mustache;
namespace fs = std::filesystem;

void Templates::load(const fs::path& folder) {
  sources_.clear();
  partials_.clear();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw std::runtime_error("template folder not found: " + folder.string());
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string name = fs::relative(entry.path(), folder).generic_string();
    sources_[name] = ss.str();
    if (name.rfind("partials/", 0) == 0) partials_[entry.path().stem().string()] = ss.str();
  }
}

namespace {
mu::data to_data(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      mu::data d{mu::data::type::object};
      for (const auto& [k, v] : j.items()) d.set(k, to_data(v));
      return d;
    }
    case nlohmann::json::value_t::array: {
      mu::data d{mu::data::type::list};
      for (const auto& v : j) d.push_back(to_data(v));
      return d;
    }
    case nlohmann::json::value_t::string:
      return mu::data(j.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return mu::data(j.get<bool>() ? mu::data::type::bool_true : mu::data::type::bool_false);
    case nlohmann::json::value_t::null:
      return mu::data(mu::data::type::bool_false);
    default:
      return mu::data(j.dump());
  }
}
}  // namespace

std::string Templates::render(const std::string& name, const nlohmann::json& context) const {
  auto it = sources_.find(name);
  if (it == sources_.end()) throw std::runtime_error("unknown template: " + name);
  mu::mustache tmpl(it->second);
  if (!tmpl.is_valid()) throw std::runtime_error("template " + name + ": " + tmpl.error_message());
  mu::data data = to_data(context);
  for (const auto& [pname, source] : partials_) {
    const std::string text = source;
    data.set(pname, mu::partial([text] { return text; }));
  }
  return tmpl.render(data);
}

}  // namespace fenra
