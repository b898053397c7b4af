// The reconciliation endpoints, the import page's reconciliation part and the dashboard's mark,
// driven over real HTTP.
#include <gtest/gtest.h>

#include <regex>

#include "app/models/app_setting.hpp"
#include "app/models/bank_transaction.hpp"
#include "app/models/invoice.hpp"
#include "support/d_notices.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

using testing::ShownNotice;
using testing::TestServer;
using Json = nlohmann::json;

// Inserts through its own session and commits, so the requests that follow see the row; the
// returned id is read from the object after the insert. The company name is derived from the PDF
// number (8 gives "Company 8"), which the search by company later relies on.
std::int64_t add_invoice(TestServer& server, std::int64_t pdf, const std::string& total, const std::string& date) {
  Session s = server.session();
  Invoice inv;
  inv.pdf_number = pdf;
  inv.company_name = "Company " + std::to_string(pdf);
  inv.total_amount = Money::parse(total);
  inv.invoice_date = Date::from_iso(date);
  invoices::insert(s, inv);
  s.commit();
  return inv.id;
}

// Stores one statement line the way the tests need it: a minus sign means money going out, no sign
// means money coming in. The movement type is fixed to "Transfer", and the answers checked further
// down expect that text.
std::int64_t add_movement(TestServer& server, const std::string& signed_amount, const std::string& date,
                          const std::string& reason) {
  Session s = server.session();
  BankTransaction t;
  t.original_amount = Money::parse(signed_amount);
  // The sign lives only in the original amount, and this field holds the magnitude: "-500.00"
  // gives an original amount of -500.00 and an amount of 500.00.
  t.amount = t.original_amount->abs();
  t.value_date = Date::from_iso(date);
  t.reason = reason;
  t.movement_type = "Transfer";
  bank_transactions::insert(s, t);
  s.commit();
  return t.id;
}

std::string status_of(TestServer& server, std::int64_t txn) {
  Session s = server.session(SessionIntent::kRead);
  return bank_transactions::get(s, txn)->match_status.value_or("<none>");
}

// Checks the status and the exact content type on the way, so callers only look at the values. The
// checks are non-fatal because a function that returns a value cannot use the ASSERT macros.
Json get_json(TestServer& server, const std::string& path, int expected_status = 200) {
  auto res = server.client().Get(path);
  EXPECT_TRUE(res);
  // Without a response there is nothing to dereference; the failure is already recorded, and the
  // caller gets a JSON null.
  if (!res) return nullptr;
  EXPECT_EQ(res->status, expected_status) << path << ": " << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  return Json::parse(res->body);
}

// Hands back the raw result because the callers expect different statuses. It is empty when the
// request itself failed, so it has to be tested before it is dereferenced.
httplib::Result post_json(TestServer& server, const std::string& path, const std::string& body,
                          const std::string& type = "application/json") {
  return server.client().Post(path, body, type);
}

// The notices of the page that POST /import/match redirects to.
std::vector<ShownNotice> run_and_read_notices(TestServer& server) {
  // One client makes both requests, and the response goes to the follow step with it, so the
  // notices are read from the very page this run redirected to.
  auto client = server.client();
  auto res = client.Post("/import/match");
  EXPECT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/import/");
  return testing::notices_in(testing::follow(client, res));
}

std::string shown_count(const std::string& html, const std::string& id) {
  const std::regex re("id=\"" + id + "\"[^>]*>([^<]*)<");
  std::smatch m;
  return std::regex_search(html, m, re) ? m[1].str() : "<none>";
}

