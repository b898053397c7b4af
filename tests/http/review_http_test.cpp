// The review inbox and the editor's walk through a list, driven over real HTTP.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <regex>

#include "app/db/database.hpp"
#include "app/models/invoice.hpp"
#include "app/models/invoice_query.hpp"
#include "app/models/review_queue.hpp"
#include "app/web/context.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

using testing::TestServer;
using J = nlohmann::json;

struct Seed {
  std::int64_t pdf_number;
  std::string company;
  bool validated;
  std::string notes;  // empty: none
  std::string date = "2024-05-01";
};

// Inserts the invoices in the order given; answers their ids by PDF number.
std::map<std::int64_t, std::int64_t> seed(TestServer& server, const std::vector<Seed>& list) {
  std::map<std::int64_t, std::int64_t> ids;
  Session s = server.session();
  for (const auto& item : list) {
    Invoice inv;
    inv.pdf_number = item.pdf_number;
    inv.company_name = item.company;
    inv.invoice_number = "F-" + std::to_string(item.pdf_number);
    inv.total_amount = Money::parse("121.00");
    if (!item.date.empty()) inv.invoice_date = Date::from_iso(item.date);
    inv.validated = item.validated;
    inv.extraction_source = "heuristic";
    if (!item.notes.empty()) inv.extraction_notes = item.notes;
    invoices::insert(s, inv);
    ids[item.pdf_number] = inv.id;
  }
  s.commit();
  return ids;
}

J get_json(httplib::Client& cli, const std::string& path, int status = 200) {
  auto res = cli.Get(path);
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, status) << path << "\n" << res->body;
  return J::parse(res->body);
}

std::string neighbours_path(std::int64_t id, const std::string& from) {
  return "/invoices/api/" + std::to_string(id) + "/neighbours?from=" + url_encode(from);
}

std::string editor_url(std::int64_t id, const std::string& from) {
  return "/invoices/" + std::to_string(id) + "?from=" + url_encode(from);
}

std::string top_bar_count(const std::string& html) {
  static const std::regex re(R"re(<span class="nav-count[^"]*" id="review-count">([^<]*)</span>)re");
  std::smatch m;
  return std::regex_search(html, m, re) ? m[1].str() : "<none>";
}

// What puts an invoice in the queue: the flag, the review list and the duplicate flag, each read
// as the notes' readers read them (notes that are not JSON, or entries of the wrong shape, count
// for nothing).
const std::vector<Seed> kQueueCases = {
    {1, "validated, no notes", true, ""},
    {2, "not validated", false, ""},
    {3, "validated, field to check", true, R"({"low_confidence_fields": ["total_amount"], "ocr_used": false})"},
    {4, "validated, nothing to check", true, R"({"low_confidence_fields": [], "ocr_used": true})"},
    {5, "validated, duplicate", true, R"({"low_confidence_fields": [], "duplicate_of": {"id": 1, "pdf_number": 1}})"},
    {6, "validated, notes not JSON", true, R"({"low_confidence_fields": ["total_amount")"},
    {7, "validated, notes a list", true, R"(["total_amount"])"},
    {8, "validated, duplicate without id", true, R"({"duplicate_of": {"id": "1"}})"},
    {9, "validated, review list as text", true, R"({"low_confidence_fields": "total_amount"})"},
    {10, "not validated, compact notes", false, R"({"low_confidence_fields":["company_name"]})"},
    {11, "validated, compact list", true, R"({"low_confidence_fields":["vat_number"]})"},
};

TEST(ReviewHttp, QueueHoldsWhatNeedsALookInPdfNumberOrder) {
  TestServer server;
  // Inserted out of order: the queue's order is the PDF number's, not the insertion's.
  std::vector<Seed> list(kQueueCases.rbegin(), kQueueCases.rend());
  const auto ids = seed(server, list);
  {
    // A flag without a value counts as not validated.
    Session s = server.session();
    s.write().exec("UPDATE invoices SET validated = NULL WHERE pdf_number = 1");
    s.commit();
  }
  const std::vector<std::int64_t> queue = {1, 2, 3, 5, 10, 11};
  auto cli = server.client();

  EXPECT_EQ(get_json(cli, "/review/api/count")["count"], queue.size());
  for (const char* page : {"/", "/reports/", "/settings/"}) {
    SCOPED_TRACE(page);
    auto res = cli.Get(page);
    ASSERT_TRUE(res);
    EXPECT_EQ(top_bar_count(res->body), "6");
  }

  // The inbox opens the first of the queue in the editor, walking the queue.
  auto inbox = cli.Get("/review/");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->status, 302);
  EXPECT_EQ(httplib::detail::decode_url(inbox->get_header_value("Location"), false),
            "/invoices/" + std::to_string(ids.at(1)) + "?from=/review/");

  for (std::size_t i = 0; i < queue.size(); ++i) {
    SCOPED_TRACE(queue[i]);
    const J at = get_json(cli, neighbours_path(ids.at(queue[i]), "/review/"));
    EXPECT_EQ(at["list"], "review");
    EXPECT_EQ(at["position"], i + 1);
    EXPECT_EQ(at["total"], queue.size());
    EXPECT_EQ(at["previous_url"], i == 0 ? J() : J(editor_url(ids.at(queue[i - 1]), "/review/")));
    EXPECT_EQ(at["next_url"], i + 1 == queue.size() ? J() : J(editor_url(ids.at(queue[i + 1]), "/review/")));
    EXPECT_EQ(at["after_last_url"], "/review/");
  }
  // An invoice outside the queue has the queue's invoices around it, and no place in it.
  const J outside = get_json(cli, neighbours_path(ids.at(7), "/review/"));
  EXPECT_EQ(outside["position"], 0);
  EXPECT_EQ(outside["previous_url"], editor_url(ids.at(5), "/review/"));
  EXPECT_EQ(outside["next_url"], editor_url(ids.at(10), "/review/"));
  EXPECT_EQ(outside["position_text"], "Reviewed; 6 left to review");
}

