// The register import through the service, on workbooks made at test time and by other programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/db/database.hpp"
#include "app/models/invoice.hpp"
#include "app/services/register/excel_importer.hpp"
#include "app/util/text.hpp"
#include "support/b_xlsx_builder.hpp"
#include "support/d_register_workbook.hpp"

namespace fenra {
namespace {

using testing::register_heading_row;
using testing::register_row;
using testing::TempDir;
using testing::WorkbookRow;
using testing::WorkbookValue;
using testing::write_workbook;
using V = WorkbookValue;

const std::string kPdf = "n\xC2\xBA pdf";
const std::string kTotal = "IMPORTE FACTURADO (\xE2\x82\xAC)";
const std::string kBase = "BASE IMPONIBLE (\xE2\x82\xAC)";
const std::string kIva = "IVA (\xE2\x82\xAC)";
const std::string kIrpf = "RETENCI\xC3\x93N IRPF (\xE2\x82\xAC)";
const std::string kExpense = "Distribuci\xC3\xB3n en la cuenta de explotaci\xC3\xB3n";

std::string fixture(const std::string& name) {
  return std::string(FENRA_FIXTURES_DIR) + "/spreadsheets/" + name;
}

Date day(int y, int m, int d) {
  return *Date::from_ymd(y, m, d);
}

Money money(const char* text) {
  return *Money::parse(text);
}

class ImportTest : public ::testing::Test {
 protected:
  ImportTest() : db_(dir_.path() / "fenra.db") { db_.create_all(); }

  ImportStats import_rows(const std::vector<WorkbookRow>& rows) {
    const std::string path = dir_.file("register.xlsx");
    write_workbook(path, rows);
    return import_file(path);
  }
  ImportStats import_file(const std::string& path) {
    Session s = db_.session(SessionIntent::kWrite);
    return import_excel(s, path);
  }
  std::optional<Invoice> find(std::int64_t pdf_number) {
    Session s = db_.session();
    return invoices::find_by_pdf_number(s, pdf_number);
  }
  std::int64_t count() {
    Session s = db_.session();
    return s.read().execAndGet("SELECT COUNT(*) FROM invoices").getInt64();
  }
  void store(Invoice inv) {
    Session s = db_.session(SessionIntent::kWrite);
    invoices::insert(s, inv);
    s.commit();
  }
  // Every stored field of every invoice, to show that an import changed nothing.
  std::string snapshot() {
    Session s = db_.session();
    std::string out;
    SQLite::Statement st(s.read(), "SELECT " + invoice_select_list() + " FROM invoices ORDER BY id");
    while (st.executeStep()) out += invoices::from_row(st).to_dict().dump() + "\n";
    return out;
  }

