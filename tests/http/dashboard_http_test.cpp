// The dashboard and the web shell driven over real HTTP.
#include <gtest/gtest.h>

#include <regex>

#include "app/models/extraction_notes.hpp"
#include "app/models/invoice.hpp"
#include "app/web/context.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

using testing::TestServer;

// Builds an invoice whose other fields are derived or fixed, so a test names only what it checks:
// number 17 gets invoice number F-17 and VAT number B12345677. An empty date or total leaves that
// field unset, which is how tests get undated and amountless rows. The net and VAT amounts stay at
// 10.00 and 2.10 whatever the total is, so nothing here may expect them to add up.
Invoice make_invoice(std::int64_t pdf_number, const std::string& company, const std::string& date,
                     const std::string& total, bool validated) {
  Invoice inv;
  inv.pdf_number = pdf_number;
  inv.company_name = company;
  inv.invoice_number = "F-" + std::to_string(pdf_number);
  inv.vat_number = "B1234567" + std::to_string(pdf_number % 10);
  inv.project_name = "Obra";
  if (!date.empty()) inv.invoice_date = Date::from_iso(date);
  if (!total.empty()) inv.total_amount = Money::parse(total);
  inv.amount_excl_vat = Money::parse("10.00");
  inv.vat_amount = Money::parse("2.10");
  inv.validated = validated;
  return inv;
}

// Inserts the whole list in one session with one commit at the end. Call it before the requests
// that should see the rows; the session closes when the function returns.
void seed(TestServer& server, std::vector<Invoice> list) {
  Session s = server.session();
  for (auto& inv : list) invoices::insert(s, inv);
  s.commit();
}

