/*
 * Reads the first sheet of a workbook, or a CSV file, as rows of typed cells or of plain text. The
 * file's first bytes choose the XLSX or XLS reader, which pushes rows into a sink; the raw
 * variants wrap that sink to turn each cell into text, and the table variants collect the rows
 * under a memory budget. A sink stops the reading by returning false. The helpers in
 * sheet_internal decide from a number format whether a serial number is a date or a time, convert
 * it, parse ISO dates and put rows in order.
 */
#include "app/formats/spreadsheet.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "app/formats/spreadsheet_internal.hpp"

namespace fenra {

namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// With `allow_over_day` the hours run on past 24: 90,061,000 ms gives "25:01:01", and "01:01:01"
// without it. Milliseconds are printed only when they are not zero.
std::string clock_text(std::int64_t ms, bool allow_over_day) {
  const bool negative = ms < 0;
  if (negative) {
    ms = -ms;
  }
  std::int64_t hours = ms / 3'600'000;
  if (!allow_over_day) {
    hours %= 24;
  }
  const std::int64_t minutes = ms / 60'000 % 60;
  const std::int64_t seconds = ms / 1000 % 60;
  const std::int64_t millis = ms % 1000;
  char buf[48];
  if (millis != 0) {
    std::snprintf(buf, sizeof buf, "%s%02lld:%02lld:%02lld.%03lld", negative ? "-" : "", static_cast<long long>(hours),
                  static_cast<long long>(minutes), static_cast<long long>(seconds), static_cast<long long>(millis));
  } else {
    std::snprintf(buf, sizeof buf, "%s%02lld:%02lld:%02lld", negative ? "-" : "", static_cast<long long>(hours),
                  static_cast<long long>(minutes), static_cast<long long>(seconds));
  }
  return buf;
}

// Cell::text() returns a reference, so its fallback has to be an object that outlives the call.
const std::string kEmpty;

}  // namespace

// NaN is what number() answers for a cell that holds no number, so it is never stored as a number;
// a default cell takes its place.
Cell Cell::of_number(double value) {
  if (std::isnan(value)) {
    return Cell();
  }
  return Cell(CellKind::number, value);
}

// Like the other accessors, answers a neutral value instead of throwing when the cell holds
// another type, so callers such as the memory count can ask any cell.
const std::string& Cell::text() const {
  if (const auto* s = std::get_if<std::string>(&value_)) {
    return *s;
  }
  return kEmpty;
}
double Cell::number() const {
  if (const auto* d = std::get_if<double>(&value_)) {
    return *d;
  }
  return std::nan("");
}
bool Cell::boolean() const {
  if (const auto* b = std::get_if<bool>(&value_)) {
    return *b;
  }
  return false;
}
// A cell with date and time gives its date and drops the time; date_time() goes the other way and
// puts a plain date at midnight.
Date Cell::date() const {
  if (const auto* d = std::get_if<Date>(&value_)) {
    return *d;
  }
  if (const auto* dt = std::get_if<DateTime>(&value_)) {
    return dt->date;
  }
  return Date();
}
DateTime Cell::date_time() const {
  if (const auto* dt = std::get_if<DateTime>(&value_)) {
    return *dt;
  }
  if (const auto* d = std::get_if<Date>(&value_)) {
    return DateTime{*d, 0};
  }
  return DateTime{};
}
TimeOfDay Cell::time() const {
  if (const auto* t = std::get_if<TimeOfDay>(&value_)) {
    return *t;
  }
  return TimeOfDay{};
}

// A date_time shows a clock within its day, whereas a time may be a duration and keeps hours past
// 24.
std::string Cell::to_text() const {
  switch (kind_) {
    case CellKind::missing:
      return {};
    case CellKind::text:
    case CellKind::error:
      return text();
    case CellKind::number:
      return shortest_number_text(number());
    case CellKind::boolean:
      return boolean() ? "TRUE" : "FALSE";
    case CellKind::date:
      return date().iso();
    case CellKind::date_time: {
      const DateTime dt = date_time();
      return dt.date.iso() + " " + clock_text(dt.millisecond_of_day, false);
    }
    case CellKind::time:
      return clock_text(time().milliseconds, true);
  }
  return {};
}