TEST(ReviewHttp, CountingTheQueueReadsItsIndexAlone) {
  TestServer server;
  seed(server, kQueueCases);
  Session s = server.session(SessionIntent::kRead);
  std::string plan;
  SQLite::Statement st(
      s.read(), std::string("EXPLAIN QUERY PLAN SELECT COUNT(*) FROM invoices WHERE ") + review_queue::condition_sql());
  while (st.executeStep()) plan += st.getColumn(3).getString() + "\n";
  EXPECT_NE(plan.find("ix_invoices_review"), std::string::npos) << plan;
}

TEST(ReviewHttp, ValidatingTakesTheInvoiceOutOfTheQueueUntilItIsFinished) {
  TestServer server;
  const auto ids = seed(
      server,
      {
          {1, "Acme", false,
           R"({"low_confidence_fields": ["company_name", "total_amount"], "ocr_used": false, "field_sources": {"company_name": "text", "total_amount": "text"}})"},
          {2, "Beta", true, R"({"low_confidence_fields": [], "duplicate_of": {"id": 1, "pdf_number": 1}})"},
          {3, "Gamma", false, R"({"low_confidence_fields": ["total_amount")"},
      });
  auto cli = server.client();
  auto validate = [&cli](std::int64_t id) {
    auto res = cli.Post("/invoices/api/" + std::to_string(id) + "/validate", "", "application/json");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    return J::parse(res->body);
  };

  const J first = validate(ids.at(1));
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["review_count"], 2);
  {
    Session s = server.session(SessionIntent::kRead);
    const auto inv = invoices::get(s, ids.at(1));
    EXPECT_TRUE(inv->validated.value_or(false));
    // Checked, not edited: the values keep their sources, the invoice its own.
    EXPECT_EQ(inv->extraction_source, "heuristic");
    EXPECT_EQ(
        inv->extraction_notes,
        R"({"low_confidence_fields": [], "ocr_used": false, "field_sources": {"company_name": "text", "total_amount": "text"}})");
  }
  // The invoice just validated still has the queue around it.
  const J after = get_json(cli, neighbours_path(ids.at(1), "/review/"));
  EXPECT_EQ(after["position"], 0);
  EXPECT_EQ(after["next_url"], editor_url(ids.at(2), "/review/"));

  // Notes that are not JSON are left as they are; the flag alone takes the invoice out.
  EXPECT_EQ(validate(ids.at(3))["review_count"], 1);
  {
    Session s = server.session(SessionIntent::kRead);
    EXPECT_EQ(invoices::get(s, ids.at(3))->extraction_notes, R"({"low_confidence_fields": ["total_amount")");
  }
  // A possible duplicate asks for its own answer: validating does not give it.
  EXPECT_EQ(validate(ids.at(2))["review_count"], 1);
  auto inbox = cli.Get("/review/");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(httplib::detail::decode_url(inbox->get_header_value("Location"), false),
            "/invoices/" + std::to_string(ids.at(2)) + "?from=/review/");
  ASSERT_EQ(cli.Post("/invoices/api/" + std::to_string(ids.at(2)) + "/not-duplicate", "{}", "application/json")->status,
            200);

  auto done = cli.Get("/review/");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_NE(done->body.find("Nothing left to review"), std::string::npos);
  EXPECT_EQ(top_bar_count(done->body), "0");
  EXPECT_EQ(get_json(cli, "/review/api/count")["count"], 0);
  EXPECT_EQ(cli.Post("/invoices/api/999/validate", "", "application/json")->status, 404);
}

