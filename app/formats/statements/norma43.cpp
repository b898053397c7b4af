/*
 * Reads a bank statement of fixed-width records line by line, hands the readable movements to the
 * caller's sink and checks the totals the statement declares. read_norma43() feeds
 * Norma43Reader::line() and calls finish() when the lines run out. A movement waits in pending_
 * until a record other than 23 or 24 arrives, because concept lines still add to its reason.
 * Record 11 sets account_ and record 33 clears it, comparing what was tallied in between. A bad
 * record becomes a problem in the result and reading goes on, while a failure concerns the file as
 * a whole.
 */
#include "app/formats/statements/norma43.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "app/formats/statements/statement_lines.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace {

constexpr std::size_t kRecordWidth = 80;

// False for an empty text, so a field that lies beyond a short line is refused and not read as
// zero.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_zeros(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

// The layout counts characters, and a file saved as UTF-8 spends two bytes on an "Ñ": columns are
// found by characters so a name with accents moves no field after it.
std::size_t byte_offset(std::string_view line, std::size_t characters) {
  // A lead byte and its continuation bytes (10xxxxxx) count as one character: in the UTF-8 text
  // "AÑB" two characters end at byte 3. A line with fewer characters gives its full size, which
  // substr() accepts.
  std::size_t at = 0;
  for (std::size_t n = 0; n < characters && at < line.size(); ++n) {
    ++at;
    while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) {
      ++at;
    }
  }
  return at;
}

// Columns [from, from + count) counted from 1, as the record layouts give them; what lies beyond
// a short line is empty.
std::string_view field(std::string_view line, std::size_t from, std::size_t count) {
  // `from` has to be at least 1, or the subtraction wraps round. The view points into the line and
  // must not outlive it.
  const std::size_t begin = byte_offset(line, from - 1);
  const std::size_t end = begin + byte_offset(line.substr(begin), count);
  return line.substr(begin, end - begin);
}

std::string in_quotes(std::string_view text) {
  return "\"" + utf8_excerpt(text, 40) + "\"";
}

// Takes digits off the right end and pads to three, so that one always stands before the point: -5
// gives "5", then "005", "0.05" and at last "-0.05".
std::string cents_text(CentSum cents) {
  const bool negative = cents < 0;
  if (negative) {
    cents = -cents;
  }
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(cents % 10)));
    cents /= 10;
  } while (cents > 0);
  if (digits.size() < 3) {
    digits.insert(0, 3 - digits.size(), '0');
  }
  digits.insert(digits.size() - 2, ".");
  return negative ? "-" + digits : digits;
}

// Checks nothing itself: the callers pass text already found to be digits, 14 at most, which an
// int64 holds with room to spare.
std::int64_t digits_value(std::string_view digits) {
  std::int64_t v = 0;
  for (const char c : digits) {
    v = v * 10 + (c - '0');
  }
  return v;
}

// YYMMDD; the two-digit year is taken as the statements' own century, as other date readers of
// the program do (69 and above are the 1900s).
std::optional<Date> yymmdd(std::string_view text) {
  // The size is tested apart from the digits because a field cut by a short line can be all digits
  // and still lack its day. "240131" gives 2024-01-31 and "690131" gives 1969-01-31.
  if (text.size() != 6 || !all_digits(text)) {
    return std::nullopt;
  }
  const int yy = static_cast<int>(digits_value(text.substr(0, 2)));
  return Date::from_ymd(yy <= 68 ? 2000 + yy : 1900 + yy, static_cast<int>(digits_value(text.substr(2, 2))),
                        static_cast<int>(digits_value(text.substr(4, 2))));
}

struct NumericCurrency {
  std::string_view number;
  std::string_view code;
};
// The currencies a Spanish bank keeps accounts in, by their ISO 4217 number; sorted.
constexpr NumericCurrency kCurrencies[] = {
    {"008", "ALL"}, {"012", "DZD"}, {"032", "ARS"}, {"036", "AUD"}, {"124", "CAD"}, {"152", "CLP"}, {"156", "CNY"},
    {"170", "COP"}, {"191", "HRK"}, {"203", "CZK"}, {"208", "DKK"}, {"344", "HKD"}, {"348", "HUF"}, {"352", "ISK"},
    {"356", "INR"}, {"376", "ILS"}, {"392", "JPY"}, {"410", "KRW"}, {"484", "MXN"}, {"504", "MAD"}, {"554", "NZD"},
    {"578", "NOK"}, {"604", "PEN"}, {"634", "QAR"}, {"643", "RUB"}, {"682", "SAR"}, {"702", "SGD"}, {"710", "ZAR"},
    {"752", "SEK"}, {"756", "CHF"}, {"784", "AED"}, {"788", "TND"}, {"818", "EGP"}, {"826", "GBP"}, {"840", "USD"},
    {"858", "UYU"}, {"901", "TWD"}, {"941", "RSD"}, {"946", "RON"}, {"949", "TRY"}, {"975", "BGN"}, {"978", "EUR"},
    {"980", "UAH"}, {"985", "PLN"}, {"986", "BRL"},
};

