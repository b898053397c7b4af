// The register upload and the plain invoice list, over real HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "app/models/invoice.hpp"
#include "app/services/register/excel_importer.hpp"
#include "app/services/import_slots.hpp"
#include "app/util/text.hpp"
#include "support/b_xlsx_builder.hpp"
#include "support/d_notices.hpp"
#include "support/d_register_workbook.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

using testing::read_bytes;
using testing::follow;
using testing::notices_in;
using testing::register_heading_row;
using testing::register_row;
using testing::ShownNotice;
using testing::TempDir;
using testing::TestServer;
using testing::WorkbookRow;
using V = testing::WorkbookValue;

// Drives a real server through the spreadsheet upload and the invoice list. An upload is judged by
// the notices on the page its redirect leads to, by the rows in the invoices table and by what is
// left in the upload folder. Workbooks are written to a temporary directory, read back as bytes
// and posted as a multipart form; follow() then carries the answer on to the page with the
// notices. The tests of simultaneous imports also depend on import slots which this process shares
// with the server, so whatever a test takes it must give back.
const std::string kPdf = "n\xC2\xBA pdf";
// Sent with every upload, whatever its file name, so the declared content type never explains a
// difference between two cases.
const char* kXlsxType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

std::string fixture(const std::string& name) {
  return std::string(FENRA_FIXTURES_DIR) + "/spreadsheets/" + name;
}

// The returned bytes are read before `dir` is destroyed, so callers hold the whole workbook and
// need no file on disk.
std::string workbook_bytes(const std::vector<WorkbookRow>& rows) {
  TempDir dir;
  testing::write_workbook(dir.file("w.xlsx"), rows);
  return read_bytes(dir.file("w.xlsx"));
}

// Posts one form part and leaves the redirect unfollowed, so a caller can check the 302 itself or
// hand the result to follow(). Another `field` sends a form without the part the route reads.
httplib::Result upload(httplib::Client& cli, const std::string& bytes, const std::string& filename,
                       const std::string& field = "excel_file") {
  return cli.Post("/invoices/import-excel", httplib::MultipartFormDataItems{{field, bytes, filename, kXlsxType}});
}

// Opens a new read session on each call, so the count is what has been committed by that moment.
std::int64_t invoice_count(TestServer& server) {
  Session s = server.session(SessionIntent::kRead);
  return s.read().execAndGet("SELECT COUNT(*) FROM invoices").getInt64();
}

std::vector<std::string> upload_folder_files(TestServer& server) {
  std::vector<std::string> names;
  const auto& folder = server.app().config.UPLOAD_FOLDER;
  // directory_iterator throws on a missing folder; a folder that was never created counts as empty
  // here.
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  return names;
}

// PDF numbers of the list page's rows, in page order.
std::vector<std::string> listed(const std::string& html) {
  std::vector<std::string> out;
  // Captures the digits of a row's first cell, and only when that cell directly follows the row
  // tag. A change to this markup makes rows vanish from the result instead of raising an error.
  static const std::regex row(R"re(<tr data-id="\d+">\s*<td class="mono">(\d+)</td>)re");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// Of three data rows, one has its number as a numeric cell (11.0), one as text ("12") and one has
// none. The first two are created, and the third counts as skipped, which leaves the notice a
// success.
TEST(ImportHttp, UploadImportsRedirectsToTheListWithNoticesAndLeavesNoFile) {
  TestServer server;
  auto cli = server.client();
  const std::string bytes = workbook_bytes(
      {register_heading_row(), register_row({{kPdf, V(11.0)}, {"EMPRESA", V("Acme")}}),
       register_row({{"EMPRESA", V("no number")}}), register_row({{kPdf, V("12")}, {"EMPRESA", V("Beta")}})});
  auto res = upload(cli, bytes, "registro.xlsx");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "/invoices/");
  const std::string page = follow(cli, res);
  EXPECT_EQ(notices_in(page),
            (std::vector<ShownNotice>{{"success", "Import complete: 2 created, 0 updated, 1 skipped, 0 errors."}}));
  // The list puts the higher PDF number first, the reverse of the order in the workbook.
  EXPECT_EQ(listed(page), (std::vector<std::string>{"12", "11"}));
  EXPECT_TRUE(upload_folder_files(server).empty());

  // The same file again overwrites both.
  const std::string again = follow(cli, upload(cli, bytes, "registro.xlsx"));
  // Rows are matched by PDF number, so 11 and 12 turn from created into updated. The row without a
  // number is skipped again.
  EXPECT_EQ(notices_in(again).at(0).message, "Import complete: 0 created, 2 updated, 1 skipped, 0 errors.");
  EXPECT_EQ(invoice_count(server), 2);
}