// Ids of the dashboard's rows in the order the page shows them.
std::vector<std::int64_t> dashboard_order(httplib::Client& cli, const std::string& from) {
  // The whole list on one page.
  const std::string list = std::regex_replace(from, std::regex(R"re([?&]page=\d+)re"), "");
  auto res = cli.Get(list + (list.find('?') == std::string::npos ? "?" : "&") + "per_page=250");
  EXPECT_TRUE(res);
  std::vector<std::int64_t> out;
  static const std::regex row(R"re(<tr data-id="(\d+)")re");
  for (auto it = std::sregex_iterator(res->body.begin(), res->body.end(), row); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoll((*it)[1]));
  }
  return out;
}

TEST(ReviewHttp, DashboardListsAreWalkedInTheOrderThePageShows) {
  TestServer server;
  // Ties on the company and the date, an undated invoice, mixed validation.
  std::vector<Seed> list;
  const char* companies[] = {"Acme", "beta", "Acme", "Zeta", "acme tools", "Beta"};
  for (int i = 1; i <= 18; ++i) {
    list.push_back({i, companies[i % 6], i % 3 != 0, "",
                    i == 7 ? "" : "2024-0" + std::to_string(i % 4 + 1) + "-1" + std::to_string(i % 2)});
  }
  seed(server, list);
  auto cli = server.client();
  const std::vector<std::string> lists = {
      "/",
      "/?sort=company_name&dir=asc",
      "/?sort=company_name&dir=desc",
      "/?sort=invoice_date",  // no dir: ascending
      "/?sort=invoice_date&dir=desc&q=acme",
      "/?validated=0&sort=total_amount&dir=desc",
      "/?sort=bogus&dir=up&page=2",  // falls back to PDF number, ascending; the page plays no part
      "/?date_from=2024-02-01&sort=validated&dir=asc",
  };
  for (const auto& from : lists) {
    SCOPED_TRACE(from);
    const auto order = dashboard_order(cli, from);
    ASSERT_FALSE(order.empty());
    for (std::size_t i = 0; i < order.size(); ++i) {
      SCOPED_TRACE(i);
      const J at = get_json(cli, neighbours_path(order[i], from));
      EXPECT_EQ(at["list"], "dashboard");
      EXPECT_EQ(at["position"], i + 1);
      EXPECT_EQ(at["total"], order.size());
      EXPECT_EQ(at["previous_url"], i == 0 ? J() : J(editor_url(order[i - 1], from)));
      EXPECT_EQ(at["next_url"], i + 1 == order.size() ? J() : J(editor_url(order[i + 1], from)));
      EXPECT_EQ(at["back_url"], from);
    }
  }
  // An invoice the filter leaves out has no place and no neighbours in that list.
  const auto acme = dashboard_order(cli, "/?q=acme");
  const auto all = dashboard_order(cli, "/");
  for (std::int64_t id : all) {
    if (std::find(acme.begin(), acme.end(), id) != acme.end()) continue;
    const J at = get_json(cli, neighbours_path(id, "/?q=acme"));
    EXPECT_EQ(at["position"], 0);
    EXPECT_EQ(at["previous_url"], J());
    EXPECT_EQ(at["next_url"], J());
    break;
  }
  // A row of the dashboard opens the editor walking the list shown, and the way back is the page
  // it came from.
  auto shown = cli.Get("/?q=acme&sort=company_name&dir=asc&per_page=25");
  ASSERT_TRUE(shown);
  std::smatch link;
  ASSERT_TRUE(std::regex_search(shown->body, link, std::regex(R"re(class="row-link" href="([^"]+)")re")));
  auto opened = cli.Get(link[1].str());
  ASSERT_TRUE(opened);
  EXPECT_NE(opened->body.find("Invoice 1 of " + std::to_string(acme.size()) + "<"), std::string::npos);
  EXPECT_NE(opened->body.find(
                R"(href="/?q=acme&amp;sort=company_name&amp;dir=asc&amp;per_page=25&amp;page=1" id="back-link">)"),
            std::string::npos);

  // Only the inbox and the dashboard are lists; anything else is refused, and the editor shows
  // no walk for it.
  for (const std::string from : {"", "/reports/", "//evil.example/?q=a", "https://evil.example/", "/review", "?q=a"}) {
    SCOPED_TRACE(from);
    get_json(cli, neighbours_path(all.front(), from), 400);
    auto page = cli.Get(editor_url(all.front(), from));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->body.find("id=\"walk-bar\""), std::string::npos);
  }
}

// The aria-describedby of a field's input or text area; empty when it has none.
std::string described_by(const std::string& html, const std::string& field) {
  const std::regex tag("<(input|textarea)[^>]*id=\"f-" + field + "\"[^>]*>");
  std::smatch m;
  if (!std::regex_search(html, m, tag)) return "<no field>";
  const std::string element = m[0].str();
  static const std::regex attribute(R"re(aria-describedby="([^"]*)")re");
  return std::regex_search(element, m, attribute) ? m[1].str() : "";
}

// A filter too large to keep, or a session that has written (its memo is off), reads the order up
// to the invoice instead: the same places as from the kept order.
TEST(ReviewHttp, NeighboursReadWithoutAKeptOrderAreTheSame) {
  TestServer server;
  std::vector<Seed> list;
  for (int i = 1; i <= 12; ++i) list.push_back({i, i % 3 ? "Acme" : "Beta", i % 2 == 0, ""});
  const auto ids = seed(server, list);
  struct Case {
    std::string q;
    std::string column;
    bool descending;
  };
  for (const Case& c : std::vector<Case>{{"", "company_name", false},
                                         {"acme", "pdf_number", true},
                                         {"", "validated", true},
                                         {"beta", "invoice_date", false}}) {
    SCOPED_TRACE(c.q + " " + c.column);
    InvoiceFilter filter;
    filter.q = c.q;
    for (const auto& [pdf, id] : ids) {
      Session kept = server.session(SessionIntent::kRead);
      const ListNeighbours a = invoice_query::neighbours(kept, filter, c.column, c.descending, id);
      Session writing = server.session();
      writing.write().exec("UPDATE app_settings SET value = value WHERE 0");
      ASSERT_EQ(writing.memo(), nullptr);
      const ListNeighbours b = invoice_query::neighbours(writing, filter, c.column, c.descending, id);
      EXPECT_EQ(a.position, b.position);
      EXPECT_EQ(a.total, b.total);
      EXPECT_EQ(a.previous, b.previous);
      EXPECT_EQ(a.next, b.next);
    }
  }
}

TEST(ReviewHttp, EditorShowsThePlaceInTheListAndWhatEachFieldIsMarkedWith) {
  TestServer server;
  const auto ids =
      seed(server, {
                       {1, "Acme", false, R"({"low_confidence_fields": ["company_name", "invoice_date"]})"},
                       {2, "", false, ""},
                       {3, "Gamma", true, ""},
                   });
  auto cli = server.client();
  auto first = cli.Get(editor_url(ids.at(1), "/review/"));
  ASSERT_TRUE(first);
  const std::string& html = first->body;
  EXPECT_NE(html.find("Invoice 1 of 2 to review"), std::string::npos);
  EXPECT_NE(html.find("href=\"" + editor_url(ids.at(2), "/review/") + "\" rel=\"next\""), std::string::npos);
  EXPECT_NE(html.find("id=\"back-link\">‹ Review</a>"), std::string::npos);
  // The marks beside a label are the field's description: to check, missing, both or none.
  struct Case {
    std::string field;
    std::string described_by;
  };
  for (const Case& c : std::vector<Case>{{"company_name", "review-company_name"},
                                         {"invoice_date", "review-invoice_date"},
                                         {"vat_number", "missing-vat_number"},
                                         {"total_amount", ""},
                                         {"payment_detail", ""}}) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(described_by(html, c.field), c.described_by);
  }
  auto second = cli.Get(editor_url(ids.at(2), "/?validated=0"));
  ASSERT_TRUE(second);
  // The dashboard's default order, PDF number descending: the second invoice comes first.
  EXPECT_NE(second->body.find("Invoice 1 of 2"), std::string::npos);
  EXPECT_NE(second->body.find("aria-disabled=\"true\">‹ Previous"), std::string::npos);
  EXPECT_NE(second->body.find("href=\"" + editor_url(ids.at(1), "/?validated=0") + "\" rel=\"next\""),
            std::string::npos);
  EXPECT_NE(second->body.find("href=\"/?validated=0\" id=\"back-link\">‹ Dashboard</a>"), std::string::npos);
  EXPECT_EQ(described_by(second->body, "company_name"), "missing-company_name");
}

}  // namespace
}  // namespace fenra