std::string shortest_number_text(double value) {
  if (std::isnan(value)) {
    return "nan";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  // Also catches negative zero, which would otherwise keep its sign.
  if (value == 0) {
    return "0";
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) {
    return "nan";
  }
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const bool negative = sci.front() == '-';
  if (negative) {
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') {
      digits += c;
    }
  }
  int exponent = 0;
  // from_chars accepts a minus but not a plus, so the plus is stepped over.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  std::string out = negative ? "-" : "";
  const int n = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent < 16) {
    if (exponent >= 0) {
      // A whole number: 1200 has the digits 12 and exponent 3, so 3 - 1 = 2 zeros are appended.
      if (n - 1 <= exponent) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
      } else {
        const auto point = static_cast<std::size_t>(exponent) + 1;
        out += digits.substr(0, point);
        out += '.';
        out += digits.substr(point);
      }
    } else {
      out += "0.";
      // 0.00012 has exponent -4, so three zeros come before the digits 12.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (n > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char exp_buf[16];
  std::snprintf(exp_buf, sizeof exp_buf, "E%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out += exp_buf;
  return out;
}

namespace sheet_internal {

FormatClass classify_builtin_format(int id) {
  if (id >= 14 && id <= 17) {
    return FormatClass::date;
  }
  if (id == 22) {
    return FormatClass::date_time;
  }
  if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47)) {
    return FormatClass::time;
  }
  return FormatClass::number;
}

namespace {

// `word` must be in lower case, since only `text` is folded. `pos` must not be past the end of
// `text`, or the unsigned subtraction wraps.
bool starts_with_ci(std::string_view text, std::size_t pos, std::string_view word) {
  if (text.size() - pos < word.size()) {
    return false;
  }
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[pos + i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != word[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Scans the first section for date and time letters, skipping whatever is literal. "yyyy-mm-dd"
// gives date, "mm:ss" time, "d/m/yy h:mm" date_time and "0.00" number.
FormatClass classify_format_code(std::string_view code) {
  bool date = false;
  bool time = false;
  bool month_or_minute = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';') {
      break;  // later sections are for negatives, zero and text
    }
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      if (close == std::string_view::npos) {
        break;
      }
      // Resumes after the closing quote, so letters in quoted text do not count as codes.
      i = close;
      continue;
    }
    if (c == '\\' || c == '_' || c == '*') {
      ++i;  // escaped character, padding or fill: the next character is literal
      continue;
    }
    if (c == '[') {
      const std::size_t close = code.find(']', i + 1);
      if (close == std::string_view::npos) {
        break;
      }
      const std::string_view inside = code.substr(i + 1, close - i - 1);
      // Elapsed-time codes; everything else in brackets is colour, locale or condition.
      if (!inside.empty() && inside.find_first_not_of(inside[0]) == std::string_view::npos &&
          (inside[0] == 'h' || inside[0] == 'H' || inside[0] == 'm' || inside[0] == 'M' || inside[0] == 's' ||
           inside[0] == 'S')) {
        time = true;
      }
      i = close;
      continue;
    }
    if (starts_with_ci(code, i, "general")) {
      // Six here and one from the loop step over the seven letters; the two cases below count the
      // same way.
      i += 6;
      continue;
    }
    if (starts_with_ci(code, i, "am/pm")) {
      time = true;
      i += 4;
      continue;
    }
    if (starts_with_ci(code, i, "a/p")) {
      time = true;
      i += 2;
      continue;
    }
    switch (c) {
      case 'd':
      case 'D':
      case 'y':
      case 'Y':
        date = true;
        break;
      case 'h':
      case 'H':
      case 's':
      case 'S':
        time = true;
        break;
      case 'm':
      case 'M':
        month_or_minute = true;
        break;
      default:
        break;
    }
  }
  // An "m" means minutes only beside another time code. Alone, as in "mmm", it is a month, and
  // this can be settled only once the section has been scanned.
  if (month_or_minute && !time) {
    date = true;
  }
  if (date) {
    return time ? FormatClass::date_time : FormatClass::date;
  }
  return time ? FormatClass::time : FormatClass::number;
}

Cell serial_to_cell(double serial, bool date1904, FormatClass cls) {
  if (!std::isfinite(serial) || serial < 0 || serial > 2'958'466.0) {
    return Cell::of_number(serial);
  }
  // Rounded before the day is split off, so a serial just below midnight carries into the next day
  // instead of leaving a time of day of 24 hours.
  const auto ms = static_cast<std::int64_t>(std::llround(serial * static_cast<double>(kMsPerDay)));
  // Comes before the split into days, so that a duration keeps its whole length: 1.5 is 36 hours,
  // not noon.
  if (cls == FormatClass::time) {
    return Cell::of_time(TimeOfDay{ms});
  }
  const std::int64_t days = ms / kMsPerDay;
  const auto ms_of_day = static_cast<std::int32_t>(ms % kMsPerDay);
  std::int64_t epoch_days;  // days since 1970-01-01 of serial day 0
  // The 1904 system has no gap to correct, and its serial 0 is a real day.
  if (date1904) {
    epoch_days = -24107;  // 1904-01-01
  } else if (days == 0) {
    // Serial 0 is no day in the 1900 system ("0 January 1900"): only its time of day is real.
    return Cell::of_time(TimeOfDay{ms});
  } else if (days < 61) {
    // Serial 60, the day that never was, comes out as 1 March 1900, the same as serial 61.
    epoch_days = -25568;  // 1899-12-31, so serial 1 is 1 January 1900
  } else {
    epoch_days = -25569;  // 1899-12-30: past the fictitious 29 February 1900
  }
  const Date day = Date::from_days(epoch_days + days);
  // The bound at the top fits the 1900 system; with the later 1904 start, serials below it can
  // still pass the year 9999.
  if (day.year() > 9999) {
    return Cell::of_number(serial);
  }
  if (cls == FormatClass::date) {
    return Cell::of_date(day);
  }
  return Cell::of_date_time(DateTime{day, ms_of_day});
}

namespace {

// Moves `pos` and sets `out` only when all `count` digits are there. `pos` must not be past the
// end of `text`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (text.size() - pos < count) {
    return false;
  }
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + (c - '0');
  }
  pos += count;
  out = v;
  return true;
}

