// The user's number and date formats over real HTTP: saved on the settings page, in force on
// every page at once and after a restart, typed dates read in them, and the machine forms (JSON,
// CSV) untouched.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/models/app_setting.hpp"
#include "app/models/invoice.hpp"
#include "app/models/user_formats.hpp"
#include "app/web/context.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

using testing::TempDir;
using testing::TestServer;
using Fields = std::vector<std::pair<std::string, std::string>>;

httplib::Result post_form(TestServer& server, const Fields& fields) {
  return server.client().Post("/settings/", query_string(fields, false), "application/x-www-form-urlencoded");
}

std::string get_body(TestServer& server, const std::string& path) {
  auto res = server.client().Get(path);
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, 200) << path;
  return res->body;
}

std::string stored(TestServer& server, const std::string& key) {
  Session s = server.session(SessionIntent::kRead);
  return AppSetting::get(s, key, "<no row>").value_or("<absent>");
}

std::int64_t add_invoice(TestServer& server, const char* date, const char* total) {
  Session s = server.session();
  Invoice inv;
  inv.pdf_number = 7;
  inv.company_name = "Acme S.L.";
  inv.invoice_date = Date::from_iso(date);
  inv.total_amount = Money::parse(total);
  inv.amount_excl_vat = Money::parse("1000.00");
  inv.vat_amount = Money::parse("210.00");
  inv.validated = false;
  invoices::insert(s, inv);
  s.commit();
  return inv.id;
}

nlohmann::json get_invoice(TestServer& server, std::int64_t id) {
  auto res = server.client().Get("/invoices/api/" + std::to_string(id));
  EXPECT_TRUE(res && res->status == 200);
  return res ? nlohmann::json::parse(res->body) : nlohmann::json();
}

bool has(const std::string& body, const std::string& text) {
  return body.find(text) != std::string::npos;
}

// Every test starts a server, which puts the stored formats of its fresh database in force: the
// defaults. A test that saves others leaves them to the next server to replace.
class FormatsHttp : public ::testing::Test {
 protected:
  void TearDown() override { set_current_formats(UserFormats{}); }
};