std::string_view currency_code(std::string_view number) {
  // A binary search, so a new row must go in its sorted place in kCurrencies or lookups may miss.
  // All numbers have three digits with leading zeros, which makes text order the same as numeric
  // order. An unknown or empty number gives an empty view.
  const auto it = std::lower_bound(std::begin(kCurrencies), std::end(kCurrencies), number,
                                   [](const NumericCurrency& c, std::string_view n) { return c.number < n; });
  return it != std::end(kCurrencies) && it->number == number ? it->code : std::string_view{};
}

// The common concepts that every bank uses for the kind of movement.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kConcepts = {{
    {"01", "Talones - reintegros"},
    {"02", "Abonarés - entregas - ingresos"},
    {"03", "Domiciliados - recibos - letras - pagos por su cuenta"},
    {"04", "Giros - transferencias - traspasos - cheques"},
    {"05", "Amortizaciones préstamos, créditos, etc."},
    {"06", "Remesas efectos"},
    {"07", "Suscripciones - div. pasivos - canjes"},
    {"08", "Div. cupones - prima junta - amortizaciones"},
    {"09", "Operaciones de bolsa y/o compra/venta valores"},
    {"10", "Cheques gasolina"},
    {"11", "Cajero automático"},
    {"12", "Tarjetas de crédito - tarjetas débito"},
    {"13", "Operaciones extranjero"},
    {"14", "Devoluciones e impagados"},
    {"15", "Nóminas - seguros sociales"},
    {"16", "Timbres - corretaje - póliza"},
    {"17", "Intereses - comisiones - custodia - gastos e impuestos"},
    {"98", "Anulaciones - correcciones asiento"},
    {"99", "Varios"},
}};

std::string concept_name(std::string_view code) {
  for (const auto& [number, name] : kConcepts) {
    if (number == code) {
      return std::string(name);
    }
  }
  // A code outside the table is kept as written, so the movement still carries what the bank gave.
  return std::string(trim_view(code));
}

// 14 digits with two implied decimals after a key: 1 debit, 2 credit. Gives the signed cents.
std::optional<CentSum> keyed_balance(std::string_view key, std::string_view amount) {
  // All 14 digits are required, so a balance cut by a short line is refused and not read as a
  // smaller sum. Key "1" with "00000000012345" gives -12345, that is -123.45.
  if ((key != "1" && key != "2") || amount.size() != 14 || !all_digits(amount)) {
    return std::nullopt;
  }
  const CentSum cents = digits_value(amount);
  return key == "1" ? -cents : cents;
}

// Both sums are held as positive numbers; which pair a movement is added to tells its sign. The
// defaulted == compares all four values, so a wrong count shows even where the sums agree.
struct Totals {
  std::int64_t debits = 0;
  CentSum debit_cents = 0;
  std::int64_t credits = 0;
  CentSum credit_cents = 0;
  bool operator==(const Totals&) const = default;
};

std::string totals_text(const Totals& t) {
  return std::to_string(t.debits) + (t.debits == 1 ? " debit" : " debits") + " of " + cents_text(t.debit_cents) +
         " and " + std::to_string(t.credits) + (t.credits == 1 ? " credit" : " credits") + " of " +
         cents_text(t.credit_cents);
}

struct Account {
  std::string number;  // bank, branch and account as written, blank between them
  std::string currency;
  std::string period;  // the statement's first and last day, as an ISO 8601 interval
  std::int64_t header_line = 0;
  // Empty when the header's key or balance cannot be read; closing() then leaves the balance
  // unchecked.
  std::optional<CentSum> opening;
  Totals read;  // of the movements read
  std::int64_t movements = 0;
};

// Holds references to the sink and the result, so both must outlive it. Lines go to line() in file
// order until it returns false; finish() is called once, and only if that did not happen.
class Norma43Reader {
 public:
  Norma43Reader(const StatementEntrySink& sink, StatementReadResult& result) : sink_(sink), result_(result) {}

