#include "app/services/bank/bank_importer.hpp"

#include <SQLiteCpp/Database.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "app/db/database.hpp"
#include "app/formats/encoding.hpp"
#include "app/models/app_setting.hpp"
#include "app/models/bank_template.hpp"
#include "app/models/bank_transaction.hpp"
#include "app/services/temp_upload.hpp"
#include "app/util/log.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace fs = std::filesystem;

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

const std::array<std::string_view, 20> TOTAL_LINE_LABELS = {
    "total",           "totales",        "total general",    "total movimientos", "suma",
    "suma total",      "saldo",          "saldo inicial",    "saldo final",       "saldo anterior",
    "saldo actual",    "saldo contable", "saldo disponible", "balance",           "opening balance",
    "closing balance", "final balance",  "total debits",     "total credits",     "sum",
};

namespace {

std::shared_ptr<spdlog::logger> log() {
  return logger("bank_importer");
}

constexpr std::size_t kShownErrors = 5;
constexpr const char* kNoHeaders =
    "Could not detect column headers. Try selecting a bank template or create one in Settings.";

bool is_nan_text(std::string_view s) {
  return s.size() == 3 && (s[0] | 0x20) == 'n' && (s[1] | 0x20) == 'a' && (s[2] | 0x20) == 'n';
}

void remove_all(std::string& s, std::string_view what) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, what.size(), what) == 0) {
      i += what.size();
    } else {
      s[out++] = s[i++];
    }
  }
  s.resize(out);
}

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// ---- dates ----

enum class Order : std::uint8_t { dmy, mdy, ymd };

struct DateForm {
  char separator;
  Order order;
  int year_digits;
};

// Tried in this order; the first that gives a real day wins, so a day-first reading is preferred.
constexpr DateForm kDateForms[] = {
    {'/', Order::dmy, 4}, {'/', Order::mdy, 4}, {'-', Order::ymd, 4}, {'-', Order::dmy, 4},
    {'/', Order::dmy, 2}, {'/', Order::mdy, 2}, {'/', Order::ymd, 4},
};

std::optional<Date> read_form(std::string_view text, const DateForm& form) {
  std::string_view parts[3];
  std::size_t start = 0;
  for (int k = 0; k < 3; ++k) {
    const std::size_t end = k < 2 ? text.find(form.separator, start) : text.size();
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    parts[k] = text.substr(start, end - start);
    start = end + 1;
  }
  int values[3];
  for (int k = 0; k < 3; ++k) {
    const bool year = (form.order == Order::ymd) ? k == 0 : k == 2;
    const std::size_t len = parts[k].size();
    if (year ? len != static_cast<std::size_t>(form.year_digits) : (len < 1 || len > 2)) {
      return std::nullopt;
    }
    int v = 0;
    for (char c : parts[k]) {
      if (!digit(c)) {
        return std::nullopt;
      }
      v = v * 10 + (c - '0');
    }
    values[k] = v;
  }
  int y, m, d;
  switch (form.order) {
    case Order::dmy:
      d = values[0], m = values[1], y = values[2];
      break;
    case Order::mdy:
      m = values[0], d = values[1], y = values[2];
      break;
    default:
      y = values[0], m = values[1], d = values[2];
      break;
  }
  if (form.year_digits == 2) {
    y += y <= 68 ? 2000 : 1900;
  }
  return Date::from_ymd(y, m, d);
}

// How a date text was read: the day, and whether its order was the file's to tell. A date read
// month first could not be read day first; an ambiguous one reads as a real day both ways and
// was taken day first.
struct DateReading {
  Date date;
  bool month_first = false;
  bool ambiguous = false;
};

// The cell's date and whether it held text at all (so that an unreadable date can be told from
// an empty cell). Logs nothing.
struct DateCell {
  std::optional<DateReading> reading;
  bool had_text = false;
};

DateCell read_date_text(std::string_view original) {
  std::string text = trim(original);
  if (text.empty() || is_nan_text(text)) {
    return {};
  }
  // A date followed by a time of day: keep the date.
  if (const std::size_t blank = text.find(' '); blank != std::string::npos) {
    if (text.find(':', blank + 1) != std::string::npos) {
      text.resize(blank);
    }
  }
  for (std::size_t k = 0; k < std::size(kDateForms); ++k) {
    const DateForm& form = kDateForms[k];
    if (auto d = read_form(text, form)) {
      DateReading r{*d};
      r.month_first = form.order == Order::mdy;
      if (form.order == Order::dmy && form.separator == '/') {
        // The month-first form of the same shape follows its day-first form in the table.
        const auto other = read_form(text, kDateForms[k + 1]);
        r.ambiguous = other && *other != *d;
      }
      return {r, true};
    }
  }
  return {std::nullopt, true};
}

DateCell read_date_cell(const RawCell* cell) {
  if (cell == nullptr || !*cell) {
    return {};
  }
  return read_date_text(**cell);
}

std::optional<Date> parse_date_text(const std::string& original) {
  const DateCell read = read_date_text(original);
  if (read.reading) {
    return read.reading->date;
  }
  if (read.had_text) {
    log()->warn("Bank importer: could not parse date '{}'", original);
  }
  return std::nullopt;
}

