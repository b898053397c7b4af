// What the pages share: one form for money, counts and dates, the way into the invoice list, the
// icon and the skip link.
#include <gtest/gtest.h>

#include "app/models/invoice.hpp"
#include "app/web/context.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

using testing::TestServer;

// Plain substring search, so each expected text must match the served HTML byte for byte,
// attribute order and spacing included.
bool has(const std::string& html, const std::string& text) {
  return html.find(text) != std::string::npos;
}

// One invoice has both dates and a positive amount, the other no dates and a negative one, which
// covers the sign and the thousands separator. The commit ends the seeding, so the requests that
// follow read stored rows.
void seed_two(TestServer& server) {
  Session s = server.session();
  Invoice big;
  big.pdf_number = 7;
  big.company_name = "Acme";
  big.invoice_date = Date::from_iso("2024-03-15");
  big.payment_date = Date::from_iso("2024-04-02");
  big.total_amount = Money::parse("38113.17");
  big.extraction_source = "heuristic";
  invoices::insert(s, big);
  Invoice small;
  small.pdf_number = 8;
  small.company_name = "Beta";
  small.total_amount = Money::parse("-5");
  small.extraction_source = "excel";
  invoices::insert(s, small);
  s.commit();
}

TEST(PagesHttp, MoneyCountsAndDatesReadTheSameOnTheDashboardAndTheList) {
  TestServer server;
  seed_two(server);
  auto cli = server.client();
  auto dashboard = cli.Get("/");
  auto list = cli.Get("/invoices/");
  ASSERT_TRUE(dashboard && list);
  // The same literals are searched in both bodies, so a format that changes on one page alone
  // fails here.
  for (const auto* page : {&dashboard->body, &list->body}) {
    EXPECT_TRUE(has(*page, R"(<td class="c-total num money">38,113.17 €</td>)"));
    EXPECT_TRUE(has(*page, R"(<td class="c-total num money">-5.00 €</td>)"));
    EXPECT_TRUE(has(*page, R"(<td class="c-date nowrap">2024-03-15</td>)"));
    // The source reads as the dashboard's filter names it.
    EXPECT_TRUE(has(*page, R"(<span class="source source-heuristic">PDF (read)</span>)"));
    EXPECT_TRUE(has(*page, R"(<span class="source source-excel">Excel</span>)"));
  }
  // The negative invoice is netted, not skipped: 38,113.17 - 5.00 = 38,108.17.
  EXPECT_TRUE(has(dashboard->body, R"(id="total-amount">38,108.17 €<)"));
  EXPECT_TRUE(has(dashboard->body, R"(<td class="c-paid nowrap">2024-04-02</td>)"));
  // Without a filter the option must not be selected; otherwise the check on the filtered page
  // below would prove nothing.
  EXPECT_FALSE(has(dashboard->body, R"(<option value="heuristic" selected>PDF (read)</option>)"));
  auto filtered = cli.Get("/?source=heuristic");
  EXPECT_TRUE(has(filtered->body, R"(<option value="heuristic" selected>PDF (read)</option>)"));
}

TEST(PagesHttp, LongRegistersCountWithSeparators) {
  TestServer server;
  {
    Session s = server.session();
    // Amounts are stored in cents: 100000 is 1,000.00 €, and 1,234 such rows add up to
    // 1,234,000.00 €. With validated at 0 throughout, the unvalidated count equals the total
    // count.
    s.write().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1234) "
        "INSERT INTO invoices (pdf_number, company_name, total_amount, validated) "
        "SELECT i, 'C' || i, 100000, 0 FROM n");
    s.commit();
  }
  auto cli = server.client();
  auto dashboard = cli.Get("/?page=2&per_page=250");
  EXPECT_TRUE(has(dashboard->body, R"(id="total-count">1,234<)"));
  EXPECT_TRUE(has(dashboard->body, R"(id="unvalidated-count">1,234<)"));
  EXPECT_TRUE(has(dashboard->body, R"(id="total-amount">1,234,000.00 €<)"));
  EXPECT_TRUE(has(dashboard->body, "Rows 251–500 of 1,234"));
  // No per_page is given, so this rests on the list's default of 50 rows: page 25 starts at 24 ×
  // 50 + 1 = 1,201 and holds the last 34.
  auto list = cli.Get("/invoices/?page=25");
  EXPECT_TRUE(has(list->body, "Rows 1,201–1,234 of 1,234"));
}

TEST(PagesHttp, EveryPageHasTheIconASkipLinkAndAWayToTheInvoiceList) {
  TestServer server;
  auto cli = server.client();
  for (const char* path : {"/", "/invoices/", "/settings/", "/no-such-page"}) {
    SCOPED_TRACE(path);
    auto res = cli.Get(path);
    ASSERT_TRUE(res);
    EXPECT_TRUE(has(res->body, R"(<link rel="icon" href="/static/favicon.svg" type="image/svg+xml">)"));
  }
  auto icon = cli.Get("/static/favicon.svg");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->status, 200);
  EXPECT_EQ(icon->get_header_value("Content-Type"), "image/svg+xml");

  // The top bar keeps the invoices tab to its configuration value; the dashboard's toolbar leads
  // there and the list's leads back, whatever it is.
  auto dashboard = cli.Get("/");
  // The navigation check below holds only while this setting is off, so the test states it first.
  EXPECT_FALSE(server.app().config.SHOW_INVOICES_TAB);
  // Only the navigation element is searched, since the toolbar further on does link to /invoices/.
  // If the element is missing, find gives npos and substr throws, which fails the test.
  const auto nav = dashboard->body.substr(dashboard->body.find("<nav class=\"mainnav\""));
  EXPECT_FALSE(has(nav.substr(0, nav.find("</nav>")), "/invoices/"));
  EXPECT_TRUE(has(dashboard->body, R"(<a class="button" href="/invoices/" id="invoice-list-link">)"));
  EXPECT_TRUE(has(cli.Get("/invoices/")->body, R"(<a class="button" href="/" id="dashboard-link">)"));

  // The skip link's target is on the pages with results.
  for (const char* path : {"/", "/invoices/"}) {
    SCOPED_TRACE(path);
    const std::string html = cli.Get(path)->body;
    // The link must come before the header to be reached first by keyboard. A missing link gives
    // npos, the largest position, so the comparison fails then too.
    EXPECT_LT(html.find(R"(href="#results">Skip to results</a>)"), html.find("<header"));
    EXPECT_TRUE(has(html, R"(id="results" tabindex="-1")"));
  }
}

}  // namespace
}  // namespace fenra
