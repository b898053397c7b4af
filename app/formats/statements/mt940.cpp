// MT940 is read a field at a time: a tag line and the lines that continue it. Exports break lines
// where SWIFT's 65-character limit falls and sometimes anywhere else, even inside a number, so a
// field is only read once the next tag shows where it ends.
#include "app/formats/statements/mt940.hpp"

#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/formats/statements/statement_lines.hpp"
#include "app/formats/statements/statement_text_file.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace {

using statement_text::Encoding;

// SWIFT allows six lines of 65 characters in :86:; banks write more, but a field past this is no
// longer a statement's text and is not kept.
constexpr std::size_t kMaxFieldBytes = 64 << 10;
// A longer line passes the field's bound, which reports it.
constexpr std::size_t kMaxLine = kMaxFieldBytes + 16;
constexpr std::size_t kWrapWidth = 65;
// A subfield of the German ?-structured :86: holds 27 characters; a full one was cut mid-text.
constexpr std::size_t kQuestionSubfieldWidth = 27;
constexpr std::size_t kQuoteChars = 40;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_alnum(char c) {
  return is_digit(c) || is_upper(c) || (c >= 'a' && c <= 'z');
}

// ":20:", ":28C:", ":NS:": the tag without its colons, or nothing when the line starts no field.
std::optional<std::string_view> tag_of(std::string_view line) {
  if (line.size() < 4 || line[0] != ':' || !is_alnum(line[1]) || !is_alnum(line[2])) {
    return std::nullopt;
  }
  if (line[3] == ':') {
    return line.substr(1, 2);
  }
  if (line.size() >= 5 && is_upper(line[3]) && line[4] == ':') {
    return line.substr(1, 3);
  }
  return std::nullopt;
}

int two_digits(std::string_view s, std::size_t at) {
  return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

bool all_digits(std::string_view s) {
  for (const char c : s) {
    if (!is_digit(c)) {
      return false;
    }
  }
  return !s.empty();
}

// YYMMDD; SWIFT's years run from 1980 to 2079.
std::optional<Date> read_yymmdd(std::string_view s) {
  if (s.size() != 6 || !all_digits(s)) {
    return std::nullopt;
  }
  const int yy = two_digits(s, 0);
  return Date::from_ymd(yy < 80 ? 2000 + yy : 1900 + yy, two_digits(s, 2), two_digits(s, 4));
}

// MMDD of the entry date in the value date's year, or the neighbouring year when the two lie
// more than half a year apart: a value date of 2 January booked on 31 December was booked the
// year before.
std::optional<Date> read_entry_date(std::string_view mmdd, const Date& value) {
  const int month = two_digits(mmdd, 0);
  int year = value.year();
  if (month - value.month() > 6) {
    --year;
  } else if (value.month() - month > 6) {
    ++year;
  }
  return Date::from_ymd(year, month, two_digits(mmdd, 2));
}

// SWIFT amounts have a decimal comma; some exports write a point.
std::optional<Decimal> read_amount(std::string_view text) {
  if (text.empty() || !is_digit(text[0])) {
    return std::nullopt;
  }
  std::string plain(text);
  for (char& c : plain) {
    if (c == ',') {
      c = '.';
    } else if (!is_digit(c) && c != '.') {
      return std::nullopt;
    }
  }
  return Decimal::parse(plain);
}

std::optional<Money> to_money(const Decimal& d) {
  try {
    return d.to_money();
  } catch (const MoneyRangeError&) {
    return std::nullopt;
  }
}

std::string quote_text(std::string_view text) {
  return "\"" + utf8_excerpt(trim(text), kQuoteChars) + "\"";
}

std::string money_text(CentSum cents, std::string_view currency) {
  const bool negative = cents < 0;
  const auto magnitude = static_cast<unsigned __int128>(negative ? -cents : cents);
  std::string whole;
  auto units = magnitude / 100;
  do {
    whole.insert(whole.begin(), static_cast<char>('0' + static_cast<int>(units % 10)));
    units /= 10;
  } while (units > 0);
  const int fraction = static_cast<int>(magnitude % 100);
  std::string text = (negative ? "-" : "") + whole + "." + static_cast<char>('0' + fraction / 10) +
                     static_cast<char>('0' + fraction % 10);
  if (!currency.empty()) {
    text += " ";
    text += currency;
  }
  return text;
}

// ---- the :86: text ----

// A field's text as its lines: `width` is each physical line's length in the file, the tag
// included on the first, which is what a wrap at 65 characters counted.
struct FieldText {
  std::vector<std::string> lines;
  std::vector<std::size_t> widths;

  std::string joined() const {
    std::string out;
    for (const auto& line : lines) {
      out += line;
    }
    return out;
  }
};

// Free text: a line that filled the 65 characters was wrapped wherever the limit fell, perhaps
// inside a word, so the next continues it directly; a shorter line ended where its writer ended
// it, and a space stands for the break.
std::string join_free_text(const FieldText& text) {
  std::string out;
  for (std::size_t i = 0; i < text.lines.size(); ++i) {
    if (i > 0 && text.widths[i - 1] < kWrapWidth) {
      out += ' ';
    }
    out += text.lines[i];
  }
  return trim(out);
}

// The codes of the slash-structured :86: (/EREF/…//CNTP/…//REMI/…/) that Dutch and other
// banks write; anything else between slashes is part of a value.
constexpr std::array<std::string_view, 28> kSlashCodes = {
    "EREF", "PREF", "IREF", "KREF", "MARF", "CSID", "CNTP", "REMI", "RTRN", "PURP", "ULTC", "ULTD", "ULTB", "ORDP",
    "BENM", "NAME", "ADDR", "ISDT", "IBAN", "BIC",  "TRTP", "EXCH", "CHGS", "OCMT", "SVCL", "BUSP", "ACCW", "SUM"};

std::optional<std::string_view> slash_code_at(std::string_view s, std::size_t at) {
  if (s[at] != '/') {
    return std::nullopt;
  }
  for (const auto code : kSlashCodes) {
    if (s.size() > at + code.size() + 1 && s.compare(at + 1, code.size(), code) == 0 &&
        s[at + 1 + code.size()] == '/') {
      return code;
    }
  }
  return std::nullopt;
}

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') {
    s.remove_prefix(1);
  }
  while (!s.empty() && s.back() == '/') {
    s.remove_suffix(1);
  }
  return s;
}

