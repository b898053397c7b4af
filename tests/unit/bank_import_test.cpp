// Bank statement import: the bank-side parsers, heading detection, both import modes on
// statements shaped as banks export them, duplicates, failures, the archive copy and the upload
// handler's result.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include "app/db/database.hpp"
#include "app/models/app_setting.hpp"
#include "app/models/bank_template.hpp"
#include "app/services/bank/bank_importer.hpp"
#include "support/a_pdf_support.hpp"
#include "support/d_register_workbook.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;

const RawCell none;

std::string bank_fixture(const std::string& name) {
  return std::string(FENRA_FIXTURES_DIR) + "/bank/" + name;
}
std::string sheet_fixture(const std::string& name) {
  return std::string(FENRA_FIXTURES_DIR) + "/spreadsheets/" + name;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// ---- parsers ----

TEST(BankParsers, DatesInEveryForm) {
  struct Case {
    RawCell cell;
    std::optional<std::string> expected;  // ISO day, or nothing
  };
  const Case cases[] = {
      {"05/03/2024", "2024-03-05"},  // day/month/year
      {"12/31/2024", "2024-12-31"},  // month/day/year when day-first is impossible
      {"2024-03-05", "2024-03-05"},  // year-month-day
      {"5-3-2024", "2024-03-05"},    // day-month-year
      {"05/03/24", "2024-03-05"},    // two-digit year
      {"12/31/24", "2024-12-31"},
      {"2024/03/05", "2024-03-05"},
      {"01/02/2024", "2024-02-01"},  // both readings valid: day first
      {"01/13/2024", "2024-01-13"},
      {"2024-03-05 00:00:00", "2024-03-05"},  // the raw form of a date cell with a time
      {"5/3/2024 10:30", "2024-03-05"},
      {"  05/03/2024  ", "2024-03-05"},
      {"2024-3-5", "2024-03-05"},
      {"05/03/68", "2068-03-05"},
      {"05/03/69", "1969-03-05"},
      {"31/02/2024", std::nullopt},  // no such day in either reading
      {"5 Mar 2024", std::nullopt},  // a blank without a time after it stays whole
      {"2024-03-05T10:00:00", std::nullopt},
      {"05/03/2024x", std::nullopt},
      {"5-3-24", std::nullopt},
      {"nan", std::nullopt},
      {"", std::nullopt},
      {none, std::nullopt},
  };
  testing::LogCapture log("bank_importer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell.value_or("(missing)"));
    const auto d = _parse_date(c.cell);
    EXPECT_EQ(d ? std::optional<std::string>(d->iso()) : std::nullopt, c.expected);
  }
  EXPECT_TRUE(log.has(spdlog::level::warn, "Bank importer: could not parse date '31/02/2024'"));
  EXPECT_TRUE(log.has(spdlog::level::warn, "Bank importer: could not parse date '5 Mar 2024'"));
  EXPECT_FALSE(log.has(spdlog::level::warn, "'nan'"));
  // A cell that holds a date value gives its day.
  EXPECT_EQ(_parse_date(Cell::of_date_time(DateTime{*Date::from_ymd(2024, 3, 5), 37'800'000}))->iso(), "2024-03-05");
  EXPECT_EQ(_parse_date(Cell::of_text("12/31/24"))->iso(), "2024-12-31");
  EXPECT_FALSE(_parse_date(Cell()));
}

TEST(BankParsers, AmountsInEveryForm) {
  const std::pair<RawCell, std::optional<std::string>> cases[] = {
      {"-1.234,56 \xE2\x82\xAC", "-1234.56"},
      {"1.234.567,89", "1234567.89"},
      {"1,234.56", "1234.56"},
      {"-45,00", "-45.00"},
      {"12,5", "125"},     // a comma without two final digits is dropped
      {"1.234", "1.234"},  // a lone point is a decimal point
      {"1.234,5", "1.2345"},
      {"1 234,56", "1234.56"},
      {"EUR 100", "100"},
      {"+100", "100"},
      {"1E+20", "1E+20"},
      {"100 eur", std::nullopt},   // only upper-case EUR is removed
      {"1,234,56", std::nullopt},  // two points remain
      {"1\xC2\xA0"
       "234,56",
       std::nullopt},  // a no-break space inside stays
      {"-", std::nullopt},
      {"NaN", std::nullopt},
      {"  ", std::nullopt},
      {none, std::nullopt},
  };
  testing::LogCapture log("bank_importer");
  for (const auto& [cell, expected] : cases) {
    SCOPED_TRACE(cell.value_or("(missing)"));
    const auto d = _parse_amount(cell);
    EXPECT_EQ(d ? std::optional<std::string>(d->to_string()) : std::nullopt, expected);
  }
  EXPECT_TRUE(log.has(spdlog::level::warn, "Bank importer: could not parse amount '100 eur'"));
  EXPECT_TRUE(log.has(spdlog::level::warn, "Bank importer: could not parse amount '1,234,56'"));
  EXPECT_FALSE(log.has(spdlog::level::warn, "'NaN'"));
}

TEST(BankHeadings, NormalisationDetectionAndMapping) {
  EXPECT_EQ(_normalise_header(RawCell("  F. OPERACI\xC3\x93N: ")), "f. operaci\xC3\xB3n");
  EXPECT_EQ(_normalise_header(RawCell("Importe:.:")), "importe");
  EXPECT_EQ(_normalise_header(none), "");

  using Row = std::vector<RawCell>;
  struct Case {
    const char* name;
    RawTable table;
    std::optional<std::size_t> header;
  };
  const Case cases[] = {
      {"title block above the headings",
       {{"Extracto de cuenta"},
        {"Cuenta", "ES12 3456"},
        {},
        {"Fecha", "F. Valor", "Concepto", "Importe", "Disponible"}},
       3},
      {"trailing colon and dot", {{"Importe:", "Divisa.", "Concepto"}}, 0},
      {"two fields only", {{"Importe", "Divisa"}}, std::nullopt},
      {"no amount heading", {{"Fecha", "Concepto", "Disponible"}}, std::nullopt},
      {"one field twice counts once", {{"Fecha", "F. Operaci\xC3\xB3n", "Importe"}}, std::nullopt},
      {"no accent, no heading", {{"F. Operacion", "Importe", "Divisa"}}, std::nullopt},
      {"English", {{"Date", "Reason", "Amount", "Available"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_detect_header_row(c.table), c.header);
  }
  const Row both = {"Fecha", "Concepto", "Fecha valor", "Importe", "Divisa", "F. Valor", none, "Observaciones"};
  const ColumnMap expected = {{0, "transaction_date"}, {1, "reason"},   {2, "value_date"},
                              {3, "amount"},           {4, "currency"}, {7, "comments"}};
  EXPECT_EQ(_map_columns(both), expected);
}

// ---- import ----

struct Movement {
  std::optional<std::string> value_date;
  std::optional<std::string> transaction_date;
  std::optional<std::string> reason;
  std::string original_amount;
  std::string currency = "EUR";
  std::int64_t source_row = 0;
  std::optional<std::string> movement_type;
  std::optional<std::string> comments;
  bool operator==(const Movement&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Movement& m) {
  return os << m.source_row << " " << m.value_date.value_or("-") << " " << m.transaction_date.value_or("-") << " "
            << m.reason.value_or("-") << " " << m.original_amount << " " << m.currency << " "
            << m.movement_type.value_or("-") << " " << m.comments.value_or("-");
}

class BankImportTest : public ::testing::Test {
 protected:
  BankImportTest() : db_(dir_.path() / "fenra.db") { db_.create_all(); }

  BankImportStats import(const std::string& path, std::optional<std::int64_t> template_id = std::nullopt,
                         std::optional<fs::path> storage = std::nullopt, std::string name = {}) {
    Session s = db_.session(SessionIntent::kWrite);
    if (name.empty()) name = fs::path(path).filename().string();
    return import_bank_file(s, path, storage, template_id, name);
  }
  std::int64_t add_template(const std::string& mapping, std::int64_t header_row, const std::string& name = "T") {
    Session s = db_.session(SessionIntent::kWrite);
    BankTemplate t;
    t.name = name;
    t.column_mapping = mapping;
    t.header_row = header_row;
    bank_templates::insert(s, t);
    s.commit();
    return t.id;
  }
  std::vector<Movement> movements() {
    Session s = db_.session();
    SQLite::Statement st(s.read(),
                         "SELECT value_date, transaction_date, reason, original_amount, currency, source_row, "
                         "movement_type, comments, amount, match_status FROM bank_transactions ORDER BY id");
    std::vector<Movement> out;
    while (st.executeStep()) {
      auto text = [&](int i) {
        return st.getColumn(i).isNull() ? std::nullopt : std::optional<std::string>(st.getColumn(i).getString());
      };
      const Money signed_amount = Money::from_cents(st.getColumn(3).getInt64());
      EXPECT_EQ(st.getColumn(8).getInt64(), signed_amount.abs().cents());
      EXPECT_EQ(st.getColumn(9).getString(), "unmatched");
      out.push_back({text(0), text(1), text(2), signed_amount.to_string(), st.getColumn(4).getString(),
                     st.getColumn(5).getInt64(), text(6), text(7)});
    }
    return out;
  }
  std::int64_t count() {
    Session s = db_.session();
    return s.read().execAndGet("SELECT COUNT(*) FROM bank_transactions").getInt64();
  }

  TempDir dir_;
  Database db_;
};

// Statements of four banks' shapes (and one older workbook) import with the right movements, and
// importing each again stores nothing more.
TEST_F(BankImportTest, RealExportsImportWithTheRightMovements) {
  const std::string n_tilde = "\xC3\xB1";
  struct Case {
    std::string path;
    std::vector<Movement> expected;
  };
  const Case cases[] = {
      {bank_fixture("extracto_banco.xlsx"),
       {{"2024-03-01", "2024-03-01",
         "Recibo El\xC3\xA9"
         "ctrica del Norte",
         "-84.27", "EUR", 8},
        {"2024-03-04",
         "2024-03-04",
         "Transferencia recibida Cliente Ejemplo SL",
         "1500.00",
         "EUR",
         9,
         {},
         "Factura A-17"},
        {"2024-03-05", "2024-03-05",
         "Pago tarjeta Ferreter\xC3\xAD"
         "a N\xC3\xBA" +
             n_tilde + "ez",
         "-45.90", "EUR", 10},
        {"2024-03-11", "2024-03-08", "Comisi\xC3\xB3n mantenimiento", "-12.00", "EUR", 11},
        {"2024-03-15",
         "2024-03-15",
         "Transferencia emitida Gestor\xC3\xAD"
         "a L\xC3\xB3pez",
         "-363.00",
         "EUR",
         12,
         {},
         "Factura 2024-031"}}},
      {bank_fixture("movimientos_1252.csv"),
       {{"2024-03-01", "2024-03-01", "Recibo Agua Municipal", "-32.15", "EUR", 4, "Recibo"},
        {"2024-03-05", "2024-03-04", "N\xC3\xB3mina marzo", "1850.00", "EUR", 5, "Transferencia", "Empresa Ejemplo"},
        {"2024-03-06", "2024-03-06",
         "Compra Librer\xC3\xAD"
         "a \xC3\x91"
         "and\xC3\xBA",
         "-1234.56", "EUR", 6, "Tarjeta", "Pedido 12; 13"},
        {"2024-03-07", "2024-03-06",
         "Devoluci\xC3\xB3n Librer\xC3\xAD"
         "a \xC3\x91"
         "and\xC3\xBA",
         "1234.56", "EUR", 7, "Tarjeta"},
        {"2024-03-10", "2024-03-10", "Cuota Colegio Oficial", "-60.00", "EUR", 8, "Recibo"}}},
      // Its only date column ("Fecha") is the value date.
      {bank_fixture("consulta_movimientos.xls"),
       {{"2024-03-01", {}, "Cuota aut\xC3\xB3nomos", "-294.00", "EUR", 5},
        {"2024-03-07", {}, "Transferencia de Jos\xC3\xA9 P\xC3\xA9rez", "2000.00", "EUR", 6},
        {"2024-03-12", {}, "Comisi\xC3\xB3n transferencia", "-1.50", "EUR", 7}}},
      {sheet_fixture("gnumeric_biff7.xls"),
       {{"2024-03-02", "2024-03-01",
         "Recibo Ferreter\xC3\xAD"
         "a N\xC3\xBA" +
             n_tilde + "ez",
         "-1234.56", "EUR", 5},
        {"2024-03-05", "2024-03-05",
         "Transferencia \xC2\xAB\xC3\x87"
         "a Va\xC2\xBB \xE2\x82\xAC",
         "250.00", "EUR", 6},
        {{}, "2024-03-06", "Comisi\xC3\xB3n", "-3.50", "EUR", 7}}},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const BankImportStats first = import(c.path);
    EXPECT_TRUE(first.errors.empty()) << first.errors.front();
    EXPECT_EQ(first.created, static_cast<std::int64_t>(c.expected.size()));
    EXPECT_EQ(first.skipped, 0);
    const auto stored = movements();
    ASSERT_EQ(stored.size(), before + c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(stored[before + i], c.expected[i]);
    }
    const BankImportStats again = import(c.path);
    EXPECT_EQ(again.created, 0);
    EXPECT_EQ(again.skipped, static_cast<std::int64_t>(c.expected.size()));
    EXPECT_EQ(count(), static_cast<std::int64_t>(before + c.expected.size()));
    before += c.expected.size();
  }
}

// The template that the browser test builds on the settings page from this very statement.
TEST_F(BankImportTest, EnglishStatementThroughTheTemplateBuiltInTheEditor) {
  const auto saved = nlohmann::ordered_json::parse(read_bytes(bank_fixture("english_bank_template.json")));
  const std::int64_t id = add_template(saved["column_mapping"].dump(), saved["header_row"].get<std::int64_t>());
  const BankImportStats stats = import(bank_fixture("english_bank.csv"), id);
  EXPECT_TRUE(stats.errors.empty());
  const std::vector<Movement> expected = {
      {"2024-03-01", "2024-03-01", "Office rent March", "-950.00", "GBP", 3},
      {"2024-03-04", "2024-03-02", "Invoice 118, Acme Ltd", "1250.00", "GBP", 4},
      {"2024-03-05", "2024-03-05", "Card payment Stationery Co", "-18.45", "GBP", 5},
      {"2024-03-05", "2024-03-05", "Card payment Stationery Co", "-7.20", "GBP", 6},
  };
  EXPECT_EQ(movements(), expected);
}

TEST_F(BankImportTest, DuplicatesWithinAndAcrossStatements) {
  const fs::path csv = dir_.path() / "dupes.csv";
  write_bytes(csv,
              "Fecha valor,Concepto,Importe,Divisa\n"
              "05/03/2024,Pago,-50.00,EUR\n"
              "05/03/2024,Pago,-50.00,USD\n"  // same date, amount and reason: a duplicate
              "05/03/2024,Pago,50.00,\n"      // the sign counts; a blank currency is EUR
              "05/03/2024,,-7.00,\n"          // no reason
              "05/03/2024,  ,-7.00,\n"        // a blank reason is no reason: a duplicate
              "05/03/2024,Sin importe,,\n"    // no amount: neither counted nor reported
              ",Pago,-50.00,\n"               // no value date
              ",Pago,-50.00,\n");
  const BankImportStats stats = import(csv.string());
  EXPECT_EQ(stats.created, 4);
  EXPECT_EQ(stats.skipped, 3);
  EXPECT_TRUE(stats.errors.empty());
  const auto stored = movements();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[0].currency, "EUR");
  EXPECT_EQ(stored[1].original_amount, "50.00");
  EXPECT_EQ(stored[1].currency, "EUR");
  EXPECT_EQ(stored[2].reason, std::nullopt);
  EXPECT_EQ(stored[3].value_date, std::nullopt);

  // An overlapping statement: the known lines are skipped, the new one stored.
  const fs::path later = dir_.path() / "later.csv";
  write_bytes(later, "Fecha valor,Concepto,Importe\n05/03/2024,Pago,-50.00\n06/03/2024,Pago,-50.00\n");
  const BankImportStats overlap = import(later.string());
  EXPECT_EQ(overlap.created, 1);
  EXPECT_EQ(overlap.skipped, 1);
}

// The check of a line with a value date is answered by the index alone; one without reads only
// the rows the index finds.
TEST_F(BankImportTest, DuplicateCheckIsServedByTheUniqueIndex) {
  Session s = db_.session(SessionIntent::kWrite);
  const std::pair<const char*, const char*> queries[] = {
      {"SELECT id FROM bank_transactions WHERE value_date IS ?1 AND original_amount IS ?2 AND reason IS ?3 LIMIT 1",
       "USING COVERING INDEX sqlite_autoindex_bank_transactions_1"},
      {"SELECT id FROM bank_transactions WHERE value_date IS NULL AND original_amount IS ?1 AND reason IS ?2 AND "
       "transaction_date IS ?3 LIMIT 1",
       "USING INDEX sqlite_autoindex_bank_transactions_1 (value_date=? AND original_amount=? AND reason=?)"},
  };
  for (const auto& [query, expected] : queries) {
    SCOPED_TRACE(query);
    SQLite::Statement plan(s.write(), std::string("EXPLAIN QUERY PLAN ") + query);
    std::string detail;
    while (plan.executeStep()) detail += plan.getColumn(3).getString() + "\n";
    EXPECT_NE(detail.find(expected), std::string::npos) << detail;
    EXPECT_EQ(detail.find("SCAN"), std::string::npos) << detail;
  }
}

TEST_F(BankImportTest, RowNumbersAndRowFailures) {
  const fs::path csv = dir_.path() / "rows.csv";
  std::string text = "Banco\nCuenta,1\nPeriodo,marzo\n\nFecha,Concepto,Importe\n";  // an empty line is no row
  text += "01/03/2024,Too large,12345678901,\n";
  for (int i = 0; i < 6; ++i) text += "0" + std::to_string(i + 2) + "/03/2024,Huge " + std::to_string(i) + ",1E+20\n";
  text += "09/03/2024,Fine,-1.00\n";
  write_bytes(csv, text);
  testing::LogCapture log("bank_importer");
  const BankImportStats stats = import(csv.string());
  EXPECT_EQ(stats.created, 1);
  ASSERT_EQ(stats.errors.size(), 7u);
  EXPECT_EQ(stats.errors[0], "Row 5: amount has more than 12 digits (largest is 9999999999.99)");
  EXPECT_EQ(stats.errors[6].rfind("Row 11: ", 0), 0u);
  EXPECT_TRUE(log.has(spdlog::level::err, "Bank import row error: amount has more than 12 digits"));
  EXPECT_EQ(movements().at(0).source_row, 12);
}

TEST_F(BankImportTest, TemplateMode) {
  const fs::path csv = dir_.path() / "t.csv";
  write_bytes(csv, "Cuenta X\nD,Desc,Other desc,Amt\n05/03/2024,first,second,-1.00\n06/03/2024,a,b,2.00\n");
  // Entries keep the template's order: of two columns mapped to the reason, the later entry wins.
  const auto id = add_template(R"({"3": "amount", "2": "reason", "1": "reason", "0": "value_date", "4": ""})", 1);
  BankImportStats stats = import(csv.string(), id);
  EXPECT_TRUE(stats.errors.empty());
  auto stored = movements();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].reason, "first");
  EXPECT_EQ(stored[0].value_date, "2024-03-05");
  EXPECT_EQ(stored[0].source_row, 3);

  // Template id 0 is auto-detection, which knows none of these headings.
  stats = import(csv.string(), 0);
  EXPECT_EQ(stats.errors,
            std::vector<std::string>{
                "Could not detect column headers. Try selecting a bank template or create one in Settings."});

  struct Refusal {
    const char* name;
    std::function<std::int64_t()> make;
    std::string error;  // in errors, or as the failure when `whole` is set
    bool whole;
  };
  const Refusal refusals[] = {
      {"no such template", [] { return 99; }, "Bank template #99 not found.", false},
      {"no amount mapped", [&] { return add_template(R"({"0": "value_date", "1": "reason"})", 1, "a"); },
       "Template has no Amount column mapped.", false},
      {"mapping that is not JSON", [&] { return add_template("{0: amount", 1, "b"); },
       "Bank template \"b\" cannot be used: its column mapping is not valid JSON.", true},
      {"mapping that is a list", [&] { return add_template(R"(["amount"])", 1, "c"); },
       "Bank template \"c\" cannot be used: its column mapping is not a JSON object.", true},
      {"key that is no column", [&] { return add_template(R"({"x": "amount"})", 1, "d"); },
       "Bank template \"d\" cannot be used: the key \"x\" of its column mapping is not a column number.", true},
      {"heading row beyond the end", [&] { return add_template(R"({"3": "amount"})", 9, "e"); },
       "The template's heading row (row 10) lies beyond the end of the statement, which has 4 rows.", false},
  };
  const fs::path storage = dir_.path() / "storage";
  fs::create_directories(storage);
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    stats = import(csv.string(), r.make(), storage);
    EXPECT_EQ(stats.created, 0);
    if (r.whole) {
      EXPECT_EQ(stats.failure, r.error);
      EXPECT_TRUE(stats.errors.empty());
    } else {
      EXPECT_EQ(stats.errors, std::vector<std::string>{r.error});
    }
    EXPECT_FALSE(stats.archived_to);
  }
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(testing::entries_below(storage), 0u);
}

