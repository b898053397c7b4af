// Bank templates with layout options: how the options are checked and stored, that a database of
// an earlier version gains their column, and how a statement reads by a template that has them.
#include "app/services/bank/template_options.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/db/database.hpp"
#include "app/models/bank_template.hpp"
#include "app/services/bank/bank_importer.hpp"
#include "app/services/bank/bank_template_service.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::TempDir;

// Exercises bank template options from the bare reader up to whole imports: first the JSON reader,
// the writer and the footer filter by themselves, then the template service and its table, then
// CSV statements read through stored templates. The store and import fixtures make a new directory
// and database for each test, so no rows pass from one test to another. An import test writes a
// statement to disk, inserts a template row directly, runs the importer and compares the movements
// read back from the table. Writing and reading go through separate sessions, so what is compared
// is what the database holds.
void write_bytes(const fs::path& path, const std::string& bytes) {
  // Binary mode keeps line breaks as given on every platform. The stream is a temporary, so the
  // file is flushed and closed at the end of this statement, before an import opens it.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Three documents are needed because a sign column, split debit and credit columns and
// inverted_sign exclude one another, so no single valid object can carry the full set.
TEST(TemplateOptions, EveryOptionSurvivesItsJson) {
  const Json all = Json::parse(R"({"sign_column": 4, "debit_values": ["Cargo", "Adeudo"], "date_order": "month_first",
      "decimal_mark": ",", "no_heading_row": true, "skip_footer_lines": 3})");
  const Json split = Json::parse(R"({"debit_column": 2, "credit_column": 3, "date_order": "year_first"})");
  const Json card = Json::parse(R"({"inverted_sign": true, "decimal_mark": "."})");
  for (const Json& j : {all, split, card}) {
    SCOPED_TRACE(j.dump());
    std::string error;
    const auto options = read_template_options(j, error);
    ASSERT_TRUE(options) << error;
    EXPECT_TRUE(options->any());
    // Json is ordered_json, which keeps keys in insertion order and compares objects in that
    // order. The keys in the samples above therefore have to stand in the order the writer emits
    // them.
    EXPECT_EQ(template_options_json(*options), j);
    // The second reading starts from text, the form in which options are kept in the template's
    // row.
    const auto again = parse_template_options(template_options_json(*options).dump(), error);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *options);
  }
  // Nothing set is no option at all: such a template reads as one made before options existed.
  for (const char* text : {"null", "{}", R"({"debit_values": [], "skip_footer_lines": 0, "decimal_mark": ""})"}) {
    std::string error;
    const auto options = read_template_options(Json::parse(text), error);
    ASSERT_TRUE(options) << text;
    EXPECT_FALSE(options->any()) << text;
    // The writer leaves out values that equal the default, so an explicit 0 or empty list is not
    // echoed back.
    EXPECT_EQ(template_options_json(*options), Json::object());
  }
}