std::vector<std::string_view> split_slashes(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Line breaks in structured text fall anywhere, so the lines are joined directly and the codes
// say where values end.
std::optional<std::string> slash_structured_reason(const std::string& text) {
  if (text.empty() || !slash_code_at(text, 0)) {
    return std::nullopt;
  }
  struct Subfield {
    std::string_view code;
    std::string_view value;
  };
  std::vector<Subfield> subfields;
  const std::string_view s = text;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto code = slash_code_at(s, i);
    std::size_t start = i + code->size() + 2;
    std::size_t end = start;
    while (end < s.size() && !slash_code_at(s, end)) {
      ++end;
    }
    subfields.push_back({*code, s.substr(start, end - start)});
    i = end;
  }
  std::string returned, name, remittance;
  for (const auto& [code, value] : subfields) {
    if (code == "CNTP") {
      // account / BIC / name / city
      const auto parts = split_slashes(value);
      if (parts.size() >= 3 && name.empty()) {
        name = std::string(parts[2]);
      }
    } else if (code == "NAME" && name.empty()) {
      name = std::string(strip_slashes(value));
    } else if (code == "RTRN") {
      returned = "Returned " + std::string(strip_slashes(value));
    } else if (code == "REMI") {
      std::string_view v = value;
      // USTD//free text/ or STRD/CUR/reference/
      if (v.starts_with("USTD/")) {
        v.remove_prefix(5);
      } else if (v.starts_with("STRD/")) {
        v.remove_prefix(5);
        const auto slash = v.find('/');
        if (slash != std::string_view::npos && slash <= 4) {
          v.remove_prefix(slash + 1);
        }
      }
      remittance = std::string(strip_slashes(v));
    }
  }
  std::string reason;
  append_reason_part(reason, returned);
  append_reason_part(reason, name);
  append_reason_part(reason, remittance);
  if (reason.empty()) {
    return std::nullopt;
  }
  return reason;
}

