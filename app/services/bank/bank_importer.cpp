#include "app/services/bank/bank_importer.hpp"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "app/db/database.hpp"
#include "app/formats/encoding.hpp"
#include "app/formats/statements/structured_statement.hpp"
#include "app/models/app_setting.hpp"
#include "app/models/bank_template.hpp"
#include "app/models/bank_transaction.hpp"
#include "app/services/bank/statement_archive.hpp"
#include "app/services/bank/statement_headings.hpp"
#include "app/services/bank/statement_layout.hpp"
#include "app/services/bank/statement_values.hpp"
#include "app/services/bank/template_options.hpp"
#include "app/services/temp_upload.hpp"
#include "app/util/log.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace fs = std::filesystem;

namespace {

using bank_import::AmountReading;
using bank_import::column_letters;
using bank_import::DateCell;
using bank_import::Field;
using enum bank_import::Field;
using bank_import::field_id;
using bank_import::free_statement_name;
using bank_import::has_more_than_cents;
using bank_import::has_text;
using bank_import::heading_texts;
using bank_import::read_amount_text;
using bank_import::read_date_cell;
using bank_import::same_headings;
using bank_import::shown_headings;
using bank_import::total_line_label;
using bank_import::unusable_storage;

std::shared_ptr<spdlog::logger> log() {
  return logger("bank_importer");
}

constexpr std::size_t kShownErrors = 5;
// The movements a preview shows before anything is stored.
constexpr std::size_t kPreviewLines = 8;
constexpr const char* kNoHeaders =
    "Could not detect column headers. Try selecting a bank template or create one in Settings.";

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

// Where every importer's movements go: one transaction with a larger page cache, the duplicate
// check, and the counts of movements added and skipped.
class MovementStore {
 public:
  MovementStore(Session& session, BankImportStats& stats)
      : session_(session), stats_(stats), cache_(session.write()), batch_(session) {}

  // Stores the movement unless one alike is stored already. When the one alike was stored by this
  // very import, `repeats` gives its row, for a warning: a second payment alike in everything the
  // check compares is possible.
  struct Outcome {
    bool added = false;
    bool repeats_this_file = false;
    std::optional<std::int64_t> earlier_row;
  };
  Outcome store(BankTransaction& t) {
    Outcome out;
    if (const auto duplicate = batch_.find_duplicate(t.value_date, t.original_amount, t.reason, t.transaction_date)) {
      ++stats_.skipped;
      if (batch_.stored_here(*duplicate)) {
        out.repeats_this_file = true;
        if (const auto earlier = bank_transactions::get(session_, *duplicate)) {
          out.earlier_row = earlier->source_row;
        }
      }
      return out;
    }
    batch_.insert(t);
    ++stats_.created;
    out.added = true;
    return out;
  }

 private:
  Session& session_;
  BankImportStats& stats_;
  LargerPageCache cache_;
  bank_transactions::ImportBatch batch_;
};

// The warning for a line that repeats an earlier one of the same file ("row 4", "line 12").
std::string repeat_warning(const MovementStore::Outcome& outcome, std::string_view unit) {
  const std::string where = outcome.earlier_row ? std::string(unit) + " " + std::to_string(*outcome.earlier_row)
                                                : "an earlier " + std::string(unit);
  return "has the same date, amount and description as " + where +
         " of this statement; it was taken for a duplicate and not imported.";
}

// Keeps a warning in the import's result: every one is counted, the first kKeptWarnings are kept.
// The message says where ("Row 4", "Line 12"), the column, the text as written (when `quoted`)
// and what became of it.
void keep_warning(BankImportStats& stats, const std::string& where, std::int64_t row, std::string column,
                  std::string_view text, std::optional<std::string> stored, const std::string& what, bool quoted) {
  ++stats.warning_count;
  if (stats.warnings.size() >= kKeptWarnings) {
    return;
  }
  ValueWarning w;
  w.row = row;
  w.column = std::move(column);
  w.text = utf8_excerpt(trim_view(text), 80);
  w.stored = std::move(stored);
  w.message = where + (w.column.empty() ? std::string() : ", " + w.column) + ": " +
              (quoted ? "\"" + w.text + "\" " : std::string()) + what;
  stats.warnings.push_back(std::move(w));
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
        movements_(session, stats) {}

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
        // Headings that name no date leave the lines undated, and headings that name no
        // description ("Label", "Libellé") leave them without one: the layout told from the rows
        // reads such a file instead. So does an export that is no statement at all, to refuse it.
        if (columns_[kValueDate] < 0 || columns_[kReason] < 0 || bank_import::not_a_statement(cells)) {
          incomplete_ = true;
          return false;
        }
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
  bool incomplete() const { return incomplete_; }
  // Whether the known headings' reading had to guess where the file's own values could tell (a
  // comma that may be a decimal comma, dates taken day first in a column that writes the month
  // first), or left out amounts written in a way it does not read ("$4.50"). The layout told from
  // the rows decides such a column by all its values.
  bool guessed() const {
    return guessed_ || amounts_beyond_rule_ || std::any_of(orders_.begin(), orders_.end(), [](const DateOrder& o) {
             return o.month_first && o.day_first_count > 0;
           });
  }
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
    keep_warning(stats_, "Row " + std::to_string(row), row, column_label(column), text, std::move(stored), what, true);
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
      if (read.had_text &&
          (bank_import::read_amount_in(**amount_cell, '.') || bank_import::read_amount_in(**amount_cell, ','))) {
        // "$4.50", "1'234.50", "(12.00)": amounts the layout told from the rows reads.
        amounts_beyond_rule_ = true;
      }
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
      guessed_ = true;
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
    // A line that repeats an earlier line of the same statement may be a second payment alike in
    // everything the check compares (or a statement whose descriptions were not read): a guess.
    if (const auto outcome = movements_.store(t); outcome.repeats_this_file) {
      warn(n, column_of(kAmount), **amount_cell, std::nullopt, repeat_warning(outcome, "row"));
    }
  }