// Rows of the register in page order, read back from the page by their PDF number cell.
std::vector<std::string> pdf_numbers(const std::string& html) {
  std::vector<std::string> out;
  // The pattern is tied to the markup of a row: the select cell must sit on a single line and be
  // followed directly by the PDF number cell. A row laid out otherwise is skipped without an
  // error, so a template change shows up here as a wrong row count. Being static, the pattern is
  // compiled once.
  static const std::regex row(R"re(<tr data-id="\d+"[^>]*>\s*<td class="c-select">[^\n]*</td>\s*<td class="c-pdf mono">(\d+)</td>)re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

std::string stat(const std::string& html, const std::string& id) {
  const std::regex re("id=\"" + id + "\">([^<]*)<");
  std::smatch m;
  return std::regex_search(html, m, re) ? m[1].str() : "<none>";
}

TEST(DashboardHttp, EmptyRegisterShowsZeroTotals) {
  TestServer server;
  auto res = server.client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(stat(res->body, "total-count"), "0");
  EXPECT_EQ(stat(res->body, "total-amount"), "0.00 €");
  EXPECT_EQ(stat(res->body, "validated-count"), "0");
  EXPECT_EQ(stat(res->body, "unvalidated-count"), "0");
  EXPECT_NE(res->body.find("The register is empty"), std::string::npos);
}

TEST(DashboardHttp, ParametersAreCorrectedNeverRefused) {
  TestServer server;
  std::vector<Invoice> list;
  // Every expected number in the table below follows from this loop. Odd numbers are ACME and even
  // ones beta, 30 each, so the highest ACME number is 59. Numbers 1 to 20 are validated.
  for (int i = 1; i <= 60; ++i) {
    // The day is i % 28 + 1, padded to two digits: 1 falls on 2024-01-02, 28 on 2024-01-01, and
    // both 27 and 55 on 2024-01-28. That is why the filter for the 28th finds two rows with 55
    // first.
    list.push_back(make_invoice(i, i % 2 ? "ACME S.L." : "beta GmbH", "2024-01-" + std::string(i % 28 + 1 < 10 ? "0" : "") +
                                                                          std::to_string(i % 28 + 1),
                                "1.00", i <= 20));
  }
  seed(server, list);
  struct Case {
    std::string query;
    std::size_t rows;
    std::string first;  // PDF number of the first row
    std::string count;  // total-count shown
  };
  const std::vector<Case> cases = {
      {"", 50, "60", "60"},                            // pdf_number descending by default
      {"?page=2", 10, "10", "60"},                     //
      {"?page=9999", 0, "", "60"},                     // past the end: empty, not an error
      {"?page=2000000000", 0, "", "60"},               //
      {"?page=99999999999999999999999", 0, "", "60"},  // past every whole-number type
      {"?page=0", 50, "60", "60"},                     // below 1 counts as 1
      {"?page=-3", 50, "60", "60"},                    //
      {"?page=abc", 50, "60", "60"},                   //
      {"?per_page=30", 50, "60", "60"},                // not an allowed size: 50
      {"?per_page=25", 25, "60", "60"},                //
      {"?per_page=x", 50, "60", "60"},                 //
      {"?sort=vat_number", 50, "60", "60"},            // unknown key falls back to pdf_number
      {"?dir=up", 50, "1", "60"},                      // anything but "desc" is ascending
      {"?dir=DESC", 50, "1", "60"},                    //
      {"?validated=1", 20, "20", "20"},                //
      {"?validated=0", 40, "60", "40"},                //
      {"?validated=yes", 50, "60", "60"},              // no filter
      {"?q=%20%20acme%20", 30, "59", "30"},            // trimmed, case-insensitive
      {"?q=%C2%A0acme%E2%80%83", 30, "59", "30"},      // no-break and em spaces are white space too
      {"?q=_", 50, "60", "60"},                        // "_" stays a wildcard
      {"?date_from=2024-13-01", 50, "60", "60"},       // not a date: ignored
      {"?date_from=2024-01-28&date_to=2024-01-28", 2, "55", "2"},
      {"?date_from=20240128&date_to=2024-W04-7", 2, "55", "2"},  // basic and week forms
      {"?date_from=2024-02-01&date_to=2024-01-01", 0, "", "0"},
      {"?date_to=9999-W52-5", 50, "60", "60"},         // 9999-12-31
      {"?date_to=9999-W52-7", 50, "60", "60"},         // would be in year 10000: no date, ignored
      {"?date_to=9999-W53-1", 50, "60", "60"},         // no such week: ignored
      {"?date_from=0001-W01-1", 50, "60", "60"},       // 0001-01-01
      {"?source=excel", 50, "60", "60"},
      {"?source=Excel", 0, "", "0"},                   // exact, case-sensitive
  };
  auto cli = server.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = cli.Get("/" + c.query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    // Rows on the page and the total are checked separately, since they differ as soon as there is
    // more than one page: page 2 shows 10 rows while the total stays 60.
    const auto rows = pdf_numbers(res->body);
    EXPECT_EQ(rows.size(), c.rows);
    // The row count check above doesn't stop the test, so front() needs this guard against an
    // empty list. Cases that expect no rows leave the first number blank.
    if (!rows.empty()) EXPECT_EQ(rows.front(), c.first);
    EXPECT_EQ(stat(res->body, "total-count"), c.count);
  }
}

TEST(DashboardHttp, SortsByColumnWithAbsentValuesFirstAscending) {
  TestServer server;
  // Invoice 2 has no date and invoice 3 no total, so each of the two columns has one absent value
  // to place. The names differ in case to pin the byte order: "Alpha" sorts before "alpha", and
  // both before "beta".
  seed(server, {make_invoice(1, "beta", "2024-03-01", "5.00", false), make_invoice(2, "Alpha", "", "7.50", true),
                make_invoice(3, "alpha", "2024-01-01", "", false)});
  auto cli = server.client();
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"?sort=company_name&dir=asc", {"2", "3", "1"}},  // byte order: upper case first
      {"?sort=company_name&dir=desc", {"1", "3", "2"}},
      {"?sort=invoice_date&dir=asc", {"2", "3", "1"}},  // undated first
      {"?sort=invoice_date&dir=desc", {"1", "3", "2"}},  // undated last
      {"?sort=total_amount&dir=asc", {"3", "1", "2"}},
      {"?sort=validated&dir=asc", {"*", "*", "2"}},  // false first; ties in no promised order
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    auto res = cli.Get("/" + query);
    ASSERT_TRUE(res);
    auto got = pdf_numbers(res->body);
    // Has to be fatal, because the loop below indexes expected by positions in got.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // A "*" accepts whatever number stands at that place, by overwriting it before the
      // comparison. For the validated sort this leaves one firm claim: invoice 2, the only
      // validated one, comes last.
      if (expected[i] == "*") got[i] = "*";
    }
    EXPECT_EQ(got, expected);
  }
}

