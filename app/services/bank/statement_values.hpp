#pragma once
// The statement import's readers of cell values that its files share: dates in their day-first
// and month-first forms, signed amounts with a decimal point or a decimal comma, and the ASCII
// character classes they rest on. A reading says what it had to guess, so that the import can
// warn where the user sees it; none of them logs. The readers that callers use (_parse_date,
// _parse_amount, read_currency) are declared in bank_importer.hpp. Stateless and thread-safe.
#include <optional>
#include <string_view>

#include "app/formats/spreadsheet.hpp"
#include "app/models/date.hpp"
#include "app/models/money.hpp"

namespace fenra::bank_import {

// ASCII digits and letters: no byte of a longer UTF-8 character is either.
bool digit(char c);
bool ascii_letter(char c);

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

// A column that the line does not reach is passed as nullptr and reads as an empty cell.
DateCell read_date_cell(const RawCell* cell);

// The signed amount of a text, and whether a comma was dropped as a thousands separator where it
// may as well have been a decimal comma: one that does not stand before three digits ("12,5"
// reads as 125), or the only comma of an amount without a point ("-1,005" reads as -1005). A
// guess the user must see.
struct AmountReading {
  std::optional<Decimal> value;
  bool odd_comma_dropped = false;
  bool had_text = false;
};

AmountReading read_amount_text(std::string_view original);

// Whether storing the amount in cents rounds it: a digit other than 0 after the second decimal.
bool has_more_than_cents(const Decimal& d);

}  // namespace fenra::bank_import