  Session& session_;
  BankImportStats& stats_;
  std::string import_batch_;
  RowShape shape_;
  MovementStore movements_;
  std::vector<std::pair<std::int64_t, Field>> entries_;
  std::array<std::int64_t, kFieldCount> columns_{-1, -1, -1, -1, -1, -1, -1, -1};
  std::vector<RawCell> header_cells_;
  std::optional<std::int64_t> header_;
  bool template_mode_ = false;
  std::optional<HeadingCheck> check_;
  std::array<DateOrder, 2> orders_;
  std::int64_t rows_ = 0;
  std::optional<std::string> aborted_;
  bool incomplete_ = false;
  bool guessed_ = false;
  bool amounts_beyond_rule_ = false;
};

// One statement in a bank's own format being imported: each entry the reader hands on becomes a
// movement, under the same duplicate check as a table's lines.
class StructuredImport {
 public:
  StructuredImport(Session& session, BankImportStats& stats, std::string import_batch)
      : session_(session), stats_(stats), import_batch_(std::move(import_batch)), movements_(session, stats) {}

  // False when the import must stop: the database dropped the transaction.
  bool entry(const StatementEntry& e) {
    if (first_.size() < kPreviewLines && !e.amount.to_money().is_zero()) {
      PreviewLine line;
      line.row = e.source_row;
      const auto date = e.value_date ? e.value_date : e.booking_date;
      if (date) line.date = date->iso();
      line.amount = e.amount.to_money().to_string();
      line.reason = utf8_excerpt(e.reason, 120);
      first_.push_back(std::move(line));
    }
    try {
      store(e);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& ex) {
      stats_.errors.push_back(where(e) + ": " + ex.what());
      log()->error("Bank import entry error: {}", ex.what());
      if (sqlite3_get_autocommit(session_.write().getHandle()) != 0) {
        aborted_ = std::string(ex.what());
        return false;
      }
    }
    return true;
  }

  std::int64_t zero_amounts() const { return zero_amounts_; }
  // The first movements, as a preview shows them.
  const std::vector<PreviewLine>& first_lines() const { return first_; }
  const std::optional<std::string>& aborted() const { return aborted_; }

 private:
  static std::string where(const StatementEntry& e) { return "Line " + std::to_string(e.source_row); }

  void warn(const StatementEntry& e, std::string_view column, std::string text, std::optional<std::string> stored,
            const std::string& what) {
    keep_warning(stats_, where(e), e.source_row, std::string(column), text, std::move(stored), what, true);
  }

