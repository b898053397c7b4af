/*
 * Runs the MT940 bank-statement reader, read_mt940, and the format check, looks_like_mt940, over
 * statements written out as string literals. Most tests go through Mt940Test::read, which puts the
 * bytes in a temporary file and gathers the entries handed to the callback beside the returned
 * result. The checks keep three outcomes apart: a failure for a file that holds no statement or is
 * cut short, a problem that names its line while reading goes on, and a note that only informs.
 * Line numbers in the expected values count from 1 within each literal, so adding or removing a
 * line in a literal shifts them.
 */
#include "app/formats/statements/mt940.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using fenra::StatementEntry;
using fenra::StatementReadResult;

// What one run of the reader gave: the returned result, and the entries in the order the callback
// received them.
struct Read {
  StatementReadResult result;
  std::vector<StatementEntry> entries;
};

class Mt940Test : public ::testing::Test {
 protected:
  // Needs a running test, whose name goes into the file name together with the process id, so that
  // test processes running side by side do not overwrite each other's file. Several reads within
  // one test reuse the same path one after the other.
  Read read(const std::string& bytes) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("fenra_mt940_" + std::to_string(::getpid()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".sta");
    {
      // Binary mode keeps line ends and non-ASCII bytes exactly as the test wrote them. The inner
      // scope closes the stream, and so flushes it, before the reader opens the file.
      std::ofstream out(path, std::ios::binary);
      out << bytes;
    }
    Read r;
    r.result = fenra::read_mt940(path, [&](const StatementEntry& e) {
      // Returning true asks the reader to go on; SinkCanStopTheReading covers the other answer.
      r.entries.push_back(e);
      return true;
    });
    std::filesystem::remove(path);
    return r;
  }
};

// An absent date becomes "none", so it shows up as a failed comparison instead of an access to an
// empty optional.
std::string iso(const std::optional<fenra::Date>& d) {
  return d ? d->iso() : "none";
}

// A statement the way a Dutch bank exports it: SWIFT blocks, slash-structured :86:, and lines
// broken inside fields, even inside the statement number and a reference.
constexpr const char* kBlockStatement =
    "{1:F01BANKNL2AXXXX0000000000}\r\n"
    "{2:I940BANKNL2AXXXXN}\r\n"
    "{4:\r\n"
    ":20:P240220000000001\r\n"
    ":25:NL77BANK0574908765EUR\r\n"
    ":28C:0000\r\n"
    "0\r\n"
    ":60F:C240219EUR662,23\r\n"
    ":61:2402200220C1,56NTRFEREF//00000000001\r\n"
    "005\r\n"
    "/TRCD/00100/\r\n"
    ":86:/EREF/EV12341REP1231456T1234//CNTP/NL32BANK0000012345/BANKNL2\r\n"
    "A/Acme Supplies BV///REMI/USTD//Invoice 2024-17/\r\n"
    ":61:2402200220D119,00NTRFPREF//00000000001006\r\n"
    ":86:/RTRN/MS03//EREF/20120123456789//CNTP/NL32BANK0000012345/BANK\r\n"
    "NL2A/J.Jansen///REMI/STRD/CUR/9001123412341234/\r\n"
    ":62F:C240220EUR544,79\r\n"
    ":64:C240220EUR544,79\r\n"
    ":86:/SUM/1/1/1,56/119,00/\r\n"
    "-}\r\n";

TEST_F(Mt940Test, ReadsBlocksWithFieldsBrokenAcrossLines) {
  const Read r = read(kBlockStatement);
  // The message after << is evaluated only when the assertion fails, which is when the failure
  // holds a text to dereference.
  ASSERT_FALSE(r.result.failure) << *r.result.failure;
  // No problem also means the balances agree: 662.23 + 1.56 - 119.00 = 544.79, the :62F: amount.
  EXPECT_EQ(r.result.problem_count, 0) << (r.result.problems.empty() ? "" : r.result.problems[0]);
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.result.entries, 2);

  const auto& in = r.entries[0];
  EXPECT_EQ(in.amount.to_string(), "1.56");
  EXPECT_EQ(in.currency, "EUR");
  EXPECT_EQ(iso(in.value_date), "2024-02-20");
  EXPECT_EQ(iso(in.booking_date), "2024-02-20");
  EXPECT_EQ(in.movement_type, "NTRF");
  // The EUR written after the account in :25: is not part of it.
  EXPECT_EQ(in.account, "NL77BANK0574908765");
  EXPECT_EQ(in.statement_id, "P240220000000001");
  // Name and remittance text are kept, while the reference (EREF) and the counterparty's account
  // and bank code are left out. The bank code is itself broken over two lines, which must not
  // upset the parts after it.
  EXPECT_EQ(in.reason, "Acme Supplies BV · Invoice 2024-17");
  EXPECT_EQ(in.source_row, 9);

  const auto& out = r.entries[1];
  EXPECT_EQ(out.amount.to_string(), "-119.00");
  // The return code from /RTRN/ comes first, worded as "Returned MS03". The :86: after the closing
  // balance belongs to the statement, so its /SUM/ text must not turn up here.
  EXPECT_EQ(out.reason, "Returned MS03 · J.Jansen · 9001123412341234");
  EXPECT_EQ(out.source_row, 14);
}

