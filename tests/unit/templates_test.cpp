// Templates parsed once, with their partials written in: the pages must come out byte for byte as
// the mustache library renders them when it is handed the partials at render time, from any
// number of threads at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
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

}  // namespace
}  // namespace fenra
