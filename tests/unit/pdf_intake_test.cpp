// PDF intake without HTTP: numbering, filing, reading with the real tools, the invoice written
// and its review list, failures in the middle of a PDF, and what the lock does and does not cover.
#include "app/services/pdf/pdf_intake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "app/db/database.hpp"
#include "app/models/app_setting.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/models/invoice.hpp"
#include "support/a_pdf_support.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::read_bytes;
using testing::pdf_fixture;

std::string two(int v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

// Every file below a folder, by path relative to it.
std::vector<std::string> files_below(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::string& digital_pdf() {
  static const std::string bytes = read_bytes(pdf_fixture("digital_invoice.pdf"));
  return bytes;
}
const std::string& scanned_pdf() {
  static const std::string bytes = read_bytes(pdf_fixture("scanned_invoice.pdf"));
  return bytes;
}

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<Database>(dir_.path() / "fenra.db");
    db_->create_all();
    storage_ = dir_.path() / "storage";
    fs::create_directories(storage_);
    set("pdf_storage_folder", storage_.string());
    const Config c = testing::test_config(dir_.path());
    ocr_.tesseract_cmd = c.TESSERACT_CMD;
    ocr_.poppler_path = c.POPPLER_PATH;
  }

  void set(const std::string& key, const std::optional<std::string>& value) {
    Session s = db_->session(SessionIntent::kWrite);
    AppSetting::set(s, key, value);
  }
  std::string setting(const std::string& key) {
    Session s = db_->session();
    return AppSetting::get(s, key, "<no row>").value_or("<absent>");
  }
  std::optional<Invoice> invoice(std::int64_t pdf_number) {
    Session s = db_->session();
    return invoices::find_by_pdf_number(s, pdf_number);
  }
  std::int64_t invoice_count() {
    Session s = db_->session();
    return s.read().execAndGet("SELECT COUNT(*) FROM invoices").getInt64();
  }

  std::vector<ordered_json> upload(const std::vector<UploadedFile>& files,
                                   std::function<void(IntakeStage, const std::string&)> on_stage = {}) {
    Session s = db_->session(SessionIntent::kWrite);
    PdfIntakeContext context{lock_, ocr_, std::move(on_stage)};
    return _handle_pdf_uploads(s, context, files);
  }

  fs::path month_folder() const {
    const Date today = Date::today_local();
    return storage_ / std::to_string(today.year()) / two(today.month());
  }

  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
  fs::path storage_;
  std::mutex lock_;
  OcrOptions ocr_;
};

// ------------------------------------------------------------------ names and review lists

TEST(IntakeRules, UploadedNamesBecomeSafeNamesInsideTheMonthFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"Factura_Acme.pdf", "Factura_Acme.pdf"},
      {"dir/Factura_Acme.pdf", "Factura_Acme.pdf"},
      {"C:\\Users\\ana\\Desktop\\17_Fra.pdf", "17_Fra.pdf"},
      {"../../../etc/cron.d/x.pdf", "x.pdf"},
      {"..\\..\\x.pdf", "x.pdf"},
      {"", "upload.pdf"},
      {".", "upload.pdf"},
      {"..", "upload.pdf"},
      {"///", "upload.pdf"},
      {"a/b/", "upload.pdf"},
      {"\\\\", "upload.pdf"},
      {".pdf", "upload.pdf"},
      {"dir/..pdf", "upload.pdf"},
      {" . .PDF", "upload.PDF"},
      {"a\nb\r\x01.pdf", "a_b__.pdf"},
      {"a\x7f\xc2\x85.pdf", "a__.pdf"},
      {"caf\xe9.pdf", "caf\xef\xbf\xbd.pdf"},
      {"Señal_Ñandú.pdf", "Señal_Ñandú.pdf"},
      {"report.final.pdf", "report.final.pdf"},
  };
  for (const auto& [uploaded, expected] : cases) {
    SCOPED_TRACE(uploaded);
    EXPECT_EQ(safe_upload_name(uploaded), expected);
  }

  // A long name is cut at a character boundary, keeping its extension, with room for the number
  // and the temporary suffix within the 255 bytes of a file name.
  std::string long_name;
  for (int i = 0; i < 120; ++i) long_name += "ñ";
  const std::string cut = safe_upload_name(long_name + ".pdf");
  EXPECT_LE(cut.size() + std::string("-9223372036854775808_.upload_tmp").size(), 255u);
  EXPECT_TRUE(cut.ends_with("ñ.pdf")) << cut;
}