  void store(const StatementEntry& e) {
    const Money signed_amount = e.amount.to_money();
    if (signed_amount.is_zero()) {
      ++zero_amounts_;  // a fee waived, a balance line: no money moved
      return;
    }
    BankTransaction t;
    t.original_amount = signed_amount;
    t.amount = signed_amount.abs();
    if (has_more_than_cents(e.amount)) {
      warn(e, "amount", e.amount.to_string(), signed_amount.to_string(),
           "has more than two decimals; it was stored rounded to " + signed_amount.to_string() + ".");
    }
    // The day the money moved keeps lines of different days apart, as a table's only date does.
    t.value_date = e.value_date ? e.value_date : e.booking_date;
    t.transaction_date = e.booking_date;
    if (!e.reason.empty()) t.reason = e.reason;
    if (!e.movement_type.empty()) t.movement_type = e.movement_type;
    std::string comments;
    if (!e.account.empty()) comments = "Account " + e.account;
    if (!e.statement_id.empty()) comments += (comments.empty() ? "Statement " : " · statement ") + e.statement_id;
    if (!comments.empty()) t.comments = std::move(comments);
    if (e.currency.empty()) {
      t.currency = "EUR";
    } else {
      CurrencyReading read = read_currency(e.currency);
      if (read.kind != CurrencyReading::Kind::exact) {
        warn(e, "currency", e.currency, read.code, "is not a currency code; it was stored as written.");
      }
      t.currency = std::move(read.code);
    }
    t.import_batch = import_batch_;
    t.source_row = e.source_row;
    if (const auto outcome = movements_.store(t); outcome.repeats_this_file) {
      warn(e, "amount", e.amount.to_string(), std::nullopt, repeat_warning(outcome, "line"));
    }
  }

  Session& session_;
  BankImportStats& stats_;
  std::string import_batch_;
  MovementStore movements_;
  std::int64_t zero_amounts_ = 0;
  std::optional<std::string> aborted_;
  std::vector<PreviewLine> first_;
};

// A table read by the layout told from its own rows: each line read by that layout becomes a
// movement under the same duplicate check as a line read by its known headings.
class LayoutImport {
 public:
  LayoutImport(Session& session, BankImportStats& stats, std::string import_batch,
               const bank_import::StatementLayout& layout, RowShape shape)
      : session_(session),
        stats_(stats),
        import_batch_(std::move(import_batch)),
        layout_(layout),
        shape_(shape),
        movements_(session, stats) {}

  // False when the import must stop: the database dropped the transaction.
  bool row(std::uint32_t index, std::span<const RawCell> cells) {
    if (layout_.heading_row && index <= *layout_.heading_row) {
      if (index == *layout_.heading_row) {
        width_ = cells.size();
      }
      return true;
    }
    const std::int64_t n = static_cast<std::int64_t>(index) + 1;
    try {
      line(cells, n);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      stats_.errors.push_back("Row " + std::to_string(n) + ": " + e.what());
      if (sqlite3_get_autocommit(session_.write().getHandle()) != 0) {
        aborted_ = std::string(e.what());
        return false;
      }
    }
    return true;
  }

  const std::optional<std::string>& aborted() const { return aborted_; }
  // Lines left out because they could not be read (a field count that does not fit, no amount
  // that can be read), and the first of them in words.
  std::int64_t unread_lines() const { return unread_; }
  const std::vector<std::string>& unread_texts() const { return unread_texts_; }

 private:
  void unread(std::string text) {
    ++unread_;
    if (unread_texts_.size() < kPreviewLines) {
      unread_texts_.push_back(std::move(text));
    }
  }

  void warn(std::int64_t row, std::string_view column, std::string_view text, std::optional<std::string> stored,
            const std::string& what) {
    keep_warning(stats_, "Row " + std::to_string(row), row, std::string(column), text, std::move(stored), what, false);
  }

  // The amount as the file writes it, where one column holds it.
  std::optional<std::string> written_amount(std::span<const RawCell> cells) const {
    const bank_import::LayoutColumn* c = layout_.find(bank_import::Role::amount);
    if (c == nullptr || c->column < 0 || static_cast<std::size_t>(c->column) >= cells.size() || !cells[c->column]) {
      return std::nullopt;
    }
    return utf8_excerpt(trim_view(*cells[c->column]), 40);
  }

  // The heading of the column holding `role` as the file writes it, or its letter.
  std::string column_label(bank_import::Role role) const {
    const bank_import::LayoutColumn* c = layout_.find(role);
    if (c == nullptr) {
      return std::string(bank_import::role_name(role));
    }
    return c->heading.empty() ? "column " + column_letters(c->column) : utf8_excerpt(c->heading, 40);
  }

