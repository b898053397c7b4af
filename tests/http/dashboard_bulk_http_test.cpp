// The dashboard's payment and issue filters, the top bar's overdue count, and the actions on a
// selection of invoices (validate, export, delete and its undo), over real HTTP.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "app/db/database.hpp"
#include "app/models/app_setting.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/models/invoice.hpp"
#include "app/models/invoice_text.hpp"
#include "app/services/register/invoice_bulk.hpp"
#include "app/services/register/invoice_review.hpp"
#include "support/d_register_workbook.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::TestServer;

// An invoice with every required field filled: it shows no issue label of its own.
Invoice complete(std::int64_t pdf_number, const std::string& company) {
  Invoice inv;
  inv.pdf_number = pdf_number;
  inv.company_name = company;
  inv.invoice_number = "F-" + std::to_string(pdf_number);
  inv.vat_number = "B12345678";
  inv.project_name = "Obra";
  inv.invoice_date = Date::from_iso("2024-03-01");
  inv.amount_excl_vat = Money::parse("100.00");
  inv.vat_amount = Money::parse("21.00");
  inv.total_amount = Money::parse("121.00");
  return inv;
}

struct Register {
  std::map<std::int64_t, std::int64_t> id_of;  // by PDF number
};

// Nine invoices: paid in the two ways, unpaid with a due date past, to come and none, and with
// and without issue labels.
Register seed(TestServer& server) {
  std::vector<Invoice> list;
  auto paid = [](Invoice inv) {
    inv.payment_date = Date::from_iso("2024-04-01");
    return inv;
  };
  Invoice i1 = paid(complete(1, "Paid by date"));
  i1.due_date = Date::from_iso("2024-01-10");
  list.push_back(i1);
  Invoice i2 = complete(2, "Settled by the bank");
  i2.reconciliation_status = "matched";
  i2.due_date = Date::from_iso("2024-01-10");
  list.push_back(i2);
  Invoice i3 = complete(3, "Late payer");
  i3.due_date = Date::from_iso("2020-05-01");
  list.push_back(i3);
  Invoice i4 = complete(4, "Due later");
  i4.due_date = Date::from_iso("2999-01-01");
  list.push_back(i4);
  Invoice i5 = complete(5, "No due date");
  i5.vat_number.reset();  // "Missing: CIF"
  list.push_back(i5);
  Invoice i6 = paid(complete(6, "Scanned"));
  i6.extraction_notes = R"({"low_confidence_fields": [], "ocr_used": true})";
  list.push_back(i6);
  Invoice i7 = paid(complete(7, "Doubt resolved"));
  i7.extraction_notes = R"({"low_confidence_fields": ["total_amount"], "ocr_used": false})";
  list.push_back(i7);
  Invoice i8 = paid(complete(8, "Notes unreadable"));
  i8.extraction_notes = "{not json";
  list.push_back(i8);
  Invoice i9 = paid(complete(9, "Doubt on no field"));
  i9.extraction_notes = R"({"low_confidence_fields": ["foo"]})";
  list.push_back(i9);
  Register r;
  Session s = server.session();
  for (auto& inv : list) {
    invoices::insert(s, inv);
    r.id_of[*inv.pdf_number] = inv.id;
  }
  s.commit();
  return r;
}

