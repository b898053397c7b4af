// The upload endpoint and the import page driven over real HTTP.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "app/db/database.hpp"
#include "app/models/app_setting.hpp"
#include "app/models/bank_template.hpp"
#include "app/models/bank_transaction.hpp"
#include "app/models/invoice.hpp"
#include "app/models/invoice_text.hpp"
#include "support/a_pdf_support.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_bytes;
using testing::TestServer;

// Read once, on first use, and shared by reference until the program ends. The initialisation of a
// local static is thread-safe, which the test with several clients needs, as its threads call this
// at the same time.
const std::string& digital_pdf() {
  static const std::string bytes = read_bytes(testing::pdf_fixture("digital_invoice.pdf"));
  return bytes;
}

// The endpoint looks for its files under the field "files". The check of the ending minds letter
// case, so "B.PDF" is sent as application/octet-stream; the tests still expect it to be taken as a
// PDF, so the name must decide and not the declared type.
httplib::MultipartFormData part(const std::string& filename, const std::string& content) {
  return {"files", content, filename, filename.ends_with(".pdf") ? "application/pdf" : "application/octet-stream"};
}

httplib::Result post_upload(TestServer& server, const httplib::MultipartFormDataItems& items) {
  return server.client().Post("/import/upload", items);
}

// There is no commit here, unlike in seed_bank: callers count on set() alone to make the value
// visible to the server's next request.
void store_setting(TestServer& server, const std::string& key, const std::string& value) {
  Session s = server.session();
  AppSetting::set(s, key, value);
}

// Gives the server a storage subfolder of its own, so a test can count the files in it and find
// only what the uploads put there. The scratch folder belongs to the caller and must outlive the
// requests.
fs::path use_storage(TestServer& server, const testing::ScratchDir& scratch) {
  const fs::path storage = scratch.path() / "storage";
  fs::create_directories(storage);
  store_setting(server, "pdf_storage_folder", storage.string());
  return storage;
}