TEST(ImportHttp, OnlyWorkbookNamesAreAcceptedAndTheContentDecidesTheFormat) {
  TestServer server;
  auto cli = server.client();
  // The same XLS bytes serve every case, so only the file name or the form field can change the
  // outcome.
  const std::string xls = read_bytes(fixture("libreoffice.xls"));
  const std::string refused = "Please upload a valid Excel file (.xlsx or .xls)";
  struct Case {
    std::string filename;
    std::string field;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"registro.XLS", "excel_file", false},  // the extension is compared case-sensitively
      {"registro.XLSX", "excel_file", false},
      {"registro.csv", "excel_file", false},
      {"", "excel_file", false},
      {"registro.xls", "other_field", false},
      {"registro.xls", "excel_file", true},
      {"registro.xlsx", "excel_file", true},  // XLS bytes under an .xlsx name still read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename + " in " + c.field);
    const auto shown = notices_in(follow(cli, upload(cli, xls, c.filename, c.field)));
    // Stops before shown[0] is read from an empty list.
    ASSERT_FALSE(shown.empty());
    if (c.accepted) {
      EXPECT_EQ(shown[0].category, "success");
      // Only the error count is compared, because the first accepted upload creates the invoices
      // and the second one updates them.
      EXPECT_NE(shown[0].message.find("0 errors."), std::string::npos) << shown[0].message;
    } else {
      EXPECT_EQ(shown, (std::vector<ShownNotice>{{"error", refused}}));
    }
  }
  // Two accepted uploads of one file leave three invoices, not six: the second overwrote what the
  // first had created.
  EXPECT_EQ(invoice_count(server), 3);
  EXPECT_TRUE(upload_folder_files(server).empty());
}

TEST(ImportHttp, ErrorsShowAsWarningWithTheFirstFiveListed) {
  TestServer server;
  auto cli = server.client();
  std::vector<WorkbookRow> rows = {register_heading_row()};
  for (int i = 0; i < 7; ++i) rows.push_back(register_row({{kPdf, V("A-" + std::to_string(i))}}));
  // The good row stands after the seven bad ones, so its creation shows that the import goes on
  // past errors.
  rows.push_back(register_row({{kPdf, V(3.0)}}));
  const auto shown = notices_in(follow(cli, upload(cli, workbook_bytes(rows), "r.xlsx")));
  std::vector<ShownNotice> expected = {{"warning", "Import complete: 1 created, 0 updated, 0 skipped, 7 errors."}};
  // The heading is sheet row 1, so the row made with i = 0 is reported as row 2.
  for (int i = 0; i < 5; ++i) {
    expected.push_back(
        {"error", "Row " + std::to_string(i + 2) + ": PDF number is not a number: 'A-" + std::to_string(i) + "'"});
  }
  // Seven errors less the five listed leave two.
  expected.push_back({"warning", "And 2 more errors."});
  EXPECT_EQ(shown, expected);
}

// The summary counts a row with a blanked date or amount as created; one warning after the
// import's own notices says which cells were lost, the first ten of them.
TEST(ImportHttp, UnreadableCellsAreNamedInOneWarning) {
  TestServer server;
  auto cli = server.client();
  // The three escaped bytes are the euro sign in UTF-8.
  const std::string iva = "IVA (\xE2\x82\xAC)";
  std::string long_text;
  // Thirty two-byte characters make 60 bytes. The notice keeps the first 40, which are 20 whole
  // characters, and then adds an ellipsis.
  for (int i = 0; i < 30; ++i) long_text += "\xC3\xB1";
  std::vector<WorkbookRow> rows = {
      register_heading_row(), register_row({{kPdf, V(1.0)}, {"FECH. FACT", V("31/02/2024")}, {iva, V(long_text)}})};
  // The first data row loses two cells and these ten rows lose one each: 12 in all, of which ten
  // are listed and two are counted.
  for (int i = 2; i <= 11; ++i) {
    rows.push_back(register_row({{kPdf, V(static_cast<double>(i))}, {iva, V("x" + std::to_string(i))}}));
  }
  std::string listed =
      "row 2, FECH. FACT: '31/02/2024'; row 2, " + iva + ": '" + long_text.substr(0, 40) + "\xE2\x80\xA6'";
  // Eight entries follow the two of the first row, which makes ten. PDF number i stands on sheet
  // row i + 1, below the heading.
  for (int i = 2; i <= 9; ++i)
    listed += "; row " + std::to_string(i + 1) + ", " + iva + ": 'x" + std::to_string(i) + "'";
  const auto shown = notices_in(follow(cli, upload(cli, workbook_bytes(rows), "r.xlsx")));
  EXPECT_EQ(shown, (std::vector<ShownNotice>{
                       {"success", "Import complete: 11 created, 0 updated, 0 skipped, 0 errors."},
                       {"warning", "Cells left empty because they could not be read: " + listed + "; and 2 more."}}));

  // With nothing lost there is no warning.
  const auto clean =
      notices_in(follow(cli, upload(cli, workbook_bytes({rows[0], register_row({{kPdf, V(1.0)}})}), "r.xlsx")));
  // The one notice is the summary.
  EXPECT_EQ(clean.size(), 1u);
}