TEST(IntakeRules, TheReviewListNamesWeakAndMissingFieldsInItsOrder) {
  auto strong = [] {
    InvoiceExtraction ex;
    ex.raw_text = "ACME\n";
    ex.company_name_fuzzy = "ACME S.L.";
    ex.company_name_confidence = 0.95;
    ex.extracted.total_amount = Money::from_cents(121000);
    ex.extracted.total_amount_confidence = 0.9;
    ex.extracted.vat_number = "B11111111";
    ex.extracted.vat_confidence = 0.9;
    ex.extracted.invoice_number = "F-1";
    ex.extracted.invoice_number_confidence = 0.9;
    ex.extracted.invoice_date_raw = "15/03/2024";
    return ex;
  };
  struct Case {
    const char* what;
    std::function<void(InvoiceExtraction&)> change;
    bool date_parsed;
    std::vector<std::string> review;
  };
  const std::vector<Case> cases = {
      {"everything strong", [](auto&) {}, true, {}},
      {"thresholds themselves pass",
       [](auto& ex) {
         ex.company_name_confidence = 0.7;
         ex.extracted.total_amount_confidence = 0.85;
       },
       true,
       {}},
      {"total from the euro stage",
       [](auto& ex) { ex.extracted.total_amount_confidence = 0.75; },
       true,
       {"total_amount"}},
      {"weak company comes first",
       [](auto& ex) {
         ex.company_name_confidence = 0.69;
         ex.extracted.total_amount_confidence = 0.4;
       },
       true,
       {"company_name", "total_amount"}},
      {"no company match", [](auto& ex) { ex.company_name_fuzzy.reset(); }, true, {"company_name"}},
      {"issuer VAT number and fallback invoice number",
       [](auto& ex) {
         ex.extracted.vat_confidence = 0.5;
         ex.extracted.invoice_number_confidence = 0.65;
       },
       true,
       {"vat_number", "invoice_number"}},
      {"a date that does not parse", [](auto&) {}, false, {"invoice_date"}},
      {"no date at all", [](auto& ex) { ex.extracted.invoice_date_raw.reset(); }, true, {"invoice_date"}},
      {"white space only counts as no text",
       [](auto& ex) { ex.raw_text = " \n\u00a0\n"; },
       true,
       {"total_amount", "vat_number", "invoice_date", "invoice_number"}},
      {"no text and no company",
       [](auto& ex) { ex = InvoiceExtraction{}; },
       false,
       {"company_name", "total_amount", "vat_number", "invoice_date", "invoice_number"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InvoiceExtraction ex = strong();
    c.change(ex);
    EXPECT_EQ(review_fields(ex, c.date_parsed), c.review);
  }
}

TEST(IntakeRules, TheIgnoreListIsReadAsCapitalisedPieces) {
  EXPECT_EQ(ignore_vat_set(" b12345678 ,,ESB1 , \u00a0x9,"), (std::set<std::string>{"B12345678", "ESB1", "X9"}));
  EXPECT_TRUE(ignore_vat_set("").empty());
}

// ------------------------------------------------------------------ extraction

TEST(ExtractInvoice, ReadsTextLayersAndRecognisesScansOnce) {
  testing::ScratchDir scratch;
  OcrOptions ocr;
  const Config c = testing::test_config(scratch.path());
  ocr.tesseract_cmd = c.TESSERACT_CMD;
  ocr.poppler_path = c.POPPLER_PATH;

  // A digital invoice: the text layer, no recognition; number and hint from the name given.
  ExtractionOptions digital_options{ocr, {}, scratch.path() / "unused.ocr_tmp", "17_Factura_Acme.pdf"};
  const auto digital = extract_invoice(pdf_fixture("digital_invoice.pdf"), digital_options);
  EXPECT_TRUE(digital.is_searchable);
  EXPECT_FALSE(digital.ocr_used);
  EXPECT_FALSE(digital.searchable_copy_written);
  EXPECT_FALSE(fs::exists(scratch.path() / "unused.ocr_tmp"));
  EXPECT_EQ(digital.pdf_number, 17);
  EXPECT_EQ(digital.company_hint, "Acme");
  EXPECT_EQ(digital.company_name_fuzzy, "ACME SUMINISTROS S.L.");
  EXPECT_EQ(digital.extracted.total_amount, Money::from_cents(121000));
  EXPECT_EQ(digital.extracted.invoice_number, "F-2024/0153");

  // The business's own number is never the supplier's.
  digital_options.ignore_vat = {"B11111111"};
  EXPECT_FALSE(extract_invoice(pdf_fixture("digital_invoice.pdf"), digital_options).extracted.vat_number);

  // A scan: one recognition gives the text and the searchable copy.
  const fs::path copy = scratch.path() / "copy.ocr_tmp";
  const auto scan = extract_invoice(pdf_fixture("scanned_invoice.pdf"), {ocr, {}, copy, ""});
  EXPECT_FALSE(scan.is_searchable);
  EXPECT_TRUE(scan.ocr_used);
  EXPECT_TRUE(scan.searchable_copy_written);
  EXPECT_TRUE(is_searchable_pdf(copy));
  EXPECT_EQ(scan.filename, "scanned_invoice.pdf");
  EXPECT_EQ(scan.extracted.total_amount, Money::from_cents(121000));

  // A missing file gives the names' findings only.
  testing::LogCapture log("pdf_intake");
  const auto missing = extract_invoice(scratch.path() / "5_x_Acme.pdf", {});
  EXPECT_EQ(missing.pdf_number, 5);
  EXPECT_EQ(missing.company_hint, "Acme");
  EXPECT_FALSE(missing.is_searchable);
  EXPECT_TRUE(missing.raw_text.empty());
  EXPECT_TRUE(log.has(spdlog::level::err, "File not found: " + (scratch.path() / "5_x_Acme.pdf").string()));
}

// ------------------------------------------------------------------ the intake

TEST_F(IntakeTest, NumbersFilesAndRecordsEachPdfInUploadOrder) {
  set("next_pdf_id", "41");
  const auto results = upload({{"dir/Factura_Acme.pdf", digital_pdf()}, {"b.pdf", digital_pdf()}});

  ASSERT_EQ(results.size(), 2u);
  const ordered_json first = results[0];
  const auto stored = month_folder() / "41_Factura_Acme.pdf";
  EXPECT_EQ(first.dump(), ordered_json({{"original_name", "dir/Factura_Acme.pdf"},
                                        {"type", "pdf"},
                                        {"status", "ok"},
                                        {"filename", "41_Factura_Acme.pdf"},
                                        {"pdf_number", 41},
                                        {"total_amount", "1210.00"},
                                        {"company", "ACME SUMINISTROS S.L."},
                                        {"stored_at", stored.string()},
                                        {"review", {"vat_number"}},
                                        {"invoice_id", invoice(41)->id}})
                              .dump());
  EXPECT_EQ(results[1]["filename"], "42_b.pdf");
  EXPECT_EQ(results[1]["pdf_number"], 42);
  EXPECT_EQ(setting("next_pdf_id"), "43");
  EXPECT_EQ(read_bytes(stored), digital_pdf());
  EXPECT_EQ(files_below(storage_),
            (std::vector<std::string>{fs::relative(stored, storage_).string(),
                                      fs::relative(month_folder() / "42_b.pdf", storage_).string()}));

  const Invoice inv = *invoice(41);
  EXPECT_EQ(inv.pdf_filename, "41_Factura_Acme.pdf");
  EXPECT_EQ(inv.pdf_company_hint, "Acme");
  EXPECT_EQ(inv.company_name, "ACME SUMINISTROS S.L.");
  EXPECT_EQ(inv.extraction_source, "heuristic");
  EXPECT_EQ(inv.validated, false);
  EXPECT_EQ(inv.is_searchable_checked, true);
  EXPECT_EQ(inv.invoice_date, Date::from_ymd(2024, 3, 15));
  EXPECT_EQ(inv.vat_number, "B11111111");
  EXPECT_EQ(inv.extraction_notes,
            "{\"low_confidence_fields\": [\"vat_number\"], \"ocr_used\": false, "
            "\"storage_path\": \"" +
                stored.string() +
                "\", \"field_sources\": {\"company_name\": \"text\", \"total_amount\": \"text\", "
                "\"vat_number\": \"text\", \"invoice_date\": \"text\", \"invoice_number\": \"text\"}}");
  // "b" is too short a hint to look for: the bare hint is the company, to be checked.
  EXPECT_EQ(invoice(42)->company_name, "b");
  EXPECT_EQ(results[1]["review"], ordered_json({"company_name", "vat_number"}));
}

TEST_F(IntakeTest, RefillsTheInvoiceThatHoldsTheNumberAndKeepsWhatWasNotFound) {
  {
    Session s = db_->session(SessionIntent::kWrite);
    Invoice inv;
    inv.pdf_number = 7;
    inv.company_name = "Old name";
    inv.project_name = "Obra";
    inv.invoice_date = Date::from_ymd(2020, 1, 1);
    inv.total_amount = Money::from_cents(5);
    inv.validated = true;
    inv.extraction_notes = "{\"low_confidence_fields\": [\"project_name\"], \"extra\": 1}";
    invoices::insert(s, inv);
    s.commit();
  }
  set("next_pdf_id", "7");
  // A scan with no readable text: nothing but the name-given fields is replaced.
  ocr_.tesseract_cmd = "/nonexistent/tesseract";
  const auto results = upload({{"Fra_Zeta.pdf", scanned_pdf()}});
  ASSERT_EQ(results[0]["status"], "not_searchable");
  EXPECT_EQ(results[0]["total_amount"], "0.05");
  EXPECT_FALSE(results[0].contains("ocr_applied"));

  const Invoice inv = *invoice(7);
  EXPECT_EQ(invoice_count(), 1);
  EXPECT_EQ(inv.company_name, "Zeta");
  EXPECT_EQ(inv.project_name, "Obra");
  EXPECT_EQ(inv.invoice_date, Date::from_ymd(2020, 1, 1));
  EXPECT_EQ(inv.total_amount, Money::from_cents(5));
  EXPECT_EQ(inv.validated, false);
  EXPECT_EQ(inv.extraction_source, "heuristic");
  const auto notes = read_notes(inv.extraction_notes);
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->dump(),
            ordered_json({{"low_confidence_fields",
                           {"company_name", "total_amount", "vat_number", "invoice_date", "invoice_number"}},
                          {"ocr_used", true},
                          {"storage_path", (month_folder() / "7_Fra_Zeta.pdf").string()},
                          {"field_sources", {{"company_name", "file_name"}}}})
                .dump());
  // The scan stays as uploaded and no temporary copy is left.
  EXPECT_EQ(read_bytes(month_folder() / "7_Fra_Zeta.pdf"), scanned_pdf());
  EXPECT_EQ(files_below(storage_).size(), 1u);
}

TEST_F(IntakeTest, AScanIsReplacedByItsSearchableCopy) {
  set("next_pdf_id", "3");
  const auto results = upload({{"Fra_Acme.pdf", scanned_pdf()}});
  ASSERT_EQ(results[0]["status"], "ok") << results[0].dump();
  EXPECT_EQ(results[0]["ocr_applied"], true);
  EXPECT_EQ(results[0]["total_amount"], "1210.00");
  const fs::path stored = month_folder() / "3_Fra_Acme.pdf";
  EXPECT_TRUE(is_searchable_pdf(stored));
  EXPECT_NE(read_bytes(stored), scanned_pdf());
  EXPECT_EQ(files_below(storage_), std::vector<std::string>{fs::relative(stored, storage_).string()});
  EXPECT_TRUE(ocr_used(*read_notes(invoice(3)->extraction_notes)));
}

TEST_F(IntakeTest, WithoutAUsableStorageFolderEveryPdfIsRefusedAndNoNumberIsUsed) {
  set("next_pdf_id", "5");
  for (const std::optional<std::string>& folder : {std::optional<std::string>(""), std::optional<std::string>(),
                                                   std::optional<std::string>((dir_.path() / "gone").string()),
                                                   std::optional<std::string>((dir_.path() / "fenra.db").string())}) {
    SCOPED_TRACE(folder.value_or("<absent>"));
    set("pdf_storage_folder", folder);
    const auto results = upload({{"a.pdf", digital_pdf()}, {"b.pdf", digital_pdf()}});
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) {
      EXPECT_EQ(r.dump(), ordered_json({{"filename", r["filename"]},
                                        {"status", "error"},
                                        {"message", "PDF storage folder not configured. Go to Settings."}})
                              .dump());
    }
    EXPECT_EQ(results[1]["filename"], "b.pdf");
  }
  EXPECT_EQ(setting("next_pdf_id"), "5");
  EXPECT_EQ(invoice_count(), 0);
}

