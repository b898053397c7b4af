/*
 * Supplies the import page with the reconciliation counts as JSON and with the list of bank
 * templates, read from the database on each call.
 */
#include "app/services/import_page.hpp"

#include <SQLiteCpp/Statement.h>

#include "app/db/database.hpp"

namespace fenra {

nlohmann::ordered_json counts_json(const ReconciliationCounts& c) {
  // ordered_json keeps the keys in the order written here, where plain nlohmann::json would sort
  // them.
  return {
      {"bank_count", c.bank_count},         {"bank_unmatched", c.bank_unmatched}, {"bank_matched", c.bank_matched},
      {"bank_ambiguous", c.bank_ambiguous}, {"bank_no_cand", c.bank_no_cand},
      {"bank_dismissed", c.bank_dismissed},
  };
}

std::vector<BankTemplate> bank_templates_by_name(Session& s) {
  SQLite::Statement st(s.read(),
                       std::string("SELECT ") + bank_templates::kSelectList + " FROM bank_templates ORDER BY name");
  std::vector<BankTemplate> out;
  while (st.executeStep()) out.push_back(bank_templates::from_row(st));
  return out;
}

}  // namespace fenra
