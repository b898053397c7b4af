/*
 * Computes a rule's hit ratio from its two optional counters and renders it as debug text.
 */
#include "app/models/company_rule.hpp"

#include <cmath>

namespace fenra {

double CompanyRule::success_rate() const {
  // Also keeps the division below from dividing by zero.
  if (!total_attempts || *total_attempts == 0) return 0.0;
  return static_cast<double>(successful_hits.value_or(0)) / static_cast<double>(*total_attempts);
}

std::string CompanyRule::debug_text() const {
  const long percent = std::lround(success_rate() * 100.0);
  return "<CompanyRule " + company_name + " (" + std::to_string(percent) + "%)>";
}

}  // namespace fenra