  // A CSV line with more or fewer fields than the others has lost its columns (a separator inside
  // a value without quotes); its values would be read from the wrong columns.
  bool fits(std::span<const RawCell> cells) {
    if (shape_ != RowShape::as_written) {
      return true;
    }
    std::size_t filled = cells.size();
    while (filled > 0 && !has_text(cells[filled - 1])) {
      --filled;
    }
    if (!width_) {
      width_ = cells.size();
      return true;
    }
    return filled <= *width_ && (cells.size() >= *width_ || filled == cells.size());
  }

  void line(std::span<const RawCell> cells, std::int64_t n) {
    if (std::none_of(cells.begin(), cells.end(), has_text)) {
      return;
    }
    if (!fits(cells)) {
      std::string text = "Row " + std::to_string(n) + ": the line has " + std::to_string(cells.size()) +
                         " fields but the others have " + std::to_string(*width_) +
                         ", so its values cannot be told apart (a separator inside a value without quotes?); "
                         "it was not imported.";
      unread(text);
      stats_.errors.push_back(std::move(text));
      return;
    }
    const bank_import::LineReading read = bank_import::read_line(layout_, cells);
    for (const auto& problem : read.problems) {
      warn(n, {}, {}, std::nullopt, problem + (read.amount ? "." : "; the line was not imported."));
    }
    if (!read.amount && !read.problems.empty() && !read.skip) {
      unread("Row " + std::to_string(n) + ": " + read.problems.front() + "; the line was not imported.");
    }
    if (read.skip) {
      // As a line read by its known headings: a total that shows an amount is worth a word.
      const auto open = read.skip_note.find('(');
      if (read.skip_note.starts_with("a total or balance line") && open != std::string::npos &&
          read.skip_note.ends_with(")") && stats_.notes.size() < kKeptWarnings) {
        const bank_import::LayoutColumn* c = layout_.find(bank_import::Role::amount);
        const auto written = written_amount(cells);
        const auto amount = written
                                ? bank_import::read_amount_in(*written, c && c->number ? c->number->decimal_mark : 0)
                                : std::nullopt;
        if (amount) {
          const std::string label = read.skip_note.substr(open + 1, read.skip_note.size() - open - 2);
          stats_.notes.push_back("Row " + std::to_string(n) + ": " + label + " (" + amount->to_string() +
                                 ") is a total or balance line, not a movement; it was not imported.");
        }
      }
      return;
    }
    if (!read.amount) {
      return;
    }
    BankTransaction t;
    t.original_amount = read.amount->to_money();
    t.amount = t.original_amount->abs();
    if (has_more_than_cents(*read.amount)) {
      const std::string written = written_amount(cells).value_or(read.amount->to_string());
      warn(n, column_label(bank_import::Role::amount), written, t.original_amount->to_string(),
           "\"" + written + "\" has more than two decimals; it was stored rounded to " +
               t.original_amount->to_string() + ".");
    }
    t.value_date = read.value_date ? read.value_date : read.booking_date;
    t.transaction_date = read.booking_date;
    if (!read.reason.empty()) t.reason = read.reason;
    if (!read.type.empty()) t.movement_type = read.type;
    if (!read.comments.empty()) t.comments = read.comments;
    if (read.currency.empty()) {
      t.currency = "EUR";
    } else {
      CurrencyReading currency = read_currency(read.currency);
      if (read.currency_from_amount) {
        // A symbol on every amount: said once for the file, not on every line.
        if (currency.kind == CurrencyReading::Kind::guessed && symbols_told_.insert(read.currency).second) {
          stats_.notes.push_back("Amounts written with \"" + read.currency + "\" were stored in " + currency.code +
                                 ", as the file names no currency; correct them if the account is in another.");
        }
      } else if (currency.kind != CurrencyReading::Kind::exact) {
        warn(n, column_label(bank_import::Role::currency), read.currency, currency.code,
             "\"" + read.currency + "\" is not a currency code; it was stored as written.");
      }
      t.currency = std::move(currency.code);
    }
    t.import_batch = import_batch_;
    t.source_row = n;
    if (const auto outcome = movements_.store(t); outcome.repeats_this_file) {
      warn(n, column_label(bank_import::Role::amount), t.original_amount->to_string(), std::nullopt,
           "the line " + repeat_warning(outcome, "row"));
    }
  }

