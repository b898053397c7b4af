// Norma 43 statements made here record by record, so each case shows the columns it is about.
#include "app/formats/statements/norma43.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/test_app.hpp"

namespace fenra {
namespace {

// Left-pads with zeros to a fixed column width, so digits(7, 6) gives "000007". The value must be
// non-negative and have no more than `width` digits: `width - s.size()` is unsigned and would wrap
// to a huge count for a longer number.
std::string digits(long long value, std::size_t width) {
  std::string s = std::to_string(value);
  return std::string(width - s.size(), '0') + s;
}

// Blank-padded to `width` characters (not bytes: a UTF-8 "Ñ" is one column).
std::string text(const std::string& s, std::size_t width) {
  // Counts characters by skipping UTF-8 continuation bytes, the ones whose top two bits are 10.
  // "REF ÓN" is 7 bytes but 6 characters, so a 16-column field gets 10 blanks. The text must not
  // be longer than the field, since the subtraction below is unsigned.
  std::size_t characters = 0;
  for (const char c : s) {
    characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }
  return s + std::string(width - characters, ' ');
}

// Record 11, 80 columns: type 2, account 18, first and last day 6 each, key 1, opening balance 14,
// currency 3, a fixed "3", name 26, blanks 3. Amounts are in cents without a sign; the key carries
// it, '1' for debit and '2' for credit. The period is always January 2024.
std::string header(const std::string& account, const std::string& currency = "978", long long opening = 0,
                   char key = '2') {
  return "11" + account + "240101" + "240131" + key + digits(opening, 14) + currency + "3" + text("FERRETERIA SL", 26) +
         "   ";
}

// Record 22, also 80 columns. Counting from 0, the booking date starts at 10, the value date at
// 16, the common concept at 22, the key at 27, the amount at 28, the first reference at 52 and the
// second at 64. Tests that damage a single field rely on these offsets, so a change of layout here
// must be carried over to them.
std::string movement(const std::string& date, const std::string& value_date, const std::string& common_concept,
                     char key, long long cents, const std::string& ref1 = "000000000000",
                     const std::string& ref2 = "") {
  return "22    0182" + date + value_date + common_concept + "016" + key + digits(cents, 14) + "0000000000" + ref1 +
         text(ref2, 16);
}

// Record 23, which belongs to the movement before it: type 2, code 2, then two text fields of 38
// characters each.
std::string concepts(const std::string& code, const std::string& first, const std::string& second = "") {
  return "23" + code + text(first, 38) + text(second, 38);
}

// Record 33: how many debits and their sum, how many credits and their sum, then the final balance
// with its key. The reader compares these with what it read, so a test that expects no problems
// must pass totals that add up.
std::string closing(const std::string& account, int debits, long long debit_cents, int credits, long long credit_cents,
                    char key, long long balance, const std::string& currency = "978") {
  return "33" + account + digits(debits, 5) + digits(debit_cents, 14) + digits(credits, 5) + digits(credit_cents, 14) +
         key + digits(balance, 14) + currency + "    ";
}

// Bank 4, branch 4 and account 10 digits without separators; the reader gives this one back as
// "0182 0123 0012345678".
const std::string kAccount = "018201230012345678";
const std::string kOther = "218200450098765432";

// Puts `end` after every record, the last one included.
std::string lines(const std::vector<std::string>& records, const std::string& end = "\n") {
  std::string out;
  for (const auto& r : records) {
    out += r + end;
  }
  return out;
}

struct Read {
  std::vector<StatementEntry> entries;
  StatementReadResult result;
};

// Runs the reader on `bytes` as a file and gathers what it delivers. The unnamed stream is
// destroyed at the end of its statement, which flushes and closes the file before read_norma43
// opens it. Binary mode keeps the line ends under test as they were written.
Read read_text(const std::string& bytes) {
  testing::TempDir dir;
  const std::string path = dir.file("statement.n43");
  std::ofstream(path, std::ios::binary) << bytes;
  Read r;
  // The sink returns true each time, so reading never stops early here; SinkCanStopTheReading
  // covers the other answer.
  r.result = read_norma43(path, [&r](const StatementEntry& e) {
    r.entries.push_back(e);
    return true;
  });
  return r;
}

// One account: a debit with two concept lines, a credit with its own reference, a zero amount.
std::vector<std::string> one_account() {
  // The totals agree: 1000.00 - 123.45 + 2500.00 = 3376.55. The zero movement has key '1', so the
  // closing record counts 2 debits although only one moves money. Several tests share these
  // records and depend on their order and line numbers.
  return {
      header(kAccount, "978", 100000),
      movement("240105", "240104", "03", '1', 12345),
      concepts("01", "RECIBO LUZ ENERO", "ELECTRICA DEL NORTE"),
      concepts("02", "CLIENTE 44120"),
      movement("240112", "240112", "04", '2', 250000, "000000004711", "FRA 2024-17"),
      movement("240120", "240120", "17", '1', 0),
      closing(kAccount, 2, 12345, 1, 250000, '2', 337655),
      "88" + std::string(18, '9') + digits(7, 6),
  };
}

TEST(Norma43Test, ReadsEveryMovementWithItsSignDatesAndConcepts) {
  const Read r = read_text(lines(one_account()));
  // Stops the test on a failure, as the entries are indexed below. The streamed text is evaluated
  // only when the check fails, so neither the dereference here nor front() on the next line
  // touches something empty.
  ASSERT_FALSE(r.result.failure) << *r.result.failure;
  EXPECT_TRUE(r.result.problems.empty()) << r.result.problems.front();
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.result.entries, 3);