// Amounts keep the decimals they were written with: "12,5" gives 12.5 and "100" gives 100. An R
// before the D or C reverses the sign, whereas an R after it is a funds code and changes nothing,
// so RC7,00 is -7.00 but CR100 is 100.
TEST_F(Mt940Test, SignMarksFundsCodesAndAmountsAsWritten) {
  struct Case {
    const char* line;
    const char* amount;
    const char* type;
  };
  const Case cases[] = {
      {":61:240305C12,5NTRFNONREF", "12.5", "NTRF"},
      {":61:240305D12,50NCHKNONREF", "-12.50", "NCHK"},
      {":61:240305RD7,00NTRFNONREF", "7.00", "NTRF"},     // a debit taken back is money in
      {":61:240305RC7,00NTRFNONREF", "-7.00", "NTRF"},    // a credit taken back is money out
      {":61:240305CR100,NMSCNONREF", "100", "NMSC"},      // R: the funds code
      {":61:2403050305D0,00FCHGNONREF", "0.00", "FCHG"},  // zero amounts are delivered too
      {":61:240305D1000000,01S202NONREF", "-1000000.01", "S202"},
  };
  std::string file = ":20:REF\n:25:12345678\n:60F:C240304EUR0,00\n";
  for (const auto& c : cases) {
    file += std::string(c.line) + "\n";
  }
  file += ":62F:C240305EUR0,00\n";
  const Read r = read(file);
  ASSERT_EQ(r.entries.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(r.entries[i].amount.to_string(), cases[i].amount);
    EXPECT_EQ(r.entries[i].movement_type, cases[i].type);
    // A zero debit must not become minus zero; D0,00 is the case that could.
    EXPECT_FALSE(r.entries[i].amount.negative() && r.entries[i].amount.coefficient() == "0");
  }
  // The sum differs from the closing balance, which says so.
  ASSERT_EQ(r.result.problem_count, 1);
  EXPECT_NE(r.result.problems[0].find("Line " + std::to_string(4 + std::size(cases))), std::string::npos)
      << r.result.problems[0];
}

// The entry date has only month and day, so its year must be worked out around the turn of the
// year. For 2401021231, taking the value date's 2024 as it stands would book the movement almost a
// year late; 2023-12-31 is the day next to it.
TEST_F(Mt940Test, EntryDateTakesItsYearFromTheValueDate) {
  struct Case {
    const char* dates;
    const char* value;
    const char* booked;
  };
  const Case cases[] = {
      {"2401021231", "2024-01-02", "2023-12-31"},  // booked the year before
      {"2312310102", "2023-12-31", "2024-01-02"},  // booked the year after
      {"2402290228", "2024-02-29", "2024-02-28"}, {"2406300701", "2024-06-30", "2024-07-01"},
      {"991231", "1999-12-31", "1999-12-31"},  // no entry date: one day for both
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dates);
    const Read r =
        read(std::string(":20:X\n:25:1\n:60F:C240101EUR0,\n:61:") + c.dates + "C1,00NTRFNONREF\n:62F:C240101EUR1,\n");
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(iso(r.entries[0].value_date), c.value);
    EXPECT_EQ(iso(r.entries[0].booking_date), c.booked);
    EXPECT_EQ(r.result.problem_count, 0);
  }
}