// "HH:MM[:SS[.fff…]]" from pos to the end, as milliseconds.
std::optional<std::int64_t> read_clock(std::string_view text, std::size_t pos) {
  int h = 0, m = 0, s = 0, ms = 0;
  if (!read_digits(text, pos, 2, h) || pos >= text.size() || text[pos++] != ':' || !read_digits(text, pos, 2, m)) {
    return std::nullopt;
  }
  if (pos < text.size()) {
    if (text[pos++] != ':' || !read_digits(text, pos, 2, s)) {
      return std::nullopt;
    }
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      // Falls 100, 10, 1, 0, so ".5" is 500 ms and digits after the third are read but add
      // nothing.
      int scale = 100;
      const std::size_t start = pos;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        ms += (text[pos] - '0') * scale;
        scale /= 10;
        ++pos;
      }
      if (pos == start) {
        return std::nullopt;
      }
    }
    if (pos < text.size() && text[pos] == 'Z') {
      ++pos;
    }
  }
  // Everything must have been consumed, so trailing text is refused, as are 24:00 and a leap
  // second.
  if (pos != text.size() || h > 23 || m > 59 || s > 59) {
    return std::nullopt;
  }
  // "08:30:15.5" gives 30,615 seconds, so 30,615,500 ms.
  return ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

}  // namespace

std::optional<Cell> parse_iso_date_cell(std::string_view text) {
  std::size_t pos = 0;
  // A colon in third place tells a bare clock from a date, which has a digit of its year there.
  if (text.size() >= 3 && text[2] == ':') {
    if (auto clock = read_clock(text, 0)) {
      return Cell::of_time(TimeOfDay{*clock});
    }
    return std::nullopt;
  }
  int y = 0, mo = 0, d = 0;
  if (!read_digits(text, pos, 4, y) || pos >= text.size() || text[pos++] != '-' || !read_digits(text, pos, 2, mo) ||
      pos >= text.size() || text[pos++] != '-' || !read_digits(text, pos, 2, d)) {
    return std::nullopt;
  }
  const auto day = Date::from_ymd(y, mo, d);
  if (!day) {
    return std::nullopt;
  }
  if (pos == text.size()) {
    return Cell::of_date(*day);
  }
  // With a date in front, a "T" or a blank must be followed by a full clock; a date with anything
  // else after it is refused whole.
  if (text[pos] != 'T' && text[pos] != ' ') {
    return std::nullopt;
  }
  const auto clock = read_clock(text, pos + 1);
  if (!clock) {
    return std::nullopt;
  }
  return Cell::of_date_time(DateTime{*day, static_cast<std::int32_t>(*clock)});
}

