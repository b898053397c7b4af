// PDF intake with exact sources: a tax QR code or an embedded invoice XML wins over the text
// heuristics, never goes on the review list, and says so in the notes; what the exact sources
// cannot settle is left to the heuristics and to the person reviewing. Real tools throughout.
#include <gtest/gtest.h>

#include <fstream>

#include "app/db/database.hpp"
#include "app/models/app_setting.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/models/invoice.hpp"
#include "app/services/pdf/pdf_intake.hpp"
#include "support/a_pdf_support.hpp"
#include "support/g_shown.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing::read_bytes;
using testing::pdf_fixture;

class ExactIntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<Database>(dir_.path() / "fenra.db");
    db_->create_all();
    storage_ = dir_.path() / "storage";
    fs::create_directories(storage_);
    set("pdf_storage_folder", storage_.string());
    set("ignore_vat_list", "B22222222, B99999999");
    const Config c = testing::test_config(dir_.path());
    ocr_.tesseract_cmd = c.TESSERACT_CMD;
    ocr_.poppler_path = c.POPPLER_PATH;
  }

  void set(const std::string& key, const std::string& value) {
    Session s = db_->session(SessionIntent::kWrite);
    AppSetting::set(s, key, value);
  }

  // Uploads one fixture and gives its result record and the invoice written.
  std::pair<ordered_json, Invoice> upload(const std::string& fixture, const std::string& name = "Acme.pdf") {
    const std::string bytes = read_bytes(pdf_fixture(fixture));
    Session s = db_->session(SessionIntent::kWrite);
    PdfIntakeContext context{lock_, ocr_, {}};
    auto results = _handle_pdf_uploads(s, context, {UploadedFile{name, bytes}});
    EXPECT_EQ(results.size(), 1u);
    Session r = db_->session();
    auto inv = invoices::find_by_pdf_number(r, results.at(0).at("pdf_number").get<std::int64_t>());
    EXPECT_TRUE(inv.has_value());
    return {results.at(0), *inv};
  }

  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
  fs::path storage_;
  std::mutex lock_;
  OcrOptions ocr_;
};

using testing::shown::money;

// The notes' field sources as "field=source" pairs in their order.
std::string sources_of(const NotesObject& notes) {
  std::string out;
  if (!notes.contains("field_sources")) return out;
  for (const auto& [field, source] : notes["field_sources"].items()) {
    out += (out.empty() ? "" : " ") + field + "=" + source.get<std::string>();
  }
  return out;
}