TEST_F(Mt940Test, InformationTextJoinsWrappedLinesWithoutBreakingWords) {
  // 61 characters after the tag: the line is full at 65 and was cut inside "transfer".
  const std::string full = ":86:Payment of invoice 2024-0042 for office chairs, monthly trans";
  // Guards the literal itself: if an edit changed its length, the first case would no longer test
  // a full line.
  ASSERT_EQ(full.size(), 65u);
  struct Case {
    std::string text;
    std::string reason;
  };
  // After a full line the next one is joined directly ("trans" + "fer"), after a short one with a
  // space. In the form with ?NN subfields, ?21 and ?22 join directly, giving "01.03.2024", while
  // the name parts ?32 and ?33 get a space between them. In the slash form, a slash inside the
  // free text, as in "bread and / or rolls", does not end it.
  const Case cases[] = {
      {full + "\nfer to supplier", "Payment of invoice 2024-0042 for office chairs, monthly transfer to supplier"},
      {":86:Rent March\nOffice 3B\n-\nthird floor", "Rent March Office 3B - third floor"},
      {":86:166?00SEPA-GUTSCHRIFT?109251?20EREF+E2E-4711?21SVWZ+Rechnung 2024-17 vom 0\n"
       "?221.03.2024?30DEUTDEFF?31DE89370400440532013000?32Muster GmbH\n?33und Co KG",
       "SEPA-GUTSCHRIFT · Muster GmbH und Co KG · Rechnung 2024-17 vom 01.03.2024"},
      {":86:/NAME/Bakery Smit/REMI/bread and / or rolls/EREF/NOTPROVIDED", "Bakery Smit · bread and / or rolls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The :86: after :62F: must not be added to the movement's reason.
    const Read r = read(":20:X\n:25:1\n:60F:C240101EUR0,\n:61:240101C1,NTRFNONREF\n" + c.text +
                        "\n:62F:C240101EUR1,\n:86:statement-level text that belongs to no movement\n");
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].reason, c.reason);
  }
}

TEST_F(Mt940Test, UnreadableMovementIsReportedWithItsLineAndReadingGoesOn) {
  const Read r = read(
      ":20:X\n:25:1\n:60F:C240101EUR10,00\n"
      ":61:240101D1X,00NTRFNONREF\n:86:first\n"
      ":61:241301C2,00NTRFNONREF\n"
      ":61:240102C3,00NTRFNONREF\n:86:third\n"
      ":62F:C240102EUR99,00\n");
  ASSERT_FALSE(r.result.failure);
  ASSERT_EQ(r.entries.size(), 1u);
  // The text "first" goes with the movement that could not be read and must not slip to the next
  // one.
  EXPECT_EQ(r.entries[0].reason, "third");
  // The one movement read makes 10.00 + 3.00 = 13.00, not the 99,00 of :62F:, so a comparison
  // would have added a third problem.
  ASSERT_EQ(r.result.problem_count, 2);
  EXPECT_EQ(r.result.problems[0], "Line 4: the amount \"1X,00\" is not a number; the movement was not read.");
  EXPECT_EQ(r.result.problems[1], "Line 6: the date \"241301\" is not a date; the movement was not read.");
  // With a movement missing the balances cannot be compared, and no third problem claims they differ.
}

TEST_F(Mt940Test, ClosingBalanceThatDoesNotAddUpIsAProblem) {
  const Read r = read(
      ":20:STMT-7\n:25:DE89370400440532013000 EUR\n:60F:D240101EUR100,00\n"
      ":61:240101C30,25NTRFNONREF\n:61:240101D0,25NTRFNONREF\n"
      ":62F:D240101EUR70,01\n");
  // D marks a negative balance: -100.00 + 30.25 - 0.25 = -70.00, one cent off the closing -70.01.
  // The mismatch is only reported; both movements are still delivered.
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].account, "DE89370400440532013000");
  ASSERT_EQ(r.result.problem_count, 1);
  EXPECT_EQ(r.result.problems[0],
            "Line 6: the closing balance -70.01 EUR of statement \"STMT-7\" is not the opening balance -100.00 EUR "
            "plus the movements (30.00 EUR), which make -70.00 EUR.");
}