// Gives the sink a gapless run of rows. When row 5 arrives while row 2 is next, rows 2, 3 and 4
// are delivered empty first. Trailing missing cells are removed from the caller's vector, and a
// row left with none is not delivered, so blank rows at the end of a sheet never reach the sink.
std::optional<SheetError> RowAssembler::add(std::uint32_t row_index, std::vector<Cell>& cells) {
  const SheetError stopped{SheetErrorKind::stopped, "reading was stopped"};
  while (!cells.empty() && cells.back().is_missing()) {
    cells.pop_back();
  }
  if (cells.empty()) {
    return std::nullopt;  // delivered later only if a filled row follows
  }
  cells_ += cells.size();
  // Checked before delivery, so the row that passes the limit does not reach the sink.
  if (cells_ > max_cells_) {
    return SheetError{SheetErrorKind::too_large, "the rows hold more than " + std::to_string(max_cells_) +
                                                     " cells (the empty ones before each row's last cell counted)"};
  }
  if (row_index < next_index_) {
    // Covers a repeated index too: a row 3 that arrives after row 5 is delivered as row 6.
    row_index = next_index_;  // out-of-order rows keep file order
  }
  for (; next_index_ < row_index; ++next_index_) {
    // Counted before the call, so a row at which the sink stops is included in delivered_.
    ++delivered_;
    if (!sink_(next_index_, {})) {
      return stopped;
    }
  }
  ++next_index_;
  ++delivered_;
  if (!sink_(row_index, cells)) {
    return stopped;
  }
  return std::nullopt;
}

}  // namespace sheet_internal

// Looks at no more than the first eight bytes. Any zip archive that starts with a local file
// header counts as XLSX here; whether it holds a workbook is for the reader to find out.
SheetResult<WorkbookFormat> detect_workbook_format(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return SheetError{SheetErrorKind::cannot_open, "the file cannot be opened"};
  }
  unsigned char head[8] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  // A short file sets the stream's fail state but still yields its bytes, so the count decides,
  // and each test below checks that it has enough.
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got == 0) {
    return SheetError{SheetErrorKind::not_a_workbook, "the file is empty"};
  }
  if (got >= 4 && head[0] == 'P' && head[1] == 'K' && head[2] == 3 && head[3] == 4) {
    return WorkbookFormat::xlsx;
  }
  static constexpr unsigned char kCfb[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (got == 8 && std::memcmp(head, kCfb, 8) == 0) {
    return WorkbookFormat::xls;
  }
  // BIFF2–4 worksheets are bare record streams starting with a BOF record.
  if (got >= 4 && head[0] == 0x09 && (head[1] == 0x00 || head[1] == 0x02 || head[1] == 0x04) && head[3] == 0x00) {
    return SheetError{SheetErrorKind::unsupported,
                      "the workbook is in a format older than Excel 97, which is not read"};
  }
  // Must follow the XLSX test, which has already taken the archives that begin with a file entry.
  if (got >= 4 && head[0] == 'P' && head[1] == 'K') {
    return SheetError{SheetErrorKind::not_a_workbook, "the file is an empty or split zip archive"};
  }
  return SheetError{SheetErrorKind::not_a_workbook, "the file is not an Excel workbook (neither XLSX nor XLS)"};
}

SheetResult<std::uint32_t> read_first_sheet(const std::string& path, const RowSink& sink, const ReadLimits& limits) {
  auto format = detect_workbook_format(path);
  if (!format) {
    return format.error();
  }
  // Only running out of memory becomes an error value; other exceptions pass through to the
  // caller.
  try {
    if (format.value() == WorkbookFormat::xlsx) {
      return sheet_internal::read_xlsx(path, sink, limits);
    }
    return sheet_internal::read_xls(path, sink, limits);
  } catch (const std::bad_alloc&) {
    return SheetError{SheetErrorKind::too_large, "the workbook needs more memory than is available"};
  }
}

namespace {

// Keeps a sheet held whole within ReadLimits::max_table_bytes.
class TableBudget {
 public:
  explicit TableBudget(const ReadLimits& limits) : limit_(limits.max_table_bytes) {}
  // False once the table has grown past the bound.
  bool add(std::uint64_t bytes) {
    used_ += bytes;
    // Stays set once raised, so the caller can ask after the reading ended why its sink said stop.
    exceeded_ = exceeded_ || used_ > limit_;
    return !exceeded_;
  }
  bool exceeded() const { return exceeded_; }
  SheetError error() const {
    return SheetError{SheetErrorKind::too_large,
                      "the sheet needs more than " + std::to_string(limit_ >> 20) + " MiB of memory"};
  }