// The SEPA keys that German banks write inside the purpose of a ?-structured :86:.
constexpr std::array<std::string_view, 12> kSepaKeys = {"EREF+", "KREF+", "MREF+", "CRED+", "DEBT+", "SVWZ+",
                                                        "ABWA+", "ABWE+", "COAM+", "OAMT+", "IBAN+", "BIC+"};

std::string sepa_remittance(const std::string& purpose) {
  const auto at = purpose.find("SVWZ+");
  if (at == std::string::npos) {
    return purpose;
  }
  const std::size_t start = at + 5;
  std::size_t end = purpose.size();
  for (const auto key : kSepaKeys) {
    const auto next = purpose.find(key, start);
    if (next != std::string::npos && next < end) {
      end = next;
    }
  }
  return purpose.substr(start, end - start);
}

// "166?00GUTSCHRIFT?20…?32NAME": a business code, then subfields that each start with "?" and two
// digits: ?00 the posting text, ?20–?29 and ?60–?63 the purpose, ?32–?33 the counterparty.
std::optional<std::string> question_structured_reason(const std::string& text) {
  if (text.size() < 6 || !all_digits(std::string_view(text).substr(0, 3)) || text[3] != '?' || !is_digit(text[4]) ||
      !is_digit(text[5])) {
    return std::nullopt;
  }
  std::string posting, name, purpose;
  std::size_t last_name_width = 0, last_purpose_width = 0;
  std::size_t i = 3;
  while (i < text.size()) {
    const int number = two_digits(text, i + 1);
    std::size_t end = i + 3;
    while (end < text.size() &&
           !(text[end] == '?' && end + 2 < text.size() && is_digit(text[end + 1]) && is_digit(text[end + 2]))) {
      ++end;
    }
    const std::string_view value = std::string_view(text).substr(i + 3, end - i - 3);
    if (number == 0) {
      posting = value;
    } else if (number == 32 || number == 33) {
      if (!name.empty() && last_name_width < kQuestionSubfieldWidth) {
        name += ' ';
      }
      name += value;
      last_name_width = value.size();
    } else if ((number >= 20 && number <= 29) || (number >= 60 && number <= 63)) {
      if (!purpose.empty() && last_purpose_width < kQuestionSubfieldWidth) {
        purpose += ' ';
      }
      purpose += value;
      last_purpose_width = value.size();
    }
    i = end;
  }
  std::string reason;
  append_reason_part(reason, posting);
  append_reason_part(reason, name);
  append_reason_part(reason, sepa_remittance(purpose));
  return reason;
}

std::string reason_of(const FieldText& text) {
  const std::string joined = text.joined();
  if (auto reason = slash_structured_reason(joined)) {
    return *reason;
  }
  if (auto reason = question_structured_reason(joined)) {
    return *reason;
  }
  return join_free_text(text);
}

// ---- the reader ----

struct Balance {
  CentSum cents = 0;
  std::string currency;
};

struct Statement {
  std::int64_t number = 0;
  std::int64_t line = 0;
  std::string id;
  std::string account;
  std::string currency;
  std::optional<Balance> opening;
  CentSum movements = 0;
  bool movements_known = true;  // every movement's amount was read and summed
  std::int64_t entries = 0;
  bool closed = false;
};

struct Field {
  std::string tag;
  std::int64_t line = 0;
  FieldText text;
  std::size_t bytes = 0;
  bool too_long = false;
};

class Reader {
 public:
  Reader(const StatementEntrySink& sink, Encoding encoding) : sink_(sink), encoding_(encoding) {}

  // False when the sink asked to stop.
  bool line(std::string_view raw, std::int64_t number) {
    // The wrap at 65 counted characters, not bytes.
    const std::size_t width = encoding_ == Encoding::utf8 ? utf8_length(raw) : raw.size();
    if (pending_separator_) {
      pending_separator_ = false;
      if (ends_separator(raw)) {
        if (!end_message()) {
          return false;
        }
      } else {
        // A "-" in the middle of a field's text, as wrapped text may leave one alone on a line.
        continue_field("-", 1);
      }
    }
    if (raw.empty()) {
      return true;
    }
    if (raw == "-" || raw == "$") {
      pending_separator_ = true;
      return true;
    }
    if (raw.starts_with("-}") || raw == "}") {
      return end_message();
    }
    if (raw.front() == '{') {
      // SWIFT blocks: only the text block {4: holds fields, and a field may follow it on the line.
      if (!end_message()) {
        return false;
      }
      const auto at = raw.find("{4:");
      if (at == std::string_view::npos) {
        return true;
      }
      raw.remove_prefix(at + 3);
      if (raw.empty()) {
        return true;
      }
    }
    if (const auto tag = tag_of(raw)) {
      if (!finish_field()) {
        return false;
      }
      field_ = Field{std::string(*tag), number, {}, 0, false};
      append_line(raw.substr(tag->size() + 2), width);
      return true;
    }
    continue_field(raw, width);
    return true;
  }