TEST_F(IntakeTest, AnUnreadableCounterFailsEveryPdfWithoutConsumingANumber) {
  set("next_pdf_id", "12.5");
  const auto results = upload({{"a.pdf", digital_pdf()}, {"b.pdf", digital_pdf()}});
  for (const auto& r : results) {
    EXPECT_EQ(r["status"], "error");
    EXPECT_FALSE(r.contains("filename"));
    EXPECT_EQ(r["message"], "next_pdf_id is not a whole number: 12.5");
  }
  EXPECT_EQ(setting("next_pdf_id"), "12.5");
  EXPECT_FALSE(fs::exists(month_folder()));
}

// A failure in the middle of one PDF: its record says why, its number stays used, nothing half
// done remains, and the next PDF takes the following number.
TEST_F(IntakeTest, AFailureInTheMiddleOfOnePdfLeavesAClearRecordAndTheNextGoesOn) {
  struct Case {
    const char* what;
    std::function<void()> arrange;  // makes "b.pdf" (number 2) fail
    std::function<void(IntakeStage, const std::string&)> on_stage;
    const char* message_part;
    bool file_stored;
  };
  auto fail_at = [](IntakeStage at) {
    return [at](IntakeStage stage, const std::string& name) {
      if (stage == at && name == "b.pdf") throw std::runtime_error("injected failure");
    };
  };
  const std::vector<Case> cases = {
      {"the stored name is taken by a folder",
       [this] { fs::create_directories(month_folder() / "2_b.pdf"); },
       {},
       "cannot store",
       false},
      {"the database refuses the record",
       [this] {
         Session s = db_->session(SessionIntent::kWrite);
         s.write().exec(
             "CREATE TRIGGER refuse BEFORE INSERT ON invoices WHEN NEW.pdf_number = 2 "
             "BEGIN SELECT RAISE(ABORT, 'database is locked'); END");
         s.commit();
       },
       {},
       "database is locked",
       true},
      {"after the counter", {}, fail_at(IntakeStage::kNumbered), "injected failure", false},
      {"after storing", {}, fail_at(IntakeStage::kStored), "injected failure", true},
      {"before the commit", {}, fail_at(IntakeStage::kRecordWritten), "injected failure", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir fresh;
    // Each case starts from an empty database and storage folder of its own.
    db_ = std::make_unique<Database>(fresh.path() / "fenra.db");
    db_->create_all();
    storage_ = fresh.path() / "storage";
    fs::create_directories(storage_);
    set("pdf_storage_folder", storage_.string());
    if (c.arrange) c.arrange();

    testing::LogCapture log("pdf_intake");
    const auto results =
        upload({{"a.pdf", digital_pdf()}, {"b.pdf", digital_pdf()}, {"c.pdf", digital_pdf()}}, c.on_stage);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0]["status"], "ok");
    EXPECT_EQ(results[1]["status"], "error");
    EXPECT_EQ(results[1]["filename"], "2_b.pdf");
    EXPECT_EQ(results[1]["pdf_number"], 2);
    EXPECT_NE(results[1]["message"].get<std::string>().find(c.message_part), std::string::npos)
        << results[1]["message"];
    EXPECT_FALSE(results[1].contains("review"));
    EXPECT_TRUE(log.has(spdlog::level::err, "Upload error for b.pdf: ")) << log.dump();
    EXPECT_EQ(results[2]["status"], "ok");
    EXPECT_EQ(results[2]["pdf_number"], 3);
    EXPECT_EQ(setting("next_pdf_id"), "4");
    EXPECT_TRUE(invoice(1));
    EXPECT_FALSE(invoice(2));
    EXPECT_TRUE(invoice(3));
    EXPECT_EQ(fs::is_regular_file(month_folder() / "2_b.pdf"), c.file_stored);
    for (const auto& f : files_below(storage_)) {
      EXPECT_FALSE(f.ends_with("_tmp")) << f;
    }
  }
}

