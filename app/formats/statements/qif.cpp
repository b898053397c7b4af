#include "app/formats/statements/qif.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "app/formats/statements/statement_lines.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace {

bool digit(char c) {
  return c >= '0' && c <= '9';
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lower case without blanks, so "!Type:Oth A", "!type:otha" and "!Type: Bank" compare alike.
std::string folded(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ' && c != '\t') {
      out += ascii_lower(c);
    }
  }
  return out;
}

std::string in_quotes(std::string_view text) {
  return "\"" + utf8_excerpt(text, 40) + "\"";
}

// ---- sections ----

enum class Section : std::uint8_t { none, movements, accounts, other };

// Follows the "!" lines: which section a line stands in, and the account that the movements of
// a section belong to.
class Sections {
 public:
  enum class Order : std::uint8_t { unknown, month_first, day_first };

  // Takes a "!" line; false when the line is none.
  bool header(std::string_view line) {
    if (line.empty() || line[0] != '!') {
      return false;
    }
    const std::string h = folded(line);
    if (h.rfind("!type:", 0) == 0) {
      const std::string kind = h.substr(6);
      if (kind == "bank" || kind == "ccard" || kind == "cash" || kind == "otha" || kind == "othl") {
        section_ = Section::movements;
        account_ = next_account_;
      } else {
        section_ = Section::other;
        skipped_ = std::string(trim_view(line));
      }
    } else if (h == "!account") {
      section_ = Section::accounts;
    } else if (h == "!option:autoswitch") {
      // The accounts that follow are a list of all of them, not the one the next movements go to.
      listing_ = true;
    } else if (h == "!clear:autoswitch") {
      listing_ = false;
    } else if (h == "!option:mdy") {
      order_ = Order::month_first;
    } else if (h == "!option:dmy") {
      order_ = Order::day_first;
    }
    return true;
  }

  // An account record's name, and the record's end.
  void account_name(std::string_view name) { name_ = std::string(trim_view(name)); }
  void account_end() {
    if (!listing_) {
      next_account_ = name_;
    }
    name_.clear();
  }

  Section section() const { return section_; }
  const std::string& account() const { return account_; }
  // The header of the section last skipped, when the last section was skipped.
  const std::string& skipped() const { return skipped_; }
  Order stated_order() const { return order_; }

 private:
  Section section_ = Section::none;
  std::string account_;
  std::string next_account_;
  std::string name_;
  std::string skipped_;
  bool listing_ = false;
  Order order_ = Order::unknown;
};

// ---- dates ----

// A date as written, before the order of its first two numbers is known.
struct DateParts {
  int first = 0;
  int second = 0;
  int year = 0;
  bool year_first = false;  // 2024-01-25: the order is the standard one
};

// "1/25/2024", "01/25'24", "25.01.2024", "2024-01-25", "1/ 5' 4". The apostrophe before a short
// year is how the personal-finance programs mark the 2000s; other short years take the century
// that the program's other date readers give them.
std::optional<DateParts> split_date(std::string_view text) {
  int numbers[3] = {0, 0, 0};
  std::size_t lengths[3] = {0, 0, 0};
  char before_year = 0;
  int n = 0;
  bool separator_last = true;
  for (const char c : text) {
    if (c == ' ') {
      continue;
    }
    if (digit(c)) {
      if (lengths[n] >= 4) {
        return std::nullopt;
      }
      numbers[n] = numbers[n] * 10 + (c - '0');
      ++lengths[n];
      separator_last = false;
    } else if (c == '/' || c == '.' || c == '-' || c == '\'') {
      if (separator_last || n == 2) {
        return std::nullopt;
      }
      ++n;
      before_year = c;
      separator_last = true;
    } else {
      return std::nullopt;
    }
  }
  if (n != 2 || separator_last) {
    return std::nullopt;
  }
  DateParts d;
  if (lengths[0] == 4) {
    if (lengths[1] > 2 || lengths[2] > 2) {
      return std::nullopt;
    }
    d.year_first = true;
    d.year = numbers[0];
    d.first = numbers[1];
    d.second = numbers[2];
    return d;
  }
  if (lengths[0] > 2 || lengths[1] > 2 || lengths[2] == 3) {
    return std::nullopt;
  }
  d.first = numbers[0];
  d.second = numbers[1];
  d.year = numbers[2];
  if (lengths[2] <= 2) {
    d.year += before_year == '\'' || d.year <= 68 ? 2000 : 1900;
  }
  return d;
}

