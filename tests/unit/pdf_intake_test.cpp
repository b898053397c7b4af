// PDF intake without HTTP: numbering, filing, reading with the real tools, the invoice written
// and its review list, failures in the middle of a PDF, and what the lock does and does not cover.
#include "app/services/pdf/pdf_intake.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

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
#include "app/services/pdf/pdf_intake_records.hpp"
#include "app/services/register/invoice_edit.hpp"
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
      {"an e-invoice that states only the total leaves the text's other values in doubt",
       [](auto& ex) { ex.exact.total_amount.value = Money::from_cents(121000); },
       true,
       {"vat_number", "invoice_date", "invoice_number"}},
      {"no date at all", [](auto& ex) { ex.extracted.invoice_date_raw.reset(); }, true, {"invoice_date"}},
      {"a date read but picked among others with no label",
       [](auto& ex) { ex.extracted.invoice_date_confidence = 0.6; },
       true,
       {"invoice_date"}},
      {"a date under its label, in a form the cascade does not read",
       [](auto& ex) {
         ex.extracted.invoice_date_raw.reset();
         ex.extracted.invoice_date = Date::from_ymd(2024, 3, 18);
         ex.extracted.invoice_date_confidence = 0.9;
       },
       true,
       {}},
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

// What a reading keeps beside the fields: only from the text's own total, never mixed with an
// exact total; a later reading that no longer finds an entry removes it.
TEST(IntakeRules, TheNotesKeepDueDateAmountDueCurrencyAndCreditNote) {
  InvoiceExtraction ex;
  ex.raw_text = "Montant TTC 671,15 $\nNet à payer 470,15 $\nÉchéance : 13/12/2017";
  ex.extracted = read_invoice_fields(ex.raw_text);
  ASSERT_EQ(ex.extracted.total_amount, Money::from_cents(67115));
  NotesObject notes = NotesObject::object();
  pdf_intake::write_reading_notes(notes, ex);
  EXPECT_EQ(notes.value("due_date", ""), "2017-12-13");
  EXPECT_EQ(notes.value("amount_due", ""), "470.15");
  EXPECT_EQ(notes.value("currency", ""), "USD");
  EXPECT_FALSE(notes.contains("credit_note"));

  // An exact total wins: the text's amount due and credit note belong to another total.
  ex.exact.total_amount.value = Money::from_cents(50000);
  ex.extracted.credit_note = true;
  pdf_intake::write_reading_notes(notes, ex);
  EXPECT_FALSE(notes.contains("amount_due"));
  EXPECT_FALSE(notes.contains("credit_note"));
  EXPECT_EQ(notes.value("due_date", ""), "2017-12-13");

  ex.exact = {};
  ex.raw_text = "AVOIR\nTotal TTC 120,00 €";
  ex.extracted = read_invoice_fields(ex.raw_text);
  pdf_intake::write_reading_notes(notes, ex);
  EXPECT_EQ(notes.value("credit_note", false), true);
  EXPECT_FALSE(notes.contains("due_date"));
  EXPECT_EQ(ex.extracted.total_amount, Money::from_cents(-12000));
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
                                        {"review", ordered_json::array()},
                                        {"invoice_id", invoice(41)->id}})
                              .dump());
  EXPECT_EQ(results[1]["filename"], "42_b.pdf");
  EXPECT_EQ(results[1]["pdf_number"], 42);
  EXPECT_EQ(results[1]["duplicate_of"], ordered_json({{"id", invoice(41)->id}, {"pdf_number", 41}}));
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
            "{\"low_confidence_fields\": [], \"ocr_used\": false, "
            "\"storage_path\": \"" +
                stored.string() +
                "\", \"field_sources\": {\"company_name\": \"text\", \"total_amount\": \"text\", "
                "\"vat_number\": \"text\", \"invoice_date\": \"text\", \"invoice_number\": \"text\"}, "
                "\"content_sha256\": \"" +
                content_digest(digital_pdf()) + "\"}");
  // "b" is too short a hint to look for: the only legal name at the top of the page is taken.
  EXPECT_EQ(invoice(42)->company_name, "ACME SUMINISTROS S.L.");
  EXPECT_EQ(results[1]["review"], ordered_json::array());
}

