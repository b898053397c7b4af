// The reports page and its downloads over real HTTP: the sums by month, supplier, quarter and VAT
// rate on a register whose cents go wrong in floating point, what is counted apart, and
// parameters that make no sense.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <sstream>

#include "app/models/invoice.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

using testing::TestServer;

// Amounts are kept as text until money() parses them, so no expected cent passes through a
// floating-point literal.
struct Row {
  std::string company;                 // empty: no name
  std::string date;                    // empty: no date
  std::string base, vat, irpf, total;  // empty: missing
};

// Empty text becomes an unset amount, which the reports treat differently from "0.00": a row with
// no amount at all is left out of the sums, while a zero VAT counts as the 0 rate.
std::optional<Money> money(const std::string& text) {
  return text.empty() ? std::nullopt : Money::parse(text);
}

// Stores the rows in one session with a single commit. Empty names and dates are left unset rather
// than stored as empty values, which is what the cases on unnamed and undated invoices depend on.
void seed(TestServer& server, const std::vector<Row>& rows) {
  Session s = server.session();
  std::int64_t pdf = 1;
  for (const auto& r : rows) {
    Invoice inv;
    // Numbers run from 1 in row order, so each row of a test gets its own.
    inv.pdf_number = pdf++;
    if (!r.company.empty()) inv.company_name = r.company;
    if (!r.date.empty()) inv.invoice_date = Date::from_iso(r.date);
    inv.amount_excl_vat = money(r.base);
    inv.vat_amount = money(r.vat);
    inv.irpf_retention = money(r.irpf);
    inv.total_amount = money(r.total);
    invoices::insert(s, inv);
  }
  s.commit();
}

// Amounts such as 0.29, 1.15, 4.35 and 0.57 are a cent short once multiplied by 100 in binary
// floating point; a credit note and an invoice without a name are in the mix.
void seed_year(TestServer& server) {
  // Of these thirteen rows ten count for 2024; the one without amounts, the undated one and the
  // one of 2023 do not. Several dates sit on the edge of a month or quarter, such as 30 September
  // and 1 October, so a boundary off by one day moves a sum. Changing a row changes the expected
  // figures in several tests below.
  seed(server, {
                   {"Acme", "2024-01-15", "0.29", "0.06", "", "0.35"},
                   {"Acme", "2024-01-20", "1.15", "0.24", "", "1.39"},
                   {"Beta", "2024-02-03", "100.00", "10.00", "", "110.00"},
                   {"Beta", "2024-04-30", "4.35", "0.17", "", "4.52"},
                   {"Gamma", "2024-05-10", "1000.00", "210.00", "150.00", "1060.00"},
                   {"@Delta Energía", "2024-07-01", "50.00", "0.00", "", "50.00"},
                   {"@Delta Energía", "2024-09-30", "100.00", "5.00", "", "105.00"},  // 5 %: other
                   {"Epsilon, S.L.", "2024-10-01", "", "", "", "0.57"},               // no base: other
                   {"", "2024-11-11", "0.07", "0.01", "", "0.08"},                    // 21 % within the cent
                   {"Acme", "2024-12-31", "-0.29", "-0.06", "", "-0.35"},             // credit note
                   {"Acme", "2024-06-15", "", "", "", ""},                            // no amount at all
                   {"Acme", "", "10.00", "2.10", "", "12.10"},                        // no date
                   {"Acme", "2023-12-31", "999.99", "210.00", "", "1209.99"},         // the year before
               });
}

// EXPECT is used because ASSERT macros cannot return from a function with a result. Callers that
// go on to read the response assert on it themselves.
httplib::Result get(TestServer& server, const std::string& target) {
  auto res = server.client().Get(target);
  EXPECT_TRUE(res) << target;
  return res;
}