// With no rows at all, each count must be shown as 0 instead of being left blank, and a run must
// succeed with nothing to do.
TEST(MatchingHttp, EmptyDatabaseShowsZeroCountsAndAnEmptyRun) {
  TestServer server;
  auto page = server.client().Get("/import/");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  for (const char* id : {"bank-count", "bank-unmatched", "bank-matched", "bank-ambiguous", "bank-no-cand"}) {
    EXPECT_EQ(shown_count(page->body, id), "0") << id;
  }
  // The reconciliation part: the run form, the list's place and its script.
  EXPECT_NE(page->body.find(R"(<form method="post" action="/import/match")"), std::string::npos);
  EXPECT_NE(page->body.find(R"(id="ambiguous-list")"), std::string::npos);
  EXPECT_NE(page->body.find("/static/js/reconciliation.js"), std::string::npos);

  auto stats = server.client().Get("/import/bank-stats");
  ASSERT_TRUE(stats);
  // Compared as text, so the order of the keys is fixed here too; the comparisons of parsed JSON
  // in the later tests ignore it.
  EXPECT_EQ(stats->body, R"({"bank_count":0,"bank_unmatched":0,"bank_matched":0,"bank_ambiguous":0,"bank_no_cand":0,)"
                         R"("bank_dismissed":0})");
  EXPECT_EQ(
      run_and_read_notices(server),
      (std::vector<ShownNotice>{{"success", "Matching complete: 0 auto-matched, 0 need review, 0 no candidates."}}));
  // The list must be there and be empty: a missing key or a null would not equal this.
  EXPECT_EQ(get_json(server, "/import/match/ambiguous"), Json({{"transactions", Json::array()}}));
}

TEST(MatchingHttp, StatementOfTenLinesMovesTheCountsThroughRunAndDecisions) {
  TestServer server;
  // Four clear payments, two that fit two invoices each equally, one without any invoice, three
  // coming in.
  for (int i = 0; i < 4; ++i) add_invoice(server, 10 + i, std::to_string(100 + i) + ".00", "2024-05-01");
  // Both invoices have the same total and date, so a payment of 500.00 has no ground to prefer one
  // of them. Only this id is kept, for the confirmation by hand; the 700.00 pair works the same
  // way and ends in a dismissal.
  const std::int64_t a1 = add_invoice(server, 20, "500.00", "2024-05-01");
  add_invoice(server, 21, "500.00", "2024-05-01");
  add_invoice(server, 22, "700.00", "2024-05-02");
  add_invoice(server, 23, "700.00", "2024-05-02");
  for (int i = 0; i < 4; ++i)
    add_movement(server, "-" + std::to_string(100 + i) + ".00", "2024-05-03", "PAY " + std::to_string(i));
  const std::int64_t amb1 = add_movement(server, "-500.00", "2024-05-10", "TWO FIT");
  const std::int64_t amb2 = add_movement(server, "-700.00", "2024-05-12", "TWO FIT TOO");
  add_movement(server, "-42.00", "2024-05-10", "NOTHING FITS");
  for (int i = 0; i < 3; ++i)
    add_movement(server, std::to_string(300 + i) + ".00", "2024-05-10", "IN " + std::to_string(i));

  EXPECT_EQ(
      run_and_read_notices(server),
      (std::vector<ShownNotice>{{"success", "Matching complete: 4 auto-matched, 2 need review, 1 no candidates."}}));
  // The five states share out the ten movements: 3 + 4 + 2 + 1 + 0 = 10. The three incoming ones
  // stay unmatched and appear nowhere in the notice, whose figures add up to the seven outgoing
  // ones.
  Json expected = {{"bank_count", 10},    {"bank_unmatched", 3}, {"bank_matched", 4},
                   {"bank_ambiguous", 2}, {"bank_no_cand", 1},   {"bank_dismissed", 0}};
  EXPECT_EQ(get_json(server, "/import/bank-stats"), expected);
  auto page = server.client().Get("/import/");
  EXPECT_EQ(shown_count(page->body, "bank-ambiguous"), "2");
  EXPECT_EQ(shown_count(page->body, "bank-matched"), "4");

  // Confirming one of an ambiguous movement's candidates moves it to the matched ones.
  auto res = post_json(server, "/import/match/confirm", Json({{"txn_id", amb1}, {"invoice_id", a1}}).dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The message names the invoice by its PDF number, 20, and not by the row id that was sent.
  EXPECT_EQ(Json::parse(res->body), Json({{"success", true}, {"message", "Matched bank txn \u2192 Invoice #20."}}));
  const Json list = get_json(server, "/import/match/ambiguous");
  ASSERT_EQ(list["transactions"].size(), 1u);
  EXPECT_EQ(list["transactions"][0]["txn_id"], amb2);

  // The id is sent as text here and as a number in the confirmation above; both forms are
  // accepted.
  res = post_json(server, "/import/match/dismiss", Json({{"txn_id", std::to_string(amb2)}}).dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body), Json({{"success", true}, {"message", "Transaction dismissed."}}));
  // One ambiguous movement went to matched (4 + 1 = 5) and the other to dismissed, so 3 + 5 + 0 +
  // 1 + 1 is still 10.
  expected = {{"bank_count", 10},    {"bank_unmatched", 3}, {"bank_matched", 5},
              {"bank_ambiguous", 0}, {"bank_no_cand", 1},   {"bank_dismissed", 1}};
  EXPECT_EQ(get_json(server, "/import/bank-stats"), expected);

  // The dashboard marks the invoices a movement pays, and only those.
  auto dashboard = server.client().Get("/?per_page=25");
  ASSERT_TRUE(dashboard);
  // Matches one table row at a time and captures its PDF number. [\s\S] is used because a dot does
  // not match line breaks in this regex grammar, and the lazy repeats stop at the nearest cell and
  // row end; greedy ones would swallow several rows and credit a mark to the wrong invoice.
  const std::regex row(R"re(<tr data-id="\d+"[^>]*>[\s\S]*?<td class="c-pdf mono">(\d+)</td>[\s\S]*?</tr>)re");
  std::vector<std::string> marked;
  for (auto it = std::sregex_iterator(dashboard->body.begin(), dashboard->body.end(), row);
       it != std::sregex_iterator(); ++it) {
    if (it->str().find("badge-matched") != std::string::npos) marked.push_back((*it)[1]);
  }
  // The order is that of the page, so it is checked as well. 10 to 13 were paid by the run and 20
  // by hand; 21 lost to 20, and 22 and 23 stay unmarked because their movement was dismissed.
  EXPECT_EQ(marked, (std::vector<std::string>{"20", "13", "12", "11", "10"}));
}