// Intake never refills an invoice nor replaces a stored file: a number held by an invoice, or by
// a file of the stored name, is skipped, in either numbering mode, and every number given out
// moves the counter past it.
TEST_F(IntakeTest, NumbersInUseAreSkippedAndNothingIsRefilledOrOverwritten) {
  auto register_row = [this](std::int64_t number) {
    Session s = db_->session(SessionIntent::kWrite);
    Invoice inv;
    inv.pdf_number = number;
    inv.company_name = "Register row";
    inv.pdf_filename = std::to_string(number) + "_register.pdf";
    inv.total_amount = Money::from_cents(5);
    inv.validated = true;
    invoices::insert(s, inv);
    s.commit();
  };
  struct Case {
    const char* what;
    bool numbering;
    std::string counter;
    std::vector<std::int64_t> rows;  // register rows holding these numbers
    std::string upload_name;
    std::int64_t expected_number;
    std::string expected_counter;
  };
  const std::vector<Case> cases = {
      {"numbering on, the counter at a used number", true, "7", {7, 8}, "Fra_Zeta.pdf", 9, "10"},
      {"numbering off, the name's number is used", false, "50", {43}, "43_other.pdf", 50, "51"},
      {"numbering off, a year-like number is used", false, "50", {2024}, "2024_03_Factura.pdf", 50, "51"},
      {"numbering off, the name's number is free", false, "50", {}, "2024_03_Factura.pdf", 2024, "2025"},
      {"numbering off, a free number below the counter", false, "50", {}, "17_Acme.pdf", 17, "50"},
      {"numbering off, no number in the name", false, "50", {50}, "scan.pdf", 51, "52"},
      {"numbering off, a number below 1", false, "50", {}, "-3_Neg.pdf", 50, "51"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir fresh;
    db_ = std::make_unique<Database>(fresh.path() / "fenra.db");
    db_->create_all();
    storage_ = fresh.path() / "storage";
    fs::create_directories(storage_);
    set("pdf_storage_folder", storage_.string());
    set("use_pdf_id", c.numbering ? "true" : "false");
    set("next_pdf_id", c.counter);
    for (const auto n : c.rows) register_row(n);

    const auto results = upload({{c.upload_name, digital_pdf()}});
    ASSERT_EQ(results[0]["status"], "ok") << results[0].dump();
    const auto inv = invoice(c.expected_number);
    ASSERT_TRUE(inv);
    EXPECT_EQ(results[0]["invoice_id"], inv->id);
    EXPECT_EQ(inv->total_amount, Money::from_cents(121000));
    EXPECT_EQ(results[0]["stored_at"], (month_folder() / inv->pdf_filename.value()).string());
    EXPECT_EQ(setting("next_pdf_id"), c.expected_counter);
    for (const auto n : c.rows) {
      const auto row = invoice(n);
      EXPECT_EQ(row->company_name, "Register row");
      EXPECT_EQ(row->pdf_filename, std::to_string(n) + "_register.pdf");
      EXPECT_EQ(row->validated, true);
    }
    EXPECT_EQ(invoice_count(), static_cast<std::int64_t>(c.rows.size()) + 1);
  }

  // A file under the stored name the counter would give (left by an earlier run) is never
  // replaced: its number is skipped.
  set("use_pdf_id", "true");
  set("next_pdf_id", "300");
  fs::create_directories(month_folder());
  std::ofstream(month_folder() / "300_same.pdf") << "an earlier file";
  const auto results = upload({{"same.pdf", digital_pdf()}});
  EXPECT_EQ(results[0]["pdf_number"], 301);
  EXPECT_EQ(read_bytes(month_folder() / "300_same.pdf"), "an earlier file");
  EXPECT_EQ(read_bytes(month_folder() / "301_same.pdf"), digital_pdf());
}

// The counter and the numbers handed out while numbering was off never collide: switching
// numbering back on goes on past every number taken from a name.
TEST_F(IntakeTest, SwitchingNumberingBackOnGoesOnPastNumbersTakenFromNames) {
  set("next_pdf_id", "5");
  set("use_pdf_id", "false");
  EXPECT_EQ(upload({{"5_first.pdf", digital_pdf()}})[0]["status"], "ok");
  EXPECT_EQ(upload({{"6_second.pdf", scanned_pdf()}})[0]["status"], "ok");
  EXPECT_EQ(setting("next_pdf_id"), "7");
  set("use_pdf_id", "true");
  const auto results = upload({{"third.pdf", digital_pdf()}});
  EXPECT_EQ(results[0]["pdf_number"], 7);
  EXPECT_EQ(invoice(5)->pdf_filename, "5_first.pdf");
  EXPECT_EQ(invoice(6)->pdf_filename, "6_second.pdf");
  EXPECT_EQ(invoice(7)->pdf_filename, "7_third.pdf");
  EXPECT_EQ(invoice_count(), 3);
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
    // A folder that is set but gone (a drive not connected) is named, not called "not configured".
    const std::string message =
        folder && !folder->empty()
            ? "PDF storage folder not found: " + *folder + ". Reconnect the drive or choose another folder in Settings."
            : "PDF storage folder not configured. Go to Settings.";
    for (const auto& r : results) {
      EXPECT_EQ(r.dump(),
                ordered_json({{"filename", r["filename"]}, {"status", "error"}, {"message", message}}).dump());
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
      {"the temporary name is taken by a folder",
       [this] { fs::create_directories(month_folder() / "2_b.pdf.upload_tmp"); },
       {},
       "cannot write",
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
       false},
      {"the database refuses the fields read",
       [this] {
         Session s = db_->session(SessionIntent::kWrite);
         s.write().exec(
             "CREATE TRIGGER refuse BEFORE UPDATE ON invoices WHEN NEW.pdf_number = 2 AND NEW.total_amount IS NOT NULL "
             "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
         s.commit();
       },
       {},
       "disk I/O error",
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
    // A stored file keeps its invoice, flagged as not read with the reason; without a file no
    // invoice remains.
    EXPECT_EQ(results[1]["status"], c.file_stored ? "not_read" : "error");
    EXPECT_EQ(results[1]["filename"], "2_b.pdf");
    EXPECT_EQ(results[1]["pdf_number"], 2);
    EXPECT_NE(results[1]["message"].get<std::string>().find(c.message_part), std::string::npos)
        << results[1]["message"];
    EXPECT_EQ(results[1].contains("review"), c.file_stored);
    EXPECT_TRUE(log.has(spdlog::level::err, "Upload error for b.pdf: ")) << log.dump();
    EXPECT_EQ(results[2]["status"], "ok");
    EXPECT_EQ(results[2]["pdf_number"], 3);
    EXPECT_EQ(setting("next_pdf_id"), "4");
    EXPECT_TRUE(invoice(1));
    EXPECT_EQ(invoice(2).has_value(), c.file_stored);
    if (c.file_stored) {
      const auto notes = read_notes(invoice(2)->extraction_notes);
      EXPECT_NE(not_read_reason(*notes).value_or("").find(c.message_part), std::string::npos);
    }
    EXPECT_TRUE(invoice(3));
    EXPECT_EQ(fs::is_regular_file(month_folder() / "2_b.pdf"), c.file_stored);
    for (const auto& f : files_below(storage_)) {
      EXPECT_FALSE(f.ends_with("_tmp")) << f;
    }
  }
}

// The order that makes a crash harmless: the counter and the invoice, flagged "not read", are
// committed before the file gets its final name; the file exists whole before it is read; the
// reading's fields replace the flag in one later commit.
TEST_F(IntakeTest, EachStepIsDurableBeforeTheNextBegins) {
  set("next_pdf_id", "9");
  std::map<IntakeStage, std::tuple<std::string, bool, bool>> seen;  // counter, file whole, invoice
  std::map<IntakeStage, bool> not_read_flags;
  upload({{"a.pdf", digital_pdf()}}, [&](IntakeStage at, const std::string&) {
    const fs::path stored = month_folder() / "9_a.pdf";
    const bool whole = fs::exists(stored) && read_bytes(stored) == digital_pdf();
    Session other = db_->session();
    const auto recorded = invoices::find_by_pdf_number(other, 9);
    seen[at] = {setting("next_pdf_id"), whole, recorded.has_value()};
    if (recorded) not_read_flags[at] = not_read_reason(*read_notes(recorded->extraction_notes)).has_value();
  });
  using T = std::tuple<std::string, bool, bool>;
  EXPECT_EQ(seen[IntakeStage::kNumbered], T("10", false, true));
  EXPECT_EQ(seen[IntakeStage::kStored], T("10", true, true));
  EXPECT_EQ(seen[IntakeStage::kExtracted], T("10", true, true));
  EXPECT_EQ(seen[IntakeStage::kRecordWritten], T("10", true, true));
  EXPECT_EQ(not_read_flags[IntakeStage::kNumbered], true);
  EXPECT_EQ(not_read_flags[IntakeStage::kExtracted], true);
  // Written but not committed: other sessions still see the flag.
  EXPECT_EQ(not_read_flags[IntakeStage::kRecordWritten], true);
  EXPECT_FALSE(not_read_reason(*read_notes(invoice(9)->extraction_notes)));
  EXPECT_EQ(invoice(9)->total_amount, Money::from_cents(121000));
}

TEST_F(IntakeTest, NumberingOffKeepsTheUploadedNameBesideAnEarlierFileOfThatName) {
  set("use_pdf_id", "false");
  set("next_pdf_id", "500");
  const auto results = upload({{"scan.pdf", digital_pdf()}, {"other/scan.pdf", scanned_pdf()}});
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_EQ(r["status"], "ok") << r.dump();
    EXPECT_TRUE(r["pdf_number"].is_null());
  }
  EXPECT_EQ(results[0]["filename"], "scan.pdf");
  EXPECT_EQ(invoice(500)->pdf_filename, "scan.pdf");
  EXPECT_EQ(results[1]["filename"], "scan (2).pdf");
  EXPECT_EQ(invoice(501)->pdf_filename, "scan (2).pdf");
  EXPECT_EQ(read_bytes(month_folder() / "scan.pdf"), digital_pdf());
  EXPECT_TRUE(is_searchable_pdf(month_folder() / "scan (2).pdf"));
  EXPECT_EQ(setting("next_pdf_id"), "502");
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
  EXPECT_EQ(scanned[0]["status"], "not_read");
  EXPECT_EQ(invoice_count(), 2);
}

// ------------------------------------------------------------------ reading failures

// Runs `work` with files limited to `bytes` (the tools inherit the limit) and SIGXFSZ ignored, so
// that writes beyond it fail as they would on a full disk.
template <class F>
auto with_file_size_limit(rlim_t bytes, F work) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit before{};
  getrlimit(RLIMIT_FSIZE, &before);
  rlimit limited = before;
  limited.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limited);
  auto result = work();
  setrlimit(RLIMIT_FSIZE, &before);
  sigaction(SIGXFSZ, &previous, nullptr);
  return result;
}