// ---- amounts ----

// The signed amount of a text, and whether a comma was dropped as a thousands separator where it
// may as well have been a decimal comma: one that does not stand before three digits ("12,5"
// reads as 125), or the only comma of an amount without a point ("-1,005" reads as -1005). A
// guess the user must see.
struct AmountReading {
  std::optional<Decimal> value;
  bool odd_comma_dropped = false;
  bool had_text = false;
};

AmountReading read_amount_text(std::string_view original) {
  std::string text = trim(original);
  remove_all(text, "\xE2\x82\xAC");  // €
  remove_all(text, "EUR");
  remove_all(text, " ");
  if (text.empty() || is_nan_text(text)) {
    return {};
  }
  AmountReading r;
  r.had_text = true;
  const std::size_t n = text.size();
  const bool decimal_comma =
      text.find(',') != std::string::npos && n >= 3 && text[n - 3] == ',' && digit(text[n - 2]) && digit(text[n - 1]);
  if (decimal_comma) {
    remove_all(text, ".");
    std::replace(text.begin(), text.end(), ',', '.');
  } else {
    std::size_t commas = 0;
    for (std::size_t i = text.find(','); i != std::string::npos; i = text.find(',', i + 1)) {
      ++commas;
      std::size_t digits = 0;
      while (i + 1 + digits < n && digit(text[i + 1 + digits])) {
        ++digits;
      }
      if (digits != 3) {
        r.odd_comma_dropped = true;
      }
    }
    if (commas == 1 && text.find('.') == std::string::npos) {
      r.odd_comma_dropped = true;
    }
    remove_all(text, ",");
  }
  r.value = Decimal::parse(text);
  return r;
}

// ---- fields of a line ----

enum Field : std::uint8_t {
  kValueDate,
  kTransactionDate,
  kReason,
  kMovementType,
  kAmount,
  kCurrency,
  kAvailable,
  kComments,
  kFieldCount,
};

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

std::optional<std::string> trimmed_text(const RawCell* cell) {
  if (cell == nullptr || !*cell) {
    return std::nullopt;
  }
  std::string t = trim(**cell);
  if (t.empty()) {
    return std::nullopt;
  }
  return t;
}

bool has_more_than_cents(const Decimal& d) {
  if (d.exponent() >= -2) {
    return false;
  }
  const auto extra = static_cast<std::size_t>(-d.exponent() - 2);
  const std::string& digits = d.coefficient();
  for (std::size_t k = 0; k < extra && k < digits.size(); ++k) {
    if (digits[digits.size() - 1 - k] != '0') {
      return true;
    }
  }
  return false;
}

// The whole statement is one transaction: with the default page cache a long statement spills
// its changed pages to the log and reads them back for every index it updates. The pooled
// connection gets its own size back afterwards.
class LargerPageCache {
 public:
  explicit LargerPageCache(SQLite::Database& db) : db_(db), pages_(db.execAndGet("PRAGMA cache_size").getInt64()) {
    db_.exec("PRAGMA cache_size = -65536");  // 64 MiB
  }
  ~LargerPageCache() {
    try {
      db_.exec("PRAGMA cache_size = " + std::to_string(pages_));
    } catch (const std::exception&) {
      // Nothing depends on the cache's size.
    }
  }
  LargerPageCache(const LargerPageCache&) = delete;
  LargerPageCache& operator=(const LargerPageCache&) = delete;

 private:
  SQLite::Database& db_;
  std::int64_t pages_;
};

// ---- what a line holds besides its fields ----

