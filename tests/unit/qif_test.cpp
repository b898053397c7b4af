/*
 * Checks how QIF bank exports become statement entries. Each text is written to a temporary file
 * and read with read_qif, which hands entries to a callback while failures, notes and problems
 * come back in its result. The cases cover what one record cannot settle by itself, such as the
 * order of day and month or the decimal mark, which are taken from the whole file. They also fix
 * that a bad record costs only itself, and that messages and entries name lines counted from 1.
 */
#include "app/formats/statements/qif.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_app.hpp"

namespace fenra {
namespace {

// Joins the two ways the reader answers: entries arrive one by one through the callback, the
// result only when reading has ended.
struct Read {
  std::vector<StatementEntry> entries;
  StatementReadResult result;
};

// The temporary folder goes away on return, so the entries are copied out in the callback. Binary
// mode keeps line ends and bytes above 127 exactly as the test gives them.
Read read_text(const std::string& bytes) {
  testing::TempDir dir;
  const std::string path = dir.file("export.qif");
  std::ofstream(path, std::ios::binary) << bytes;
  Read r;
  r.result = read_qif(path, [&r](const StatementEntry& e) {
    r.entries.push_back(e);
    return true;
  });
  return r;
}

// A bank section with one record per date and amount, in that order.
std::string bank_file(const std::vector<std::pair<std::string, std::string>>& records) {
  std::string out = "!Type:Bank\n";
  for (const auto& [date, amount] : records) {
    out += "D" + date + "\nT" + amount + "\n^\n";
  }
  return out;
}

bool has_note_with(const StatementReadResult& result, const std::string& part) {
  return std::any_of(result.notes.begin(), result.notes.end(),
                     [&part](const std::string& n) { return n.find(part) != std::string::npos; });
}

TEST(QifTest, ReadsRecordsWithPayeeMemoAndCategory) {
  const Read r = read_text(
      "!Type:Bank\r\n"
      "D01/25/2024\r\n"  // 2
      "U-1,234.56\r\n"
      "T-1,234.56\r\n"
      "N1042\r\n"
      "CX\r\n"
      "PFerreteria Gomez\r\n"
      "MInvoice 2024-0117\r\n"
      "AMain Street 4\r\n"
      "LOffice:Supplies\r\n"
      "^\r\n"
      "D02/03/2024\r\n"  // 12
      "T250.00\r\n"
      "PRefund\r\n"
      "MRefund\r\n"
      "^\r\n"
      "D02/14/2024\r\n"  // 17
      "U17.50\r\n"
      "M  card payment  \r\n"
      "^");
  ASSERT_FALSE(r.result.failure) << *r.result.failure;
  // The streamed text is evaluated only if the check fails, and then the list has a first element;
  // front() is not called on an empty list.
  EXPECT_TRUE(r.result.problems.empty()) << r.result.problems.front();
  ASSERT_EQ(r.entries.size(), 3u);

  EXPECT_EQ(r.entries[0].amount.to_string(), "-1234.56");
  EXPECT_EQ(r.entries[0].booking_date->iso(), "2024-01-25");
  EXPECT_EQ(r.entries[0].value_date->iso(), "2024-01-25");
  // Payee and memo are joined by a middle dot, the bytes C2 B7 in UTF-8, with a space on each
  // side. The address line is not part of the reason.
  EXPECT_EQ(r.entries[0].reason, "Ferreteria Gomez \xC2\xB7 Invoice 2024-0117");
  EXPECT_EQ(r.entries[0].movement_type, "Office:Supplies");
  EXPECT_EQ(r.entries[0].currency, "");
  // Points to the first line of the record, here its date, and not to the amount or the end mark.
  EXPECT_EQ(r.entries[0].source_row, 2);

  // The same text as payee and memo is said once.
  EXPECT_EQ(r.entries[1].reason, "Refund");
  EXPECT_EQ(r.entries[1].movement_type, "");
  EXPECT_EQ(r.entries[1].source_row, 12);

  // U alone holds the amount; the last record needs no line end after its mark.
  EXPECT_EQ(r.entries[2].amount.to_string(), "17.50");
  // The spaces around the memo are trimmed, and without a payee no separator is put before it.
  EXPECT_EQ(r.entries[2].reason, "card payment");
  EXPECT_EQ(r.entries[2].source_row, 17);
}

// One date cannot tell 01/02 from 02/01; the file's other dates can.
TEST(QifTest, DateOrderIsDecidedByTheWholeFile) {
  // Each row is one file. In the first, 25 cannot be a month, so 01/02 is 2 January; in the
  // second, 25/04 makes the same text 1 February. If no date decides, month comes first and a note
  // says so. Years may be short: "' 4" gives 2004, "99" gives 1999 and "24" gives 2024. A date
  // that begins with its year needs no decision and gives no note.
  struct Case {
    std::vector<std::string> dates;
    std::vector<std::string> expected;
    bool month_first_note;
  };
  const Case cases[] = {
      {{"01/02/2024", "01/25/2024"}, {"2024-01-02", "2024-01-25"}, false},
      // The date that decides may come last.
      {{"01/02/2024", "03/04/2024", "25/04/2024"}, {"2024-02-01", "2024-04-03", "2024-04-25"}, false},
      {{"01.02.2024", "13.02.2024"}, {"2024-02-01", "2024-02-13"}, false},
      {{"01/02/2024", "03/04/2024"}, {"2024-01-02", "2024-03-04"}, true},
      {{"1/ 5' 4", "12/31'05", "01/25'24"}, {"2004-01-05", "2005-12-31", "2024-01-25"}, false},
      {{"1/5/99", "7/4/24"}, {"1999-01-05", "2024-07-04"}, true},
      {{"2024-01-02", "2024-12-03"}, {"2024-01-02", "2024-12-03"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> records;
    for (const auto& d : c.dates) {
      records.emplace_back(d, "1.00");
    }
    const Read r = read_text(bank_file(records));
    EXPECT_TRUE(r.result.problems.empty()) << c.dates[0] << ": " << r.result.problems.front();
    ASSERT_EQ(r.entries.size(), c.expected.size()) << c.dates[0];
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(r.entries[i].booking_date->iso(), c.expected[i]) << c.dates[i];
    }
    // Checked in both directions: the note must be absent where a date settled the order, or it
    // would cast doubt on a certain reading.
    EXPECT_EQ(has_note_with(r.result, "read month first"), c.month_first_note) << c.dates[0];
  }

  // A file that states its order is taken at its word.
  const Read stated = read_text("!Option:DMY\n" + bank_file({{"01/02/2024", "1.00"}}));
  // By itself this date would be read as 2 January with a note. The stated order makes it 1
  // February and leaves nothing to note.
  ASSERT_EQ(stated.entries.size(), 1u);
  EXPECT_EQ(stated.entries[0].booking_date->iso(), "2024-02-01");
  EXPECT_TRUE(stated.result.notes.empty());

  // Dates of both orders in one file: the few that the order taken cannot read are problems.
  const Read mixed = read_text(bank_file({{"25/01/2024", "1.00"}, {"26/01/2024", "2.00"}, {"01/27/2024", "3.00"}}));
  EXPECT_EQ(mixed.entries.size(), 2u);
  ASSERT_EQ(mixed.result.problems.size(), 1u);
  EXPECT_EQ(mixed.result.problems[0],
            "Line 8: the date \"01/27/2024\" read day first is not a date; the movement was not read.");
}

TEST(QifTest, DecimalMarkIsDecidedByTheValues) {
  // A separator that repeats, as in "1,000,000", can only group digits. "1,234" alone is open:
  // beside "5.25" the comma groups and gives 1234, beside "5,25" it is the decimal mark and gives
  // 1.234. If nothing decides, as beside "+7", it is read as grouping and a note says so.
  struct Case {
    std::vector<std::string> amounts;
    std::vector<std::string> expected;
    bool either_way_note;
  };
  const Case cases[] = {
      {{"-1,234.56", "12.5", "1,000,000"}, {"-1234.56", "12.5", "1000000"}, false},
      {{"-1.234,56", "12,50", "1.000.000"}, {"-1234.56", "12.50", "1000000"}, false},
      // Three digits after the only separator: the other amounts say which mark it is.
      {{"1,234", "5.25"}, {"1234", "5.25"}, false},
      {{"1.234", "5,25"}, {"1234", "5.25"}, false},
      {{"1,234", "5,25"}, {"1.234", "5.25"}, false},
      {{"1,234", "+7"}, {"1234", "7"}, true},
      {{" - 1 234.00"}, {"-1234.00"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> records;
    for (const auto& a : c.amounts) {
      // The date begins with its year, so the order of day and month plays no part and only the
      // amounts vary.
      records.emplace_back("2024-01-02", a);
    }
    const Read r = read_text(bank_file(records));
    EXPECT_TRUE(r.result.problems.empty()) << c.amounts[0] << ": " << r.result.problems.front();
    ASSERT_EQ(r.entries.size(), c.expected.size()) << c.amounts[0];
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // Compared as text, which also fixes the decimals: "12,50" stays 12.50 and "12.5" stays
      // 12.5.
      EXPECT_EQ(r.entries[i].amount.to_string(), c.expected[i]) << c.amounts[i];
    }
    EXPECT_EQ(has_note_with(r.result, "could be read either way"), c.either_way_note) << c.amounts[0];
  }

  // Separators out of place make no number, rather than a number of other digits.
  for (const std::string amount : {"12.3.4", "1,23,456.00", "1.234,56.7", "1,2345,678", "--5", "5-", "$5", "-"}) {
    // Each amount has a file to itself, so no other value can help to read it. Among the bad forms
    // are groups of two or four digits, a separator after the decimals, a doubled or trailing sign
    // and a currency sign.
    const Read r = read_text(bank_file({{"2024-01-02", amount}}));
    EXPECT_TRUE(r.entries.empty()) << amount;
    EXPECT_EQ(r.result.problems, std::vector<std::string>{"Line 3: the amount \"" + amount +
                                                          "\" is not a number; the movement was not read."});
  }
}

// The split lines divide the total among categories; the T line is the movement.
TEST(QifTest, SplitsAreNotMovements) {
  const Read r = read_text(
      "!Type:CCard\n"
      "D3/1/2024\n"
      "T-100.00\n"
      "PStationer\n"
      "LOffice\n"
      "SOffice:Paper\n"
      "EPaper\n"
      "$-60.00\n"
      "SOffice:Ink\n"
      "$-40.00\n"
      "%40\n"
      "^\n");
  // The two split amounts, -60.00 and -40.00, already add up to the -100.00 of the T line. Reading
  // them as entries too would count the money twice.
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].amount.to_string(), "-100.00");
  EXPECT_EQ(r.entries[0].reason, "Stationer");
  EXPECT_EQ(r.entries[0].movement_type, "Office");
  EXPECT_TRUE(r.result.problems.empty());
}

// A whole-program export: the list of accounts, categories, investments, then each account's
// movements after the account they belong to.
TEST(QifTest, OnlyBankSectionsAreReadWithTheirAccount) {
  const Read r = read_text(
      "!Option:AutoSwitch\n"
      "!Account\n"
      "NChecking\n"
      "TBank\n"
      "^\n"
      "NBrokerage\n"
      "TInvst\n"
      "^\n"
      "!Clear:AutoSwitch\n"
      "!Type:Cat\n"
      "NOffice\n"
      "DOffice costs\n"
      "E\n"
      "^\n"
      "!Account\n"
      "NBrokerage\n"
      "TInvst\n"
      "^\n"
      "!Type:Invst\n"
      "D1/4/2024\n"
      "NBuy\n"
      "T-5000.00\n"
      "^\n"
      "!Account\n"
      "NChecking\n"
      "TBank\n"
      "^\n"
      "!type:bank\n"
      "D1/5/2024\n"
      "T-12.00\n"
      "PBakery\n"
      "^\n"
      "!Account\n"
      "NLoan\n"
      "^\n"
      "!Type:Oth L\n"
      "D1/6/2024\n"
      "T300.00\n"
      "^\n"
      "!Type:Prices\n"
      "\"ACME\",12.50,\" 1/ 7' 4\"\n"
      "^\n");
  ASSERT_FALSE(r.result.failure);
  EXPECT_TRUE(r.result.problems.empty()) << r.result.problems.front();
  // Only the bank section and the "Oth L" section give entries. The D and T lines in the others
  // have another meaning there or are no bank movement, and skipping them raises no problem.
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].amount.to_string(), "-12.00");
  EXPECT_EQ(r.entries[0].account, "Checking");
  // Lines are counted through the skipped sections as well, so the number fits the file as an
  // editor shows it.
  EXPECT_EQ(r.entries[0].source_row, 29);
  EXPECT_EQ(r.entries[1].amount.to_string(), "300.00");
  EXPECT_EQ(r.entries[1].account, "Loan");
  EXPECT_TRUE(has_note_with(r.result, "\"!Type:Invst\" holds no bank movements"));
  EXPECT_TRUE(has_note_with(r.result, "\"!Type:Cat\" holds no bank movements"));