TEST(TemplateOptions, WrongKindsAndContradictionsAreRefusedInWords) {
  // Each row pairs a document with the exact message it must produce. Every document is
  // well-formed JSON, so it is the option rules that refuse it. Limits are probed just outside the
  // range: -1 for a column and 51 for the footer lines.
  const std::pair<const char*, const char*> cases[] = {
      {R"([1])", "options must be a JSON object."},
      {R"({"amount_column": 1})", "options holds \"amount_column\", which is no template option."},
      {R"({"sign_column": -1})", "sign_column must be a column number from 0 to 16383."},
      {R"({"sign_column": "E"})", "sign_column must be a column number from 0 to 16383."},
      {R"({"debit_column": 2})", "Choose both a debit and a credit column, or neither."},
      {R"({"debit_column": 2, "credit_column": 2})", "The debit and the credit column must be two different columns."},
      {R"({"debit_column": 2, "credit_column": 3, "inverted_sign": true})",
       "Amounts take their sign from one place only: debit and credit columns, a sign column, or charges written as "
       "positive amounts."},
      {R"({"sign_column": 1, "inverted_sign": true})",
       "Amounts take their sign from one place only: debit and credit columns, a sign column, or charges written as "
       "positive amounts."},
      {R"({"debit_values": ["D"]})", "debit_values need a sign column."},
      {R"({"sign_column": 1, "debit_values": "D"})", "debit_values must be a list of at most 20 texts."},
      {R"({"inverted_sign": "yes"})", "inverted_sign must be true or false."},
      {R"({"date_order": "dmy"})", "date_order must be \"day_first\", \"month_first\" or \"year_first\"."},
      {R"({"decimal_mark": ";"})", "decimal_mark must be \",\" or \".\"."},
      {R"({"skip_footer_lines": 51})", "skip_footer_lines must be a whole number from 0 to 50."},
  };
  for (const auto& [text, message] : cases) {
    std::string error;
    EXPECT_FALSE(read_template_options(Json::parse(text), error)) << text;
    EXPECT_EQ(error, message) << text;
  }
  // Broken syntax is tested through the text entry point, since Json::parse in the loop above
  // would throw before the reader was reached.
  std::string error;
  EXPECT_FALSE(parse_template_options(std::string("{sign"), error));
  EXPECT_EQ(error, "its options are not valid JSON");
}

// A row can be passed on once enough later rows have arrived to prove it is not in the footer.
// With a count of 3 and five rows, row 0 comes out when row 3 goes in and row 1 when row 4 goes
// in; rows 2 to 4 stay held.
TEST(TemplateOptions, FooterHoldPassesAllButTheLastRows) {
  // The counts cover no footer, a footer of one row, a footer shorter than the input, and one
  // longer than the whole input.
  for (std::size_t count : {0u, 1u, 3u, 7u}) {
    FooterHold hold(count);
    std::vector<std::string> passed;
    for (std::uint32_t i = 0; i < 5; ++i) {
      // This vector ends with each turn of the loop, while a delayed row reaches the callback in a
      // later turn, so the hold has to keep the cells' contents itself.
      const std::vector<RawCell> cells{std::to_string(i)};
      hold.row(i, cells, [&](std::uint32_t index, std::span<const RawCell> c) {
        // A delayed row must arrive with its own index, not that of the row that pushed it out.
        EXPECT_EQ(*c[0], std::to_string(index));
        passed.push_back(*c[0]);
        return true;
      });
    }
    // The sizes are unsigned, so 5 - 7 would wrap to a huge number; a count of 5 or more means
    // that nothing passes.
    const std::size_t expected = count >= 5 ? 0 : 5 - count;
    EXPECT_EQ(passed.size(), expected) << count;
    for (std::size_t i = 0; i < passed.size(); ++i) EXPECT_EQ(passed[i], std::to_string(i)) << count;
    EXPECT_EQ(hold.held(), count == 0 ? 0 : std::min<std::size_t>(count, 5)) << count;
  }
}

class TemplateOptionsStoreTest : public ::testing::Test {
 protected:
  TemplateOptionsStoreTest() : db_(dir_.path() / "fenra.db") { db_.create_all(); }
  // The directory is declared before the database because the database path is built from it, and
  // members are destroyed in reverse order, so the database closes first.
  TempDir dir_;
  Database db_;
};