bool has_text(const RawCell& cell) {
  if (!cell || cell->empty()) {
    return false;
  }
  // Most cells begin with a visible ASCII character: no decoding needed to know.
  const auto first = static_cast<unsigned char>((*cell)[0]);
  return (first > 0x20 && first < 0x7F) || !trim_view(*cell).empty();
}

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The cell's text with its trailing "." and ":" and blanks removed, for comparing with labels.
std::string_view label_text(const RawCell& cell) {
  std::string_view text = trim_view(*cell);
  while (!text.empty() && (text.back() == '.' || text.back() == ':' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return text;
}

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

// The label of a total or balance line: a cell that is nothing but such a label ("TOTAL",
// "Saldo final:"), or, on a line without a date, a first text that begins with one ("Saldo final
// a 31/05/2024", "Total (EUR)"). A movement described "Total Energies" keeps its date and stays.
std::optional<std::string> total_line_label(std::span<const RawCell> cells, const std::function<bool()>& dated) {
  const RawCell* first = nullptr;
  for (const RawCell& cell : cells) {
    if (!has_text(cell)) {
      continue;
    }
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

// Column letters as a spreadsheet shows them: A … Z, AA …
std::string column_letters(std::int64_t column) {
  std::string name;
  for (std::int64_t n = column + 1; n > 0; n = (n - 1) / 26) {
    name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return name;
}

// Texts of a heading row as the user sees them: trimmed, the empty ones at its end left off.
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

// Headings shown in a message: the first ones, each cut to a readable length.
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

// How a reader delivers a row: a CSV line with every field it has, so a line with more or fewer
// fields than its heading row has lost its columns; a workbook row without its trailing empty
// cells, so a short row is an ordinary one.
enum class RowShape : std::uint8_t { as_written, trailing_cells_left_off };

// The template's headings that the statement's heading row must show.
struct HeadingCheck {
  std::int64_t template_id = 0;
  std::string template_name;
  std::vector<std::string> expected;
};

// One statement being imported: the column map, the prepared statements and the counters.
class StatementImport {
 public:
  StatementImport(Session& session, BankImportStats& stats, std::string import_batch, RowShape shape)
      : session_(session),
        stats_(stats),
        import_batch_(std::move(import_batch)),
        shape_(shape),
        cache_(session.write()),
        batch_(session) {}

  void use_template(const ColumnMap& map, std::int64_t header_row, std::optional<HeadingCheck> check) {
    set_map(map);
    header_ = header_row;
    template_mode_ = true;
    check_ = std::move(check);
  }

  // False when the import must stop (the database dropped the transaction, or the template's
  // headings do not match).
  bool row(std::uint32_t index, std::span<const RawCell> cells) {
    rows_ = static_cast<std::int64_t>(index) + 1;
    if (!template_mode_ && !header_) {
      if (is_header_row(cells)) {
        header_ = index;
        header_cells_.assign(cells.begin(), cells.end());
        set_map(_map_columns(cells));
      }
      return true;
    }
    if (static_cast<std::int64_t>(index) < *header_) {
      return true;
    }
    if (static_cast<std::int64_t>(index) == *header_) {
      header_cells_.assign(cells.begin(), cells.end());
      return headings_match();
    }
    const std::int64_t n = *header_ + 2 + (static_cast<std::int64_t>(index) - *header_ - 1);
    try {
      line(cells, n);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      row_error(n, e.what());
      // A failure that made SQLite roll the whole transaction back must end the import: the
      // lines after it would otherwise be committed one by one.
      if (sqlite3_get_autocommit(session_.write().getHandle()) != 0) {
        aborted_ = std::string(e.what());
        return false;
      }
    }
    return true;
  }

  // The warnings that only the whole statement can tell: dates whose order a later line showed.
  void finish() {
    for (std::size_t k = 0; k < orders_.size(); ++k) {
      const DateOrder& order = orders_[k];
      if (!order.month_first || order.day_first_count == 0) {
        continue;
      }
      const Field field = k == 0 ? kValueDate : kTransactionDate;
      for (const auto& p : order.day_first) {
        warn(p.row, column_of(field), p.text, p.stored,
             "was read day first as " + p.stored + ", but row " + std::to_string(order.month_first->first) + " (\"" +
                 order.month_first->second +
                 "\") can only be read month first: the file may write the month first. Check the date.");
      }
      stats_.warning_count += order.day_first_count - static_cast<std::int64_t>(order.day_first.size());
    }
  }

  std::optional<std::int64_t> header() const { return header_; }
  std::int64_t rows() const { return rows_; }
  const std::optional<std::string>& aborted() const { return aborted_; }

 private:
  struct DateOrder {
    std::optional<std::pair<std::int64_t, std::string>> month_first;  // the first date that is only month first
    struct Pending {
      std::int64_t row;
      std::string text;
      std::string stored;
    };
    std::vector<Pending> day_first;  // the first ambiguous dates, taken day first
    std::int64_t day_first_count = 0;
  };

  void set_map(const ColumnMap& map) {
    entries_.clear();
    for (const auto& [column, name] : map) {
      if (auto f = field_id(name)) {
        entries_.emplace_back(column, *f);
      }
    }
    // A statement's only date is the day the money moved: read as the value date, it keeps lines
    // of different days apart and gives the movement its bank date.
    const bool has_value_date =
        std::any_of(entries_.begin(), entries_.end(), [](const auto& e) { return e.second == kValueDate; });
    if (!has_value_date) {
      for (auto& e : entries_) {
        if (e.second == kTransactionDate) {
          e.second = kValueDate;
        }
      }
    }
    columns_.fill(-1);
    for (const auto& [column, f] : entries_) {
      columns_[f] = column;  // the later entry wins when a template maps two columns to one field
    }
  }

  bool headings_match() {
    if (!check_) {
      return true;
    }
    const std::vector<std::string> found = heading_texts(header_cells_);
    if (same_headings(check_->expected, found)) {
      return true;
    }
    stats_.template_mismatch = TemplateMismatch{check_->template_id, check_->template_name,
                                                shown_headings(check_->expected), shown_headings(found)};
    return false;
  }

  std::int64_t column_of(Field f) const { return columns_[f]; }

  const RawCell* cell(std::span<const RawCell> cells, Field f) const {
    const std::int64_t column = columns_[f];
    return column >= 0 && static_cast<std::size_t>(column) < cells.size() ? &cells[column] : nullptr;
  }

  // The column's heading as the user reads it in the file, or "column C" when it has none.
  std::string column_label(std::int64_t column) const {
    if (column >= 0 && static_cast<std::size_t>(column) < header_cells_.size() && has_text(header_cells_[column])) {
      return utf8_excerpt(trim_view(*header_cells_[column]), 40);
    }
    return "column " + column_letters(column);
  }

  void warn(std::int64_t row, std::int64_t column, std::string_view text, std::optional<std::string> stored,
            const std::string& what) {
    ++stats_.warning_count;
    if (stats_.warnings.size() >= kKeptWarnings) {
      return;
    }
    ValueWarning w;
    w.row = row;
    w.column = column_label(column);
    w.text = utf8_excerpt(trim_view(text), 80);
    w.stored = std::move(stored);
    w.message = "Row " + std::to_string(row) + ", " + w.column + ": \"" + w.text + "\" " + what;
    stats_.warnings.push_back(std::move(w));
  }

  void note(std::string text) {
    if (stats_.notes.size() < kKeptWarnings) {
      stats_.notes.push_back(std::move(text));
    }
  }

  void row_error(std::int64_t n, const std::string& what) {
    stats_.errors.push_back("Row " + std::to_string(n) + ": " + what);
    log()->error("Bank import row error: {}", what);
  }

  // A CSV line fits when it has the heading row's fields; fields beyond the other's end may only
  // be empty (a trailing separator on every line, or on the heading line alone).
  bool fits_headings(std::span<const RawCell> cells) const {
    const std::span<const RawCell> headings(header_cells_);
    const auto blank_from = [](std::span<const RawCell> row, std::size_t from) {
      return std::none_of(row.begin() + static_cast<std::ptrdiff_t>(from), row.end(), has_text);
    };
    if (cells.size() >= headings.size()) {
      return blank_from(cells, headings.size());
    }
    return blank_from(headings, cells.size());
  }

  bool dated(std::span<const RawCell> cells) const {
    return read_date_cell(cell(cells, kValueDate)).reading || read_date_cell(cell(cells, kTransactionDate)).reading;
  }

  std::optional<Date> date_of(std::span<const RawCell> cells, Field f, std::int64_t n) {
    const RawCell* c = cell(cells, f);
    const DateCell read = read_date_cell(c);
    const char* name = f == kValueDate ? "value date" : "booking date";
    if (!read.reading) {
      if (read.had_text) {
        log()->warn("Bank importer: could not parse date '{}'", **c);
        warn(n, column_of(f), **c, std::nullopt,
             std::string("is not a date that can be read; the movement was stored without its ") + name + ".");
      }
      return std::nullopt;
    }
    DateOrder& order = orders_[f == kValueDate ? 0 : 1];
    if (read.reading->month_first && !order.month_first) {
      order.month_first.emplace(n, utf8_excerpt(trim_view(**c), 40));
    } else if (read.reading->ambiguous) {
      if (order.day_first.size() < kKeptWarnings) {
        order.day_first.push_back({n, std::string(trim_view(**c)), read.reading->date.iso()});
      }
      ++order.day_first_count;
    }
    return read.reading->date;
  }

  std::string currency_of(std::span<const RawCell> cells, std::int64_t n) {
    const auto text = trimmed_text(cell(cells, kCurrency));
    if (!text) {
      return "EUR";
    }
    CurrencyReading read = read_currency(*text);
    if (read.kind == CurrencyReading::Kind::guessed) {
      warn(n, column_of(kCurrency), *text, read.code,
           "names more than one currency; it was taken as " + read.code + ".");
    } else if (read.kind == CurrencyReading::Kind::unknown) {
      warn(n, column_of(kCurrency), *text, read.code, "is not a currency code; it was stored as written.");
    }
    return std::move(read.code);
  }

  void line(std::span<const RawCell> cells, std::int64_t n) {
    if (std::none_of(cells.begin(), cells.end(), has_text)) {
      return;  // a blank line, also when written as separators alone
    }
    const RawCell* amount_cell = cell(cells, kAmount);
    if (auto label = total_line_label(cells, [&] { return dated(cells); })) {
      // A line that shows no amount drops out as it always did; one that does is worth a word.
      if (amount_cell && *amount_cell) {
        if (auto amount = read_amount_text(**amount_cell).value) {
          note("Row " + std::to_string(n) + ": \"" + *label + "\" (" + amount->to_string() +
               ") is a total or balance line, not a movement; it was not imported.");
        }
      }
      return;
    }
    if (shape_ == RowShape::as_written && !fits_headings(cells)) {
      row_error(n, "the line has " + std::to_string(cells.size()) + " fields but the heading row has " +
                       std::to_string(header_cells_.size()) +
                       ", so its values cannot be told apart (a separator inside a value without quotes?); it was "
                       "not imported.");
      return;
    }
    const AmountReading read = amount_cell && *amount_cell ? read_amount_text(**amount_cell) : AmountReading{};
    if (!read.value) {
      if (read.had_text) {
        log()->warn("Bank importer: could not parse amount '{}'", **amount_cell);
        warn(n, column_of(kAmount), **amount_cell, std::nullopt, "is not an amount; the line was not imported.");
      }
      return;  // blank lines, balances and footers
    }
    BankTransaction t;
    t.original_amount = read.value->to_money();
    t.amount = t.original_amount->abs();
    if (has_more_than_cents(*read.value)) {
      log()->warn("Bank importer: amount '{}' in row {} rounded to cents", read.value->to_string(), n);
      warn(n, column_of(kAmount), **amount_cell, t.original_amount->to_string(),
           "has more than two decimals; it was stored rounded to " + t.original_amount->to_string() + ".");
    } else if (read.odd_comma_dropped) {
      warn(n, column_of(kAmount), **amount_cell, t.original_amount->to_string(),
           "was read as " + t.original_amount->to_string() +
               ", its comma taken as a thousands separator. Check the amount.");
    }
    t.value_date = date_of(cells, kValueDate, n);
    t.transaction_date = date_of(cells, kTransactionDate, n);
    t.reason = trimmed_text(cell(cells, kReason));
    t.movement_type = trimmed_text(cell(cells, kMovementType));
    t.comments = trimmed_text(cell(cells, kComments));
    t.currency = currency_of(cells, n);
    t.import_batch = import_batch_;
    t.source_row = n;
    if (const auto duplicate = batch_.find_duplicate(t.value_date, t.original_amount, t.reason, t.transaction_date)) {
      ++stats_.skipped;
      // A line that repeats an earlier line of the same statement may be a second payment alike in
      // everything the check compares (or a statement whose descriptions were not read): a guess.
      if (batch_.stored_here(*duplicate)) {
        const auto earlier = bank_transactions::get(session_, *duplicate);
        const std::string where =
            earlier && earlier->source_row ? "row " + std::to_string(*earlier->source_row) : "an earlier line";
        warn(n, column_of(kAmount), **amount_cell, std::nullopt,
             "has the same date, amount and description as " + where +
                 " of this statement; it was taken for a duplicate and not imported.");
      }
      return;
    }
    batch_.insert(t);
    ++stats_.created;
  }

  Session& session_;
  BankImportStats& stats_;
  std::string import_batch_;
  RowShape shape_;
  LargerPageCache cache_;
  bank_transactions::ImportBatch batch_;
  std::vector<std::pair<std::int64_t, Field>> entries_;
  std::array<std::int64_t, kFieldCount> columns_{-1, -1, -1, -1, -1, -1, -1, -1};
  std::vector<RawCell> header_cells_;
  std::optional<std::int64_t> header_;
  bool template_mode_ = false;
  std::optional<HeadingCheck> check_;
  std::array<DateOrder, 2> orders_;
  std::int64_t rows_ = 0;
  std::optional<std::string> aborted_;
};

// ---- currencies ----

// The ISO 4217 codes in use, and a few withdrawn ones that older statements still show; sorted.
constexpr std::string_view kCurrencyCodes[] = {
    "AED", "AFN", "ALL", "AMD", "ANG", "AOA", "ARS", "AUD", "AWG", "AZN", "BAM", "BBD", "BDT", "BGN", "BHD", "BIF",
    "BMD", "BND", "BOB", "BRL", "BSD", "BTN", "BWP", "BYN", "BZD", "CAD", "CDF", "CHF", "CLP", "CNY", "COP", "CRC",
    "CUC", "CUP", "CVE", "CZK", "DJF", "DKK", "DOP", "DZD", "EGP", "ERN", "ETB", "EUR", "FJD", "FKP", "GBP", "GEL",
    "GHS", "GIP", "GMD", "GNF", "GTQ", "GYD", "HKD", "HNL", "HRK", "HTG", "HUF", "IDR", "ILS", "INR", "IQD", "IRR",
    "ISK", "JMD", "JOD", "JPY", "KES", "KGS", "KHR", "KMF", "KPW", "KRW", "KWD", "KYD", "KZT", "LAK", "LBP", "LKR",
    "LRD", "LSL", "LYD", "MAD", "MDL", "MGA", "MKD", "MMK", "MNT", "MOP", "MRU", "MUR", "MVR", "MWK", "MXN", "MYR",
    "MZN", "NAD", "NGN", "NIO", "NOK", "NPR", "NZD", "OMR", "PAB", "PEN", "PGK", "PHP", "PKR", "PLN", "PYG", "QAR",
    "RON", "RSD", "RUB", "RWF", "SAR", "SBD", "SCR", "SDG", "SEK", "SGD", "SHP", "SLE", "SLL", "SOS", "SRD", "SSP",
    "STN", "SVC", "SYP", "SZL", "THB", "TJS", "TMT", "TND", "TOP", "TRY", "TTD", "TWD", "TZS", "UAH", "UGX", "USD",
    "UYU", "UZS", "VES", "VND", "VUV", "WST", "XAF", "XCD", "XCG", "XOF", "XPF", "YER", "ZAR", "ZMW", "ZWG", "ZWL",
};

struct CurrencyName {
  std::string_view text;  // upper case, as to_upper gives it
  std::string_view code;
  CurrencyReading::Kind kind;
};
// Symbols and names that statements write instead of the code. "$" and "¥" name several
// currencies; the one taken is said in a warning.
constexpr CurrencyName kCurrencyNames[] = {
    {"\xE2\x82\xAC", "EUR", CurrencyReading::Kind::exact},  // €
    {"EURO", "EUR", CurrencyReading::Kind::exact},         {"EUROS", "EUR", CurrencyReading::Kind::exact},
    {"\xC2\xA3", "GBP", CurrencyReading::Kind::exact},  // £
    {"US$", "USD", CurrencyReading::Kind::exact},          {"$", "USD", CurrencyReading::Kind::guessed},
    {"\xC2\xA5", "JPY", CurrencyReading::Kind::guessed},  // ¥
};

std::string two_digits(int v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

}  // namespace

const ReadLimits& bank_read_limits() {
  static const ReadLimits limits = [] {
    ReadLimits l;
    l.max_cell_text_bytes = 1 << 20;
    return l;
  }();
  return limits;
}

SheetResult<std::uint32_t> read_statement_rows(const fs::path& path, const RawRowSink& sink) {
  return read_raw_rows(path.string(), sink, bank_read_limits(), CsvDialect::detect);
}

SheetResult<RawTable> _read_raw(const fs::path& path) {
  return read_raw_table(path.string(), bank_read_limits(), CsvDialect::detect);
}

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

bool is_header_row(std::span<const RawCell> cells) {
  std::vector<std::string_view> fields;
  for (const RawCell& cell : cells) {
    if (auto f = field_of_heading(cell); f && std::find(fields.begin(), fields.end(), *f) == fields.end()) {
      fields.push_back(*f);
    }
  }
  return fields.size() >= 3 && std::find(fields.begin(), fields.end(), "amount") != fields.end();
}

std::optional<std::size_t> _detect_header_row(const RawTable& table) {
  for (std::size_t r = 0; r < table.size(); ++r) {
    if (is_header_row(table[r])) {
      return r;
    }
  }
  return std::nullopt;
}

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

std::optional<Date> _parse_date(const RawCell& cell) {
  if (!cell) {
    return std::nullopt;
  }
  return parse_date_text(*cell);
}

std::optional<Date> _parse_date(const Cell& cell) {
  switch (cell.kind()) {
    case CellKind::missing:
      return std::nullopt;
    case CellKind::date:
    case CellKind::date_time:
      return cell.date();
    default:
      return parse_date_text(cell.to_text());
  }
}

std::optional<Decimal> _parse_amount(const RawCell& cell) {
  if (!cell) {
    return std::nullopt;
  }
  AmountReading read = read_amount_text(*cell);
  if (read.had_text && !read.value) {
    log()->warn("Bank importer: could not parse amount '{}'", *cell);
  }
  return std::move(read.value);
}

std::optional<ColumnMap> template_column_map(const BankTemplate& tmpl, std::string& error) {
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
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), digit)) {
      error = "the key \"" + key + "\" of its column mapping is not a column number";
      return std::nullopt;
    }
    std::int64_t column = 0;
    for (char c : digits) {
      column = column * 10 + (c - '0');
    }
    if (value.is_string() && !value.get<std::string>().empty()) {
      map.emplace_back(negative ? -column : column, value.get<std::string>());
    }
  }
  return map;
}

CurrencyReading read_currency(std::string_view text) {
  // Nearly every line writes a code: no case mapping of the whole text for it.
  const std::string_view plain = trim_view(text);
  if (plain.size() == 3 && std::all_of(plain.begin(), plain.end(), ascii_letter)) {
    std::string code(plain);
    for (char& c : code) {
      c = static_cast<char>(c & ~0x20);
    }
    if (std::binary_search(std::begin(kCurrencyCodes), std::end(kCurrencyCodes), code)) {
      return {code, CurrencyReading::Kind::exact};
    }
  }
  std::string upper = to_upper(plain);
  while (!upper.empty() && upper.back() == '.') {
    upper.pop_back();
  }
  for (const CurrencyName& name : kCurrencyNames) {
    if (name.text == upper) {
      return {std::string(name.code), name.kind};
    }
  }
  return {trim(text), CurrencyReading::Kind::unknown};
}

std::string numbered_name(const std::string& name, int n) {
  if (n <= 1) {
    return name;
  }
  const std::size_t dot = name.rfind('.');
  const std::size_t cut = dot == std::string::npos || dot == 0 ? name.size() : dot;
  return name.substr(0, cut) + " (" + std::to_string(n) + ")" + name.substr(cut);
}

fs::path archive_month_folder(const fs::path& storage_folder) {
  const Date today = Date::today_local();
  return storage_folder / std::to_string(today.year()) / two_digits(today.month());
}

namespace {

// "bank_" before the statement's name, unless it begins so already (in any letter case).
std::string archive_file_name(const std::string& statement_name) {
  std::string name = upload_base_name(statement_name);
  const bool prefixed = name.size() >= 5 && (name[0] | 0x20) == 'b' && (name[1] | 0x20) == 'a' &&
                        (name[2] | 0x20) == 'n' && (name[3] | 0x20) == 'k' && name[4] == '_';
  return prefixed ? name : "bank_" + name;
}

bool usable_folder(const std::optional<fs::path>& folder) {
  std::error_code ec;
  return folder && !folder->empty() && fs::is_directory(*folder, ec);
}

// The statement name that this import records its movements under: the name itself, or the first
// numbered one that no earlier import took and whose archive name is free in today's folder, so
// that the statement and its copy carry the same number.
std::pair<std::string, int> free_statement_name(Session& session, const std::string& statement_name,
                                                const std::optional<fs::path>& storage_folder) {
  const std::optional<fs::path> folder =
      usable_folder(storage_folder) ? std::optional<fs::path>(archive_month_folder(*storage_folder)) : std::nullopt;
  for (int n = 1;; ++n) {
    const std::string candidate = numbered_name(statement_name, n);
    if (bank_transactions::batch_exists(session, candidate)) {
      continue;
    }
    std::error_code ec;
    if (folder && fs::exists(*folder / archive_file_name(candidate), ec)) {
      continue;
    }
    return {candidate, n};
  }
}

// Why a copy cannot be made in the storage folder that the settings name, if it cannot.
std::optional<std::string> unusable_storage(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  if (!fs::exists(status)) {
    return "the storage folder \"" + folder.string() + "\" does not exist";
  }
  if (!fs::is_directory(status)) {
    return "the storage folder \"" + folder.string() + "\" is not a folder";
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> _archive_to_folder(const fs::path& filepath, const std::string& statement_name,
                                           const std::optional<fs::path>& storage_folder, int first_number) {
  if (!usable_folder(storage_folder)) {
    return std::nullopt;
  }
  const fs::path folder = archive_month_folder(*storage_folder);
  fs::create_directories(folder);
  // Copied beside the target first, so that a reader of the archive never sees half a file.
  TempUpload partial = TempUpload::create(folder, ".bank_archive_", ".part");
  fs::copy_file(filepath, partial.path(), fs::copy_options::overwrite_existing);
  fs::last_write_time(partial.path(), fs::last_write_time(filepath));
  // The upload was private to the program; the archived statement is an ordinary file of the user's.
  fs::permissions(partial.path(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const std::string name = upload_base_name(statement_name);
  for (int n = std::max(first_number, 1); n < first_number + 1000; ++n) {
    const fs::path target = folder / archive_file_name(numbered_name(name, n));
    // The name is taken exclusively before the copy moves onto it: a statement archived at the
    // same moment under the same name takes the next number instead of replacing this one.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) {
        continue;
      }
      throw fs::filesystem_error("cannot create the archive copy", target,
                                 std::error_code(errno, std::generic_category()));
    }
    ::close(fd);
    std::error_code ec;
    fs::rename(partial.path(), target, ec);
    if (ec) {
      std::error_code ignored;
      fs::remove(target, ignored);
      throw fs::filesystem_error("cannot move the archive copy into place", partial.path(), target, ec);
    }
    log()->info("Bank file archived to: {}", target.string());
    return target;
  }
  throw std::runtime_error("every archive name for \"" + name + "\" in " + folder.string() + " is taken");
}

BankImportStats import_bank_file(Session& session, const fs::path& filepath,
                                 const std::optional<fs::path>& storage_folder, std::optional<std::int64_t> template_id,
                                 const std::string& statement_name, TemplateHeadings headings) {
  BankImportStats stats;
  std::optional<ColumnMap> template_map;
  std::optional<HeadingCheck> check;
  std::int64_t header_row = 0;
  if (template_id && *template_id != 0) {
    const auto tmpl = bank_templates::get(session, *template_id);
    if (!tmpl) {
      stats.errors.push_back("Bank template #" + std::to_string(*template_id) + " not found.");
      return stats;
    }
    std::string why;
    template_map = template_column_map(*tmpl, why);
    if (!template_map) {
      stats.failure = "Bank template \"" + tmpl->name + "\" cannot be used: " + why + ".";
      return stats;
    }
    const bool has_amount =
        std::any_of(template_map->begin(), template_map->end(), [](const auto& e) { return e.second == "amount"; });
    if (!has_amount) {
      stats.errors.push_back("Template has no Amount column mapped.");
      return stats;
    }
    header_row = tmpl->header_row.value_or(0);
    if (headings == TemplateHeadings::must_match) {
      // A template saved without its headings has nothing to compare; one whose stored headings
      // cannot be read neither.
      const auto stored = nlohmann::json::parse(tmpl->original_headers.value_or(""), nullptr, false);
      std::vector<std::string> expected;
      if (stored.is_array()) {
        for (const auto& h : stored) {
          expected.push_back(h.is_string() ? trim(h.get<std::string>()) : std::string());
        }
      }
      while (!expected.empty() && expected.back().empty()) {
        expected.pop_back();
      }
      if (!expected.empty()) {
        check = HeadingCheck{tmpl->id, tmpl->name, std::move(expected)};
      }
    }
  }

  // The write lock first: the statement name chosen here stays free until the commit.
  session.write();
  const auto [import_batch, number] = free_statement_name(session, statement_name, storage_folder);
  const RowShape shape = upload_extension(filepath.filename().string()) == ".csv" ? RowShape::as_written
                                                                                  : RowShape::trailing_cells_left_off;
  StatementImport import(session, stats, import_batch, shape);
  if (template_map) {
    import.use_template(*template_map, header_row, std::move(check));
  }
  const auto read = read_statement_rows(
      filepath, [&import](std::uint32_t index, std::span<const RawCell> cells) { return import.row(index, cells); });

  auto give_up = [&](std::string message) {
    session.rollback();
    stats = BankImportStats{};
    stats.errors.push_back(std::move(message));
    return stats;
  };
  if (stats.template_mismatch) {
    session.rollback();
    BankImportStats refused;
    refused.template_mismatch = std::move(stats.template_mismatch);
    return refused;
  }
  if (import.aborted()) {
    return give_up("DB commit failed: " + *import.aborted());
  }
  if (!read) {
    return give_up("Could not read file: " + read.error().message);
  }
  if (!import.header()) {
    return give_up(kNoHeaders);
  }
  if (template_map && import.rows() <= header_row) {
    return give_up("The template's heading row (row " + std::to_string(header_row + 1) +
                   ") lies beyond the end of the statement, which has " + std::to_string(import.rows()) + " rows.");
  }
  import.finish();

  try {
    session.commit();
  } catch (const std::exception& e) {
    // Nothing was stored, so nothing is reported as imported either.
    return give_up(std::string("DB commit failed: ") + e.what());
  }
  stats.import_batch = import_batch;
  if (!storage_folder || storage_folder->empty()) {
    stats.notes.push_back("Not archived: no PDF storage folder is set in Settings.");
  } else if (auto why = unusable_storage(*storage_folder)) {
    stats.archive_error = "The statement was imported but not archived: " + *why + ". Choose it again in Settings.";
  } else {
    try {
      if (auto copy = _archive_to_folder(filepath, statement_name, storage_folder, number)) {
        stats.archived_to = copy->string();
      }
    } catch (const std::exception& e) {
      stats.archive_error = std::string("The statement was imported but not archived: ") + e.what();
    }
  }
  if (stats.archive_error) {
    log()->error("Bank upload: {}", *stats.archive_error);
  }
  return stats;
}

namespace {

nlohmann::ordered_json warning_json(const ValueWarning& w) {
  nlohmann::ordered_json j;
  j["row"] = w.row;
  j["column"] = to_valid_utf8(w.column);
  j["text"] = to_valid_utf8(w.text);
  j["stored"] = w.stored ? nlohmann::ordered_json(to_valid_utf8(*w.stored)) : nlohmann::ordered_json(nullptr);
  j["message"] = to_valid_utf8(w.message);
  return j;
}

nlohmann::ordered_json texts_json(const std::vector<std::string>& texts, std::size_t at_most) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < texts.size() && i < at_most; ++i) {
    out.push_back(to_valid_utf8(texts[i]));
  }
  return out;
}

}  // namespace

nlohmann::ordered_json _handle_single_bank_upload(Session& session, const fs::path& upload_folder,
                                                  const UploadedFile& file, std::optional<std::int64_t> template_id,
                                                  TemplateHeadings headings) {
  nlohmann::ordered_json result;
  result["filename"] = to_valid_utf8(file.filename);
  result["type"] = "bank";
  auto fail = [&result](const std::string& reason) {
    log()->error("Bank upload error: {}", reason);
    result["status"] = "error";
    result["message"] = to_valid_utf8(reason);
  };
  try {
    TempUpload temp = TempUpload::create(upload_folder, "temp_bank_", upload_extension(file.filename));
    file.save(temp.path());
    std::optional<fs::path> storage;
    if (auto folder = AppSetting::get(session, "pdf_storage_folder"); folder && !folder->empty()) {
      storage = fs::path(*folder);
    }
    const BankImportStats stats = import_bank_file(session, temp.path(), storage, template_id,
                                                   to_valid_utf8(upload_base_name(file.filename)), headings);
    if (stats.failure) {
      fail(*stats.failure);
      return result;
    }
    const bool clean =
        stats.errors.empty() && stats.warning_count == 0 && !stats.archive_error && !stats.template_mismatch;
    result["status"] = clean ? "ok" : "warning";
    result["created"] = stats.created;
    result["skipped"] = stats.skipped;
    result["errors"] = texts_json(stats.errors, kShownErrors);
    nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
    for (const ValueWarning& w : stats.warnings) {
      warnings.push_back(warning_json(w));
    }
    result["warnings"] = std::move(warnings);
    result["warning_count"] = stats.warning_count;
    result["notes"] = texts_json(stats.notes, kKeptWarnings);
    if (stats.template_mismatch) {
      const TemplateMismatch& m = *stats.template_mismatch;
      result["message"] = to_valid_utf8(
          "Nothing was imported: the headings of this file are not those of the template \"" + m.template_name + "\".");
      result["template_mismatch"] = {{"template_id", m.template_id},
                                     {"template_name", to_valid_utf8(m.template_name)},
                                     {"expected", texts_json(m.expected, m.expected.size())},
                                     {"found", texts_json(m.found, m.found.size())}};
      return result;
    }
    result["message"] = std::to_string(stats.created) + " transactions imported, " + std::to_string(stats.skipped) +
                        " duplicates skipped.";
    if (stats.created > 0) {
      result["import_batch"] = to_valid_utf8(stats.import_batch);
    }
    if (stats.archived_to) {
      result["archived_to"] = to_valid_utf8(*stats.archived_to);
    }
    if (stats.archive_error) {
      result["archive_error"] = to_valid_utf8(*stats.archive_error);
    }
  } catch (const std::exception& e) {
    session.rollback();
    fail(e.what());
  }
  return result;
}

}  // namespace fenra