  StatementReadResult finish() {
    if (stopped_ || !end_message()) {
      return std::move(result_);
    }
    if (statements_ == 0) {
      result_.failure = "The file holds no MT940 statement (no :20: field).";
      return std::move(result_);
    }
    if (statement_ && !statement_->closed) {
      result_.failure = "The file ends before the closing balance (:62F:) of statement " + describe(*statement_) +
                        "; it looks cut short.";
      return std::move(result_);
    }
    if (statement_ && statement_->entries == 0) {
      note("Statement " + describe(*statement_) + " has no movements.");
    }
    if (statements_ > 1) {
      note("The file holds " + std::to_string(statements_) + " statements.");
    }
    if (accounts_.size() > 1) {
      note("The file holds statements of " + std::to_string(accounts_.size()) + " accounts.");
    }
    return std::move(result_);
  }

 private:
  static bool ends_separator(std::string_view next) {
    return next.empty() || next.front() == '{' || next.front() == '}' || next == "-" || next == "$" ||
           next.starts_with("-}") || tag_of(next).has_value();
  }

  void append_line(std::string_view raw, std::size_t width) {
    if (field_->too_long) {
      return;
    }
    if (field_->bytes + raw.size() > kMaxFieldBytes) {
      field_->too_long = true;
      problem("Line " + std::to_string(field_->line) + ": the :" + field_->tag +
              ": field is longer than 64 KiB; only its beginning was read.");
      raw = raw.substr(0, kMaxFieldBytes - field_->bytes);
    }
    field_->bytes += raw.size();
    field_->text.lines.push_back(statement_text::decode(raw, encoding_));
    field_->text.widths.push_back(width);
  }

  void continue_field(std::string_view raw, std::size_t width) {
    // Lines before the first field (a bank's own header lines) belong to nothing.
    if (field_) {
      append_line(raw, width);
    }
  }

  bool end_message() {
    if (!finish_field()) {
      return false;
    }
    return flush_entry();
  }

  bool finish_field() {
    if (!field_) {
      return true;
    }
    Field field = std::move(*field_);
    field_.reset();
    const std::string& tag = field.tag;
    const bool follows_movement = last_tag_ == "61";
    last_tag_ = tag;
    if (tag == "20") {
      if (!flush_entry()) {
        return false;
      }
      start_statement(field.line);
      statement_->id = trim(field.text.joined());
      return true;
    }
    if (tag == "86") {
      if (follows_movement && pending_) {
        pending_->reason = reason_of(field.text);
      }
      return true;
    }
    if (!flush_entry()) {
      return false;
    }
    if (!statement_) {
      start_statement(field.line);
    }
    const std::string text = trim(field.text.joined());
    if (tag == "25") {
      statement_->account = text;
      accounts_seen(text);
    } else if (tag == "60F" || tag == "60M") {
      statement_->opening = read_balance(text, field.line, "opening");
      if (statement_->opening) {
        statement_->currency = statement_->opening->currency;
      }
      statement_->movements = 0;
      statement_->movements_known = statement_->opening.has_value();
      statement_->closed = false;
    } else if (tag == "61") {
      read_movement(text, field.line);
    } else if (tag == "62F" || tag == "62M") {
      check_closing(read_balance(text, field.line, "closing"), field.line);
      statement_->closed = true;
    }
    return true;
  }

  void start_statement(std::int64_t line) {
    if (statement_) {
      close_statement(line);
    }
    statement_ = Statement{};
    statement_->number = ++statements_;
    statement_->line = line;
  }

