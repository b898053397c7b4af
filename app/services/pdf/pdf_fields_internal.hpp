#pragma once
// Pieces shared by the field readings of pdf_extractor_heuristics.cpp and pdf_fields_*.cpp.
// Internal to the PDF services.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/money.hpp"
#include "app/services/pdf/pdf_extractor.hpp"

namespace fenra::pdf_fields {

// The total of the fixed cascade with where its amount text stands in the text.
struct CascadeTotal {
  std::optional<Money> value;
  double confidence = 0.0;
  int stage = 0;  // 1 to 4; 0 when none
  std::size_t start = 0;
  std::size_t end = 0;
  bool out_of_range = false;
};
CascadeTotal cascade_total(std::string_view text);

// One amount as written: value, where it stands, the currency written with it.
struct AmountToken {
  Money value;
  std::size_t start = 0;
  std::size_t end = 0;
  std::string currency;  // ISO code, or empty
};
// Every amount of the text in either decimal convention; whole numbers only with a currency.
std::vector<AmountToken> amount_tokens(std::string_view text);

// What the totals reading found.
struct TotalsReading {
  std::optional<Money> total;
  double confidence = 0.0;
  bool out_of_range = false;
  std::optional<Money> amount_due;
  std::optional<Money> base;
  std::optional<Money> vat;
  std::optional<Money> withholding;
  std::optional<std::string> currency;
  bool credit_note = false;
};
TotalsReading read_totals(std::string_view text);

// Whether the text is a credit note rather than an invoice, by its title.
bool is_credit_note(std::string_view text);

}  // namespace fenra::pdf_fields
