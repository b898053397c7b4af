// The bank movements ledger driven over real HTTP: filters, sorting, paging, the totals of the
// filter, what each movement is linked to, and parameters that make no sense.
#include <gtest/gtest.h>

#include <regex>

#include "app/models/bank_transaction.hpp"
#include "app/models/invoice.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

using testing::TestServer;

struct Movement {
  std::string signed_amount;
  std::string value_date;  // empty: only a booking date
  std::string booking_date;
  std::string reason;
  std::string status = "unmatched";
  std::string batch = "enero.csv";
  std::string movement = "Transfer";
};

std::int64_t add_movement(Session& s, const Movement& m) {
  BankTransaction t;
  t.original_amount = Money::parse(m.signed_amount);
  t.amount = t.original_amount->abs();
  if (!m.value_date.empty()) t.value_date = Date::from_iso(m.value_date);
  if (!m.booking_date.empty()) t.transaction_date = Date::from_iso(m.booking_date);
  t.reason = m.reason;
  t.movement_type = m.movement;
  t.import_batch = m.batch;
  t.match_status = m.status;
  bank_transactions::insert(s, t);
  return t.id;
}

std::int64_t add_invoice(Session& s, std::int64_t pdf, const std::string& company, const std::string& total) {
  Invoice inv;
  inv.pdf_number = pdf;
  inv.company_name = company;
  inv.total_amount = Money::parse(total);
  inv.invoice_date = Date::from_iso("2024-01-01");
  invoices::insert(s, inv);
  return inv.id;
}

void allocate(Session& s, std::int64_t txn, std::int64_t invoice, const std::string& amount) {
  SQLite::Statement st(s.write(),
                       "INSERT INTO payment_allocations (txn_id, invoice_id, amount, basis, created_at) "
                       "VALUES (?, ?, ?, 'total', '2024-01-01 00:00:00')");
  st.bind(1, static_cast<std::int64_t>(txn));
  st.bind(2, static_cast<std::int64_t>(invoice));
  st.bind(3, static_cast<std::int64_t>(Money::parse(amount)->cents()));
  st.exec();
}

// One row of the ledger as the page shows it.
struct Row {
  std::string id;
  std::string status_key;
  std::string status_words;
  std::vector<std::string> links;    // "#<pdf> <company>[ <part>]"
  std::vector<std::string> actions;  // "unlink", "restore", "link"
  std::string link_href;
  std::string html;
};