std::optional<Date> to_date(const DateParts& d, bool day_first) {
  if (d.year_first || !day_first) {
    return Date::from_ymd(d.year, d.first, d.second);
  }
  return Date::from_ymd(d.year, d.second, d.first);
}

// ---- amounts ----

struct AmountShape {
  std::string digits;      // the number as Decimal reads it, sign included
  char decimal_mark = 0;   // the mark the value shows by itself: '.', ',' or none
  bool ambiguous = false;  // one separator followed by three digits: "1,234"
};

// Blanks, a sign, digits and the two separators; nothing for anything else.
std::optional<AmountShape> shape_amount(std::string_view text, char file_mark) {
  std::string body;
  bool negative = false;
  bool signed_ = false;
  for (const char c : text) {
    if (c == ' ' || c == '\t') {
      continue;
    }
    if ((c == '-' || c == '+') && body.empty() && !signed_) {
      negative = c == '-';
      signed_ = true;
      continue;
    }
    if (!digit(c) && c != '.' && c != ',') {
      return std::nullopt;
    }
    body += c;
  }
  const std::size_t points = std::count(body.begin(), body.end(), '.');
  const std::size_t commas = std::count(body.begin(), body.end(), ',');
  const std::size_t last = body.find_last_of(".,");
  AmountShape shape;
  char mark = 0;
  if (last != std::string::npos) {
    const char kind = body[last];
    const std::size_t after = body.size() - last - 1;
    if (points > 0 && commas > 0) {
      mark = kind;
    } else if ((kind == '.' ? points : commas) == 1) {
      if (after == 3) {
        shape.ambiguous = true;
        mark = file_mark == kind ? kind : 0;
      } else {
        mark = kind;
      }
    }
    // else: one separator several times groups thousands, and the other is the decimal mark.
    shape.decimal_mark = shape.ambiguous ? 0 : (mark != 0 ? mark : (kind == '.' ? ',' : '.'));
  }
  if (mark != 0 && (mark == '.' ? points : commas) != 1) {
    return std::nullopt;
  }
  // Separators between thousands stand three digits apart: "12.3.4" is no number.
  std::size_t run = 0;
  bool grouped = false;
  for (const char c : body) {
    if (digit(c)) {
      ++run;
      continue;
    }
    if (c == mark) {
      if (grouped && run != 3) {
        return std::nullopt;
      }
      grouped = false;
      break;
    }
    if (grouped ? run != 3 : (run == 0 || run > 3)) {
      return std::nullopt;
    }
    grouped = true;
    run = 0;
  }
  if (grouped && run != 3) {
    return std::nullopt;
  }
  shape.digits = negative ? "-" : "";
  for (const char c : body) {
    if (c == mark) {
      shape.digits += '.';
    } else if (digit(c)) {
      shape.digits += c;
    }
  }
  return shape;
}

// ---- records ----

struct Field {
  std::string text;
  std::int64_t line = 0;
};

struct Record {
  std::int64_t first_line = 0;
  Field date;
  Field amount;
  bool amount_from_t = false;
  std::string payee;
  std::string memo;
  std::string category;

  bool empty() const { return first_line == 0; }
};

void append_text(std::string& to, std::string_view text) {
  text = trim_view(text);
  if (text.empty()) {
    return;
  }
  if (!to.empty()) {
    to += ' ';
  }
  to += text;
}

// What the first reading learns of the file's dates and amounts.
struct Survey {
  std::int64_t day_first = 0;    // dates whose first number cannot be a month
  std::int64_t month_first = 0;  // dates whose second number cannot be a month
  std::int64_t undecided = 0;    // dates either order reads
  std::int64_t point_decimal = 0;
  std::int64_t comma_decimal = 0;
  std::int64_t ambiguous_amounts = 0;
  std::string ambiguous_example;
};

// Reads the file's lines twice over: once for the survey, once for the movements.
class QifReader {
 public:
  QifReader(const StatementEntrySink& sink, StatementReadResult& result) : sink_(sink), result_(result) {}