  TempDir dir_;
  Database db_;
};

TEST_F(ImportTest, RowsCreateOrOverwriteByPdfNumberAndSkipRowsWithoutOne) {
  // Stored before: an invoice read from a PDF, which the sheet takes over.
  Invoice read;
  read.pdf_number = 7;
  read.company_name = "Old name";
  read.vat_number = "B00000000";
  read.pdf_filename = "7_factura.pdf";
  read.extraction_notes = R"({"low_confidence_fields": ["total_amount"]})";
  read.extraction_source = "heuristic";
  read.validated = false;
  store(read);

  const std::vector<WorkbookRow> rows = {
      register_heading_row(),
      register_row({{kPdf, V(42.0)},
                    {"SE IMPUTA A PROYECTO", V("  Obra Norte ")},
                    {"FECH. FACT", V(day(2024, 3, 1))},
                    {"FECHA PAGO", V("15/04/2024")},
                    {"NUM.FACT", V(1234.0)},
                    {"EMPRESA", V("Ferreter\xC3\xAD"
                                  "a N\xC3\xBA\xC3\xB1"
                                  "ez")},
                    {"CIF", V("B12345678")},
                    {kBase, V(1000.0)},
                    {kIva, V("210,00 \xE2\x82\xAC")},
                    {kIrpf, V(-15.0)},
                    {"Total suplidos", V("1.234,56")},
                    {"Suplemento", V("abc")},  // unreadable: cleared, not an error
                    {kTotal, V(1195.5)},
                    {"DETALLE DEL PAGO", V("Transferencia")},
                    {kExpense, V("Materiales")},
                    {"Tipo de pago puntual, mensual, anual", V("puntual")},
                    {"Fijo o variable", V("   ")}}),  // blanks only: empty text
      register_row({{kPdf, V(" 43 ")}, {"EMPRESA", V("Beta")}}),
      register_row({{"EMPRESA", V("no number")}}),                // skipped
      register_row({{kPdf, V("   ")}, {"EMPRESA", V("blank")}}),  // skipped
      WorkbookRow{},                                              // an empty row: skipped
      register_row({{kPdf, V(7.0)}, {"EMPRESA", V("New name")}}),
      register_row({{kPdf, V("42.9")}, {"EMPRESA", V("Second row of 42")}}),  // same invoice again
      register_row({{kPdf, V("4.3E1")}, {"EMPRESA", V("Beta again")}}),
  };
  const ImportStats stats = import_rows(rows);
  EXPECT_EQ(stats.created, 2);
  EXPECT_EQ(stats.updated, 3);  // 7, and 42 and 43 a second time
  EXPECT_EQ(stats.skipped, 3);
  EXPECT_TRUE(stats.errors.empty()) << stats.errors.front();
  EXPECT_EQ(count(), 3);

  const Invoice a = *find(42);
  EXPECT_EQ(a.company_name, "Second row of 42");  // the second row overwrote every column
  EXPECT_EQ(a.excel_row, 8);
  EXPECT_FALSE(a.project_name);
  EXPECT_FALSE(a.invoice_date);
  EXPECT_EQ(a.extraction_source, "excel");
  EXPECT_EQ(a.validated, true);
  EXPECT_EQ(find(43)->company_name, "Beta again");

  const Invoice b = *find(7);
  EXPECT_EQ(b.company_name, "New name");
  EXPECT_FALSE(b.vat_number);  // an empty cell clears the field
  EXPECT_EQ(b.extraction_source, "excel");
  EXPECT_EQ(b.validated, true);
  EXPECT_EQ(b.excel_row, 7);
  EXPECT_EQ(b.pdf_filename, "7_factura.pdf");  // fields outside the sheet stay
  EXPECT_EQ(b.extraction_notes, read.extraction_notes);

  // Every kind of column, read from a single row.
  const std::vector<WorkbookRow> full = {rows[0], rows[1]};
  ASSERT_EQ(import_rows(full).updated, 1);
  const Invoice c = *find(42);
  EXPECT_EQ(c.project_name, "Obra Norte");
  EXPECT_EQ(c.invoice_date, day(2024, 3, 1));
  EXPECT_EQ(c.payment_date, day(2024, 4, 15));
  EXPECT_EQ(c.invoice_number, "1234");
  EXPECT_EQ(c.company_name,
            "Ferreter\xC3\xAD"
            "a N\xC3\xBA\xC3\xB1"
            "ez");
  EXPECT_EQ(c.vat_number, "B12345678");
  EXPECT_EQ(c.amount_excl_vat, money("1000.00"));
  EXPECT_EQ(c.vat_amount, money("210.00"));
  EXPECT_EQ(c.irpf_retention, money("-15.00"));
  EXPECT_EQ(c.total_suplidos, money("1234.56"));
  EXPECT_FALSE(c.supplement);
  EXPECT_EQ(c.total_amount, money("1195.50"));
  EXPECT_EQ(c.payment_detail, "Transferencia");
  EXPECT_EQ(c.expense_type, "Materiales");
  EXPECT_EQ(c.payment_frequency, "puntual");
  EXPECT_EQ(c.fixed_or_variable, "");
  EXPECT_EQ(c.excel_row, 2);
}

// The import looks a number up only when it is not above the largest stored: numbers below it,
// repeated ones and ones already stored must still be found or created as such.
TEST_F(ImportTest, NumbersInAnyOrderAgainstTheLargestStored) {
  Invoice stored;
  stored.pdf_number = 10;
  stored.company_name = "Stored";
  store(stored);
  struct Row {
    double pdf;
    const char* company;
  };
  const std::vector<Row> file = {{20, "a"}, {5, "b"}, {20, "c"}, {15, "d"}, {10, "e"}, {21, "f"}, {5, "g"}};
  std::vector<WorkbookRow> rows = {register_heading_row()};
  for (const Row& r : file) rows.push_back(register_row({{kPdf, V(r.pdf)}, {"EMPRESA", V(r.company)}}));
  const ImportStats stats = import_rows(rows);
  EXPECT_EQ(stats.created, 4);  // 20, 5, 15, 21
  EXPECT_EQ(stats.updated, 3);  // 20 and 5 a second time, and 10
  EXPECT_EQ(count(), 5);
  const std::vector<std::pair<std::int64_t, const char*>> expected = {
      {5, "g"}, {10, "e"}, {15, "d"}, {20, "c"}, {21, "f"}};
  for (const auto& [pdf, company] : expected) EXPECT_EQ(find(pdf)->company_name, company) << pdf;
}

TEST_F(ImportTest, FailingRowsAreReportedAndLeaveNothingBehind) {
  Invoice kept;
  kept.pdf_number = 5;
  kept.company_name = "Kept";
  kept.total_amount = money("10.00");
  store(kept);

  struct Case {
    WorkbookRow row;
    std::string error;  // what the row's error text holds
  };
  const std::vector<Case> cases = {
      {register_row({{kPdf, V("A-12")}, {"EMPRESA", V("x")}}), "Row 2: PDF number is not a number: 'A-12'"},
      {register_row({{kPdf, V(1e30)}}), "Row 3: PDF number out of range"},
      {register_row({{kPdf, V("1e30")}}), "Row 4: PDF number out of range"},
      {register_row({{kPdf, V(5.0)}, {"EMPRESA", V("Changed")}, {kTotal, V(1e15)}}),
       "Row 5: " + kTotal + ": amount has more than 12 digits"},
      {register_row({{kPdf, V(6.0)}, {"EMPRESA", V("Good")}}), ""},
  };
  std::vector<WorkbookRow> rows = {register_heading_row()};
  for (const auto& c : cases) rows.push_back(c.row);
  const ImportStats stats = import_rows(rows);
  EXPECT_EQ(stats.created, 1);
  EXPECT_EQ(stats.updated, 0);
  ASSERT_EQ(stats.errors.size(), cases.size() - 1);
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].error);
    EXPECT_EQ(stats.errors[i].rfind(cases[i].error, 0), 0u) << stats.errors[i];
  }
  const Invoice five = *find(5);  // the rows that failed on it changed nothing
  EXPECT_EQ(five.company_name, "Kept");
  EXPECT_EQ(five.total_amount, money("10.00"));
  EXPECT_EQ(find(6)->company_name, "Good");
  EXPECT_EQ(count(), 2);
}