TEST(UploadHttp, ARequestWithoutFilesIsRefused) {
  TestServer server;
  // In the last row a good PDF follows a nameless file, and the request is refused as a whole: the
  // first file decides.
  const std::vector<std::pair<const char*, httplib::MultipartFormDataItems>> cases = {
      {"only a template id", {{"template_id", "3", "", ""}}},
      {"files under another field", {{"file", "x", "a.pdf", "application/pdf"}}},
      {"first file without a name", {part("", "x"), part("a.pdf", "y")}},
  };
  for (const auto& [what, items] : cases) {
    SCOPED_TRACE(what);
    auto res = post_upload(server, items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, R"({"error":"No files received."})");
  }
  // A form that isn't multipart at all gets the same answer as a multipart one without files.
  auto form = server.client().Post("/import/upload", "template_id=3", "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 400);
  EXPECT_EQ(form->body, R"({"error":"No files received."})");
}

// Compared word for word with the answer, so a new file type in the server's message has to be
// added here too.
const std::string kUnsupported =
    "Unsupported file type. Invoices: .pdf, or an e-invoice in XML (.xml, .xsig). Bank statements: .xlsx, .xls, "
    ".csv, or a Norma 43, CAMT (.xml or .zip), OFX/QFX, MT940 or QIF file.";

// Statements first, then PDFs, then the refusals, each group in upload order.
TEST(UploadHttp, ResultsComeInTheOrderOfTheirKindsAndOfTheUpload) {
  TestServer server;
  testing::ScratchDir scratch;
  const fs::path storage = use_storage(server, scratch);
  // The setting holds the next number to hand out, not the last one used: the two PDFs below
  // become 41 and 42.
  store_setting(server, "next_pdf_id", "41");
  // The kinds are mixed on purpose, so the grouping shows in the order of the results. The
  // template id "abc" is no number, and the upload is still expected to go through.
  auto res = post_upload(server, {part("a.pdf", digital_pdf()),
                                  part("statement.csv", "Fecha,Concepto,Importe\n"),
                                  part("notes.txt", "hello"),
                                  part("dir/B.PDF", digital_pdf()),
                                  part("march.XLSX", "PK"),
                                  part("old.xls", "x"),
                                  part("archive.pdf.zip", "x"),
                                  part("na\xefve.txt", "x"),
                                  {"template_id", "abc", "", ""}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json results = json::parse(res->body).at("results");
  std::vector<std::string> order;
  // For a stored PDF "filename" is the new name, such as 41_a.pdf, so the name as sent is taken
  // from "original_name". Refusals have only "filename", hence the fallback.
  for (const auto& r : results) order.push_back(r.value("original_name", r.value("filename", "")));
  // In the last name the byte EF opens a three-byte UTF-8 character that the "v" after it doesn't
  // continue. JSON text must be valid UTF-8, so the byte comes back as the replacement character,
  // EF BF BD.
  EXPECT_EQ(order, (std::vector<std::string>{"statement.csv", "march.XLSX", "old.xls", "a.pdf", "dir/B.PDF",
                                             "notes.txt", "archive.pdf.zip", "na\xef\xbf\xbdve.txt"}));
  // A statement of headings only is read and stored as it is: nothing to import.
  EXPECT_EQ(results[0]["type"], "bank");
  EXPECT_EQ(results[0]["status"], "ok");
  EXPECT_EQ(results[0]["message"], "0 movements imported, 0 duplicates skipped.");
  // An unreadable workbook is a warning on its own line, with nothing stored; the other files go on.
  for (const int i : {1, 2}) {
    EXPECT_EQ(results[i]["status"], "warning");
    EXPECT_EQ(results[i]["created"], 0);
    EXPECT_FALSE(results[i]["errors"].empty());
  }
  EXPECT_EQ(results[3]["status"], "ok");
  EXPECT_EQ(results[3]["filename"], "41_a.pdf");
  // The folder sent with the name is dropped, and the letter case of the ending is kept:
  // "dir/B.PDF" becomes "42_B.PDF".
  EXPECT_EQ(results[4]["filename"], "42_B.PDF");
  // The whole object is compared, so a refusal may carry no other key, such as a number or an
  // invoice.
  EXPECT_EQ(results[5], json({{"filename", "notes.txt"},
                              {"status", "error"},
                              {"message", kUnsupported}}));
  // The message does list .zip, but this archive holds just an "x" and no statement, so it is
  // refused like any other unknown file.
  EXPECT_EQ(results[6]["message"], kUnsupported);

  // The link of each PDF result leads to its invoice.
  Session s = server.session(SessionIntent::kRead);
  EXPECT_EQ(results[3]["invoice_id"], invoices::find_by_pdf_number(s, 41)->id);
  const Date today = Date::today_local();
  // PDFs are filed by the day of the upload as year, then month in two digits: in March 2024 this
  // one would lie in 2024/03 under the storage folder. The zero is put in front by hand for months
  // below 10.
  EXPECT_EQ(results[4]["stored_at"], (storage / std::to_string(today.year()) /
                                      ((today.month() < 10 ? "0" : "") + std::to_string(today.month())) / "42_B.PDF")
                                         .string());
}

// What the PDF says is searched with the invoice: kept by intake, replaced when it is read again,
// gone with the invoice; its file is sent whole.
TEST(UploadHttp, TheSearchFindsWhatTheUploadedPdfSays) {
  TestServer server;
  testing::ScratchDir scratch;
  use_storage(server, scratch);
  auto res = post_upload(server, {part("a.pdf", digital_pdf())});
  ASSERT_TRUE(res);
  const json results = json::parse(res->body).at("results");
  ASSERT_EQ(results[0]["status"], "ok") << res->body;
  const std::int64_t id = results[0]["invoice_id"].get<std::int64_t>();
  // The invoice's row on the list page carries its id in this attribute. Finding the row, rather
  // than the searched word, matters because the page may repeat the query itself.
  const std::string row = "data-id=\"" + std::to_string(id) + "\"";
  auto shown = [&](const std::string& q) {
    auto page = server.client().Get("/?q=" + q);
    return page && page->status == 200 && page->body.find(row) != std::string::npos;
  };
  // "imponible" is printed only on the PDF; the total and the VAT in the spellings people use.
  for (const char* q : {"imponible", "IMPONIBLE", "1210", "1.210,00", "210,00"}) {
    SCOPED_TRACE(q);
    EXPECT_TRUE(shown(q));
  }
  // The word isn't in the PDF. This first miss gives the later hit and the miss after it their
  // meaning.
  EXPECT_FALSE(shown("calderas"));

  auto pdf = server.client().Get("/invoices/api/" + std::to_string(id) + "/pdf");
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf->status, 200);
  EXPECT_EQ(pdf->body, digital_pdf());
  EXPECT_EQ(pdf->get_header_value("Content-Type"), "application/pdf");
  EXPECT_EQ(pdf->get_header_value("Content-Length"), std::to_string(digital_pdf().size()));

  {
    // The session is closed at the end of this block, after the commit, so the requests that
    // follow find the new text.
    Session s = server.session();
    invoice_texts::put(s, id, "calderas");
    s.commit();
  }
  EXPECT_TRUE(shown("calderas"));
  auto again = server.client().Post("/invoices/api/" + std::to_string(id) + "/read-again", "{}", "application/json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  // Reading again takes the text from the stored file: the word put in by hand is gone, and the
  // PDF's own words are still found.
  EXPECT_FALSE(shown("calderas"));
  EXPECT_TRUE(shown("imponible"));

  auto progress = server.client().Get("/api/text-index");
  ASSERT_TRUE(progress);
  // The counter stands at 0 done of 1 although the search has just found the text: what intake and
  // the second reading keep is not counted as done here.
  EXPECT_EQ(json::parse(progress->body), json({{"done", 0}, {"total", 1}, {"running", false}}));

  auto gone = server.client().Delete("/invoices/api/" + std::to_string(id));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 200) << gone->body;
  Session s = server.session(SessionIntent::kRead);
  EXPECT_FALSE(invoice_texts::get(s, id));
}

// Eight clients each send ten PDFs at the same moment: every PDF gets its own number, in each
// client's upload order, its invoice and its whole file, and no temporary file remains.
TEST(UploadHttp, ConcurrentUploadsNeverShareANumber) {
  TestServer server;
  testing::ScratchDir scratch;
  const fs::path storage = use_storage(server, scratch);
  constexpr int kClients = 8;
  constexpr int kFiles = 10;

  // Sized before the threads start, so each thread writes to its own element and no lock is
  // needed. An element stays null if its upload fails; the size check after the join then sees 0
  // results instead of 10.
  std::vector<json> answers(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop goes on changing it while the threads run. The rest
    // is captured by reference and outlives them, as they are joined below.
    clients.emplace_back([&, c] {
      httplib::MultipartFormDataItems items;
      for (int f = 0; f < kFiles; ++f) {
        // Each file differs by a trailing comment, so a mixed-up file would be noticed.
        items.push_back(part("c" + std::to_string(c) + "_f" + std::to_string(f) + ".pdf",
                             digital_pdf() + "%c" + std::to_string(c) + "f" + std::to_string(f) + "\n"));
      }
      auto res = post_upload(server, items);
      if (res && res->status == 200) answers[c] = json::parse(res->body);
    });
  }
  // The answers may be read only after this point, and a thread still joinable when its object is
  // destroyed would end the program.
  for (auto& t : clients) t.join();

  std::set<std::int64_t> numbers;
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    ASSERT_EQ(answers[c]["results"].size(), static_cast<std::size_t>(kFiles));
    // Numbers start at 1, so 0 lets the first one pass.
    std::int64_t previous = 0;
    for (int f = 0; f < kFiles; ++f) {
      const json& r = answers[c]["results"][f];
      ASSERT_EQ(r["status"], "ok") << r.dump();
      const std::int64_t n = r["pdf_number"];
      // Rising is enough. The numbers need not be consecutive, since another client may take some
      // in between.
      EXPECT_GT(n, previous);
      previous = n;
      numbers.insert(n);
      // Built by the same formula as the upload: file 7 of client 3 ends in "%c3f7" and a newline.
      // A percent sign opens a comment in a PDF, so the addition leaves the document readable.
      const std::string expected = digital_pdf() + "%c" + std::to_string(c) + "f" + std::to_string(f) + "\n";
      EXPECT_EQ(read_bytes(r["stored_at"].get<std::string>()), expected);
    }
  }
  // 8 clients with 10 files each make 80. Eighty different whole numbers with 1 as the lowest and
  // 80 as the highest can only be 1 to 80, so this also proves that none was skipped.
  EXPECT_EQ(numbers.size(), 80u);
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 80);

  Session s = server.session(SessionIntent::kRead);
  EXPECT_EQ(s.read().execAndGet("SELECT COUNT(DISTINCT pdf_number) FROM invoices").getInt64(), 80);
  EXPECT_EQ(AppSetting::get(s, "next_pdf_id"), "81");
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(storage)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // A temporary file left behind shows here by its other ending, or in the total below if it
    // ends in .pdf.
    EXPECT_TRUE(e.path().extension() == ".pdf") << e.path();
  }
  EXPECT_EQ(files, 80u);
}