  void close_statement(std::int64_t next_line) {
    if (!statement_->closed) {
      problem("Line " + std::to_string(next_line) + ": statement " + describe(*statement_) +
              " has no closing balance (:62F:) before the next statement; its movements were not checked.");
    }
    if (statement_->entries == 0) {
      note("Statement " + describe(*statement_) + " has no movements.");
    }
  }

  static std::string describe(const Statement& s) {
    if (!s.id.empty()) {
      return quote_text(s.id);
    }
    return std::to_string(s.number) + " (line " + std::to_string(s.line) + ")";
  }

  // Looked up, not searched: a file may name a new account on every other line.
  void accounts_seen(const std::string& account) {
    if (accounts_.size() < 1000) {
      accounts_.insert(account);
    }
  }

  // "C140219EUR662,23": credit or debit, date, currency, amount.
  std::optional<Balance> read_balance(const std::string& text, std::int64_t line, const char* which) {
    const auto fail = [&]() -> std::optional<Balance> {
      problem("Line " + std::to_string(line) + ": the " + which + " balance " + quote_text(text) +
              " could not be read; the statement's balance was not checked.");
      return std::nullopt;
    };
    if (text.size() < 11 || (text[0] != 'C' && text[0] != 'D')) {
      return fail();
    }
    const std::string_view currency = std::string_view(text).substr(7, 3);
    if (!read_yymmdd(std::string_view(text).substr(1, 6)) || !is_upper(currency[0]) || !is_upper(currency[1]) ||
        !is_upper(currency[2])) {
      return fail();
    }
    const auto amount = read_amount(std::string_view(text).substr(10));
    const auto money = amount ? to_money(*amount) : std::nullopt;
    if (!money) {
      return fail();
    }
    return Balance{text[0] == 'D' ? -CentSum{money->cents()} : CentSum{money->cents()}, std::string(currency)};
  }

  void check_closing(const std::optional<Balance>& closing, std::int64_t line) {
    if (!closing || !statement_->opening || !statement_->movements_known) {
      return;
    }
    const CentSum expected = statement_->opening->cents + statement_->movements;
    if (expected != closing->cents) {
      problem("Line " + std::to_string(line) + ": the closing balance " +
              money_text(closing->cents, closing->currency) + " of statement " + describe(*statement_) +
              " is not the opening balance " + money_text(statement_->opening->cents, statement_->currency) +
              " plus the movements (" + money_text(statement_->movements, statement_->currency) + "), which make " +
              money_text(expected, statement_->currency) + ".");
    }
  }

  // "YYMMDD[MMDD](C|D|RC|RD)[funds code]amount(N|F|S)XXX reference[//bank reference]…"
  void read_movement(const std::string& text, std::int64_t line) {
    const auto skip = [&](const std::string& what) {
      problem("Line " + std::to_string(line) + ": " + what + "; the movement was not read.");
      statement_->movements_known = false;
    };
    const std::string_view s = text;
    const auto value = s.size() >= 6 ? read_yymmdd(s.substr(0, 6)) : std::nullopt;
    if (!value) {
      skip("the date " + quote_text(s.substr(0, std::min<std::size_t>(6, s.size()))) + " is not a date");
      return;
    }
    std::size_t at = 6;
    std::optional<Date> booked = value;
    if (s.size() >= at + 4 && all_digits(s.substr(at, 4))) {
      booked = read_entry_date(s.substr(at, 4), *value);
      if (!booked) {
        skip("the entry date " + quote_text(s.substr(at, 4)) + " is not a date");
        return;
      }
      at += 4;
    }
    bool credit = false;
    if (s.compare(at, 2, "RC") == 0 || s.compare(at, 2, "RD") == 0) {
      credit = s[at + 1] == 'D';  // the reversal of a debit brings the money back
      at += 2;
    } else if (s.compare(at, 2, "EC") == 0 || s.compare(at, 2, "ED") == 0) {
      credit = s[at + 1] == 'C';
      at += 2;
    } else if (at < s.size() && (s[at] == 'C' || s[at] == 'D')) {
      credit = s[at] == 'C';
      at += 1;
    } else {
      skip("the debit or credit mark in " + quote_text(s) + " is missing");
      return;
    }
    if (at < s.size() && is_upper(s[at])) {
      at += 1;  // the funds code
    }
    // The amount runs to the transaction type: N, F or S and three letters or digits.
    std::size_t end = at;
    while (end < s.size() && !((s[end] == 'N' || s[end] == 'F' || s[end] == 'S') && end + 3 < s.size() &&
                               is_alnum(s[end + 1]) && is_alnum(s[end + 2]) && is_alnum(s[end + 3]))) {
      ++end;
    }
    const std::string_view amount_text = s.substr(at, end - at);
    auto amount = read_amount(amount_text);
    if (!amount) {
      skip("the amount " + quote_text(amount_text) + " is not a number");
      return;
    }
    if (!credit && amount->coefficient() != "0") {
      const auto negated = Decimal::parse("-" + amount->to_string());
      if (!negated) {
        skip("the amount " + quote_text(amount_text) + " is not a number");
        return;
      }
      amount = *negated;
    }
    if (const auto money = to_money(*amount)) {
      statement_->movements += money->cents();
    } else {
      statement_->movements_known = false;
    }
    StatementEntry entry;
    entry.booking_date = booked;
    entry.value_date = value;
    entry.amount = *amount;
    entry.currency = statement_->currency;
    if (end < s.size()) {
      entry.movement_type = std::string(s.substr(end, 4));
    }
    entry.account = account_without_currency();
    entry.statement_id = statement_->id;
    entry.source_row = line;
    pending_ = std::move(entry);
  }