// Fetches a download, checks its status and headers, and returns its lines without their endings,
// the column header first. A failed request returns no lines, so the caller's comparison fails as
// well.
std::vector<std::string> csv_lines(TestServer& server, const std::string& target) {
  auto res = get(server, target);
  if (!res) return {};
  EXPECT_EQ(res->status, 200) << target;
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_NE(res->get_header_value("Content-Disposition").find("attachment; filename=\"fenra_"), std::string::npos);
  std::vector<std::string> lines;
  std::istringstream in(res->body);
  for (std::string line; std::getline(in, line);) {
    // getline splits at the line feed and leaves the carriage return on the line, so its absence
    // shows a bare line feed or an unterminated last line. It is removed afterwards to keep the
    // expected lines readable.
    EXPECT_FALSE(line.empty() || line.back() != '\r') << "lines end in CRLF: " << line;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

TEST(ReportsHttp, SumsByMonthQuarterRateAndSupplierAreExactToTheCent) {
  TestServer server;
  seed_year(server);
  struct Case {
    std::string target;
    std::vector<std::string> lines;
  };
  // Every list is the complete file, so an extra, missing or misplaced row fails. Months and
  // quarters without invoices appear with zeros, whereas rates without invoices are omitted. An
  // invoice with only a total adds nothing to base or VAT but does count in the total: the fourth
  // quarter has base 0.07 - 0.29 = -0.22 and total 0.57 + 0.08 - 0.35 = 0.30. Rates are matched
  // after rounding to the cent: 21 % of 0.29 is 0.0609, so a VAT of 0.06 belongs to 21. For 0.07
  // both 21 % and 10 % round to 0.01, and the row is expected under 21.
  const std::vector<Case> cases = {
      {"/reports/export.csv?table=months&year=2024",
       {"month,invoices,base,vat,withholding,total", "2024-01,2,1.44,0.30,0.00,1.74",
        "2024-02,1,100.00,10.00,0.00,110.00", "2024-03,0,0.00,0.00,0.00,0.00", "2024-04,1,4.35,0.17,0.00,4.52",
        "2024-05,1,1000.00,210.00,150.00,1060.00", "2024-06,0,0.00,0.00,0.00,0.00", "2024-07,1,50.00,0.00,0.00,50.00",
        "2024-08,0,0.00,0.00,0.00,0.00", "2024-09,1,100.00,5.00,0.00,105.00", "2024-10,1,0.00,0.00,0.00,0.57",
        "2024-11,1,0.07,0.01,0.00,0.08", "2024-12,1,-0.29,-0.06,0.00,-0.35"}},
      {"/reports/export.csv?table=quarters&year=2024",
       {"quarter,invoices,base,vat,withholding,total", "2024-Q1,3,101.44,10.30,0.00,111.74",
        "2024-Q2,2,1004.35,210.17,150.00,1064.52", "2024-Q3,2,150.00,5.00,0.00,155.00",
        "2024-Q4,3,-0.22,-0.05,0.00,0.30"}},
      {"/reports/export.csv?table=rates&year=2024",
       {"quarter,vat_rate,invoices,base,vat,withholding,total", "2024-Q1,21,2,1.44,0.30,0.00,1.74",
        "2024-Q1,10,1,100.00,10.00,0.00,110.00", "2024-Q2,21,1,1000.00,210.00,150.00,1060.00",
        "2024-Q2,4,1,4.35,0.17,0.00,4.52", "2024-Q3,0,1,50.00,0.00,0.00,50.00",
        "2024-Q3,other,1,100.00,5.00,0.00,105.00", "2024-Q4,21,2,-0.22,-0.05,0.00,-0.27",
        "2024-Q4,other,1,0.00,0.00,0.00,0.57"}},
      // Largest first; a name with a comma is quoted and one a spreadsheet would run is defused.
      {"/reports/export.csv?table=suppliers&year=2024",
       {"supplier,invoices,total", "Gamma,1,1060.00", "'@Delta Energía,2,155.00", "Beta,2,114.52", "Acme,3,1.39",
        "\"Epsilon, S.L.\",1,0.57", ",1,0.08"}},
      // A range of days narrows every table.
      {"/reports/export.csv?table=quarters&year=2024&date_from=2024-02-01&date_to=2024-05-31",
       {"quarter,invoices,base,vat,withholding,total", "2024-Q1,1,100.00,10.00,0.00,110.00",
        "2024-Q2,2,1004.35,210.17,150.00,1064.52", "2024-Q3,0,0.00,0.00,0.00,0.00", "2024-Q4,0,0.00,0.00,0.00,0.00"}},
      {"/reports/export.csv?table=suppliers&year=2023", {"supplier,invoices,total", "Acme,1,1209.99"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(csv_lines(server, c.target), c.lines);
  }
}

TEST(ReportsHttp, PageShowsTheLatestYearAndSaysWhatIsLeftOut) {
  TestServer server;
  seed_year(server);
  auto res = get(server, "/");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find(R"(<a href="/reports/" >Reports</a>)"), std::string::npos);

  // No year is asked for, so the page must choose 2024, the latest one with a dated invoice.
  res = get(server, "/reports/");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string& html = res->body;
  EXPECT_NE(html.find(R"(<a href="/reports/" aria-current="page">Reports</a>)"), std::string::npos);
  EXPECT_NE(html.find(R"(<option value="2024" selected>2024</option>)"), std::string::npos);
  EXPECT_NE(html.find(R"(<option value="2023" >2023</option>)"), std::string::npos);
  // Thirteen seeded rows less the undated one, the one without amounts and the one of 2023 leave
  // ten. Their totals, with the credit note subtracted, come to 1,331.56.
  EXPECT_NE(html.find(R"(id="report-count">10<)"), std::string::npos);
  EXPECT_NE(html.find(R"(id="report-total">1,331.56 €<)"), std::string::npos);
  EXPECT_NE(html.find("1 invoice without a date is not in these figures."), std::string::npos);
  EXPECT_NE(html.find("1 invoice without any amount is not in these figures."), std::string::npos);
  // January is 0.35 + 1.39 = 1.74. The data attribute carries the bare number, without separator
  // or currency sign, unlike the amounts shown to the reader.
  EXPECT_NE(html.find(R"(<tr data-label="Jan" data-value="1.74"><th scope="row">January</th><td class="num">2</td>)"),
            std::string::npos);
  // The 5 % invoice of 30 September matches none of the known rates, so it gets a row of its own
  // in the third quarter.
  EXPECT_NE(html.find(R"(<tr data-rate="other"><th scope="row">Q3</th><td class="nowrap">Other</td>)"),
            std::string::npos);
  EXPECT_NE(html.find(R"(<caption>VAT by quarter, 2024</caption>)"), std::string::npos);
  // Inside the HTML attribute the ampersand is escaped, while the tests request the same address
  // with a plain one.
  EXPECT_NE(html.find(R"(href="/reports/export.csv?table=months&amp;year=2024")"), std::string::npos);

  // The year before has no invoice without an amount, but the undated one is still missing.
  const std::string before = get(server, "/reports/?year=2023")->body;
  EXPECT_NE(before.find(R"(id="report-total">1,209.99 €<)"), std::string::npos);
  // The invoice without amounts is dated June 2024, so it is reported for that year alone. The
  // undated one belongs to no year and is therefore mentioned whichever year is shown.
  EXPECT_EQ(before.find("without any amount"), std::string::npos);
  EXPECT_NE(before.find("1 invoice without a date is not in these figures."), std::string::npos);
}

TEST(ReportsHttp, SumsPastWhatADoubleHoldsStayExact) {
  TestServer server;
  {
    // Ten thousand invoices of the largest amount and one of a cent: 9,999,999,999,990,001 cents,
    // past 2^53, where a double can no longer tell the last cent.
    Session s = server.session();
    // The columns hold whole cents, so 999999999999 is 9,999,999,999.99 €, and base and VAT add up
    // to exactly that total. The withholding is not set and has to read as 0.00 in the sums.
    s.write().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO invoices (pdf_number, company_name, invoice_date, amount_excl_vat, vat_amount, total_amount) "
        "SELECT i, 'Grande', '2025-03-15', 826446280991, 173553719008, 999999999999 FROM n");
    // This single cent makes the sum odd. Above 2^53 neighbouring doubles are 2 apart, so a sum
    // taken through a double would lose it.
    s.write().exec(
        "INSERT INTO invoices (pdf_number, company_name, invoice_date, amount_excl_vat, vat_amount, total_amount) "
        "VALUES (10001, 'Grande', '2025-03-16', 1, 0, 1)");
    s.commit();
  }
  const auto months = csv_lines(server, "/reports/export.csv?table=months&year=2025");
  // A header and twelve months. This must hold before the lookup below, where index 3 is March
  // because the header takes index 0.
  ASSERT_EQ(months.size(), 13u);
  EXPECT_EQ(months[3], "2025-03,10001,82644628099100.01,17355371900800.00,0.00,99999999999900.01");
  EXPECT_EQ(csv_lines(server, "/reports/export.csv?table=suppliers&year=2025"),
            (std::vector<std::string>{"supplier,invoices,total", "Grande,10001,99999999999900.01"}));
  const std::string html = get(server, "/reports/")->body;
  // The page is checked as well as the download, since it formats the same sum with separators and
  // could lose the cent on its own.
  EXPECT_NE(html.find(R"(id="report-total">99,999,999,999,900.01 €<)"), std::string::npos);
}

TEST(ReportsHttp, SuppliersPastTheFifteenthShareOneRowButAllAreDownloaded) {
  TestServer server;
  std::vector<Row> rows;
  for (int i = 1; i <= 17; ++i) {
    // Each supplier's total differs, from 1.01 to 17.01, so the order is fixed without ties.
    // Starting the names at 101 keeps them the same length, so no name is the beginning of
    // another.
    rows.push_back({"Supplier " + std::to_string(100 + i), "2024-05-05", "", "", "", std::to_string(i) + ".01"});
  }
  seed(server, rows);
  const std::string html = get(server, "/reports/")->body;
  EXPECT_NE(html.find(R"(<tr data-label="Supplier 117" data-value="17.01">)"), std::string::npos);
  // Supplier 103 is fifteenth by total and the last with its own row. Suppliers 102 and 101 are
  // folded together: 2.01 + 1.01 = 3.02.
  EXPECT_NE(html.find(R"(<tr data-label="Supplier 103" data-value="3.01">)"), std::string::npos);
  EXPECT_EQ(html.find(R"(data-label="Supplier 102")"), std::string::npos);
  EXPECT_NE(
      html.find(R"(<th scope="row">2 other suppliers</th><td class="num">2</td><td class="num amount">3.02 €</td>)"),
      std::string::npos);
  // Seventeen suppliers and the header line; the download does not fold the small ones.
  EXPECT_EQ(csv_lines(server, "/reports/export.csv?table=suppliers&year=2024").size(), 18u);
}

TEST(ReportsHttp, ParametersThatMakeNoSense) {
  TestServer server;
  seed_year(server);
  struct Case {
    std::string target;
    int status;
    std::string says;  // found in the answer
  };
  // The download refuses a bad parameter with 400, so nobody saves a file for a different period
  // than the one requested. The page answers 200 and quotes the value it ignored. Month 13 has the
  // right shape but is no date, and year 0 is a number but no accepted year; both are refused.
  const std::vector<Case> cases = {
      {"/reports/export.csv?table=invoices&year=2024", 400, "Unknown table"},
      {"/reports/export.csv?year=2024", 400, "Unknown table"},
      {"/reports/export.csv?table=months&year=abc", 400, "year"},
      {"/reports/export.csv?table=months&year=0", 400, "year"},
      {"/reports/export.csv?table=months&year=2024&date_from=2024-13-01", 400, "date_from"},
      {"/reports/export.csv?table=months&year=2024&date_to=soon", 400, "date_to"},
      // The page shows the latest year and says what it did not apply.
      {"/reports/?year=20x4", 200, "Year “20x4”"},
      {"/reports/?year=2024&date_from=yesterday", 200, "From “yesterday”"},
      {"/reports/?year=2024&date_from=2024-06-01&date_to=2024-05-01", 200, "The range ends before it starts"},
      // A year without invoices is shown, empty.
      {"/reports/?year=1999", 200, R"(<option value="1999" selected>1999</option>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = get(server, c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // On failure the start of the body is printed, enough to see which answer came back.
    EXPECT_NE(res->body.find(c.says), std::string::npos) << res->body.substr(0, 400);
  }
  // The table above looks for one text per target, so the fallback to 2024 for an unreadable year
  // is checked separately.
  const std::string bad_year = get(server, "/reports/?year=20x4")->body;
  EXPECT_NE(bad_year.find(R"(<option value="2024" selected>2024</option>)"), std::string::npos);
}

// With no invoices there is no latest year to choose, yet the page must still load, with a zero
// total. The notes on excluded invoices must be absent rather than report a count of zero.
TEST(ReportsHttp, EmptyRegisterSaysWhereSpendingComesFrom) {
  TestServer server;
  auto res = get(server, "/reports/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find(R"(id="report-empty")"), std::string::npos);
  EXPECT_NE(res->body.find(R"(id="report-total">0.00 €<)"), std::string::npos);
  EXPECT_EQ(res->body.find("not in these figures"), std::string::npos);
}

}  // namespace
}  // namespace fenra
