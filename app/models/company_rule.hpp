#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace fenra {

// Kept for its table only: created with the others, emptied by the reset, otherwise unused.
struct CompanyRule {
  std::int64_t id = 0;
  std::string company_name;
  std::optional<std::string> amount_pattern;
  std::optional<std::string> date_pattern;
  std::optional<std::string> vat_pattern;
  std::optional<std::int64_t> total_attempts = 0;
  std::optional<std::int64_t> successful_hits = 0;
  std::string last_updated;

  double success_rate() const;
  std::string debug_text() const;  // "<CompanyRule {company_name} ({success_rate} as whole %)>"
};

}  // namespace fenra
