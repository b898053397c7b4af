/*
 * Recognises the heading row of a statement table, maps its columns to movement fields, and tells
 * total and balance lines from movements. _detect_header_row and _map_columns both resolve cells
 * through field_of_heading and COLUMN_ALIASES, so a row accepted as headings yields a map with the
 * amount and at least two other fields. template_column_map builds the same kind of map from a
 * stored template instead. The functions keep no state between calls and leave the table
 * unchanged.
 */
#include "app/services/bank/statement_headings.hpp"

#include <algorithm>

#include "app/models/bank_template.hpp"
#include "app/services/bank/bank_importer.hpp"
#include "app/services/bank/statement_values.hpp"
#include "app/util/text.hpp"

namespace fenra {

// Headings must stand here as _normalise_header leaves them: lower case, with no "." or ":" at the
// end. They are compared whole, so "fecha" does not catch "fecha valor" and the order of entries
// does not matter.
const std::array<ColumnAlias, 19> COLUMN_ALIASES = {{
    {"value date", "value_date"},  {"date", "transaction_date"},
    {"reason", "reason"},          {"movement", "movement_type"},
    {"amount", "amount"},          {"currency", "currency"},
    {"available", "available"},    {"comments", "comments"},
    {"fecha valor", "value_date"}, {"fecha", "transaction_date"},
    {"f. valor", "value_date"},    {"f. operaci\xC3\xB3n", "transaction_date"},
    {"concepto", "reason"},        {"movimiento", "movement_type"},
    {"importe", "amount"},         {"divisa", "currency"},
    {"disponible", "available"},   {"comentarios", "comments"},
    {"observaciones", "comments"},
}};

// Labels must be lower-case ASCII without a final "." or ":", because ascii_iequal_prefix folds
// only the cell's side.
const std::array<std::string_view, 20> TOTAL_LINE_LABELS = {
    "total",           "totales",        "total general",    "total movimientos", "suma",
    "suma total",      "saldo",          "saldo inicial",    "saldo final",       "saldo anterior",
    "saldo actual",    "saldo contable", "saldo disponible", "balance",           "opening balance",
    "closing balance", "final balance",  "total debits",     "total credits",     "sum",
};

namespace {

using bank_import::digit;

// The cell's text with its trailing "." and ":" and blanks removed, for comparing with labels.
std::string_view label_text(const RawCell& cell) {
  // The cell must hold a value; total_line_label makes sure with has_text. "Total : " gives
  // "Total". The result is a view into the cell and must not outlive it.
  std::string_view text = trim_view(*cell);
  while (!text.empty() && (text.back() == '.' || text.back() == ':' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return text;
}

// Only ASCII capitals of the text are folded, so the label must already be lower case. Callers
// that want the whole text to match compare the sizes as well.
bool ascii_iequal_prefix(std::string_view text, std::string_view label) {
  if (text.size() < label.size()) {
    return false;
  }
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c) != label[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

namespace bank_import {

// Each field name used in COLUMN_ALIASES has an entry here. A new field needs both, or its column
// would be mapped and then resolve to nothing.
std::optional<Field> field_id(std::string_view name) {
  static constexpr std::pair<std::string_view, Field> kNames[] = {
      {"value_date", kValueDate}, {"transaction_date", kTransactionDate},
      {"reason", kReason},        {"movement_type", kMovementType},
      {"amount", kAmount},        {"currency", kCurrency},
      {"available", kAvailable},  {"comments", kComments},
  };
  for (const auto& [n, f] : kNames) {
    if (n == name) {
      return f;
    }
  }
  return std::nullopt;  // a name no movement field has: read nowhere
}

bool has_text(const RawCell& cell) {
  if (!cell || cell->empty()) {
    return false;
  }
  // Most cells begin with a visible ASCII character: no decoding needed to know.
  const auto first = static_cast<unsigned char>((*cell)[0]);
  // A first byte that is a blank, a control character or part of a non-ASCII character proves
  // nothing, so trimming decides.
  return (first > 0x20 && first < 0x7F) || !trim_view(*cell).empty();
}

// Works in two passes. A cell that is a label as a whole, in any column, marks the line at once,
// dated or not. Otherwise only the first cell with text may begin with a label, and then the line
// must carry no date: "Total 300" counts in an undated line, but in a dated one it is taken for a
// movement. The callback is asked only in that second case.
std::optional<std::string> total_line_label(std::span<const RawCell> cells, const std::function<bool()>& dated) {
  const RawCell* first = nullptr;
  for (const RawCell& cell : cells) {
    if (!has_text(cell)) {
      continue;
    }
    // Remembered before the length test, so that a long first cell still reaches the second pass.
    if (first == nullptr) {
      first = &cell;
    }
    if (cell->size() > 64) {
      continue;  // longer than any label however it is padded
    }
    const std::string_view text = label_text(cell);
    for (std::string_view label : TOTAL_LINE_LABELS) {
      if (text.size() == label.size() && ascii_iequal_prefix(text, label)) {
        return std::string(trim_view(*cell));
      }
    }
  }
  if (first == nullptr) {
    return std::nullopt;
  }
  // A byte from 0x80 up belongs to a non-ASCII character, perhaps an accented letter, and counts
  // as the word going on.
  const std::string_view text = label_text(*first);
  for (std::string_view label : TOTAL_LINE_LABELS) {
    // The label must end where a word ends: "Totalizador" is no total.
    if (ascii_iequal_prefix(text, label) && text.size() > label.size() && !ascii_letter(text[label.size()]) &&
        static_cast<unsigned char>(text[label.size()]) < 0x80) {
      return dated() ? std::nullopt : std::optional<std::string>(utf8_excerpt(trim_view(**first), 60));
    }
  }
  return std::nullopt;
}

// Counts as spreadsheets do, with no digit for zero, hence the n - 1 in each step. Column 27
// starts with n = 28: 27 % 26 gives "B", then n = 1 gives "A", so the name is "AB". Column 0 is
// "A"; a negative column gives an empty text.
std::string column_letters(std::int64_t column) {
  std::string name;
  for (std::int64_t n = column + 1; n > 0; n = (n - 1) / 26) {
    name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return name;
}

// An absent cell becomes an empty text so that later headings keep their position. Empty ones at
// the end are dropped, since same_headings compares the lengths and padding would make equal
// headings differ.
std::vector<std::string> heading_texts(std::span<const RawCell> cells) {
  std::vector<std::string> out;
  for (const RawCell& cell : cells) {
    out.push_back(cell ? trim(*cell) : std::string());
  }
  while (!out.empty() && out.back().empty()) {
    out.pop_back();
  }
  return out;
}

// Compares position by position: letter case and a final "." or ":" do not matter, but a moved,
// added or missing column does.
bool same_headings(const std::vector<std::string>& expected, const std::vector<std::string>& found) {
  if (expected.size() != found.size()) {
    return false;
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (_normalise_header(RawCell(expected[i])) != _normalise_header(RawCell(found[i]))) {
      return false;
    }
  }
  return true;
}

// Bounds what a message can hold: 45 headings give the first 40, each as an excerpt, and a last
// entry that says 5 more.
std::vector<std::string> shown_headings(const std::vector<std::string>& texts) {
  constexpr std::size_t kShown = 40;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < texts.size() && i < kShown; ++i) {
    out.push_back(utf8_excerpt(texts[i], 60));
  }
  if (texts.size() > kShown) {
    out.push_back("\u2026 " + std::to_string(texts.size() - kShown) + " more");
  }
  return out;
}

}  // namespace bank_import

// Only marks at the end go, those inside stay: "F. Valor:" becomes "f. valor". An absent cell
// gives an empty text.
std::string _normalise_header(const RawCell& cell) {
  if (!cell) {
    return {};
  }
  std::string text = to_lower(trim(*cell));
  while (!text.empty() && (text.back() == '.' || text.back() == ':')) {
    text.pop_back();
  }
  return text;
}

// The view returned points into COLUMN_ALIASES, not into the cell, so it stays valid when the
// table is gone.
std::optional<std::string_view> field_of_heading(const RawCell& cell) {
  if (!cell) {
    return std::nullopt;
  }
  // No known heading is longer than this however it is padded; long cells need no case folding.
  std::string_view text = trim_view(*cell);
  while (!text.empty() && (text.back() == '.' || text.back() == ':')) {
    text.remove_suffix(1);
  }
  if (text.empty() || text.size() > 64) {
    return std::nullopt;
  }
  const std::string heading = _normalise_header(*cell);
  for (const ColumnAlias& alias : COLUMN_ALIASES) {
    if (alias.heading == heading) {
      return alias.field;
    }
  }
  return std::nullopt;
}

// Counts different fields, not cells: "Fecha", "Concepto", "Importe" pass with three, while
// "Fecha", "Date", "Importe" give only two. Asking for three with the amount keeps a line that
// merely contains a heading word from passing.
bool is_header_row(std::span<const RawCell> cells) {
  std::vector<std::string_view> fields;
  for (const RawCell& cell : cells) {
    if (auto f = field_of_heading(cell); f && std::find(fields.begin(), fields.end(), *f) == fields.end()) {
      fields.push_back(*f);
    }
  }
  return fields.size() >= 3 && std::find(fields.begin(), fields.end(), "amount") != fields.end();
}

// The first row that qualifies wins; its index counts from 0.
std::optional<std::size_t> _detect_header_row(const RawTable& table) {
  for (std::size_t r = 0; r < table.size(); ++r) {
    if (is_header_row(table[r])) {
      return r;
    }
  }
  return std::nullopt;
}

// The first column of a field wins: with "Comentarios" and "Observaciones" both present, the later
// one is left out. Unknown headings are skipped but still counted, so the numbers remain positions
// in the row.
ColumnMap _map_columns(std::span<const RawCell> header) {
  ColumnMap map;
  for (std::size_t c = 0; c < header.size(); ++c) {
    const auto f = field_of_heading(header[c]);
    if (!f) {
      continue;
    }
    const bool taken = std::any_of(map.begin(), map.end(), [&](const auto& e) { return e.second == *f; });
    if (!taken) {
      map.emplace_back(static_cast<std::int64_t>(c), std::string(*f));
    }
  }
  return map;
}

// Writes error only when it returns nothing. Field names are not checked here; field_id finds
// nothing for an unknown one.
std::optional<ColumnMap> template_column_map(const BankTemplate& tmpl, std::string& error) {
  // With exceptions switched off, invalid JSON comes back as a discarded value.
  const auto parsed = nlohmann::ordered_json::parse(tmpl.column_mapping, nullptr, false);
  if (parsed.is_discarded()) {
    error = "its column mapping is not valid JSON";
    return std::nullopt;
  }
  if (!parsed.is_object()) {
    error = "its column mapping is not a JSON object";
    return std::nullopt;
  }
  ColumnMap map;
  for (const auto& [key, value] : parsed.items()) {
    std::string_view digits = key;
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
      digits.remove_prefix(1);
    }
    // At most nine digits, so the sum below cannot overflow. A sign is allowed: "+3" gives 3 and
    // "-1" gives -1, while "" and "A" are refused.
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), digit)) {
      error = "the key \"" + key + "\" of its column mapping is not a column number";
      return std::nullopt;
    }
    std::int64_t column = 0;
    for (char c : digits) {
      column = column * 10 + (c - '0');
    }
    // An empty or non-text value leaves its column unmapped without an error: {"0": "value_date",
    // "3": ""} maps only column 0. Its key must still be a number.
    if (value.is_string() && !value.get<std::string>().empty()) {
      map.emplace_back(negative ? -column : column, value.get<std::string>());
    }
  }
  return map;
}

}  // namespace fenra