// Through the editor's service: options stored with the template, given back in its JSON, changed by an update
// and taken off by an empty object; split amounts stand for the amount column.
TEST_F(TemplateOptionsStoreTest, OptionsAreStoredChangedAndTakenOff) {
  const Json body = Json::parse(R"({"name": "Split", "header_row": 1,
      "column_mapping": {"0": "value_date", "1": "reason", "2": "", "3": ""},
      "original_headers": ["Fecha", "Concepto", "Debe", "Haber"],
      "options": {"debit_column": 2, "credit_column": 3, "decimal_mark": ","}})");
  std::int64_t id = 0;
  {
    // Nothing in this block commits, yet the next one reads the row through a new session, so the
    // service has to make its change permanent by itself.
    Session s = db_.session(SessionIntent::kWrite);
    TemplateAnswer created = create_template(s, body);
    ASSERT_EQ(created.outcome, TemplateOutcome::created) << created.body.dump();
    id = created.body["template"]["id"].get<std::int64_t>();
    EXPECT_EQ(created.body["template"]["options"], body["options"]);
  }
  {
    Session r = db_.session();
    auto stored = bank_templates::get(r, id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(Json::parse(*stored->options), body["options"]);
    // Compared as text: ordered_json dumps its keys in insertion order, so the mapping must be
    // stored with its blank entries for columns 2 and 3, not with a role filled in from the
    // options.
    EXPECT_EQ(stored->column_mapping, body["column_mapping"].dump());  // the mapping keeps its meaning
  }
  {
    Session w = db_.session(SessionIntent::kWrite);
    // The body names the options alone. They are replaced as a whole, not merged: the debit and
    // credit columns and the decimal mark of the first version are gone from the answer.
    TemplateAnswer changed =
        update_template(w, id, Json::parse(R"({"options": {"sign_column": 2, "debit_values": ["D"]}})"));
    ASSERT_EQ(changed.outcome, TemplateOutcome::ok) << changed.body.dump();
    EXPECT_EQ(changed.body["template"]["options"], Json::parse(R"({"sign_column": 2, "debit_values": ["D"]})"));
  }
  {
    Session w = db_.session(SessionIntent::kWrite);
    TemplateAnswer off = update_template(w, id, Json::parse(R"({"options": {}})"));
    EXPECT_TRUE(off.body["template"]["options"].is_null());
  }
  {
    Session r = db_.session();
    // Taking the options off leaves the column without a value, not holding the text of an empty
    // object.
    EXPECT_FALSE(bank_templates::get(r, id)->options);
  }
  // Without split amounts the amount column is required as before; bad options are refused.
  Session w = db_.session(SessionIntent::kWrite);
  // A date order says nothing about where the amount stands, so these options do not lift the
  // requirement.
  TemplateAnswer missing = create_template(w, Json::parse(R"({"name": "No amount",
      "column_mapping": {"0": "value_date", "1": "reason"}, "options": {"date_order": "month_first"}})"));
  EXPECT_EQ(missing.body["error"], "Required fields not mapped: Amount");
  // The mapping is complete here, so the lone debit column is the one reason left to refuse it.
  TemplateAnswer bad = create_template(w, Json::parse(R"({"name": "Bad",
      "column_mapping": {"0": "value_date", "1": "reason", "2": "amount"}, "options": {"debit_column": 4}})"));
  EXPECT_EQ(bad.outcome, TemplateOutcome::bad_request);
  EXPECT_EQ(bad.body["error"], "Choose both a debit and a credit column, or neither.");
}

// A database made before options existed gains their column on opening; its templates have none.
TEST(TemplateOptionsSchema, AnEarlierDatabaseGainsTheColumn) {
  TempDir dir;
  const fs::path file = dir.path() / "old.db";
  {
    // The old table is built over a plain SQLite connection in its own block, so that connection
    // is closed before Database opens the file.
    SQLite::Database old(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    old.exec(
        "CREATE TABLE bank_templates (id INTEGER PRIMARY KEY, name VARCHAR(100) NOT NULL UNIQUE, description "
        "VARCHAR(300), column_mapping TEXT NOT NULL, original_headers TEXT, header_row INTEGER DEFAULT 0, "
        "is_default BOOLEAN DEFAULT 0, created_at DATETIME);"
        "INSERT INTO bank_templates (name, column_mapping, header_row) VALUES ('Old', '{\"0\": \"amount\"}', 2);");
  }
  Database db(file);
  db.create_all();
  // SQLite refuses to add a column that already exists, so this second call has to cope with the
  // one added by the first.
  db.create_all();  // opening again changes nothing
  Session s = db.session();
  const auto all = bank_templates::all(s);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "Old");
  EXPECT_EQ(all[0].header_row, 2);
  EXPECT_FALSE(all[0].options);
  EXPECT_TRUE(all[0].to_dict()["options"].is_null());
}

