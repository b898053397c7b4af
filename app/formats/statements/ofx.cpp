// OFX is read as a stream of tags and the text after them, with no tree and no DTD: the SGML form
// leaves element tags open, so an element's value is simply the text up to the next tag, and the
// few aggregates that give a value its meaning (a transaction, the account it is from, a
// currency) are tracked by flags. Amounts and days are taken from their text: a day is the one
// the bank wrote, whatever time and zone follow it.
#include "app/formats/statements/ofx.hpp"

#include <fstream>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/formats/encoding.hpp"
#include "app/formats/statements/statement_lines.hpp"
#include "app/formats/statements/statement_text_file.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace {

using statement_text::Encoding;

constexpr std::size_t kChunk = 1 << 20;
// A longer tag is read to its end and then ignored, and the text after it belongs to no element.
constexpr std::size_t kMaxTagName = 64;
// OFX caps NAME at 32 and MEMO at 255 characters; a longer value is kept only in part.
constexpr std::size_t kMaxValueBytes = 8 << 10;
constexpr std::size_t kMaxHeaderBytes = 4 << 10;
constexpr std::size_t kQuoteChars = 40;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string quote_text(std::string_view text) {
  return "\"" + utf8_excerpt(text, kQuoteChars) + "\"";
}

// The character references of XML and SGML; an unknown one stays as written.
std::string decode_references(std::string_view text) {
  if (text.find('&') == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  // A single pass that does not look again at its own output, so "&amp;lt;" becomes "&lt;" and
  // goes no further. The limit of 10 bytes keeps a lone "&" in a name from pairing with a distant
  // semicolon; it is then copied as it stands.
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const auto semicolon = text.find(';', i);
    if (semicolon == std::string_view::npos || semicolon - i > 10) {
      out += text[i++];
      continue;
    }
    const std::string_view name = text.substr(i + 1, semicolon - i - 1);
    std::optional<char32_t> c;
    if (name == "amp") {
      c = '&';
    } else if (name == "lt") {
      c = '<';
    } else if (name == "gt") {
      c = '>';
    } else if (name == "quot") {
      c = '"';
    } else if (name == "apos") {
      c = '\'';
    } else if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      char32_t value = 0;
      // At least one digit must follow "#" or "#x", or the reference stays as written.
      bool ok = name.size() > (hex ? 2u : 1u);
      for (std::size_t k = hex ? 2 : 1; k < name.size() && ok; ++k) {
        const char d = name[k];
        int digit = -1;
        if (is_digit(d)) {
          digit = d - '0';
        } else if (hex && d >= 'a' && d <= 'f') {
          digit = d - 'a' + 10;
        } else if (hex && d >= 'A' && d <= 'F') {
          digit = d - 'A' + 10;
        }
        ok = digit >= 0 && value <= 0x10FFFF;
        value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit < 0 ? 0 : digit);
      }
      if (ok) {
        c = value;
      }
    }
    if (!c) {
      out += text[i++];
      continue;
    }
    append_code_point(out, *c);
    i = semicolon + 1;
  }
  return out;
}

// "20240131", "20240131120000.000[-8:PST]": the day as written.
std::optional<Date> read_day(std::string_view text) {
  if (text.size() < 8) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    if (!is_digit(text[i])) {
      return std::nullopt;
    }
  }
  // Digits after the day must leave room for hours and minutes: "2024013112" is refused and
  // "202401311200" is taken. So is "20240131[0:GMT]", where no digit follows the day. The time
  // itself is not checked.
  if (text.size() > 8 && is_digit(text[8]) && text.size() < 12) {
    return std::nullopt;  // neither a day nor a day with a time
  }
  const auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  return Date::from_ymd(number(0, 4), number(4, 2), number(6, 2));
}

// Signed, with a decimal point or, as OFX also allows, a decimal comma.
std::optional<Decimal> read_amount(std::string_view text) {
  // Rewrites the text with a decimal point: "-12,50" becomes "-12.50" and "+5" becomes "5". A
  // blank, a letter or a sign after the first place refuses the whole text, as does a text without
  // digits. Separators are not counted here, so "1.234,56" reaches Decimal::parse() as "1.234.56".
  std::string plain;
  bool digit = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c)) {
      digit = true;
      plain += c;
    } else if ((c == '-' || c == '+') && i == 0) {
      if (c == '-') {
        plain += c;
      }
    } else if (c == '.' || c == ',') {
      plain += '.';
    } else {
      return std::nullopt;
    }
  }
  if (!digit) {
    return std::nullopt;
  }
  return Decimal::parse(plain);
}