// Every row is written and the commit is refused, as on a full disk: the stats then claim no
// invoice, only the failure.
TEST_F(ImportTest, AFailedCommitStoresNothingAndCountsNothing) {
  Invoice kept;
  kept.pdf_number = 5;
  kept.company_name = "Kept";
  store(kept);
  {
    Session s = db_.session(SessionIntent::kWrite);
    // A deferred reference is checked by the commit only.
    s.write().exec(
        "CREATE TABLE commit_trap (invoice_id INTEGER REFERENCES invoices (id) DEFERRABLE INITIALLY "
        "DEFERRED)");
    s.write().exec("CREATE TRIGGER trap AFTER UPDATE ON invoices BEGIN INSERT INTO commit_trap VALUES (-1); END");
    s.commit();
  }
  const std::string before = snapshot();
  const ImportStats stats =
      import_rows({register_heading_row(), register_row({{kPdf, V(5.0)}, {"EMPRESA", V("Changed")}}),
                   register_row({{kPdf, V(6.0)}, {kTotal, V("abc")}}), register_row({{"EMPRESA", V("no number")}}),
                   register_row({{kPdf, V("A-1")}})});
  EXPECT_EQ(stats.failed, "DB commit failed: FOREIGN KEY constraint failed");
  ASSERT_EQ(stats.errors.size(), 2u);
  EXPECT_EQ(stats.errors[0].rfind("Row 5: ", 0), 0u) << stats.errors[0];
  EXPECT_EQ(stats.errors[1], *stats.failed);
  EXPECT_EQ(stats.created + stats.updated + stats.skipped, 0);
  EXPECT_TRUE(stats.unreadable_cells.empty());
  EXPECT_EQ(stats.unreadable_count, 0);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ImportTest, MissingHeadingsSkipEveryRowOrClearTheirField) {
  Invoice stored;
  stored.pdf_number = 1;
  stored.vat_number = "B11111111";
  stored.company_name = "Before";
  store(stored);

  // Without "nº pdf" nothing is touched; every data row counts as skipped.
  const ImportStats none = import_rows({{V("EMPRESA"), V("nº PDF")}, {V("A"), V(1.0)}, {V("B"), V(2.0)}});
  EXPECT_EQ(none.created + none.updated, 0);
  EXPECT_EQ(none.skipped, 2);
  EXPECT_EQ(find(1)->company_name, "Before");

  // Without "CIF" the field is cleared on every invoice the file touches; headings match exactly.
  const ImportStats some =
      import_rows({{V(kPdf), V("EMPRESA"), V("cif"), V("EMPRESA")}, {V(1.0), V("After"), V("B2"), V("second")}});
  EXPECT_EQ(some.updated, 1);
  const Invoice after = *find(1);
  EXPECT_EQ(after.company_name, "After");  // the first of two equal headings is read
  EXPECT_FALSE(after.vat_number);
}