// Files that are no statement, or that no statement could be, each give their message and store
// nothing, even after lines were read.
TEST_F(BankImportTest, BadInputStoresNothing) {
  struct Case {
    const char* name;
    const char* file;
    std::function<std::string()> bytes;
    std::string error;  // the start of the only message
  };
  const std::string lines = "Fecha,Concepto,Importe\n05/03/2024,Pago,-1.00\n";
  const Case cases[] = {
      {"a PDF named as a workbook", "statement.xlsx", [] { return std::string("%PDF-1.4\n%\xE2\xE3\n"); },
       "Could not read file: the file is not an Excel workbook"},
      {"an empty file", "statement.csv", [] { return std::string(); }, "Could not detect column headers."},
      {"text without an amount heading", "statement.csv",
       [] { return std::string("Fecha,Concepto,Saldo\n05/03/2024,Pago,10.00\n"); }, "Could not detect column headers."},
      {"an encrypted workbook", "statement.xls", [] { return read_bytes(sheet_fixture("lo_password.xls")); },
       "Could not read file: the workbook is encrypted (password-protected)"},
      {"a line of 10 MB after good lines", "statement.csv",
       [&] { return lines + "06/03/2024," + std::string(10u << 20, 'x') + ",-2.00\n"; },
       "Could not read file: the CSV file is too large to read: line 3 has a field longer than 1 MiB"},
      {"a damaged workbook", "statement.xls",
       [] {
         std::string b = read_bytes(sheet_fixture("gnumeric_biff8.xls"));
         return b.substr(0, 3000);
       },
       "Could not read file: the XLS workbook is damaged"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_.path() / ("case" + std::to_string(n++));
    fs::create_directories(dir);
    write_bytes(dir / c.file, c.bytes());
    const BankImportStats stats = import((dir / c.file).string(), std::nullopt, dir_.path());
    ASSERT_EQ(stats.errors.size(), 1u);
    EXPECT_EQ(stats.errors[0].rfind(c.error, 0), 0u) << stats.errors[0];
    EXPECT_EQ(stats.created, 0);
    EXPECT_FALSE(stats.archived_to);
    EXPECT_EQ(count(), 0);
  }
}

TEST_F(BankImportTest, Utf16StatementImports) {
  const std::u16string text = u"Fecha\tConcepto\tImporte\r\n05/03/2024\tCaf\u00e9 \u20ac\t-1.234,56\r\n";
  std::string bytes = "\xFF\xFE";
  for (char16_t c : text) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  const fs::path csv = dir_.path() / "unicode.csv";
  write_bytes(csv, bytes);
  const BankImportStats stats = import(csv.string());
  EXPECT_EQ(stats.created, 1);
  EXPECT_EQ(movements().at(0).reason, "Caf\xC3\xA9 \xE2\x82\xAC");
  EXPECT_EQ(movements().at(0).original_amount, "-1234.56");
}

TEST_F(BankImportTest, ArchiveCopy) {
  const fs::path storage = dir_.path() / "pdfs";
  fs::create_directories(storage);
  const fs::path csv = dir_.path() / "upload.csv";
  write_bytes(csv, "Fecha,Concepto,Importe\n05/03/2024,Pago,-1.00\n");
  fs::last_write_time(csv, fs::last_write_time(csv) - std::chrono::hours(48));
  const Date today = Date::today_local();
  char month[3];
  std::snprintf(month, sizeof month, "%02d", today.month());
  const fs::path folder = storage / std::to_string(today.year()) / month;

  const std::pair<std::string, std::string> names[] = {
      {"Extracto_marzo.csv", "bank_Extracto_marzo.csv"},
      {"BANK_march.csv", "BANK_march.csv"},
      {"dir/Extracto.csv", "bank_Extracto.csv"},
  };
  for (const auto& [name, archived] : names) {
    SCOPED_TRACE(name);
    const BankImportStats stats = import(csv.string(), std::nullopt, storage, name);
    ASSERT_EQ(stats.archived_to, (folder / archived).string());
    EXPECT_EQ(read_bytes(*stats.archived_to), read_bytes(csv.string()));
    EXPECT_EQ(fs::last_write_time(*stats.archived_to), fs::last_write_time(csv));
  }
  EXPECT_EQ(testing::entries_below(folder), 3u);  // no half-written copies left beside them

  // No storage folder: no copy.
  EXPECT_FALSE(import(csv.string(), std::nullopt, std::nullopt).archived_to);
}

// Every upload keeps its own copy and its own statement name, also when a statement of the same
// name (next month's "extracto.csv", or the same file again) was imported before.
TEST_F(BankImportTest, StatementsOfOneNameNeverReplaceOneAnother) {
  const fs::path storage = dir_.path() / "pdfs";
  fs::create_directories(storage);
  const Date today = Date::today_local();
  char month[3];
  std::snprintf(month, sizeof month, "%02d", today.month());
  const fs::path folder = storage / std::to_string(today.year()) / month;
  const fs::path march = dir_.path() / "march.csv";
  const fs::path april = dir_.path() / "april.csv";
  write_bytes(march, "Fecha,Concepto,Importe\n05/03/2024,Pago marzo,-1.00\n");
  write_bytes(april, "Fecha,Concepto,Importe\n05/04/2024,Pago abril,-2.00\n");
  // A stray copy of an earlier run already holds the plain name of the first number.
  fs::create_directories(folder);
  write_bytes(folder / "bank_extracto (2).csv", "an older copy");

  struct Upload {
    fs::path file;
    std::string archived;  // in the month folder
    std::string batch;     // of its movement, when it stored one
  };
  const Upload uploads[] = {
      {march, "bank_extracto.csv", "extracto.csv"},
      {april, "bank_extracto (3).csv", "extracto (3).csv"},
      {march, "bank_extracto (4).csv", ""},  // all duplicates: still archived, under a name of its own
  };
  for (const auto& u : uploads) {
    SCOPED_TRACE(u.archived);
    const BankImportStats stats = import(u.file.string(), std::nullopt, storage, "extracto.csv");
    ASSERT_EQ(stats.archived_to, (folder / u.archived).string());
    EXPECT_EQ(read_bytes(*stats.archived_to), read_bytes(u.file));
  }
  EXPECT_EQ(read_bytes(folder / "bank_extracto (2).csv"), "an older copy");
  Session s = db_.session();
  SQLite::Statement st(s.read(), "SELECT import_batch FROM bank_transactions ORDER BY id");
  std::vector<std::string> batches;
  while (st.executeStep()) batches.push_back(st.getColumn(0).getString());
  EXPECT_EQ(batches, (std::vector<std::string>{"extracto.csv", "extracto (3).csv"}));
}

// Both date columns are read as they are named; without a value date the booking date tells
// lines of different days apart.
TEST_F(BankImportTest, WithoutAValueDateTheBookingDateTellsDuplicates) {
  const fs::path csv = dir_.path() / "booked.csv";
  write_bytes(csv,
              "Fecha,Fecha valor,Concepto,Importe\n"
              "11/07/2025,,Netflix.com,-19.99\n"
              "11/06/2025,,Netflix.com,-19.99\n"
              "11/06/2025,,Netflix.com,-19.99\n");  // the same line twice: a duplicate
  const BankImportStats stats = import(csv.string());
  EXPECT_EQ(stats.created, 2);
  EXPECT_EQ(stats.skipped, 1);
  const auto stored = movements();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].value_date, std::nullopt);
  EXPECT_EQ(stored[0].transaction_date, "2025-07-11");
  EXPECT_EQ(stored[1].transaction_date, "2025-06-11");
}