// Values are kept as decoded text and judged in emit(), once the transaction has ended. An empty
// string means the element was absent or blank.
struct Transaction {
  std::int64_t number = 0;
  std::string type, posted, available, amount, name, payee_name, memo, currency, check_number;
};

// feed() splits the bytes, calling end_text() for the value before a tag and on_tag() for the tag
// itself. open() and close() set the flags by which assign() files each value, and emit() checks a
// finished transaction and hands it to the sink. Call set_encoding() first, then feed() for each
// chunk until it returns false, then finish() once, since it moves the result away. The sink is
// held by reference and must outlive the reader.
class Reader {
 public:
  explicit Reader(const StatementEntrySink& sink) : sink_(sink) {}

  void set_encoding(Encoding encoding) { encoding_ = encoding; }

  // False when the sink asked to stop.
  bool feed(std::string_view bytes) {
    // The state and the collected text live between calls, so a tag or value split at the end of a
    // chunk goes on in the next one.
    for (const char c : bytes) {
      switch (state_) {
        case State::text:
          if (c == '<') {
            // The value must be assigned before the coming tag is interpreted: that tag may clear
            // the flag that says where the value belongs, or end the transaction.
            if (!end_text()) {
              return false;
            }
            state_ = State::tag;
            tag_.clear();
            tag_too_long_ = false;
          } else if (text_.size() < kMaxValueBytes) {
            text_ += c;
          }
          break;
        case State::tag:
          if (c == '>') {
            state_ = State::text;
            if (!tag_too_long_ && !on_tag()) {
              return false;
            }
          } else if (tag_.size() == 3 && tag_ == "!--") {
            state_ = State::comment;
            comment_dashes_ = c == '-' ? 1 : 0;
          } else if (tag_.size() < kMaxTagName) {
            tag_ += c;
          } else {
            tag_too_long_ = true;
          }
          break;
        case State::comment:
          // Two or more dashes right before ">" end the comment. Another byte sets the count back
          // to zero, so tags inside a comment are passed over.
          if (c == '>' && comment_dashes_ >= 2) {
            state_ = State::text;
          }
          comment_dashes_ = c == '-' ? comment_dashes_ + 1 : 0;
          break;
      }
    }
    return true;
  }

  StatementReadResult finish() {
    // The sink ended the reading, so a missing closing tag says nothing about the file.
    if (stopped_) {
      return std::move(result_);
    }
    if (!seen_ofx_) {
      result_.failure = "The file holds no OFX data (no <OFX> element).";
    } else if (!seen_ofx_end_ || transaction_) {
      // A transaction still open counts as well: its end did not come, so it was not delivered.
      result_.failure = "The file ends before its closing </OFX> tag; it looks cut short.";
    } else {
      if (accounts_.size() > 1) {
        note("The file holds statements of " + std::to_string(accounts_.size()) + " accounts.");
      }
      if (statements_ > 1 && empty_statements_ > 0) {
        note(std::to_string(empty_statements_) + " of " + std::to_string(statements_) +
             " statements have no movements.");
      }
    }
    return std::move(result_);
  }

 private:
  enum class State : std::uint8_t { text, tag, comment };

  // The text after an element's start tag is its value.
  bool end_text() {
    // Text before the OFX tag is the header. An XML declaration is itself a tag to this reader, so
    // its attributes do not end up here.
    if (!seen_ofx_) {
      if (header_.size() < kMaxHeaderBytes) {
        header_ += text_.substr(0, kMaxHeaderBytes - header_.size());
      }
    } else if (!element_.empty()) {
      // Decoding waits until the value is collected, so a character split between two chunks is
      // joined first. References are resolved afterwards because they yield UTF-8, which decoding
      // from a code page would garble.
      const std::string decoded = encoding_ == Encoding::windows1252 && code_page_ > 0
                                      ? code_page_to_utf8(text_, code_page_)
                                      : statement_text::decode(text_, encoding_);
      assign(element_, trim(decode_references(decoded)));
    }
    text_.clear();
    // Text after a closing tag must not be taken for a value, so the element is forgotten once its
    // text has been used.
    element_.clear();
    return true;
  }