  // Accounts listed under AutoSwitch are a list: none of them owns the movements that follow.
  const Read listed =
      read_text("!Option:AutoSwitch\n!Account\nNSavings\n^\n!Clear:AutoSwitch\n" + bank_file({{"2024-01-02", "1.00"}}));
  ASSERT_EQ(listed.entries.size(), 1u);
  EXPECT_EQ(listed.entries[0].account, "");
}

TEST(QifTest, UnreadableRecordIsAProblemAndReadingGoesOn) {
  const Read r = read_text(
      "!Type:Bank\n"
      "D01/02/2024\n"  // 2
      "T12X\n"
      "PFirst\n"
      "^\n"
      "D01/03/2024\n"  // 6
      "T5.00\n"
      "^\n"
      "T6.00\n"  // 9
      "PNo date\n"
      "^\n"
      "D01/04/2024\n"  // 12
      "PNo amount\n"
      "^\n"
      "D13/13/2024\n"  // 15
      "T7.00\n"
      "^\n"
      "D01/05/2024\n"  // 18
      "T8.00\n"
      "^\n"
      "D01/06/2024\n"  // 21
      "T-9");
  // failure is for the file as a whole; bad records leave it unset and are listed as problems
  // instead.
  ASSERT_FALSE(r.result.failure);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].source_row, 6);
  EXPECT_EQ(r.entries[1].source_row, 18);
  const std::vector<std::string> expected = {
      "Line 3: the amount \"12X\" is not a number; the movement was not read.",
      "Line 9: the movement has no date (D); it was not read.",
      "Line 12: the movement has no amount (T); it was not read.",
      "Line 15: the date \"13/13/2024\" read month first is not a date; the movement was not read.",
      "Line 21: the movement has no end mark (^) at the end of the file, as if the file were cut short; the "
      "movement was not read.",
  };
  EXPECT_EQ(r.result.problems, expected);
}

