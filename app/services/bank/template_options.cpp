/*
 * Moves a bank template's options between JSON and TemplateOptions and puts them to work on a
 * statement. Stored text goes through parse_template_options to read_template_options, which
 * refuses wrong kinds, unknown keys and contradictions before it hands out a value;
 * template_options_json writes the form they read. template_layout joins those options with the
 * column mapping into the layout that reads the table. While rows are read, apply_sign_values
 * rewrites the sign cell of one row and FooterHold delays rows so that the last ones never reach
 * the sink. Only FooterHold keeps state between calls.
 */
#include "app/services/bank/template_options.hpp"

#include <algorithm>
#include <map>

#include "app/util/text.hpp"

namespace fenra {

using Json = nlohmann::ordered_json;
using bank_import::DateOrder;
using bank_import::LayoutColumn;
using bank_import::Role;

namespace {

// No spreadsheet has more columns; a larger number is a mistake, not a column.
constexpr std::int64_t kMaxColumn = 16383;
// A sign column says out or in with a word or two; a long list is no list of signs.
constexpr std::size_t kMaxDebitValues = 20;
// Counted in bytes and before trimming, so an accented letter takes two and blanks around the text
// count too.
constexpr std::size_t kMaxDebitValueBytes = 40;

// Used both to read and to write date_order: renaming an entry makes templates stored under the
// former name unreadable.
constexpr std::pair<const char*, DateOrder> kDateOrders[] = {
    {"day_first", DateOrder::day_first},
    {"month_first", DateOrder::month_first},
    {"year_first", DateOrder::year_first},
};

// Lower case ASCII without blanks: "Cargo ", "CARGO" and "car go" are one value to the bank.
std::string sign_key(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      continue;
    }
    // Only A to Z are folded. Bytes of longer UTF-8 characters pass unchanged, so "É" and "é"
    // remain different keys.
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::optional<std::int64_t> column_number(const Json& v) {
  // A parsed number without a minus sign is held as unsigned, one built from a C++ int as signed;
  // both are taken. A number written as 3.0 is a float and gives nothing.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto n = v.get<std::int64_t>();
    if (n <= kMaxColumn) {
      return n;
    }
  }
  return std::nullopt;
}

// The returned text is the error, so nullopt means success. An absent or null key succeeds too and
// leaves `out` as it was.
std::optional<std::string> read_column(const Json& object, const char* key, std::optional<std::int64_t>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return std::nullopt;
  }
  out = column_number(*it);
  if (!out) {
    return std::string(key) + " must be a column number from 0 to " + std::to_string(kMaxColumn) + ".";
  }
  return std::nullopt;
}

// Same convention as read_column: a returned text is an error, and an absent or null key keeps the
// default.
std::optional<std::string> read_flag(const Json& object, const char* key, bool& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return std::nullopt;
  }
  if (!it->is_boolean()) {
    return std::string(key) + " must be true or false.";
  }
  out = it->get<bool>();
  return std::nullopt;
}