  Session& session_;
  BankImportStats& stats_;
  std::string import_batch_;
  const bank_import::StatementLayout& layout_;
  RowShape shape_;
  MovementStore movements_;
  std::optional<std::size_t> width_;
  std::optional<std::string> aborted_;
  std::int64_t unread_ = 0;
  std::vector<std::string> unread_texts_;
  std::set<std::string> symbols_told_;
};

// The first movements of a statement as its layout reads them, for the user to check.
LayoutPreview layout_preview(const fs::path& filepath, const bank_import::StatementLayout& layout) {
  constexpr std::size_t kShownLines = kPreviewLines;
  LayoutPreview preview;
  preview.understood = layout.understood;
  preview.doubts = layout.doubts;
  preview.signature = layout.signature;
  read_statement_rows(filepath, [&](std::uint32_t index, std::span<const RawCell> cells) {
    if (layout.heading_row && index <= *layout.heading_row) {
      return true;
    }
    const bank_import::LineReading read = bank_import::read_line(layout, cells);
    const std::string row = "Row " + std::to_string(static_cast<std::int64_t>(index) + 1) + ": ";
    for (const auto& problem : read.problems) {
      if (preview.problems.size() < kShownLines) {
        preview.problems.push_back(row + problem);
      }
    }
    if (!read.skip && read.amount) {
      PreviewLine line;
      line.row = static_cast<std::int64_t>(index) + 1;
      const auto date = read.value_date ? read.value_date : read.booking_date;
      if (date) line.date = date->iso();
      line.amount = read.amount->to_money().to_string();
      line.reason = utf8_excerpt(read.reason, 120);
      preview.lines.push_back(std::move(line));
    }
    return preview.lines.size() < kShownLines;
  });
  return preview;
}

