// E-invoices uploaded as XML files: classified by their content, numbered and stored like PDFs,
// read exactly, shown by the editor's rendering, and their notes given by the invoice API.
#include <gtest/gtest.h>

#include "app/models/app_setting.hpp"
#include "app/models/invoice.hpp"
#include "app/services/pdf/einvoice_intake.hpp"
#include "support/a_pdf_support.hpp"
#include "support/f_einvoice_samples.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TestServer;
using namespace testing::einvoice_samples;

// The form field is "files" and the declared type is a generic one, the same for every sample, so
// a result of "xml" cannot come from the type the client sent.
httplib::MultipartFormData part(const std::string& filename, const std::string& content) {
  return {"files", content, filename, "application/octet-stream"};
}

// Sends all the items in one request and returns the "results" array. With no response it returns
// a null json, whose size is 0, so the size assertions of the callers stop the test there. A
// status other than 200 is recorded as a failure, but the body is still parsed, and a body without
// "results" throws.
json upload(TestServer& server, const httplib::MultipartFormDataItems& items) {
  auto res = server.client().Post("/import/upload", items);
  EXPECT_TRUE(res);
  if (!res) return json();
  EXPECT_EQ(res->status, 200) << res->body;
  return json::parse(res->body).at("results");
}

// With no response this gives a null json. Looking up a key in that through a const reference
// throws, so the calling test ends instead of comparing empty values.
json get_json(TestServer& server, const std::string& path) {
  auto res = server.client().Get(path);
  EXPECT_TRUE(res);
  if (!res) return json();
  EXPECT_EQ(res->status, 200) << res->body;
  return json::parse(res->body);
}

class EInvoiceUpload : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = scratch_.path() / "storage";
    fs::create_directories(storage_);
    Session s = server_.session();
    AppSetting::set(s, "pdf_storage_folder", storage_.string());
    // The counter is stored as text. Starting at 41 makes the expected names and numbers below
    // predictable: the first accepted file becomes 41.
    AppSetting::set(s, "next_pdf_id", "41");
  }

  // The folder is year/month of today's local date, not of the invoice's date: an invoice of
  // 2024-02-29 uploaded in March 2025 is expected under 2025/03. Months below 10 get a leading
  // zero.
  fs::path month_folder() const {
    const Date today = Date::today_local();
    return storage_ / std::to_string(today.year()) / ((today.month() < 10 ? "0" : "") + std::to_string(today.month()));
  }

  TestServer server_;
  testing::ScratchDir scratch_;
  fs::path storage_;
};

TEST_F(EInvoiceUpload, XmlInvoicesAreNumberedStoredAndReadExactly) {
  const std::string signed_facturae = facturae(kFacturae322, "3.2.2", "OO", "");
  const json results = upload(server_, {part("supplier-invoice.xml", kUblInvoice),
                                        part("config.xml", "<?xml version=\"1.0\"?><settings><a>1</a></settings>"),
                                        part("factura-marzo.xsig", signed_facturae),
                                        // Named by nothing: the content tells.
                                        part("abono", kUblCreditNote)});
  // Must be an assertion that stops the test, since the code below indexes up to results[3].
  ASSERT_EQ(results.size(), 4u);
  struct Expect {
    std::string original, stored, total, company, vat, number, date;
    std::vector<std::string> review;
  };
  const Expect expect[] = {
      {"supplier-invoice.xml", "41_supplier-invoice.xml", "119.00", "Acme Trading Inc.", "DE987654321", "INV-12/2024",
       "2024-02-29", {}},
      {"factura-marzo.xsig", "42_factura-marzo.xsig", "1060.00", "Lucía García Pérez", "ES12345678Z", "2024-0042",
       "2024-03-18", {}},
      {"abono", "43_abono.xml", "-12.10", "Winkel B.V.", "NL810433941B01", "CN-5", "2024-05-02", {}},
  };
  // The three accepted files come first, in upload order, although config.xml was sent second; its
  // refusal is results[3]. So index i matches both expect[i] and number 41 + i.
  for (std::size_t i = 0; i < 3; ++i) {
    const Expect& e = expect[i];
    const json& r = results[i];
    SCOPED_TRACE(e.original);
    EXPECT_EQ(r["original_name"], e.original);
    EXPECT_EQ(r["type"], "xml");
    EXPECT_EQ(r["status"], "ok");
    // An existing extension is kept, as in 42_factura-marzo.xsig, while the bare name "abono"
    // gains one and becomes 43_abono.xml.
    EXPECT_EQ(r["filename"], e.stored);
    EXPECT_EQ(r["pdf_number"], 41 + static_cast<int>(i));
    EXPECT_EQ(r["stored_at"], (month_folder() / e.stored).string());
    EXPECT_TRUE(fs::exists(month_folder() / e.stored));
    // An empty vector converts to an empty array, so a null or absent review list would not match.
    EXPECT_EQ(r["review"], json(e.review));
    EXPECT_EQ(r["total_amount"], e.total);

    const json inv = get_json(server_, "/invoices/api/" + std::to_string(r["invoice_id"].get<std::int64_t>()));
    EXPECT_EQ(inv["company_name"], e.company);
    EXPECT_EQ(inv["vat_number"], e.vat);
    EXPECT_EQ(inv["invoice_number"], e.number);
    EXPECT_EQ(inv["invoice_date"], e.date);
    // Amounts travel as text with two decimals, so "119.00" must match character by character,
    // both here and in the upload's answer.
    EXPECT_EQ(inv["total_amount"], e.total);
    EXPECT_EQ(inv["extraction_source"], "exact");
    EXPECT_EQ(inv["pdf_filename"], e.stored);
    const json& notes = inv["notes"];
    ASSERT_TRUE(notes.is_object());
    EXPECT_EQ(notes["low_confidence_fields"], json::array());
    for (const char* f : {"company_name", "total_amount", "vat_number", "invoice_date", "invoice_number"}) {
      EXPECT_EQ(notes["field_sources"][f], "xml") << f;
    }
    EXPECT_EQ(notes["storage_path"], (month_folder() / e.stored).string());
  }
  // What the register has no column for stays in the notes.
  const json usd = get_json(server_, "/invoices/api/" + std::to_string(results[0]["invoice_id"].get<int>()));
  EXPECT_EQ(usd["notes"]["currency"], "USD");
  EXPECT_EQ(usd["notes"]["due_date"], "2024-03-30");
  // For an ordinary invoice the key is absent, not false.
  EXPECT_FALSE(usd["notes"].contains("credit_note"));
  const json spanish = get_json(server_, "/invoices/api/" + std::to_string(results[1]["invoice_id"].get<int>()));
  EXPECT_EQ(spanish["irpf_retention"], "150.00");
  EXPECT_EQ(spanish["amount_excl_vat"], "1000.00");
  // The euro is the unmarked case: no currency in the notes, and no currency element on the editor
  // page.
  EXPECT_FALSE(spanish["notes"].contains("currency"));
  auto euro_page = server_.client().Get("/invoices/" + std::to_string(results[1]["invoice_id"].get<int>()));
  ASSERT_TRUE(euro_page);
  EXPECT_EQ(euro_page->body.find("editor-currency"), std::string::npos);
  const json credit = get_json(server_, "/invoices/api/" + std::to_string(results[2]["invoice_id"].get<int>()));
  EXPECT_EQ(credit["notes"]["credit_note"], true);
  // A credit note is negative throughout: of the total -12.10, the VAT is -2.10.
  EXPECT_EQ(credit["vat_amount"], "-2.10");

  // The whole object is compared, so a refused file may carry no further key, such as an invoice
  // id or a PDF number.
  EXPECT_EQ(results[3], json({{"filename", "config.xml"}, {"status", "error"}, {"message", kNotAnEInvoice}}));
  Session s = server_.session(SessionIntent::kRead);
  // Three files were accepted, so 41 + 3 = 44; the refused one used up no number.
  EXPECT_EQ(AppSetting::get(s, "next_pdf_id"), "44");

  // The same file again is its likely duplicate, as a PDF would be.
  const json again = upload(server_, {part("supplier-invoice (1).xml", kUblInvoice)});
  ASSERT_EQ(again.size(), 1u);
  // A duplicate is reported, not refused: it is stored under its own number, 44. The file name
  // differs from the first upload's, so the match cannot rest on it.
  EXPECT_EQ(again[0]["filename"], "44_supplier-invoice (1).xml");
  EXPECT_EQ(again[0]["duplicate_of"]["pdf_number"], 41);
}