// Fills `o` as it goes, so after an error it is half filled and the caller must drop it.
// Contradictions between options are checked last, once all of them are known.
std::optional<std::string> read_all(const Json& value, TemplateOptions& o) {
  static constexpr const char* kKeys[] = {"debit_column", "credit_column",  "sign_column",
                                          "debit_values", "inverted_sign",  "date_order",
                                          "decimal_mark", "no_heading_row", "skip_footer_lines"};
  for (const auto& [key, ignored] : value.items()) {
    // An unknown key is refused, or a misspelt option would silently have no effect.
    if (std::none_of(std::begin(kKeys), std::end(kKeys), [&key = key](const char* k) { return key == k; })) {
      return "options holds \"" + key + "\", which is no template option.";
    }
  }
  for (const char* key : {"debit_column", "credit_column", "sign_column"}) {
    // The first letter alone tells the three keys apart; another key starting with d or c would
    // land in the wrong field.
    auto& target = key[0] == 'd' ? o.debit_column : key[0] == 'c' ? o.credit_column : o.sign_column;
    if (auto error = read_column(value, key, target)) {
      return error;
    }
  }
  if (auto it = value.find("debit_values"); it != value.end() && !it->is_null()) {
    if (!it->is_array() || it->size() > kMaxDebitValues) {
      return "debit_values must be a list of at most " + std::to_string(kMaxDebitValues) + " texts.";
    }
    for (const Json& v : *it) {
      if (!v.is_string() || v.get_ref<const std::string&>().size() > kMaxDebitValueBytes) {
        return "debit_values must be a list of short texts.";
      }
      const std::string text = trim(v.get_ref<const std::string&>());
      // Blank entries are dropped, so a list of nothing else counts as not given: it needs no sign
      // column and leaves the usual words to decide.
      if (!text.empty()) {
        o.debit_values.push_back(text);
      }
    }
  }
  if (auto error = read_flag(value, "inverted_sign", o.inverted_sign)) {
    return error;
  }
  if (auto error = read_flag(value, "no_heading_row", o.no_heading_row)) {
    return error;
  }
  if (auto it = value.find("date_order"); it != value.end() && !it->is_null()) {
    const auto known = std::find_if(std::begin(kDateOrders), std::end(kDateOrders), [&](const auto& d) {
      // A value that is no string matches no entry and so ends in the same error as an unknown
      // name.
      return it->is_string() && it->get_ref<const std::string&>() == d.first;
    });
    if (known == std::end(kDateOrders)) {
      return "date_order must be \"day_first\", \"month_first\" or \"year_first\".";
    }
    o.date_order = known->second;
  }
  if (auto it = value.find("decimal_mark"); it != value.end() && !it->is_null()) {
    // The "?" sends any value that is not a string into the error below. An empty string is
    // accepted and means the mark is left open.
    const std::string mark = it->is_string() ? it->get<std::string>() : std::string("?");
    if (mark != "," && mark != "." && !mark.empty()) {
      return "decimal_mark must be \",\" or \".\".";
    }
    o.decimal_mark = mark.empty() ? 0 : mark[0];
  }
  if (auto it = value.find("skip_footer_lines"); it != value.end() && !it->is_null()) {
    // An unsigned number too large for int64_t turns negative in the conversion and fails the
    // lower bound.
    if (!(it->is_number_unsigned() || it->is_number_integer()) || it->get<std::int64_t>() < 0 ||
        it->get<std::int64_t>() > kMaxFooterLines) {
      return "skip_footer_lines must be a whole number from 0 to " + std::to_string(kMaxFooterLines) + ".";
    }
    o.skip_footer_lines = it->get<std::int64_t>();
  }

  // A line's sign comes from one place; two would disagree on some line.
  if (o.debit_column.has_value() != o.credit_column.has_value()) {
    return "Choose both a debit and a credit column, or neither.";
  }
  // Reading credit_column here relies on the check above, which leaves both columns set or
  // neither.
  if (o.debit_column && *o.debit_column == *o.credit_column) {
    return "The debit and the credit column must be two different columns.";
  }
  // The debit column stands for the pair, which counts as one source. Columns 3 and 4 for debit
  // and credit plus a sign column 5 give 2 and are refused.
  const int sign_sources = (o.debit_column ? 1 : 0) + (o.sign_column ? 1 : 0) + (o.inverted_sign ? 1 : 0);
  if (sign_sources > 1) {
    return "Amounts take their sign from one place only: debit and credit columns, a sign column, or charges "
           "written as positive amounts.";
  }
  if (!o.debit_values.empty() && !o.sign_column) {
    return "debit_values need a sign column.";
  }
  return std::nullopt;
}

}  // namespace

bool TemplateOptions::any() const {
  // Compares values, not presence: options that spell out a default, such as skip_footer_lines 0,
  // count as none set.
  return *this != TemplateOptions{};
}