// Tells two kinds of trouble apart: a setting that cannot be read stops the whole run before it
// decides anything, while an error on one movement is counted and the run goes on with the rest.
TEST(MatchingHttp, RunNoticeCountsErrorsAndNamesARefusal) {
  TestServer server;
  add_invoice(server, 1, "100.00", "2024-05-01");
  add_movement(server, "-100.00", "2024-05-01", "SAME DAY");
  add_movement(server, "-9.00", "2024-05-01", "NO INVOICE");
  {
    // The block closes this session before the request is made. There is no commit call after the
    // settings, yet the run below must already see them.
    Session s = server.session();
    AppSetting::set(s, "match_date_window", "0");
    AppSetting::set(s, "match_auto_threshold", "high");
  }
  EXPECT_EQ(run_and_read_notices(server),
            (std::vector<ShownNotice>{{"error",
                                       "Matching was not run: match_auto_threshold is not a number (stored: "
                                       "high). Correct it on the Settings page."}}));
  // Both movements are still waiting, including the one that no invoice fits, so the refused run
  // did not even record that.
  EXPECT_EQ(get_json(server, "/import/bank-stats")["bank_unmatched"], 2);
  {
    Session s = server.session();
    AppSetting::set(s, "match_auto_threshold", "0.65");
  }
  // With the threshold readable again, the window of 0 days still stands. The movement that has a
  // fitting invoice ends as the error, the other one is decided normally, and a single error turns
  // the category from success to warning.
  EXPECT_EQ(run_and_read_notices(server),
            (std::vector<ShownNotice>{
                {"warning", "Matching complete: 0 auto-matched, 0 need review, 1 no candidates, 1 errors."}}));
}

