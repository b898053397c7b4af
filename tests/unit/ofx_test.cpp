/*
 * Checks the OFX statement reader and the function that recognises OFX from the start of a file.
 * Most tests wrap a few transactions in the fixed bank statement built by sgml(), pass the bytes
 * to read(), which goes through a temporary file, and compare the collected entries, problems and
 * notes. The test of stopping writes its own file because the sink inside read() accepts
 * everything, and the recogniser gets its strings directly. read() takes part of its file name
 * from the running test, so it can be called only from inside one. The time zone test changes TZ
 * for the whole process and puts it back at the end.
 */
#include "app/formats/statements/ofx.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using fenra::StatementEntry;
using fenra::StatementReadResult;

// What one run gives: the reader's own result, and copies of the entries in the order they were
// delivered.
struct Read {
  StatementReadResult result;
  std::vector<StatementEntry> entries;
};

Read read(const std::string& bytes) {
  // Process id and test name keep tests that run in parallel processes from sharing a file.
  // Repeated calls within one test reuse the path, each after the last has removed it.
  const auto path = std::filesystem::temp_directory_path() /
                    ("fenra_ofx_" + std::to_string(::getpid()) + "_" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ofx");
  {
    // The inner block closes the stream, so all bytes are on disk before read_ofx opens the path.
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  Read r;
  r.result = fenra::read_ofx(path, [&](const StatementEntry& e) {
    r.entries.push_back(e);
    return true;
  });
  std::filesystem::remove(path);
  return r;
}

// A missing date becomes "none", so a comparison fails with a readable message instead of
// dereferencing an empty optional.
std::string iso(const std::optional<fenra::Date>& d) {
  return d ? d->iso() : "none";
}

// The SGML form starts with plain key:value lines ended by a blank line. CHARSET:1252 is what
// gives bytes above 7F their meaning, such as the E9 in the first test.
constexpr const char* kSgmlHeader =
    "OFXHEADER:100\r\nDATA:OFXSGML\r\nVERSION:102\r\nSECURITY:NONE\r\nENCODING:USASCII\r\nCHARSET:1252\r\n"
    "COMPRESSION:NONE\r\nOLDFILEUID:NONE\r\nNEWFILEUID:NONE\r\n\r\n";

// Puts the transactions into one EUR statement of bank 30004, account 00012345678. Simple values
// have no end tag, as SGML allows, while the elements that hold others are closed.
std::string sgml(const std::string& transactions) {
  return std::string(kSgmlHeader) +
         "<OFX>\r\n<SIGNONMSGSRSV1><SONRS><STATUS><CODE>0<SEVERITY>INFO</STATUS><DTSERVER>20240201"
         "<LANGUAGE>ENG</SONRS></SIGNONMSGSRSV1>\r\n"
         "<BANKMSGSRSV1><STMTTRNRS><TRNUID>1<STATUS><CODE>0<SEVERITY>INFO</STATUS>\r\n"
         "<STMTRS><CURDEF>EUR<BANKACCTFROM><BANKID>30004<BRANCHID>00001<ACCTID>00012345678"
         "<ACCTTYPE>CHECKING</BANKACCTFROM>\r\n<BANKTRANLIST><DTSTART>20240101<DTEND>20240131\r\n" +
         transactions +
         "</BANKTRANLIST><LEDGERBAL><BALAMT>100.00<DTASOF>20240131</LEDGERBAL></STMTRS></STMTTRNRS>"
         "</BANKMSGSRSV1>\r\n</OFX>\r\n";
}

TEST(OfxReader, SgmlWithOpenTagsAndWindows1252Text) {
  const Read r = read(
      sgml("<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240131<TRNAMT>-12.30<FITID>A1<NAME>Caf\xE9 Central<MEMO>Lunch &amp; "
           "coffee</STMTTRN>\r\n"
           "<STMTTRN>\r\n<TRNTYPE>CHECK\r\n<DTPOSTED>20240115120000\r\n<TRNAMT>+250,5\r\n<FITID>A2\r\n"
           "<CHECKNUM>1044\r\n</STMTTRN>\r\n"
           "<STMTTRN><TRNTYPE>FEE<DTPOSTED>20240102<TRNAMT>0.00<FITID>A3<NAME>Fee<MEMO>Fee</STMTTRN>\r\n"));
  ASSERT_FALSE(r.result.failure) << *r.result.failure;
  EXPECT_EQ(r.result.problem_count, 0);
  ASSERT_EQ(r.entries.size(), 3u);

  const auto& lunch = r.entries[0];
  EXPECT_EQ(lunch.amount.to_string(), "-12.30");
  EXPECT_EQ(iso(lunch.booking_date), "2024-01-31");
  // Without a DTAVAIL the posting date serves as value date too.
  EXPECT_EQ(iso(lunch.value_date), "2024-01-31");
  EXPECT_EQ(lunch.currency, "EUR");
  EXPECT_EQ(lunch.movement_type, "DEBIT");
  // Name and memo are joined by a middle dot, the byte E9 is decoded to é and the entity to an
  // ampersand.
  EXPECT_EQ(lunch.reason, "Caf\u00E9 Central · Lunch & coffee");
  EXPECT_EQ(lunch.account, "30004 00012345678");
  // Unlike the line numbers of Norma 43, this counts transactions, starting at 1.
  EXPECT_EQ(lunch.source_row, 1);

  // Written as "+250,5": the plus is dropped, the comma is read as the decimal mark, and no zero
  // is added to fill two decimals.
  EXPECT_EQ(r.entries[1].amount.to_string(), "250.5");
  // This transaction has neither name nor memo, so its check number becomes the reason.
  EXPECT_EQ(r.entries[1].reason, "Check 1044");
  EXPECT_EQ(r.entries[1].movement_type, "CHECK");
  EXPECT_EQ(r.entries[2].amount.to_string(), "0.00");
  // Name and memo are the same text, which is given once.
  EXPECT_EQ(r.entries[2].reason, "Fee");
}

TEST(OfxReader, XmlWithSeveralAccountsPayeesAndCurrencies) {
  // The XML comment contains tags on purpose: they must not be read as elements. The first payee's
  // name sits inside PAYEE, and the destination account has the same child tags as the statement's
  // own.
  const Read r = read(
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<?OFX OFXHEADER=\"200\" VERSION=\"220\" SECURITY=\"NONE\" OLDFILEUID=\"NONE\" NEWFILEUID=\"NONE\"?>\n"
      "<OFX>\n<!-- exported <b>by hand</b> -->\n<BANKMSGSRSV1>\n"
      "<STMTTRNRS><TRNUID>0</TRNUID><STMTRS><CURDEF>USD</CURDEF>\n"
      "<BANKACCTFROM><BANKID>000000123</BANKID><ACCTID>123456</ACCTID><ACCTTYPE>CHECKING</ACCTTYPE>"
      "</BANKACCTFROM>\n<BANKTRANLIST>\n"
      "<STMTTRN><TRNTYPE>XFER</TRNTYPE><DTPOSTED>20240305</DTPOSTED><DTUSER>20240301</DTUSER>"
      "<DTAVAIL>20240306</DTAVAIL><TRNAMT>-1500.00</TRNAMT><FITID>9</FITID>"
      "<PAYEE><NAME>Müller &amp; Söhne</NAME><ADDR1>Hauptstr. 1</ADDR1></PAYEE>"
      "<BANKACCTTO><BANKID>999</BANKID><ACCTID>777</ACCTID><ACCTTYPE>CHECKING</ACCTTYPE></BANKACCTTO>"
      "<MEMO>Invoice 88</MEMO><CURRENCY><CURRATE>0.92</CURRATE><CURSYM>EUR</CURSYM></CURRENCY></STMTTRN>\n"
      "<STMTTRN><TRNTYPE>POS</TRNTYPE><DTPOSTED>20240306</DTPOSTED><TRNAMT>-20</TRNAMT><FITID>10</FITID>"
      "<NAME>Shop</NAME><ORIGCURRENCY><CURRATE>1.1</CURRATE><CURSYM>GBP</CURSYM></ORIGCURRENCY></STMTTRN>\n"
      "</BANKTRANLIST></STMTRS></STMTTRNRS></BANKMSGSRSV1>\n"
      "<CREDITCARDMSGSRSV1><CCSTMTTRNRS><TRNUID>0</TRNUID><CCSTMTRS><CURDEF>USD</CURDEF>"
      "<CCACCTFROM><ACCTID>DE89370400440532013000</ACCTID></CCACCTFROM><BANKTRANLIST>"
      "<STMTTRN><TRNTYPE>PAYMENT</TRNTYPE><DTPOSTED>20240310</DTPOSTED><TRNAMT>45.10</TRNAMT>"
      "<FITID>11</FITID><NAME>Thank you</NAME></STMTTRN>"
      "</BANKTRANLIST></CCSTMTRS></CCSTMTTRNRS></CREDITCARDMSGSRSV1>\n</OFX>\n");
  ASSERT_FALSE(r.result.failure) << *r.result.failure;
  EXPECT_EQ(r.result.problem_count, 0);
  ASSERT_EQ(r.entries.size(), 3u);

  const auto& transfer = r.entries[0];
  EXPECT_EQ(transfer.amount.to_string(), "-1500.00");
  EXPECT_EQ(iso(transfer.booking_date), "2024-03-05");
  // The value date comes from DTAVAIL; DTUSER, 1 March here, is used for neither date.
  EXPECT_EQ(iso(transfer.value_date), "2024-03-06");
  EXPECT_EQ(transfer.reason, "Müller & Söhne · Invoice 88");
  // CURRENCY means that the amount itself is in that currency, so it wins over the statement's
  // USD. ORIGCURRENCY in the next transaction only tells what the amount was before conversion.
  EXPECT_EQ(transfer.currency, "EUR");
  EXPECT_EQ(transfer.account, "000000123 123456");  // the account it is from, not the one it went to

  EXPECT_EQ(r.entries[1].currency, "USD");  // the amount was converted to the statement's currency
  EXPECT_EQ(r.entries[1].amount.to_string(), "-20");

  // A card account has no bank id, so its account id stands alone without a leading blank.
  EXPECT_EQ(r.entries[2].account, "DE89370400440532013000");
  EXPECT_EQ(r.entries[2].movement_type, "PAYMENT");
  // The count goes on across statements: this is the first transaction of the card but the third
  // of the file.
  EXPECT_EQ(r.entries[2].source_row, 3);
  EXPECT_EQ(r.result.notes, std::vector<std::string>{"The file holds statements of 2 accounts."});
}

// The day is the one the bank wrote, whatever zone the reading program runs in and whatever time
// and zone follow the day in the file.
TEST(OfxReader, DaysDoNotMoveWithTimeZones) {
  // Converted to UTC, the last three would change day: 31 January 23:59:59 at -8 is 1 February
  // 07:59:59, 1 January 00:00 at +14 is 31 December 10:00, and 29 February 12:00 at -12 is 1 March
  // 00:00.
  const std::string file = sgml(
      "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240131<TRNAMT>-1<FITID>1</STMTTRN>"
      "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240131235959.000[-8:PST]<TRNAMT>-1<FITID>2</STMTTRN>"
      "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240101000000[+14:LINT]<TRNAMT>-1<FITID>3</STMTTRN>"
      "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240229120000[-12]<TRNAMT>-1<FITID>4</STMTTRN>");
  const char* saved = std::getenv("TZ");
  // The text is copied because setenv may invalidate the pointer from getenv. After this, `saved`
  // only tells whether TZ was set at all.
  const std::string restore = saved ? saved : "";
  // Zones far to each side of UTC, +14 and -8 in winter, so a conversion through local time would
  // show in at least one. tzset makes the C library take up the new TZ on each turn.
  for (const char* zone : {"Pacific/Kiritimati", "America/Los_Angeles", "UTC"}) {
    SCOPED_TRACE(zone);
    ::setenv("TZ", zone, 1);
    ::tzset();
    const Read r = read(file);
    ASSERT_EQ(r.entries.size(), 4u);
    EXPECT_EQ(iso(r.entries[0].booking_date), "2024-01-31");
    EXPECT_EQ(iso(r.entries[1].booking_date), "2024-01-31");
    EXPECT_EQ(iso(r.entries[2].booking_date), "2024-01-01");
    EXPECT_EQ(iso(r.entries[3].booking_date), "2024-02-29");
  }
  // An unset TZ has to be unset again: set but empty it would mean UTC instead of the system's
  // zone.
  if (saved) {
    ::setenv("TZ", restore.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(OfxReader, UnreadableTransactionIsReportedAndReadingGoesOn) {
  const Read r =
      read(sgml("<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240105<TRNAMT>12X<FITID>1</STMTTRN>"
                "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20241305<TRNAMT>-1<FITID>2</STMTTRN>"
                "<STMTTRN><TRNTYPE>DEBIT<TRNAMT>-1<FITID>3</STMTTRN>"
                "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240106<DTAVAIL>soon<TRNAMT>-4.00<FITID>4<NAME>Kept</STMTTRN>"));
  ASSERT_FALSE(r.result.failure);
  // Only the fourth is delivered. An unreadable amount or posting date, or none at all, drops a
  // transaction, whereas a bad DTAVAIL only falls back to the posting date. Dropped ones still
  // count, so the messages number the entries 1 to 4.
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].reason, "Kept");
  EXPECT_EQ(iso(r.entries[0].value_date), "2024-01-06");
  EXPECT_EQ(r.result.problems, (std::vector<std::string>{
                                   "Entry 1: the amount \"12X\" is not a number; the movement was not read.",
                                   "Entry 2: the date \"20241305\" is not a date; the movement was not read.",
                                   "Entry 3: the movement has no date (DTPOSTED); it was not read.",
                                   "Entry 4: the value date \"soon\" is not a date; the posting date was taken.",
                               }));
}

TEST(OfxReader, MalformedFilesFailWithoutHarm) {
  std::string junk(1 << 20, '\0');
  // A fixed formula and not a random source, so the 1 MiB of junk is the same on each run.
  for (std::size_t i = 0; i < junk.size(); ++i) {
    junk[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  std::string nested = std::string(kSgmlHeader) + "<OFX>";
  // Opens 600,000 elements and closes none; a reader that recursed per level would risk running
  // out of stack.
  for (int i = 0; i < 200000; ++i) {
    nested += "<STMTRS><BANKACCTFROM><PAYEE>";
  }
  // A tag name of 4 MiB without a closing bracket, so the end of the tag is never found.
  std::string unclosed_tag = std::string(kSgmlHeader) + "<OFX><BANKMSGSRSV1><" + std::string(4 << 20, 'A');
  std::string long_value = sgml("<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240105<TRNAMT>-1<FITID>1<MEMO>" +
                                std::string(8 << 20, 'm') + "</STMTTRN>");
  const std::string full = sgml("<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240105<TRNAMT>-1<FITID>1</STMTTRN>");
  struct Case {
    const char* name;
    std::string bytes;
    const char* failure;  // nothing: read
  };
  // The first cut leaves only the beginning of the last transaction's end tag, and the second
  // stops before FITID. Both get the same message as the other files that open OFX and never close
  // it.
  const Case cases[] = {
      {"cut short", full.substr(0, full.find("</BANKTRANLIST>") - 5),
       "The file ends before its closing </OFX> tag; it looks cut short."},
      {"cut inside a transaction", full.substr(0, full.find("<FITID>")),
       "The file ends before its closing </OFX> tag; it looks cut short."},
      {"no OFX element", std::string(kSgmlHeader) + "<HTML><BODY>nothing</BODY></HTML>",
       "The file holds no OFX data (no <OFX> element)."},
      {"binary junk", junk, "The file holds no OFX data (no <OFX> element)."},
      {"deep nesting", nested, "The file ends before its closing </OFX> tag; it looks cut short."},
      {"endless tag", unclosed_tag, "The file ends before its closing </OFX> tag; it looks cut short."},
      {"long value", long_value, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(c.bytes);
    if (c.failure) {
      ASSERT_TRUE(r.result.failure);
      EXPECT_EQ(*r.result.failure, c.failure);
    } else {
      ASSERT_FALSE(r.result.failure);
      ASSERT_EQ(r.entries.size(), 1u);
      // The memo has 8 MiB, but the reason may take at most 8 KiB (8192 bytes): a long value is
      // shortened and the movement kept.
      EXPECT_LE(r.entries[0].reason.size(), 8u << 10);
    }
  }
}

TEST(OfxReader, SinkCanStopTheReading) {
  const auto path = std::filesystem::temp_directory_path() / ("fenra_ofx_stop_" + std::to_string(::getpid()));
  {
    std::ofstream out(path, std::ios::binary);
    out << sgml(
        "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240105<TRNAMT>-1<FITID>1</STMTTRN>"
        "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240105<TRNAMT>-2<FITID>2</STMTTRN>"
        "<STMTTRN><TRNTYPE>DEBIT<DTPOSTED>20240105<TRNAMT>-3<FITID>3</STMTTRN>");
  }
  int seen = 0;
  // Returns true for the first entry and false for the second, so the third is never delivered.
  const auto result = fenra::read_ofx(path, [&](const StatementEntry&) { return ++seen < 2; });
  std::filesystem::remove(path);
  EXPECT_EQ(seen, 2);
  // The entry at which the sink said stop is counted too.
  EXPECT_EQ(result.entries, 2);
  EXPECT_FALSE(result.failure);
}

TEST(LooksLikeOfx, ClaimsOfxOnly) {
  struct Case {
    const char* name;
    std::string head;
    bool expected;
  };
  // What decides is where the mark stands, not that it occurs. Blank lines or a byte order mark
  // may come before it, and an OFX element with no header is enough, but the same words inside a
  // CSV memo, an HTML page or a PDF do not count.
  const Case cases[] = {
      {"SGML header", std::string("\r\n\r\n") + kSgmlHeader + "<OFX>", true},
      {"SGML header after a mark", "\xEF\xBB\xBFOFXHEADER:100\nDATA:OFXSGML\n", true},
      {"XML", "<?xml version=\"1.0\"?>\n<?OFX OFXHEADER=\"200\" VERSION=\"211\"?>\n<OFX>", true},
      {"no header", "<OFX>\n<SIGNONMSGSRSV1><SONRS>", true},
      {"XML without the OFX instruction", "<?xml version=\"1.0\"?>\n<Document><BkToCstmrStmt>", false},
      {"HTML table", "<!DOCTYPE html><html><body><table><tr><td>OFXHEADER:</td></tr></table></body></html>", false},
      {"HTML page quoting OFX", "<html><body><pre>&lt;OFX&gt;</pre><p><OFX><BANKMSGSRSV1></p></body></html>", false},
      {"CSV", "Date,Amount,Memo\n2024-01-01,-1.00,OFXHEADER:100\n", false},
      {"PDF", "%PDF-1.4\n1 0 obj <OFX> <STMTTRN>", false},
      {"MT940", ":20:REF\n:25:1\n:60F:C240101EUR1,\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fenra::looks_like_ofx(c.head), c.expected);
  }
}

}  // namespace