// ---- the upload handler ----

class BankUploadTest : public BankImportTest {
 protected:
  nlohmann::ordered_json upload(const std::string& filename, const std::string& bytes,
                                std::optional<std::int64_t> template_id = std::nullopt) {
    Session s = db_.session(SessionIntent::kWrite);
    return _handle_single_bank_upload(s, uploads_, UploadedFile{filename, bytes}, template_id);
  }
  nlohmann::ordered_json upload_confirmed(const std::string& filename, const std::string& bytes,
                                          const std::string& signature) {
    Session s = db_.session(SessionIntent::kWrite);
    return _handle_single_bank_upload(s, uploads_, UploadedFile{filename, bytes}, std::nullopt,
                                      TemplateHeadings::must_match, signature);
  }
  void set_storage(const fs::path& folder) {
    Session s = db_.session(SessionIntent::kWrite);
    AppSetting::set(s, "pdf_storage_folder", folder.string());
  }
  std::vector<std::string> keys(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
  }
  fs::path uploads_ = dir_.path() / "uploads";
};

TEST_F(BankUploadTest, ResultRecordsAndTheirKeys) {
  const fs::path storage = dir_.path() / "storage";
  fs::create_directories(storage);
  set_storage(storage);
  const std::string statement = read_bytes(bank_fixture("movimientos_1252.csv"));

  auto ok = upload("C:\\Descargas\\movimientos_1252.csv", statement);
  EXPECT_EQ(keys(ok),
            (std::vector<std::string>{"filename", "type", "status", "created", "skipped", "errors", "warnings",
                                      "warning_count", "notes", "message", "import_batch", "archived_to"}));
  EXPECT_EQ(ok["filename"], "C:\\Descargas\\movimientos_1252.csv");
  EXPECT_EQ(ok["type"], "bank");
  EXPECT_EQ(ok["status"], "ok");
  EXPECT_EQ(ok["created"], 5);
  EXPECT_EQ(ok["message"], "5 movements imported, 0 duplicates skipped.");
  EXPECT_EQ(ok["errors"], nlohmann::ordered_json::array());
  EXPECT_EQ(ok["warnings"], nlohmann::ordered_json::array());
  EXPECT_EQ(ok["notes"], nlohmann::ordered_json::array());
  EXPECT_EQ(ok["import_batch"], "movimientos_1252.csv");
  EXPECT_EQ(fs::path(ok["archived_to"].get<std::string>()).filename(), "bank_movimientos_1252.csv");

  auto again = upload("movimientos_1252.csv", statement);
  EXPECT_EQ(again["status"], "ok");
  EXPECT_EQ(again["message"], "0 movements imported, 5 duplicates skipped.");

  // Seven failing rows: "warning" with the first five.
  std::string failing = "Fecha,Concepto,Importe\n";
  for (int i = 1; i <= 7; ++i) failing += "0" + std::to_string(i) + "/03/2024,Big,1E+20\n";
  auto warning = upload("failing.csv", failing);
  EXPECT_EQ(warning["status"], "warning");
  ASSERT_EQ(warning["errors"].size(), 5u);
  EXPECT_EQ(warning["errors"][4].get<std::string>().rfind("Row 6: ", 0), 0u);

  // A template whose mapping cannot be read fails the file as a whole.
  const auto bad = add_template("not json", 0);
  auto error = upload("movimientos_1252.csv", statement, bad);
  EXPECT_EQ(keys(error), (std::vector<std::string>{"filename", "type", "status", "message"}));
  EXPECT_EQ(error["status"], "error");
  EXPECT_EQ(error["message"], "Bank template \"T\" cannot be used: its column mapping is not valid JSON.");

  // Whatever happened, no temporary file is left in the upload folder.
  EXPECT_EQ(testing::entries_below(uploads_), 0u);
}

