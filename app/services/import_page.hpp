#pragma once
// What the import page shows besides the upload: the reconciliation counts and the bank
// templates offered for a statement upload. Reads within the session; never commits.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/models/bank_template.hpp"

namespace fenra {

class Session;

// Bank movements by reconciliation state, counted by the database at the time of the call.
// Dismissed movements appear only in `bank_count`.
struct BankCounts {
  std::int64_t bank_count = 0;      // all
  std::int64_t bank_unmatched = 0;  // "unmatched"
  std::int64_t bank_matched = 0;    // "auto" or "manual"
  std::int64_t bank_ambiguous = 0;  // "ambiguous"
  std::int64_t bank_no_cand = 0;    // "no_candidate"

  // The five keys in this order.
  nlohmann::ordered_json to_json() const;
};
BankCounts bank_counts(Session& s);

// Every template ordered by name as the database compares names (byte order: capitals first).
std::vector<BankTemplate> bank_templates_by_name(Session& s);

}  // namespace fenra
