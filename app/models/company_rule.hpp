#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace fenra {

// A supplier's name as the user wrote it, remembered by the supplier's VAT numbers (operations in
// app/services/pdf/company_rules.hpp); the amount and date patterns stay unused.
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