// The order that makes a crash harmless: the counter is committed before the file exists, the
// file exists whole before the record is written, and nothing is left under a temporary name.
TEST_F(IntakeTest, EachStepIsDurableBeforeTheNextBegins) {
  set("next_pdf_id", "9");
  std::map<IntakeStage, std::tuple<std::string, bool, bool>> seen;  // counter, file whole, invoice
  upload({{"a.pdf", digital_pdf()}}, [&](IntakeStage at, const std::string&) {
    const fs::path stored = month_folder() / "9_a.pdf";
    const bool whole = fs::exists(stored) && read_bytes(stored) == digital_pdf();
    Session other = db_->session();
    const bool recorded = invoices::find_by_pdf_number(other, 9).has_value();
    seen[at] = {setting("next_pdf_id"), whole, recorded};
  });
  using T = std::tuple<std::string, bool, bool>;
  EXPECT_EQ(seen[IntakeStage::kNumbered], T("10", false, false));
  EXPECT_EQ(seen[IntakeStage::kStored], T("10", true, false));
  EXPECT_EQ(seen[IntakeStage::kExtracted], T("10", true, false));
  // Written but not committed: other sessions do not see it yet.
  EXPECT_EQ(seen[IntakeStage::kRecordWritten], T("10", true, false));
  EXPECT_TRUE(invoice(9));
}