  const StatementEntry& debit = r.entries[0];
  // 12345 cents with key '1' become -123.45: the sign comes from the key alone.
  EXPECT_EQ(debit.amount.to_string(), "-123.45");
  EXPECT_EQ(debit.booking_date->iso(), "2024-01-05");
  EXPECT_EQ(debit.value_date->iso(), "2024-01-04");
  // The filled fields of both concept lines are joined with single blanks. The zero first
  // reference and the blank second one add nothing.
  EXPECT_EQ(debit.reason, "RECIBO LUZ ENERO ELECTRICA DEL NORTE CLIENTE 44120");
  EXPECT_EQ(debit.movement_type, "Domiciliados - recibos - letras - pagos por su cuenta");
  EXPECT_EQ(debit.currency, "EUR");
  EXPECT_EQ(debit.account, "0182 0123 0012345678");
  EXPECT_EQ(debit.statement_id, "2024-01-01/2024-01-31");
  // Rows are lines of the file counted from 1, so the header is 1 and this movement 2. Its two
  // concept lines take 3 and 4, which puts the next movement at 5.
  EXPECT_EQ(debit.source_row, 2);

  const StatementEntry& credit = r.entries[1];
  EXPECT_EQ(credit.amount.to_string(), "2500.00");
  // References are joined by a middle dot (the bytes C2 B7 in UTF-8), unlike concept fields, which
  // are joined by a blank.
  EXPECT_EQ(credit.reason, "000000004711 \xC2\xB7 FRA 2024-17");
  EXPECT_EQ(credit.movement_type, "Giros - transferencias - traspasos - cheques");
  EXPECT_EQ(credit.source_row, 5);

  // Zero amounts are delivered: the importer decides what to do with them.
  EXPECT_EQ(r.entries[2].amount.to_string(), "0.00");
  EXPECT_EQ(r.entries[2].movement_type, "Intereses - comisiones - custodia - gastos e impuestos");
  EXPECT_EQ(r.entries[2].reason, "");
}

// What programs and editors do to fixed-width lines changes nothing of what is read.
TEST(Norma43Test, LineEndsTrailingBlanksAndShortRecordsReadAlike) {
  const Read plain = read_text(lines(one_account()));
  std::string trimmed;
  for (std::string record : one_account()) {
    // Drops the trailing blanks. A movement without a second reference shrinks from 80 to 64
    // columns, so the reader has to take missing columns as blank.
    record.erase(record.find_last_not_of(' ') + 1);
    trimmed += record + "\r\n";
  }
  // Cuts the last "\n", so the 88 record ends with the file itself.
  const std::string no_final_end = lines(one_account()).substr(0, lines(one_account()).size() - 1);
  // In order: CRLF, trimmed records with CRLF, no final line end, a lone CR, and a UTF-8 byte
  // order mark before the first record.
  for (const std::string& bytes : {lines(one_account(), "\r\n"), trimmed, no_final_end, lines(one_account(), "\r"),
                                   "\xEF\xBB\xBF" + lines(one_account())}) {
    const Read r = read_text(bytes);
    ASSERT_FALSE(r.result.failure) << *r.result.failure;
    EXPECT_TRUE(r.result.problems.empty()) << r.result.problems.front();
    ASSERT_EQ(r.entries.size(), plain.entries.size());
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
      EXPECT_EQ(r.entries[i].amount, plain.entries[i].amount);
      EXPECT_EQ(r.entries[i].reason, plain.entries[i].reason);
      // Equal rows show that CRLF counts as one line end and not two.
      EXPECT_EQ(r.entries[i].source_row, plain.entries[i].source_row);
    }
  }
}