TEST(MatchingHttp, ARunWhoseCommitFailsIsShownAsAFailureAndClaimsNothing) {
  TestServer server;
  add_invoice(server, 1, "100.00", "2024-05-01");
  add_movement(server, "-100.00", "2024-05-01", "PAYS #1");
  add_movement(server, "-9.00", "2024-05-01", "NO INVOICE");
  {
    // Every decision is written, and the commit is refused, as on a full disk: the check of a
    // deferred reference is made by the commit only.
    Session s = server.session();
    s.write().exec(
        "CREATE TABLE commit_trap (invoice_id INTEGER REFERENCES invoices (id) DEFERRABLE INITIALLY "
        "DEFERRED)");
    // The trigger fires on updates only, so the rows inserted above did not need it to be absent.
    // Each status the run writes adds a reference to invoice -1, which does not exist; being
    // deferred, it lets the update pass and fails at the commit.
    s.write().exec(
        "CREATE TRIGGER trap AFTER UPDATE ON bank_transactions BEGIN INSERT INTO commit_trap VALUES "
        "(-1); END");
    // This commit succeeds because the trap table is still empty.
    s.commit();
  }
  EXPECT_EQ(run_and_read_notices(server),
            (std::vector<ShownNotice>{
                {"error", "Matching failed, nothing was saved (DB commit failed: FOREIGN KEY constraint failed)."}}));
  // Both movements are back to waiting: the decisions already written inside the failed
  // transaction were rolled back together, and none survives in part.
  EXPECT_EQ(get_json(server, "/import/bank-stats"), Json({{"bank_count", 2},
                                                          {"bank_unmatched", 2},
                                                          {"bank_matched", 0},
                                                          {"bank_ambiguous", 0},
                                                          {"bank_no_cand", 0},
                                                          {"bank_dismissed", 0}}));
}

