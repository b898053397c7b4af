#include "app/services/import_page.hpp"

#include <SQLiteCpp/Statement.h>

#include "app/db/database.hpp"

namespace fenra {

nlohmann::ordered_json BankCounts::to_json() const {
  return {
      {"bank_count", bank_count},         {"bank_unmatched", bank_unmatched}, {"bank_matched", bank_matched},
      {"bank_ambiguous", bank_ambiguous}, {"bank_no_cand", bank_no_cand},
  };
}

BankCounts bank_counts(Session& s) {
  // One pass over the table, so the five figures come from the same snapshot.
  SQLite::Statement st(s.read(),
                       "SELECT COUNT(*),"
                       " COALESCE(SUM(match_status = 'unmatched'), 0),"
                       " COALESCE(SUM(match_status IN ('auto', 'manual')), 0),"
                       " COALESCE(SUM(match_status = 'ambiguous'), 0),"
                       " COALESCE(SUM(match_status = 'no_candidate'), 0)"
                       " FROM bank_transactions");
  BankCounts c;
  if (st.executeStep()) {
    c.bank_count = st.getColumn(0).getInt64();
    c.bank_unmatched = st.getColumn(1).getInt64();
    c.bank_matched = st.getColumn(2).getInt64();
    c.bank_ambiguous = st.getColumn(3).getInt64();
    c.bank_no_cand = st.getColumn(4).getInt64();
  }
  return c;
}

std::vector<BankTemplate> bank_templates_by_name(Session& s) {
  SQLite::Statement st(s.read(),
                       std::string("SELECT ") + bank_templates::kSelectList + " FROM bank_templates ORDER BY name");
  std::vector<BankTemplate> out;
  while (st.executeStep()) out.push_back(bank_templates::from_row(st));
  return out;
}

}  // namespace fenra