std::vector<std::string> pdf_numbers(const std::string& html) {
  std::vector<std::string> out;
  static const std::regex row(R"re(<td class="c-pdf mono">(\d+)</td>)re");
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

// The top bar's overdue badge: its text, or nothing when the page has none.
std::string badge(const std::string& html) {
  const std::regex re(R"re(<a class="nav-badge" id="overdue-badge" href="/\?payment=overdue"[^>]*>(\d+)<)re");
  std::smatch m;
  return std::regex_search(html, m, re) ? m[1].str() : "";
}

httplib::Result post(TestServer& server, const std::string& path, const json& body) {
  return server.client().Post(path, body.dump(), "application/json");
}

json answer(const httplib::Result& res) {
  return res ? json::parse(res->body, nullptr, false) : json();
}

TEST(DashboardFiltersHttp, PaymentAndIssueFiltersNarrowTheRowsAndTheTotals) {
  TestServer server;
  seed(server);
  struct Case {
    const char* query;
    std::vector<std::string> rows;  // PDF numbers in the default order (descending)
    const char* total;
  };
  const std::vector<Case> cases = {
      {"", {"9", "8", "7", "6", "5", "4", "3", "2", "1"}, "1,089.00 €"},
      // Unpaid: neither settled by the bank nor with a payment date.
      {"?payment=unpaid", {"5", "4", "3"}, "363.00 €"},
      // Overdue: unpaid with a due date before today; no due date is never overdue.
      {"?payment=overdue", {"3"}, "121.00 €"},
      // A missing field, OCR, and a doubt on a name of no field; not a doubt on a filled field,
      // nor notes that do not read.
      {"?has_issues=1", {"9", "6", "5"}, "363.00 €"},
      {"?has_issues=1&payment=unpaid", {"5"}, "121.00 €"},
      {"?payment=paid&has_issues=yes", {"9", "8", "7", "6", "5", "4", "3", "2", "1"}, "1,089.00 €"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = server.client().Get((std::string("/") + c.query).c_str());
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(pdf_numbers(res->body), c.rows);
    EXPECT_EQ(stat(res->body, "total-count"), std::to_string(c.rows.size()));
    EXPECT_EQ(stat(res->body, "total-amount"), c.total);
  }
  // The download carries the same filter.
  auto page = server.client().Get("/?has_issues=1&payment=unpaid");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("href=\"/export?has_issues=1&amp;payment=unpaid\""), std::string::npos);
}

TEST(DashboardFiltersHttp, TheIssueFlagAndTheOverdueCountFollowEveryChange) {
  TestServer server;
  const Register r = seed(server);
  auto rows_with_issues = [&] { return pdf_numbers(server.client().Get("/?has_issues=1")->body); };
  // Every page carries the count, linked to the filter.
  EXPECT_EQ(badge(server.client().Get("/settings/")->body), "1");

  // Filling the missing field takes the invoice off the list; a new doubt puts one on it.
  auto patch = [&](std::int64_t pdf, const std::string& body) {
    auto res = server.client().Patch("/invoices/api/" + std::to_string(r.id_of.at(pdf)), body, "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  };
  patch(5, R"({"vat_number": "B87654321"})");
  EXPECT_EQ(rows_with_issues(), (std::vector<std::string>{"9", "6"}));
  {
    Session s = server.session();
    auto inv = invoices::get(s, r.id_of.at(4));
    inv->extraction_notes = R"({"low_confidence_fields": ["payment_date"]})";
    invoices::update(s, *inv);
    s.commit();
  }
  EXPECT_EQ(rows_with_issues(), (std::vector<std::string>{"9", "6", "4"}));

  // A due date typed in the editor makes an unpaid invoice overdue; a payment date ends it.
  patch(5, R"({"due_date": "2021-02-03"})");
  EXPECT_EQ(pdf_numbers(server.client().Get("/?payment=overdue")->body), (std::vector<std::string>{"5", "3"}));
  EXPECT_EQ(badge(server.client().Get("/import/")->body), "2");
  patch(3, R"({"payment_date": "2024-05-05"})");
  patch(5, R"({"payment_date": "2024-05-05"})");
  EXPECT_EQ(badge(server.client().Get("/")->body), "");
}

TEST(DashboardBulkHttp, ValidateTakesAChosenSetOrAllThatMatchAndRefusesAStaleOne) {
  TestServer server;
  const Register r = seed(server);
  auto validated = [&] {
    std::vector<std::int64_t> out;
    Session s = server.session(SessionIntent::kRead);
    SQLite::Statement st(s.read(), "SELECT pdf_number FROM invoices WHERE validated = 1 ORDER BY pdf_number");
    while (st.executeStep()) out.push_back(st.getColumn(0).getInt64());
    return out;
  };
  struct Refusal {
    const char* what;
    std::string body;
    const char* type;
    int status;
  };
  const std::vector<Refusal> refusals = {
      {"not JSON", R"({"ids": [1]})", "text/plain", 415},
      {"not an object", "[1, 2]", "application/json", 400},
      {"ids not a list", R"({"ids": "1,2"})", "application/json", 400},
      {"ids not numbers", R"({"ids": ["1"]})", "application/json", 400},
      {"nothing chosen", R"({"ids": []})", "application/json", 400},
      {"no selection named", R"({"all": true})", "application/json", 400},
      {"filter without count", R"({"filter": {"payment": "unpaid"}})", "application/json", 400},
      // One of them was deleted meanwhile: nothing is done to the others either.
      {"a chosen id is gone", json{{"ids", {r.id_of.at(3), 999999}}}.dump(), "application/json", 409},
      // The filter matches three now; the page had shown two.
      {"the filter's count changed", R"({"filter": {"payment": "unpaid"}, "count": 2})", "application/json", 409},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.what);
    auto res = server.client().Post("/api/bulk/validate", c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const json body = answer(res);
    EXPECT_EQ(body["ok"], false);
    EXPECT_TRUE(body["error"].is_string() && !body["error"].get<std::string>().empty());
  }
  EXPECT_TRUE(validated().empty());

  auto res = post(server, "/api/bulk/validate", {{"ids", {r.id_of.at(7), r.id_of.at(8)}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(answer(res)["changed"], 2);
  res = post(server, "/api/bulk/validate", {{"filter", {{"payment", "unpaid"}}}, {"count", 3}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(validated(), (std::vector<std::int64_t>{3, 4, 5, 7, 8}));
}

TEST(DashboardBulkHttp, ExportOfASelectionHoldsExactlyItsRows) {
  TestServer server;
  const Register r = seed(server);
  auto res = post(server, "/api/bulk/export", {{"ids", {r.id_of.at(6), r.id_of.at(3)}}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"fenra_export.xlsx\"");
  TempDir dir;
  const std::string path = dir.file("selection.xlsx");
  std::ofstream(path, std::ios::binary) << res->body;
  const json book = testing::read_with_openpyxl(path);
  const std::set<std::string> seeded = {"Paid by date",   "Settled by the bank", "Late payer",
                                        "Due later",      "No due date",         "Scanned",
                                        "Doubt resolved", "Notes unreadable",    "Doubt on no field"};
  std::vector<std::string> companies;
  for (const auto& row : book["rows"]) {
    for (const auto& cell : row) {
      if (cell["value"].is_string() && seeded.count(cell["value"].get<std::string>())) {
        companies.push_back(cell["value"].get<std::string>());
      }
    }
  }
  std::sort(companies.begin(), companies.end());
  EXPECT_EQ(companies, (std::vector<std::string>{"Late payer", "Scanned"}));

  res = post(server, "/api/bulk/export", {{"ids", {999999}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
}

TEST(DashboardBulkHttp, DeleteKeepsTheInvoicesRestorableUntilUndone) {
  TestServer server;
  const Register r = seed(server);
  {
    Session s = server.session();
    invoice_texts::put(s, r.id_of.at(3), "Hormigón armado para la obra");
    s.commit();
  }
  auto page = [&](const std::string& query) { return server.client().Get(("/" + query).c_str())->body; };

  auto res = post(server, "/api/bulk/delete", {{"ids", {r.id_of.at(3), r.id_of.at(4)}}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json deleted = answer(res);
  EXPECT_EQ(deleted["deleted"], 2);
  EXPECT_EQ(deleted["message"], "2 invoices were deleted.");
  const std::string token = deleted["undo_token"];
  EXPECT_EQ(stat(page(""), "total-count"), "7");
  EXPECT_TRUE(pdf_numbers(page("?q=hormigon")).empty());
  EXPECT_EQ(server.client().Get(("/invoices/api/" + std::to_string(r.id_of.at(3))).c_str())->status, 404);
  // Deleting them again is a stale selection.
  res = post(server, "/api/bulk/delete", {{"ids", {r.id_of.at(3)}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);

  res = post(server, "/api/bulk/undo-delete", {{"undo_token", token}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(answer(res)["restored"], 2);
  // Back whole: the same ids, due dates, the text of the PDF, the filters.
  auto back = server.client().Get(("/invoices/api/" + std::to_string(r.id_of.at(3))).c_str());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, 200);
  EXPECT_EQ(pdf_numbers(page("?q=hormigon")), (std::vector<std::string>{"3"}));
  EXPECT_EQ(pdf_numbers(page("?payment=overdue")), (std::vector<std::string>{"3"}));
  EXPECT_EQ(stat(page(""), "total-count"), "9");

  struct Refusal {
    const char* what;
    json body;
    int status;
  };
  for (const auto& c : std::vector<Refusal>{{"undone already", {{"undo_token", token}}, 410},
                                            {"unknown", {{"undo_token", "nope"}}, 410},
                                            {"no token", json::object(), 400}}) {
    SCOPED_TRACE(c.what);
    res = post(server, "/api/bulk/undo-delete", c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(answer(res)["ok"], false);
  }
}

TEST(DashboardBulkHttp, AnInvoicePaidByAMovementStopsTheWholeDeletion) {
  TestServer server;
  const Register r = seed(server);
  {
    Session s = server.session();
    SQLite::Statement st(s.write(),
                         "INSERT INTO bank_transactions (value_date, amount, original_amount, reason, match_status, "
                         "matched_invoice_id) VALUES ('2024-04-01', 12100, -12100, 'Transfer', 'manual', ?)");
    st.bind(1, r.id_of.at(2));
    st.exec();
    s.commit();
  }
  auto res = post(server, "/api/bulk/delete", {{"ids", {r.id_of.at(1), r.id_of.at(2)}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_NE(answer(res)["error"].get<std::string>().find("#2"), std::string::npos);
  EXPECT_EQ(stat(server.client().Get("/")->body, "total-count"), "9");
}

// The undo window and what ends it, on the service with a clock of the test's own.
TEST(DashboardBulkHttp, AnUndoWindowEndsAndItsFilesMoveAside) {
  TestServer server;
  TempDir storage;
  const std::filesystem::path file = storage.path() / "2024" / "03" / "3_late.pdf";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << "%PDF-1.4";
  const Register r = seed(server);
  const std::int64_t t0 = 1'000'000;
  {
    Session s = server.session();
    AppSetting::put(s, "pdf_storage_folder", storage.path().string());
    auto inv = invoices::get(s, r.id_of.at(3));
    inv->pdf_filename = "3_late.pdf";
    inv->extraction_notes = R"({"storage_path": ")" + file.string() + R"("})";
    invoices::update(s, *inv);
    s.commit();
  }
  Session s = server.session();
  // The newest invoice's id is free again once it is deleted: one made meanwhile takes it.
  const BulkDeleteOutcome newest = delete_invoices(s, {r.id_of.at(9)}, t0);
  Invoice meanwhile = complete(10, "Made meanwhile");
  invoices::insert(s, meanwhile);
  s.commit();
  EXPECT_EQ(meanwhile.id, r.id_of.at(9));
  RestoreOutcome back = restore_deleted(s, newest.undo_token, t0 + 60);
  EXPECT_TRUE(back.ok) << back.message;
  EXPECT_TRUE(invoices::find_by_pdf_number(s, 9).has_value());

  // Another invoice took the PDF number meanwhile: nothing comes back.
  const BulkDeleteOutcome two = delete_invoices(s, {r.id_of.at(1), r.id_of.at(4)}, t0);
  Invoice taker = complete(4, "Took number 4");
  invoices::insert(s, taker);
  s.commit();
  back = restore_deleted(s, two.undo_token, t0 + 60);
  EXPECT_FALSE(back.ok);
  EXPECT_EQ(back.status, 409);
  EXPECT_FALSE(invoices::find_by_pdf_number(s, 1).has_value());
  s.commit();

  // The file stays in place while the deletion can be undone, and moves aside when it no longer can.
  const BulkDeleteOutcome late = delete_invoices(s, {r.id_of.at(3)}, t0);
  EXPECT_TRUE(std::filesystem::exists(file));
  back = restore_deleted(s, late.undo_token, t0 + kUndoSeconds + 1);
  EXPECT_FALSE(back.ok);
  EXPECT_EQ(back.status, 410);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(storage.path() / "deleted" / "3_late.pdf"));
  // Starting again retires every deletion, also those still in their window.
  retire_deleted(s, std::nullopt);
  SQLite::Statement left(s.read(), "SELECT COUNT(*) FROM deleted_invoices");
  ASSERT_TRUE(left.executeStep());
  EXPECT_EQ(left.getColumn(0).getInt64(), 0);
}

// The stored flag says what the labels say, whatever the notes hold: the filter must never keep
// an invoice without labels or drop one with them.
TEST(DashboardFiltersHttp, TheIssueFlagAgreesWithTheLabelsShown) {
  TempDir dir;
  Database db(dir.path() / "fenra.db");
  db.create_all();
  const std::vector<std::optional<std::string>> notes = {
      std::nullopt,
      "",
      "   ",
      "[1, 2]",
      "{broken",
      R"({"ocr_used": false})",
      R"({"ocr_used": "yes"})",
      R"({"ocr_used": true})",
      R"({"low_confidence_fields": ["total_amount", "company_name"]})",
      R"({"low_confidence_fields": ["payment_date"]})",
      R"({"low_confidence_fields": ["foo"]})",
      R"({"low_confidence_fields": ["company_name", 3], "ocr_used": true})",
      R"({"low_confidence_fields": ["company_name", 3], "file_missing": true})",
      R"({"low_confidence_fields": "total_amount"})",
      R"({"file_missing": true})",
      R"({"file_missing": 1})",
      R"({"not_read": "the file could not be opened"})",
      R"({"duplicate_of": {"id": 4, "pdf_number": 4}})",
      R"({"duplicate_of": {"pdf_number": 4}})",
  };
  std::int64_t pdf = 0;
  Session s = db.session(SessionIntent::kWrite);
  for (bool whole : {true, false}) {
    for (const auto& n : notes) {
      SCOPED_TRACE((whole ? "complete, notes " : "missing a field, notes ") + n.value_or("(none)"));
      Invoice inv = complete(++pdf, "Acme");
      if (!whole) inv.total_amount = Money::parse("0.00");
      inv.extraction_notes = n;
      invoices::insert(s, inv);
      // And again after a change of the notes, through the update's trigger.
      for (int pass = 0; pass < 2; ++pass) {
        SQLite::Statement st(s.read(), "SELECT has_issues FROM invoices WHERE id = ?");
        st.bind(1, inv.id);
        ASSERT_TRUE(st.executeStep());
        EXPECT_EQ(st.getColumn(0).getInt() == 1, !get_issues(*invoices::get(s, inv.id)).empty());
        SQLite::Statement change(s.write(), "UPDATE invoices SET extraction_notes = ?, company_name = ? WHERE id = ?");
        change.bind(1, R"({"low_confidence_fields": ["company_name"]})");
        change.bind(2, pass == 0 ? "" : "Acme");
        change.bind(3, inv.id);
        change.exec();
      }
    }
  }
  s.commit();
}

// A database made before due dates had their column: the ones read into the notes move over,
// and the issue flag is worked out for every invoice.
TEST(DashboardBulkHttp, AnOlderDatabaseGainsItsDueDatesAndIssueFlags) {
  TempDir dir;
  Database db(dir.path() / "fenra.db");
  db.create_all();
  {
    Session s = db.session(SessionIntent::kWrite);
    SQLite::Database& c = s.write();
    c.exec(
        "DROP INDEX ix_invoices_unpaid; DROP INDEX ix_invoices_issues; "
        "DROP TRIGGER invoices_issue_flag_insert; DROP TRIGGER invoices_issue_flag_update; "
        "ALTER TABLE invoices DROP COLUMN due_date; ALTER TABLE invoices DROP COLUMN has_issues");
    c.exec(
        "INSERT INTO invoices (pdf_number, company_name, extraction_notes) VALUES "
        "(1, 'Old', '{\"low_confidence_fields\": [], \"due_date\": \"2024-06-30\"}'), "
        "(2, 'Odd', '{\"due_date\": \"soon\"}'), (3, 'None', NULL)");
    s.commit();
  }
  db.create_all();
  Session s = db.session(SessionIntent::kRead);
  SQLite::Statement st(s.read(), "SELECT pdf_number, due_date, has_issues FROM invoices ORDER BY pdf_number");
  std::vector<std::string> got;
  while (st.executeStep()) {
    got.push_back(st.getColumn(0).getString() + " " + (st.getColumn(1).isNull() ? "-" : st.getColumn(1).getString()) +
                  " " + st.getColumn(2).getString());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1 2024-06-30 1", "2 - 1", "3 - 1"}));
}

}  // namespace
}  // namespace fenra