// Seven movements whose states add up to the counts the page should show: two unmatched, two
// matched (one "auto" and one "manual"), and one each of ambiguous, no candidate and dismissed.
// The templates go in unsorted, with the default second, so the order on the page can't come from
// the order of insertion.
void seed_bank(TestServer& server) {
  Session s = server.session();
  const char* statuses[] = {"unmatched", "unmatched", "auto", "manual", "ambiguous", "no_candidate", "dismissed"};
  int i = 0;
  for (const char* status : statuses) {
    BankTransaction t;
    t.reason = "Movement " + std::to_string(++i);
    // i was raised in the line for the reason, so the third movement is "Movement 3" with 3.00 and
    // an original amount of -3.00.
    t.amount = Money::from_cents(100 * i);
    t.original_amount = Money::from_cents(-100 * i);
    t.match_status = status;
    bank_transactions::insert(s, t);
  }
  for (const auto& [name, is_default] : std::vector<std::pair<std::string, bool>>{
           {"banco local", false}, {"Zeta Bank", true}, {"Alfa", false}, {"alfa", false}}) {
    BankTemplate t;
    t.name = name;
    t.column_mapping = "{\"0\": \"value_date\", \"1\": \"amount\"}";
    t.is_default = is_default;
    bank_templates::insert(s, t);
  }
  s.commit();
}