TEST(DashboardHttp, TotalsCoverEveryMatchingInvoiceNotJustThePage) {
  TestServer server;
  std::vector<Invoice> list;
  // Every third invoice is validated, which gives 40 validated and 80 not. The total of 0.10 has
  // no exact binary form, so a sum kept in floating point could drift.
  for (int i = 1; i <= 120; ++i) list.push_back(make_invoice(i, "ACME", "2024-02-02", "0.10", i % 3 == 0));
  // The filter on "acme" also keeps this one out, so the expected count is 120 and not 121.
  list.push_back(make_invoice(500, "Other", "2024-02-02", "", false));  // no total: adds nothing
  seed(server, list);
  // Asks for a middle page on purpose: 25 rows are shown, while the totals must still cover all
  // 120. The export link checked at the end holds only the filter, without page or per_page.
  auto res = server.client().Get("/?q=acme&per_page=25&page=2");
  ASSERT_TRUE(res);
  EXPECT_EQ(stat(res->body, "total-count"), "120");
  EXPECT_EQ(stat(res->body, "total-amount"), "12.00 €");  // exact: 120 × 0.10, no float drift
  EXPECT_EQ(stat(res->body, "validated-count"), "40");
  EXPECT_EQ(stat(res->body, "unvalidated-count"), "80");
  EXPECT_EQ(pdf_numbers(res->body).size(), 25u);
  // Links carry the filter.
  EXPECT_NE(res->body.find("href=\"/export?q=acme\""), std::string::npos);
}

TEST(DashboardHttp, TotalsPassTheTwelveDigitsOfOneAmount) {
  TestServer server;
  // Each amount has at most twelve digits, two of them decimals, but the two "Big" ones add up to
  // 12,000,000,000.00, which has thirteen. The sum therefore needs a wider range than a single
  // amount.
  seed(server, {make_invoice(1, "Big", "2024-01-01", "6000000000.00", true),
                make_invoice(2, "Big", "2024-01-01", "6000000000.00", false),
                make_invoice(3, "Max", "2024-01-01", "9999999999.99", false)});
  auto cli = server.client();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/?q=big", "12,000,000,000.00 €"},
      {"/", "21,999,999,999.99 €"},
      {"/?q=max", "9,999,999,999.99 €"},
  };
  for (const auto& [target, total] : cases) {
    SCOPED_TRACE(target);
    auto res = cli.Get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(stat(res->body, "total-amount"), total);
  }
  // The unfiltered export covers all three invoices, and only its status is checked: large sums
  // must not make it fail.
  auto exported = cli.Get("/export");
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->status, 200);
}

TEST(DashboardHttp, PageFarPastTheEndIsEmptyWithTheFooterOfThatPage) {
  TestServer server;
  std::vector<Invoice> list;
  for (int i = 1; i <= 60; ++i) list.push_back(make_invoice(i, "ACME", "2024-01-01", "1.00", false));
  seed(server, list);
  // 60 invoices at the default 50 per page make two real pages, so this number is far beyond both.
  auto res = server.client().Get("/?page=2000000000");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_TRUE(pdf_numbers(res->body).empty());
  EXPECT_EQ(stat(res->body, "total-count"), "60");
  EXPECT_NE(res->body.find("This page is past the last one"), std::string::npos);
  // Links to both real pages, neither of them current, and no next page.
  EXPECT_EQ(res->body.find("page-link current"), std::string::npos);
  EXPECT_NE(res->body.find(R"(page=2" data-focus-key="page-2" aria-label="Page 2">2</a>)"), std::string::npos);
  // On a page past the end, "Next" is a plain span without an href, so it can't be followed any
  // further.
  EXPECT_NE(res->body.find(R"(<span class="page-link disabled" aria-disabled="true">Next ›</span>)"), std::string::npos);
}

TEST(DashboardHttp, IssueLabelsAndCleanup) {
  TestServer server;
  // The total is present but zero, and the page is still expected to list it as missing. The
  // company is first set to an empty string and then reset, so it is truly absent.
  Invoice inv = make_invoice(7, "", "2024-01-01", "0.00", false);
  inv.company_name.reset();
  // The list mixes three kinds of name: fields still unfilled, one that is filled (vat_number) and
  // one that is no known field (foo). The page and the cleanup both drop only the filled one, and
  // foo is shown under its raw name. The path with backslashes and a non-ASCII letter shows
  // whether the other entries survive being written back.
  inv.extraction_notes = R"({"low_confidence_fields": ["total_amount", "company_name", "foo", "vat_number"], "ocr_used": true, "storage_path": "C:\\x\\é.pdf"})";
  Invoice broken = make_invoice(8, "Broken", "2024-01-01", "1.00", false);
  // Notes that aren't JSON must neither break the page nor be touched by the cleanup, which is why
  // only one invoice counts as cleaned.
  broken.extraction_notes = "{not json";
  seed(server, {inv, broken});

  auto cli = server.client();
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(">Missing: Company, Total Amount<"), std::string::npos);
  EXPECT_NE(page->body.find(">OCR<"), std::string::npos);
  EXPECT_NE(page->body.find(">Check: Total Amount, Company, foo<"), std::string::npos);

  auto first = cli.Post("/api/cleanup-issues", "", "application/json");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(nlohmann::json::parse(first->body), (nlohmann::json{{"ok", true}, {"cleaned", 1}}));
  // A second run finds nothing left to remove and reports 0, so the cleanup can be repeated
  // without further changes.
  auto second = cli.Post("/api/cleanup-issues", "", "application/json");
  ASSERT_TRUE(second);
  EXPECT_EQ(nlohmann::json::parse(second->body)["cleaned"], 0);

  Session s = server.session(SessionIntent::kRead);
  const auto stored = invoices::find_by_pdf_number(s, 7);
  ASSERT_TRUE(stored);
  // vat_number was filled, so it left the list; the rest kept their order and the other
  // entries their place and form.
  EXPECT_EQ(*stored->extraction_notes,
            R"({"low_confidence_fields": ["total_amount", "company_name", "foo"], "ocr_used": true, "storage_path": "C:\\x\\\u00e9.pdf"})");
  EXPECT_EQ(*invoices::find_by_pdf_number(s, 8)->extraction_notes, "{not json");
}