TEST_F(BankUploadTest, SimultaneousUploadsOfOneNameNeverShareATemporaryFile) {
  constexpr int kUploads = 4;
  std::vector<std::string> files;
  for (int u = 0; u < kUploads; ++u) {
    std::string text = "Fecha,Concepto,Importe\n";
    for (int r = 0; r < 300; ++r) {
      text += "05/03/2024,Upload " + std::to_string(u) + " line " + std::to_string(r) + ",-1.00\n";
    }
    files.push_back(text);
  }
  std::vector<nlohmann::ordered_json> results(kUploads);
  std::vector<std::thread> threads;
  for (int u = 0; u < kUploads; ++u) {
    threads.emplace_back([&, u] { results[u] = upload("extracto.csv", files[u]); });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> batches;
  for (const auto& r : results) {
    EXPECT_EQ(r["message"], "300 movements imported, 0 duplicates skipped.");
    batches.insert(r["import_batch"].get<std::string>());
  }
  EXPECT_EQ(batches,
            (std::set<std::string>{"extracto.csv", "extracto (2).csv", "extracto (3).csv", "extracto (4).csv"}));
  EXPECT_EQ(count(), kUploads * 300);
  EXPECT_EQ(testing::entries_below(uploads_), 0u);
}

// Two lines of one statement alike in date, amount and description may be two payments (or the
// descriptions were not read): the second is skipped, as a duplicate, with a warning. The same
// lines in a later upload are what the check is for and pass quietly.
TEST_F(BankUploadTest, ALineRepeatedWithinOneStatementIsAWarning) {
  const std::string statement =
      "Fecha,Concepto,Importe\n"
      "08/02/2015,Cuota,-50.00\n"
      "08/02/2015,Cuota,-50.00\n";
  const auto first = upload("cuotas.csv", statement);
  EXPECT_EQ(first["status"], "warning");
  EXPECT_EQ(first["message"], "1 movement imported, 1 duplicate skipped.");
  ASSERT_EQ(first["warnings"].size(), 1u);
  EXPECT_EQ(first["warnings"][0]["message"],
            "Row 3, Importe: \"-50.00\" has the same date, amount and description as row 2 of this statement; it was "
            "taken for a duplicate and not imported.");
  const auto again = upload("cuotas.csv", statement);
  EXPECT_EQ(again["status"], "ok");
  EXPECT_EQ(again["message"], "0 movements imported, 2 duplicates skipped.");
}

// Headings that name no description ("Description" is none of the known ones) would leave two
// payments of one day and amount looking alike: the layout reads the description, and the lines
// stay two movements.
TEST_F(BankUploadTest, PaymentsAlikeButForTheirDescriptionStayTwo) {
  const std::string statement =
      "Check Number,Date,Description,Amount,Comments\n"
      "INV-1,2/8/15,Adolph Noya,50000,\n"
      "INV-2,2/8/15,Omary Akida,50000,\n";
  auto result = upload("creditunion.csv", statement);
  if (result["status"] == "preview") {
    result = upload_confirmed("creditunion.csv", statement, result["layout"]["signature"].get<std::string>());
  }
  EXPECT_EQ(result["message"], "2 movements imported, 0 duplicates skipped.") << result.dump(2);
  const auto stored = movements();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[0].reason.value_or("").find("Adolph Noya"), std::string::npos);
  EXPECT_NE(stored[1].reason.value_or("").find("Omary Akida"), std::string::npos);
}