TEST(ImportPageHttp, ShowsTheCountsAndOffersTheDefaultTemplateFirst) {
  TestServer server;
  seed_bank(server);

  auto stats = server.client().Get("/import/bank-stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->status, 200);
  // Compared as text, so the order of the keys counts too. It isn't alphabetical, and going
  // through a plain json object would sort it.
  EXPECT_EQ(stats->body, R"({"bank_count":7,"bank_unmatched":2,"bank_matched":2,"bank_ambiguous":1,"bank_no_cand":1,"bank_dismissed":1})");

  auto page = server.client().Get("/import/");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  const std::string& html = page->body;
  // Reads the text of the element marked with this key. The key goes into the pattern unescaped,
  // which works because the keys are letters and underscores. A missing element gives a text of
  // its own, distinct from an empty one.
  auto count = [&](const std::string& key) {
    std::smatch m;
    return std::regex_search(html, m, std::regex("data-count=\"" + key + "\">([^<]*)<")) ? m[1].str() : "<none>";
  };
  EXPECT_EQ(count("bank_count"), "7");
  EXPECT_EQ(count("bank_unmatched"), "2");
  EXPECT_EQ(count("bank_matched"), "2");
  EXPECT_EQ(count("bank_ambiguous"), "1");
  EXPECT_EQ(count("bank_no_cand"), "1");

  // The default first and chosen; the others by name in byte order, capitals first.
  std::vector<std::string> options;
  // The groups are the id, the selected mark and the label. The id may be empty, as it is for
  // automatic recognition.
  static const std::regex option("<option value=\"(\\d*)\"( selected)?>([^<]*)</option>");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), option); it != std::sregex_iterator(); ++it) {
    options.push_back((*it)[3].str() + ((*it)[2].matched ? " *" : ""));
  }
  // The star marks the selected option. By bytes "A" (0x41) comes before "a" (0x61) and that
  // before "b" (0x62), so "Alfa" and "alfa" have a fixed order although they differ only in case.
  EXPECT_EQ(options, (std::vector<std::string>{"Zeta Bank (default) *", "Automatic, by the headings", "Alfa", "alfa",
                                               "banco local"}));

  EXPECT_NE(html.find("id=\"reconciliation\""), std::string::npos);
  EXPECT_NE(html.find("<a href=\"/import/\" aria-current=\"page\">Import &amp; Bank</a>"), std::string::npos);
  // Without a storage folder the page says so before anything is dropped.
  EXPECT_NE(html.find("id=\"storage-warning\""), std::string::npos);

  // The settings page's mention of the import page is a link now.
  auto settings = server.client().Get("/settings/");
  ASSERT_TRUE(settings);
  EXPECT_NE(settings->body.find("<a href=\"/import/\">Import &amp; Bank page</a>"), std::string::npos);
}

