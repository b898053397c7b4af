// The invoice editor over real HTTP: the record API, the PDF lookup, region OCR, the
// diagnostics and the editor page itself.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/models/app_setting.hpp"
#include "app/models/bank_transaction.hpp"
#include "app/models/invoice.hpp"
#include "app/services/pdf/pdf_extractor.hpp"
#include "support/a_pdf_support.hpp"
#include "support/e_images.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::ordered_json;
using testing::pdf_fixture;
using testing::TestServer;

// Exercises the invoice editor's routes by storing an invoice directly in the database, calling
// the route over HTTP, and then comparing both the answer and the row as it is stored afterwards.
// The invoices start from one common record whose notes list three fields for review, so a test
// can tell which entries a change removed. Tests that need files use a fixture with a storage tree
// and a scan folder, and switch each folder on through the settings only when the case calls for
// it. Notes are often compared as exact text, so their spacing, key order and escapes matter.
const char* kReviewNotes =
    R"({"low_confidence_fields": ["company_name", "total_amount", "vat_number"], "ocr_used": false, )"
    R"("storage_path": "/gone/caf\u00e9.pdf"})";

// kReviewNotes with another review list, in the stored form.
std::string notes_with(const std::vector<std::string>& review) {
  // Quotes each name and separates them with a comma and a space, as the stored text does: two
  // names give "a", "b", and an empty list leaves just the brackets.
  std::string list;
  for (const auto& f : review) list += (list.empty() ? "\"" : ", \"") + f + "\"";
  return R"({"low_confidence_fields": [)" + list + R"(], "ocr_used": false, "storage_path": "/gone/caf\u00e9.pdf"})";
}

// A record with no missing fields, whose amounts add up (100.00 + 21.00 = 121.00). Tests blank or
// replace what they need. The source starts as "heuristic", so a change to "manual" or "exact" can
// be seen.
Invoice sample(std::int64_t pdf_number) {
  Invoice inv;
  inv.pdf_number = pdf_number;
  inv.company_name = "Acme";
  inv.invoice_number = "F-1";
  inv.vat_number = "B12345678";
  inv.project_name = "Obra";
  inv.invoice_date = Date::from_iso("2024-03-15");
  inv.amount_excl_vat = Money::parse("100.00");
  inv.vat_amount = Money::parse("21.00");
  inv.total_amount = Money::parse("121.00");
  inv.extraction_source = "heuristic";
  inv.extraction_notes = kReviewNotes;
  return inv;
}

// Takes a copy because the insert fills in the id, which is read back from that copy. The commit
// makes the row visible to the server before the first request.
std::int64_t add(TestServer& server, Invoice inv) {
  Session s = server.session();
  invoices::insert(s, inv);
  s.commit();
  return inv.id;
}

// Reads the row in a new session, so it shows what a request has committed. The id must exist,
// since the result is dereferenced without a check.
Invoice stored(TestServer& server, std::int64_t id) {
  Session s = server.session(SessionIntent::kRead);
  return *invoices::get(s, id);
}

void set_setting(TestServer& server, const std::string& key, const std::string& value) {
  Session s = server.session();
  AppSetting::set(s, key, value);
}

// The ordered JSON type keeps the keys as they were sent, which is what lets tests compare key
// order and dumped text. A body that is not JSON throws and so fails the test.
J json_of(const httplib::Result& res) {
  return J::parse(res->body);
}

// Binary mode keeps PDF bytes unchanged. A file that cannot be opened gives an empty string and no
// error, so a comparison with real content then fails.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// `rest` is the part after the id: api(5, "/pdf") gives /invoices/api/5/pdf.
std::string api(std::int64_t id, const std::string& rest = "") {
  return "/invoices/api/" + std::to_string(id) + rest;
}

TEST(InvoiceApi, UnknownIdsGiveTheNotFoundPageOnEveryRoute) {
  TestServer server;
  auto cli = server.client();
  // Carries a key for the record route and one for the OCR route, so the 404 comes from the id and
  // not from an unusable body.
  const std::string json = R"({"company_name": "x", "image": "data:,"})";
  // The last id has thirty digits and fits no 64-bit integer. It must be answered like any other
  // unknown id, not as a bad request or a server error.
  for (const std::string id : {"999", "0", "123456789012345678901234567890"}) {
    SCOPED_TRACE(id);
    // The answers are gathered first, so one loop can hold all six routes to the same status and
    // page.
    std::vector<httplib::Result> answers;
    answers.push_back(cli.Get("/invoices/" + id));
    answers.push_back(cli.Get("/invoices/api/" + id));
    answers.push_back(cli.Patch("/invoices/api/" + id, json, "application/json"));
    answers.push_back(cli.Get("/invoices/api/" + id + "/pdf"));
    answers.push_back(cli.Post("/invoices/api/" + id + "/ocr-region", json, "application/json"));
    answers.push_back(cli.Get("/invoices/api/" + id + "/pdf-debug"));
    for (const auto& res : answers) {
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 404);
      EXPECT_NE(res->body.find("Not Found"), std::string::npos);
    }
  }
}

