/*
 * Gives each matcher test its own database file and short helpers to fill it, run the matching and
 * read the outcome. A test describes records with Inv and Mov, whose days are offsets from one
 * fixed date, and add() turns them into stored rows and returns their ids for confirm(),
 * movement() and invoice(). Each helper opens a session and closes it on return, so a later helper
 * reads what is stored in the database, not objects left over from an earlier step.
 */
#pragma once
// A matching engine's world for tests: a real SQLite file, invoices and movements dated around one
// reference day, and the engine's operations each in its own session.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/db/database.hpp"
#include "app/db/schema.hpp"
#include "app/models/app_setting.hpp"
#include "app/models/bank_transaction.hpp"
#include "app/models/invoice.hpp"
#include "app/services/bank/bank_matcher.hpp"
#include "support/test_app.hpp"

namespace fenra {

inline const Date kInvoiceDay = *Date::from_iso("2024-03-01");

// Offsets may be negative and cross months: day(-1) is 2024-02-29, as 2024 is a leap year, and
// day(31) is 2024-04-01.
inline Date day(std::int64_t offset) {
  return Date::from_days(kInvoiceDay.days_since_1970() + offset);
}

// Null text fields stay unset in the stored invoice. An empty day means no invoice date, while 0
// means the reference day itself.
struct Inv {
  std::int64_t pdf;
  const char* total = "100.00";
  std::optional<std::int64_t> day = 0;  // days after the reference invoice date
  const char* company = nullptr;
  const char* vat = nullptr;
  const char* irpf = nullptr;
};
struct Mov {
  const char* amount;                   // signed
  std::optional<std::int64_t> day = 0;  // value date, days after the reference invoice date
  const char* reason = "TRANSFER";
};

class MatcherTest : public ::testing::Test {
 protected:
  MatcherTest() : db_(dir_.path() / "fenra.db") { db_.create_all(); }

  // Empty tables (and no triggers) for the next case of a table.
  void fresh_database() {
    Session s = db_.session(SessionIntent::kWrite);
    // Dropping and recreating share one commit, so no other session sees the database without its
    // tables.
    drop_all_tables(s.write());
    create_missing_tables(s.write());
    s.commit();
  }

  std::int64_t add(const Inv& i) {
    Session s = db_.session(SessionIntent::kWrite);
    Invoice inv;
    inv.pdf_number = i.pdf;
    inv.total_amount = Money::parse(i.total);
    if (i.day) inv.invoice_date = day(*i.day);
    if (i.company) inv.company_name = i.company;
    if (i.vat) inv.vat_number = i.vat;
    if (i.irpf) inv.irpf_retention = Money::parse(i.irpf);
    invoices::insert(s, inv);
    s.commit();
    return inv.id;
  }
  std::int64_t add(const Mov& m) {
    Session s = db_.session(SessionIntent::kWrite);
    BankTransaction t;
    t.original_amount = Money::parse(m.amount);
    // The sign survives only in original_amount: "-100.00" is stored with amount 100.00. The text
    // must parse, since the result is dereferenced unchecked.
    t.amount = t.original_amount->abs();
    if (m.day) t.value_date = day(*m.day);
    t.reason = m.reason;
    bank_transactions::insert(s, t);
    s.commit();
    return t.id;
  }
  void set(const std::string& key, const std::optional<std::string>& value) {
    Session s = db_.session(SessionIntent::kWrite);
    AppSetting::set(s, key, value);
  }
  BankTransaction movement(std::int64_t id) {
    // The id must exist, because the lookup result is dereferenced without a check.
    Session s = db_.session();
    return *bank_transactions::get(s, id);
  }
  Invoice invoice(std::int64_t id) {
    Session s = db_.session();
    return *invoices::get(s, id);
  }
  MatchRunStats run() {
    Session s = db_.session(SessionIntent::kWrite);
    return run_matching(s);
  }
  MatchOutcome confirm(std::int64_t txn, std::int64_t inv) {
    Session s = db_.session(SessionIntent::kWrite);
    return confirm_match(s, txn, inv);
  }
  AmbiguousList ambiguous() {
    Session s = db_.session();
    return get_ambiguous_transactions(s);
  }
  std::int64_t count(const std::string& sql) {
    Session s = db_.session();
    return s.read().execAndGet(sql).getInt64();
  }

  // Declared before db_ so that the folder exists when the database opens and is removed only
  // after it has closed.
  testing::TempDir dir_;
  Database db_;
};

}  // namespace fenra