std::optional<TemplateOptions> read_template_options(const Json& value, std::string& error) {
  TemplateOptions options;
  if (value.is_null()) {
    return options;
  }
  if (!value.is_object()) {
    error = "options must be a JSON object.";
    return std::nullopt;
  }
  if (auto why = read_all(value, options)) {
    error = *why;
    return std::nullopt;
  }
  return options;
}

std::optional<TemplateOptions> parse_template_options(const std::optional<std::string>& text, std::string& error) {
  if (!text || trim(*text).empty()) {
    return TemplateOptions{};
  }
  // The last argument turns exceptions off: malformed text comes back as a discarded value.
  const auto parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) {
    error = "its options are not valid JSON";
    return std::nullopt;
  }
  auto options = read_template_options(parsed, error);
  if (!options && !error.empty()) {
    // Said inside a sentence of the import's own.
    if (error.back() == '.') {
      error.pop_back();
    }
    // For example, "debit_values need a sign column." becomes "its options cannot be read:
    // debit_values need a sign column".
    error = "its options cannot be read: " + error;
  }
  return options;
}

Json template_options_json(const TemplateOptions& o) {
  // Fields at their default are left out, which loses nothing because reading takes a missing key
  // as that default.
  Json j = Json::object();
  if (o.debit_column) j["debit_column"] = *o.debit_column;
  if (o.credit_column) j["credit_column"] = *o.credit_column;
  if (o.sign_column) j["sign_column"] = *o.sign_column;
  if (!o.debit_values.empty()) j["debit_values"] = o.debit_values;
  if (o.inverted_sign) j["inverted_sign"] = true;
  if (o.date_order) {
    for (const auto& [name, order] : kDateOrders) {
      if (order == *o.date_order) j["date_order"] = name;
    }
  }
  if (o.decimal_mark != 0) j["decimal_mark"] = std::string(1, o.decimal_mark);
  if (o.no_heading_row) j["no_heading_row"] = true;
  if (o.skip_footer_lines > 0) j["skip_footer_lines"] = o.skip_footer_lines;
  return j;
}

bool names_an_amount(const ColumnMap& map, const TemplateOptions& options) {
  return (options.debit_column && options.credit_column) ||
         std::any_of(map.begin(), map.end(), [](const auto& e) { return e.second == "amount"; });
}