TEST(ImportPageHttp, AnEmptyDatabaseShowsZeroCountsAndOnlyAutomaticRecognition) {
  TestServer server;
  testing::ScratchDir scratch;
  use_storage(server, scratch);
  auto stats = server.client().Get("/import/bank-stats");
  ASSERT_TRUE(stats);
  // Parsed before comparing, so only the keys and values matter here, not their order.
  EXPECT_EQ(
      json::parse(stats->body),
      json({{"bank_count", 0},
            {"bank_unmatched", 0},
            {"bank_matched", 0},
            {"bank_ambiguous", 0},
            {"bank_no_cand", 0},
            {"bank_dismissed", 0}}));
  auto page = server.client().Get("/import/");
  ASSERT_TRUE(page);
  // use_storage has set the folder, so the warning that the test before expects must be gone.
  EXPECT_EQ(page->body.find("id=\"storage-warning\""), std::string::npos);
  EXPECT_NE(page->body.find("<option value=\"\">Automatic, by the headings</option>"), std::string::npos);
  // The first row of a new table gets id 1, so a template offered here by mistake would show with
  // this value.
  EXPECT_EQ(page->body.find("<option value=\"1"), std::string::npos);
}

// Takes the results out of an upload's answer. ASSERT works only in functions returning void, so a
// lost connection is recorded with EXPECT and an empty list returned, which the callers' size
// checks then catch.
json results_of(const httplib::Result& res) {
  EXPECT_TRUE(res);
  if (!res) return json::array();
  EXPECT_EQ(res->status, 200) << res->body;
  return json::parse(res->body).at("results");
}

// Opens a new read session on each call, so the count includes what the requests before it have
// committed.
std::int64_t movement_count(TestServer& server) {
  Session s = server.session(SessionIntent::kRead);
  return s.read().execAndGet("SELECT COUNT(*) FROM bank_transactions").getInt64();
}

// The mapping is a JSON object from column index, counted from 0, to field, and the headings are a
// JSON array in column order. insert fills in the id, which the tests send back as "template_id".
std::int64_t add_template(TestServer& server, const std::string& name, const std::string& mapping,
                          const std::string& headings, bool is_default = false) {
  Session s = server.session();
  BankTemplate t;
  t.name = name;
  t.column_mapping = mapping;
  t.original_headers = headings;
  t.is_default = is_default;
  bank_templates::insert(s, t);
  s.commit();
  return t.id;
}