  // ":25:NL77INGB0574908765EUR": the account with the statement's currency written after it.
  std::string account_without_currency() const {
    std::string_view account = statement_->account;
    const std::string& currency = statement_->currency;
    if (!currency.empty() && account.size() > currency.size() && account.ends_with(currency)) {
      account.remove_suffix(currency.size());
      // Any blank counts, a tab or a no-break space as well as a space: the account is trimmed text.
      account = trim_view(account);
      while (!account.empty() && account.back() == '/') {
        account.remove_suffix(1);
        account = trim_view(account);
      }
    }
    return std::string(account);
  }

  bool flush_entry() {
    if (!pending_) {
      return true;
    }
    StatementEntry entry = std::move(*pending_);
    pending_.reset();
    ++result_.entries;
    ++statement_->entries;
    if (!sink_(entry)) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  void problem(std::string text) { add_problem(result_, std::move(text)); }
  void note(std::string text) { add_note(result_, std::move(text)); }

  const StatementEntrySink& sink_;
  Encoding encoding_;
  StatementReadResult result_;
  std::optional<Field> field_;
  std::string last_tag_;
  std::optional<StatementEntry> pending_;
  std::optional<Statement> statement_;
  std::int64_t statements_ = 0;
  std::unordered_set<std::string> accounts_;
  bool pending_separator_ = false;
  bool stopped_ = false;
};

}  // namespace

bool looks_like_mt940(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) {
    head.remove_prefix(3);
  }
  // Markup (a web page that shows a statement, an OFX file) is never this format.
  const auto first = head.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && head[first] == '<') {
    return false;
  }
  bool reference = false, account = false, movement_or_balance = false;
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      end = head.size();
    }
    std::string_view line = head.substr(start, end - start);
    start = end + 1;
    if (line.find('\0') != std::string_view::npos) {
      return false;
    }
    if (line.starts_with("{")) {
      const auto at = line.find("{4:");
      line = at == std::string_view::npos ? std::string_view{} : line.substr(at + 3);
    }
    if (line.starts_with(":20:")) {
      reference = true;
    } else if (line.starts_with(":25:")) {
      account = account || reference;
    } else if (line.starts_with(":61:") || line.starts_with(":60F:") || line.starts_with(":60M:")) {
      movement_or_balance = movement_or_balance || account;
    }
    if (movement_or_balance) {
      return true;
    }
  }
  return false;
}

StatementReadResult read_mt940(const std::filesystem::path& path, const StatementEntrySink& sink) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    StatementReadResult result;
    result.failure = "The file could not be opened.";
    return result;
  }
  const Encoding encoding = statement_text::detect_encoding(in);
  Reader reader(sink, encoding);
  statement_text::LineReader lines(in, kMaxLine);
  std::string raw;
  while (lines.next(raw)) {
    if (!reader.line(raw, lines.line_number())) {
      break;
    }
  }
  return reader.finish();
}

}  // namespace fenra
