// Templates parsed once and rendered straight from JSON: the pages must come out byte for byte as
// the mustache library renders them when it is handed the partials at render time, from any
// number of threads at once. The library is the reference: its line handling, false values and
// lookups are compared on the program's own templates, on a table of corner cases, and on
// generated templates and contexts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <kainjow/mustache.hpp>

#include "app/web/templates.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;
namespace mu = kainjow::mustache;

class TemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fenra-templates-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_ / "partials");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& text) {
    sources_[name] = text;
    std::ofstream(dir_ / name, std::ios::binary) << text;
    if (name.rfind("partials/", 0) == 0) partials_[fs::path(name).stem().string()] = text;
  }

  // How the page was rendered before templates were kept: the library parses the template and
  // each partial at render time, the partials offered at the top of the context.
  std::string reference(const std::string& name, const mu::data& context) {
    mu::data data = context;
    for (const auto& [pname, text] : partials_) data.set(pname, mu::partial([text] { return text; }));
    mu::mustache tmpl(sources_.at(name));
    return tmpl.render(data);
  }

  // A template made at random of text, blanks, line breaks, tags of every kind and nested sections,
  // over a few names (dotted ones among them) and the partial "part".
  static std::string generated_template(std::mt19937& rng, int depth = 0) {
    static const std::vector<std::string> names = {"a", "b", "c", "x", "a.b", "b.c", "x.a", ".", "items", "obj"};
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::string out;
    const std::size_t pieces = 1 + pick(8);
    for (std::size_t i = 0; i < pieces; ++i) {
      const std::string& name = names[pick(names.size())];
      switch (pick(depth < 3 ? 12 : 8)) {
        case 0: out += "text<&>"; break;
        case 1: out += pick(2) ? "  " : "\t"; break;
        case 2: out += pick(3) ? "\n" : "\r\n"; break;
        case 3: out += "{{" + name + "}}"; break;
        case 4: out += "{{{" + name + "}}}"; break;
        case 5: out += "{{! note }}"; break;
        case 6: out += "{{> part}}"; break;
        case 7: out += "{{&" + name + "}}"; break;
        default: {
          const std::string sigil = pick(2) ? "#" : "^";
          const std::string lead = pick(2) ? "  " : "";
          const std::string nl = pick(2) ? "\n" : "";
          out += lead + "{{" + sigil + name + "}}" + nl + generated_template(rng, depth + 1) + lead + "{{/" + name + "}}" + nl;
        }
      }
    }
    return out;
  }

  fs::path dir_;
  std::map<std::string, std::string> sources_;
  std::map<std::string, std::string> partials_;
};

mu::data to_mustache(const nlohmann::json& j) {
  if (j.is_object()) {
    mu::data d{mu::data::type::object};
    for (const auto& [k, v] : j.items()) d.set(k, to_mustache(v));
    return d;
  }
  if (j.is_array()) {
    mu::data d{mu::data::type::list};
    for (const auto& v : j) d.push_back(to_mustache(v));
    return d;
  }
  if (j.is_string()) return mu::data(j.get<std::string>());
  if (j.is_boolean()) return mu::data(j.get<bool>() ? mu::data::type::bool_true : mu::data::type::bool_false);
  if (j.is_null()) return mu::data(mu::data::type::bool_false);
  return mu::data(j.dump());
}