// A comma CSV whose lines do not all have the heading row's fields: a decimal comma without
// quotes splits one amount in two, a line past the first fifty has a field too many, one is a
// field short, one is 16,384 fields wide. Each is a row error with its row number; no value is
// read from a column it does not belong to, and the lines around them import as usual.
TEST_F(BankUploadTest, LinesThatDoNotFitTheHeadingsAreRowErrors) {
  std::string csv = "Fecha,Concepto,Importe\n15/05/2024,PAGO,-1.234,56\n";
  for (int i = 0; i < 55; ++i) csv += "16/05/2024,Recibo " + std::to_string(i) + ",-20.00\n";
  csv += "20/06/2024,Transferencia,-500,00\n";  // row 58
  csv += "21/06/2024,Corto\n";
  csv += "22/06/2024,Fin,-1.00,\n";  // a trailing separator alone leaves the values in place
  csv += "23/06/2024,Ancha,-2.00" + std::string(16'381, ',') + "x\n";  // row 61
  for (int i = 0; i < 1000; ++i) csv += "24/06/2024,Despu\xC3\xA9s " + std::to_string(i) + ",-3.00\n";

  const auto result = upload("fields.csv", csv);
  EXPECT_EQ(result["status"], "warning");
  EXPECT_EQ(result["created"], 55 + 1 + 1000);
  const std::vector<std::string> errors = result["errors"];
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0],
            "Row 2: the line has 4 fields but the heading row has 3, so its values cannot be told apart (a "
            "separator inside a value without quotes?); it was not imported.");
  EXPECT_EQ(errors[1].rfind("Row 58: the line has 4 fields but the heading row has 3", 0), 0u) << errors[1];
  EXPECT_EQ(errors[2].rfind("Row 59: the line has 2 fields", 0), 0u) << errors[2];
  EXPECT_EQ(errors[3].rfind("Row 61: the line has 16384 fields", 0), 0u) << errors[3];

  Session s = db_.session();
  SQLite::Statement st(s.read(),
                       "SELECT COUNT(*) FROM bank_transactions WHERE original_amount NOT IN (-2000, -100, -300)");
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(0).getInt64(), 0);  // no -1.23, -2.50, -500.00 or -2.00 from a shifted line
}