// Files that cannot be read give one error and change nothing, even when rows were read before
// the damage was found.
TEST_F(ImportTest, UnreadableFilesChangeNothing) {
  Invoice stored;
  stored.pdf_number = 1;
  stored.company_name = "Before";
  store(stored);
  const std::string before = snapshot();

  using testing::sheet_with_rows;
  using testing::workbook_parts;
  using testing::write_zip;
  const std::string text_file = dir_.file("notes.xlsx");
  std::ofstream(text_file) << "nº pdf;EMPRESA\n1;After\n";
  const std::string truncated = dir_.file("truncated.xlsx");
  {
    write_workbook(dir_.file("whole.xlsx"), {register_heading_row(), register_row({{kPdf, V(1.0)}})});
    std::filesystem::copy_file(dir_.file("whole.xlsx"), truncated);
    std::filesystem::resize_file(truncated, std::filesystem::file_size(truncated) / 2);
  }
  const std::string heading_xml = "<row r=\"1\"><c t=\"inlineStr\"><is><t>" + kPdf +
                                  "</t></is></c><c t=\"inlineStr\"><is><t>EMPRESA</t></is></c></row>";
  const std::string damaged_late = dir_.file("damaged_late.xlsx");
  write_zip(damaged_late, workbook_parts(sheet_with_rows(
                              heading_xml + "<row r=\"2\"><c><v>1</v></c><c t=\"inlineStr\"><is><t>After</t></is></c>"
                                            "</row><row r=\"3\"><c><v>2</v></c><c t=\"inlineStr\"><is><t>New</t>"
                                            "</is></c></row><row r=\"4\"><c><v>3</v></c></rowx>")));
  const std::string bomb = dir_.file("bomb.xlsx");
  {
    std::string huge = sheet_with_rows(heading_xml + "<row r=\"2\"><c><v>1</v></c></row>");
    huge.insert(huge.find("<row r=\"2\""), std::string(80u << 20, ' '));
    write_zip(bomb, workbook_parts(std::move(huge)));
  }
  struct Case {
    std::string path;
    std::string reason;  // part of the error text
  };
  const std::vector<Case> cases = {
      {text_file, "not"}, {truncated, ""}, {damaged_late, ""}, {bomb, "zip bomb"}, {dir_.file("absent.xlsx"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const ImportStats stats = import_file(c.path);
    EXPECT_EQ(stats.created, 0);
    EXPECT_EQ(stats.updated, 0);
    EXPECT_EQ(stats.skipped, 0);
    ASSERT_EQ(stats.errors.size(), 1u);
    EXPECT_EQ(stats.errors[0].rfind("Could not read Excel: ", 0), 0u) << stats.errors[0];
    EXPECT_NE(stats.errors[0].find(c.reason), std::string::npos) << stats.errors[0];
    EXPECT_GT(stats.errors[0].size(), std::string("Could not read Excel: ").size());
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(ImportTest, HeadingsOnlyMillionEmptyRowsAndHugeCells) {
  EXPECT_EQ(import_rows({register_heading_row()}).errors.size(), 0u);
  EXPECT_EQ(count(), 0);

  using testing::sheet_with_rows;
  using testing::workbook_parts;
  using testing::write_zip;
  const std::string heading_xml = "<row r=\"1\"><c t=\"inlineStr\"><is><t>" + kPdf +
                                  "</t></is></c><c t=\"inlineStr\"><is><t>EMPRESA</t></is></c></row>";
  std::string rows = heading_xml;
  for (int r = 2; r <= 1'000'001; ++r) rows += "<row r=\"" + std::to_string(r) + "\"/>";
  rows += "<row r=\"1000002\"><c><v>9</v></c><c t=\"inlineStr\"><is><t>" + std::string(5u << 20, 'a') +
          "</t></is></c></row>";
  rows += "<row r=\"1000003\"><c><v>10</v></c><c t=\"inlineStr\"><is><t>Fine</t></is></c></row>";
  const std::string path = dir_.file("sparse.xlsx");
  write_zip(path, workbook_parts(sheet_with_rows(rows)));
  const ImportStats stats = import_file(path);
  EXPECT_EQ(stats.skipped, 1'000'000);
  EXPECT_EQ(stats.created, 1);
  ASSERT_EQ(stats.errors.size(), 1u);
  EXPECT_EQ(stats.errors[0], "Row 1000002: EMPRESA: text longer than 32767 characters");
  EXPECT_FALSE(find(9));
  EXPECT_EQ(find(10)->excel_row, 1'000'003);
}

// A date or amount the parsers cannot read clears its field without failing the row; the stats
// name each such cell so that the page can say what was lost.
TEST_F(ImportTest, UnreadableDatesAndAmountsAreListedInSheetOrder) {
  std::string enyes;
  for (int i = 0; i < 60; ++i) enyes += "\xC3\xB1";
  std::vector<WorkbookRow> rows = {
      register_heading_row(),
      register_row({{kPdf, V(1.0)}, {"FECH. FACT", V("31/02/2024")}, {kIva, V("doce")}, {kBase, V("1.234,56")}}),
      register_row({{kPdf, V(2.0)}, {"FECHA PAGO", V(45000.0)}, {kTotal, V("N/A")}, {"Suplemento", V("-")}}),
      register_row({{kPdf, V("A-1")}, {"FECH. FACT", V("nope")}}),  // a failed row lists no cell
      register_row({{kPdf, V(3.0)}, {"Total suplidos", V(enyes)}}),
  };
  ImportStats stats = import_rows(rows);
  EXPECT_EQ(stats.created, 3);
  EXPECT_EQ(stats.errors.size(), 1u);
  const std::string cut = enyes.substr(0, 80) + "\xE2\x80\xA6";
  EXPECT_EQ(stats.unreadable_cells, (std::vector<UnreadableCell>{{2, "FECH. FACT", "31/02/2024"},
                                                                 {2, kIva, "doce"},
                                                                 {3, "FECHA PAGO", "45000"},
                                                                 {3, kTotal, "N/A"},
                                                                 {5, "Total suplidos", cut}}));
  EXPECT_EQ(stats.unreadable_count, 5);
  EXPECT_FALSE(find(1)->invoice_date);
  EXPECT_EQ(find(1)->amount_excl_vat, money("1234.56"));

  // The list keeps the first hundred; the count goes on.
  rows = {register_heading_row()};
  for (int i = 0; i < 60; ++i) {
    rows.push_back(register_row({{kPdf, V(10.0 + i)}, {"FECH. FACT", V("x")}, {kTotal, V("y")}}));
  }
  stats = import_rows(rows);
  EXPECT_EQ(stats.unreadable_count, 120);
  ASSERT_EQ(stats.unreadable_cells.size(), kKeptUnreadableCells);
  EXPECT_EQ(stats.unreadable_cells.back(), (UnreadableCell{51, kTotal, "y"}));
}

// Text that is no UTF-8 must never reach the database or the notices: the page that shows it,
// the cookie that carries it and every later export would break.
TEST_F(ImportTest, StoredTextAndReasonsAreValidUtf8) {
  using testing::sheet_with_rows;
  using testing::workbook_parts;
  using testing::write_zip;
  auto text_cell = [](const std::string& t) { return "<c t=\"inlineStr\"><is><t>" + t + "</t></is></c>"; };
  const std::string heading = "<row>" + text_cell(kPdf) + text_cell("EMPRESA") + text_cell("CIF") + "</row>";
  const std::string path = dir_.file("surrogates.xlsx");
  write_zip(path, workbook_parts(sheet_with_rows(heading + "<row><c><v>1</v></c>" + text_cell("Acme _xD800_") +
                                                 text_cell("_xDC00_") + "</row>")));
  ImportStats stats = import_file(path);
  EXPECT_TRUE(stats.errors.empty()) << stats.errors.front();
  EXPECT_EQ(find(1)->company_name, "Acme \xEF\xBF\xBD");
  EXPECT_EQ(find(1)->vat_number, "\xEF\xBF\xBD");

  // A reason quoting the file's text is cut between characters.
  std::string accents;
  for (int i = 0; i < 50; ++i) accents += "\xC3\xA9";
  const std::string damaged = dir_.file("damaged.xlsx");
  write_zip(damaged, workbook_parts(sheet_with_rows(heading + "<row><c><v>1" + accents + "</v></c></row>")));
  stats = import_file(damaged);
  ASSERT_EQ(stats.errors.size(), 1u);
  EXPECT_TRUE(is_valid_utf8(stats.errors[0]));
  EXPECT_NE(stats.errors[0].find("'1" + accents.substr(0, 78) + "\xE2\x80\xA6'"), std::string::npos) << stats.errors[0];
}

// The same small register written by openpyxl, xlwt and LibreOffice Calc (xlsx and xls) imports.
TEST_F(ImportTest, WorkbooksFromOtherProgramsImport) {
  for (const char* name : {"libreoffice.xlsx", "libreoffice.xls"}) {
    SCOPED_TRACE(name);
    const ImportStats stats = import_file(fixture(name));
    EXPECT_TRUE(stats.errors.empty());
    EXPECT_EQ(stats.skipped, 1);  // the empty row
    EXPECT_EQ(stats.created + stats.updated, 3);
    const Invoice a = *find(101);
    EXPECT_EQ(a.company_name,
              "Ferreter\xC3\xAD"
              "a N\xC3\xBA\xC3\xB1"
              "ez");
    EXPECT_EQ(a.invoice_date, day(2024, 3, 1));
    EXPECT_EQ(a.total_amount, money("1234.50"));
    EXPECT_EQ(a.vat_number, "B12345678");
    EXPECT_EQ(a.project_name, "Obra Pe\xC3\xB1\xC3\xADscola");
    EXPECT_EQ(find(102)->total_amount, money("-7.05"));
    EXPECT_EQ(find(102)->invoice_date, day(2023, 12, 31));
    const Invoice c = *find(103);
    EXPECT_EQ(c.invoice_date, day(2024, 2, 15));
    EXPECT_EQ(c.total_amount, money("1234.56"));
    EXPECT_EQ(c.excel_row, 5);
  }
  for (const char* name : {"openpyxl.xlsx", "xlwt.xls"}) {
    SCOPED_TRACE(name);
    const ImportStats stats = import_file(fixture(name));
    // Row 5's total of 1E+20 does not fit an amount; the other rows are read.
    ASSERT_EQ(stats.errors.size(), 1u);
    EXPECT_EQ(stats.errors[0].rfind("Row 5: " + kTotal + ": amount has more than 12 digits", 0), 0u);
    EXPECT_EQ(find(1)->invoice_date, day(2024, 3, 1));
    EXPECT_EQ(find(1)->total_amount, money("1234.50"));
    EXPECT_EQ(find(2)->company_name, "blanks around");
    EXPECT_EQ(find(2)->invoice_date, day(2024, 12, 31));  // a date with a time of day gives its day
    EXPECT_EQ(find(2)->total_amount, money("0.10"));
    EXPECT_EQ(find(4)->total_amount, money(std::string(name) == "xlwt.xls" ? "-7.05" : "42.00"));
  }
}

}  // namespace
}  // namespace fenra