TEST_F(FormatsHttp, SavingSpanishChangesTheDashboardTheEditorAndTheReportsButNotJsonOrCsv) {
  TempDir dir;
  TestServer server(testing::test_config(dir.path()));
  const std::int64_t id = add_invoice(server, "2024-03-15", "1210.00");
  const std::string editor = "/invoices/" + std::to_string(id);

  // Today's forms until a choice is made.
  std::string dashboard = get_body(server, "/");
  EXPECT_TRUE(has(dashboard, R"(data-number-format="en" data-date-format="iso")"));
  EXPECT_TRUE(has(dashboard, "1,210.00 €"));
  EXPECT_TRUE(has(dashboard, "2024-03-15"));
  EXPECT_TRUE(has(get_body(server, editor), R"(placeholder="yyyy-mm-dd")"));

  auto res = post_form(server, {{"number_format", "es"}, {"date_format", "dmy"}, {"use_pdf_id", "1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(stored(server, "number_format"), "es");
  EXPECT_EQ(stored(server, "date_format"), "dmy");

  dashboard = get_body(server, "/");
  EXPECT_TRUE(has(dashboard, R"(data-number-format="es" data-date-format="dmy")"));
  EXPECT_TRUE(has(dashboard, "1.210,00 €"));
  EXPECT_TRUE(has(dashboard, "15/03/2024"));
  EXPECT_FALSE(has(dashboard, "1,210.00"));
  EXPECT_TRUE(has(dashboard, R"(placeholder="dd/mm/yyyy")"));

  const std::string page = get_body(server, editor);
  EXPECT_TRUE(has(page, R"(value="1.210,00")"));
  EXPECT_TRUE(has(page, R"(value="15/03/2024")"));
  EXPECT_TRUE(has(page, R"(placeholder="dd/mm/yyyy")"));

  const std::string reports = get_body(server, "/reports/?year=2024");
  EXPECT_TRUE(has(reports, "1.210,00 €"));
  EXPECT_TRUE(has(reports, R"(data-value="1210.00")"));  // the chart's figures stay plain

  // The settings page shows the choice made, each choice in its own form.
  const std::string settings = get_body(server, "/settings/");
  EXPECT_TRUE(has(settings, R"(value="es" checked)"));
  EXPECT_TRUE(has(settings, R"(value="dmy" checked)"));
  EXPECT_TRUE(has(settings, "1\u00a0210.00 €"));
  EXPECT_TRUE(has(settings, "03/15/2024"));

  // Machines read fixed forms whatever the user chose.
  const nlohmann::json invoice = get_invoice(server, id);
  EXPECT_EQ(invoice["total_amount"], "1210.00");
  EXPECT_EQ(invoice["invoice_date"], "2024-03-15");
  const std::string csv = get_body(server, "/reports/export.csv?table=months&year=2024");
  EXPECT_TRUE(has(csv, "1210.00"));
  EXPECT_FALSE(has(csv, "1.210,00"));

  // A save without the format fields (an older page) keeps the formats stored.
  post_form(server, {{"use_pdf_id", "1"}});
  EXPECT_EQ(stored(server, "number_format"), "es");
  EXPECT_TRUE(has(get_body(server, "/"), "1.210,00 €"));
}

TEST_F(FormatsHttp, TypedDatesAreReadInTheUsersOrderAndStoredAsIso) {
  TempDir dir;
  TestServer server(testing::test_config(dir.path()));
  const std::int64_t id = add_invoice(server, "2024-01-10", "50.00");
  const std::string api = "/invoices/api/" + std::to_string(id);
  const auto patch_date = [&](const std::string& typed) {
    auto res = server.client().Patch(api, nlohmann::json{{"invoice_date", typed}}.dump(), "application/json");
    EXPECT_TRUE(res && res->status == 200) << typed;
    return get_invoice(server, id)["invoice_date"];
  };

  // Each row: formats saved, then what is typed and what is stored.
  struct Case {
    const char* date_format;
    const char* typed;
    const char* stored;
  };
  const Case cases[] = {
      {"dmy", "15/03/2024", "2024-03-15"}, {"dmy", "03/04/2024", "2024-04-03"}, {"mdy", "03/04/2024", "2024-03-04"},
      {"mdy", "03/15/2024", "2024-03-15"}, {"mdy", "15/03/2024", "2024-03-15"},  // no month 15: the day-first reading
      {"iso", "03/04/2024", "2024-04-03"}, {"iso", "2024-03-15", "2024-03-15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.date_format) + " " + c.typed);
    post_form(server, {{"date_format", c.date_format}});
    EXPECT_EQ(patch_date(c.typed), c.stored);
  }
  EXPECT_TRUE(patch_date("31/04/2024").is_null());  // no such day: cleared, as before

  // The dashboard's date filter takes the user's form and ISO alike.
  post_form(server, {{"date_format", "dmy"}});
  patch_date("2024-03-15");
  for (const char* from : {"15/03/2024", "2024-03-15", "16/03/2024"}) {
    SCOPED_TRACE(from);
    const bool kept = std::string(from) != "16/03/2024";
    EXPECT_EQ(has(get_body(server, std::string("/?date_from=") + from), "Acme S.L."), kept);
  }
}

TEST_F(FormatsHttp, AnUnknownFormatIsRefusedAndTheStoredOneStaysAfterARestart) {
  TempDir dir;
  {
    TestServer server(testing::test_config(dir.path()));
    post_form(server, {{"number_format", "iso"}, {"date_format", "mdy"}});
    auto res = post_form(server, {{"number_format", "de"}, {"date_format", "ymd"}});
    ASSERT_TRUE(res);
    // The notices come back with the session cookie, as a browser sends it after the redirect.
    std::string cookies;
    for (std::size_t i = 0; i < res->get_header_value_count("Set-Cookie"); ++i) {
      const std::string line = res->get_header_value("Set-Cookie", i);
      cookies += (cookies.empty() ? "" : "; ") + line.substr(0, line.find(';'));
    }
    auto shown = server.client().Get("/settings/", {{"Cookie", cookies}});
    ASSERT_TRUE(shown);
    const std::string& page = shown->body;
    EXPECT_TRUE(has(page, "Invalid value for number_format: de"));
    EXPECT_TRUE(has(page, "Invalid value for date_format: ymd"));
    EXPECT_EQ(stored(server, "number_format"), "iso");
    EXPECT_EQ(stored(server, "date_format"), "mdy");
  }
  set_current_formats(UserFormats{});
  // A new start over the same data puts the stored formats in force before the first page.
  TestServer again(testing::test_config(dir.path()));
  add_invoice(again, "2024-03-15", "1210.00");
  const std::string dashboard = get_body(again, "/");
  EXPECT_TRUE(has(dashboard, "1\u00a0210.00 €"));
  EXPECT_TRUE(has(dashboard, "03/15/2024"));
}

}  // namespace
}  // namespace fenra
