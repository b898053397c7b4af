#include "app/web/templates.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <kainjow/mustache.hpp>

namespace fenra {

namespace mu = kainjow::mustache;
namespace fs = std::filesystem;

// Rendering a parsed template walks its tree and writes nothing of it; the library only writes
// to the template object when a partial or a lambda fails to parse while rendering. Partials are
// written into the text before parsing and contexts hold no lambdas, so one parsed copy serves
// every connection's thread at once. A template that changes delimiters is the exception: the
// partial tags in it cannot be found without parsing, so it gets its partials as data and is
// rendered from a copy of its own, as the library expects.
struct Templates::Parsed {
  explicit Parsed(const std::string& text) : tmpl(text), error(tmpl.error_message()) {}
  mu::mustache tmpl;
  std::string error;  // empty when the template parsed
  bool partials_as_data = false;
};

namespace {

// The library's own idea of a tag's blanks.
std::string trim_tag(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The source with every {{> name}} of a known partial replaced by the partial's own text (and
// the partials that one names, to a depth no real template reaches). The library renders a
// partial in its caller's context and line, so the text in its place renders to the same bytes.
// Tags are found as the library finds them: each "{{" opens one, "{{{" one that ends at "}}}".
std::string expand_partials(const std::string& source, const std::map<std::string, std::string>& partials,
                            int depth = 0) {
  if (depth > 8) throw std::runtime_error("partials name each other in a loop");
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = source.find("{{", pos);
    if (open == std::string::npos) break;
    const bool triple = open + 2 < source.size() && source[open + 2] == '{';
    const std::size_t inner = open + (triple ? 3 : 2);
    const std::size_t close = source.find(triple ? "}}}" : "}}", inner);
    if (close == std::string::npos) break;  // the parser reports it
    const std::size_t end = close + (triple ? 3 : 2);
    const std::string contents = trim_tag(source.substr(inner, close - inner));
    if (!triple && !contents.empty() && contents[0] == '>') {
      const auto it = partials.find(trim_tag(contents.substr(1)));
      if (it != partials.end()) {
        out.append(source, pos, open - pos);
        out += expand_partials(it->second, partials, depth + 1);
        pos = end;
        continue;
      }
    }
    out.append(source, pos, end - pos);
    pos = end;
  }
  out.append(source, pos, std::string::npos);
  return out;
}

bool changes_delimiters(const std::string& source) {
  for (std::size_t pos = source.find("{{"); pos != std::string::npos; pos = source.find("{{", pos + 2)) {
    const std::size_t close = source.find("}}", pos + 2);
    if (close == std::string::npos) break;
    const std::string contents = trim_tag(source.substr(pos + 2, close - pos - 2));
    if (!contents.empty() && contents[0] == '=') return true;
  }
  return false;
}

// The list of a list-typed value, to fill by moving instead of copying each item whole.
mu::list& list_of(mu::data& d) { return const_cast<mu::list&>(d.list_value()); }

mu::data to_data(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      mu::data d{mu::data::type::object};
      for (const auto& [k, v] : j.items()) d[k] = to_data(v);
      return d;
    }
    case nlohmann::json::value_t::array: {
      mu::data d{mu::data::type::list};
      list_of(d).reserve(j.size());
      for (const auto& v : j) list_of(d).push_back(to_data(v));
      return d;
    }
    case nlohmann::json::value_t::string:
      return mu::data(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean:
      return mu::data(j.get<bool>() ? mu::data::type::bool_true : mu::data::type::bool_false);
    case nlohmann::json::value_t::null:
      return mu::data(mu::data::type::bool_false);
    default:
      return mu::data(j.dump());
  }
}

}  // namespace

Templates::Templates() = default;
Templates::~Templates() = default;

void Templates::load(const fs::path& folder) {
  templates_.clear();
  partials_.clear();
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw std::runtime_error("template folder not found: " + folder.string());
  std::map<std::string, std::string> sources;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string name = fs::relative(entry.path(), folder).generic_string();
    sources[name] = ss.str();
    if (name.rfind("partials/", 0) == 0) partials_[entry.path().stem().string()] = ss.str();
  }
  for (const auto& [name, source] : sources) {
    if (changes_delimiters(source)) {
      auto parsed = std::make_unique<Parsed>(source);
      parsed->partials_as_data = true;
      templates_[name] = std::move(parsed);
      continue;
    }
    try {
      templates_[name] = std::make_unique<Parsed>(expand_partials(source, partials_));
    } catch (const std::runtime_error& e) {
      auto parsed = std::make_unique<Parsed>(std::string());
      parsed->error = e.what();
      templates_[name] = std::move(parsed);
    }
  }
}

std::string Templates::render(const std::string& name, const nlohmann::json& context) const {
  auto it = templates_.find(name);
  if (it == templates_.end()) throw std::runtime_error("unknown template: " + name);
  const Parsed& parsed = *it->second;
  if (!parsed.error.empty()) throw std::runtime_error("template " + name + ": " + parsed.error);
  mu::data data = to_data(context);
  if (!parsed.partials_as_data) return const_cast<mu::mustache&>(parsed.tmpl).render(data);
  for (const auto& [pname, source] : partials_) {
    const std::string text = source;
    data.set(pname, mu::partial([text] { return text; }));
  }
  mu::mustache copy = parsed.tmpl;
  return copy.render(data);
}

}  // namespace fenra