TEST_F(IntakeTest, NumberingOffTakesTheNumberFromTheNameOrTheNextFreeOne) {
  set("use_pdf_id", "false");
  set("next_pdf_id", "500");
  {
    Session s = db_->session(SessionIntent::kWrite);
    Invoice register_row;
    register_row.pdf_number = 17;
    register_row.project_name = "Obra";
    invoices::insert(s, register_row);
    Invoice highest;
    highest.pdf_number = 120;
    invoices::insert(s, highest);
    s.commit();
  }
  const auto results = upload({{"0017_Fra_Acme.pdf", digital_pdf()},
                               {"scan.pdf", digital_pdf()},
                               {"other/scan.pdf", scanned_pdf()},
                               {"-3_Neg.pdf", digital_pdf()}});
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) {
    EXPECT_EQ(r["status"] == "error", false) << r.dump();
    EXPECT_TRUE(r["pdf_number"].is_null());
  }
  // The number in the name refills the register's invoice 17.
  EXPECT_EQ(results[0]["filename"], "0017_Fra_Acme.pdf");
  EXPECT_EQ(invoice(17)->project_name, "Obra");
  EXPECT_EQ(invoice(17)->pdf_filename, "0017_Fra_Acme.pdf");
  EXPECT_EQ(invoice(17)->company_name, "ACME SUMINISTROS S.L.");
  // Names without a number get the next free numbers above the highest; a second file of the
  // same name is stored beside the first, never over it.
  EXPECT_EQ(results[1]["filename"], "scan.pdf");
  EXPECT_EQ(invoice(121)->pdf_filename, "scan.pdf");
  EXPECT_EQ(results[2]["filename"], "scan (2).pdf");
  EXPECT_EQ(invoice(122)->pdf_filename, "scan (2).pdf");
  EXPECT_EQ(read_bytes(month_folder() / "scan.pdf"), digital_pdf());
  EXPECT_TRUE(is_searchable_pdf(month_folder() / "scan (2).pdf"));
  EXPECT_EQ(invoice(-3)->pdf_filename, "-3_Neg.pdf");
  EXPECT_EQ(invoice_count(), 5);
  EXPECT_EQ(setting("next_pdf_id"), "500");
}