bank_import::StatementLayout template_layout(const ColumnMap& map, std::int64_t header_row,
                                             const TemplateOptions& options, const std::vector<std::string>& headings) {
  // As the mapping alone reads it: of two columns mapped to one field the later entry wins, and a
  // statement's only date is its value date.
  std::map<std::string, std::int64_t> by_field;
  for (const auto& [column, field] : map) {
    by_field[field] = column;
  }
  if (!by_field.contains("value_date") && by_field.contains("transaction_date")) {
    by_field["value_date"] = by_field["transaction_date"];
    // Without this the same column would get both the value date and the booking date role.
    by_field.erase("transaction_date");
  }
  static const std::pair<const char*, Role> kRoles[] = {
      {"value_date", Role::value_date}, {"transaction_date", Role::booking_date},
      {"amount", Role::amount},         {"reason", Role::reason},
      {"movement_type", Role::type},    {"currency", Role::currency},
      {"comments", Role::comments},
  };
  std::vector<std::pair<std::int64_t, Role>> roles;
  // Mapped fields that are not in kRoles get no role and drop out of the layout.
  for (const auto& [field, role] : kRoles) {
    // Split amounts replace the single amount column: a template changed to them may still map one.
    const bool replaced = role == Role::amount && options.debit_column;
    if (auto it = by_field.find(field); it != by_field.end() && !replaced) {
      roles.emplace_back(it->second, role);
    }
  }
  if (options.debit_column) roles.emplace_back(*options.debit_column, Role::debit);
  if (options.credit_column) roles.emplace_back(*options.credit_column, Role::credit);
  if (options.sign_column) roles.emplace_back(*options.sign_column, Role::sign);
  // Stable, so a column with two roles keeps the order they were added in: with reason and sign
  // both on column 4, reason comes first.
  std::stable_sort(roles.begin(), roles.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  bank_import::StatementLayout layout;
  layout.usable = true;
  if (!options.no_heading_row) {
    layout.heading_row = static_cast<std::uint32_t>(header_row);
    // Page breaks repeat the heading row in some exports: such a row is no unreadable line.
    layout.heading_keys = bank_import::heading_keys_of(headings);
  }
  for (const auto& [column, role] : roles) {
    LayoutColumn c;
    c.column = column;
    c.role = role;
    // The template may hold fewer headings than the column number asks for; such a column stays
    // without a name.
    if (!options.no_heading_row && column >= 0 && static_cast<std::size_t>(column) < headings.size()) {
      c.heading = headings[column];
    }
    if (role == Role::value_date || role == Role::booking_date) {
      // Dates fall back to day first and are marked by_form even then, whereas a missing decimal
      // mark below is passed on as undecided.
      c.date = bank_import::DateFormat{options.date_order.value_or(DateOrder::day_first),
                                       bank_import::Decision::by_form, "the template"};
    }
    if (role == Role::amount || role == Role::debit || role == Role::credit) {
      c.number = bank_import::NumberFormat{
          options.decimal_mark,
          options.decimal_mark ? bank_import::Decision::by_form : bank_import::Decision::undecided, "the template"};
    }
    layout.columns.push_back(std::move(c));
  }
  // read_template_options lets at most one of these sources through, so the order of the tests
  // settles nothing for options it has read.
  layout.sign = options.debit_column    ? bank_import::SignRule::debit_credit
                : options.sign_column   ? bank_import::SignRule::sign_column
                : options.inverted_sign ? bank_import::SignRule::inverted
                                        : bank_import::SignRule::as_written;
  return layout;
}

void apply_sign_values(const TemplateOptions& options, std::vector<RawCell>& cells) {
  // A row too short to reach the sign column is left as it is.
  if (!options.sign_column || options.debit_values.empty() ||
      static_cast<std::size_t>(*options.sign_column) >= cells.size()) {
    return;
  }
  // A reference, so the assignment at the end changes the caller's row. With debit_values
  // {"Cargo"}, "CARGO " becomes "-" and "Abono" becomes "+".
  RawCell& cell = cells[*options.sign_column];
  if (!cell || trim(*cell).empty()) {
    return;  // no sign at all: the layout says so
  }
  const std::string key = sign_key(*cell);
  const bool out = std::any_of(options.debit_values.begin(), options.debit_values.end(),
                               [&](const std::string& v) { return sign_key(v) == key; });
  cell = out ? "-" : "+";
}

// With a count of 2, rows 0 and 1 are only stored, row 2 sends row 0 to the sink and row 3 sends
// row 1; rows 2 and 3 remain held at the end.
bool FooterHold::row(std::uint32_t index, std::span<const RawCell> cells, const RawRowSink& sink) {
  // Nothing to hold back. The ring below needs at least one slot, and its modulo would divide by
  // zero.
  if (count_ == 0) {
    return sink(index, cells);
  }
  if (held_.size() < count_) {
    held_.push_back({index, {cells.begin(), cells.end()}});
    // The sink has not been asked yet, so the reading goes on.
    return true;
  }
  Held& oldest = held_[next_];
  // The sink must run before the slot is overwritten, since it is handed the slot's own cells. It
  // gets the index the row came with, not that of the current one.
  const bool go_on = sink(oldest.index, oldest.cells);
  oldest.index = index;
  oldest.cells.assign(cells.begin(), cells.end());
  // The slot just refilled holds the newest row, so the one after it is now the oldest.
  next_ = (next_ + 1) % count_;
  return go_on;
}

}  // namespace fenra