// A statement read with the template of another bank (the default one, chosen for the whole drop)
// would go in as new movements of wrong columns beside the ones already imported. Its headings
// differ from the template's, so nothing is stored until the user sends it again confirming that
// template; a statement with the template's own headings needs no confirmation.
TEST(UploadHttp, AStatementWhoseHeadingsAreNotTheTemplatesWaitsForConfirmation) {
  TestServer server;
  std::string statement = "Fecha;Concepto;Importe\n";
  // Day 3 gives "03/03/2024;Recibo 3;-13,00". The zero and the 1 are fixed text, so the days must
  // stay below 10.
  for (int day = 1; day <= 6; ++day)
    statement +=
        "0" + std::to_string(day) + "/03/2024;Recibo " + std::to_string(day) + ";-1" + std::to_string(day) + ",00\n";
  auto first = results_of(post_upload(server, {part("extracto.csv", statement)}));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["message"], "6 movements imported, 0 duplicates skipped.");

  // Against the statement this mapping is shifted: column 0, the date, would be read as the
  // reason, and column 1, the concept, as the date.
  const std::int64_t other = add_template(server, "Otro banco", R"({"0": "reason", "1": "value_date", "2": "amount"})",
                                          R"(["Concepto", "F. Valor", "Importe"])", true);
  const std::string id = std::to_string(other);
  auto refused = results_of(post_upload(server, {part("extracto.csv", statement), {"template_id", id, "", ""}}));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["status"], "warning");
  EXPECT_EQ(refused[0]["created"], 0);
  EXPECT_EQ(refused[0]["message"],
            "Nothing was imported: the headings of this file are not those of the template \"Otro banco\".");
  EXPECT_EQ(refused[0]["template_mismatch"], json({{"template_id", other},
                                                   {"template_name", "Otro banco"},
                                                   {"expected", {"Concepto", "F. Valor", "Importe"}},
                                                   {"found", {"Fecha", "Concepto", "Importe"}}}));
  EXPECT_EQ(movement_count(server), 6);

  // A confirmation of another template, or without the template, confirms nothing.
  for (const auto& extra : std::vector<httplib::MultipartFormDataItems>{
           {{"template_id", id, "", ""}, {"confirm_template", std::to_string(other + 1), "", ""}},
           {{"confirm_template", id, "", ""}}}) {
    // The fields stand before the file here and after it in the uploads above: the order of the
    // parts must not matter.
    httplib::MultipartFormDataItems items = extra;
    items.push_back(part("extracto.csv", statement));
    auto again = results_of(post_upload(server, items));
    EXPECT_EQ(again[0]["created"], 0);
  }
  EXPECT_EQ(movement_count(server), 6);

  // Confirmed: read with the template, as the user asked.
  auto confirmed = results_of(post_upload(
      server, {part("extracto.csv", statement), {"template_id", id, "", ""}, {"confirm_template", id, "", ""}}));
  EXPECT_FALSE(confirmed[0].contains("template_mismatch"));
  // The same six lines go in once more. Read with other columns they don't match the movements
  // already stored, so none is skipped as a duplicate, and the total rises from 6 to 12.
  EXPECT_EQ(confirmed[0]["created"], 6);
  EXPECT_EQ(movement_count(server), 12);

  // The template's own headings, written in other letter case and with a colon, need no confirmation.
  const std::int64_t own = add_template(server, "Propio", R"({"0": "value_date", "1": "reason", "2": "amount"})",
                                        R"(["Fecha", "Concepto", "Importe", ""])");
  // The template also ends in an empty fourth heading that the file lacks; this must not count as
  // a difference either.
  const std::string later = "FECHA;Concepto:;importe\n07/03/2024;Recibo 7;-17,00\n";
  auto matched =
      results_of(post_upload(server, {part("later.csv", later), {"template_id", std::to_string(own), "", ""}}));
  EXPECT_EQ(matched[0]["status"], "ok") << matched[0].dump();
  EXPECT_EQ(matched[0]["created"], 1);
}