// Commits the import and archives a copy of the statement; what could not be done is said in
// `stats`, which holds nothing of a failed commit.
BankImportStats& commit_and_archive(Session& session, BankImportStats& stats, const fs::path& filepath,
                                    const std::string& statement_name, const std::string& import_batch, int number,
                                    const std::optional<fs::path>& storage_folder) {
  try {
    session.commit();
  } catch (const std::exception& e) {
    // Nothing was stored, so nothing is reported as imported either.
    session.rollback();
    stats = BankImportStats{};
    stats.errors.push_back(std::string("DB commit failed: ") + e.what());
    return stats;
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

// What a user confirms when some lines of a file cannot be read: these very problems of this
// very file, so that a confirmation given for one file stores no other.
std::string confirmation_signature(std::string_view kind, const std::vector<std::string>& problems,
                                   std::int64_t problem_count) {
  std::uint64_t h = 1469598103934665603ULL;
  auto mix = [&h](std::string_view text) {
    for (const char c : text) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ULL;
    }
    h ^= 0xFF;
    h *= 1099511628211ULL;
  };
  mix(kind);
  mix(std::to_string(problem_count));
  for (const auto& p : problems) mix(p);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// A statement in a bank's own format: it says what each value is, so no template or heading
// detection takes part, and a template picked for the upload is not used.
BankImportStats import_structured(Session& session, const fs::path& filepath, StatementFormat format,
                                  const std::optional<fs::path>& storage_folder, bool template_chosen,
                                  const std::string& statement_name, const std::string& confirmed) {
  BankImportStats stats;
  stats.format = std::string(statement_format_name(format));
  session.write();
  const auto [import_batch, number] = free_statement_name(session, statement_name, storage_folder);
  StructuredImport import(session, stats, import_batch);
  const StatementReadResult read =
      read_structured_statement(format, filepath, [&import](const StatementEntry& e) { return import.entry(e); });
  auto give_up = [&](std::string message, bool whole_file) {
    session.rollback();
    BankImportStats failed;
    failed.format = stats.format;
    if (whole_file) {
      failed.failure = std::move(message);
    } else {
      failed.errors.push_back(std::move(message));
    }
    return failed;
  };
  if (import.aborted()) {
    return give_up("DB commit failed: " + *import.aborted(), false);
  }
  if (read.failure) {
    return give_up("The " + stats.format + " file could not be read: " + *read.failure, true);
  }
  // Parts that could not be read: the readable ones are stored only once the user has seen which
  // are left out.
  if (read.problem_count > 0) {
    const std::string signature = confirmation_signature(stats.format, read.problems, read.problem_count);
    if (confirmed != signature) {
      session.rollback();
      BankImportStats asked;
      asked.format = stats.format;
      LayoutPreview preview;
      const std::string article = stats.format.starts_with("MT") || stats.format.starts_with("OFX") ? "an " : "a ";
      preview.understood.push_back("Read as " + article + stats.format + " file.");
      preview.doubts.push_back(
          std::to_string(read.problem_count) +
          (read.problem_count == 1 ? " part of the file could not be read" : " parts of the file could not be read") +
          " (listed below); the movements that could be read are imported only if you confirm.");
      preview.signature = signature;
      preview.lines = import.first_lines();
      preview.problems = read.problems;
      asked.layout_preview = std::move(preview);
      return asked;
    }
  }
  for (const auto& problem : read.problems) {
    stats.errors.push_back(problem);
  }
  if (read.problem_count > static_cast<std::int64_t>(read.problems.size())) {
    stats.errors.push_back(std::to_string(read.problem_count - static_cast<std::int64_t>(read.problems.size())) +
                           " more parts of the file could not be read.");
  }
  // "an MT940 file", "an OFX file", "a Norma 43 file": as the names are spoken.
  const std::string article = stats.format.starts_with("MT") || stats.format.starts_with("OFX") ? "an " : "a ";
  stats.notes.push_back("Read as " + article + stats.format + " file.");
  if (template_chosen) {
    stats.notes.push_back("The bank template was not used: " + article + stats.format +
                          " file says what each value is.");
  }
  for (const auto& n : read.notes) {
    stats.notes.push_back(n);
  }
  if (import.zero_amounts() > 0) {
    stats.notes.push_back(
        std::to_string(import.zero_amounts()) +
        (import.zero_amounts() == 1 ? " entry of zero amount moves" : " entries of zero amount move") +
        " no money and " + (import.zero_amounts() == 1 ? "was" : "were") + " not imported.");
  }
  if (read.entries == 0) {
    stats.notes.push_back("The file holds no movements.");
  }
  return commit_and_archive(session, stats, filepath, statement_name, import_batch, number, storage_folder);
}

// A table that its known headings do not describe: read by the layout told from its own rows,
// after the user has confirmed it when it rests on a guess.
BankImportStats import_by_layout(Session& session, const fs::path& filepath,
                                 const std::optional<fs::path>& storage_folder, const std::string& statement_name,
                                 const std::string& confirmed_layout, RowShape shape,
                                 std::optional<bank_import::StatementLayout> surveyed) {
  BankImportStats stats;
  if (!surveyed) {
    bank_import::LayoutAnalyser analyser;
    const auto read = read_statement_rows(filepath, [&analyser](std::uint32_t index, std::span<const RawCell> cells) {
      analyser.row(index, cells);
      return true;
    });
    if (!read) {
      stats.errors.push_back("Could not read file: " + read.error().message);
      return stats;
    }
    surveyed = analyser.finish();
  }
  const bank_import::StatementLayout& layout = *surveyed;
  if (layout.not_a_statement) {
    stats.failure = layout.refusal;
    return stats;
  }
  if (!layout.usable) {
    stats.errors.push_back(kNoHeaders);
    if (!layout.refusal.empty()) {
      stats.notes.push_back("Read without a template: " + layout.refusal);
    }
    return stats;
  }
  if (layout.needs_confirmation() && confirmed_layout != layout.signature) {
    stats.layout_preview = layout_preview(filepath, layout);
    return stats;
  }
  session.write();
  const auto [import_batch, number] = free_statement_name(session, statement_name, storage_folder);
  LayoutImport import(session, stats, import_batch, layout, shape);
  const auto read = read_statement_rows(
      filepath, [&import](std::uint32_t index, std::span<const RawCell> cells) { return import.row(index, cells); });
  auto give_up = [&](std::string message) {
    session.rollback();
    BankImportStats failed;
    failed.errors.push_back(std::move(message));
    return failed;
  };
  if (import.aborted()) {
    return give_up("DB commit failed: " + *import.aborted());
  }
  if (!read) {
    return give_up("Could not read file: " + read.error().message);
  }
  // Lines that could not be read: the others are stored only once the user has seen which are
  // left out, unless the layout itself was confirmed already.
  if (import.unread_lines() > 0 && confirmed_layout != layout.signature) {
    session.rollback();
    BankImportStats asked;
    LayoutPreview preview = layout_preview(filepath, layout);
    preview.doubts.push_back(std::to_string(import.unread_lines()) +
                             (import.unread_lines() == 1 ? " line could not be read" : " lines could not be read") +
                             " (the first are listed below); the others are imported only if you confirm.");
    preview.problems = import.unread_texts();
    asked.layout_preview = std::move(preview);
    return asked;
  }
  stats.layout_understood = layout.understood;
  return commit_and_archive(session, stats, filepath, statement_name, import_batch, number, storage_folder);
}

// The template's headings by column, to name its columns in warnings.
std::vector<std::string> stored_headings(const BankTemplate& tmpl) {
  std::vector<std::string> out;
  const auto stored = nlohmann::json::parse(tmpl.original_headers.value_or(""), nullptr, false);
  if (stored.is_array()) {
    for (const auto& h : stored) {
      out.push_back(h.is_string() ? trim(h.get<std::string>()) : std::string());
    }
  }
  return out;
}

RowShape row_shape(const fs::path& filepath) {
  return upload_extension(filepath.filename().string()) == ".csv" ? RowShape::as_written
                                                                  : RowShape::trailing_cells_left_off;
}

// A table read by a template whose options say more than its columns: its lines are read by the
// layout the template describes, under the same heading check as a template without options.
BankImportStats import_by_template_layout(Session& session, const fs::path& filepath,
                                          const std::optional<fs::path>& storage_folder,
                                          const std::string& statement_name, const ColumnMap& map,
                                          std::int64_t header_row, const TemplateOptions& options,
                                          const std::vector<std::string>& headings,
                                          const std::optional<HeadingCheck>& check, RowShape shape) {
  BankImportStats stats;
  const bank_import::StatementLayout layout = template_layout(map, header_row, options, headings);
  session.write();
  const auto [import_batch, number] = free_statement_name(session, statement_name, storage_folder);
  LayoutImport import(session, stats, import_batch, layout, shape);
  std::vector<RawCell> signed_cells;
  const RawRowSink to_import = [&](std::uint32_t index, std::span<const RawCell> cells) {
    if (!options.debit_values.empty()) {
      signed_cells.assign(cells.begin(), cells.end());
      apply_sign_values(options, signed_cells);
      cells = signed_cells;
    }
    return import.row(index, cells);
  };
  FooterHold footer(static_cast<std::size_t>(options.skip_footer_lines));
  std::int64_t rows = 0;
  std::optional<TemplateMismatch> mismatch;
  const auto read = read_statement_rows(filepath, [&](std::uint32_t index, std::span<const RawCell> cells) {
    rows = static_cast<std::int64_t>(index) + 1;
    if (check && layout.heading_row && index == *layout.heading_row) {
      const std::vector<std::string> found = heading_texts(cells);
      if (!same_headings(check->expected, found)) {
        mismatch = TemplateMismatch{check->template_id, check->template_name, shown_headings(check->expected),
                                    shown_headings(found)};
        return false;
      }
    }
    return footer.row(index, cells, to_import);
  });
  auto give_up = [&](std::string message) {
    session.rollback();
    BankImportStats failed;
    failed.errors.push_back(std::move(message));
    return failed;
  };
  if (mismatch) {
    session.rollback();
    BankImportStats refused;
    refused.template_mismatch = std::move(mismatch);
    return refused;
  }
  if (import.aborted()) {
    return give_up("DB commit failed: " + *import.aborted());
  }
  if (!read) {
    return give_up("Could not read file: " + read.error().message);
  }
  if (layout.heading_row && rows <= *layout.heading_row) {
    return give_up("The template's heading row (row " + std::to_string(*layout.heading_row + 1) +
                   ") lies beyond the end of the statement, which has " + std::to_string(rows) + " rows.");
  }
  if (footer.held() > 0) {
    stats.notes.push_back("The last " + std::to_string(footer.held()) +
                          (footer.held() == 1 ? " line is" : " lines are") +
                          " the file's footer, as the template says; not imported.");
  }
  return commit_and_archive(session, stats, filepath, statement_name, import_batch, number, storage_folder);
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

BankImportStats import_bank_file(Session& session, const fs::path& filepath,
                                 const std::optional<fs::path>& storage_folder, std::optional<std::int64_t> template_id,
                                 const std::string& statement_name, TemplateHeadings headings,
                                 const std::string& confirmed_layout) {
  if (const auto format = statement_format_of_file(filepath)) {
    return import_structured(session, filepath, *format, storage_folder, template_id && *template_id != 0,
                             statement_name, confirmed_layout);
  }
  BankImportStats stats;
  if (upload_extension(filepath.filename().string()) == ".zip") {
    stats.failure =
        "The zip file holds no CAMT statement. Upload the bank's statement file itself (CAMT, Norma 43, OFX, MT940, "
        "QIF, or a spreadsheet or CSV export).";
    return stats;
  }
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
    const auto options = template_map ? parse_template_options(tmpl->options, why) : std::nullopt;
    if (!template_map || !options) {
      stats.failure = "Bank template \"" + tmpl->name + "\" cannot be used: " + why + ".";
      return stats;
    }
    if (!names_an_amount(*template_map, *options)) {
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
      if (!expected.empty() && !options->no_heading_row) {
        check = HeadingCheck{tmpl->id, tmpl->name, std::move(expected)};
      }
    }
    if (options->any()) {
      return import_by_template_layout(session, filepath, storage_folder, statement_name, *template_map,
                                       tmpl->header_row.value_or(0), *options, stored_headings(*tmpl), check,
                                       row_shape(filepath));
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
  // The layout told from the rows is surveyed in the same pass until known headings are found
  // that read the file on their own: a file they do not describe is then read twice, not three times.
  bank_import::LayoutAnalyser analyser;
  bool importing = true;
  bool surveying = !template_map;
  const auto read = read_statement_rows(filepath, [&](std::uint32_t index, std::span<const RawCell> cells) {
    if (importing) {
      importing = import.row(index, cells);
      if (!importing && (import.aborted() || stats.template_mismatch)) {
        return false;
      }
    }
    if (surveying) {
      if (importing && import.header() && !import.incomplete()) {
        surveying = false;
      } else {
        analyser.row(index, cells);
      }
    }
    return importing || surveying;
  });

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
  if (!template_map && (!import.header() || import.incomplete() || import.guessed())) {
    // Nothing was stored: the lines before a heading row are not read.
    session.rollback();
    std::optional<bank_import::StatementLayout> surveyed;
    if (surveying) {
      surveyed = analyser.finish();
    }
    return import_by_layout(session, filepath, storage_folder, statement_name, confirmed_layout, shape,
                            std::move(surveyed));
  }
  if (!import.header()) {
    return give_up(kNoHeaders);
  }
  if (template_map && import.rows() <= header_row) {
    return give_up("The template's heading row (row " + std::to_string(header_row + 1) +
                   ") lies beyond the end of the statement, which has " + std::to_string(import.rows()) + " rows.");
  }
  import.finish();
  return commit_and_archive(session, stats, filepath, statement_name, import_batch, number, storage_folder);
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
                                                  TemplateHeadings headings, const std::string& confirmed_layout) {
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
    const BankImportStats stats =
        import_bank_file(session, temp.path(), storage, template_id, to_valid_utf8(upload_base_name(file.filename)),
                         headings, confirmed_layout);
    if (stats.failure) {
      fail(*stats.failure);
      return result;
    }
    if (!stats.format.empty()) {
      result["format"] = stats.format;
    }
    if (stats.layout_preview) {
      const LayoutPreview& p = *stats.layout_preview;
      result["status"] = "preview";
      result["message"] = "Nothing was imported yet: check how the file was read, then import it.";
      nlohmann::ordered_json lines = nlohmann::ordered_json::array();
      for (const PreviewLine& line : p.lines) {
        lines.push_back({{"row", line.row},
                         {"date", line.date ? nlohmann::ordered_json(*line.date) : nlohmann::ordered_json(nullptr)},
                         {"amount", line.amount},
                         {"reason", to_valid_utf8(line.reason)}});
      }
      result["layout"] = {{"understood", texts_json(p.understood, p.understood.size())},
                          {"doubts", texts_json(p.doubts, p.doubts.size())},
                          {"signature", p.signature},
                          {"lines", std::move(lines)},
                          {"problems", texts_json(p.problems, p.problems.size())}};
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
    result["message"] = std::to_string(stats.created) + (stats.created == 1 ? " movement" : " movements") +
                        " imported, " + std::to_string(stats.skipped) +
                        (stats.skipped == 1 ? " duplicate" : " duplicates") + " skipped.";
    if (stats.created > 0) {
      result["import_batch"] = to_valid_utf8(stats.import_batch);
    }
    if (stats.archived_to) {
      result["archived_to"] = to_valid_utf8(*stats.archived_to);
    }
    if (!stats.layout_understood.empty()) {
      result["layout"] = {{"understood", texts_json(stats.layout_understood, stats.layout_understood.size())}};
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