TEST(ShellHttp, RefusesForeignHostsAndCrossSiteWrites) {
  TestServer server;
  // The port belongs to the Host check, so the expected hosts are built from the port this server
  // really uses.
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string method, host, origin, referer;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET", "127.0.0.1:" + port, "", "", 200},
      {"GET", "localhost:" + port, "", "", 200},
      {"GET", "evil.example:" + port, "", "", 403},  // DNS rebinding
      {"GET", "127.0.0.1", "", "", 403},             // wrong port
      {"GET", "127.0.0.1:" + port, "http://evil.example", "", 200},  // reads are not writes
      {"POST", "127.0.0.1:" + port, "http://127.0.0.1:" + port, "", 200},
      {"POST", "127.0.0.1:" + port, "http://localhost:" + port, "", 200},
      {"POST", "127.0.0.1:" + port, "http://evil.example", "", 403},
      {"POST", "127.0.0.1:" + port, "null", "", 403},
      {"POST", "127.0.0.1:" + port, "", "http://evil.example/page", 403},
      {"POST", "127.0.0.1:" + port, "", "http://127.0.0.1:" + port + "/", 200},
      {"POST", "127.0.0.1:" + port, "", "", 200},  // a program, not a page
  };
  auto cli = server.client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " Host=" + c.host + " Origin=" + c.origin + " Referer=" + c.referer);
    // Setting Host explicitly replaces the one the client would derive from its own connection.
    // Empty Origin and Referer values are left out altogether, since an absent header and a blank
    // one are different cases.
    httplib::Headers headers = {{"Host", c.host}};
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    if (!c.referer.empty()) headers.emplace("Referer", c.referer);
    auto res = c.method == "GET" ? cli.Get("/", headers) : cli.Post("/api/cleanup-issues", headers, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
}

TEST(ShellHttp, UnknownPathGivesTheNotFoundPage) {
  TestServer server;
  auto res = server.client().Get("/no/such/page");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_NE(res->body.find("Not Found"), std::string::npos);
}

TEST(ShellHttp, BodiesAbove32MiBAreRefusedWith413) {
  TestServer server;
  auto cli = server.client();
  // 33554432 is 32 × 1024 × 1024, so this body is one byte over the limit.
  const std::string big(33554432 + 1, 'x');
  auto refused = cli.Post("/api/cleanup-issues", big, "application/octet-stream");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  // 30 MiB is accepted by the same route, which shows that the refusal above came from the size
  // and not from the content type or the meaningless body.
  const std::string fits(30 * 1024 * 1024, 'x');
  auto accepted = cli.Post("/api/cleanup-issues", fits, "application/octet-stream");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->status, 200);
}