// A lone surrogate escaped in a cell, or a reason quoting accented text, once broke the notice
// cookie after the rows were committed.
TEST(ImportHttp, TextThatIsNoUtf8NeverBreaksTheAnswer) {
  TestServer server;
  auto cli = server.client();
  using testing::sheet_with_rows;
  using testing::workbook_parts;
  // An inline string keeps its text in the sheet's own XML, so the escape in the test row reaches
  // the importer exactly as written.
  auto text_cell = [](const std::string& t) { return "<c t=\"inlineStr\"><is><t>" + t + "</t></is></c>"; };
  const std::string heading = "<row>" + text_cell(kPdf) + text_cell("EMPRESA") + "</row>";
  std::string accents;
  // Fifty two-byte characters follow the 1 in a numeric cell, so the PDF number is unreadable and
  // the error has to quote accented text.
  for (int i = 0; i < 50; ++i) accents += "\xC3\xA9";
  TempDir dir;
  // _xD800_ is the workbook escape for half of a surrogate pair, which has no UTF-8 form. That row
  // is still imported, hence success; the second row fails, hence warning.
  const std::pair<std::string, std::string> files[] = {
      {"<row><c><v>1</v></c>" + text_cell("Acme _xD800_") + "</row>", "success"},
      {"<row><c><v>1" + accents + "</v></c></row>", "warning"},
  };
  for (const auto& [row, category] : files) {
    SCOPED_TRACE(category);
    testing::write_zip(dir.file("f.xlsx"), workbook_parts(sheet_with_rows(heading + row)));
    auto res = upload(cli, read_bytes(dir.file("f.xlsx")), "r.xlsx");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 302);
    const auto shown = notices_in(follow(cli, res));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].category, category);
  }
  Session s = server.session(SessionIntent::kRead);
  // The lone surrogate is stored as U+FFFD, the replacement character. The second file's row was
  // rejected, so it did not overwrite this invoice.
  EXPECT_EQ(invoices::find_by_pdf_number(s, 1)->company_name, "Acme \xEF\xBF\xBD");
}