  bool on_tag() {
    std::string_view tag = tag_;
    if (tag.empty() || tag.front() == '?' || tag.front() == '!') {
      return true;
    }
    // The slash of an empty XML element goes with the blanks, so it is opened like an ordinary
    // one; the blank text after it assigns nothing.
    while (!tag.empty() &&
           (tag.back() == ' ' || tag.back() == '\t' || tag.back() == '\r' || tag.back() == '\n' || tag.back() == '/')) {
      tag.remove_suffix(1);
    }
    const bool closing = !tag.empty() && tag.front() == '/';
    if (closing) {
      tag.remove_prefix(1);
    }
    std::string name(tag.substr(0, tag.find_first_of(" \t\r\n")));
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      }
    }
    if (name == "OFX") {
      if (closing) {
        seen_ofx_end_ = true;
      } else {
        seen_ofx_ = true;
        // The header is complete only now, and no value has been decoded yet.
        choose_code_page();
      }
      return true;
    }
    if (!seen_ofx_) {
      return true;
    }
    if (closing) {
      return close(name);
    }
    return open(name);
  }

  // Windows-1252 unless the SGML header names another code page.
  void choose_code_page() {
    // The digits must follow the colon at once: "CHARSET:1250" gives 1250, while
    // "CHARSET:ISO-8859-1" and "CHARSET:NONE" give 0 and keep the default. The limit stops after
    // six digits, well before an int overflows. end_text() uses the result only if the encoding
    // was set to Windows-1252.
    const auto at = header_.find("CHARSET:");
    if (at == std::string::npos) {
      return;
    }
    std::size_t end = at + 8;
    int code_page = 0;
    while (end < header_.size() && is_digit(header_[end]) && code_page < 100000) {
      code_page = code_page * 10 + (header_[end++] - '0');
    }
    if (code_page > 0 && code_page != 1252) {
      code_page_ = code_page;
    }
  }

  bool open(const std::string& name) {
    if (name == "STMTTRN") {
      // An SGML file that left the previous transaction open has ended it here.
      if (transaction_ && !emit()) {
        return false;
      }
      transaction_ = Transaction{};
      transaction_->number = ++transactions_;
    } else if (name == "STMTRS" || name == "CCSTMTRS") {
      // A previous statement left without its closing tag is counted first. Currency, bank and
      // account are then emptied, so a statement lacking its own does not inherit those of the one
      // before.
      end_statement();
      ++statements_;
      in_statement_ = true;
      statement_entries_ = 0;
      currency_.clear();
      bank_id_.clear();
      account_id_.clear();
    } else if (name == "BANKACCTFROM" || name == "CCACCTFROM") {
      in_account_from_ = true;
    } else if (name == "PAYEE") {
      in_payee_ = true;
    } else if (name == "CURRENCY") {
      in_currency_ = true;
    } else if (name == "ORIGCURRENCY") {
      in_original_currency_ = true;
    } else {
      // Aggregates not tracked here, such as BANKTRANLIST, are taken for elements too. That does
      // no harm to the values: blank text gives nothing to assign, and assign() ignores names it
      // does not look for.
      element_ = name;
    }
    return true;
  }

  bool close(const std::string& name) {
    if (name == "STMTTRN") {
      if (transaction_ && !emit()) {
        return false;
      }
    } else if (name == "STMTRS" || name == "CCSTMTRS") {
      end_statement();
    } else if (name == "BANKACCTFROM" || name == "CCACCTFROM") {
      in_account_from_ = false;
      // Recorded at the closing tag because BANKID and ACCTID have both been read by then, in
      // whichever order they came.
      if (!account_id_.empty()) {
        seen_account(account());
      }
    } else if (name == "PAYEE") {
      in_payee_ = false;
    } else if (name == "CURRENCY") {
      in_currency_ = false;
    } else if (name == "ORIGCURRENCY") {
      in_original_currency_ = false;
    }
    return true;
  }

  void end_statement() {
    // in_statement_ keeps one statement from being counted twice, at its closing tag and again at
    // the next opening one.
    if (in_statement_ && statement_entries_ == 0) {
      ++empty_statements_;
    }
    in_statement_ = false;
  }

  void assign(const std::string& element, std::string value) {
    // A blank value does not wipe out one already read, while a later written one replaces it.
    if (value.empty()) {
      return;
    }
    if (transaction_) {
      Transaction& t = *transaction_;
      if (in_original_currency_) {
        return;  // the amount is already in the statement's currency
      }
      if (in_currency_) {
        if (element == "CURSYM") {
          t.currency = std::move(value);
        }
      } else if (element == "NAME") {
        (in_payee_ ? t.payee_name : t.name) = std::move(value);
      } else if (element == "TRNTYPE") {
        t.type = std::move(value);
      } else if (element == "DTPOSTED") {
        t.posted = std::move(value);
      } else if (element == "DTAVAIL") {
        t.available = std::move(value);
      } else if (element == "TRNAMT") {
        t.amount = std::move(value);
      } else if (element == "MEMO") {
        t.memo = std::move(value);
      } else if (element == "CHECKNUM") {
        t.check_number = std::move(value);
      }
      // Values inside a transaction stop here, so an ACCTID within it, such as the other party's,
      // cannot replace the statement's account.
      return;
    }
    if (element == "CURDEF") {
      currency_ = std::move(value);
    } else if (in_account_from_ && element == "ACCTID") {
      account_id_ = std::move(value);
    } else if (in_account_from_ && element == "BANKID") {
      bank_id_ = std::move(value);
    }
  }

  // The ACCTID, after its BANKID unless it is an IBAN, which names the bank itself.
  std::string account() const {
    // Only the shape of the start is tested, two capitals and two digits as in "ES12"; the check
    // digits are not verified. A plain "12345" with BANKID "0001" gives "0001 12345".
    const bool iban = account_id_.size() > 4 && account_id_[0] >= 'A' && account_id_[0] <= 'Z' &&
                      account_id_[1] >= 'A' && account_id_[1] <= 'Z' && is_digit(account_id_[2]) &&
                      is_digit(account_id_[3]);
    if (bank_id_.empty() || iban) {
      return account_id_;
    }
    return bank_id_ + " " + account_id_;
  }

  // Looked up, not searched: a file may name a new account on every other line.
  void seen_account(const std::string& account) {
    // The limit bounds the memory that a file full of new accounts can take.
    if (accounts_.size() < 1000) {
      accounts_.insert(account);
    }
  }

  bool emit() {
    // Taken out and reset before the checks, so each return below leaves no transaction open.
    // Otherwise the next STMTTRN would emit it again, and finish() would call the file cut short.
    Transaction t = std::move(*transaction_);
    transaction_.reset();
    const std::string where = "Entry " + std::to_string(t.number) + ": ";
    if (t.amount.empty()) {
      problem(where + "the movement has no amount (TRNAMT); it was not read.");
      // True here means go on reading: a refused movement is reported and skipped. The checks stop
      // at the first fault that refuses it, so it gets one message for that.
      return true;
    }
    const auto amount = read_amount(t.amount);
    if (!amount) {
      problem(where + "the amount " + quote_text(t.amount) + " is not a number; the movement was not read.");
      return true;
    }
    if (t.posted.empty()) {
      problem(where + "the movement has no date (DTPOSTED); it was not read.");
      return true;
    }
    const auto posted = read_day(t.posted);
    if (!posted) {
      problem(where + "the date " + quote_text(t.posted) + " is not a date; the movement was not read.");
      return true;
    }
    std::optional<Date> available;
    if (!t.available.empty()) {
      available = read_day(t.available);
      if (!available) {
        problem(where + "the value date " + quote_text(t.available) + " is not a date; the posting date was taken.");
      }
    }
    StatementEntry entry;
    entry.booking_date = posted;
    entry.value_date = available ? available : posted;
    entry.amount = *amount;
    // Currency and account are those known at this moment, so they must stand before the
    // transactions in the file, as OFX orders them.
    entry.currency = t.currency.empty() ? currency_ : t.currency;
    // The payee's name stands in only when the transaction has no NAME of its own; the two are not
    // joined.
    append_reason_part(entry.reason, t.name.empty() ? t.payee_name : t.name);
    append_reason_part(entry.reason, t.memo);
    if (!t.check_number.empty()) {
      append_reason_part(entry.reason, "Check " + t.check_number);
    }
    entry.movement_type = t.type;
    entry.account = account_id_.empty() ? std::string() : account();
    entry.source_row = t.number;
    // Counted before the sink answers, so the entry at which it stops is included.
    ++result_.entries;
    ++statement_entries_;
    if (!sink_(entry)) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  void problem(std::string text) { add_problem(result_, std::move(text)); }
  void note(std::string text) { add_note(result_, std::move(text)); }

  const StatementEntrySink& sink_;
  Encoding encoding_ = Encoding::utf8;
  int code_page_ = 0;
  StatementReadResult result_;
  State state_ = State::text;
  std::string text_, tag_, element_, header_;
  bool tag_too_long_ = false;
  int comment_dashes_ = 0;
  bool seen_ofx_ = false, seen_ofx_end_ = false;
  bool in_statement_ = false, in_account_from_ = false, in_payee_ = false, in_currency_ = false,
       in_original_currency_ = false;
  std::string currency_, bank_id_, account_id_;
  std::unordered_set<std::string> accounts_;
  std::optional<Transaction> transaction_;
  std::int64_t transactions_ = 0, statements_ = 0, empty_statements_ = 0, statement_entries_ = 0;
  bool stopped_ = false;
};