// What the import had to round, guess or leave out is listed with its row, column, text and the
// value stored, and makes the result a warning.
// A file whose own values contradict one another (dates in both orders, amounts with both decimal
// marks) is not stored on a guess: the upload answers with a preview of the layout and its doubts.
// Confirmed, it is stored, and every value rounded or not read is a warning.
TEST_F(BankUploadTest, RoundedGuessedAndUnreadableValuesAreWarnings) {
  const std::string file =
      "Fecha valor;Concepto;Importe\n"
      "13/03/2024;Redondeo;-1.005\n"
      "14/03/2024;Coma;12,5\n"
      "14/03/2024;Miles;-1,005\n"
      "14/03/2024;Agrupado;-1,234,567.80\n"
      "15/03/2024;Con divisa;100 eur\n"
      "5 Mar 2024;Mes en letras;-3,00\n"
      "01/02/2024;Ambigua;-4,00\n"
      "12/31/2024;Mes primero;-5,00\n";
  const auto preview = upload("doubtful.csv", file);
  EXPECT_EQ(preview["status"], "preview") << preview.dump(2);
  EXPECT_EQ(count(), 0);
  const auto& layout = preview["layout"];
  ASSERT_EQ(layout["doubts"].size(), 2u) << layout.dump(2);
  EXPECT_NE(layout["doubts"][0].get<std::string>().find("Confirm the order"), std::string::npos);
  EXPECT_NE(layout["doubts"][1].get<std::string>().find("(12,5)"), std::string::npos);
  ASSERT_GE(layout["lines"].size(), 3u);
  EXPECT_EQ(layout["lines"][1],
            nlohmann::ordered_json({{"row", 3}, {"date", "2024-03-14"}, {"amount", "12.50"}, {"reason", "Coma"}}));

  // Another signature confirms nothing.
  EXPECT_EQ(upload_confirmed("doubtful.csv", file, "0000000000000000")["status"], "preview");
  const auto result = upload_confirmed("doubtful.csv", file, layout["signature"].get<std::string>());
  EXPECT_EQ(result["status"], "warning") << result.dump(2);
  EXPECT_EQ(result["created"], 7);
  std::vector<std::string> messages;
  for (const auto& w : result["warnings"]) messages.push_back(w["message"].get<std::string>());
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Row 4, Importe: \"-1,005\" has more than two decimals; it was stored rounded to -1.01.",
                          "Row 5: column C \"Importe\": \"-1,234,567.80\" is not an amount; the line was not imported.",
                          "Row 9: column A \"Fecha valor\": \"12/31/2024\" is not a date in this column's order."}));
  const auto stored = movements();
  ASSERT_EQ(stored.size(), 7u);
  EXPECT_EQ(stored[0].original_amount, "-1005.00");  // "-1.005" with the column's decimal comma
  EXPECT_EQ(stored[1].original_amount, "12.50");
  EXPECT_EQ(stored[3].original_amount, "100.00");
  EXPECT_EQ(stored[4].value_date, "2024-03-05");
  EXPECT_EQ(stored[6].value_date, std::nullopt);
}

// A card export: title lines above the headings in an empty first column, one date column
// ("Fecha"), "€" as its currency. Charges that recur month after month with the same amount and
// text are each a movement, dated by that one column as their value date.
TEST_F(BankUploadTest, ACardExportKeepsItsRecurringCharges) {
  using testing::WorkbookRow;
  const fs::path xlsx = dir_.path() / "tarjeta.xlsx";
  const std::string card = "4940000000000000";
  std::vector<WorkbookRow> rows = {
      {},
      {{}, {}, {}, std::string("Listado de movimientos")},
      {{}, {}, {}, std::string("Fecha de generaci\xC3\xB3n del informe: 15/07/2025")},
      {},
      {{},
       std::string("Fecha"),
       std::string("Tarjeta"),
       std::string("Concepto"),
       std::string("Importe"),
       std::string("Divisa")},
  };
  const std::tuple<const char*, const char*, double> lines[] = {
      {"11/07/2025", "Netflix.com", -19.99},           {"10/07/2025", "Google youtubepremium", -13.99},
      {"05/07/2025", "Recibo mes anterior", 270.74},   {"11/06/2025", "Netflix.com", -19.99},
      {"10/06/2025", "Google youtubepremium", -13.99}, {"05/06/2025", "Recibo mes anterior", 114.99},
  };
  for (const auto& [date, text, amount] : lines) {
    rows.push_back({{}, std::string(date), card, std::string(text), amount, std::string("\xE2\x82\xAC")});
  }
  testing::write_workbook(xlsx.string(), rows);

  const auto result = upload("tarjeta.xlsx", read_bytes(xlsx));
  EXPECT_EQ(result["message"], "6 movements imported, 0 duplicates skipped.");
  const auto stored = movements();
  ASSERT_EQ(stored.size(), 6u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string date = std::get<0>(lines[i]);
    EXPECT_EQ(stored[i].value_date, date.substr(6, 4) + "-" + date.substr(3, 2) + "-" + date.substr(0, 2));
    EXPECT_EQ(stored[i].transaction_date, std::nullopt);
    EXPECT_EQ(stored[i].reason, std::get<1>(lines[i]));
    EXPECT_EQ(stored[i].source_row, static_cast<std::int64_t>(i) + 6);
  }
  EXPECT_EQ(upload("tarjeta.xlsx", read_bytes(xlsx))["message"], "0 movements imported, 6 duplicates skipped.");
}