// The import page's list of imported statements, and the undoing of one import: refused while a
// movement of it pays an invoice, otherwise all its movements go and its archived copy stays.
TEST(ImportedStatementsHttp, ListedAndDeletedUnlessLinkedToAnInvoice) {
  TestServer server;
  testing::ScratchDir scratch;
  use_storage(server, scratch);
  const std::string march = "Fecha;Concepto;Importe\n01/03/2024;Luz;-40,00\n15/03/2024;Agua;-20,00\n";
  const std::string april = "Fecha;Concepto;Importe\n02/04/2024;Luz;-41,00\n";
  auto uploaded = results_of(post_upload(server, {part("extracto.csv", march)}));
  // The second answer's only result is appended, so March is at index 0 and April at 1. Both files
  // have the same name, and the "(2)" that April gets is what tells the two imports apart when one
  // is deleted.
  uploaded.push_back(results_of(post_upload(server, {part("extracto.csv", april)}))[0]);
  ASSERT_EQ(uploaded[1]["import_batch"], "extracto (2).csv");
  const std::string april_copy = uploaded[1]["archived_to"];

  auto listed = server.client().Get("/import/statements");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200);
  const json statements = json::parse(listed->body).at("statements");
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(statements[0]["import_batch"], "extracto (2).csv");  // the latest first
  EXPECT_EQ(statements[1]["import_batch"], "extracto.csv");
  EXPECT_EQ(statements[1]["movements"], 2);
  EXPECT_EQ(statements[1]["linked"], 0);
  // Dates are read day first: 01/03/2024 is the first of March, not the third of January.
  EXPECT_EQ(statements[1]["first_date"], "2024-03-01");
  EXPECT_EQ(statements[1]["last_date"], "2024-03-15");

  // One movement of March pays invoice 41.
  {
    Session s = server.session();
    Invoice invoice;
    invoice.pdf_number = 41;
    invoices::insert(s, invoice);
    // March was uploaded first, so the lowest id is one of its movements. Linking it blocks the
    // deletion of March and leaves April free.
    const auto txn_id = s.read().execAndGet("SELECT MIN(id) FROM bank_transactions").getInt64();
    bank_transactions::set_match(s, txn_id, invoice.id, 1.0, "manual");
    s.commit();
  }
  auto remove = [&](const std::string& body) {
    return server.client().Post("/import/statements/delete", body, "application/json");
  };
  auto refused = remove(R"({"import_batch": "extracto.csv"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(json::parse(refused->body)["error"],
            "The statement \"extracto.csv\" was not deleted: 1 of its movements is linked to an invoice (PDF #41). "
            "Nothing was changed.");
  // Still March's two and April's one: a refusal must not remove the movements that aren't linked.
  EXPECT_EQ(movement_count(server), 3);

  auto deleted = remove(R"({"import_batch": "extracto (2).csv"})");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200);
  EXPECT_EQ(json::parse(deleted->body),
            json({{"ok", true},
                  {"deleted", 1},
                  {"message",
                   "The statement \"extracto (2).csv\" was deleted: 1 movement removed. Its archived "
                   "copy, if any, stays in the storage folder."}}));
  EXPECT_EQ(movement_count(server), 2);
  EXPECT_EQ(read_bytes(april_copy), april);

  // The first row repeats the deletion that has just succeeded, so its name is now unknown: 404.
  // The others give no usable name, being empty, absent, or in an array instead of an object: 400.
  const std::pair<std::string, int> bad[] = {
      {R"({"import_batch": "extracto (2).csv"})", 404},
      {R"({"import_batch": ""})", 400},
      {R"({})", 400},
      {R"(["extracto.csv"])", 400},
  };
  for (const auto& [body, status] : bad) {
    SCOPED_TRACE(body);
    auto res = remove(body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status);
    EXPECT_TRUE(json::parse(res->body).contains("error"));
  }
  listed = server.client().Get("/import/statements");
  ASSERT_TRUE(listed);
  EXPECT_EQ(json::parse(listed->body).at("statements").size(), 1u);
}

}  // namespace
}  // namespace fenra