  void survey(std::string_view line) {
    line = trim_view(line);
    if (line.empty() || sections_.header(line) || sections_.section() != Section::movements) {
      return;
    }
    const std::string_view value = line.substr(1);
    if (line[0] == 'D') {
      if (const auto d = split_date(trim_view(value)); d && !d->year_first) {
        if (d->first > 12 && d->second <= 12) {
          ++survey_.day_first;
        } else if (d->second > 12 && d->first <= 12) {
          ++survey_.month_first;
        } else if (d->first <= 12 && d->second <= 12) {
          ++survey_.undecided;
        }
      }
    } else if (line[0] == 'T' || line[0] == 'U') {
      if (const auto a = shape_amount(value, 0)) {
        survey_.point_decimal += a->decimal_mark == '.';
        survey_.comma_decimal += a->decimal_mark == ',';
        if (a->ambiguous && survey_.ambiguous_amounts++ == 0) {
          survey_.ambiguous_example = std::string(trim_view(value));
        }
      }
    }
  }

  // Between the two readings: the file's date order and decimal mark.
  void decide() {
    const Sections::Order stated = sections_.stated_order();
    sections_ = Sections{};
    switch (stated) {
      case Sections::Order::day_first:
        day_first_ = true;
        break;
      case Sections::Order::month_first:
        day_first_ = false;
        break;
      case Sections::Order::unknown:
        day_first_ = survey_.day_first > survey_.month_first;
        if (survey_.day_first == 0 && survey_.month_first == 0 && survey_.undecided > 0) {
          add_note(result_,
                   "No date in the file shows whether the day or the month comes first; the dates were read month "
                   "first, as 01/02/2024 for January 2.");
        }
        break;
    }
    file_mark_ = survey_.comma_decimal > survey_.point_decimal ? ',' : '.';
    if (survey_.ambiguous_amounts > 0 && survey_.comma_decimal == 0 && survey_.point_decimal == 0) {
      add_note(result_, std::to_string(survey_.ambiguous_amounts) + " amounts such as " +
                            in_quotes(survey_.ambiguous_example) +
                            " could be read either way, and no amount shows the file's decimal mark; they were "
                            "read with the point as the decimal mark and the comma between thousands.");
    }
  }

  // False when the sink said stop.
  bool line(std::string_view line, std::int64_t number) {
    const std::string_view trimmed = trim_view(line);
    if (trimmed.empty()) {
      return true;
    }
    if (trimmed[0] == '!') {
      if (!end_record(number, Ending::section)) {
        return false;
      }
      sections_.header(trimmed);
      // Said once for each kind, and for no more kinds than notes are kept, so a file of a million
      // made-up section names costs no search through a million.
      if (sections_.section() == Section::other && skipped_kinds_.size() < 20) {
        const std::string kind = folded(sections_.skipped());
        if (std::find(skipped_kinds_.begin(), skipped_kinds_.end(), kind) == skipped_kinds_.end()) {
          skipped_kinds_.push_back(kind);
          add_note(result_, "Line " + std::to_string(number) + ": the section " + in_quotes(sections_.skipped()) +
                                " holds no bank movements; it was passed over.");
        }
      }
      return true;
    }
    switch (sections_.section()) {
      case Section::none:
        if (!before_header_reported_) {
          add_problem(result_, "Line " + std::to_string(number) +
                                   ": text stands before the first \"!Type\" line; it was not read.");
          before_header_reported_ = true;
        }
        return true;
      case Section::other:
        return true;
      case Section::accounts:
        if (trimmed[0] == '^') {
          sections_.account_end();
        } else if (trimmed[0] == 'N') {
          sections_.account_name(trimmed.substr(1));
        }
        return true;
      case Section::movements:
        break;
    }
    if (trimmed[0] == '^') {
      return end_record(number, Ending::mark);
    }
    if (record_.empty()) {
      record_.first_line = number;
    }
    const std::string_view value = trim_view(trimmed.substr(1));
    switch (trimmed[0]) {
      case 'D':
        record_.date = {std::string(value), number};
        break;
      case 'T':
        if (!record_.amount_from_t) {
          record_.amount = {std::string(value), number};
          record_.amount_from_t = true;
        }
        break;
      case 'U':
        // The same amount in newer files; T is the one every program writes.
        if (record_.amount.line == 0) {
          record_.amount = {std::string(value), number};
        }
        break;
      case 'P':
        append_text(record_.payee, value);
        break;
      case 'M':
        append_text(record_.memo, value);
        break;
      case 'L':
        record_.category = value;
        break;
      default:
        // Number, cleared status, address, and the split lines (S, E, $, %) whose amounts the T
        // line already totals.
        break;
    }
    return true;
  }

  // At the end of the file.
  bool finish(std::int64_t last_line) { return end_record(last_line, Ending::file); }