// One movement as text, with the amount as a decimal string. The defaulted comparison lets whole
// vectors be compared in one expectation.
struct Stored {
  std::string value_date;
  std::string amount;
  std::string reason;
  bool operator==(const Stored&) const = default;
};
// GoogleTest finds this operator through the type's namespace and prints readable movements when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const Stored& m) {
  return os << m.value_date << " " << m.amount << " " << m.reason;
}

class TemplateOptionsImportTest : public ::testing::Test {
 protected:
  TemplateOptionsImportTest() : db_(dir_.path() / "fenra.db") { db_.create_all(); }

  // Writes the row without the service's checks, which lets a test store options the service would
  // refuse. Empty options leave the field unset, and the id returned is the one present in the
  // record after the insert.
  std::int64_t add_template(const std::string& name, const std::string& mapping, std::int64_t header_row,
                            const std::string& headers, const std::string& options) {
    Session s = db_.session(SessionIntent::kWrite);
    BankTemplate t;
    t.name = name;
    t.column_mapping = mapping;
    t.header_row = header_row;
    t.original_headers = headers;
    if (!options.empty()) t.options = options;
    bank_templates::insert(s, t);
    s.commit();
    return t.id;
  }
  BankImportStats import(const fs::path& path, std::int64_t template_id) {
    Session s = db_.session(SessionIntent::kWrite);
    return import_bank_file(s, path, std::nullopt, template_id, path.filename().string());
  }
  // Ordering by id gives the order of insertion, which the expected lists follow. Amounts are held
  // as whole cents, so -120000 is returned as "-1200.00", and a null reason becomes an empty
  // string.
  std::vector<Stored> movements() {
    Session s = db_.session();
    SQLite::Statement st(s.read(), "SELECT value_date, original_amount, reason FROM bank_transactions ORDER BY id");
    std::vector<Stored> out;
    while (st.executeStep()) {
      out.push_back({st.getColumn(0).getString(), Money::from_cents(st.getColumn(1).getInt64()).to_string(),
                     st.getColumn(2).isNull() ? std::string() : st.getColumn(2).getString()});
    }
    return out;
  }
  // Removes the movements but leaves the templates, so that several statements can share one
  // database.
  void clear() {
    Session s = db_.session(SessionIntent::kWrite);
    s.write().exec("DELETE FROM bank_transactions");
    s.commit();
  }

  TempDir dir_;
  Database db_;
};