TEST_F(ExactIntakeTest, ExactFieldsWinOverAMisleadingTextAndLeaveTheReviewList) {
  struct Case {
    std::string fixture;
    std::string name;  // the company hint is read from it
    std::string total, vat, number, date;
    std::string sources;
    std::vector<std::string> review;
  };
  // The digital code's text layer says "Total factura: 1.243,50 €" and names a client NIF that
  // the heuristics would take; the code says 1234.50 and the seller B11111111.
  const Case cases[] = {
      {"qr_verifactu.pdf",
       "Acme.pdf",
       "1234.50",
       "B11111111",
       "F-2024/0153",
       "2024-03-15",
       "company_name=text total_amount=qr vat_number=qr invoice_date=qr invoice_number=qr",
       {}},
      {"qr_two_codes.pdf",
       "Acme.pdf",
       "1234.50",
       "B11111111",
       "F-2024/0153",
       "2024-03-15",
       "company_name=text total_amount=qr vat_number=qr invoice_date=qr invoice_number=qr",
       {}},
      {"qr_ticketbai.pdf",
       "Talleres.pdf",
       "87.10",
       "B33333333",
       "A-2024-0099",
       "2024-03-15",
       "company_name=text total_amount=qr vat_number=qr invoice_date=qr invoice_number=qr",
       {}},
      // The attachment names the seller too, so nothing is left to review.
      {"cii_attachment.pdf",
       "Muller.pdf",
       "1234.50",
       "ESB11111111",
       "INV-2024-077",
       "2024-03-15",
       "company_name=xml total_amount=xml vat_number=xml invoice_date=xml invoice_number=xml amount_excl_vat=xml "
       "vat_amount=xml due_date=xml",
       {}},
      {"cii_other_prefixes.pdf",
       "Muller.pdf",
       "1234.50",
       "ESB11111111",
       "INV-2024-077",
       "2024-03-15",
       "company_name=xml total_amount=xml vat_number=xml invoice_date=xml invoice_number=xml amount_excl_vat=xml "
       "vat_amount=xml due_date=xml",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const auto [record, inv] = upload(c.fixture, c.name);
    EXPECT_EQ(record.at("status"), "ok");
    EXPECT_EQ(record.at("total_amount"), c.total);
    EXPECT_EQ(money(inv.total_amount), c.total);
    EXPECT_EQ(inv.vat_number.value_or("-"), c.vat);
    EXPECT_EQ(inv.invoice_number.value_or("-"), c.number);
    EXPECT_EQ(inv.invoice_date ? inv.invoice_date->iso() : "-", c.date);
    EXPECT_EQ(inv.extraction_source.value_or(""), "exact");
    const auto notes = read_notes(inv.extraction_notes);
    ASSERT_TRUE(notes.has_value());
    EXPECT_EQ(sources_of(*notes), c.sources);
    EXPECT_EQ(low_confidence_fields(*notes).value_or(std::vector<std::string>{"?"}), c.review);
    EXPECT_EQ(record.at("review").get<std::vector<std::string>>(), c.review);
    EXPECT_FALSE(notes->contains("warnings")) << notes->dump();
  }

  // The attachment's extra fields: the tax split, the seller's name and the due date.
  const auto [record, inv] = upload("cii_attachment.pdf");
  EXPECT_EQ(money(inv.amount_excl_vat), "1020.25");
  EXPECT_EQ(money(inv.vat_amount), "214.25");
  EXPECT_EQ(inv.company_name.value_or(""), "Müller Bürobedarf GmbH");
  EXPECT_EQ(read_notes(inv.extraction_notes)->value("due_date", ""), "2024-04-14");
  EXPECT_EQ(inv.due_date, Date::from_iso("2024-04-14"));  // in its column, for the overdue filter
  EXPECT_FALSE(inv.payment_date.has_value());  // the due date is no payment
}

TEST_F(ExactIntakeTest, AScannedCodeIsReadFromThePagesRenderedForOcr) {
  const auto [record, inv] = upload("qr_verifactu_scan.pdf");
  EXPECT_EQ(record.at("status"), "ok");
  EXPECT_EQ(record.value("ocr_applied", false), true);
  EXPECT_EQ(money(inv.total_amount), "1234.50");
  EXPECT_EQ(inv.vat_number.value_or("-"), "B11111111");
  EXPECT_EQ(inv.invoice_number.value_or("-"), "F-2024/0153");
  const auto notes = read_notes(inv.extraction_notes);
  ASSERT_TRUE(notes.has_value());
  EXPECT_TRUE(ocr_used(*notes));
  EXPECT_EQ((*notes)["field_sources"].value("total_amount", ""), "qr");
  for (const char* field : {"total_amount", "vat_number", "invoice_date", "invoice_number"}) {
    const auto review = low_confidence_fields(*notes).value_or(std::vector<std::string>{});
    EXPECT_EQ(std::count(review.begin(), review.end(), field), 0) << field;
  }
}

TEST_F(ExactIntakeTest, WhatTheExactSourcesCannotSettleIsLeftToTheHeuristicsAndTheReviewer) {
  // A damaged code: the heuristics read the text as before.
  {
    const auto [record, inv] = upload("qr_damaged.pdf");
    EXPECT_EQ(money(inv.total_amount), "1210.00");
    EXPECT_EQ(inv.extraction_source.value_or(""), "heuristic");
    const auto notes = read_notes(inv.extraction_notes);
    EXPECT_EQ((*notes)["field_sources"].value("total_amount", ""), "text");
    EXPECT_FALSE(notes->contains("warnings"));
  }
  // Code and attachment disagree on the total: neither wins, the text's total stands under review
  // with a warning; the fields they agree on are exact.
  {
    const auto [record, inv] = upload("qr_and_xml_disagree.pdf");
    EXPECT_EQ(money(inv.total_amount), "1243.50");
    EXPECT_EQ(inv.vat_number.value_or("-"), "B11111111");
    const auto notes = read_notes(inv.extraction_notes);
    EXPECT_EQ(low_confidence_fields(*notes).value_or(std::vector<std::string>{}),
              std::vector<std::string>{"total_amount"});
    EXPECT_EQ((*notes)["field_sources"].value("total_amount", ""), "text");
    EXPECT_EQ((*notes)["field_sources"].value("vat_number", ""), "qr");
    ASSERT_TRUE(notes->contains("warnings"));
    const std::string warning = (*notes)["warnings"].at(0).get<std::string>();
    EXPECT_NE(warning.find("1234.50"), std::string::npos) << warning;
    EXPECT_NE(warning.find("1200.00"), std::string::npos) << warning;
  }
  // The attachment names the business itself as the seller: a warning, and no VAT number.
  {
    const auto [record, inv] = upload("cii_own_vat.pdf");
    EXPECT_FALSE(inv.vat_number.has_value());
    EXPECT_EQ(money(inv.total_amount), "1234.50");
    const auto notes = read_notes(inv.extraction_notes);
    const auto review = low_confidence_fields(*notes).value_or(std::vector<std::string>{});
    EXPECT_EQ(review, std::vector<std::string>{"vat_number"});
    ASSERT_TRUE(notes->contains("warnings"));
    EXPECT_NE((*notes)["warnings"].at(0).get<std::string>().find("ESB99999999"), std::string::npos);
  }
}

}  // namespace
}  // namespace fenra