TEST(QifTest, TextIsDecodedFromWindows1252UnlessItIsUtf8) {
  // E9 and F1 followed by a plain letter or space are not valid UTF-8, so the text is taken as
  // Windows-1252 and each becomes two bytes. The literal is split before the "a" because a hex
  // escape would otherwise take that letter as a further digit.
  const Read latin1 = read_text(bank_file({{"1/2/2024", "1.00"}}) +
                                "D1/3/2024\nT2.00\nPCaf\xE9 Espa\xF1"
                                "a\n^\n");
  ASSERT_EQ(latin1.entries.size(), 2u);
  EXPECT_EQ(latin1.entries[1].reason,
            "Caf\xC3\xA9 Espa\xC3\xB1"
            "a");

  // The first three bytes are the UTF-8 byte order mark. They must be dropped, or the header would
  // not be seen at the start of its line; C3 A9 is valid UTF-8 already and stays as it is.
  const Read utf8 = read_text("\xEF\xBB\xBF!Type:Bank\nD1/3/2024\nT2.00\nPCaf\xC3\xA9\n^\n");
  ASSERT_EQ(utf8.entries.size(), 1u);
  EXPECT_EQ(utf8.entries[0].reason, "Caf\xC3\xA9");
}

TEST(QifTest, RecognisedByItsFirstHeader) {
  struct Case {
    std::string head;
    bool expected;
  };
  // Blank lines and a byte order mark may come before the header, and capitals do not matter. The
  // first line with content decides: a header on the second line of a CSV file, or inside HTML,
  // does not count, and neither do records without a header.
  const Case cases[] = {
      {"!Type:Bank\nD1/2/2024\n", true},
      {"\r\n  \n!type:CCard\r\n", true},
      {"\xEF\xBB\xBF!Account\nNChecking\n", true},
      {"!Option:AutoSwitch\n", true},
      {"!OPTION:MDY\n", true},
      {"Date,Payee,Amount\n!Type:Bank\n", false},
      {"D1/2/2024\nT1.00\n^\n", false},
      {"!Typo:Bank\n", false},
      {"%PDF-1.4\n", false},
      {"<html><body>!Type:Bank</body></html>", false},
      {std::string("PK\x03\x04", 4), false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_like_qif(c.head), c.expected) << c.head;
  }
}

}  // namespace
}  // namespace fenra