// Blocks until `predicate` holds; fails the test after a generous while (a hung import).
template <class Predicate>
void await(Predicate predicate) {
  // 6000 rounds of 10 ms give the condition about a minute.
  for (int i = 0; i < 6000 && !predicate(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Asked once more, because the loop also ends when its rounds run out.
  ASSERT_TRUE(predicate());
}

// Two imports run at once; the next ones, up to the queue's bound, wait their turn while the pages answer; beyond that
// an upload is turned away at once with a notice.
TEST(ImportHttp, AtMostTwoImportsRunAndTheRestWaitTheirTurn) {
  TestServer server;
  // The server's imports take their turns from this same object, so holding both slots here stalls
  // every upload.
  ImportSlots& slots = spreadsheet_import_slots();
  auto first = slots.acquire();
  auto second = slots.acquire();
  ASSERT_TRUE(first && second);

  constexpr int kWaiting = static_cast<int>(kSpreadsheetImportsWaiting);
  // Sized before the threads start: each thread writes its own element, so no lock is needed as
  // long as the vector does not grow.
  std::vector<std::string> summaries(kWaiting);
  std::vector<std::thread> uploads;
  for (int u = 0; u < kWaiting; ++u) {
    // `u` is captured by value because the loop goes on changing it. What is captured by reference
    // outlives the threads, which are joined below.
    uploads.emplace_back([&, u] {
      auto cli = server.client();
      const std::string bytes = workbook_bytes({register_heading_row(), register_row({{kPdf, V(u + 1.0)}})});
      const auto shown = notices_in(follow(cli, upload(cli, bytes, "r.xlsx")));
      summaries[u] = shown.empty() ? "" : shown[0].message;
    });
  }
  // The queue must be full first, or the next upload would find a place in it instead of being
  // refused.
  await([&] { return slots.waiting() == kSpreadsheetImportsWaiting; });
  auto cli = server.client();
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(invoice_count(server), 0);

  // This call returns only because the upload is turned away. Had it been queued it would wait for
  // a slot that this very thread releases further down.
  const auto refused = notices_in(
      follow(cli, upload(cli, workbook_bytes({register_heading_row(), register_row({{kPdf, V(9.0)}})}), "r.xlsx")));
  EXPECT_EQ(refused,
            (std::vector<ShownNotice>{
                {"error", "Too many spreadsheet imports are running at once; please try again in a moment."}}));

  // `second` is still held, so all the waiting uploads have to pass through this one slot.
  first->release();
  await([&] { return slots.waiting() == 0; });
  // At most one import beside the slot still held here.
  EXPECT_LE(slots.running(), 2u);
  second->release();
  for (auto& t : uploads) t.join();
  for (const auto& s : summaries) EXPECT_EQ(s, "Import complete: 1 created, 0 updated, 0 skipped, 0 errors.");
  EXPECT_EQ(invoice_count(server), kWaiting);
  // The slots outlast this server, so one left taken would be missing in later tests of the same
  // process.
  EXPECT_EQ(slots.running(), 0u);
  EXPECT_TRUE(upload_folder_files(server).empty());
}

// Every file is sent under an accepted name, so each one gets past the name check and fails only
// when it is read. The dashboard request after each file shows that the server is still answering.
TEST(ImportHttp, BadFilesGiveANoticeAndTheServerKeepsServing) {
  TestServer server;
  auto cli = server.client();
  // One case sends only the first half, which cuts off the directory that a ZIP file keeps at its
  // end.
  const std::string good = workbook_bytes({register_heading_row(), register_row({{kPdf, V(1.0)}})});
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"text", "nº pdf;EMPRESA\n1;Acme\n"},
      {"empty", ""},
      {"half a workbook", good.substr(0, good.size() / 2)},
      {"encrypted", read_bytes(fixture("encrypted.xlsx"))},
      {"crashes the XLS decoder", read_bytes(fixture("xls_decoder_crash.xls"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shown = notices_in(follow(cli, upload(cli, c.bytes, "registro.xlsx")));
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0], (ShownNotice{"warning", "Import complete: 0 created, 0 updated, 0 skipped, 1 errors."}));
    EXPECT_EQ(shown[1].category, "error");
    // rfind with position 0 matches only at the start, so this tests the prefix.
    EXPECT_EQ(shown[1].message.rfind("Could not read Excel: ", 0), 0u) << shown[1].message;
    auto dashboard = cli.Get("/");
    ASSERT_TRUE(dashboard);
    EXPECT_EQ(dashboard->status, 200);
  }
  EXPECT_EQ(invoice_count(server), 0);
  EXPECT_TRUE(upload_folder_files(server).empty());
}

TEST(ImportHttp, AFileWhoseCommitFailsIsShownAsAFailureAndClaimsNothing) {
  TestServer server;
  auto cli = server.client();
  {
    // Every row is written and the commit is refused, as on a full disk.
    Session s = server.session();
    // A deferred foreign key is checked at commit and not at the insert, so the rows go in without
    // complaint.
    s.write().exec(
        "CREATE TABLE commit_trap (invoice_id INTEGER REFERENCES invoices (id) DEFERRABLE INITIALLY "
        "DEFERRED)");
    // No invoice has the id -1, so each inserted invoice leaves a reference that makes the commit
    // fail.
    s.write().exec("CREATE TRIGGER trap AFTER INSERT ON invoices BEGIN INSERT INTO commit_trap VALUES (-1); END");
    s.commit();
  }
  const std::string bytes =
      workbook_bytes({register_heading_row(), register_row({{kPdf, V(1.0)}, {"FECH. FACT", V("31/02/2024")}}),
                      register_row({{kPdf, V(2.0)}})});
  // The failure is the only notice. Neither a count of created rows nor a warning about the
  // impossible date 31/02/2024 may appear, since nothing was kept.
  EXPECT_EQ(notices_in(follow(cli, upload(cli, bytes, "registro.xlsx"))),
            (std::vector<ShownNotice>{
                {"error", "Import failed, nothing was saved (DB commit failed: FOREIGN KEY constraint failed)."}}));
  EXPECT_EQ(invoice_count(server), 0);
}

TEST(ImportHttp, SimultaneousImportsNeverShareATemporaryFile) {
  TestServer server;
  constexpr int kUploads = 4;
  constexpr int kRows = 300;
  std::vector<std::string> files;
  for (int u = 0; u < kUploads; ++u) {
    std::vector<WorkbookRow> rows = {register_heading_row()};
    // Numbers run from u * 1000, for example 2000 to 2299 for u = 2. With fewer than 1000 rows per
    // file no two uploads touch the same invoice, so all rows count as created.
    for (int r = 0; r < kRows; ++r) {
      rows.push_back(
          register_row({{kPdf, V(static_cast<double>(u * 1000 + r))}, {"EMPRESA", V("U" + std::to_string(u))}}));
    }
    files.push_back(workbook_bytes(rows));
  }
  std::vector<std::string> summaries(kUploads);
  std::vector<std::thread> threads;
  // Only two imports run at a time, so the queue must have room for the other two; a refused
  // upload would show another message as its summary.
  for (int u = 0; u < kUploads; ++u) {
    threads.emplace_back([&, u] {
      auto cli = server.client();
      auto shown = notices_in(follow(cli, upload(cli, files[u], "r" + std::to_string(u) + ".xlsx")));
      summaries[u] = shown.empty() ? "" : shown[0].message;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : summaries) EXPECT_EQ(s, "Import complete: 300 created, 0 updated, 0 skipped, 0 errors.");
  EXPECT_EQ(invoice_count(server), kUploads * kRows);
  Session s = server.session(SessionIntent::kRead);
  for (int u = 0; u < kUploads; ++u) {
    // The eighth row of each file must carry that file's own company. Another name here would mean
    // that one upload had read another's data.
    EXPECT_EQ(invoices::find_by_pdf_number(s, u * 1000 + 7)->company_name, "U" + std::to_string(u));
  }
  EXPECT_TRUE(upload_folder_files(server).empty());
}

TEST(ListHttp, SearchesThreeColumnsAndPagesByFifty) {
  TestServer server;
  {
    Session s = server.session();
    // Invoices 1 to 3 hold "acme" in the three searched columns and in different case. Invoices 4
    // and 5 hold it in the VAT number and the file name, where a search must not find it.
    for (int i = 1; i <= 60; ++i) {
      Invoice inv;
      inv.pdf_number = i;
      inv.company_name = i == 1 ? "ACME S.L." : "Company " + std::to_string(i);
      inv.invoice_number = i == 2 ? "acme-7" : "F-" + std::to_string(i);
      inv.project_name = i == 3 ? "Obra Acme" : "Obra";
      inv.vat_number = i == 4 ? "ACME123" : "B1";
      inv.pdf_filename = i == 5 ? "5_acme.pdf" : std::to_string(i) + ".pdf";
      invoices::insert(s, inv);
    }
    // The server reads through sessions of its own, which see these rows only once they are
    // committed.
    s.commit();
  }
  auto cli = server.client();
  struct Case {
    std::string query;
    std::vector<std::string> first;  // leading PDF numbers shown
    std::size_t rows;
  };
  // Sixty invoices fill one page of 50 and one of 10. A page past the end is an empty list, while
  // page 0 or a page that is no number shows the first one.
  const std::vector<Case> cases = {
      {"", {"60", "59"}, 50},    {"?page=2", {"10", "9"}, 10},          {"?page=99", {}, 0}, {"?page=0", {"60"}, 50},
      {"?page=x", {"60"}, 50},   {"?q=%20acme%20", {"3", "2", "1"}, 3},  // company, invoice number, project; not CIF or
                                                                         // file name
      {"?q=acme&page=2", {}, 0},
      {"?page=2000000000", {}, 0},
      {"?q=%C2%A0acme%E3%80%80", {"3", "2", "1"}, 3},  // no-break and ideographic spaces trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = cli.Get("/invoices/" + c.query);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const auto rows = listed(res->body);
    EXPECT_EQ(rows.size(), c.rows);
    // The second bound keeps the index valid when fewer rows came back than expected.
    for (std::size_t i = 0; i < c.first.size() && i < rows.size(); ++i) EXPECT_EQ(rows[i], c.first[i]);
  }
  // The form posts the register to the import route as excel_file; the search box keeps q.
  auto page = cli.Get("/invoices/?q=acme");
  EXPECT_NE(page->body.find(R"(action="/invoices/import-excel")"), std::string::npos);
  EXPECT_NE(page->body.find(R"(name="excel_file")"), std::string::npos);
  EXPECT_NE(page->body.find(R"(name="q" value="acme")"), std::string::npos);
  auto first = cli.Get("/invoices/");
  // Sixty rows do not fit on one page, so the first page has to link to the second.
  EXPECT_NE(first->body.find(R"(href="/invoices/?page=2")"), std::string::npos);
}

}  // namespace
}  // namespace fenra