// Reading runs outside the lock: while a scan is being recognised, another upload is numbered,
// stored, read and recorded, and the numbers stay in the order they were given out.
TEST_F(IntakeTest, ALongRecognitionDoesNotHoldUpOtherUploads) {
  testing::ScratchDir scratch;
  const fs::path started = scratch.path() / "started";
  const fs::path release = scratch.path() / "release";
  const fs::path fake = scratch.path() / "tesseract";
  {
    std::ofstream out(fake);
    out << "#!/bin/sh\n"
        << "case \"$1\" in --*) exec tesseract \"$@\";; esac\n"
        << "touch '" << started.string() << "'\n"
        << "i=0; while [ ! -e '" << release.string() << "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
        << "exit 1\n";
  }
  fs::permissions(fake, fs::perms::owner_all);
  ocr_.tesseract_cmd = fake.string();
  set("next_pdf_id", "1");

  auto scan = std::async(std::launch::async, [&] { return upload({{"scan.pdf", scanned_pdf()}}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(started));

  const auto digital = upload({{"d.pdf", digital_pdf()}});
  EXPECT_EQ(digital[0]["status"], "ok");
  EXPECT_EQ(digital[0]["pdf_number"], 2);
  EXPECT_EQ(scan.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  std::ofstream(release).put('1');
  const auto scanned = scan.get();
  EXPECT_EQ(scanned[0]["pdf_number"], 1);
  EXPECT_EQ(scanned[0]["status"], "not_searchable");
  EXPECT_EQ(invoice_count(), 2);
}

}  // namespace
}  // namespace fenra
