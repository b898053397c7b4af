#pragma once
// What a bank template says beyond its column mapping: amounts split into a debit and a credit
// column, a column of signs (and which of its values mean money out), a card export that writes
// charges as positive amounts, the order of its dates, its decimal mark, a file without a heading
// row and lines at its end that are no movements. They are kept as one JSON object in the
// template's `options` column; a template without it is read exactly as before they existed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/formats/spreadsheet.hpp"
#include "app/services/bank/bank_importer.hpp"
#include "app/services/bank/statement_layout.hpp"

namespace fenra {

struct BankTemplate;

struct TemplateOptions {
  // Columns counted from 0, as in the column mapping.
  std::optional<std::int64_t> debit_column;
  std::optional<std::int64_t> credit_column;
  std::optional<std::int64_t> sign_column;
  // The sign column's values that mean money out, compared without letter case or blanks; every
  // other value is money in. Empty: the usual words and marks ("D", "Debe", "-", "Soll"...) decide.
  std::vector<std::string> debit_values;
  bool inverted_sign = false;  // charges written as positive amounts
  std::optional<bank_import::DateOrder> date_order;
  char decimal_mark = 0;  // ',' or '.'; 0 leaves it to each value, as the mapping alone does
  bool no_heading_row = false;
  std::int64_t skip_footer_lines = 0;  // the file's last lines that are no movements

  // Whether any option is set: only then is the template read by a layout.
  bool any() const;
  bool operator==(const TemplateOptions&) const = default;
};

// A file's footer that is longer than this is no footer but part of the statement.
constexpr std::int64_t kMaxFooterLines = 50;

// The options of a JSON value: null or an empty object give none set. Nothing, with the reason
// in `error`, for a value of the wrong kind, an unknown key, or options that contradict each
// other (a sign column beside debit and credit columns...).
std::optional<TemplateOptions> read_template_options(const nlohmann::ordered_json& value, std::string& error);
// The same from the stored text; absent or empty text gives none set.
std::optional<TemplateOptions> parse_template_options(const std::optional<std::string>& text, std::string& error);
// Only the options set, so that a template with none stores an empty object.
nlohmann::ordered_json template_options_json(const TemplateOptions& options);

// Whether the mapping and the options together name an amount: an amount column, or both a debit
// and a credit column.
bool names_an_amount(const ColumnMap& map, const TemplateOptions& options);

// The layout that reads a table the way the template describes it. `headings` are the template's
// original headings, which name the columns in warnings.
bank_import::StatementLayout template_layout(const ColumnMap& map, std::int64_t header_row,
                                             const TemplateOptions& options, const std::vector<std::string>& headings);

// Replaces the sign column's value by "-" or "+" when the template says which values mean money
// out, so that the layout reads the sign the bank meant.
void apply_sign_values(const TemplateOptions& options, std::vector<RawCell>& cells);

// Holds back the last `count` rows of a file: each row reaches `sink` only once `count` rows have
// followed it, so a footer of known length is never read. Keeps copies of at most `count` rows.
class FooterHold {
 public:
  explicit FooterHold(std::size_t count) : count_(count) {}
  bool row(std::uint32_t index, std::span<const RawCell> cells, const RawRowSink& sink);
  std::size_t held() const { return held_.size(); }  // at the end: the footer lines left out

 private:
  struct Held {
    std::uint32_t index;
    std::vector<RawCell> cells;
  };
  std::size_t count_;
  std::vector<Held> held_;  // a ring once full
  std::size_t next_ = 0;
};

}  // namespace fenra