TEST_F(Mt940Test, SeveralStatementsAndAccountsInOneFile) {
  const Read r = read(
      "ABNANL2A\n940\nABNANL2A\n"
      ":20:A1\n:25:NL01BANK0000000001EUR\n:28C:1/1\n:60F:C240101EUR0,00\n"
      ":61:240101C5,00NTRFNONREF\n:86:one\n:62F:C240101EUR5,00\n-\n"
      ":20:B1\n:25:NL02BANK0000000002USD\n:60M:C240101USD1,00\n:62M:C240101USD1,00\n$\n"
      ":20:C1\n:25:NL02BANK0000000002USD\n:60F:C240102USD1,00\n"
      ":61:240102D1,00NTRFNONREF\n:86:three\n:62F:C240102USD0,00\n-\n");
  ASSERT_FALSE(r.result.failure);
  EXPECT_EQ(r.result.problem_count, 0) << (r.result.problems.empty() ? "" : r.result.problems[0]);
  // Statement B1 adds no entry, but its intermediate balances (:60M: and :62M:) are accepted like
  // the F forms. The bank's header lines and the closing "-" and "$" lines cause no problem
  // either.
  ASSERT_EQ(r.entries.size(), 2u);
  EXPECT_EQ(r.entries[0].account, "NL01BANK0000000001");
  EXPECT_EQ(r.entries[0].statement_id, "A1");
  EXPECT_EQ(r.entries[0].currency, "EUR");
  EXPECT_EQ(r.entries[1].account, "NL02BANK0000000002");
  EXPECT_EQ(r.entries[1].statement_id, "C1");
  EXPECT_EQ(r.entries[1].currency, "USD");
  EXPECT_EQ(r.entries[1].reason, "three");
  // B1 and C1 share an account, hence three statements but two accounts. A statement without
  // movements is a note, not a problem.
  EXPECT_EQ(r.result.notes,
            (std::vector<std::string>{"Statement \"B1\" has no movements.", "The file holds 3 statements.",
                                      "The file holds statements of 2 accounts."}));
}

// Whatever blank or slash stands between the account and the currency written after it goes
// with the currency: an entry's account is trimmed text.
TEST_F(Mt940Test, AccountLosesTheCurrencyAndTheBlanksBeforeIt) {
  // The no-break space is written as its two UTF-8 bytes, in a literal of its own: a hex escape
  // takes every hex digit that follows, so the E of EUR would otherwise become part of it.
  for (const std::string written :
       {"NL01BANK0000000001EUR", "NL01BANK0000000001 EUR", "NL01BANK0000000001/EUR", "NL01BANK0000000001\tEUR",
        "NL01BANK0000000001\xC2\xA0"
        "EUR",
        "NL01BANK0000000001 /\tEUR"}) {
    const Read r =
        read(":20:A1\n:25:" + written + "\n:60F:C240101EUR0,00\n:61:240101C5,00NTRFNONREF\n:62F:C240101EUR5,00\n-\n");
    ASSERT_FALSE(r.result.failure) << *r.result.failure;
    ASSERT_EQ(r.entries.size(), 1u) << written;
    EXPECT_EQ(r.entries[0].account, "NL01BANK0000000001") << written;
  }
}

// A missing closing balance fails the file wherever it breaks off, even inside an amount such as
// "C1", which could pass for a whole number.
TEST_F(Mt940Test, CutShortOrEmptyFilesFail) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* failure;
  };
  const Case cases[] = {
      {"ends after a movement", ":20:X\n:25:1\n:60F:C240101EUR0,\n:61:240101C1,00NTRF",
       "The file ends before the closing balance (:62F:) of statement \"X\"; it looks cut short."},
      {"ends inside the amount", "{1:F01}{2:I940}{4:\n:20:X\n:25:1\n:60F:C240101EUR0,\n:61:240101C1",
       "The file ends before the closing balance (:62F:) of statement \"X\"; it looks cut short."},
      {"no statement", "Date;Amount\n2024-01-01;12,00\n", "The file holds no MT940 statement (no :20: field)."},
      {"empty", "", "The file holds no MT940 statement (no :20: field)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(c.bytes);
    ASSERT_TRUE(r.result.failure);
    EXPECT_EQ(*r.result.failure, c.failure);
  }
}

