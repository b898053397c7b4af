#include "app/web/templates.hpp"

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fenra {

namespace fs = std::filesystem;
using nlohmann::json;

struct Templates::Node {
  enum class Kind { text, newline, variable, raw_variable, section, inverted, partial };
  Kind kind = Kind::text;
  std::string text;               // the text, the line break, or the tag's name
  std::vector<std::string> path;  // a dotted name's parts
  bool dot = false;               // {{.}}: the innermost value itself
  std::vector<Node> children;     // a section's or a partial's own nodes
};

struct Templates::Parsed {
  std::vector<Node> nodes;
  std::string error;  // empty when the template parsed
  // The size of the last page made from it: the next one is given room for that at once, since
  // growing a page of tens of kilobytes in steps costs more than the steps' copies (each large
  // allocation makes the allocator sort its small free blocks).
  mutable std::atomic<std::size_t> last_size{0};
};

namespace {

using Node = Templates::Node;
using Kind = Node::Kind;

// The blanks a tag may have around its contents (the C locale's, byte by byte).
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string trim_tag(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// "a.b" → a, b; "a..b" → a, "", b; a final dot adds no empty part.
std::vector<std::string> split_name(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < name.size()) {
    const std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) {
      parts.push_back(name.substr(start));
      return parts;
    }
    parts.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

void set_name(Node& node, std::string name) {
  node.dot = name == ".";
  if (!node.dot && name.find('.') != std::string::npos) node.path = split_name(name);
  node.text = std::move(name);
}

// "=<% %>=" → "<%", "%>". Delimiters hold no blanks and no equals sign.
bool parse_delimiters(const std::string& contents, std::string& begin, std::string& end) {
  if (contents.size() < 5 || contents.back() != '=') return false;
  const std::string inner = trim_tag(contents.substr(1, contents.size() - 2));
  const std::size_t space = inner.find(' ');
  if (space == std::string::npos) return false;
  const std::size_t next = inner.find_first_not_of(' ', space + 1);
  if (next == std::string::npos) return false;
  const std::string b = inner.substr(0, space);
  const std::string e = inner.substr(next);
  for (const std::string* d : {&b, &e}) {
    for (char c : *d) {
      if (c == '=' || is_blank(c)) return false;
    }
  }
  begin = b;
  end = e;
  return true;
}

using Partials = std::map<std::string, std::string>;

// Parses the text into nodes. A partial is parsed where it is named, with the delimiters it starts
// with of its own, and renders in its caller's context and line, as the mustache rules have it.
// Returns an error message, empty on success.
std::string parse(const std::string& input, const Partials& partials, int depth, std::vector<Node>& out) {
  if (depth > 8) return "partials name each other in a loop";
  std::string begin = "{{";
  std::string end = "}}";
  bool braces = true;
  std::vector<Node*> open;  // sections not yet closed, innermost last
  auto current = [&]() -> std::vector<Node>& { return open.empty() ? out : open.back()->children; };
  std::string text;
  auto flush = [&] {
    if (text.empty()) return;
    Node n;
    n.text = std::move(text);
    current().push_back(std::move(n));
    text.clear();
  };

  const std::size_t size = input.size();
  std::size_t pos = 0;
  while (pos < size) {
    if (input.compare(pos, begin.size(), begin) != 0) {
      const char c = input[pos];
      if (c == '\n' || c == '\r') {
        flush();
        Node n;
        n.kind = Kind::newline;
        const std::size_t len = c == '\r' && pos + 1 < size && input[pos + 1] == '\n' ? 2 : 1;
        n.text = input.substr(pos, len);
        current().push_back(std::move(n));
        pos += len;
      } else {
        text += c;
        ++pos;
      }
      continue;
    }
    flush();
    const std::size_t tag_start = pos;
    std::size_t contents_at = pos + begin.size();
    // "{{{name}}}" is a raw value; only while the delimiters are the braces.
    const bool triple = braces && tag_start != size - 2 && input[contents_at] == begin[0];
    static const std::string kTripleEnd = "}}}";
    const std::string& closing = triple ? kTripleEnd : end;
    if (triple) ++contents_at;
    const std::size_t tag_end = input.find(closing, contents_at);
    if (tag_end == std::string::npos) return "Unclosed tag at " + std::to_string(tag_start);
    const std::string contents = trim_tag(input.substr(contents_at, tag_end - contents_at));
    pos = tag_end + closing.size();

    if (!contents.empty() && contents[0] == '=') {
      if (!parse_delimiters(contents, begin, end)) return "Invalid set delimiter tag at " + std::to_string(tag_start);
      braces = begin == "{{" && end == "}}";
      continue;
    }
    Node n;
    if (triple) {
      n.kind = Kind::raw_variable;
      set_name(n, contents);
      current().push_back(std::move(n));
      continue;
    }
    const char sigil = contents.empty() ? '\0' : contents[0];
    const std::string name = sigil == '#' || sigil == '^' || sigil == '/' || sigil == '>' || sigil == '&' || sigil == '!'
                                 ? trim_tag(contents.substr(1))
                                 : contents;
    switch (sigil) {
      case '!':
        break;
      case '/':
        if (open.empty()) return "Unopened section \"" + name + "\" at " + std::to_string(tag_start);
        if (open.back()->text != name) {
          return "Unclosed section \"" + open.back()->text + "\" (closed by \"" + name + "\" at " +
                 std::to_string(tag_start) + ")";
        }
        open.pop_back();
        break;
      case '#':
      case '^':
        n.kind = sigil == '#' ? Kind::section : Kind::inverted;
        set_name(n, name);
        current().push_back(std::move(n));
        open.push_back(&current().back());
        break;
      case '>': {
        const auto it = partials.find(name);
        if (it == partials.end()) break;  // an unknown partial renders as nothing
        n.kind = Kind::partial;
        n.text = name;
        if (std::string error = parse(it->second, partials, depth + 1, n.children); !error.empty()) {
          return depth + 1 > 8 ? error : "partial " + name + ": " + error;
        }
        current().push_back(std::move(n));
        break;
      }
      case '&':
        n.kind = Kind::raw_variable;
        set_name(n, name);
        current().push_back(std::move(n));
        break;
      default:
        n.kind = Kind::variable;
        set_name(n, name);
        current().push_back(std::move(n));
        break;
    }
  }
  flush();
  if (!open.empty()) return "Unclosed section \"" + open.front()->text + "\"";
  return {};
}

void append_escaped(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* const e = p + s.size();
  const char* run = p;
  for (; p != e; ++p) {
    const char* entity;
    switch (*p) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      case '\'': entity = "&apos;"; break;
      default: continue;
    }
    out.append(run, p);
    out += entity;
    run = p + 1;
  }
  out.append(run, e);
}

using Field = TemplateRecord::Field;
using FieldKind = Field::Kind;

// What a name names: a JSON value, a record ({{.}} in a record's section), or a record's field
// (or bound records).
struct Found {
  const json* value = nullptr;
  Field field;
  const TemplateRecord* record = nullptr;
  bool found() const { return value || record || field.kind != FieldKind::none; }
};

// What counts as false: false, null and an empty list. Everything else, the empty string and zero
// among them, opens a section.
bool is_false(const json& v) {
  return (v.is_boolean() && !v.get<bool>()) || v.is_null() || (v.is_array() && v.empty());
}

bool is_false(const Found& f) {
  if (f.value) return is_false(*f.value);
  if (f.record) return false;
  switch (f.field.kind) {
    case FieldKind::text: return false;
    case FieldKind::flag: return !f.field.flag;
    case FieldKind::list: return f.field.list->empty();
    case FieldKind::none: break;
  }
  return true;
}

class Renderer {
 public:
  Renderer(std::string& out, const json& context, const json* defaults, const RecordBindings* records)
      : out_(out), records_(records && !records->empty() ? records : nullptr) {
    stack_.push_back({&context, defaults, nullptr, {}});
  }

  void render(const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Kind::text:
          out_ += n.text;
          break;
        case Kind::newline:
          end_line(&n.text);
          break;
        case Kind::variable:
        case Kind::raw_variable:
          write(lookup(n), n.kind == Kind::variable);
          break;
        case Kind::section:
          if (const Found f = lookup(n); f.found() && !is_false(f)) section(n, f);
          break;
        case Kind::inverted:
          if (const Found f = lookup(n); is_false(f)) section(n, f);
          break;
        case Kind::partial:
          render(n.children);
          break;
      }
    }
  }

  // The last line, which no line break ends.
  void finish() { end_line(nullptr); }

 private:
  // A context: a JSON value (the outermost with the defaults for what it leaves out), a record, or
  // a record's field a section opened (which has no names of its own).
  struct Scope {
    const json* value;
    const json* defaults;
    const TemplateRecord* record;
    Field self;
  };

  // A line that held a section tag and came out blank is left out whole, its line break with it.
  void end_line(const std::string* line_break) {
    bool blank = true;
    for (std::size_t i = line_start_; i < out_.size() && blank; ++i) blank = out_[i] == ' ' || out_[i] == '\t';
    if (had_section_ && blank) {
      out_.resize(line_start_);
    } else if (line_break) {
      out_ += *line_break;
    }
    line_start_ = out_.size();
    had_section_ = false;
  }

  static const json* member(const json& v, const std::string& key) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  }

  static const json* first(const Scope& s, const std::string& key) {
    if (const json* v = member(*s.value, key)) return v;
    return s.defaults ? member(*s.defaults, key) : nullptr;
  }

  // A name is looked for from the innermost context outwards; a dotted name is followed whole
  // in each context in turn (a record's fields have no members of their own).
  Found lookup(const Node& n) const {
    if (n.dot) {
      const Scope& s = stack_.back();
      return {s.value, s.self, s.record};
    }
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      // Bound records are the outermost context's, ahead of its own value of the name.
      if (records_ && it + 1 == stack_.rend()) {
        for (const auto& [name, list] : *records_) {
          if (name == n.text) return {nullptr, Field::of_list(*list)};
        }
      }
      if (it->record) {
        if (n.path.empty()) {
          if (Field f = it->record->field(n.text); f.kind != FieldKind::none) return {nullptr, f};
        }
        continue;
      }
      if (!it->value) continue;
      if (n.path.empty()) {
        if (const json* v = first(*it, n.text)) return {v, {}};
        continue;
      }
      const json* v = first(*it, n.path[0]);
      for (std::size_t i = 1; v && i < n.path.size(); ++i) v = member(*v, n.path[i]);
      if (v) return {v, {}};
    }
    return {};
  }

  void append(std::string_view s, bool escape) {
    if (escape) {
      append_escaped(out_, s);
    } else {
      out_ += s;
    }
  }

  // Text as it is, numbers as JSON writes them; true, false, null, lists and objects write nothing.
  void write(const Found& f, bool escape) {
    if (!f.value) {
      if (f.field.kind == FieldKind::text) append(f.field.text, escape);
      return;
    }
    const json& v = *f.value;
    if (v.is_string()) {
      append(v.get_ref<const std::string&>(), escape);
    } else if (v.is_number() || v.is_binary()) {
      append(v.dump(), escape);
    }
  }

  void repeat(const Node& n, const Scope& scope) {
    had_section_ = true;
    stack_.push_back(scope);
    render(n.children);
    stack_.pop_back();
    had_section_ = true;
  }

  void section(const Node& n, const Found& f) {
    if (f.value && f.value->is_array() && !f.value->empty()) {
      for (const json& item : *f.value) repeat(n, {&item, nullptr, nullptr, {}});
      return;
    }
    if (!f.value && f.field.kind == FieldKind::list && !f.field.list->empty()) {
      for (const TemplateRecord* record : *f.field.list) repeat(n, {nullptr, nullptr, record, {}});
      return;
    }
    if (!f.found()) {
      had_section_ = true;
      render(n.children);
      had_section_ = true;
      return;
    }
    repeat(n, {f.value, nullptr, f.record, f.field});
  }

  std::string& out_;
  const RecordBindings* records_;
  std::vector<Scope> stack_;
  std::size_t line_start_ = 0;
  bool had_section_ = false;
};

}  // namespace