TEST(InvoiceApi, GetGivesTheRecordWithItsMissingFields) {
  TestServer server;
  Invoice inv = sample(5);
  // A total of zero counts as missing, although the record still shows it as "0.00".
  inv.total_amount = Money::parse("0");
  inv.vat_number.reset();
  inv.project_name = "   ";  // blanks count as filled
  const auto id = add(server, inv);
  auto res = server.client().Get(api(id));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  const J body = json_of(res);
  std::vector<std::string> keys;
  // Collects the keys in the order of the body, so the comparison below checks their order as well
  // as their presence.
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "pdf_number",
                                            "invoice_number",
                                            "company_name",
                                            "vat_number",
                                            "project_name",
                                            "invoice_date",
                                            "payment_date",
                                            "amount_excl_vat",
                                            "vat_amount",
                                            "irpf_retention",
                                            "total_suplidos",
                                            "supplement",
                                            "total_amount",
                                            "payment_detail",
                                            "expense_type",
                                            "payment_frequency",
                                            "fixed_or_variable",
                                            "pdf_filename",
                                            "extraction_source",
                                            "validated",
                                            "missing_fields",
                                            "notes"}));
  EXPECT_EQ(body["total_amount"], "0.00");
  EXPECT_EQ(body["invoice_date"], "2024-03-15");
  EXPECT_TRUE(body["payment_date"].is_null());
  // Dumped as text, so the order of the entries, their two keys and the labels are all fixed. The
  // blank project name must not appear here.
  EXPECT_EQ(body["missing_fields"].dump(),
            R"([{"field":"vat_number","label":"CIF"},{"field":"total_amount","label":"Total Amount"}])");
  // The extraction notes come parsed, in their stored order; notes that are absent or no JSON
  // object come as null.
  EXPECT_EQ(body["notes"].dump(), J::parse(kReviewNotes).dump());
  for (const std::optional<std::string>& notes : {std::optional<std::string>(), std::optional<std::string>("{not json"),
                                                  std::optional<std::string>("[1, 2]")}) {
    SCOPED_TRACE(notes.value_or("(none)"));
    // Adding the length of the notes gives each record its own PDF number: 6 without notes, 15 for
    // the nine characters of {not json, and 12 for the six of [1, 2].
    Invoice other = sample(6 + static_cast<int>(notes.value_or("").size()));
    other.extraction_notes = notes;
    auto got = server.client().Get(api(add(server, other)));
    ASSERT_TRUE(got);
    EXPECT_TRUE(json_of(got)["notes"].is_null());
  }
}