// A scan read while the disk refuses its page images: the answer and the log name the cause, the
// invoice stays flagged "not read" (never "no text found" with empty fields), and reading it
// again later fills what the PDF holds without touching what the user corrected meanwhile.
TEST_F(IntakeTest, AReadingThatFailsOnTheDiskIsReportedAndCanBeRepeated) {
  set("next_pdf_id", "20");
  testing::LogCapture log("pdf_intake");
  const auto results = with_file_size_limit(4 * 1024 * 1024, [&] { return upload({{"Fra_Acme.pdf", scanned_pdf()}}); });
  ASSERT_EQ(results.size(), 1u);
  const auto& r = results[0];
  EXPECT_EQ(r["status"], "not_read") << r.dump();
  const std::string message = r["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("Could not read the PDF: File too large while writing the page images")) << message;
  EXPECT_EQ(r["review"],
            ordered_json({"company_name", "total_amount", "vat_number", "invoice_date", "invoice_number"}));
  EXPECT_FALSE(r.contains("ocr_applied"));
  EXPECT_TRUE(
      log.has(spdlog::level::err, "Upload of Fra_Acme.pdf not read: File too large while writing the page images"))
      << log.dump();

  Invoice inv = *invoice(20);
  EXPECT_EQ(r["invoice_id"], inv.id);
  EXPECT_EQ(not_read_reason(*read_notes(inv.extraction_notes)), message);
  EXPECT_FALSE(inv.total_amount);
  EXPECT_EQ(read_bytes(month_folder() / "20_Fra_Acme.pdf"), scanned_pdf());

  // The user corrects the company before the PDF is read again.
  {
    Session s = db_->session(SessionIntent::kWrite);
    ASSERT_EQ(apply_invoice_edits(s, inv, ordered_json({{"company_name", "Acme, as I write it"}})).status,
              EditStatus::kOk);
  }
  Session s = db_->session(SessionIntent::kWrite);
  PdfIntakeContext context{lock_, ocr_, {}};
  const ReadAgainOutcome again = read_invoice_again(s, context, inv.id);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.kept, std::vector<std::string>{"company_name"});
  const Invoice read = *invoice(20);
  EXPECT_EQ(read.company_name, "Acme, as I write it");
  EXPECT_EQ(read.total_amount, Money::from_cents(121000));
  EXPECT_EQ(read.vat_number, "B11111111");
  const auto notes = read_notes(read.extraction_notes);
  EXPECT_FALSE(not_read_reason(*notes));
  EXPECT_TRUE(ocr_used(*notes));
  EXPECT_EQ(low_confidence_fields(*notes)->size(), again.review.size());
  EXPECT_EQ(std::count(again.review.begin(), again.review.end(), "company_name"), 0);
  // The stored scan became its searchable copy, and nothing is left under a temporary name.
  EXPECT_TRUE(is_searchable_pdf(month_folder() / "20_Fra_Acme.pdf"));
  EXPECT_EQ(files_below(storage_).size(), 1u);
}