TEST_F(EInvoiceUpload, TheEditorShowsTheRenderingWhereAPdfWouldBe) {
  const json results = upload(server_, {part("supplier-invoice.xml", kUblInvoice)});
  ASSERT_EQ(results.size(), 1u);
  const std::string id = std::to_string(results[0]["invoice_id"].get<std::int64_t>());

  auto view = server_.client().Get("/invoices/api/" + id + "/einvoice");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->status, 200);
  EXPECT_EQ(view->get_header_value("Content-Type"), "text/html; charset=utf-8");
  for (const char* shown : {"Acme Trading Inc.", "Kunde &amp; Co. KG", "INV-12/2024", "2024-02-29", "2024-03-30",
                            "Consulting, March", "4 HUR", "119.00 USD", "UBL 2.1"}) {
    EXPECT_NE(view->body.find(shown), std::string::npos) << shown;
  }
  // Together with the escaped form found above, this shows that text from the XML is escaped
  // wherever it appears in the page.
  EXPECT_EQ(view->body.find("Kunde & Co."), std::string::npos);
  // What the document does not state is not shown, not even as an empty heading.
  for (const char* absent : {"Tax number", "more invoice", "more lines", "Tax withheld"}) {
    EXPECT_EQ(view->body.find(absent), std::string::npos) << absent;
  }

  auto page = server_.client().Get("/invoices/" + id);
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("src=\"/invoices/api/" + id + "/einvoice\""), std::string::npos);
  EXPECT_NE(page->body.find("id=\"editor-currency\""), std::string::npos);
  // The page says there is no PDF even though the /pdf address below serves the original XML.
  EXPECT_NE(page->body.find("data-has-pdf=\"0\""), std::string::npos);

  // The original file stays one click away, as what it is.
  auto original = server_.client().Get("/invoices/api/" + id + "/pdf");
  ASSERT_TRUE(original);
  EXPECT_EQ(original->status, 200);
  EXPECT_EQ(original->get_header_value("Content-Type"), "application/xml");
  EXPECT_EQ(original->body, kUblInvoice);

  // An invoice of a PDF has no rendering.
  Invoice pdf_invoice;
  pdf_invoice.pdf_number = 7;
  pdf_invoice.pdf_filename = "7_acme.pdf";
  {
    // The inner block commits and closes this session before the request, so the server can see
    // the row. The insert also fills in pdf_invoice.id, which the address below needs.
    Session s = server_.session();
    invoices::insert(s, pdf_invoice);
    s.commit();
  }
  auto none = server_.client().Get("/invoices/api/" + std::to_string(pdf_invoice.id) + "/einvoice");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
}

}  // namespace
}  // namespace fenra