// Each case sends one body and then checks four things: the fields named as updated, the stored
// values, the source and the review list. A field that is updated leaves the review list, even
// when it is cleared, and the source becomes "manual" unless the body also sets `validated`.
// Unknown or fixed keys are passed over without an error.
TEST(InvoiceApi, PatchReadsEachFieldAsTheRegisterDoes) {
  struct Case {
    std::string what;
    std::string body;
    std::vector<std::string> updated;
    std::vector<std::pair<std::string, J>> expect;  // to_dict entries after the change
    std::string source;                             // extraction_source after the change
    std::vector<std::string> review;                // review list after the change
  };
  // The full review list of the sample record, for the cases that change none of its three fields.
  const std::vector<std::string> all = {"company_name", "total_amount", "vat_number"};
  // Text is trimmed, including no-break spaces, and null, "", false and 0 all clear it, whereas
  // text made only of blanks is stored as empty text and not as null. Amounts are read in Spanish
  // form, so 1.234,56 is stored as 1234.56. Dates are read day first, so 1/3/2024 is the first of
  // March. A date or amount that cannot be read clears the field and still counts as updated.
  const std::vector<Case> cases = {
      {"trimmed text",
       R"({"company_name": "  Acme S.L.\u00a0 "})",
       {"company_name"},
       {{"company_name", "Acme S.L."}},
       "manual",
       {"total_amount", "vat_number"}},
      {"validated with a Spanish total",
       R"({"validated": true, "total_amount": "1.234,56"})",
       {"validated", "total_amount"},
       {{"validated", true}, {"total_amount", "1234.56"}},
       "heuristic",
       {"company_name", "vat_number"}},
      {"body order kept",
       R"({"vat_number": "B1", "company_name": "Z", "pdf_number": 9})",
       {"vat_number", "company_name"},
       {{"vat_number", "B1"}, {"company_name", "Z"}, {"pdf_number", 5}},
       "manual",
       {"total_amount"}},
      {"impossible date clears",
       R"({"invoice_date": "31/04/2024"})",
       {"invoice_date"},
       {{"invoice_date", nullptr}},
       "manual",
       all},
      {"day-first date",
       R"({"payment_date": "1/3/2024"})",
       {"payment_date"},
       {{"payment_date", "2024-03-01"}},
       "manual",
       all},
      {"unreadable amount clears",
       R"({"vat_amount": "45,00-"})",
       {"vat_amount"},
       {{"vat_amount", nullptr}},
       "manual",
       all},
      {"amount as a JSON number",
       R"({"supplement": 12.5, "irpf_retention": 7})",
       {"supplement", "irpf_retention"},
       {{"supplement", "12.50"}, {"irpf_retention", "7.00"}},
       "manual",
       all},
      {"null clears text",
       R"({"vat_number": null})",
       {"vat_number"},
       {{"vat_number", nullptr}},
       "manual",
       {"company_name", "total_amount"}},
      {"empty values clear text",
       R"({"company_name": "", "project_name": false, "expense_type": 0})",
       {"company_name", "project_name", "expense_type"},
       {{"company_name", nullptr}, {"project_name", nullptr}, {"expense_type", nullptr}},
       "manual",
       {"total_amount", "vat_number"}},
      {"blanks become empty text",
       R"({"payment_detail": "   "})",
       {"payment_detail"},
       {{"payment_detail", ""}},
       "manual",
       all},
      {"only keys that are no editable field",
       R"({"pdf_number": 77, "extraction_source": "excel", "nope": 1})",
       {},
       {{"pdf_number", 5}, {"company_name", "Acme"}},
       "heuristic",
       all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A server for each case, so every body meets the untouched sample record and PDF number 5 is
    // free again.
    TestServer server;
    const auto id = add(server, sample(5));
    const std::string before = stored(server, id).updated_at;
    auto res = server.client().Patch(api(id), c.body, "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const J answer = json_of(res);
    EXPECT_EQ(answer["ok"], true);
    // Compares the order too: the updated fields come back in the order of the request body. With
    // nothing updated this is an empty array, not null.
    EXPECT_EQ(answer["updated"], J(c.updated));
    const Invoice after = stored(server, id);
    // Taken from the stored row and not from the answer, so it shows what was really saved.
    const J dict = after.to_dict();
    for (const auto& [key, value] : c.expect) EXPECT_EQ(dict[key], value) << key;
    EXPECT_EQ(after.extraction_source.value_or(""), c.source);
    // The notes keep their entries and places; only the review list gets shorter.
    EXPECT_EQ(after.extraction_notes.value_or(""), notes_with(c.review));
    // The answer's missing fields are those of the stored record.
    J missing = J::array();
    // Built from the row as it is now, so an answer worked out from the values before the change
    // would not match.
    for (const auto& m : after.missing_fields()) missing.push_back(J{{"field", m.field}, {"label", m.label}});
    EXPECT_EQ(answer["missing_fields"], missing);
    if (c.updated.empty()) EXPECT_EQ(after.updated_at, before);  // nothing written at all
  }
}

// Only true, the integer 1 and the texts "true" (in capitals too) and "1" switch the mark on.
// Everything else stores false without an error, including 1.0, "yes", a list, and " true" with
// its leading space.
TEST(InvoiceApi, PatchValidatedFromAnyValue) {
  TestServer server;
  const auto id = add(server, sample(5));
  const std::vector<std::pair<std::string, bool>> cases = {
      {"true", true},      {"false", false}, {R"("TRUE")", true}, {"1", true},           {R"("1")", true},
      {R"("yes")", false}, {"null", false},  {"1.0", false},      {R"(" true")", false}, {"[true]", false},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    auto res = server.client().Patch(api(id), R"({"validated": )" + value + "}", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    // The fallback is the opposite of what is expected, so a value left null in the database fails
    // in both directions.
    EXPECT_EQ(stored(server, id).validated.value_or(!expected), expected);
  }
  // Ten changes to the mark alone have not turned the source into "manual": validating an invoice
  // is not an edit of its fields.
  EXPECT_EQ(stored(server, id).extraction_source.value_or(""), "heuristic");
}

// A body that is absent, not sent as JSON or empty in value (such as {}, [], "", null, false or 0)
// is answered with "No JSON body". Other JSON that is no object gets a message of its own. A value
// of the wrong type for a text field gives a 500 that names the field, and an amount that is too
// large gives a 400.
TEST(InvoiceApi, UnusableBodiesAreRefusedAndStoreNothing) {
  TestServer server;
  const auto id = add(server, sample(5));
  // The state every refused body is compared with. One record serves all the cases, so a change
  // let through by one of them would show up in the cases after it as well.
  const Invoice original = stored(server, id);
  struct Case {
    std::string what;
    std::string body;
    std::string content_type;
    int status;
    std::string error;  // part of the error text
  };
  // The bodies with one bad field also carry a usable company name, before or after it, so a field
  // stored ahead of the failure would be noticed. The amount 12345678901,00 has eleven digits
  // before the comma and two after it: thirteen, one more than fits.
  const std::vector<Case> cases = {
      {"no body", "", "application/json", 400, "No JSON body"},
      {"not sent as JSON", R"({"company_name": "X"})", "text/plain", 400, "No JSON body"},
      {"form encoded", "company_name=X", "application/x-www-form-urlencoded", 400, "No JSON body"},
      {"not JSON", "{company_name: X}", "application/json", 400, "No JSON body"},
      {"empty object", "{}", "application/json", 400, "No JSON body"},
      {"empty array", "[]", "application/json", 400, "No JSON body"},
      {"empty text", R"("")", "application/json", 400, "No JSON body"},
      {"null", "null", "application/json", 400, "No JSON body"},
      {"false", "false", "application/json", 400, "No JSON body"},
      {"zero", "0", "application/json", 400, "No JSON body"},
      {"an array", R"([{"company_name": "X"}])", "application/json", 400, "must be an object"},
      {"a number", "42", "application/json", 400, "must be an object"},
      {"a text", R"("company_name")", "application/json", 400, "must be an object"},
      {"a number for a text field", R"({"company_name": "X", "invoice_number": 42})", "application/json", 500,
       "invoice_number"},
      {"true for a text field", R"({"company_name": "X", "vat_number": true})", "application/json", 500, "vat_number"},
      {"a list for a text field", R"({"project_name": ["a"], "company_name": "X"})", "application/json", 500,
       "project_name"},
      {"an amount beyond twelve digits", R"({"company_name": "X", "total_amount": "12345678901,00"})",
       "application/json", 400, "total_amount"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = server.client().Patch(api(id), c.body, c.content_type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const J answer = json_of(res);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_NE(answer["error"].get<std::string>().find(c.error), std::string::npos) << answer.dump();
    // Read again after each refusal. An unchanged `updated_at` shows that the row was not written
    // at all, not even with its old values.
    const Invoice after = stored(server, id);
    EXPECT_EQ(after.company_name, original.company_name);
    EXPECT_EQ(after.extraction_notes, original.extraction_notes);
    EXPECT_EQ(after.updated_at, original.updated_at);
  }
}

// A company name that is edited normally leaves the review list. Here there is no list to edit, so
// the change itself must succeed while the notes keep every character.
TEST(InvoiceApi, NotesThatAreNotJsonAreLeftAsTheyAre) {
  TestServer server;
  Invoice inv = sample(5);
  inv.extraction_notes = "{not json";
  const auto id = add(server, inv);
  auto res = server.client().Patch(api(id), R"({"company_name": "New"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(stored(server, id).company_name.value_or(""), "New");
  EXPECT_EQ(stored(server, id).extraction_notes.value_or(""), "{not json");
}

// ------------------------------------------------------------------ the PDF

class PdfRoute : public ::testing::Test {
 protected:
  // Creates both folders but sets neither of them in the server, so a test starts without any
  // configured folder and chooses which ones to name.
  void SetUp() override {
    storage_ = scratch_.path() / "storage";
    scans_ = scratch_.path() / "scans";
    fs::create_directories(storage_);
    fs::create_directories(scans_);
  }

  // Stores an invoice with the next free PDF number. Without `notes` the sample's notes are
  // removed, so no stored path gets in the way of the folder lookup.
  std::int64_t invoice(const std::optional<std::string>& file, const std::optional<std::string>& notes = {}) {
    Invoice inv = sample(next_++);
    inv.pdf_filename = file;
    inv.extraction_notes = notes;
    return add(server_, inv);
  }

  // Members are destroyed in reverse order, so the server goes before the directory that its
  // folders lie in.
  testing::ScratchDir scratch_;
  TestServer server_;
  fs::path storage_, scans_;
  std::int64_t next_ = 1;
};

TEST_F(PdfRoute, LooksAtTheStoredPathThenTheStorageTreeThenTheScanFolder) {
  // Two PDFs with different bytes are spread over the places searched, so the body of an answer
  // tells which place it came from.
  const std::string digital = file_bytes(pdf_fixture("digital_invoice.pdf"));
  const std::string other = file_bytes(pdf_fixture("text_on_page2.pdf"));
  // The file is two folders down, so it is found only when the storage tree is searched in depth.
  fs::create_directories(storage_ / "2024" / "03");
  fs::copy_file(pdf_fixture("digital_invoice.pdf"), storage_ / "2024" / "03" / "3_acme.pdf");
  // This copy lies outside both folders and can be reached only through the path stored in an
  // invoice's notes.
  fs::copy_file(pdf_fixture("text_on_page2.pdf"), scratch_.path() / "elsewhere.pdf");
  fs::copy_file(pdf_fixture("text_on_page2.pdf"), scans_ / "3_acme.pdf");
  fs::copy_file(pdf_fixture("text_on_page2.pdf"), scans_ / "4_only_scan.pdf");
  set_setting(server_, "pdf_storage_folder", storage_.string());
  set_setting(server_, "pdf_folder", scans_.string());

  // deleted.pdf is never created, so this path stands for a file that has gone since it was
  // recorded.
  const std::string gone_notes = R"({"storage_path": ")" + (scratch_.path() / "deleted.pdf").string() + R"("})";
  const std::string stored_notes = R"({"storage_path": ")" + (scratch_.path() / "elsewhere.pdf").string() + R"("})";
  struct Case {
    std::string what;
    std::int64_t id;
    std::string bytes;
  };
  // The invoices are inserted while this list is built. Three of them share the file name
  // 3_acme.pdf and differ only in their notes, which decide where the lookup begins.
  const std::vector<Case> cases = {
      {"stored path first", invoice("3_acme.pdf", stored_notes), other},
      {"a deleted stored path falls back to the storage tree", invoice("3_acme.pdf", gone_notes), digital},
      {"notes that are not JSON are passed over", invoice("3_acme.pdf", "nonsense"), digital},
      {"a file with a text layer is sent from the scan folder", invoice("4_only_scan.pdf"), other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sending a PDF that already has a text layer must not rewrite the notes, so they are kept
    // here and compared after the request.
    const std::string notes_before = stored(server_, c.id).extraction_notes.value_or("");
    auto res = server_.client().Get(api(c.id, "/pdf"));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/pdf");
    // A disposition that starts with "inline" makes the browser show the PDF in the page instead
    // of offering it as a download.
    EXPECT_EQ(res->get_header_value("Content-Disposition").rfind("inline", 0), 0u);
    // Compared inside EXPECT_TRUE, so that a failure does not print two whole PDFs.
    EXPECT_TRUE(res->body == c.bytes);
    EXPECT_EQ(stored(server_, c.id).extraction_notes.value_or(""), notes_before);
  }
  EXPECT_FALSE(fs::exists(storage_ / "2024" / "03" / "4_only_scan.pdf"));  // nothing copied
}

TEST_F(PdfRoute, NotFoundSaysWhy) {
  // Lies right beside the scan folder, so ../secret.pdf names a file that does exist. The 404 must
  // therefore come from the rule for names, not from an absent file.
  fs::copy_file(pdf_fixture("digital_invoice.pdf"), scratch_.path() / "secret.pdf");
  fs::create_directories(storage_ / "sub");
  // This file exists in the storage tree as well, under exactly the relative path the last case
  // asks for. The search takes a bare file name, so a name with a folder in it is not found.
  fs::copy_file(pdf_fixture("digital_invoice.pdf"), storage_ / "sub" / "inner.pdf");
  set_setting(server_, "pdf_storage_folder", storage_.string());
  set_setting(server_, "pdf_folder", scans_.string());
  struct Case {
    std::string what;
    std::int64_t id;
    std::string description;
  };
  // An invoice without a file name and one whose file cannot be found get different explanations.
  // An empty name counts as no name.
  const std::vector<Case> cases = {
      {"no file name", invoice(std::nullopt), "No PDF linked to this invoice"},
      {"empty file name", invoice(""), "No PDF linked to this invoice"},
      {"nowhere on disk", invoice("9_missing.pdf"), "PDF file not found on disk"},
      {"vanished stored file", invoice("9_missing.pdf", R"({"storage_path": "/nonexistent/9_missing.pdf"})"),
       "PDF file not found on disk"},
      {"a name that climbs out of the scan folder", invoice("../secret.pdf"), "PDF file not found on disk"},
      {"a name with a folder in it", invoice("sub/inner.pdf"), "PDF file not found on disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = server_.client().Get(api(c.id, "/pdf"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_NE(res->body.find("Not Found"), std::string::npos);
    // The reason stands in the text of the error page, where the user can read it.
    EXPECT_NE(res->body.find(c.description), std::string::npos) << res->body;
  }
}

TEST_F(PdfRoute, AScanBecomesASearchableCopyFiledUnderTheUtcMonth) {
  fs::copy_file(pdf_fixture("scanned_invoice.pdf"), scans_ / "8_scan.pdf");
  set_setting(server_, "pdf_folder", scans_.string());
  // The broken notes show both halves of the rule: they stay while the scan is only sent, and are
  // replaced once there is a copy whose path has to be recorded.
  const auto id = invoice("8_scan.pdf", "{broken");

  // Without a storage folder the scan is sent as it is.
  auto res = server_.client().Get(api(id, "/pdf"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_TRUE(res->body == file_bytes(scans_ / "8_scan.pdf"));
  EXPECT_EQ(stored(server_, id).extraction_notes.value_or(""), "{broken");

  // The storage folder is set only now, so the same request as before takes the other way: it
  // recognises the text, files a copy and sends that copy.
  set_setting(server_, "pdf_storage_folder", storage_.string());
  res = server_.client().Get(api(id, "/pdf"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The folder is named after the UTC date, so a local date could point to another month around
  // midnight on its first or last day.
  const Date today = Date::today_utc();
  char month[16];
  // Gives a year and a month of two digits, such as 2024/03. The slash makes them two nested
  // folders when this is joined to the path.
  std::snprintf(month, sizeof month, "%04d/%02d", today.year(), today.month());
  const fs::path copy = storage_ / month / "8_scan.pdf";
  ASSERT_TRUE(fs::exists(copy));
  // The answer is the new copy and no longer the scan it was made from.
  EXPECT_TRUE(res->body == file_bytes(copy));
  EXPECT_TRUE(is_searchable_pdf(copy));
  // Notes that were not JSON give way to a fresh object with the two entries in this order.
  EXPECT_EQ(stored(server_, id).extraction_notes.value_or(""),
            R"({"storage_path": ")" + copy.string() + R"(", "ocr_used": true})");

  // The diagnostics now see the copy in all three places.
  res = server_.client().Get(api(id, "/pdf-debug"));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const J report = json_of(res);
  EXPECT_EQ(report["pdf_filename"], "8_scan.pdf");
  EXPECT_EQ(report["pdf_folder"], scans_.string());
  EXPECT_EQ(report["storage_folder"], storage_.string());
  // The stored path comes from the notes that the request above has just written. The order of the
  // entries is that of the lookup: stored path, storage tree, scan folder.
  EXPECT_EQ(report["paths_checked"].dump(),
            J::array({J{{"storage_path", copy.string()}, {"exists", true}},
                      J{{"walk_found", copy.string()}, {"exists", true}},
                      J{{"scan_folder", (scans_ / "8_scan.pdf").string()}, {"exists", true}}})
                .dump());
}

// The five keys of the report are always there, while the list of checked paths gets an entry only
// for a place that could be looked at. Without notes there is no entry for the stored path, and
// without a file name the folders are not searched even when they are set.
TEST_F(PdfRoute, DiagnosticsReportOnlyWhatApplies) {
  struct Case {
    std::string what;
    std::optional<std::string> file;
    std::optional<std::string> notes;
    bool folders;
    std::string paths;  // paths_checked as JSON
  };
  // An empty `paths` marks the case where only the key of the entry is checked, since its text
  // comes from reading broken JSON. The raw string with the x delimiter contains a bracket
  // followed by a quote, which would end an ordinary one.
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, false, "[]"},
      {"notes without a path", "1_a.pdf", R"({"ocr_used": true})", false, R"([{"storage_path":null,"exists":false}])"},
      {"notes that are not JSON", "1_a.pdf", "{oops", false, ""},
      {"notes that are a list", "1_a.pdf", "[1]", false,
       R"x([{"storage_path_error":"the notes are JSON but not an object (array)"}])x"},
      {"folders set, file nowhere", "1_a.pdf", std::nullopt, true,
       R"([{"walk_found":null},{"scan_folder":")" + (scans_ / "1_a.pdf").string() + R"(","exists":false}])"},
      {"folders set, no file name", std::nullopt, std::nullopt, true, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A server for each case, because a folder once set would otherwise still be in force in the
    // cases without folders.
    TestServer server;
    if (c.folders) {
      set_setting(server, "pdf_storage_folder", storage_.string());
      set_setting(server, "pdf_folder", scans_.string());
    }
    Invoice inv = sample(1);
    inv.pdf_filename = c.file;
    inv.extraction_notes = c.notes;
    const auto id = add(server, inv);
    auto res = server.client().Get(api(id, "/pdf-debug"));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const J report = json_of(res);
    std::vector<std::string> keys;
    for (const auto& [k, v] : report.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"pdf_filename", "extraction_notes", "pdf_folder", "storage_folder",
                                              "paths_checked"}));
    // The notes are reported as the text that is stored, even where they would parse as JSON, and
    // as null when there are none.
    EXPECT_EQ(report["extraction_notes"], c.notes ? J(*c.notes) : J(nullptr));
    EXPECT_EQ(report["pdf_folder"], c.folders ? J(scans_.string()) : J(nullptr));
    // The two folders differ when they are not set: the storage folder is reported as empty text
    // and the scan folder as null.
    EXPECT_EQ(report["storage_folder"], c.folders ? J(storage_.string()) : J(""));
    if (c.paths.empty()) {
      // Notes that cannot be parsed give one entry that says so, and the request itself still
      // succeeds.
      ASSERT_EQ(report["paths_checked"].size(), 1u);
      EXPECT_TRUE(report["paths_checked"][0].contains("storage_path_error"));
    } else {
      EXPECT_EQ(report["paths_checked"].dump(), c.paths);
    }
  }
}

// ------------------------------------------------------------------ region OCR

TEST(RegionOcrRoute, AnswersTextOrTheFailure) {
  TestServer server;
  const auto id = add(server, sample(1));
  // A real piece of a fixture page, so the first case runs the text recognition from end to end.
  const std::string crop = testing::render_crop(pdf_fixture("digital_invoice.pdf"), 200, 120, 130, 600, 120, "png");
  struct Case {
    std::string what;
    std::string body;
    std::string content_type;
    int status;
    std::string text;  // part of `text` (200) or `error`
  };
  // A request without an `image` key gives a 400, whatever else is wrong with it. An image that is
  // present but cannot be used gives a 500 with the reason. The 20000 x 20000 picture consists of
  // a header only, so it has to be refused for the size it declares, 400 million pixels, before
  // any pixel is read.
  const std::vector<Case> cases = {
      {"a real region", J{{"image", testing::data_url(crop)}}.dump(), "application/json", 200, "ACME SUMINISTROS"},
      {"no body", "", "application/json", 400, "No image data"},
      {"not JSON", "image=abc", "application/x-www-form-urlencoded", 400, "No image data"},
      {"empty object", "{}", "application/json", 400, "No image data"},
      {"no image key", R"({"picture": "data:,"})", "application/json", 400, "No image data"},
      {"an array", R"(["image"])", "application/json", 400, "No image data"},
      {"no comma", R"({"image": "data:image/png;base64"})", "application/json", 500, "no comma"},
      {"damaged Base64", R"({"image": "data:image/png;base64,iVBORw0KGgo"})", "application/json", 500,
       "Incorrect padding"},
      {"not a picture", J{{"image", testing::data_url("just text")}}.dump(), "application/json", 500,
       "neither PNG nor JPEG"},
      {"20000 x 20000", J{{"image", testing::data_url(testing::png_header_only(20000, 20000))}}.dump(),
       "application/json", 500, "image too large"},
      {"an image that is not text", R"({"image": 12})", "application/json", 500, "expected a data URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = server.client().Post(api(id, "/ocr-region"), c.body, c.content_type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    const J answer = json_of(res);
    EXPECT_EQ(answer["ok"], c.status == 200);
    // A success carries `text` and a failure carries `error`, so the key to read follows from the
    // expected status. Only a part is compared, because recognised text may hold more than the
    // words looked for.
    const std::string got = answer[c.status == 200 ? "text" : "error"].get<std::string>();
    EXPECT_NE(got.find(c.text), std::string::npos) << got;
  }
}

TEST(RegionOcrRoute, AMissingTesseractIsReportedAsAFailure) {
  testing::TempDir dir;
  Config config = testing::test_config(dir.path());
  // The server is given a program path that does not exist; everything else is the usual test
  // configuration.
  config.TESSERACT_CMD = "/nonexistent/tesseract";
  TestServer server(config);
  const auto id = add(server, sample(1));
  // A complete picture of 8 x 8 pixels with one byte for each, 64 in all. It passes the checks on
  // the image, so the failure can only come from starting the program.
  const std::string png = testing::png_bytes(8, 8, 0, std::vector<std::uint8_t>(64, 255));
  auto res =
      server.client().Post(api(id, "/ocr-region"), J{{"image", testing::data_url(png)}}.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // The message has to name the program, so that whoever runs the server can tell what is absent.
  EXPECT_NE(json_of(res)["error"].get<std::string>().find("tesseract"), std::string::npos) << res->body;
}

// ------------------------------------------------------------------ QR code of a region or a page

TEST(ReadQrRoute, WritesATaxCodesFieldsOrSaysWhatWasFound) {
  TestServer server;
  // The tax code of the fixture, boxed at 200 dpi with a margin around it.
  const std::string code = testing::render_crop(pdf_fixture("qr_verifactu.pdf"), 200, 1195, 1825, 320, 320, "png");
  // A region with print but no code in it: finding nothing is a normal answer with an empty list,
  // not an error.
  const std::string text = testing::render_crop(pdf_fixture("digital_invoice.pdf"), 200, 120, 130, 600, 120, "png");
  const std::string web = testing::render_crop(pdf_fixture("qr_two_codes.pdf"), 200, 110, 1825, 320, 320, "png");
  Invoice with_pdf = sample(2);
  with_pdf.pdf_filename = "qr_two_codes.pdf";
  // Puts two fields on the review list that the tax code on the page can fill.
  with_pdf.extraction_notes = notes_with({"total_amount", "invoice_number"});
  const auto id = add(server, sample(1));
  const auto paged = add(server, with_pdf);
  Invoice no_pdf = sample(3);
  no_pdf.pdf_filename.reset();
  const auto bare = add(server, no_pdf);
  // The fixtures folder itself serves as the storage tree, so qr_two_codes.pdf is found there by
  // its name alone.
  set_setting(server, "pdf_storage_folder", pdf_fixture("").string());

  struct Case {
    std::string what;
    std::int64_t id;
    std::string body;
    int status;
    std::string answer;  // part of the answer's JSON text
  };
  // The cases run in this order on shared records. The first one writes four fields to `id`, and
  // the later ones for that invoice must leave them alone, which is checked after the loop. A web
  // address is reported as a code but updates nothing. An unusable picture gives a 400 here, where
  // region OCR gives a 500.
  const std::vector<Case> cases = {
      {"a boxed tax code", id, J{{"image", testing::data_url(code)}}.dump(), 200,
       R"("tax_code":true,"updated":["invoice_number","vat_number","invoice_date","total_amount"])"},
      {"a boxed web address", id, J{{"image", testing::data_url(web)}}.dump(), 200,
       R"("codes":["https://www.acme-suministros.example/contacto"],"tax_code":false,"updated":[])"},
      {"a region without a code", id, J{{"image", testing::data_url(text)}}.dump(), 200,
       R"("codes":[],"tax_code":false)"},
      {"a whole page with two codes", paged, R"({"page": 1})", 200, R"("tax_code":true)"},
      {"no body", id, "", 400, "No image data"},
      {"neither image nor page", id, R"({"picture": 1})", 400, "No image data"},
      {"page 0", paged, R"({"page": 0})", 400, "page must be"},
      {"page as text", paged, R"({"page": "1"})", 400, "page must be"},
      {"a page of no PDF", bare, R"({"page": 1})", 404, "No PDF linked"},
      {"not a picture", id, J{{"image", testing::data_url("just text")}}.dump(), 400, "neither PNG nor JPEG"},
      {"no comma", id, R"({"image": "data:image/png;base64"})", 400, "no comma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = server.client().Post(api(c.id, "/read-qr"), c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_NE(res->body.find(c.answer), std::string::npos) << res->body;
  }

  // The code's fields are stored as exact, off the review list, and the source follows.
  const Invoice a = stored(server, id);
  // The sample had 121.00, so this figure can only come from the code.
  EXPECT_EQ(a.total_amount->to_string(), "1234.50");
  EXPECT_EQ(a.invoice_number, "F-2024/0153");
  EXPECT_EQ(a.vat_number, "B11111111");
  EXPECT_EQ(a.extraction_source, "exact");
  // Total and VAT number have left the review list because the code supplied them. The company
  // name is not in the code and stays. The source of each field is added at the end, after the
  // entries that were already there.
  EXPECT_EQ(
      *a.extraction_notes,
      R"({"low_confidence_fields": ["company_name"], "ocr_used": false, "storage_path": "/gone/caf\u00e9.pdf", )"
      R"("field_sources": {"invoice_number": "qr", "vat_number": "qr", "invoice_date": "qr", "total_amount": "qr"}})");
  const Invoice b = stored(server, paged);
  // The page also holds a web address. The tax code is still picked out and its total stored.
  EXPECT_EQ(b.total_amount->to_string(), "1234.50");

  // The business's own number as the seller is not taken; the rest is.
  set_setting(server, "ignore_vat_list", "B11111111");
  // A new invoice read from the same picture as in the first case, so the only thing that differs
  // is the setting.
  const auto own = add(server, sample(4));
  auto res =
      server.client().Post(api(own, "/read-qr"), J{{"image", testing::data_url(code)}}.dump(), "application/json");
  ASSERT_TRUE(res);
  const J answer = json_of(res);
  // The VAT number is absent from the list, and the one warning checked below stands in its place.
  EXPECT_EQ(answer["updated"], J({"invoice_number", "invoice_date", "total_amount"}));
  ASSERT_EQ(answer["warnings"].size(), 1u);
  // The invoice keeps the number it had before: a refused value neither replaces it nor clears it.
  EXPECT_EQ(stored(server, own).vat_number, "B12345678");
}

// ------------------------------------------------------------------ the pages

TEST(EditorPage, ShowsTheFieldsInRegisterOrderWithTheirMarks) {
  TestServer server;
  Invoice inv = sample(42);
  // The sample's notes already list this field for review, so once it is emptied it must carry
  // both marks.
  inv.vat_number.reset();
  inv.total_amount = Money::parse("1234.5");
  // Holds an accented letter and characters with a meaning in HTML, so the page must escape the
  // latter and leave the former alone.
  inv.company_name = "Caf\xC3\xA9 <Sol> & Co";
  const auto id = add(server, inv);
  // An invoice without any notes, to show that the two list pages cope with it too.
  Invoice bare = sample(43);
  bare.extraction_notes.reset();
  const auto bare_id = add(server, bare);

  auto res = server.client().Get("/invoices/" + std::to_string(id));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string& html = res->body;
  std::vector<std::string> order;
  const std::string marker = "class=\"efield ";
  // Walks through the page from one field block to the next and takes the name from the attribute
  // that follows. The 12 is the length of data-field=" including its quote, so `at` points to the
  // first letter of the name.
  for (auto pos = html.find(marker); pos != std::string::npos; pos = html.find(marker, pos + 1)) {
    const auto at = html.find("data-field=\"", pos) + 12;
    order.push_back(html.substr(at, html.find('"', at) - at));
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "project_name", "invoice_date", "payment_date", "due_date", "invoice_number", "company_name",
                       "vat_number",
                       "amount_excl_vat", "vat_amount", "irpf_retention", "total_suplidos", "supplement",
                       "total_amount", "payment_detail", "expense_type", "payment_frequency", "fixed_or_variable"}));
  // Both class names must stand in this order directly before the attribute, as the page writes
  // them.
  EXPECT_NE(html.find(R"(is-missing is-review" data-field="vat_number")"), std::string::npos);
  EXPECT_NE(html.find(R"(is-review" data-field="company_name")"), std::string::npos);
  // The stored 1234.5 is shown with two decimals and a thousands separator, the form in force when
  // the user has chosen no other.
  EXPECT_NE(html.find(R"(value="1,234.50")"), std::string::npos);
  EXPECT_NE(html.find("Caf\xC3\xA9 &lt;Sol&gt; &amp; Co"), std::string::npos);
  EXPECT_NE(html.find("No PDF linked to this invoice"), std::string::npos);
  EXPECT_NE(html.find("/static/js/editor.js"), std::string::npos);

  // The dashboard and the list page lead to it from every row (the dashboard's rows with the list
  // they are in, for the editor's previous and next).
  for (const std::string page : {"/", "/invoices/"}) {
    SCOPED_TRACE(page);
    auto list = server.client().Get(page);
    ASSERT_TRUE(list);
    // A link on the dashboard goes on with a query, while one on the plain list ends right after
    // the id. Including that next character also keeps id 1 from matching the link of id 12.
    const std::string after = page == "/" ? "?from=" : "\"";
    EXPECT_NE(list->body.find("href=\"/invoices/" + std::to_string(id) + after), std::string::npos);
    EXPECT_NE(list->body.find("href=\"/invoices/" + std::to_string(bare_id) + after), std::string::npos);
  }
}

// Deleting takes the invoice out of the register only: its PDF moves to deleted/ in the storage
// tree, a payment linked to it is never left pointing at nothing (refused until the user agrees
// to unlink it), and invoices flagged as its duplicates lose the flag.
TEST_F(PdfRoute, DeletingMovesThePdfAsideAndNeverLeavesAPaymentPointingAtNothing) {
  set_setting(server_, "pdf_storage_folder", storage_.string());
  const fs::path month = storage_ / "2024" / "03";
  fs::create_directories(month);
  fs::create_directories(storage_ / "deleted");
  // Each stream is a temporary that closes at the end of its statement, so the content is on disk
  // before any request. The texts differ, so that a moved file can be recognised.
  std::ofstream(month / "1_a.pdf") << "first";
  std::ofstream(month / "3_b.pdf") << "third";
  // Takes the name that the third invoice's file would get in deleted/, so that the move has to
  // find another one.
  std::ofstream(storage_ / "deleted" / "3_b.pdf") << "deleted earlier";
  std::ofstream(month / "shared.pdf") << "named by two rows";
  // This invoice's file is recorded by its full path, while the files of the others are known by
  // name only and have to be found in the storage tree.
  const auto paid = invoice("1_a.pdf", R"({"storage_path": ")" + (month / "1_a.pdf").string() + R"("})");
  // Names the paid invoice by its id, so the flag would point at nothing once that invoice is
  // gone.
  const auto flagged =
      invoice("2_c.pdf", R"({"duplicate_of": {"id": )" + std::to_string(paid) + R"(, "pdf_number": 1}})");
  const auto third = invoice("3_b.pdf");
  const auto shared = invoice("shared.pdf");
  // The second row that names the same file. Its id is not needed, only the fact that it exists.
  invoice("shared.pdf");
  BankTransaction txn;
  txn.value_date = Date::from_iso("2024-03-20");
  txn.amount = Money::parse("121.00").value();
  txn.original_amount = Money::parse("-121.00");
  txn.reason = "ACME";
  // This link makes the invoice count as paid and holds up the first attempt to delete it.
  txn.matched_invoice_id = paid;
  txn.match_confidence = 0.9;
  txn.match_status = "auto";
  {
    Session s = server_.session();
    bank_transactions::insert(s, txn);
    s.commit();
  }
  auto cli = server_.client();

  // Paid: kept until the user agrees to unlink the movement, which the answer names.
  auto refused = cli.Delete(api(paid));
  ASSERT_TRUE(refused);
  // A conflict and not an error in the request: the same deletion succeeds once the user agrees to
  // the unlinking. Until then the file has to stay where it is.
  EXPECT_EQ(refused->status, 409);
  EXPECT_EQ(json_of(refused)["ok"], false);
  EXPECT_NE(json_of(refused)["error"].get<std::string>().find("paid by the bank movement of 2024-03-20"),
            std::string::npos)
      << refused->body;
  EXPECT_TRUE(fs::exists(month / "1_a.pdf"));

  auto deleted = cli.Delete(api(paid), R"({"unlink_payment": true})", "application/json");
  ASSERT_TRUE(deleted);
  ASSERT_EQ(deleted->status, 200) << deleted->body;
  // The answer gives the new place in full, so the user can be told where the file has gone.
  EXPECT_EQ(json_of(deleted)["pdf_moved_to"], (storage_ / "deleted" / "1_a.pdf").string());
  EXPECT_EQ(json_of(deleted)["payment_unlinked"], true);
  EXPECT_FALSE(fs::exists(month / "1_a.pdf"));
  EXPECT_EQ(file_bytes(storage_ / "deleted" / "1_a.pdf"), "first");
  {
    // In a block of its own, so this read session is closed before the next deletion writes.
    Session s = server_.session(SessionIntent::kRead);
    EXPECT_FALSE(invoices::get(s, paid));
    const auto movement = *bank_transactions::get(s, txn.id);
    EXPECT_FALSE(movement.matched_invoice_id);
    // The movement itself stays in the bank data. It loses its link and goes back to the state of
    // one without an invoice.
    EXPECT_EQ(movement.match_status, "unmatched");
  }
  // The flag was the only entry, so an empty object is left and not null.
  EXPECT_EQ(stored(server_, flagged).extraction_notes, "{}");

  // A name taken in deleted/ gets a free one; a file another invoice names stays in place.
  ASSERT_EQ(cli.Delete(api(third))->status, 200);
  // The second file of that name gets a number before its extension, and the one deleted earlier
  // keeps its name and its content.
  EXPECT_EQ(file_bytes(storage_ / "deleted" / "3_b (2).pdf"), "third");
  EXPECT_EQ(file_bytes(storage_ / "deleted" / "3_b.pdf"), "deleted earlier");
  auto kept = cli.Delete(api(shared));
  ASSERT_EQ(kept->status, 200);
  // Null says that no file was moved. The row is gone all the same, while the other invoice still
  // finds its PDF.
  EXPECT_TRUE(json_of(kept)["pdf_moved_to"].is_null());
  EXPECT_EQ(file_bytes(month / "shared.pdf"), "named by two rows");

  // A repeated deletion meets an id that no longer exists and is answered like any unknown one.
  EXPECT_EQ(cli.Delete(api(paid))->status, 404);
}

// The editor says what intake flagged: a PDF not read (with "Read again"), a likely duplicate
// (with a link to the earlier invoice), and offers the deletion.
TEST(EditorPage, ShowsWhatIntakeFlaggedAndTheActionsOnTheWholeInvoice) {
  TestServer server;
  Invoice first = sample(7);
  const auto first_id = add(server, first);
  Invoice inv = sample(8);
  inv.pdf_filename = "8_x.pdf";
  // Sets both flags on one invoice, so the page has to show them side by side. The earlier invoice
  // is recorded twice over: by its id for the link and by its PDF number for the text.
  inv.extraction_notes =
      R"({"not_read": "Could not read the PDF: No space left on device while writing the page images", )"
      R"("duplicate_of": {"id": )" +
      std::to_string(first_id) + R"(, "pdf_number": 7}})";
  const auto id = add(server, inv);
  auto res = server.client().Get("/invoices/" + std::to_string(id));
  ASSERT_TRUE(res);
  const std::string& html = res->body;
  EXPECT_NE(html.find("<strong>Not read.</strong> Could not read the PDF: No space left on device"), std::string::npos);
  EXPECT_NE(html.find(R"(id="read-again")"), std::string::npos);
  // The address uses the database id and the visible text the PDF number, which is the number the
  // user knows.
  EXPECT_NE(html.find("Looks like a duplicate of <a href=\"/invoices/" + std::to_string(first_id) + "\">#7</a>"),
            std::string::npos);
  EXPECT_NE(html.find(R"(id="delete-invoice")"), std::string::npos);
  EXPECT_NE(html.find("/static/js/editor_actions.js"), std::string::npos);

  // The dashboard labels both.
  auto dashboard = server.client().Get("/");
  ASSERT_TRUE(dashboard);
  // The dashboard gives only the short label; the reason is for the editor to show.
  EXPECT_NE(dashboard->body.find(R"(<span class="badge badge-alert">Not read</span>)"), std::string::npos);
  EXPECT_NE(dashboard->body.find(R"(<span class="badge badge-alert">Duplicate of #7</span>)"), std::string::npos);

  // "Not a duplicate" takes the flag back.
  auto keep = server.client().Post(api(id, "/not-duplicate"), "{}", "application/json");
  ASSERT_TRUE(keep);
  EXPECT_EQ(json_of(keep)["cleared"], true);
  // Only the duplicate entry is removed. The record that the PDF could not be read is a separate
  // matter and stays.
  EXPECT_EQ(stored(server, id).extraction_notes,
            R"({"not_read": "Could not read the PDF: No space left on device while writing the page images"})");
}

}  // namespace
}  // namespace fenra