std::vector<Row> rows_of(const std::string& html) {
  std::vector<Row> out;
  static const std::regex row_re(R"re(<tr data-txn-id="(\d+)" data-status="([a-z_]+)">([\s\S]*?)</tr>)re");
  static const std::regex words_re(R"re(<span class="status status-[a-z_]+">([^<]*)</span>)re");
  static const std::regex link_re(
      R"re(<li><a href="/invoices/\d+" class="mono">([^<]*)</a> <span class="link-company">([^<]*)</span>(?: <span class="link-part"[^>]*>([^<]*)</span>)?</li>)re");
  static const std::regex action_re(R"re(data-action="([a-z]+)")re");
  static const std::regex href_re(R"re(href="(/import/\?link=[^"]*)")re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), row_re); it != std::sregex_iterator(); ++it) {
    Row r;
    r.id = (*it)[1];
    r.status_key = (*it)[2];
    r.html = (*it)[3];
    std::smatch m;
    if (std::regex_search(r.html, m, words_re)) r.status_words = m[1];
    for (auto l = std::sregex_iterator(r.html.begin(), r.html.end(), link_re); l != std::sregex_iterator(); ++l) {
      std::string text = (*l)[1].str() + " " + (*l)[2].str();
      if ((*l)[3].matched) text += " " + (*l)[3].str();
      r.links.push_back(text);
    }
    for (auto a = std::sregex_iterator(r.html.begin(), r.html.end(), action_re); a != std::sregex_iterator(); ++a) {
      r.actions.push_back((*a)[1]);
    }
    if (std::regex_search(r.html, m, href_re)) r.link_href = m[1];
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> ids_of(const std::string& html) {
  std::vector<std::string> out;
  for (const auto& r : rows_of(html)) out.push_back(r.id);
  return out;
}

std::string stat(const std::string& html, const std::string& id) {
  const std::regex re("id=\"" + id + "\">([^<]*)<");
  std::smatch m;
  return std::regex_search(html, m, re) ? m[1].str() : "<none>";
}

std::string get_page(TestServer& server, const std::string& target) {
  auto res = server.client().Get(target);
  EXPECT_TRUE(res);
  if (!res) return {};
  EXPECT_EQ(res->status, 200) << target;
  return res->body;
}

TEST(BankLedgerHttp, EmptyLedgerPointsToTheImportPageFromItsOwnTab) {
  TestServer server;
  const std::string html = get_page(server, "/bank/");
  EXPECT_NE(
      html.find("No bank movements yet. Import a statement on the <a href=\"/import/\">Import &amp; Bank</a> page."),
      std::string::npos);
  EXPECT_EQ(stat(html, "ledger-count"), "0");
  EXPECT_EQ(stat(html, "ledger-out"), "0.00 €");
  EXPECT_EQ(stat(html, "ledger-in"), "0.00 €");
  EXPECT_NE(html.find(R"(<a href="/bank/" aria-current="page">Movements</a>)"), std::string::npos);
  // The imported statements are managed here too.
  EXPECT_NE(html.find("id=\"statement-list\""), std::string::npos);
  // A filter that keeps nothing in an empty ledger still says where movements come from.
  EXPECT_NE(get_page(server, "/bank/?status=linked").find("No bank movements yet."), std::string::npos);
}

// Twelve movements, one per line below, ids 1 to 12 in this order.
void seed_twelve(TestServer& server) {
  Session s = server.session();
  const std::vector<Movement> list = {
      {"-100.00", "2024-01-05", "", "RECIBO LUZ ENERO", "unmatched"},                     // 1 waiting
      {"-1234.56", "2024-01-10", "", "TRANSF. ACME IBERIA", "auto"},                      // 2 linked auto
      {"250.00", "2024-01-12", "", "ABONO CLIENTE ROCA", "unmatched", "febrero.csv"},     // 3 incoming
      {"-45.00", "", "2024-01-31", "COMISION MANTENIMIENTO", "no_candidate"},             // 4 booking date only
      {"-80.00", "2024-02-01", "", "PAGO TARJETA 50% DTO", "ambiguous", "febrero.csv"},   // 5 to review
      {"-99.99", "2024-02-15", "", "RECIBO AGUA", "dismissed", "febrero.csv"},            // 6 dismissed
      {"-1234.56", "2024-02-20", "", "REF_123 ALQUILER", "manual", "marzo.csv"},          // 7 linked by you
      {"1000.00", "2024-03-01", "", "DEVOLUCION HACIENDA", "dismissed", "marzo.csv"},     // 8 dismissed, incoming
      {"-5.00", "2024-03-02", "", "REFX123 COMISION", "unmatched", "marzo.csv", "Fee"},   // 9 waiting
      {"-300.00", "2024-03-03", "", "nomina marzo", "unmatched", "marzo.csv", "Nómina"},  // 10 waiting
      {"75.50", "2024-03-04", "", "INTERESES", "unmatched", "marzo.csv"},                 // 11 incoming
      {"-20.00", "", "", "SIN FECHA", "unmatched", "marzo.csv"},                          // 12 no date
  };
  for (const auto& m : list) add_movement(s, m);
  s.commit();
}

TEST(BankLedgerHttp, FiltersKeepTheRightMovementsAndTotalThemOutAndIn) {
  TestServer server;
  seed_twelve(server);
  struct Case {
    std::string query;
    std::vector<std::string> ids;  // in the default order: newest bank date first, undated last
    std::string out;
    std::string in;
  };
  const std::vector<Case> cases = {
      {"", {"11", "10", "9", "8", "7", "6", "5", "4", "3", "2", "1", "12"}, "-3,119.11 €", "1,325.50 €"},
      {"?status=waiting", {"10", "9", "1", "12"}, "-425.00 €", "0.00 €"},
      {"?status=incoming", {"11", "3"}, "0.00 €", "325.50 €"},  // waiting and coming in
      {"?status=no_candidate", {"4"}, "-45.00 €", "0.00 €"},
      {"?status=to_review", {"5"}, "-80.00 €", "0.00 €"},
      {"?status=linked", {"7", "2"}, "-2,469.12 €", "0.00 €"},
      {"?status=dismissed", {"8", "6"}, "-99.99 €", "1,000.00 €"},
      {"?status=bogus", {"11", "10", "9", "8", "7", "6", "5", "4", "3", "2", "1", "12"}, "-3,119.11 €", "1,325.50 €"},
      {"?direction=in", {"11", "8", "3"}, "0.00 €", "1,325.50 €"},
      {"?direction=out&status=dismissed", {"6"}, "-99.99 €", "0.00 €"},
      // Bank date: the value date, else the booking date; bounds included; no date fails both.
      {"?date_from=2024-01-31&date_to=2024-02-15", {"6", "5", "4"}, "-224.99 €", "0.00 €"},
      {"?date_to=2024-01-10", {"2", "1"}, "-1,334.56 €", "0.00 €"},
      {"?date_from=2024-13-01",
       {"11", "10", "9", "8", "7", "6", "5", "4", "3", "2", "1", "12"},
       "-3,119.11 €",
       "1,325.50 €"},  // not a date: ignored
      // Amounts as people write them, on the size of the movement whatever its sign.
      {"?amount_min=1.234,56", {"7", "2"}, "-2,469.12 €", "0.00 €"},
      {"?amount_min=1%2C000.00%20%E2%82%AC&amount_max=1234", {"8"}, "0.00 €", "1,000.00 €"},
      {"?amount_min=-99,99&amount_max=100", {"6", "1"}, "-199.99 €", "0.00 €"},
      {"?amount_min=75.5&amount_max=75.50", {"11"}, "0.00 €", "75.50 €"},
      // Text: reason, movement type or statement name, any case, "%" and "_" taken as they are.
      {"?q=recibo", {"6", "1"}, "-199.99 €", "0.00 €"},
      {"?q=%20N%C3%B3mina%20", {"10"}, "-300.00 €", "0.00 €"},
      {"?q=FEBRERO.CSV", {"6", "5", "3"}, "-179.99 €", "250.00 €"},
      {"?q=50%25", {"5"}, "-80.00 €", "0.00 €"},
      {"?q=REF_123", {"7"}, "-1,234.56 €", "0.00 €"},
      {"?q=comision&status=waiting&date_from=2024-03-01", {"9"}, "-5.00 €", "0.00 €"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string html = get_page(server, "/bank/" + c.query);
    EXPECT_EQ(ids_of(html), c.ids);
    EXPECT_EQ(stat(html, "ledger-count"), std::to_string(c.ids.size()));
    EXPECT_EQ(stat(html, "ledger-out"), c.out);
    EXPECT_EQ(stat(html, "ledger-in"), c.in);
  }
}

TEST(BankLedgerHttp, EachStatusInWordsWithItsActions) {
  TestServer server;
  seed_twelve(server);
  struct Expect {
    std::string words;
    std::vector<std::string> actions;
  };
  const std::map<std::string, Expect> expected = {
      {"1", {"Waiting", {"link"}}},         {"2", {"Linked automatically", {"unlink"}}},
      {"3", {"Incoming", {"link"}}},        {"4", {"No candidate", {"link"}}},
      {"5", {"To review", {"link"}}},       {"6", {"Dismissed", {"restore", "link"}}},
      {"7", {"Linked by you", {"unlink"}}}, {"8", {"Dismissed", {"restore", "link"}}},
  };
  const auto rows = rows_of(get_page(server, "/bank/"));
  ASSERT_EQ(rows.size(), 12u);
  for (const auto& r : rows) {
    SCOPED_TRACE("txn " + r.id);
    const auto it = expected.find(r.id);
    if (it == expected.end()) continue;
    EXPECT_EQ(r.status_words, it->second.words);
    EXPECT_EQ(r.actions, it->second.actions);
    if (!r.link_href.empty()) EXPECT_EQ(r.link_href, "/import/?link=" + r.id + "#reconciliation");
  }
  // Dates fall back to the booking date; the amount keeps its sign.
  const std::string html = get_page(server, "/bank/?status=no_candidate");
  EXPECT_NE(html.find("<td class=\"c-date nowrap\">2024-01-31</td>"), std::string::npos);
  EXPECT_NE(html.find(">-45.00 €</td>"), std::string::npos);
  // The actions name the movement for a screen reader, without a date it does not have.
  const std::string undated = get_page(server, "/bank/?q=sin%20fecha");
  EXPECT_NE(undated.find("aria-label=\"Link -20.00 € by hand\""), std::string::npos);
  EXPECT_NE(html.find("aria-label=\"Link -45.00 € on 2024-01-31 by hand\""), std::string::npos);
}

TEST(BankLedgerHttp, SortsEveryColumnBothWaysWithTiesInIdOrder) {
  TestServer server;
  seed_twelve(server);
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"?sort=date&dir=asc", {"12", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}},
      // Signed: the largest payment first ascending; equal amounts (2 and 7) by id.
      {"?sort=amount&dir=asc", {"2", "7", "10", "1", "6", "5", "4", "12", "9", "11", "3", "8"}},
      {"?sort=amount&dir=desc", {"8", "3", "11", "9", "12", "4", "5", "6", "1", "10", "7", "2"}},
      // Byte order: upper case before lower case.
      {"?sort=reason&dir=asc", {"3", "4", "8", "11", "5", "6", "1", "9", "7", "12", "2", "10"}},
      // Waiting, incoming, no candidate, to review, linked (either way), dismissed; by bank date within.
      {"?sort=status&dir=asc", {"12", "1", "9", "10", "3", "11", "4", "5", "2", "7", "6", "8"}},
      {"?sort=status&dir=desc", {"8", "6", "7", "2", "5", "4", "11", "3", "10", "9", "1", "12"}},
      {"?sort=payment_date", {"11", "10", "9", "8", "7", "6", "5", "4", "3", "2", "1", "12"}},   // unknown: date
      {"?sort=amount&dir=up", {"2", "7", "10", "1", "6", "5", "4", "12", "9", "11", "3", "8"}},  // not "desc": asc
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids_of(get_page(server, "/bank/" + c.query)), c.ids);
  }
  // The active heading says how it sorts, and its link flips it; the filter stays in the links.
  const std::string html = get_page(server, "/bank/?sort=amount&dir=asc&q=recibo");
  EXPECT_NE(
      html.find(
          R"(<th class="c-amount num" aria-sort="ascending"><a href="/bank/?q=recibo&amp;sort=amount&amp;dir=desc&amp;per_page=50")"),
      std::string::npos);
  EXPECT_NE(
      html.find(
          R"(<th class="c-date" aria-sort="none"><a href="/bank/?q=recibo&amp;sort=date&amp;dir=asc&amp;per_page=50")"),
      std::string::npos);
}