// Lines that sum the statement or state its balance are not movements: they are passed over with
// a note, while a movement whose text only begins like one keeps its date and stays.
TEST_F(BankUploadTest, TotalsAndBalanceLinesAreNotMovements) {
  const auto result = upload("saldos.csv",
                             "Fecha;Concepto;Importe\n"
                             "Saldo anterior;;1.000,00\n"
                             "05/03/2024;Pago;-10,00\n"
                             "06/03/2024;Total Energies;-50,00\n"
                             "07/03/2024;Saldo final;2.207,68\n"
                             "TOTAL:;;2.207,68\n"
                             ";Saldo final a 31/03/2024;2.207,68\n"
                             ";Total;\n");  // no amount: drops out as blank lines do
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(result["message"], "2 movements imported, 0 duplicates skipped.");
  EXPECT_EQ(result["notes"],
            nlohmann::ordered_json({
                "Row 2: \"Saldo anterior\" (1000.00) is a total or balance line, not a movement; it was not imported.",
                "Row 5: \"Saldo final\" (2207.68) is a total or balance line, not a movement; it was not imported.",
                "Row 6: \"TOTAL:\" (2207.68) is a total or balance line, not a movement; it was not imported.",
                "Row 7: \"Saldo final a 31/03/2024\" (2207.68) is a total or balance line, not a movement; it was not "
                "imported.",
                "Not archived: no PDF storage folder is set in Settings.",
            }));
  const auto stored = movements();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].reason, "Total Energies");
}

// Currencies are stored as their ISO 4217 codes, whatever a statement writes; a symbol that names
// several currencies, and a text that names none known, are stored with a warning.
TEST_F(BankUploadTest, CurrenciesAreStoredAsTheirCodes) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"\xE2\x82\xAC", "EUR", false},
      {"EUR", "EUR", false},
      {"eur", "EUR", false},
      {"Euros", "EUR", false},
      {"gbp", "GBP", false},
      {"\xC2\xA3", "GBP", false},
      {"US$", "USD", false},
      {"CHF", "CHF", false},
      {"", "EUR", false},
      {"$", "USD", true},
      {"Pesetas", "Pesetas", true},
  };
  std::string csv = "Fecha;Concepto;Importe;Divisa\n";
  int n = 0;
  for (const auto& [written, code, warned] : cases) {
    csv += "05/03/2024;Pago " + std::to_string(n++) + ";-1,00;" + written + "\n";
  }
  const auto result = upload("divisas.csv", csv);
  const auto stored = movements();
  ASSERT_EQ(stored.size(), std::size(cases));
  std::vector<int> warned_rows;
  for (const auto& w : result["warnings"]) warned_rows.push_back(w["row"]);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [written, code, warned] = cases[i];
    SCOPED_TRACE(written);
    EXPECT_EQ(stored[i].currency, code);
    const int row = static_cast<int>(i) + 2;
    EXPECT_EQ(std::count(warned_rows.begin(), warned_rows.end(), row), warned ? 1 : 0);
  }
  EXPECT_EQ(result["warnings"][0]["message"],
            "Row 11, Divisa: \"$\" names more than one currency; it was taken as USD.");
  EXPECT_EQ(result["warnings"][1]["message"],
            "Row 12, Divisa: \"Pesetas\" is not a currency code; it was stored as written.");
}

// Without a currency column, the symbol or code written on the amounts is the movement's
// currency; a column that names one wins. An ambiguous symbol is said once, not on every line.
TEST_F(BankUploadTest, AmountsWrittenWithACurrencyGiveTheMovementsTheirCurrency) {
  struct Case {
    std::string_view name;
    std::string csv;
    std::string currency;
    bool noted;
  };
  const Case cases[] = {
      {"dollar signs", "Date,Description,Amount\n2024-03-05,Coffee,-$4.50\n2024-03-06,Refund,$12.00\n", "USD", true},
      {"a code after the amount", "Buchungstag;Text;Betrag\n05.03.2024;Miete;-512,50 EUR\n06.03.2024;Strom;-80,10 EUR\n",
       "EUR", false},
      {"pound signs on debit and credit", "Date,Details,Paid out,Paid in\n05/03/2024,Rent,\xC2\xA3" "500.00,\n"
       "06/03/2024,Salary,,\xC2\xA3" "1200.00\n", "GBP", false},
      {"a currency column wins", "Date,Description,Amount,Currency\n2024-03-05,Coffee,$4.50,CAD\n", "CAD", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = movements().size();
    auto result = upload("statement.csv", c.csv);
    if (result["status"] == "preview") {
      result = upload_confirmed("statement.csv", c.csv, result["layout"]["signature"].get<std::string>());
    }
    ASSERT_TRUE(result["status"] == "ok" || result["status"] == "warning") << result.dump(2);
    const auto stored = movements();
    ASSERT_GT(stored.size(), before) << result.dump(2);
    for (std::size_t i = before; i < stored.size(); ++i) {
      EXPECT_EQ(stored[i].currency, c.currency);
    }
    const auto said = std::count_if(result["notes"].begin(), result["notes"].end(), [](const auto& note) {
      return note.template get<std::string>().rfind("Amounts written with \"$\" were stored in USD", 0) == 0;
    });
    EXPECT_EQ(said, c.noted ? 1 : 0) << result.dump(2);
    if (c.noted) {
      EXPECT_EQ(result["warnings"].size(), 0u) << result.dump(2);
    }
  }
}

// Exports that list orders or a payment processor's charges are not read as movements of the
// account: they are refused with what they look like and what to import instead.
TEST_F(BankUploadTest, ExportsThatAreNoStatementAreRefused) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"a payment processor's export of the charges it took",
       "id,description,created,amount,amount_refunded,currency,fee,customer_email,card_last4,card_brand\n"
       "ch_1,Ticket,2021-02-03 13:12,25.00,0.00,cad,1.03,a@example.com,4242,Visa\n"},
      {"an order history",
       "order id,order url,items,to,date,total,shipping,gift,refund\n"
       "112-1635210,https://shop.example/1,Remover,John Doe,2022-12-20,4.22,0,0,0\n"},
  };
  for (const auto& [what, csv] : cases) {
    SCOPED_TRACE(what);
    const auto result = upload("export.csv", csv);
    EXPECT_EQ(result["status"], "error") << result.dump(2);
    const std::string message = result["message"].get<std::string>();
    EXPECT_EQ(message.rfind("This is not a bank statement: its columns (", 0), 0u) << message;
    EXPECT_NE(message.find(std::string(what)), std::string::npos) << message;
    EXPECT_EQ(count(), 0);
  }
}

// A storage folder that is set but cannot take the copy: the movements stay stored and the
// result says that the statement was not archived, and why.
TEST_F(BankUploadTest, AStatementThatCannotBeArchivedSaysWhy) {
  const Date today = Date::today_local();
  const fs::path year_is_a_file = dir_.path() / "year_is_a_file";
  fs::create_directories(year_is_a_file);
  write_bytes(year_is_a_file / std::to_string(today.year()), "not a folder");
  write_bytes(dir_.path() / "a_file", "not a folder");
  const std::pair<fs::path, std::string> cases[] = {
      {dir_.path() / "missing", "the storage folder \"" + (dir_.path() / "missing").string() + "\" does not exist"},
      {dir_.path() / "a_file", "the storage folder \"" + (dir_.path() / "a_file").string() + "\" is not a folder"},
      {year_is_a_file, "cannot create directories"},
  };
  int n = 0;
  for (const auto& [folder, why] : cases) {
    SCOPED_TRACE(folder.string());
    set_storage(folder);
    const auto result =
        upload("extracto.csv", "Fecha;Concepto;Importe\n05/03/2024;Pago " + std::to_string(++n) + ";-1,00\n");
    EXPECT_EQ(result["status"], "warning");
    EXPECT_EQ(result["created"], 1);
    EXPECT_FALSE(result.contains("archived_to"));
    const std::string error = result.value("archive_error", "");
    EXPECT_EQ(error.rfind("The statement was imported but not archived: ", 0), 0u) << error;
    EXPECT_NE(error.find(why), std::string::npos) << error;
    EXPECT_EQ(count(), n);
  }
}