TEST_F(Mt940Test, LatinTextIsDecodedAndOverlongFieldsAreBounded) {
  // A lone E9 byte is not valid UTF-8, so the text is taken as Latin and converted. The second
  // read shows that text already in UTF-8 is not converted again.
  const Read latin = read(
      ":20:X\n:25:1\n:60F:C240101EUR0,\n:61:240101C1,NTRFNONREF\n:86:Caf\xE9 M\xFCller\n"
      ":62F:C240101EUR1,\n");
  ASSERT_EQ(latin.entries.size(), 1u);
  EXPECT_EQ(latin.entries[0].reason, "Caf\u00E9 M\u00FCller");

  const Read utf8 = read(
      ":20:X\n:25:1\n:60F:C240101EUR0,\n:61:240101C1,NTRFNONREF\n:86:Caf\u00E9\n"
      ":62F:C240101EUR1,\n");
  ASSERT_EQ(utf8.entries.size(), 1u);
  EXPECT_EQ(utf8.entries[0].reason, "Caf\u00E9");

  // Four megabytes of text in one field, on one line and on many: kept to the field's bound.
  for (const char* separator : {"", "\n"}) {
    std::string big = ":20:X\n:25:1\n:60F:C240101EUR0,\n:61:240101C1,NTRFNONREF\n:86:";
    // 65536 pieces of 64 characters make 4 MiB.
    for (int i = 0; i < 65536; ++i) {
      big += std::string(64, 'a') + separator;
    }
    big += "\n:62F:C240101EUR1,\n";
    const Read r = read(big);
    ASSERT_EQ(r.entries.size(), 1u);
    // The 80 KiB allowed here is looser than the 64 KiB in the message, so the exact length kept
    // is not pinned down.
    EXPECT_LE(r.entries[0].reason.size(), 80u << 10);
    // One problem for the whole field, however many lines it spans. The closing balance after it
    // is still found, or a failure would be expected instead.
    ASSERT_EQ(r.result.problem_count, 1);
    EXPECT_EQ(r.result.problems[0], "Line 5: the :86: field is longer than 64 KiB; only its beginning was read.");
  }
}

TEST_F(Mt940Test, SinkCanStopTheReading) {
  const auto path = std::filesystem::temp_directory_path() / ("fenra_mt940_stop_" + std::to_string(::getpid()));
  {
    std::ofstream out(path, std::ios::binary);
    out << ":20:X\n:25:1\n:60F:C240101EUR0,\n:61:240101C1,NTRFNONREF\n:61:240101C2,NTRFNONREF\n"
           ":61:240101C3,NTRFNONREF\n:62F:C240101EUR6,\n";
  }
  int seen = 0;
  // Calls the reader directly because the fixture's callback never stops. This one returns true
  // for the first entry and false for the second, so the third is not delivered.
  const auto result = fenra::read_mt940(path, [&](const StatementEntry&) { return ++seen < 2; });
  std::filesystem::remove(path);
  EXPECT_EQ(seen, 2);
  // The entry that stopped the reading is counted, and the closing balance never reached is not
  // taken for a file cut short.
  EXPECT_EQ(result.entries, 2);
  EXPECT_FALSE(result.failure);
}

TEST(LooksLikeMt940, ClaimsStatementsOnly) {
  struct Case {
    const char* name;
    // A std::string because the binary case contains zero bytes, at which a plain C string would
    // end; its length, 20, is given by hand and must follow any edit of that literal.
    std::string head;
    bool expected;
  };
  // A yes needs :20:, :25: and a balance or movement, as tags that start a line or follow directly
  // on "{4:". Bank header lines and a byte order mark may come first. Having the tags is not
  // enough, though: in the HTML case all three start a line and the answer is still no.
  const Case cases[] = {
      {"tags only", ":20:REF\r\n:25:NL01BANK0000000001\r\n:28C:1\r\n:60F:C240101EUR0,00\r\n", true},
      {"blocks", "{1:F01BANKXXXX0000000000}{2:I940BANKXXXXN}{4:\n:20:R\n:25:1\n:61:240101C1,NTRF\n", true},
      {"text block on the tag's line", "{1:F01X}{2:I940X}{4::20:R\n:25:1\n:60F:C240101EUR1,\n", true},
      {"bank header lines",
       "\xEF\xBB\xBF"
       "ABNANL2A\n940\nABNANL2A\n:20:R\n:25:1\n:60F:C240101EUR1,\n",
       true},
      {"no account", ":20:R\n:60F:C240101EUR1,\n:61:240101C1,NTRF\n", false},
      {"no balance or movement", ":20:R\n:25:1\n:28C:1\n", false},
      {"CSV", "date;amount;text\n2024-01-01;12,00;:20: is a tag\n:25:;x;y\n:61:;1;2\n", false},
      {"CSV quoting tags", "\":20:\",\"x\"\n\":25:\",\"y\"\n\":61:\",\"z\"\n", false},
      {"HTML", "<html><body><pre>\n:20:R\n:25:1</pre>\n:61:x</body></html>", false},
      {"PDF", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog >>\n", false},
      {"binary", std::string("PK\x03\x04\0\0:20:\n:25:\n:61:", 20), false},
      {"OFX", "OFXHEADER:100\nDATA:OFXSGML\n<OFX><BANKMSGSRSV1>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fenra::looks_like_mt940(c.head), c.expected);
  }
}

}  // namespace