// The first non-blank text, after a byte-order mark.
std::string_view skip_blanks(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) {
    head.remove_prefix(3);
  }
  while (!head.empty() &&
         (head.front() == ' ' || head.front() == '\t' || head.front() == '\r' || head.front() == '\n')) {
    head.remove_prefix(1);
  }
  return head;
}

bool contains(std::string_view head, std::string_view what) {
  return head.find(what) != std::string_view::npos;
}

bool contains_html(std::string_view head) {
  for (const std::string_view mark : {"<html", "<body", "<table", "<!doctype"}) {
    for (std::size_t i = 0; i + mark.size() <= head.size(); ++i) {
      std::size_t k = 0;
      // Setting bit 0x20 turns an ASCII capital into its small letter and leaves "<" and "!"
      // alone, which already have it. The marks must therefore be written in small letters.
      while (k < mark.size() && (head[i + k] | 0x20) == mark[k]) {
        ++k;
      }
      if (k == mark.size()) {
        return true;
      }
    }
  }
  return false;
}

bool header_lines_only(std::string_view text) {
  // A written line needs a colon, as in "CHARSET:1252", and a "<" or a control byte below the tab
  // refuses the text. An empty text passes, so a file may begin with the OFX tag itself.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.find_first_not_of(" \t\r") != std::string_view::npos && line.find(':') == std::string_view::npos) {
      return false;
    }
    for (const char c : line) {
      if (c == '<' || static_cast<unsigned char>(c) < 0x09) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool looks_like_ofx(std::string_view head) {
  const std::string_view start = skip_blanks(head);
  if (start.starts_with("OFXHEADER:")) {
    return true;
  }
  // An XML declaration alone fits many formats, so the OFX instruction must also stand within the
  // first 1024 bytes.
  if (start.starts_with("<?xml") && contains(head.substr(0, 1024), "<?OFX ")) {
    return true;
  }
  // Exports that drop or mangle the header: the OFX element, with only NAME:VALUE lines before it and
  // the message sets inside it. A page that quotes these tags is still a page.
  const auto ofx = start.find("<OFX>");
  if (ofx == std::string_view::npos || contains_html(head) || !header_lines_only(start.substr(0, ofx))) {
    return false;
  }
  return contains(head, "<SIGNONMSGSRSV1>") || contains(head, "<BANKMSGSRSV1>") ||
         contains(head, "<CREDITCARDMSGSRSV1>") || contains(head, "<STMTTRN>");
}

StatementReadResult read_ofx(const std::filesystem::path& path, const StatementEntrySink& sink) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    StatementReadResult result;
    result.failure = "The file could not be opened.";
    return result;
  }
  Reader reader(sink);
  // Must come before the first feed(), since values are decoded as soon as they end.
  reader.set_encoding(statement_text::detect_encoding(in));
  std::string chunk(kChunk, '\0');
  for (;;) {
    // The last read usually comes up short and sets the fail bit, yet gcount() still gives the
    // bytes it got; the read after it gives 0 and ends the loop. The view is cut to that count
    // because older bytes remain behind it in the buffer.
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0 || !reader.feed(std::string_view(chunk).substr(0, got))) {
      break;
    }
  }
  return reader.finish();
}

}  // namespace fenra
