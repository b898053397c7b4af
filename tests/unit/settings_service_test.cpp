// The settings store's text rules and the database reset, without HTTP.
#include "app/services/settings_service.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/db/database.hpp"
#include "app/models/app_setting.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

// Text that reads as a whole number is rewritten without the plus sign, leading zeros and
// underscores, so 007 becomes 7, 1_2_3 becomes 123 and -0 becomes plain 0. A single underscore may
// stand between two digits, but not doubled, leading or trailing. The largest accepted case is the
// top of the signed 64-bit range; one more is refused rather than wrapped.
TEST(SettingsRules, WholeNumbersAreStoredInPlainForm) {
  struct Case {
    const char* text;
    // No value here means the text must be refused.
    std::optional<std::string> plain;
  };
  const Case cases[] = {
      {"12", "12"},
      {"+12", "12"},
      {"007", "7"},
      {"-007", "-7"},
      {"0", "0"},
      {"-0", "0"},
      {"+0_0", "0"},
      {"1_000", "1000"},
      {"1_2_3", "123"},
      {"-5", "-5"},
      {"9223372036854775807", "9223372036854775807"},
      {"12.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"+-1", std::nullopt},
      {"12a", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plain_whole_number(c.text), c.plain);
  }
}

TEST(SettingsRules, NumbersFollowTheDecimalGrammar) {
  const char* numbers[] = {"0.05",  "60",    "30.0",        "1e-1", "1E+5", ".5",        "5.",  "-0.25", "+3",
                           "1_0.5", "1e1_0", "1_000.000_1", "inf",  "-Inf", "+INFINITY", "nan", "NaN",   "-nan"};
  // An underscore needs a digit on both sides, so 1_.5 and 1._5 fail while 1_0.5 passes. A decimal
  // comma, hexadecimal, an inner blank and a full-width digit are refused as well.
  const char* not_numbers[] = {"abc",  "",     ".",   "e5",    "1e",      "1e+",  "1__0", "_1",  "1_", "1_.5",
                               "1._5", "0x1A", "1,5", "1.2.3", "infinit", "nanx", "--1",  "1 0", "∞",  "１"};
  for (const char* t : numbers) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(reads_as_number(t));
  }
  for (const char* t : not_numbers) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(reads_as_number(t));
  }
}

// The list is split at commas, items are trimmed of blanks and tabs, and items left empty
// disappear, so nothing but commas and blanks becomes empty text. Upper-casing may lengthen the
// text: ß turns into SS.
TEST(SettingsRules, VatListIsTrimmedUpperCasedAndJoined) {
  const std::pair<const char*, const char*> cases[] = {
      {" b12345678 ,, esb999 ,", "B12345678,ESB999"},
      {"", ""},
      {" , ,", ""},
      {"a\t,\tb", "A,B"},
      {"x1,X1", "X1,X1"},  // duplicates are the user's to keep
      {"straße", "STRASSE"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normalise_vat_list(in), out);
  }
}

// Both lists are compared in order, so moving a key within the table fails here just as changing
// its default does.
TEST(SettingsRules, KeyTableHoldsTheDefaultsAsStoredText) {
  std::vector<std::string> keys;
  std::vector<std::string> defaults;
  for (const auto& k : match_setting_keys()) {
    keys.emplace_back(k.key);
    // Dereferenced without a check, so a key in this table must carry a default.
    defaults.emplace_back(*k.default_value);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"match_amount_tolerance", "match_date_window", "match_auto_threshold",
                                            "match_ambiguous_threshold", "match_score_gap", "match_w_date",
                                            "match_w_name", "match_manual_only"}));
  EXPECT_EQ(defaults, (std::vector<std::string>{"0.05", "60", "0.65", "0.30", "0.25", "1.00", "0.00", "false"}));
  // Keys outside the matching table have defaults too. The storage folder's empty text is a
  // default like any other, whereas pdf_folder has none at all.
  EXPECT_EQ(setting_default("use_pdf_id"), "true");
  EXPECT_EQ(setting_default("next_pdf_id"), "1");
  EXPECT_EQ(setting_default("pdf_storage_folder"), "");
  EXPECT_EQ(setting_default("pdf_folder"), std::nullopt);
}

