// The full-text index of what invoices say: kept with the invoice, caught up for earlier invoices by
// the background indexer, and read by the dashboard's filtered query.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/db/database.hpp"
#include "app/models/app_setting.hpp"
#include "app/models/invoice.hpp"
#include "app/models/invoice_query.hpp"
#include "app/models/invoice_text.hpp"
#include "app/services/pdf/text_indexer.hpp"
#include "support/a_pdf_support.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;

// A one-page PDF whose text layer holds the given line.
void write_text_pdf(const fs::path& path, const std::string& line) {
  const std::string content = "BT /F1 12 Tf 40 780 Td (" + line + ") Tj ET\n";
  std::ofstream(path, std::ios::binary) << testing::pdf_of_objects({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> "
      "/Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  });
}

std::int64_t add_invoice(Session& s, std::int64_t pdf_number, std::optional<std::string> filename,
                         std::optional<std::string> notes) {
  Invoice inv;
  inv.pdf_number = pdf_number;
  inv.pdf_filename = std::move(filename);
  inv.extraction_notes = std::move(notes);
  invoices::insert(s, inv);
  return inv.id;
}

std::vector<std::int64_t> found(Session& s, const std::string& q) {
  InvoiceFilter f;
  f.q = q;
  std::vector<std::int64_t> out;
  for (const Invoice& inv : invoice_query::page(s, f, "pdf_number", false, 250, 0))
    out.push_back(inv.pdf_number.value_or(0));
  return out;
}

class InvoiceTexts : public ::testing::Test {
 protected:
  InvoiceTexts() : db_(dir_.path() / "fenra.db") { db_.create_all(); }
  testing::TempDir dir_;
  Database db_;
};

TEST_F(InvoiceTexts, TextIsReplacedWithTheInvoiceAndGoesWithIt) {
  Session s = db_.session(SessionIntent::kWrite);
  const std::int64_t id = add_invoice(s, 1, std::nullopt, std::nullopt);
  invoice_texts::put(s, id, "first reading");
  invoice_texts::put(s, id, "second reading");
  EXPECT_EQ(invoice_texts::get(s, id), "second reading");
  SQLite::Statement count(s.write(), "SELECT COUNT(*) FROM invoice_texts WHERE invoice_texts MATCH 'reading'");
  ASSERT_TRUE(count.executeStep());
  EXPECT_EQ(count.getColumn(0).getInt(), 1);
  // A reading that found nothing leaves nothing kept, not the text before it.
  invoice_texts::put(s, id, " \n");
  EXPECT_FALSE(invoice_texts::get(s, id));
  invoice_texts::put(s, id, "third reading");
  SQLite::Statement del(s.write(), "DELETE FROM invoices WHERE id = ?");
  del.bind(1, id);
  del.exec();
  EXPECT_FALSE(invoice_texts::get(s, id));
  s.commit();
}

TEST_F(InvoiceTexts, SearchFindsPrintedWordsAndAmountsBesidesTheColumns) {
  {
    Session s = db_.session(SessionIntent::kWrite);
    auto add = [&s](std::int64_t n, const char* company, const char* total, const char* base, const char* vat,
                    const char* text) {
      Invoice inv;
      inv.pdf_number = n;
      inv.company_name = company;
      if (*total) inv.total_amount = Money::parse(total);
      if (*base) inv.amount_excl_vat = Money::parse(base);
      if (*vat) inv.vat_amount = Money::parse(vat);
      invoices::insert(s, inv);
      if (*text) invoice_texts::put(s, inv.id, text);
    };
    add(1, "Acme S.L.", "363.00", "300.00", "63.00", "Factura Número 7 Base imponible");
    add(2, "Beta", "1210.00", "1000.00", "210.00", "Mantenimiento de calderas");
    add(3, "Gamma", "99.00", "81.82", "17.18", "");
    add(4, "Delta", "5.00", "1210.00", "0.00", "Reparación urgente 363 kg");
    s.commit();
  }
  Session s = db_.session();
  struct Case {
    std::string q;
    std::vector<std::int64_t> pdf_numbers;
  };
  const std::vector<Case> cases = {
      {"imponible", {1}},             // only on the PDF
      {"numero", {1}},                // diacritics folded
      {"CALDERAS", {2}},              // case folded
      {"mantenimiento de cal", {2}},  // the words in order, the last one begun
      {"reparacion urgente", {4}},    //
      {"363", {1, 4}},                // the total, and a number printed on another
      {"363,00", {1}},                //
      {"1.210,00", {2, 4}},           // a total and a base
      {"210,00", {2}},                // the VAT
      {"17,18", {3}},                 // an invoice without text
      {"acme", {1}},                  // the columns as before
      {"_", {1, 2, 3, 4}},            // a wildcard stays one
      {"\"AND* NEAR(", {}},           // nothing read as query syntax
      {"zzzz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    EXPECT_EQ(found(s, c.q), c.pdf_numbers);
    InvoiceFilter f;
    f.q = c.q;
    EXPECT_EQ(invoice_query::totals(s, f).count, static_cast<std::int64_t>(c.pdf_numbers.size()));
  }
}

TEST_F(InvoiceTexts, AKeptOrderPagesLikeTheDatabaseAndFollowsItsChanges) {
  auto add = [this](std::vector<std::pair<std::int64_t, const char*>> rows) {
    Session s = db_.session(SessionIntent::kWrite);
    for (const auto& [n, total] : rows) {
      Invoice inv;
      inv.pdf_number = n;
      inv.company_name = "Acme";
      inv.total_amount = Money::parse(total);
      invoices::insert(s, inv);
    }
    s.commit();
  };
  add({{1, "5.00"}, {2, "1.00"}, {3, "9.00"}, {4, "3.00"}, {5, "7.00"}});
  InvoiceFilter f;
  f.q = "acme";
  // Pages of a read session (whose order is kept) against those of a write session (which keeps
  // nothing and asks the database for each page).
  auto pages = [&](SessionIntent intent) {
    Session s = db_.session(intent);
    std::vector<std::int64_t> out;
    for (std::int64_t offset : {0, 2, 4, 6}) {
      for (const Invoice& inv : invoice_query::page(s, f, "total_amount", true, 2, offset)) {
        out.push_back(inv.pdf_number.value_or(0));
      }
    }
    s.rollback();
    return out;
  };
  EXPECT_EQ(pages(SessionIntent::kRead), (std::vector<std::int64_t>{3, 5, 1, 4, 2}));
  EXPECT_EQ(pages(SessionIntent::kWrite), pages(SessionIntent::kRead));
  add({{6, "8.00"}});
  EXPECT_EQ(pages(SessionIntent::kRead), (std::vector<std::int64_t>{3, 6, 5, 1, 4, 2}));
}

TEST_F(InvoiceTexts, IndexerCatchesUpInBatchesAndResumes) {
  const fs::path storage = dir_.path() / "storage";
  fs::create_directories(storage / "2024" / "03");
  write_text_pdf(storage / "2024" / "03" / "a.pdf", "Alquiler de andamios");
  write_text_pdf(storage / "2024" / "03" / "b.pdf", "Transporte de grava");
  write_text_pdf(storage / "2024" / "03" / "c.pdf", "Seguro anual");
  write_text_pdf(dir_.path() / "kept.pdf", "Texto leido por la subida");
  std::vector<std::int64_t> ids;
  {
    Session s = db_.session(SessionIntent::kWrite);
    AppSetting::set(s, "pdf_storage_folder", storage.string());
    // Found through the notes, through the storage folder by name, not at all, and one whose text
    // intake already keeps (its file says something else: the kept text stays).
    ids.push_back(add_invoice(s, 1, "x.pdf", R"({"storage_path": ")" + (storage / "2024/03/a.pdf").string() + "\"}"));
    ids.push_back(add_invoice(s, 2, "b.pdf", std::nullopt));
    ids.push_back(add_invoice(s, 3, "gone.pdf", R"({"storage_path": "/nowhere/gone.pdf"})"));
    ids.push_back(add_invoice(s, 4, "kept.pdf", R"({"storage_path": ")" + (dir_.path() / "kept.pdf").string() + "\"}"));
    invoice_texts::put(s, ids.back(), "Cantera del norte");
    ids.push_back(add_invoice(s, 5, "c.pdf", "not json"));
    s.commit();
  }
  const auto files = storage_files_by_name(storage);
  TextIndexProgress p = invoice_text_progress(db_);
  EXPECT_EQ(p.done, 0);
  EXPECT_EQ(p.total, 5);

  EXPECT_EQ(index_invoice_texts(db_, 2, files), 2u);
  p = invoice_text_progress(db_);
  EXPECT_EQ(p.done, 2);
  {
    Session s = db_.session();
    EXPECT_EQ(found(s, "andamios"), std::vector<std::int64_t>{1});
    EXPECT_EQ(found(s, "seguro"), std::vector<std::int64_t>{});
  }

  // Another run (the program started again) goes on from the committed position.
  Database again(dir_.path() / "fenra.db");
  TextIndexer indexer(again);
  indexer.start();
  for (int i = 0; i < 3000 && indexer.progress().running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  p = indexer.progress();
  EXPECT_FALSE(p.running);
  EXPECT_EQ(p.done, 5);
  EXPECT_EQ(p.total, 5);
  Session s = again.session();
  EXPECT_EQ(found(s, "grava"), std::vector<std::int64_t>{2});
  EXPECT_EQ(found(s, "seguro"), std::vector<std::int64_t>{5});
  EXPECT_EQ(found(s, "cantera"), std::vector<std::int64_t>{4});
  EXPECT_EQ(found(s, "subida"), std::vector<std::int64_t>{});
  EXPECT_FALSE(invoice_texts::get(s, ids[2]));
  s.commit();
  EXPECT_EQ(index_invoice_texts(again, 2, files), 0u);
}

TEST_F(InvoiceTexts, PagesReadTheIndexesOfTheirFilterAndSort) {
  Session s = db_.session();
  struct Case {
    std::string q, date_from, sort;
    std::vector<std::string> plan_holds;
    bool sorts;  // a sort of what matched, after one pass
  };
  const std::vector<Case> cases = {
      // A search: one pass over the search columns, the texts' and amounts' ids from their indexes.
      {"acme",
       "",
       "pdf_number",
       {"SCAN invoices USING COVERING INDEX ix_invoices_search", "invoice_texts VIRTUAL TABLE INDEX"},
       true},
      {"363,00",
       "",
       "pdf_number",
       {"ix_invoices_search", "ix_invoices_total_amount", "ix_invoices_amount_excl_vat", "ix_invoices_vat_amount"},
       true},
      {"acme", "", "company_name", {"SCAN invoices USING COVERING INDEX ix_invoices_search"}, false},
      {"", "2024-01-01", "invoice_date", {"ix_invoices_invoice_date"}, false},
      // The whole register in every order comes from an index, never sorted.
      {"", "", "pdf_number", {"ix_invoices_pdf_number"}, false},
      {"", "", "company_name", {"ix_invoices_search"}, false},
      {"", "", "invoice_date", {"ix_invoices_invoice_date"}, false},
      {"", "", "payment_date", {"ix_invoices_payment_date"}, false},
      {"", "", "total_amount", {"ix_invoices_total_amount"}, false},
      {"", "", "extraction_source", {"ix_invoices_source_order"}, false},
      {"", "", "validated", {"ix_invoices_validated_order"}, false},
  };
  for (const Case& c : cases) {
    InvoiceFilter f;
    f.q = c.q;
    f.date_from = c.date_from;
    const std::string plan = invoice_query::page_plan(s, f, c.sort, true);
    SCOPED_TRACE(c.q + " " + c.sort + "\n" + plan);
    for (const auto& part : c.plan_holds) EXPECT_NE(plan.find(part), std::string::npos) << part;
    EXPECT_EQ(plan.find("TEMP B-TREE") != std::string::npos, c.sorts);
  }
}

}  // namespace
}  // namespace fenra
