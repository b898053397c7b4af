// The movements page's expressions and the schema's indexes on them must stay word for word the
// same: SQLite quietly stops using an index on an expression that differs, and the page then sorts
// every movement on each request, which no result-checking test would notice.
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "app/db/database.hpp"
#include "app/models/bank_ledger.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

std::string plan(Session& s, const std::string& sql) {
  SQLite::Statement st(s.read(), "EXPLAIN QUERY PLAN " + sql);
  std::string out;
  while (st.executeStep()) out += st.getColumn(3).getString() + "\n";
  return out;
}

TEST(BankLedgerPlan, SortsAndFiltersUseTheSchemasIndexes) {
  testing::TempDir dir;
  Database db(dir.path() / "fenra.db");
  db.create_all();
  Session s = db.session();
  const std::string date = bank_ledger::bank_date_sql();
  const std::string rank = bank_ledger::status_rank_sql();
  struct Case {
    std::string sql;
    std::string index;
  };
  const std::vector<Case> cases = {
      {"SELECT id FROM bank_transactions ORDER BY " + date + " DESC, id DESC LIMIT 50",
       "ix_bank_transactions_bank_date"},
      {"SELECT id FROM bank_transactions WHERE " + date + " >= '2024-01-01'", "ix_bank_transactions_bank_date"},
      {"SELECT id FROM bank_transactions ORDER BY " + rank + " ASC, " + date + " ASC, id ASC LIMIT 50",
       "ix_bank_transactions_ledger_status"},
      {"SELECT id FROM bank_transactions WHERE " + rank + " = 4 ORDER BY " + date + " DESC, id DESC LIMIT 50",
       "ix_bank_transactions_ledger_status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_NE(plan(s, c.sql).find(c.index), std::string::npos) << plan(s, c.sql);
  }
}

}  // namespace
}  // namespace fenra