// A database of its own with a little of everything.
class ResetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = std::make_unique<Database>(dir_.path() / "fenra.db");
    db_->create_all();
    Session s = db_->session(SessionIntent::kWrite);
    // The rows give the reset something to keep, drop and change: template ids 4 and 9 show
    // renumbering, their old creation times show a fresh stamp, and the settings mix two that
    // survive with one stored as NULL and two that are dropped.
    s.write().exec(R"SQL(
      INSERT INTO invoices (pdf_number, company_name, total_amount) VALUES (1, 'Acme', 1210), (2, 'Beta', 500);
      INSERT INTO bank_transactions (value_date, reason, amount, original_amount, matched_invoice_id)
        VALUES ('2024-01-02', 'PAGO ACME', 1210, -1210, 1);
      INSERT INTO company_rules (company_name) VALUES ('Acme');
      INSERT INTO bank_templates (id, name, column_mapping, original_headers, header_row, is_default, created_at)
        VALUES (4, 'Banco Uno', '{"0": "value_date", "1": "", "2": "amount"}', '["Fecha", "x", "Importe"]', 3, 1,
                '2001-01-01 00:00:00'),
               (9, 'Banco Dos', '{"0": "amount"}', NULL, 0, 0, '2001-01-01 00:00:00');
      INSERT INTO app_settings (key, value) VALUES ('next_pdf_id', '41'), ('match_w_name', '0.4'),
        ('pdf_folder', '/old/pdfs'), ('ignore_vat_list', NULL), ('someone_elses_key', 'x');
    )SQL");
    s.commit();
  }

  // Every row of every table as text, for comparing whole databases.
  std::string snapshot() {
    Session s = db_->session(SessionIntent::kRead);
    std::string out;
    for (const char* table : {"invoices", "bank_transactions", "bank_templates", "app_settings", "company_rules"}) {
      // Ordering by rowid makes two snapshots of unchanged tables equal as text, and selecting
      // whole rows lets a changed id or creation time show.
      SQLite::Statement st(s.read(), std::string("SELECT * FROM ") + table + " ORDER BY rowid");
      out += std::string("[") + table + "]\n";
      while (st.executeStep()) {
        for (int i = 0; i < st.getColumnCount(); ++i) {
          // A NULL column would read as empty text, so it is spelled out to keep the two apart.
          out += st.getColumn(i).isNull() ? "NULL" : st.getColumn(i).getString();
          out += '|';
        }
        out += '\n';
      }
    }
    return out;
  }

  std::int64_t count(const std::string& table) {
    Session s = db_->session(SessionIntent::kRead);
    return s.read().execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
  }

  // Declared before the database so that it is destroyed after it: members go in reverse order,
  // and the database keeps its file in this directory.
  testing::TempDir dir_;
  std::unique_ptr<Database> db_;
};

TEST_F(ResetTest, KeepsPreservedSettingsAndTemplatesAndEmptiesTheRest) {
  Session s = db_->session(SessionIntent::kWrite);
  const ResetOutcome outcome = reset_database(s);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  // The two kept are next_pdf_id and match_w_name; pdf_folder and the unknown key hold values but
  // are dropped.
  EXPECT_EQ(outcome.settings_kept, 2u);  // the absent ignore list is not carried over
  EXPECT_EQ(outcome.templates_kept, 2u);

  for (const char* table : {"invoices", "bank_transactions", "company_rules"}) EXPECT_EQ(count(table), 0) << table;

  Session r = db_->session(SessionIntent::kRead);
  SQLite::Statement st(r.read(), "SELECT key, value FROM app_settings ORDER BY rowid");
  std::vector<std::pair<std::string, std::string>> settings;
  while (st.executeStep()) settings.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getString());
  EXPECT_EQ(settings,
            (std::vector<std::pair<std::string, std::string>>{{"next_pdf_id", "41"}, {"match_w_name", "0.4"}}));

  SQLite::Statement t(r.read(),
                      "SELECT id, name, column_mapping, original_headers, header_row, is_default, created_at "
                      "FROM bank_templates ORDER BY id");
  ASSERT_TRUE(t.executeStep());
  // Ids are given out afresh in the old order: 4 becomes 1 and 9 becomes 2.
  EXPECT_EQ(t.getColumn(0).getInt64(), 1);
  EXPECT_EQ(t.getColumn(1).getString(), "Banco Uno");
  EXPECT_EQ(t.getColumn(2).getString(), R"({"0": "value_date", "1": "", "2": "amount"})");
  EXPECT_EQ(t.getColumn(3).getString(), R"(["Fecha", "x", "Importe"])");
  EXPECT_EQ(t.getColumn(4).getInt64(), 3);
  EXPECT_EQ(t.getColumn(5).getInt64(), 1);
  // The creation time is the one field checked here, besides the id, that does not survive the
  // reset.
  EXPECT_NE(t.getColumn(6).getString(), "2001-01-01 00:00:00");
  ASSERT_TRUE(t.executeStep());
  EXPECT_EQ(t.getColumn(0).getInt64(), 2);
  EXPECT_EQ(t.getColumn(1).getString(), "Banco Dos");
  // Headers that were stored as NULL come back as NULL, not as empty text.
  EXPECT_TRUE(t.getColumn(3).isNull());
  EXPECT_EQ(t.getColumn(5).getInt64(), 0);
  EXPECT_FALSE(t.executeStep());
}