 private:
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
  bool exceeded_ = false;
};

// Heap bytes of a string's text (what the short-string buffer cannot hold).
std::uint64_t heap_text(const std::string& s) {
  // An empty string's capacity is the size of the short-string buffer; anything larger lies on the
  // heap, with one byte more for the terminator.
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

}  // namespace

// Each row is stored first and then counted, so the table can pass the bound by its last row
// before the reading stops.
SheetResult<CellRows> read_first_sheet_rows(const std::string& path, const ReadLimits& limits) {
  CellRows rows;
  TableBudget budget(limits);
  auto result = read_first_sheet(
      path,
      [&](std::uint32_t, std::span<const Cell> cells) {
        auto& row = rows.emplace_back(cells.begin(), cells.end());
        std::uint64_t bytes = sizeof(row) + row.capacity() * sizeof(Cell);
        for (const Cell& cell : row) {
          // Cells that hold no text answer with the shared empty string and add nothing.
          bytes += heap_text(cell.text());
        }
        return budget.add(bytes);
      },
      limits);
  // Asked before `result`, because a sink that refuses a row makes the reader end with an error of
  // its own, which would hide the real reason.
  if (budget.exceeded()) {
    return budget.error();
  }
  if (!result) {
    return result.error();
  }
  return rows;
}

namespace {

bool has_csv_extension(const std::string& path) {
  // Setting bit 0x20 folds ASCII capitals, so ".CSV" matches as well.
  return path.size() >= 4 && (path[path.size() - 4] == '.') && (path[path.size() - 3] | 0x20) == 'c' &&
         (path[path.size() - 2] | 0x20) == 's' && (path[path.size() - 1] | 0x20) == 'v';
}

SheetResult<std::uint32_t> read_workbook_rows(const std::string& path, const RawRowSink& sink,
                                              const ReadLimits& limits) {
  // One buffer serves all rows, so the span given to `sink` holds only during the call; a sink
  // that keeps a row must copy it.
  std::vector<RawCell> raw;
  const RowSink typed = [&](std::uint32_t index, std::span<const Cell> cells) {
    raw.clear();
    raw.reserve(cells.size());
    for (const Cell& cell : cells) {
      if (cell.is_missing()) {
        // An empty optional keeps a missing cell apart from one whose text is empty.
        raw.emplace_back();
      } else {
        raw.emplace_back(cell.to_text());
      }
    }
    return sink(index, raw);
  };
  auto result = read_first_sheet(path, typed, limits);
  // Only a file that is no workbook at all is tried as a markup table. Other errors, a stop by the
  // sink among them, are returned as they are.
  if (!result && result.error().kind == SheetErrorKind::not_a_workbook) {
    try {
      // When no markup table is found either, the first error is the one returned below.
      if (auto markup = sheet_internal::read_markup_table(path, typed, limits)) {
        return *markup;
      }
    } catch (const std::bad_alloc&) {
      return SheetError{SheetErrorKind::too_large, "the file needs more memory than is available"};
    }
  }
  return result;
}

// The rows held whole, within ReadLimits::max_table_bytes.
SheetResult<RawTable> collect(const std::function<SheetResult<std::uint32_t>(const RawRowSink&)>& read,
                              const ReadLimits& limits) {
  RawTable table;
  TableBudget budget(limits);
  auto result = read([&](std::uint32_t, std::span<const RawCell> cells) {
    auto& row = table.emplace_back(cells.begin(), cells.end());
    std::uint64_t bytes = sizeof(row) + row.capacity() * sizeof(RawCell);
    for (const RawCell& cell : row) {
      // A missing cell has no string to measure; its own size is already in the row's capacity.
      if (cell) bytes += heap_text(*cell);
    }
    return budget.add(bytes);
  });
  // As with typed rows, the budget's error goes before the one the reader gives for being stopped.
  if (budget.exceeded()) {
    return budget.error();
  }
  if (!result) {
    return result.error();
  }
  return table;
}

}  // namespace

// Ignores the file's name, so a workbook called ".csv" is still read as a workbook here.
SheetResult<RawTable> read_workbook_raw_table(const std::string& path, const ReadLimits& limits) {
  return collect([&](const RawRowSink& sink) { return read_workbook_rows(path, sink, limits); }, limits);
}

SheetResult<std::uint32_t> read_raw_rows(const std::string& path, const RawRowSink& sink, const ReadLimits& limits,
                                         CsvDialect dialect) {
  // The extension alone decides, without a look at the contents; `dialect` has no effect on a
  // workbook.
  return has_csv_extension(path) ? read_csv_rows(path, sink, limits, dialect) : read_workbook_rows(path, sink, limits);
}

SheetResult<RawTable> read_raw_table(const std::string& path, const ReadLimits& limits, CsvDialect dialect) {
  return collect([&](const RawRowSink& sink) { return read_raw_rows(path, sink, limits, dialect); }, limits);
}

}  // namespace fenra