TEST(ShellHttp, StaticFilesAreServed) {
  TestServer server;
  auto res = server.client().Get("/static/css/app.css");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Looks for a selector of the stylesheet, so another page answered with status 200 would not
  // pass.
  EXPECT_NE(res->body.find(".register"), std::string::npos);
}

}  // namespace
}  // namespace fenra

namespace fenra {
namespace {

// Cuts the value out of "name=value; attributes": in "s=abc; Path=/" it takes the three characters
// after the first "=". Any later "=" inside the value is kept. With no ";" the length is huge and
// substr stops at the end of the header; with no header at all the result is empty, which callers
// can test for.
std::string set_cookie_value(const httplib::Result& res) {
  const std::string header = res->get_header_value("Set-Cookie");
  const auto eq = header.find('=');
  return header.substr(eq + 1, header.find(';') - eq - 1);
}

TEST(ShellHttp, NoticesTravelInTheSignedCookieAndAreShownOnce) {
  // The callback adds a route that exists only in this test, giving it a way to raise notices
  // without depending on a real page.
  testing::TestServer server([](App& app) {
    add_routes(app, {{"POST", "/test/flash", "test.flash", [](RequestContext& ctx) {
                        ctx.flash("warning", "Careful <b>now</b>");
                        ctx.flash("success", "Saved");
                        ctx.redirect("/");
                      }}});
  });
  auto cli = server.client();
  auto posted = cli.Post("/test/flash", "", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 302);
  const std::string cookie = set_cookie_value(posted);
  ASSERT_FALSE(cookie.empty());

  // The client keeps no cookies between requests, so the test carries the value over by hand as a
  // browser would.
  auto shown = cli.Get("/", {{"Cookie", std::string(kSessionCookie) + "=" + cookie}});
  ASSERT_TRUE(shown);
  // The markup in the notice must arrive escaped, as visible text and not as a bold tag.
  EXPECT_NE(shown->body.find("notice-warning\"><span>Careful &lt;b&gt;now&lt;/b&gt;</span>"), std::string::npos);
  EXPECT_NE(shown->body.find("notice-success\"><span>Saved</span>"), std::string::npos);
  // Shown once: the answer clears the cookie.
  EXPECT_NE(shown->get_header_value("Set-Cookie").find("Max-Age=0"), std::string::npos);

  // A tampered cookie, or one signed under another key, is dropped without an error.
  std::string tampered = cookie;
  // Swaps one character for one that is sure to differ: "A" becomes "B", anything else becomes
  // "A". Always writing "A" could leave the cookie unchanged.
  tampered[2] = tampered[2] == 'A' ? 'B' : 'A';
  // Well formed and properly signed, but with a different key, so only the signature check can
  // reject it.
  const std::string foreign = NoticeSigner("another-key").encode({{"error", "forged"}});
  for (const std::string& bad : {tampered, foreign, std::string("garbage"), std::string("")}) {
    SCOPED_TRACE(bad);
    auto res = cli.Get("/", {{"Cookie", std::string(kSessionCookie) + "=" + bad}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The space after "notice" is part of the match: a shown notice has a second class behind it,
    // such as notice-warning.
    EXPECT_EQ(res->body.find("class=\"notice "), std::string::npos);
  }
}

TEST(ShellHttp, NoticesWithInvalidUtf8AreSentWithReplacementCharacters) {
  testing::TestServer server([](App& app) {
    add_routes(app, {{"POST", "/test/flash", "test.flash", [](RequestContext& ctx) {
                        // The bytes 0xFF and 0xFE never occur in valid UTF-8, and each is expected
                        // to become its own U+FFFD. The space after \xfe also ends the hex escape,
                        // which would otherwise take in any hex digits that followed.
                        ctx.flash("error", "Row 3: bad \xff\xfe text");
                        ctx.redirect("/");
                      }}});
  });
  auto posted = server.client().Post("/test/flash", "", "text/plain");
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 302);  // not the internal error, after the route's work was done
  // Decoding with the server's own signer checks the signature along with the text, and an empty
  // result would mean the cookie was not accepted.
  const auto notices = server.app().signer.decode(set_cookie_value(posted));
  ASSERT_TRUE(notices);
  EXPECT_EQ(*notices, (std::vector<Notice>{{"error", "Row 3: bad \uFFFD\uFFFD text"}}));
}

}  // namespace
}  // namespace fenra