// Each option changes what is stored the way the bank meant its file; the same file read by the mapping alone
// would store other amounts or dates (or nothing).
TEST_F(TemplateOptionsImportTest, StatementsReadByTheirTemplatesOptions) {
  // The mapping and options are given as the JSON text a template row stores. header_row counts
  // from 0: a statement with an account line above its headings has 1.
  struct Case {
    const char* name;
    std::string csv;
    std::string mapping;
    std::int64_t header_row;
    std::string headers;
    std::string options;
    std::vector<Stored> expected;
  };
  // In the first case 1.200,00 under Debe becomes -1200.00 and 2.000,50 under Haber stays
  // positive. The bank's own word matches despite case and surrounding blanks, so " adeudo "
  // counts as ADEUDO, while Ingreso is not listed and stays positive. In the card export
  // 02/01/2024 would be a valid date either way round and must become 1 February, and a charge of
  // 4.50 is stored as -4.50. The last file loses its two closing lines and keeps both movements.
  const Case cases[] = {
      {"debit and credit columns, decimal comma",
       "Cuenta 1234\nFecha;Concepto;Debe;Haber;Saldo\n03/02/2024;Alquiler;1.200,00;;800,00\n"
       "04/02/2024;Transferencia;;2.000,50;2.800,50\n05/02/2024;Comision;0,60;;2.799,90\n",
       R"({"0": "value_date", "1": "reason"})",
       1,
       R"(["Fecha","Concepto","Debe","Haber","Saldo"])",
       R"({"debit_column": 2, "credit_column": 3, "decimal_mark": ","})",
       {{"2024-02-03", "-1200.00", "Alquiler"},
        {"2024-02-04", "2000.50", "Transferencia"},
        {"2024-02-05", "-0.60", "Comision"}}},
      {"sign column of the usual marks, the heading row repeated at a page break",
       "Date,Text,Amount,DC\n01/03/2024,Rent,500.00,D\nDate,Text,Amount,DC\n02/03/2024,Salary,1500.00,C\n",
       R"({"0": "value_date", "1": "reason", "2": "amount"})",
       0,
       R"(["Date","Text","Amount","DC"])",
       R"({"sign_column": 3})",
       {{"2024-03-01", "-500.00", "Rent"}, {"2024-03-02", "1500.00", "Salary"}}},
      {"sign column of the bank's own words",
       "Date,Text,Amount,Kind\n01/03/2024,Rent,500.00,Adeudo\n02/03/2024,Salary,1500.00,Ingreso\n"
       "03/03/2024,Fee,2.00, adeudo \n",
       R"({"0": "value_date", "1": "reason", "2": "amount"})",
       0,
       R"(["Date","Text","Amount","Kind"])",
       R"({"sign_column": 3, "debit_values": ["ADEUDO"]})",
       {{"2024-03-01", "-500.00", "Rent"}, {"2024-03-02", "1500.00", "Salary"}, {"2024-03-03", "-2.00", "Fee"}}},
      {"card export with charges positive, month first",
       "Transaction Date,Description,Amount\n01/13/2024,COFFEE SHOP,4.50\n01/14/2024,REFUND BOOKS,-12.99\n"
       "02/01/2024,GROCER,30.00\n",
       R"({"0": "value_date", "1": "reason", "2": "amount"})",
       0,
       R"(["Transaction Date","Description","Amount"])",
       R"({"inverted_sign": true, "date_order": "month_first"})",
       {{"2024-01-13", "-4.50", "COFFEE SHOP"},
        {"2024-01-14", "12.99", "REFUND BOOKS"},
        {"2024-02-01", "-30.00", "GROCER"}}},
      {"no heading row and a footer",
       "05.04.2024;Miete;-750,00\n06.04.2024;Gehalt;2.100,00\nErstellt am 07.04.2024;;\nSeite 1 von 1;;\n",
       R"({"0": "value_date", "1": "reason", "2": "amount"})",
       0,
       "",
       R"({"no_heading_row": true,
       "decimal_mark": ",", "skip_footer_lines": 2})",
       {{"2024-04-05", "-750.00", "Miete"}, {"2024-04-06", "2100.00", "Gehalt"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    const fs::path csv = dir_.path() / ("statement" + std::to_string(++n) + ".csv");
    write_bytes(csv, c.csv);
    // Templates outlive clear(), so the running number keeps their names distinct.
    const auto id = add_template("T" + std::to_string(n), c.mapping, c.header_row, c.headers, c.options);
    const BankImportStats stats = import(csv, id);
    // The streamed text is evaluated only when the expectation fails, so front() is not called on
    // an empty list, nor is an empty failure dereferenced below.
    EXPECT_TRUE(stats.errors.empty()) << stats.errors.front();
    EXPECT_FALSE(stats.failure) << *stats.failure;
    // Any warning fails the case: a repeated heading row or a footer line must be dropped
    // silently, not reported as an unreadable line.
    for (const auto& w : stats.warnings) ADD_FAILURE() << w.message;
    EXPECT_EQ(stats.created, static_cast<std::int64_t>(c.expected.size()));
    EXPECT_EQ(movements(), c.expected);
  }
}

// The editor's preview of the lines shows the days and amounts the import will store: a template
// without options reads month-first dates where day first cannot, as its import does.
TEST_F(TemplateOptionsImportTest, TheEditorsPreviewShowsWhatTheImportStores) {
  // Neither date is ambiguous, as there is no month 13 or 14: the first can only be day first and
  // the second only month first, within the same file.
  const std::string csv = "Date,Text,Amount\n13/01/2024,Rent,-500.00\n01/14/2024,Books,-12.99\n";
  const fs::path path = dir_.path() / "card.csv";
  write_bytes(path, csv);
  const auto id = add_template("Plain", R"({"0": "value_date", "1": "reason", "2": "amount"})", 0,
                               R"(["Date","Text","Amount"])", "");
  ASSERT_TRUE(import(path, id).errors.empty());
  const auto stored = movements();

  const UploadedFile file{"card.csv", csv};
  // In nested braces, nlohmann makes an object of a list whose elements are all pairs starting
  // with a string. The three plain headings do not fit that, so they become an array.
  const Json reading = {{"column_mapping", {{"0", "value_date"}, {"1", "reason"}, {"2", "amount"}}},
                        {"header_row", 0},
                        {"original_headers", {"Date", "Text", "Amount"}}};
  const TemplateAnswer answer = preview_sample(dir_.path(), &file, reading);
  ASSERT_EQ(answer.outcome, TemplateOutcome::ok) << answer.body.dump(2);
  const Json& shown = answer.body["stored"];
  EXPECT_TRUE(shown["problems"].empty()) << shown.dump(2);
  // The counts must agree before the loop, because indexing past the end of a const JSON array is
  // undefined.
  ASSERT_EQ(shown["lines"].size(), stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(shown["lines"][i]["date"], stored[i].value_date);
    EXPECT_EQ(shown["lines"][i]["amount"], stored[i].amount);
  }
}

// The heading check and the refusals hold for a template with options as for one without.
TEST_F(TemplateOptionsImportTest, HeadingsStillDecideAndBrokenOptionsStoreNothing) {
  const fs::path csv = dir_.path() / "other.csv";
  write_bytes(csv, "Datum,Text,Soll,Haben\n01.03.2024,Miete,500.00,\n");
  // The columns sit at the same positions as in the file, so the different heading words are what
  // must stop this import.
  const auto split =
      add_template("Split", R"({"0": "value_date", "1": "reason"})", 0, R"(["Fecha","Concepto","Debe","Haber"])",
                   R"({"debit_column": 2, "credit_column": 3})");
  BankImportStats stats = import(csv, split);
  // An assertion, not an expectation, because the next line dereferences the mismatch.
  ASSERT_TRUE(stats.template_mismatch);
  EXPECT_EQ(stats.template_mismatch->found, (std::vector<std::string>{"Datum", "Text", "Soll", "Haben"}));
  EXPECT_EQ(stats.created, 0);

  // The wrong kind of value gets into the table unnoticed and is found when the import reads the
  // options. It is reported as a failure that names the template.
  const auto broken = add_template("Broken", R"({"0": "value_date", "2": "amount"})", 0, "", R"({"sign_column": "x"})");
  stats = import(csv, broken);
  EXPECT_EQ(stats.failure,
            "Bank template \"Broken\" cannot be used: its options cannot be read: sign_column must be a column number "
            "from 0 to 16383.");
  // These options are valid but supply no amount, so the refusal comes back in the error list
  // instead of as a failure.
  const auto no_amount = add_template("No amount", R"({"0": "value_date"})", 0, "", R"({"date_order": "day_first"})");
  stats = import(csv, no_amount);
  EXPECT_EQ(stats.errors, std::vector<std::string>{"Template has no Amount column mapped."});
  // Nothing was cleared between the three attempts, so an empty table here speaks for all of them.
  EXPECT_TRUE(movements().empty());
}

}  // namespace
}  // namespace fenra