TEST_F(TemplatesTest, PartialsWrittenInRenderAsTheLibraryRendersThem) {
  write("partials/row.html", "<li class=\"{{kind}}\">{{label}}{{#bold}} <b>{{label}}</b>{{/bold}}</li>\n");
  write("partials/pager.html",
        "<nav>\n  {{#pages}}\n    <a href=\"{{url}}\">{{n}}</a>\n  {{/pages}}\n  {{^pages}}none{{/pages}}\n</nav>");
  write("partials/outer.html", "[{{> pager}}]{{> missing}}");
  write("page.html",
        "<h1>{{title}}</h1>\n"
        "<ul>\n"
        "  {{#items}}\n"
        "  {{> row}}\n"
        "  {{/items}}\n"
        "</ul>\n"
        "  {{> pager}}\n"
        "inline {{>pager}} and {{ >  outer }} after\n"
        "{{! a comment naming {{> row}} ends at its first close }}\n"
        "{{{raw}}} {{&raw}} {{raw}} {{> row}}{{total}}\n"
        "{{#flag}}{{> row}}{{/flag}}{{^flag}}off{{/flag}}\n");
  Templates templates;
  templates.load(dir_);
  ASSERT_TRUE(templates.has("page.html"));
  ASSERT_TRUE(templates.has("partials/row.html"));

  const nlohmann::json contexts[] = {
      {{"title", "Invoices & <friends>"},
       {"items", {{{"kind", "a"}, {"label", "x\"y"}, {"bold", true}}, {{"kind", "b"}, {"label", "z"}}}},
       {"pages", {{{"url", "/?page=1"}, {"n", 1}}, {{"url", "/?q=a&b"}, {"n", 2}}}},
       {"raw", "<i>raw</i>"},
       {"total", 12.5},
       {"flag", true},
       {"label", "top"},
       {"kind", nullptr}},
      {{"title", ""}, {"items", nlohmann::json::array()}, {"pages", nlohmann::json::array()}, {"flag", false}},
      nlohmann::json::object(),
  };
  for (const auto& context : contexts) {
    SCOPED_TRACE(context.dump());
    for (const std::string name : {"page.html", "partials/outer.html", "partials/pager.html"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(templates.render(name, context), reference(name, to_mustache(context)));
    }
  }
}

TEST_F(TemplatesTest, ErrorsAreTheRendersOwnAndOneParsedTemplateServesManyThreads) {
  write("partials/item.html", "<p>{{name}}</p>");
  write("list.html", "{{#rows}}{{> item}}\n{{/rows}}{{count}}");
  write("broken.html", "{{#open}} never closed");
  write("loop.html", "{{> self}}");
  write("partials/self.html", "again {{> self}}");
  Templates templates;
  templates.load(dir_);

  EXPECT_THROW(templates.render("nothing.html", {}), std::runtime_error);
  EXPECT_THROW(templates.render("broken.html", {}), std::runtime_error);
  EXPECT_THROW(templates.render("loop.html", {}), std::runtime_error);

  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) rows.push_back({{"name", "row " + std::to_string(i) + " <&>"}});
  const nlohmann::json context = {{"rows", rows}, {"count", 200}};
  const std::string expected = reference("list.html", to_mustache(context));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) mismatches[t] += templates.render("list.html", context) != expected;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// One template per case; partials "p" and "q" are offered to all.