// A PDF without any text is not a failure: it is "no text found", while a PDF that cannot be
// opened says so.
TEST_F(IntakeTest, NoTextAndUnreadableAreToldApart) {
  set("next_pdf_id", "1");
  const std::string blank_scan = read_bytes(pdf_fixture("no_pages.pdf"));
  const auto results = upload({{"empty.pdf", blank_scan}, {"broken.pdf", read_bytes(pdf_fixture("not_a_pdf.pdf"))}});
  EXPECT_EQ(results[0]["status"], "not_searchable") << results[0].dump();
  EXPECT_FALSE(not_read_reason(*read_notes(invoice(1)->extraction_notes)));
  EXPECT_EQ(results[1]["status"], "not_read") << results[1].dump();
  EXPECT_EQ(results[1]["message"], "Could not read the PDF: not a readable PDF");
}

// ------------------------------------------------------------------ duplicates

TEST_F(IntakeTest, ASecondUploadOfTheSameInvoiceIsFlaggedNotSilentlyAdded) {
  set("next_pdf_id", "1");
  // A scan whose fields cannot be read: only its bytes tell it is the same file.
  ocr_.tesseract_cmd = "/bin/true";
  const auto first = upload({{"scan.pdf", scanned_pdf()}, {"Fra_Acme.pdf", digital_pdf()}});
  ASSERT_TRUE(first[0]["total_amount"].is_null()) << first[0].dump();
  EXPECT_FALSE(first[0].contains("duplicate_of"));
  EXPECT_FALSE(first[1].contains("duplicate_of"));

  // The same scan again, and a different file of the same invoice (same VAT number, invoice
  // number and total): both flagged, pointing at the first; a different invoice is not.
  const std::string same_invoice_other_file = digital_pdf() + "\n% saved again\n";
  const auto second = upload({{"scan.pdf", scanned_pdf()},
                              {"copy_Acme.pdf", same_invoice_other_file},
                              {"other.pdf", read_bytes(pdf_fixture("text_on_page2.pdf"))}});
  const std::int64_t scan_id = invoice(1)->id;
  const std::int64_t digital_id = invoice(2)->id;
  EXPECT_EQ(second[0]["duplicate_of"], ordered_json({{"id", scan_id}, {"pdf_number", 1}}));
  EXPECT_EQ(second[1]["duplicate_of"], ordered_json({{"id", digital_id}, {"pdf_number", 2}}));
  EXPECT_FALSE(second[2].contains("duplicate_of")) << second[2].dump();
  EXPECT_EQ(duplicate_of(*read_notes(invoice(3)->extraction_notes))->id, scan_id);
  EXPECT_EQ(duplicate_of(*read_notes(invoice(4)->extraction_notes))->pdf_number, 2);
  // Both copies are kept as invoices of their own: nothing is merged or dropped.
  EXPECT_EQ(invoice_count(), 5);
}