// Each bad body must get its own status and wording and leave the one real movement untouched; the
// same movement then serves for the accepted forms at the end.
TEST(MatchingHttp, ConfirmAndDismissAnswerBadBodiesInWords) {
  TestServer server;
  const std::int64_t inv = add_invoice(server, 5, "80.00", "2024-05-01");
  const std::int64_t txn = add_movement(server, "-80.00", "2024-05-20", "X");
  struct Case {
    const char* path;
    std::string body;
    int status;
    Json answer;
    std::string type = "application/json";
  };
  const std::string confirm = "/import/match/confirm";
  const std::string dismiss = "/import/match/dismiss";
  // Missing, 0, empty text, null and false all count as not given, so they get this answer and not
  // the one about whole numbers.
  const Json required = {{"error", "txn_id and invoice_id required."}};
  // Dismissing uses this answer for {} and null as well, where confirming says that there is no
  // JSON body.
  const Json txn_required = {{"error", "txn_id required."}};
  // Meant for values with content that are not objects, such as 42 or [1, 2]. On confirming, an
  // empty list counts as no body at all.
  const Json not_object = {{"error", "The JSON body must be an object."}};
  const Json txn_whole = {{"error", "txn_id must be a whole number."}};
  // The large numbers probe the range of a signed 64-bit id. 18446744073709551615 is 2^64 - 1 and
  // does not fit, and neither do the twenty nines or 1e300, so they are refused as not whole
  // numbers. 9223372036854775807 is the largest value that fits, so it gets as far as the lookup
  // and is answered as not found; -3 is a whole number too and ends the same way. A true is not
  // taken as 1, and "1e3" is not taken as 1000.
  const Case cases[] = {
      {"/import/match/confirm", "{}", 400, {{"error", "No JSON body."}}},
      {"/import/match/confirm", "null", 400, {{"error", "No JSON body."}}},
      {"/import/match/confirm", "[]", 400, {{"error", "No JSON body."}}},
      {"/import/match/confirm", "[1, 2]", 400, not_object},
      {"/import/match/confirm", "42", 400, not_object},
      {"/import/match/confirm", "\"txn\"", 400, not_object},
      {"/import/match/confirm", R"({"txn_id": 1})", 400, required},
      {"/import/match/confirm", R"({"txn_id": 0, "invoice_id": 1})", 400, required},
      {"/import/match/confirm", R"({"txn_id": "", "invoice_id": 1})", 400, required},
      {"/import/match/confirm", R"({"txn_id": null, "invoice_id": 1})", 400, required},
      {"/import/match/confirm", R"({"txn_id": false, "invoice_id": 1})", 400, required},
      {"/import/match/confirm", R"({"txn_id": "abc", "invoice_id": 1})", 400, txn_whole},
      {"/import/match/confirm", R"({"txn_id": "1.5", "invoice_id": 1})", 400, txn_whole},
      {"/import/match/confirm", R"({"txn_id": 1.5, "invoice_id": 1})", 400, txn_whole},
      {"/import/match/confirm", R"({"txn_id": true, "invoice_id": 1})", 400, txn_whole},
      {"/import/match/confirm", R"({"txn_id": [1], "invoice_id": 1})", 400, txn_whole},
      {"/import/match/confirm", R"({"txn_id": "99999999999999999999", "invoice_id": 1})", 400, txn_whole},
      {"/import/match/confirm", R"({"txn_id": 18446744073709551615, "invoice_id": 1})", 400, txn_whole},
      {"/import/match/confirm", R"({"txn_id": 1e300, "invoice_id": 1})", 400, txn_whole},
      {"/import/match/confirm",
       R"({"txn_id": 1, "invoice_id": "x1"})",
       400,
       {{"error", "invoice_id must be a whole number."}}},
      {"/import/match/confirm",
       R"({"txn_id": 99, "invoice_id": 1})",
       400,
       {{"success", false}, {"message", "Bank transaction 99 not found."}}},
      {"/import/match/confirm",
       R"({"txn_id": "-3", "invoice_id": 1})",
       400,
       {{"success", false}, {"message", "Bank transaction -3 not found."}}},
      {"/import/match/confirm",
       R"({"txn_id": 1, "invoice_id": 9223372036854775807})",
       400,
       {{"success", false}, {"message", "Invoice 9223372036854775807 not found."}}},
      {"/import/match/confirm", "{\"txn_id\": 1,", 400, {{"error", "The body is not well-formed JSON."}}},
      {"/import/match/confirm",
       R"({"txn_id": 1, "invoice_id": 1})",
       415,
       {{"error", "Expected a JSON body (Content-Type: application/json)."}},
       "text/plain"},
      {"/import/match/dismiss", "{}", 400, txn_required},
      {"/import/match/dismiss", "null", 400, txn_required},
      {"/import/match/dismiss", "[3]", 400, not_object},
      {"/import/match/dismiss", "7", 400, not_object},
      {"/import/match/dismiss", R"({"invoice_id": 1})", 400, txn_required},
      {"/import/match/dismiss", R"({"txn_id": 0})", 400, txn_required},
      {"/import/match/dismiss", R"({"txn_id": "1e3"})", 400, txn_whole},
      {"/import/match/dismiss",
       R"({"txn_id": -1})",
       400,
       {{"success", false}, {"message", "Transaction -1 not found."}}},
      {"/import/match/dismiss",
       "",
       415,
       {{"error", "Expected a JSON body (Content-Type: application/json)."}},
       "application/x-www-form-urlencoded"},
  };
  for (const auto& c : cases) {
    // All cases fail on the same lines, so the path and body are attached to tell which one it
    // was.
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto res = post_json(server, c.path, c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // With exceptions turned off, an answer that is not JSON becomes a discarded value that equals
    // nothing. The case then fails as an ordinary check and the loop goes on.
    EXPECT_EQ(Json::parse(res->body, nullptr, false), c.answer);
  }
  // Nothing of that changed anything.
  EXPECT_EQ(status_of(server, txn), "unmatched");

  // Ids as text with blanks, and whole numbers written as fractions, are ids.
  auto res = post_json(server, confirm,
                       R"({"txn_id": " )" + std::to_string(txn) + R"( ", "invoice_id": )" + std::to_string(inv) + ".0}",
                       "application/json; charset=utf-8");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // A link confirmed by a person is stored as "manual", distinct from the "auto" that the run
  // writes.
  EXPECT_EQ(status_of(server, txn), "manual");
  // A tab that still lists the movement as waiting cannot dismiss it now that it pays #5.
  res = post_json(server, dismiss, Json({{"txn_id", txn}}).dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(Json::parse(res->body),
            Json({{"success", false},
                  {"message", "Transaction " + std::to_string(txn) +
                                  " is matched to Invoice #5; a matched transaction cannot be dismissed."}}));
  EXPECT_EQ(status_of(server, txn), "manual");
}

TEST(MatchingHttp, AmbiguousListAnswersAnUnusableSettingWithAClearError) {
  TestServer server;
  add_invoice(server, 1, "100.00", "2024-05-01");
  const std::int64_t txn = add_movement(server, "-100.00", "2024-05-01", "X");
  {
    Session s = server.session();
    // The status is set directly because no run takes place in this test; without an ambiguous
    // movement the list would have nothing to score.
    bank_transactions::set_status(s, txn, "ambiguous");
    s.commit();
    AppSetting::set(s, "match_date_window", "30.0");
  }
  // "30.0" is refused although its value is whole, and the answer is an error naming the setting,
  // not an empty list that would look like nothing to do.
  const Json answer = get_json(server, "/import/match/ambiguous", 400);
  EXPECT_EQ(answer, Json({{"error",
                           "The ambiguous movements cannot be listed: match_date_window must be a whole number of days "
                           "(stored: 30.0). Correct it on the Settings page."}}));
  {
    Session s = server.session();
    AppSetting::set(s, "match_date_window", "60");
  }
  const Json list = get_json(server, "/import/match/ambiguous");
  EXPECT_EQ(list["transactions"][0]["movement"], "Transfer");
  // No run has stored any candidates, so they are worked out when the list is read, with the
  // settings of that moment. The same amount on the same day gives the full score.
  EXPECT_EQ(list["transactions"][0]["candidates"][0]["combined_score"], 1.0);
}

TEST(MatchingHttp, InvoicePaymentLinkForTheEditor) {
  TestServer server;
  const std::int64_t paid = add_invoice(server, 3, "45.10", "2024-05-01");
  const std::int64_t open = add_invoice(server, 4, "99.00", "2024-05-01");
  const std::int64_t txn = add_movement(server, "-45.10", "2024-05-06", "RECIBO");
  // Only the effect of the run is wanted here; its notices are checked in other tests.
  run_and_read_notices(server);

  const Json link = get_json(server, "/import/match/invoice/" + std::to_string(paid));
  // Both sides are written out from parsed JSON, which sorts the keys, so the order in the literal
  // does not matter while the form of each number does. The amounts agree exactly and the dates
  // are five days apart, which gives 0.917 where the same-day pair in the test above scores 1.0.
  // Amounts travel as text with two decimals, the confidence as a number.
  EXPECT_EQ(link.dump(), Json::parse(R"({"invoice_id":)" + std::to_string(paid) +
                                     R"(,"payment":{"amount":"45.10","bank_date":"2024-05-06","import_batch":null,)"
                                     R"("match_confidence":0.917,"match_status":"auto","movement":"Transfer",)"
                                     R"("reason":"RECIBO","txn_id":)" +
                                     std::to_string(txn) +
                                     R"(},"reconciliation_status":"matched",)"
                                     R"("payments":[{"allocated":"45.10","amount":"45.10","bank_date":"2024-05-06",)"
                                     R"("basis":"total","import_batch":null,"match_confidence":0.917,)"
                                     R"("match_status":"auto","movement":"Transfer","reason":"RECIBO","txn_id":)" +
                                     std::to_string(txn) +
                                     R"(}],"allocated":"45.10","open_amount":"0.00",)"
                                     R"("validated_by_payment":true})")
                             .dump());
  EXPECT_EQ(get_json(server, "/import/match/invoice/" + std::to_string(open))["payment"], nullptr);
  for (const std::string path : {"/import/match/invoice/999", "/import/match/invoice/99999999999999999999"}) {
    // An id too large for 64 bits is answered like one that merely does not exist, unlike in the
    // JSON bodies, where it is a 400.
    auto res = server.client().Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << path;
  }
}

}  // namespace
}  // namespace fenra