// One database serves the four rounds, so a stage that left a trace would spoil the rounds after
// it too. The exception does not reach the caller: it comes back as the outcome's error text, with
// the transaction already ended.
TEST_F(ResetTest, AFailureAtAnyStageLeavesTheDatabaseAsItWas) {
  const std::string before = snapshot();
  for (ResetStage failing : {ResetStage::kCopied, ResetStage::kTablesRecreated, ResetStage::kSettingsRestored,
                             ResetStage::kTemplatesRestored}) {
    SCOPED_TRACE(static_cast<int>(failing));
    Session s = db_->session(SessionIntent::kWrite);
    // The hook is told the stage just reached, so throwing from it breaks the reset off with the
    // work of the earlier stages already done.
    const ResetOutcome outcome = reset_database(s, [failing](ResetStage stage) {
      if (stage == failing) throw std::runtime_error("disk full");
    });
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "disk full");
    EXPECT_FALSE(s.in_transaction());
    EXPECT_EQ(snapshot(), before);
  }
  // The database is still whole enough for a reset that succeeds.
  Session s = db_->session(SessionIntent::kWrite);
  EXPECT_TRUE(reset_database(s).ok);
  EXPECT_EQ(count("invoices"), 0);
  EXPECT_EQ(count("bank_templates"), 2);
}

// A reset writes no defaults into an empty settings table: the date window reads 60 because
// read_setting falls back to the default, not because a row was created.
TEST_F(ResetTest, NothingStoredStaysNothingStored) {
  {
    Session s = db_->session(SessionIntent::kWrite);
    s.write().exec("DELETE FROM app_settings");
    s.commit();
  }
  Session s = db_->session(SessionIntent::kWrite);
  ASSERT_TRUE(reset_database(s).ok);
  EXPECT_EQ(count("app_settings"), 0);
  Session r = db_->session(SessionIntent::kRead);
  EXPECT_EQ(read_setting(r, "match_date_window"), "60");
  EXPECT_EQ(read_setting(r, "pdf_folder"), std::nullopt);
}

// Three states are told apart: no row gives the caller's fallback, a row holding NULL gives no
// value even when a fallback is passed, and a row with text gives that text.
TEST(AppSettingStore, AbsentValueReadsAbsentAndSetCommitsPendingWork) {
  testing::TempDir dir;
  Database db(dir.path() / "fenra.db");
  db.create_all();
  Session s = db.session(SessionIntent::kWrite);
  EXPECT_EQ(AppSetting::get(s, "k", "fallback"), "fallback");
  AppSetting::set(s, "k", std::nullopt);
  EXPECT_EQ(AppSetting::get(s, "k", "fallback"), std::nullopt);
  AppSetting::set(s, "k", "v");
  EXPECT_EQ(AppSetting::get(s, "k"), "v");

  // A change pending in the same session goes with the set, and a later rollback cannot take it back.
  s.write().exec("INSERT INTO company_rules (company_name) VALUES ('Pending')");
  AppSetting::set(s, "other", "1");
  s.write().exec("INSERT INTO company_rules (company_name) VALUES ('Discarded')");
  // Reaches back just to the last set, which committed 'Pending' along with its own row;
  // 'Discarded' was inserted later and is lost.
  s.rollback();
  Session r = db.session(SessionIntent::kRead);
  EXPECT_EQ(r.read().execAndGet("SELECT group_concat(company_name) FROM company_rules").getString(), "Pending");
  EXPECT_EQ(AppSetting::get(r, "other"), "1");
}

}  // namespace
}  // namespace fenra