  // False when reading ends: the sink said stop, or the file is not one to read further.
  bool line(std::string_view text, std::int64_t number) {
    // Without the padding, blank fields at the end of a record come out empty or short, just as in
    // a file saved without trailing blanks.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
      text.remove_suffix(1);
    }
    if (trim_view(text).empty()) {
      return true;
    }
    if (ended_) {
      if (!after_end_reported_) {
        add_problem(result_,
                    "Line " + std::to_string(number) + ": text follows the end-of-file record (88); it was not read.");
        after_end_reported_ = true;
      }
      return true;
    }
    const std::string_view code = text.substr(0, std::min<std::size_t>(2, text.size()));
    // Applies until the first header is seen: a file of another kind stops at its first written
    // line, while later an unknown code costs only its own line.
    if (!seen_header_ && code != "11") {
      result_.failure =
          "The file is not a Norma 43 statement: line " + std::to_string(number) + " is not an account header (11).";
      return false;
    }
    // Any other record ends the pending movement, which must go out first: a new movement would
    // overwrite it. An unknown code ends it too, so a 23 after such a line finds no movement.
    if (code != "23" && code != "24" && !deliver_pending()) {
      return false;
    }
    if (code == "11") {
      header(text, number);
    } else if (code == "22") {
      movement(text, number);
    } else if (code == "23") {
      concepts(text, number);
    } else if (code == "24") {
      // The amount in its original currency adds nothing the movement lacks in the account's.
    } else if (code == "33") {
      closing(text, number);
    } else if (code == "88") {
      // Record 88 does not stand in for 33: a statement still open is reported as unchecked.
      // Clearing account_ also keeps finish() from calling the file cut short.
      if (account_) {
        unclosed(number);
      }
      ended_ = true;
    } else {
      add_problem(result_, "Line " + std::to_string(number) + ": the record code " + in_quotes(code) +
                               " is not one of Norma 43; the line was not read.");
    }
    return true;
  }

  // At the end of the file.
  void finish(std::int64_t last_line) {
    // The last movement may have no later record to push it out, so it is delivered before the end
    // of the file is judged. If the sink says stop here, the checks below are left out.
    if (!deliver_pending() || result_.failure) {
      return;
    }
    if (!seen_header_) {
      result_.failure = "The file is empty: it holds no Norma 43 statement.";
      return;
    }
    if (account_) {
      result_.failure = "The file ends inside the statement of account " + account_->number +
                        " without its closing record (33): it seems cut short after line " + std::to_string(last_line) +
                        ".";
      return;
    }
    // Each statement has been dealt with by now, so the missing record earns a note and not a
    // failure.
    if (!ended_) {
      add_note(result_, "The file has no end-of-file record (88) after line " + std::to_string(last_line) +
                            "; it may have been cut short after its last complete statement.");
    }
    if (accounts_ > 1) {
      add_note(result_, "The file holds statements of " + std::to_string(accounts_) + " accounts.");
    }
  }

 private:
  void header(std::string_view text, std::int64_t number) {
    if (account_) {
      unclosed(number);
    }
    seen_header_ = true;
    ++accounts_;
    Account a;
    a.header_line = number;
    // Only the parts written: a blank bank or branch must not leave the number starting with a blank.
    for (const std::string_view part : {field(text, 3, 4), field(text, 7, 4), field(text, 11, 10)}) {
      // "0001", "0002" and "0000000003" give "0001 0002 0000000003"; with a blank branch the
      // result is "0001 0000000003".
      const std::string_view written = trim_view(part);
      if (!written.empty()) {
        a.number += a.number.empty() ? "" : " ";
        a.number += written;
      }
    }
    const auto first = yymmdd(field(text, 21, 6));
    const auto last = yymmdd(field(text, 27, 6));
    if (first && last) {
      a.period = first->iso() + "/" + last->iso();
    }
    a.opening = keyed_balance(field(text, 33, 1), field(text, 34, 14));
    const std::string_view currency = field(text, 48, 3);
    a.currency = std::string(currency_code(currency));
    if (a.currency.empty()) {
      add_note(result_, "Line " + std::to_string(number) + ": the currency number " + in_quotes(currency) +
                            " is not known; the movements of account " + a.number + " carry no currency.");
    }
    account_ = std::move(a);
  }

  void movement(std::string_view text, std::int64_t number) {
    const std::string where = "Line " + std::to_string(number) + ": ";
    if (!account_ && !orphan_reported_) {
      add_problem(result_,
                  where + "movements stand before any account header (11); they were read without an account.");
      orphan_reported_ = true;
    }
    const std::string_view key = field(text, 28, 1);
    const std::string_view amount = field(text, 29, 14);
    // The checks come before anything is stored, so a refused movement leaves pending_ empty and
    // its concept lines are refused as well. It is missing from the tally too, so the closing
    // record can then disagree.
    if (amount.size() != 14 || !all_digits(amount)) {
      add_problem(result_, where + "the amount " + in_quotes(trim_view(amount)) +
                               " is not a number; the movement was not read.");
      return;
    }
    if (key != "1" && key != "2") {
      add_problem(result_, where + "the debit/credit key " + in_quotes(key) +
                               " is neither 1 (debit) nor 2 (credit); the movement was not read.");
      return;
    }
    const std::string_view operation_text = field(text, 11, 6);
    const std::string_view value_text = field(text, 17, 6);
    auto operation = yymmdd(operation_text);
    auto value = yymmdd(value_text);
    if (!operation && !value) {
      add_problem(result_, where + "neither the operation date " + in_quotes(operation_text) + " nor the value date " +
                               in_quotes(value_text) + " is a date; the movement was not read.");
      return;
    }
    if (!operation || !value) {
      add_problem(result_, where + "the " +
                               (operation ? "value date " + in_quotes(value_text)
                                          : "operation date " + in_quotes(operation_text)) +
                               " is not a date; the movement was read with its other date for both.");
      // At least one date is valid here, so after this line `operation` is set and the next line
      // can copy from it.
      operation = operation ? operation : value;
      value = value ? value : operation;
    }

    const std::int64_t cents = digits_value(amount);
    const bool debit = key == "1";
    // The amount is built as text, with no binary fraction involved: "00000000012345" gives "123",
    // then "123." and "123.45". The decimals are cut from the field and so keep their zeros.
    std::string decimal = std::to_string(cents / 100);
    decimal += '.';
    decimal += amount.substr(12, 2);
    StatementEntry e;
    // The dereference relies on the checks above, which leave only digits around one point. A zero
    // debit gets no sign, which avoids "-0.00".
    e.amount = *Decimal::parse(debit && cents != 0 ? "-" + decimal : decimal);
    e.booking_date = operation;
    e.value_date = value;
    e.movement_type = concept_name(field(text, 23, 2));
    e.source_row = number;
    for (const std::string_view reference : {field(text, 53, 12), field(text, 65, 16)}) {
      const std::string_view r = trim_view(reference);
      if (!r.empty() && !all_zeros(r)) {
        add_part(e.reason, r);
      }
    }
    if (account_) {
      e.account = account_->number;
      e.currency = account_->currency;
      e.statement_id = account_->period;
      Totals& t = account_->read;
      (debit ? t.debits : t.credits) += 1;
      (debit ? t.debit_cents : t.credit_cents) += cents;
      ++account_->movements;
    }
    // line() has already delivered the previous movement, so none is lost here. Its concept text
    // is still in concepts_ and must be emptied, or it would join this movement.
    pending_ = std::move(e);
    concepts_.clear();
  }

  void concepts(std::string_view text, std::int64_t number) {
    if (!pending_) {
      add_problem(result_,
                  "Line " + std::to_string(number) + ": a concept line (23) follows no movement; it was not read.");
      return;
    }
    // Two halves of 38 characters fill columns 5 to 80. Several such lines may follow one
    // movement, and all add to the same text.
    for (const std::string_view part : {field(text, 5, 38), field(text, 43, 38)}) {
      const std::string_view c = trim_view(part);
      if (!c.empty()) {
        if (!concepts_.empty()) {
          concepts_ += ' ';
        }
        concepts_ += c;
      }
    }
  }

  void closing(std::string_view text, std::int64_t number) {
    const std::string where = "Line " + std::to_string(number) + ": ";
    if (!account_) {
      add_problem(result_, where + "a closing record (33) follows no account header (11); it was not checked.");
      return;
    }
    // The account is taken out before the checks, so each early return below still leaves the
    // statement closed.
    Account a = std::move(*account_);
    account_.reset();
    if (a.movements == 0) {
      add_note(result_, "The statement of account " + a.number + " has no movements.");
    }
    const std::string_view numbers[] = {field(text, 21, 5), field(text, 26, 14), field(text, 40, 5),
                                        field(text, 45, 14)};
    if (!std::all_of(std::begin(numbers), std::end(numbers), all_digits)) {
      add_problem(result_, where + "the closing record's counts and totals are not numbers; the movements of account " +
                               a.number + " were not checked against them.");
      return;
    }
    const Totals stated{digits_value(numbers[0]), digits_value(numbers[1]), digits_value(numbers[2]),
                        digits_value(numbers[3])};
    // With different totals the computed balance would be off for the same reason, so it is not
    // compared as well.
    if (stated != a.read) {
      add_problem(result_, where + "the closing record of account " + a.number + " counts " + totals_text(stated) +
                               ", but the movements read make " + totals_text(a.read) + ".");
      return;
    }
    // Some programs leave the closing balance's key blank or zero: then there is nothing to compare.
    const auto closing = keyed_balance(field(text, 59, 1), field(text, 60, 14));
    if (closing && a.opening) {
      // Debits are tallied as positive and so subtracted: opening 1000.00, credits 250.00 and
      // debits 100.00 should close at 1150.00.
      const CentSum expected = *a.opening + a.read.credit_cents - a.read.debit_cents;
      if (expected != *closing) {
        add_problem(result_, where + "the closing balance of account " + a.number + " is " + cents_text(*closing) +
                                 ", but the opening balance " + cents_text(*a.opening) + " and the movements make " +
                                 cents_text(expected) + ".");
      }
    }
  }

  // account_ must be set, since it is dereferenced; both callers test it first.
  void unclosed(std::int64_t number) {
    add_problem(result_, "Line " + std::to_string(number) + ": the statement of account " + account_->number +
                             " (line " + std::to_string(account_->header_line) +
                             ") has no closing record (33); its totals were not checked.");
    account_.reset();
  }

  // "REF1" and then "REF2" give "REF1 · REF2". A new part is compared with the whole reason so
  // far, not with its single parts.
  static void add_part(std::string& reason, std::string_view part) {
    if (reason.empty()) {
      reason = part;
    } else if (reason != part) {
      reason += " \xC2\xB7 ";
      reason += part;
    }
  }

  bool deliver_pending() {
    if (!pending_) {
      return true;
    }
    StatementEntry e = std::move(*pending_);
    pending_.reset();
    if (!concepts_.empty()) {
      add_part(e.reason, concepts_);
    }
    // Counted before the sink answers, so the movement at which it says stop is included.
    ++result_.entries;
    if (!sink_(e)) {
      return false;
    }
    return true;
  }

  const StatementEntrySink& sink_;
  StatementReadResult& result_;
  std::optional<Account> account_;
  std::optional<StatementEntry> pending_;
  std::string concepts_;
  std::int64_t accounts_ = 0;
  bool seen_header_ = false;
  bool ended_ = false;
  bool after_end_reported_ = false;
  bool orphan_reported_ = false;
};