TEST(Norma43Test, SeveralAccountsEachWithItsCurrency) {
  // The second statement closes at -25.00 (20.00 + 5.00 in debits from an opening of 0), hence key
  // '1' with 2500. Its closing record counts no credits, so totals carried over from the first
  // account would be reported as a problem.
  const Read r = read_text(lines({
      header(kAccount, "978"),
      movement("240105", "240105", "02", '2', 1000),
      closing(kAccount, 0, 0, 1, 1000, '2', 1000),
      header(kOther, "840"),
      movement("240106", "240106", "12", '1', 2000),
      movement("240107", "240107", "99", '1', 500),
      closing(kOther, 2, 2500, 0, 0, '1', 2500, "840"),
      header("000000000000000001", "999"),
      closing("000000000000000001", 0, 0, 0, 0, '2', 0, "999"),
      "88" + std::string(18, '9') + digits(8, 6),
  }));
  ASSERT_FALSE(r.result.failure) << *r.result.failure;
  EXPECT_TRUE(r.result.problems.empty()) << r.result.problems.front();
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].account, "0182 0123 0012345678");
  EXPECT_EQ(r.entries[0].currency, "EUR");
  EXPECT_EQ(r.entries[1].account, "2182 0045 0098765432");
  EXPECT_EQ(r.entries[1].currency, "USD");
  EXPECT_EQ(r.entries[1].movement_type, "Tarjetas de crédito - tarjetas débito");
  EXPECT_EQ(r.entries[2].amount.to_string(), "-5.00");
  EXPECT_EQ(r.entries[2].movement_type, "Varios");
  // Notes are looked up one by one, so their order is left open. Neither an unknown currency
  // number nor a statement without movements counts as a problem.
  const auto& notes = r.result.notes;
  EXPECT_NE(std::find(notes.begin(), notes.end(), "The file holds statements of 3 accounts."), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), "The statement of account 0000 0000 0000000001 has no movements."),
            notes.end());
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                          [](const std::string& n) { return n.find("currency number \"999\"") != n.npos; }));
}

// A header that leaves bank, branch or account blank gives an account of the parts it writes,
// never one that starts or ends with a blank: entries' texts are trimmed.
TEST(Norma43Test, AccountOfAHeaderWithBlankPartsHasNoOuterBlanks) {
  struct Case {
    std::string written;  // the 18 columns of bank, branch and account
    std::string account;
  };
  for (const Case& c : std::vector<Case>{{"        0012345678", "0012345678"},
                                         {"01820123          ", "0182 0123"},
                                         {"0182    0012345678", "0182 0012345678"},
                                         {std::string(18, ' '), ""}}) {
    // A statement of kAccount comes first, so an account kept from the previous header would show
    // in the entry, above all in the case where the 18 columns are blank and the account must be
    // empty.
    const Read r = read_text(lines({
        header(kAccount),
        closing(kAccount, 0, 0, 0, 0, '2', 0),
        header(c.written),
        movement("240105", "240105", "02", '2', 1000),
        closing(c.written, 0, 0, 1, 1000, '2', 1000),
    }));
    ASSERT_FALSE(r.result.failure) << *r.result.failure;
    ASSERT_EQ(r.entries.size(), 1u) << c.written;
    EXPECT_EQ(r.entries[0].account, c.account) << c.written;
  }
}