// ------------------------------------------------------------------ after a crash

TEST_F(IntakeTest, AtStartUpOrphanPdfsJoinTheRegisterAndMissingFilesAreFlagged) {
  set("next_pdf_id", "10");
  const fs::path month = storage_ / "2024" / "03";
  fs::create_directories(month);
  fs::create_directories(storage_ / "deleted");
  std::ofstream(month / "12_Fra_Acme.pdf") << digital_pdf();  // its invoice never written
  std::ofstream(month / "4_Fra_Zeta.pdf") << scanned_pdf();   // number 4 held by another
  std::ofstream(month / "5_known.pdf") << "pointed to by its invoice";
  std::ofstream(month / "bank_extracto.xlsx") << "a statement";
  std::ofstream(month / "13_half.pdf.upload_tmp") << "half";
  std::ofstream(storage_ / "deleted" / "14_gone.pdf") << "deleted on purpose";
  {
    Session s = db_->session(SessionIntent::kWrite);
    Invoice four;
    four.pdf_number = 4;
    four.pdf_filename = "4_other.pdf";
    invoices::insert(s, four);
    Invoice five;
    five.pdf_number = 5;
    five.pdf_filename = "5_known.pdf";
    invoices::insert(s, five);
    // An upload killed before its file got its final name.
    Invoice unread;
    unread.pdf_number = 9;
    unread.pdf_filename = "9_lost.pdf";
    unread.extraction_notes = "{\"low_confidence_fields\": [], \"storage_path\": \"" + (month / "9_lost.pdf").string() +
                              "\", \"not_read\": \"Its intake was interrupted before the PDF was read.\"}";
    invoices::insert(s, unread);
    // Not read either, its storage folder since moved to another drive: its file is found by name.
    Invoice moved;
    moved.pdf_number = 8;
    moved.pdf_filename = "8_moved.pdf";
    moved.extraction_notes = R"({"storage_path": "/old/drive/2024/03/8_moved.pdf", "not_read": "interrupted"})";
    invoices::insert(s, moved);
    s.commit();
  }
  std::ofstream(month / "8_moved.pdf") << digital_pdf();

  const RecoveryStats stats = recover_interrupted_intake(*db_);
  EXPECT_EQ(stats.adopted, 2u);
  EXPECT_EQ(stats.missing, 1u);
  // 12 was free and keeps its number; 4 is held, so the Zeta file takes the next free one.
  const auto acme = invoice(12);
  ASSERT_TRUE(acme);
  EXPECT_EQ(acme->pdf_filename, "12_Fra_Acme.pdf");
  const auto acme_notes = read_notes(acme->extraction_notes);
  EXPECT_TRUE(not_read_reason(*acme_notes));
  EXPECT_EQ(storage_path(*acme_notes), (month / "12_Fra_Acme.pdf").string());
  const auto zeta = invoice(13);
  ASSERT_TRUE(zeta);
  EXPECT_EQ(zeta->pdf_filename, "4_Fra_Zeta.pdf");
  EXPECT_EQ(setting("next_pdf_id"), "14");
  EXPECT_TRUE(file_missing(*read_notes(invoice(9)->extraction_notes)));
  EXPECT_FALSE(file_missing(*read_notes(invoice(8)->extraction_notes)));
  EXPECT_EQ(invoice_count(), 6);

  // An adopted PDF is read like any other, and the start after that finds nothing more to do.
  Session s = db_->session(SessionIntent::kWrite);
  PdfIntakeContext context{lock_, ocr_, {}};
  EXPECT_TRUE(read_invoice_again(s, context, acme->id).ok);
  EXPECT_EQ(invoice(12)->total_amount, Money::from_cents(121000));
  const RecoveryStats again = recover_interrupted_intake(*db_);
  EXPECT_EQ(again.adopted, 0u);
  EXPECT_EQ(again.missing, 0u);
}

}  // namespace
}  // namespace fenra