Templates::Templates() = default;
Templates::~Templates() = default;

std::map<std::string, std::string> Templates::read_sources(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw std::runtime_error("template folder not found: " + folder.string());
  std::map<std::string, std::string> sources;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".html") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    sources[fs::relative(entry.path(), folder).generic_string()] = ss.str();
  }
  return sources;
}

void Templates::load(const fs::path& folder) {
  templates_.clear();
  partials_.clear();
  const std::map<std::string, std::string> sources = read_sources(folder);
  for (const auto& [name, source] : sources) {
    if (name.rfind("partials/", 0) == 0) partials_[fs::path(name).stem().string()] = source;
  }
  for (const auto& [name, source] : sources) {
    auto parsed = std::make_unique<Parsed>();
    parsed->error = parse(source, partials_, 0, parsed->nodes);
    if (!parsed->error.empty()) parsed->nodes.clear();
    templates_[name] = std::move(parsed);
  }
}

const Templates::Parsed& Templates::find(const std::string& name) const {
  const auto it = templates_.find(name);
  if (it == templates_.end()) throw std::runtime_error("unknown template: " + name);
  if (!it->second->error.empty()) throw std::runtime_error("template " + name + ": " + it->second->error);
  return *it->second;
}

std::string Templates::render(const std::string& name, const json& context) const {
  return render_with(find(name), context, nullptr, nullptr);
}

std::string Templates::render(const std::string& name, const json& context, const json& defaults) const {
  return render_with(find(name), context, &defaults, nullptr);
}

std::string Templates::render(const std::string& name, const json& context, const json& defaults,
                              const RecordBindings& records) const {
  return render_with(find(name), context, &defaults, &records);
}

std::string Templates::render_with(const Parsed& parsed, const json& context, const json* defaults,
                                   const RecordBindings* records) {
  std::string out;
  const std::size_t last = parsed.last_size.load(std::memory_order_relaxed);
  out.reserve(last ? last + last / 8 : 4096);
  Renderer r(out, context, defaults, records);
  r.render(parsed.nodes);
  r.finish();
  parsed.last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace fenra