// ---- statements in a bank's own format ----

// A Norma 43 record: its fields side by side, padded to the 80 characters of the format.
std::string n43(const std::string& fields) {
  std::string line = fields;
  line.resize(80, ' ');
  return line + "\r\n";
}

// One account: a debit, a credit with a concept line, and a fee of zero; the totals agree.
std::string norma43_statement() {
  return n43("11"
             "0182"
             "0123"
             "0012345678"
             "240301"
             "240331"
             "2"
             "00000000100000"
             "978"
             "3"
             "ACME SL") +
         n43("22"
             "    "
             "0123"
             "240305"
             "240305"
             "03"
             "000"
             "1"
             "00000000001210"
             "0000000000"
             "000000000000"
             "RECIBO LUZ") +
         n43("22"
             "    "
             "0123"
             "240306"
             "240307"
             "04"
             "000"
             "2"
             "00000000125000"
             "0000000000"
             "000000000000"
             "TRANSF ACME") +
         n43("23"
             "01"
             "FACTURA 17") +
         n43("22"
             "    "
             "0123"
             "240310"
             "240310"
             "17"
             "000"
             "1"
             "00000000000000"
             "0000000000"
             "000000000000"
             "COMISION") +
         n43("33"
             "0182"
             "0123"
             "0012345678"
             "00002"
             "00000000001210"
             "00001"
             "00000000125000"
             "2"
             "00000000223790"
             "978") +
         n43("88"
             "999999999999999999"
             "000007");
}

// A statement in a bank's own format goes in without a template or headings: each entry of
// non-zero amount with both dates, its account in the comments, and the format named in the result;
// a template picked for tables is not used; the same file again stores nothing more.
TEST_F(BankUploadTest, ANorma43FileGoesInWithoutATemplate) {
  const std::string file = norma43_statement();
  const auto tmpl = add_template(R"({"0": "transaction_date", "1": "reason", "2": "amount"})", 0);
  const auto result = upload("EXTRACTO.TXT", file, tmpl);
  EXPECT_EQ(result["status"], "ok") << result.dump(2);
  EXPECT_EQ(result["format"], "Norma 43");
  EXPECT_EQ(result["created"], 2);
  EXPECT_EQ(result["message"], "2 movements imported, 0 duplicates skipped.");
  const auto notes = result["notes"].dump();
  EXPECT_NE(notes.find("Read as a Norma 43 file."), std::string::npos) << notes;
  EXPECT_NE(notes.find("The bank template was not used"), std::string::npos) << notes;
  EXPECT_NE(notes.find("1 entry of zero amount moves no money and was not imported."), std::string::npos) << notes;

  const auto stored = movements();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].original_amount, "-12.10");
  EXPECT_EQ(stored[0].value_date, "2024-03-05");
  EXPECT_EQ(stored[1].original_amount, "1250.00");
  EXPECT_EQ(stored[1].transaction_date, "2024-03-06");
  EXPECT_EQ(stored[1].value_date, "2024-03-07");
  ASSERT_TRUE(stored[1].reason);
  EXPECT_NE(stored[1].reason->find("ACME"), std::string::npos) << *stored[1].reason;
  EXPECT_NE(stored[1].reason->find("FACTURA 17"), std::string::npos) << *stored[1].reason;
  ASSERT_TRUE(stored[1].comments);
  EXPECT_NE(stored[1].comments->find("12345678"), std::string::npos) << *stored[1].comments;
  EXPECT_EQ(stored[1].currency, "EUR");

  const auto again = upload("EXTRACTO.TXT", file);
  EXPECT_EQ(again["message"], "0 movements imported, 2 duplicates skipped.");
  EXPECT_EQ(count(), 2);
}

// A file of a bank's format that cannot be read as a whole stores nothing and says what it is;
// a zip archive without a statement in it says so.
TEST_F(BankUploadTest, BankFormatFilesThatCannotBeReadStoreNothing) {
  std::string cut = norma43_statement();
  cut.resize(cut.find("\r\n33"));  // the account's end and the file's end are missing
  const auto result = upload("extracto.n43", cut);
  // Either the reader takes what it could read as problems, or it refuses the file; never "ok".
  if (result["status"] == "error") {
    EXPECT_NE(result["message"].get<std::string>().find("Norma 43"), std::string::npos) << result.dump(2);
    EXPECT_EQ(count(), 0);
  } else {
    EXPECT_EQ(result["status"], "warning") << result.dump(2);
    EXPECT_FALSE(result["errors"].empty());
  }

  const auto zip = upload("statements.zip", std::string("PK\x03\x04", 4) + std::string(60, '\0'));
  EXPECT_EQ(zip["status"], "error");
  EXPECT_EQ(zip["message"].get<std::string>().rfind("The zip file holds no CAMT statement.", 0), 0u) << zip.dump(2);
  EXPECT_EQ(testing::entries_below(uploads_), 0u);
}

// A file whose lines cannot all be read stores the readable ones only once the user has seen which
// are left out: the first answer is a preview that lists them; the confirmation stores the rest.
TEST_F(BankUploadTest, LinesThatCannotBeReadWaitForAConfirmation) {
  std::string n43_file = norma43_statement();
  const auto bad = n43_file.find("00000000001210");
  n43_file.replace(bad, 14, "0000000000X210");
  struct Case {
    std::string name, bytes;
    std::size_t stored;
  };
  const Case cases[] = {
      {"extracto.n43", n43_file, 1},
      {"umsaetze.csv",
       "Buchungstag;Verwendungszweck;Betrag\n"
       "02.04.2024;Miete;-850,00\n"
       "03.04.2024;Strom;-4X,10\n"
       "15.04.2024;Gutschrift;1.234,56\n",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session wipe = db_.session(SessionIntent::kWrite);
    wipe.write().exec("DELETE FROM bank_transactions");
    wipe.commit();
    const auto preview = upload(c.name, c.bytes);
    EXPECT_EQ(preview["status"], "preview") << preview.dump(2);
    EXPECT_EQ(count(), 0);
    const auto& layout = preview["layout"];
    ASSERT_GE(layout["problems"].size(), 1u) << layout.dump(2);  // Norma 43 also names its totals
    EXPECT_NE(layout["problems"][0].get<std::string>().find("X"), std::string::npos) << layout.dump(2);
    EXPECT_EQ(layout["lines"].size(), c.stored);
    const auto stored = upload_confirmed(c.name, c.bytes, layout["signature"].get<std::string>());
    EXPECT_EQ(stored["created"], static_cast<int>(c.stored)) << stored.dump(2);
    EXPECT_EQ(count(), static_cast<std::int64_t>(c.stored));
  }
}

}  // namespace
}  // namespace fenra
