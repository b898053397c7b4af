#pragma once
// What the import page shows besides the upload: the reconciliation counts and the bank
// templates offered for a statement upload. Reads within the session; never commits.
#include <nlohmann/json.hpp>
#include <vector>

#include "app/models/bank_template.hpp"
#include "app/models/bank_transaction.hpp"

namespace fenra {

class Session;

// The five reconciliation counts as the page and /import/bank-stats send them, in this order:
// bank_count, bank_unmatched, bank_matched, bank_ambiguous, bank_no_cand.
nlohmann::ordered_json counts_json(const ReconciliationCounts& c);

// Every template ordered by name as the database compares names (byte order: capitals first).
std::vector<BankTemplate> bank_templates_by_name(Session& s);

}  // namespace fenra