TEST(BankLedgerHttp, PagesLikeTheDashboardAndCountsTheWholeFilter) {
  TestServer server;
  {
    Session s = server.session();
    for (int i = 1; i <= 60; ++i) {
      add_movement(s, {i % 2 ? "-1.10" : "2.00", "2024-05-01", "", "MOV " + std::to_string(i)});
    }
    s.commit();
  }
  struct Case {
    std::string query;
    std::size_t rows;
    std::string first;
  };
  // Same bank date everywhere: the id breaks the tie, in the direction of the sort.
  const std::vector<Case> cases = {
      {"", 50, "60"},
      {"?page=2", 10, "10"},
      {"?per_page=25&page=3", 10, "10"},
      {"?per_page=25&page=3&dir=asc", 10, "51"},
      {"?per_page=30", 50, "60"},  // not an offered size
      {"?per_page=x&page=abc", 50, "60"},
      {"?page=-3", 50, "60"},
      {"?page=9999", 0, ""},
      {"?page=99999999999999999999999", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string html = get_page(server, "/bank/" + c.query);
    const auto ids = ids_of(html);
    EXPECT_EQ(ids.size(), c.rows);
    if (!ids.empty()) EXPECT_EQ(ids.front(), c.first);
    EXPECT_EQ(stat(html, "ledger-count"), "60");
    EXPECT_EQ(stat(html, "ledger-out"), "-33.00 €");
    EXPECT_EQ(stat(html, "ledger-in"), "60.00 €");
  }
  const std::string html = get_page(server, "/bank/?per_page=25&page=2&direction=out");
  EXPECT_EQ(stat(html, "ledger-count"), "30");
  EXPECT_NE(
      html.find(R"(href="/bank/?direction=out&amp;sort=date&amp;dir=desc&amp;per_page=25&amp;page=1" rel="prev")"),
      std::string::npos);
  EXPECT_EQ(html.find("rel=\"next\""), std::string::npos);  // 30 rows: page 2 of 25 is the last
  EXPECT_NE(get_page(server, "/bank/?page=9999").find("This page is past the last one."), std::string::npos);
}

TEST(BankLedgerHttp, LinkedToNamesEveryInvoiceAndThePartOfEachItSettles) {
  TestServer server;
  std::int64_t group = 0, first_part = 0, second_part = 0, old_link = 0, dismissed = 0;
  {
    Session s = server.session();
    const auto a = add_invoice(s, 101, "Acme Iberia S.L.", "100.00");
    const auto b = add_invoice(s, 102, "Talleres Mora", "50.00");
    const auto c = add_invoice(s, 103, "Gestoría Alba", "300.00");
    const auto d = add_invoice(s, 104, "Old Link S.A.", "12.00");
    // One payment of two invoices, each settled in full.
    group = add_movement(s, {"-150.00", "2024-04-01", "", "PAGO AGRUPADO", "manual"});
    allocate(s, group, b, "50.00");
    allocate(s, group, a, "100.00");
    // One invoice paid in two instalments.
    first_part = add_movement(s, {"-100.00", "2024-04-02", "", "PLAZO 1", "manual"});
    second_part = add_movement(s, {"-200.00", "2024-05-02", "", "PLAZO 2", "auto"});
    allocate(s, first_part, c, "100.00");
    allocate(s, second_part, c, "200.00");
    // A link made before payments had parts: only the movement names its invoice.
    old_link = add_movement(s, {"-12.00", "2024-06-01", "", "ANTIGUO", "auto"});
    SQLite::Statement st(s.write(), "UPDATE bank_transactions SET matched_invoice_id = ? WHERE id = ?");
    st.bind(1, static_cast<std::int64_t>(d));
    st.bind(2, static_cast<std::int64_t>(old_link));
    st.exec();
    // A dismissed movement that still names an invoice is linked to nothing.
    dismissed = add_movement(s, {"-12.00", "2024-06-02", "", "DESCARTADO", "dismissed"});
    SQLite::Statement st2(s.write(), "UPDATE bank_transactions SET matched_invoice_id = ? WHERE id = ?");
    st2.bind(1, static_cast<std::int64_t>(d));
    st2.bind(2, static_cast<std::int64_t>(dismissed));
    st2.exec();
    s.commit();
  }
  std::map<std::string, std::vector<std::string>> links;
  for (const auto& r : rows_of(get_page(server, "/bank/"))) links[r.id] = r.links;
  EXPECT_EQ(links[std::to_string(group)], (std::vector<std::string>{"#101 Acme Iberia S.L.", "#102 Talleres Mora"}));
  EXPECT_EQ(links[std::to_string(first_part)], (std::vector<std::string>{"#103 Gestoría Alba 100.00 € of 300.00 €"}));
  EXPECT_EQ(links[std::to_string(second_part)], (std::vector<std::string>{"#103 Gestoría Alba 200.00 € of 300.00 €"}));
  EXPECT_EQ(links[std::to_string(old_link)], (std::vector<std::string>{"#104 Old Link S.A."}));
  EXPECT_TRUE(links[std::to_string(dismissed)].empty());
  // The invoice number links to its editor.
  const std::string html = get_page(server, "/bank/?q=agrupado");
  EXPECT_NE(html.find("<a href=\"/invoices/1\" class=\"mono\">#101</a>"), std::string::npos);
}

TEST(BankLedgerHttp, HostileAndUnreadableParametersAreAnsweredSanely) {
  TestServer server;
  seed_twelve(server);
  const std::vector<std::string> all = {"11", "10", "9", "8", "7", "6", "5", "4", "3", "2", "1", "12"};
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    bool unread_notice;
  };
  const std::vector<Case> cases = {
      {"?q=%27%3B%20DROP%20TABLE%20bank_transactions%3B%20--", {}, false},
      {"?q=%27%20OR%201%3D1%20--", {}, false},
      {"?q=%25", {"5"}, false},  // "%" is a character, not a wildcard
      {"?q=_", {"7"}, false},
      {"?amount_min=abc", all, true},
      {"?amount_max=99999999999999999999", all, true},  // more digits than any amount
      {"?amount_min=%20", all, false},                  // blank: no bound, nothing to say
      {"?date_from=2024-02-30&date_to=yesterday", all, false},
      {"?status=%27linked%27&direction=sideways&sort=id;DROP", all, false},
      {"?sort=amount%20DESC;--&dir=%27", {"12", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string html = get_page(server, "/bank/" + c.query);
    EXPECT_EQ(ids_of(html), c.ids);
    EXPECT_EQ(html.find("id=\"ledger-unread\"") != std::string::npos, c.unread_notice);
  }
  // The text comes back escaped into the form, and the table is still there.
  const std::string html = get_page(server, "/bank/?q=%3Cscript%3Ex%3C%2Fscript%3E");
  EXPECT_EQ(html.find("<script>x</script>"), std::string::npos);
  EXPECT_NE(html.find("value=\"&lt;script&gt;x&lt;/script&gt;\""), std::string::npos);
  EXPECT_NE(get_page(server, "/bank/?amount_min=abc").find("Amount from “abc” is not an amount"), std::string::npos);
  EXPECT_EQ(ids_of(get_page(server, "/bank/")).size(), 12u);
  EXPECT_NE(get_page(server, "/bank/?q=nothing-like-this").find("No movement matches these filters."),
            std::string::npos);
}

}  // namespace
}  // namespace fenra