namespace fenra {
namespace {

// Name and number must both match exactly. A COUNT yields one row even when nothing matches, so a
// single step is enough and column 0 can be read at once. Parameters are numbered from 1, columns
// from 0.
std::int64_t rules_for(TestServer& server, const std::string& name, const std::string& vat_pattern) {
  Session s = server.session();
  SQLite::Statement st(s.read(), "SELECT COUNT(*) FROM company_rules WHERE company_name = ? AND vat_pattern = ?");
  st.bind(1, name);
  st.bind(2, vat_pattern);
  st.executeStep();
  return st.getColumn(0).getInt64();
}

// The user's correction of a company is remembered by the supplier's VAT number: later invoices
// of that supplier take the name as the user wrote it, say where it came from, and need no check.
TEST(UploadHttp, ACorrectedCompanyIsRememberedForTheSuppliersVatNumber) {
  TestServer server;
  testing::ScratchDir scratch;
  use_storage(server, scratch);
  // The same PDF goes up under a different name each time, so the invoices share one supplier and
  // its VAT number, B11111111.
  auto upload = [&](const std::string& name) {
    auto res = post_upload(server, {part(name, digital_pdf())});
    EXPECT_TRUE(res && res->status == 200);
    return json::parse(res->body)["results"][0];
  };
  auto correct = [&](std::int64_t id, const std::string& body) {
    auto res = server.client().Patch("/invoices/api/" + std::to_string(id), body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  };

  const json first = upload("Factura_Acme.pdf");
  EXPECT_EQ(first["company"], "ACME SUMINISTROS S.L.");
  correct(first["invoice_id"].get<std::int64_t>(), R"({"company_name": "  Acme Suministros (Madrid) "})");
  // The name is remembered without the blanks the correction had around it, so the lookup uses the
  // trimmed form.
  EXPECT_EQ(rules_for(server, "Acme Suministros (Madrid)", "B11111111"), 1);

  const json second = upload("Factura_marzo_Acme.pdf");
  EXPECT_EQ(second["company"], "Acme Suministros (Madrid)");
  const auto review = second["review"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(review.begin(), review.end(), "company_name"), 0);
  {
    Session s = server.session();
    const auto inv = invoices::get(s, second["invoice_id"].get<std::int64_t>());
    ASSERT_TRUE(inv);
    // An invoice may have no notes; the empty object stands in for them, so the parsing still
    // works and the comparison below fails instead.
    const auto notes = json::parse(inv->extraction_notes.value_or("{}"));
    EXPECT_EQ(notes["field_sources"]["company_name"], "remembered");
  }

  // A second correction moves the number to the new name; the old rule, left without one, goes.
  correct(second["invoice_id"].get<std::int64_t>(), R"({"company_name": "Acme S.L."})");
  EXPECT_EQ(rules_for(server, "Acme S.L.", "B11111111"), 1);
  EXPECT_EQ(rules_for(server, "Acme Suministros (Madrid)", "B11111111"), 0);
  EXPECT_EQ(upload("Otra_Acme.pdf")["company"], "Acme S.L.");

  // Other edits, and a correction of an invoice without a VAT number, remember nothing.
  const json third = upload("Cuarta_Acme.pdf");
  // The number is cleared in the same request that changes the name, so there is nothing left to
  // remember the name by.
  correct(third["invoice_id"].get<std::int64_t>(), R"({"vat_number": null, "company_name": "Nadie S.A."})");
  correct(third["invoice_id"].get<std::int64_t>(), R"({"project_name": "Obra 7"})");
  Session s = server.session();
  SQLite::Statement count(s.read(), "SELECT COUNT(*) FROM company_rules");
  count.executeStep();
  // Counts the whole table, whatever the name: only the rule for "Acme S.L." may be left.
  EXPECT_EQ(count.getColumn(0).getInt64(), 1);
}

}  // namespace
}  // namespace fenra