// Record 11's numeric fields, columns 3 to 50: bank, branch, account, two dates, balance key,
// balance and currency.
bool header_shape(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  // Bytes will do for the first 50 columns because they must all be digits. The upper limit is in
  // characters, since the text after them may hold accents that take two bytes.
  return line.size() >= 50 && utf8_length(line) <= kRecordWidth && line.substr(0, 2) == "11" &&
         all_digits(line.substr(2, 48));
}

}  // namespace

bool looks_like_norma43(std::string_view head) {
  if (head.substr(0, 3) == "\xEF\xBB\xBF") {
    head.remove_prefix(3);
  }
  bool header_seen = false;
  while (!head.empty()) {
    // The min() turns "not found" into the end of the head. A CRLF pair gives the line and then an
    // empty one, skipped as blank.
    const std::size_t end = std::min(head.find_first_of("\r\n"), head.size());
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(std::min(end + 1, head.size()));
    if (trim_view(line).empty()) {
      continue;
    }
    if (!header_seen) {
      // A header that runs to the end of the head is not known to be one of 80 characters.
      if (head.empty() || !header_shape(line)) {
        return false;
      }
      header_seen = true;
      continue;
    }
    // The next written line decides: a movement, or the closing record of a statement without
    // movements.
    return line.substr(0, 2) == "22" || line.substr(0, 2) == "33";
  }
  return false;
}

StatementReadResult read_norma43(const std::filesystem::path& path, const StatementEntrySink& sink) {
  StatementReadResult result;
  StatementLines lines(path);
  if (lines.failure()) {
    result.failure = lines.failure();
    return result;
  }
  Norma43Reader reader(sink, result);
  std::string line;
  while (lines.next(line)) {
    if (lines.line_cut()) {
      add_problem(result, "Line " + std::to_string(lines.line_number()) + " is longer than " +
                              std::to_string(StatementLines::kMaxLineBytes >> 10) +
                              " KiB, far more than a Norma 43 record; only its beginning was read.");
    }
    // Either the sink said stop or a failure is set. finish() is left out, since its checks on how
    // a file ends mean nothing for one read in part.
    if (!reader.line(line, lines.line_number())) {
      return result;
    }
  }
  // Asked again so that a failed read is not taken for the end of the file. A movement still
  // pending is then not delivered.
  if (lines.failure()) {
    result.failure = lines.failure();
    return result;
  }
  reader.finish(lines.line_number());
  return result;
}

}  // namespace fenra