namespace fenra {
namespace {

// The corrections of the page in one walk: the run's report, undo, a link by hand found by an
// amount typed the Spanish way, restore, and the answers to bodies that lack what is needed.
TEST(MatchingHttp, RunReportUndoLinkByHandAndRestore) {
  TestServer server;
  const std::int64_t inv = add_invoice(server, 8, "1210.00", "2024-05-01");
  const std::int64_t other = add_invoice(server, 9, "75.00", "2024-05-01");
  const std::int64_t paid = add_movement(server, "-1210.00", "2024-05-03", "ACME");
  // 0.90 short of invoice #9, which is enough for the run to find no candidate; the link by hand
  // below then has a difference to settle.
  const std::int64_t fee_short = add_movement(server, "-74.10", "2024-05-04", "PAGO 9");
  const std::int64_t card = add_movement(server, "-9.99", "2024-05-04", "CARD");

  auto client = server.client();
  // The Accept header makes the run answer with a JSON report and 200 where the plain form post
  // gets a redirect. The body is empty, and the run does not insist on a JSON content type as the
  // other posts do.
  auto res = client.Post("/import/match", httplib::Headers{{"Accept", "application/json"}}, "", "text/plain");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const Json report = Json::parse(res->body);
  EXPECT_EQ(report["message"], "Matching complete: 1 auto-matched, 0 need review, 2 no candidates.");
  EXPECT_EQ(report["category"], "success");
  ASSERT_EQ(report["linked"].size(), 1u);
  EXPECT_EQ(report["linked"][0]["txn_id"], paid);
  // The movement keeps its sign from the statement, while the amount given to the invoice is
  // positive.
  EXPECT_EQ(report["linked"][0]["amount"], "-1210.00");
  EXPECT_EQ(report["linked"][0]["invoices"][0]["pdf_number"], 8);
  EXPECT_EQ(report["linked"][0]["invoices"][0]["amount"], "1210.00");
  ASSERT_EQ(report["no_candidates"].size(), 2u);
  EXPECT_EQ(report["no_candidates"][0]["txn_id"], fee_short);

  res = post_json(server, "/import/match/unlink", Json({{"txn_id", paid}}).dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // Undoing has to release both sides: the movement waits again and the invoice is open again,
  // which the searches below depend on.
  EXPECT_EQ(status_of(server, paid), "unmatched");
  EXPECT_EQ(get_json(server, "/import/match/invoice/" + std::to_string(inv))["reconciliation_status"], "unmatched");

  // The search finds the invoice by an amount typed as the user writes it, and by its company.
  for (const std::string q : {"1.210,00", "1210", "company 8"}) {
    // Encoding is needed for the blank in "company 8". That query is in lower case while the
    // stored name is "Company 8", so case must not matter; "1.210,00" has the dot for thousands
    // and the comma for decimals.
    const Json found = get_json(server, "/import/match/open-invoices?q=" + httplib::detail::encode_query_param(q));
    ASSERT_EQ(found["invoices"].size(), 1u) << q;
    EXPECT_EQ(found["invoices"][0]["invoice_id"], inv) << q;
  }
  // With a movement, the invoice its amount fits comes first, with the reason it fits.
  const Json ranked = get_json(server, "/import/match/open-invoices?txn_id=" + std::to_string(paid));
  EXPECT_EQ(ranked["invoices"][0]["invoice_id"], inv);
  EXPECT_EQ(ranked["invoices"][0]["basis"], "total");
  // The same ranking from the other side: all three movements are open now, and for the 75.00
  // invoice the payment of 74.10 must come before those of 1210.00 and 9.99.
  EXPECT_EQ(
      get_json(server, "/import/match/open-movements?invoice_id=" + std::to_string(other))["movements"][0]["txn_id"],
      fee_short);

  // Both sides are lists, even for a single pair. The settle flag accepts the gap of 75.00 - 74.10
  // = 0.90 as paid.
  res = post_json(server, "/import/match/link",
                  Json({{"txn_ids", {fee_short}}, {"invoice_ids", {other}}, {"settle", true}}).dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(Json::parse(res->body)["message"],
            "Linked the payment of 74.10 \u20ac on 2024-05-04 \u2192 Invoice #9. Taken as settled in full: 0.90 \u20ac "
            "less was paid than the invoices ask.");
  const Json editor = get_json(server, "/import/match/invoice/" + std::to_string(other));
  EXPECT_EQ(editor["reconciliation_status"], "matched");
  // Settling credits the invoice with its full 75.00 and not the 74.10 that was paid, which is why
  // nothing stays open.
  EXPECT_EQ(editor["payments"][0]["allocated"], "75.00");
  EXPECT_EQ(editor["open_amount"], "0.00");

  // The run left this movement without candidates, so dismissing is not limited to ambiguous ones.
  ASSERT_TRUE(post_json(server, "/import/match/dismiss", Json({{"txn_id", card}}).dump()));
  EXPECT_EQ(get_json(server, "/import/match/dismissed")["transactions"][0]["txn_id"], card);
  EXPECT_EQ(get_json(server, "/import/bank-stats")["bank_dismissed"], 1);
  res = post_json(server, "/import/match/restore", Json({{"txn_id", card}}).dump());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Restoring does not bring back the earlier no-candidates state; the movement becomes unmatched.
  EXPECT_EQ(status_of(server, card), "unmatched");

  struct Bad {
    const char* path;
    std::string body;
    int status;
    const char* error;  // the `error` or `message` text
  };
  // The row with the wrong settle value uses the single txn_id and invoice_id keys, so it is the
  // flag that is refused and not the missing lists. Id 99 is free, as only three movements exist.
  const Bad bad[] = {
      {"/import/match/link", "{}", 400, "No JSON body."},
      {"/import/match/link", R"({"txn_ids":[1]})", 400, "txn_ids and invoice_ids required."},
      {"/import/match/link", R"({"txn_ids":["x"],"invoice_ids":[1]})", 400,
       "txn_ids and invoice_ids must be whole numbers."},
      {"/import/match/link", R"({"txn_id":1,"invoice_id":1,"settle":"yes"})", 400, "settle must be true or false."},
      {"/import/match/unlink", "{}", 400, "txn_id required."},
      {"/import/match/unlink", R"({"txn_id":"abc"})", 400, "txn_id must be a whole number."},
      {"/import/match/unlink", R"({"txn_id":99})", 400, "Bank transaction 99 not found."},
      {"/import/match/restore", R"({"txn_id":99})", 400, "Transaction 99 not found."},
  };
  for (const auto& b : bad) {
    res = post_json(server, b.path, b.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, b.status) << b.path << " " << b.body;
    const Json answer = Json::parse(res->body);
    // Malformed requests answer under "error" and refused operations under "message". The key is
    // tested first because reading an absent key from a const JSON object is not allowed.
    EXPECT_EQ(answer.contains("error") ? answer["error"] : answer["message"], b.error) << b.path << " " << b.body;
  }
}

}  // namespace
}  // namespace fenra