TEST_F(TemplatesTest, CornerCasesRenderAsTheLibraryRendersThem) {
  write("partials/p.html", "  {{#items}}\n  <{{.}}>\n  {{/items}}\n");
  write("partials/q.html", "{{a.b}}|{{> p}}|");
  const std::vector<std::string> cases = {
      "{{a}} {{{a}}} {{&a}} {{ a }} {{& a }} {{{ a }}}",
      "  {{#t}}\n  in\n  {{/t}}\n  {{^t}}\n  out\n  {{/t}}\nend",
      "  {{#f}}\n  in\n  {{/f}}\n  {{^f}}\n  out\n  {{/f}}\n",
      "\t{{#items}}\r\n{{.}}\r\n\t{{/items}}\r\n\r{{#empty}}x{{/empty}}\r",
      "{{#s}}[{{.}}]{{/s}}{{#zero}}<{{.}}>{{/zero}}{{#blank}}({{.}}){{/blank}}{{^null}}null{{/null}}",
      "{{#obj}}{{a}}{{x}}{{obj.x}}{{/obj}}{{obj.deep.er}}{{obj.x.y}}{{a.b}}{{a..b}}{{a.}}",
      "{{#items}}{{#.}}{{.}}{{/.}}{{^.}}none{{/.}}{{/items}}",
      "{{n}} {{d}} {{big}} {{t}} {{f}} {{null}} {{obj}} {{items}} {{missing}}",
      "{{! comment }}\n  {{! standalone }}\n{{!}}x",
      "  {{> p}}\n{{> q}}\n{{#obj}}{{> q}}{{/obj}}{{> nothing}}",
      "{{=<% %>=}}<% a %> {{a}} <%={{ }}=%>{{a}}",
      "{{}}{{{}}}{{#}}{{/}}",
      "  {{#t}}  {{/t}}  \n  {{#t}}{{a}}{{/t}}\n  {{#t}}{{sp}}{{/t}}\n  {{#t}}{{nl}}{{/t}}\n",
      "{{#items}}\n{{#obj}}{{x}}{{.}}{{/obj}}\n{{/items}}",
      "}}{{a}}}}",
  };
  const nlohmann::json context = {
      {"a", "<A & 'B'> \"c\""},
      {"t", true},
      {"f", false},
      {"null", nullptr},
      {"n", 42},
      {"d", 12.5},
      {"big", 18446744073709551615ULL},
      {"s", "text"},
      {"zero", 0},
      {"blank", ""},
      {"sp", "   "},
      {"nl", "\n"},
      {"empty", nlohmann::json::array()},
      {"items", {"one", 2, true, false, nullptr, nlohmann::json::array(), nlohmann::json::object()}},
      {"obj", {{"x", "ox"}, {"deep", {{"er", "deeper"}}}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) write("case" + std::to_string(i) + ".html", cases[i]);
  Templates templates;
  templates.load(dir_);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "case" + std::to_string(i) + ".html";
    SCOPED_TRACE(cases[i]);
    EXPECT_EQ(templates.render(name, context), reference(name, to_mustache(context)));
  }
  // Unclosed tags and sections, stray and crossed closes are the template's errors.
  for (const std::string bad : {"{{a", "{{a}}{{", "{{#a}}", "{{/a}}", "{{#a}}{{#b}}{{/a}}{{/b}}", "{{=x=}}"}) {
    write("bad.html", bad);
    templates.load(dir_);
    EXPECT_THROW(templates.render("bad.html", context), std::runtime_error) << bad;
    EXPECT_FALSE(mu::mustache(bad).is_valid()) << bad;
  }
}

TEST_F(TemplatesTest, DefaultsAnswerWhatTheContextLacksAsIfCopiedIn) {
  write("page.html", "{{title}}|{{site}}|{{config.site}}|{{#config}}{{site}}{{title}}{{/config}}|{{shared.k}}");
  Templates templates;
  templates.load(dir_);
  const nlohmann::json defaults = {
      {"site", "FENRA"}, {"title", "default"}, {"config", {{"site", "cfg"}}}, {"shared", {{"k", "d"}}}};
  const nlohmann::json context = {{"title", "Page <1>"}, {"shared", {{"other", 1}}}};
  nlohmann::json merged = context;
  for (const auto& [k, v] : defaults.items()) {
    if (!merged.contains(k)) merged[k] = v;
  }
  EXPECT_EQ(templates.render("page.html", context, defaults), reference("page.html", to_mustache(merged)));
}

// Templates and contexts made at random from the pieces the corner cases use, compared with the
// library: each seed is one template, rendered with a few contexts.
TEST_F(TemplatesTest, GeneratedTemplatesRenderAsTheLibraryRendersThem) {
  std::mt19937 rng(20261215);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::function<nlohmann::json(int)> make_value = [&](int depth) -> nlohmann::json {
    switch (pick(depth < 3 ? 9 : 6)) {
      case 0: return "v<'\">&";
      case 1: return "";
      case 2: return pick(2) ? nlohmann::json(7) : nlohmann::json(0.25);
      case 3: return pick(2);
      case 4: return nullptr;
      case 5: return "  ";
      case 6: {
        nlohmann::json list = nlohmann::json::array();
        for (std::size_t i = pick(4); i > 0; --i) list.push_back(make_value(depth + 1));
        return list;
      }
      default: {
        nlohmann::json obj = nlohmann::json::object();
        for (const char* key : {"a", "b", "c", "x", "items", "obj"}) {
          if (pick(2)) obj[key] = make_value(depth + 1);
        }
        return obj;
      }
    }
  };
  write("partials/part.html", "  {{#b}}\n[{{a}}]\n  {{/b}}\n");
  constexpr int kTemplates = 400;
  for (int t = 0; t < kTemplates; ++t) write("gen" + std::to_string(t) + ".html", generated_template(rng));
  Templates templates;
  templates.load(dir_);
  int compared = 0;
  for (int t = 0; t < kTemplates; ++t) {
    const std::string name = "gen" + std::to_string(t) + ".html";
    for (int c = 0; c < 5; ++c) {
      nlohmann::json context = make_value(3);
      if (!context.is_object()) context = {{"a", context}, {"items", make_value(1)}, {"obj", make_value(1)}};
      SCOPED_TRACE(sources_.at(name) + "\n" + context.dump());
      ASSERT_EQ(templates.render(name, context), reference(name, to_mustache(context)));
      ++compared;
    }
  }
  EXPECT_EQ(compared, kTemplates * 5);
}

// A record reading a JSON object's texts, flags and lists of objects, to compare records with the
// JSON they stand for.
class JsonRecord final : public TemplateRecord {
 public:
  // The texts it hands out point into its own copy of the object: it is not moved once made.
  explicit JsonRecord(nlohmann::json object) : object_(std::move(object)) {
    for (const auto& [key, value] : object_.items()) {
      if (!value.is_array()) continue;
      auto& list = lists_[key];
      for (const auto& item : value) list.records.push_back(std::make_unique<JsonRecord>(item));
      for (const auto& r : list.records) list.pointers.push_back(r.get());
    }
  }
  Field field(std::string_view name) const override {
    const auto it = object_.find(std::string(name));
    if (it == object_.end()) return {};
    if (it->is_string()) return Field::of_text(it->get_ref<const std::string&>());
    if (it->is_boolean()) return Field::of_flag(it->get<bool>());
    return Field::of_list(lists_.at(std::string(name)).pointers);
  }

 private:
  struct List {
    std::vector<std::unique_ptr<JsonRecord>> records;
    TemplateRecords pointers;
  };
  const nlohmann::json object_;
  std::map<std::string, List> lists_;
};

// Records bound to a name render as the same rows held in the context as JSON would, wherever the
// name is used, however deep, and whatever the rows' own fields hide or leave to the contexts
// around them.
TEST_F(TemplatesTest, RecordsRenderAsTheJsonTheyStandFor) {
  std::mt19937 rng(20261216);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::function<nlohmann::json(int)> make_row = [&](int depth) {
    nlohmann::json row = nlohmann::json::object();
    for (const char* key : {"a", "b", "c", "x", "items", "obj"}) {
      switch (pick(depth < 2 ? 6 : 4)) {
        case 0: break;
        case 1: row[key] = pick(2) ? "v<'\">&" : pick(2) ? "" : "  "; break;
        case 2: row[key] = "row text"; break;
        case 3: row[key] = pick(2) == 1; break;
        default: {
          nlohmann::json list = nlohmann::json::array();
          for (std::size_t i = pick(3); i > 0; --i) list.push_back(make_row(depth + 1));
          row[key] = list;
        }
      }
    }
    return row;
  };
  write("partials/part.html", "  {{#b}}\n[{{a}}]\n  {{/b}}\n");
  write("dotted.html", "{{#page.items}}<{{a}}|{{page.other}}|{{#items}}({{x}}){{/items}}>{{/page.items}}"
                       "{{^page.items}}none{{/page.items}}{{page.other}}");
  constexpr int kTemplates = 300;
  for (int t = 0; t < kTemplates; ++t) write("gen" + std::to_string(t) + ".html", generated_template(rng));
  Templates templates;
  templates.load(dir_);
  const nlohmann::json none = nlohmann::json::object();
  for (int t = 0; t < kTemplates; ++t) {
    const std::string name = "gen" + std::to_string(t) + ".html";
    for (int c = 0; c < 4; ++c) {
      nlohmann::json rows = nlohmann::json::array();
      for (std::size_t i = pick(4); i > 0; --i) rows.push_back(make_row(0));
      nlohmann::json context = make_row(1);
      context.erase("items");
      const JsonRecord holder(nlohmann::json{{"items", rows}});
      const TemplateRecords& bound = *holder.field("items").list;
      nlohmann::json as_json = context;
      as_json["items"] = rows;
      SCOPED_TRACE(sources_.at(name) + "\n" + as_json.dump());
      ASSERT_EQ(templates.render(name, context, none, {{"items", &bound}}), reference(name, to_mustache(as_json)));
    }
  }
  // A dotted name, bound ahead of the context's own (empty) list of the same name.
  const nlohmann::json rows = {{{"a", "one"}, {"items", {{{"x", "1"}}, {{"x", "2"}}}}}, {{"a", "two"}}};
  const JsonRecord holder(nlohmann::json{{"rows", rows}});
  const nlohmann::json context = {{"page", {{"items", nlohmann::json::array()}, {"other", "o"}}}};
  EXPECT_EQ(templates.render("dotted.html", context, none, {{"page.items", holder.field("rows").list}}),
            "<one|o|(1)(2)><two|o|>o");
  const TemplateRecords no_rows;
  EXPECT_EQ(templates.render("dotted.html", context, none, {{"page.items", &no_rows}}), "noneo");
}

// The program's own pages, with contexts holding every kind of value under every name the
// templates use, against the library.
TEST(ProgramTemplates, RenderAsTheLibraryRendersThem) {
  const fs::path folder = fs::path(FENRA_SOURCE_ROOT) / "app" / "templates";
  const std::map<std::string, std::string> sources = Templates::read_sources(folder);
  std::map<std::string, std::string> partials;
  std::set<std::string> keys;
  for (const auto& [name, source] : sources) {
    if (name.rfind("partials/", 0) == 0) partials[fs::path(name).stem().string()] = source;
    static const std::regex tag(R"(\{\{[#^&{]?\s*([A-Za-z_][A-Za-z0-9_.]*))");
    for (std::sregex_iterator it(source.begin(), source.end(), tag), e; it != e; ++it) {
      std::string key = (*it)[1];
      keys.insert(key.substr(0, key.find('.')));
      for (std::size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
        keys.insert(key.substr(dot + 1, key.find('.', dot + 1) - dot - 1));
      }
    }
  }
  ASSERT_GT(sources.size(), 5u);
  Templates templates;
  templates.load(folder);
  // Every name answers with an object holding every name, a list of two of them, text, true and
  // false in turn, so that every section, dotted name and line of every template is walked.
  const std::vector<nlohmann::json> leaves = {"<b>\"x\" & 'y'</b>", "", true, false, 3, nullptr};
  for (std::size_t variant = 0; variant < leaves.size(); ++variant) {
    nlohmann::json inner = nlohmann::json::object();
    for (const auto& key : keys) inner[key] = leaves[(variant + key.size()) % leaves.size()];
    nlohmann::json context = nlohmann::json::object();
    for (const auto& key : keys) {
      switch ((variant + key.size()) % 3) {
        case 0: context[key] = inner; break;
        case 1: context[key] = nlohmann::json::array({inner, inner}); break;
        default: context[key] = leaves[(variant + key.size()) % leaves.size()];
      }
    }
    // The library's data is built once per variant: converting a context of every name is most of
    // the test's time, and rendering leaves the data as it found it.
    mu::data data = to_mustache(context);
    for (const auto& [pname, text] : partials) data.set(pname, mu::partial([text] { return text; }));
    for (const auto& [name, source] : sources) {
      SCOPED_TRACE(name + " variant " + std::to_string(variant));
      EXPECT_EQ(templates.render(name, context), mu::mustache(source).render(data));
    }
  }
}

}  // namespace
}  // namespace fenra