// The closing record is the bank's own count: a movement lost or misread shows against it.
TEST(Norma43Test, ClosingRecordThatDisagreesIsAProblem) {
  struct Case {
    std::string closing;
    std::string problem;
  };
  // The movements give 1 debit of 123.45 and 1 credit of 2500.00 from an opening of 1000.00. The
  // first case is wrong only in the number of debits, so only the totals are reported; the third
  // is wrong only in the balance.
  const Case cases[] = {
      {closing(kAccount, 2, 12345, 1, 250000, '2', 337655),
       "Line 5: the closing record of account 0182 0123 0012345678 counts 2 debits of 123.45 and 1 credit of "
       "2500.00, but the movements read make 1 debit of 123.45 and 1 credit of 2500.00."},
      {closing(kAccount, 1, 12345, 1, 250000, '2', 337655), ""},
      {closing(kAccount, 1, 12345, 1, 250000, '2', 999),
       "Line 5: the closing balance of account 0182 0123 "
       "0012345678 is 9.99, but the opening balance 1000.00 and "
       "the movements make 3376.55."},
      // No key for the closing balance: the totals are still compared, the balance cannot be.
      {closing(kAccount, 1, 12345, 1, 250000, '0', 999), ""},
  };
  for (const Case& c : cases) {
    const Read r =
        read_text(lines({header(kAccount, "978", 100000), movement("240105", "240105", "03", '1', 12345),
                         concepts("01", "RECIBO"), movement("240106", "240106", "02", '2', 250000), c.closing, "88"}));
    ASSERT_FALSE(r.result.failure) << *r.result.failure;
    // A disagreement takes nothing away: both movements are still delivered.
    EXPECT_EQ(r.entries.size(), 2u);
    if (c.problem.empty()) {
      EXPECT_TRUE(r.result.problems.empty()) << r.result.problems.front();
    } else {
      ASSERT_EQ(r.result.problems.size(), 1u);
      EXPECT_EQ(r.result.problems[0], c.problem);
    }
  }
}

// A movement that cannot be read is said with its line, and the movements after it are read.
TEST(Norma43Test, UnreadableMovementIsAProblemAndReadingGoesOn) {
  std::string bad_amount = movement("240106", "240106", "02", '2', 0);
  // Columns 28 to 41 hold the amount; the replacement is also 14 characters long, so the columns
  // after it stay in place.
  bad_amount.replace(28, 14, "0000000000012X");
  std::string bad_value_date = movement("240107", "240107", "02", '2', 700);
  // Columns 16 to 21 hold the value date. 31 February has the right form but is no day of the
  // calendar.
  bad_value_date.replace(16, 6, "240231");
  // The closing record counts only what can be read, 1.00 + 7.00 + 8.00 = 16.00 in 3 credits.
  // Otherwise a sixth problem would join the expected five.
  const Read r = read_text(lines({
      header(kAccount),
      movement("240105", "240105", "02", '2', 100),
      bad_amount,
      concepts("01", "ORPHANED BY THE BAD AMOUNT"),
      movement("240106", "240106", "02", '3', 500),
      movement("000000", "999999", "02", '2', 600),
      bad_value_date,
      movement("240108", "240108", "02", '2', 800),
      closing(kAccount, 0, 0, 3, 1600, '2', 1600),
      "88",
  }));
  ASSERT_FALSE(r.result.failure) << *r.result.failure;
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].amount.to_string(), "1.00");
  EXPECT_EQ(r.entries[1].amount.to_string(), "7.00");
  EXPECT_EQ(r.entries[1].value_date->iso(), "2024-01-07");
  // The booking date stands in for the unreadable value date, so the movement is kept; it is
  // dropped only when neither date can be read.
  EXPECT_EQ(r.entries[1].booking_date->iso(), "2024-01-07");
  EXPECT_EQ(r.entries[2].amount.to_string(), "8.00");
  EXPECT_EQ(r.entries[2].source_row, 8);
  const std::vector<std::string> expected = {
      "Line 3: the amount \"0000000000012X\" is not a number; the movement was not read.",
      "Line 4: a concept line (23) follows no movement; it was not read.",
      "Line 5: the debit/credit key \"3\" is neither 1 (debit) nor 2 (credit); the movement was not read.",
      "Line 6: neither the operation date \"000000\" nor the value date \"999999\" is a date; the movement was not "
      "read.",
      "Line 7: the value date \"240231\" is not a date; the movement was read with its other date for both.",
  };
  EXPECT_EQ(r.result.problems, expected);
  EXPECT_EQ(r.result.problem_count, 5);
}

TEST(Norma43Test, FileCutShortInsideAStatementFails) {
  std::vector<std::string> records = one_account();
  records.resize(4);  // cut after the first movement's concept lines
  const Read cut = read_text(lines(records));
  // A missing closing record is a failure and not just a problem, because nothing confirms that
  // the movements read are all there were.
  ASSERT_TRUE(cut.result.failure);
  EXPECT_EQ(*cut.result.failure,
            "The file ends inside the statement of account 0182 0123 0012345678 without its closing record (33): it "
            "seems cut short after line 4.");

  // Cut after a whole statement: what is there is complete, but the user should know.
  records = one_account();
  records.pop_back();
  const Read after_closing = read_text(lines(records));
  EXPECT_FALSE(after_closing.result.failure);
  EXPECT_EQ(after_closing.entries.size(), 3u);
  ASSERT_EQ(after_closing.result.notes.size(), 1u);
  EXPECT_NE(after_closing.result.notes[0].find("no end-of-file record (88)"), std::string::npos);

  // A file without any Norma 43 record fails and delivers nothing.
  const Read not_norma43 = read_text("Fecha;Concepto;Importe\n01/01/2024;Recibo;-12,00\n");
  ASSERT_TRUE(not_norma43.result.failure);
  EXPECT_TRUE(not_norma43.entries.empty());
}