 private:
  enum class Ending : std::uint8_t { mark, section, file };

  // A record that ends without its "^" may have lost lines, its amount's last digits among them.
  bool end_record(std::int64_t number, Ending ending) {
    if (record_.empty()) {
      return true;
    }
    Record r = std::move(record_);
    record_ = Record{};
    if (ending == Ending::section) {
      add_problem(result_, "Line " + std::to_string(r.first_line) +
                               ": the movement has no end mark (^) before the section header on line " +
                               std::to_string(number) + "; the movement was not read.");
      return true;
    }
    if (ending == Ending::file) {
      add_problem(result_, "Line " + std::to_string(r.first_line) +
                               ": the movement has no end mark (^) at the end of the file, as if the file were cut "
                               "short; the movement was not read.");
      return true;
    }
    const std::string at = "Line " + std::to_string(r.first_line) + ": ";
    if (r.date.line == 0) {
      add_problem(result_, at + "the movement has no date (D); it was not read.");
      return true;
    }
    if (r.amount.line == 0) {
      add_problem(result_, at + "the movement has no amount (T); it was not read.");
      return true;
    }
    const auto parts = split_date(r.date.text);
    const auto date = parts ? to_date(*parts, day_first_) : std::nullopt;
    if (!date) {
      add_problem(result_, "Line " + std::to_string(r.date.line) + ": the date " + in_quotes(r.date.text) +
                               (parts && !parts->year_first ? (day_first_ ? " read day first" : " read month first")
                                                            : std::string()) +
                               " is not a date; the movement was not read.");
      return true;
    }
    const auto shape = shape_amount(r.amount.text, file_mark_);
    const auto amount = shape ? Decimal::parse(shape->digits) : std::nullopt;
    if (!amount) {
      add_problem(result_, "Line " + std::to_string(r.amount.line) + ": the amount " + in_quotes(r.amount.text) +
                               " is not a number; the movement was not read.");
      return true;
    }
    StatementEntry e;
    e.booking_date = date;
    e.value_date = date;
    e.amount = *amount;
    e.reason = r.payee;
    if (!r.memo.empty() && r.memo != r.payee) {
      e.reason += e.reason.empty() ? "" : " \xC2\xB7 ";
      e.reason += r.memo;
    }
    e.movement_type = std::move(r.category);
    e.account = sections_.account();
    e.source_row = r.first_line;
    ++result_.entries;
    return sink_(e);
  }

  const StatementEntrySink& sink_;
  StatementReadResult& result_;
  Sections sections_;
  Survey survey_;
  bool day_first_ = false;
  char file_mark_ = '.';
  Record record_;
  std::vector<std::string> skipped_kinds_;
  bool before_header_reported_ = false;
};

}  // namespace

bool looks_like_qif(std::string_view head) {
  if (head.substr(0, 3) == "\xEF\xBB\xBF") {
    head.remove_prefix(3);
  }
  const std::size_t start = head.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) {
    return false;
  }
  const std::string_view line = head.substr(start, head.find_first_of("\r\n", start) - start);
  const std::string h = folded(line.substr(0, 16));
  return h.rfind("!type:", 0) == 0 || h.rfind("!account", 0) == 0 || h.rfind("!option", 0) == 0;
}

StatementReadResult read_qif(const std::filesystem::path& path, const StatementEntrySink& sink) {
  StatementReadResult result;
  StatementLines lines(path);
  if (lines.failure()) {
    result.failure = lines.failure();
    return result;
  }
  QifReader reader(sink, result);
  std::string line;
  bool any = false;
  while (lines.next(line)) {
    reader.survey(line);
    any = any || !trim_view(line).empty();
  }
  if (lines.failure()) {
    result.failure = lines.failure();
    return result;
  }
  if (!any) {
    result.failure = "The file is empty: it holds no QIF movements.";
    return result;
  }
  reader.decide();
  lines.rewind();
  while (lines.next(line)) {
    if (lines.line_cut()) {
      add_problem(result, "Line " + std::to_string(lines.line_number()) + " is longer than " +
                              std::to_string(StatementLines::kMaxLineBytes >> 10) +
                              " KiB; only its beginning was read.");
    }
    if (!reader.line(line, lines.line_number())) {
      return result;
    }
  }
  if (lines.failure()) {
    result.failure = lines.failure();
    return result;
  }
  reader.finish(lines.line_number());
  return result;
}

}  // namespace fenra
