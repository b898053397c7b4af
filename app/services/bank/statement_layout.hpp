#pragma once
// The layout of a statement table told from its own rows, without a template: which row holds
// the headings (if any), what each column holds, in which order its dates are written, which
// decimal mark its amounts use and how a line's amount gets its sign. The layout says in
// sentences what it understood and what it had to guess, so that the user can confirm it before
// anything is stored; read_line then reads one line by it.
//
// The analyser is streamed: it keeps the first kKeptRows rows and per-column counts of the rest,
// so its memory does not grow with the statement. Nothing here logs or throws for what a file
// holds. A layout, once made, is plain data: read_line may be called from several threads at once.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/formats/spreadsheet.hpp"
#include "app/models/date.hpp"
#include "app/models/money.hpp"

namespace fenra::bank_import {

// What a column holds. `balance` is the running balance ("Saldo", "Kontostand", "available"): it
// is never read as a movement's amount.
enum class Role : std::uint8_t {
  value_date,
  booking_date,
  amount,
  debit,
  credit,
  sign,
  type,
  reason,
  currency,
  balance,
  comments,
};
std::string_view role_name(Role role);

enum class DateOrder : std::uint8_t { day_first, month_first, year_first };

// Why a column's dates are read in their order: a value that only one order reads as a day
// (13/01/2024), the form itself (ISO, a month name, dotted dates), the headings' language, another
// date column of the file, or nothing at all (the user must say).
enum class Decision : std::uint8_t { by_value, by_form, by_language, by_other_column, undecided };

struct DateFormat {
  DateOrder order = DateOrder::day_first;
  Decision decision = Decision::undecided;
  std::string evidence;  // the value that decided, as written
};

// The decimal mark of a money column: decided by a value that only one mark reads ("1.234,56",
// "12,5", "1,234.56", "12.5"), taken from another money column of the file, or undecided (values
// such as "1,234" alone): then the import's older rule reads the column.
struct NumberFormat {
  char decimal_mark = 0;  // '.' or ','; 0 when undecided
  Decision decision = Decision::undecided;
  std::string evidence;
};

struct LayoutColumn {
  std::int64_t column = 0;  // counted from 0 (column A)
  Role role = Role::reason;
  std::string heading;                 // as in the file, or empty in a file without headings
  std::optional<DateFormat> date;      // date columns
  std::optional<NumberFormat> number;  // amount, debit, credit and balance columns
};

// How a line's amount gets its sign: as the file writes it; from two columns (money out in the
// debit column, money in in the credit column, whatever sign the file gives either); from a
// column of D/C-style marks; from a type column whose values say debit or credit; or the
// opposite of the file's, for card exports that write a charge as a positive amount.
enum class SignRule : std::uint8_t { as_written, debit_credit, sign_column, type_column, inverted };

struct StatementLayout {
  // Whether the file's lines can be read by this layout: a date column and an amount (or debit and
  // credit columns) were found. When false, `refusal` says why and nothing should be imported.
  bool usable = false;
  std::string refusal;
  // The file is recognised as something other than a statement: `refusal` is the whole answer.
  bool not_a_statement = false;

  std::optional<std::uint32_t> heading_row;  // nothing for a file without headings
  // The existing heading detection (the known Spanish and English headings) found the heading row
  // and a date and amount column on its own.
  bool found_by_known_headings = false;
  std::vector<LayoutColumn> columns;  // in column order
  SignRule sign = SignRule::as_written;

  std::vector<std::string> understood;  // sentences for the user, one per column and rule
  std::vector<std::string> doubts;      // what was guessed and must be confirmed

  // Short and stable: equal for two files whose headings, roles, formats and sign rule are equal,
  // so that the user's confirmation of one can be applied to the next statement of the same bank.
  std::string signature;

  // The heading row's cells, compared as headings, to pass over a heading row repeated in the file.
  std::vector<std::string> heading_keys;

  // Whether the reading rests on a guess the user must confirm: a doubt, or no heading row to say
  // what the columns are. Headings in another language whose columns' values decide their formats
  // are no guess.
  bool needs_confirmation() const { return !usable || !doubts.empty() || !heading_row; }
  const LayoutColumn* find(Role role) const;
};

// Fed with every row of a file in order (as read_statement_rows delivers them), then asked once
// for the layout. Keeps at most kKeptRows rows (each cut to kMaxColumns cells of at most
// kMaxCellBytes) plus fixed-size counts per column. Not thread-safe; one per file.
class LayoutAnalyser {
 public:
  static constexpr std::size_t kKeptRows = 200;
  static constexpr std::size_t kMaxColumns = 128;
  static constexpr std::size_t kMaxCellBytes = 512;
  // The heading row is looked for among the first rows only: metadata lines above it are few.
  static constexpr std::size_t kHeadingSearchRows = 50;

  LayoutAnalyser();
  ~LayoutAnalyser();
  LayoutAnalyser(const LayoutAnalyser&) = delete;
  LayoutAnalyser& operator=(const LayoutAnalyser&) = delete;

  void row(std::uint32_t index, std::span<const RawCell> cells);
  StatementLayout finish();

  struct ColumnCounts;

 private:
  struct KeptRow {
    std::uint32_t index;
    std::vector<RawCell> cells;
  };
  std::vector<KeptRow> kept_;
  std::vector<ColumnCounts> tail_;  // counts of the rows after the kept ones
};

// One line read by a layout. The amount is signed: negative is money out.
struct LineReading {
  std::optional<Date> value_date;
  std::optional<Date> booking_date;
  std::optional<Decimal> amount;
  std::optional<Decimal> balance;
  std::string reason;  // the layout's text columns joined with " · ", empty and repeated parts left out
  std::string type;
  std::string currency;  // as written
  // No currency column says it: `currency` is the symbol or code the amount was written with.
  bool currency_from_amount = false;
  std::string comments;
  // A blank line, the heading row repeated, a total or balance line, or a line without any amount:
  // not a movement. `skip_note` says which.
  bool skip = false;
  std::string skip_note;
  // Cells that hold text the layout cannot read: `column E "Betrag": "12X" is not an amount`.
  std::vector<std::string> problems;
};

// Reads one line by a usable layout; the heading row itself and the rows above it are the
// caller's to leave out. Never throws for what the cells hold.
LineReading read_line(const StatementLayout& layout, std::span<const RawCell> cells);

// The amount of a cell written in the given decimal mark ('.' or ','; 0 for the older rule of
// read_amount_text): currency symbols and codes before or after, group marks ('.', ',', '\'',
// blanks, U+00A0, U+202F), a leading "+" or "-", parentheses and a trailing "-" for negatives.
// Nothing when the text is no amount in that mark.
std::optional<Decimal> read_amount_in(std::string_view text, char decimal_mark);

// The day of a cell in the given order: numeric forms with "/", "-", "." or blanks, two- or
// four-digit years, month names and abbreviations in Spanish, Catalan, English, German, French,
// Italian, Dutch and Portuguese, ISO days, a time of day after the date cut off. Nothing when
// the text is no date, or only a date in another order.
std::optional<Date> read_date_in(std::string_view text, DateOrder order);

// A heading row's cells as a layout compares them to pass over the row where the file repeats it.
std::vector<std::string> heading_keys_of(std::span<const std::string> headings);

// Why a heading row is that of an export which lists orders or card payments taken rather than a
// bank account's movements (a shop's order history, a payment processor's charges): several
// columns no bank statement has. Such a file would be read as money the account never moved, so
// it is refused with this sentence; nothing for any other row.
std::optional<std::string> not_a_statement(std::span<const RawCell> headings);

}  // namespace fenra::bank_import