// Spanish banks' programs write Windows-1252; a file saved again by an editor may be UTF-8, where
// an accented letter takes two bytes but still one column. The first concept fills its 38 columns,
// so a field counted in bytes would take a letter from the next one.
TEST(Norma43Test, TextIsDecodedAndColumnsCountCharacters) {
  // The first concept has 38 characters in 39 bytes. Its literal is split after \x91 because a hex
  // escape takes every hex digit that follows, and the A, D, A of "ADA" would be taken into it.
  const std::string utf8 =
      lines({header(kAccount), movement("240105", "240105", "03", '1', 990, "000000000000", "REF \xC3\x93N"),
             concepts("01",
                      "PAGO PROVEEDOR CA\xC3\x91"
                      "ADA HERMANOS SL 2024",
                      "FRA 17"),
             closing(kAccount, 1, 990, 0, 0, '1', 990), "88"});
  std::string windows1252 = utf8;
  // Each accented letter occurs once, so a single find is enough. Two UTF-8 bytes become the one
  // Windows-1252 byte, D1 for Ñ and D3 for Ó, and every column is then one byte.
  for (const auto& [from, to] : {std::pair{"\xC3\x91", "\xD1"}, std::pair{"\xC3\x93", "\xD3"}}) {
    windows1252.replace(windows1252.find(from), 2, to);
  }
  // Both files must give the same UTF-8 text. Neither has a byte order mark, so the encoding can
  // only be told from the bytes.
  for (const std::string& bytes : {utf8, windows1252}) {
    const Read r = read_text(bytes);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].reason,
              "REF \xC3\x93N \xC2\xB7 PAGO PROVEEDOR CA\xC3\x91"
              "ADA HERMANOS SL 2024 FRA 17");
    EXPECT_TRUE(r.result.problems.empty()) << r.result.problems.front();
  }
}

TEST(Norma43Test, SinkCanStopTheReading) {
  testing::TempDir dir;
  const std::string path = dir.file("statement.n43");
  std::ofstream(path, std::ios::binary) << lines(one_account());
  int seen = 0;
  // The first call returns true (1 < 2) and the second false (2 < 2), so the third movement must
  // not arrive. Stopping before the closing record is not taken for a file cut short.
  const StatementReadResult result = read_norma43(path, [&seen](const StatementEntry&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
  EXPECT_FALSE(result.failure);
}

TEST(Norma43Test, RecognisedOnlyByItsHeaderAndTheRecordAfterIt) {
  const std::string h = header(kAccount);
  const std::string m = movement("240105", "240105", "03", '1', 12345);
  struct Case {
    std::string head;
    bool expected;
  };
  // The 64 columns kept in the third case end right after the name, 51 + 13, as when trailing
  // blanks are trimmed. A header alone is not enough: a movement or a closing record must follow
  // it, while a concept line or a first line of 130 columns is refused.
  const Case cases[] = {
      {h + "\n" + m + "\n", true},
      {"\r\n" + h + "\r\n" + m, true},
      {h.substr(0, 64) + "\n" + closing(kAccount, 0, 0, 0, 0, '2', 0) + "\n", true},
      {h + "\n" + concepts("01", "RECIBO") + "\n", false},
      {h, false},
      {h + "\n", false},
      {h + std::string(50, '0') + "\n" + m + "\n", false},
      {"11;0182;0123;0012345678;240101;240131;2;00000000100000;978\n22;0182;240105\n", false},
      {"Fecha,Concepto,Importe\n01/01/2024,Recibo,-12.00\n", false},
      {"%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", false},
      {"<html><body><table><tr><td>11</td></tr></table></body></html>", false},
      {std::string("PK\x03\x04\x14\x00\x06\x00", 8), false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Only the first 60 bytes go into the message, which keeps a failing case readable.
    EXPECT_EQ(looks_like_norma43(c.head), c.expected) << c.head.substr(0, 60);
  }
}

}  // namespace
}  // namespace fenra
