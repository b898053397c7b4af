// The reader of ISO 20022 cash management messages (camt.052, .053, .054), from XML written here,
// one message to a file or several in a zip.
#include "app/formats/statements/camt.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app/util/text.hpp"
#include "support/b_xlsx_builder.hpp"

namespace fenra {
namespace {

using testing::TempDir;
using testing::workbook_parts;
using testing::write_zip;
using testing::ZipEncryption;
using testing::ZipEntry;

// Pairs what read_camt returns with the entries it hands to its sink. The entries come out only
// through that callback, since result.entries is just their count, so a test needs both to compare
// them.
struct Reading {
  StatementReadResult result;
  std::vector<StatementEntry> entries;
};

// Binary mode writes the bytes exactly as given, which the UTF-16 and Windows-1252 tests depend
// on. The stream is a temporary, so it is flushed and closed when the statement ends and the file
// is complete before a reader opens it.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The sink returns true for each entry, so the reading is never stopped from here; a test that
// needs to stop it calls read_camt itself. Assigning r.result after the call leaves the entries
// already collected in r untouched.
Reading read_path(const std::string& path) {
  Reading r;
  r.result = read_camt(path, [&](const StatementEntry& e) {
    r.entries.push_back(e);
    return true;
  });
  return r;
}

// The file has a fixed name in a directory object that lives until the reading has returned, so
// the result must not depend on the file afterwards. It holds copies of the entries.
Reading read_xml(const std::string& xml) {
  TempDir dir;
  write_file(dir.file("statement.xml"), xml);
  return read_path(dir.file("statement.xml"));
}

// The result of from_ymd is dereferenced without a check, so pass real calendar days only.
// Impossible dates such as 2024-02-30 are given to the reader as XML text instead.
Date day(int y, int m, int d) {
  return *Date::from_ymd(y, m, d);
}

// Puts a line break after each text, the last one included, so that one search covers a whole
// list. An empty list gives an empty string; a single text compared as a whole must be expected
// with its "\n".
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += t + "\n";
  return out;
}

// A bank-to-customer statement around `statements` (each a whole <Stmt>), in the namespace of the
// given message and version.
std::string message(const std::string& statements, const std::string& kind = "053", const std::string& version = "02") {
  // Any kind other than 052 and 054 gets the root of a statement message. The root does not choose
  // the element inside it: statement() writes Stmt unless told otherwise, so some tests here read
  // a Stmt inside the root of a 052 or 054 message.
  const std::string root = kind == "052"   ? "BkToCstmrAcctRpt"
                           : kind == "054" ? "BkToCstmrDbtCdtNtfctn"
                                           : "BkToCstmrStmt";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt." + kind +
         ".001." + version + "\"><" + root + "><GrpHdr><MsgId>M1</MsgId></GrpHdr>" + statements + "</" + root +
         "></Document>";
}

// `account` is the whole child of the account's Id, so a caller can choose IBAN or Othr. The
// balance uses the same element names as an entry (Amt, CdtDbtInd, Dt) with values of its own, so
// a reader that took them for an entry's would show 999.99 or 2024-03-01. Empty `entries` give a
// statement without movements.
std::string statement(const std::string& entries, const std::string& id = "ST-1",
                      const std::string& account = "<IBAN>ES9121000418450200051332</IBAN>",
                      const std::string& element = "Stmt") {
  return "<" + element + "><Id>" + id + "</Id><Acct><Id>" + account + "</Id><Ccy>EUR</Ccy></Acct>" +
         "<Bal><Amt Ccy=\"EUR\">999.99</Amt><CdtDbtInd>CRDT</CdtDbtInd><Dt><Dt>2024-03-01</Dt></Dt></Bal>" + entries +
         "</" + element + ">";
}

// An entry; `more` goes after the indicator, `details` inside <NtryDtls>.
std::string entry(const std::string& amount, const std::string& indicator, const std::string& more = {},
                  const std::string& details = {}) {
  // The texts go in unchecked, so a test can pass an amount such as "12X" or an empty indicator.
  // Without details the NtryDtls element is left out altogether rather than written empty. Amt
  // always carries a currency, so an entry without one, or without an amount, has to be written by
  // hand.
  return "<Ntry><Amt Ccy=\"EUR\">" + amount + "</Amt><CdtDbtInd>" + indicator + "</CdtDbtInd>" + more +
         (details.empty() ? "" : "<NtryDtls>" + details + "</NtryDtls>") + "</Ntry>";
}

// Every element in the namespace of the prefix, as some banks' programs write it.
std::string with_prefix(const std::string& xml, const std::string& prefix) {
  // An empty prefix has to return here, or the replacements below would write names such as
  // "<:Document".
  if (prefix.empty()) return xml;
  // Matches "<" or "</" only when a letter follows, so "<Stmt>" becomes "<c:Stmt>" and "</Stmt>"
  // becomes "</c:Stmt>", while "<?xml" stays as it is.
  const std::string elements = std::regex_replace(xml, std::regex("<(/?)([A-Za-z])"), "<$1" + prefix + ":$2");
  // Turns the default namespace into the one bound to the prefix, xmlns="…" into xmlns:c="…".
  // Without this step the prefix on the elements would be undeclared.
  return std::regex_replace(elements, std::regex("xmlns="), "xmlns:" + prefix + "=");
}

// The two days differ on purpose: a reader that swapped the booking and the value date could not
// pass.
const std::string kBooked = "<Sts>BOOK</Sts><BookgDt><Dt>2024-03-04</Dt></BookgDt><ValDt><Dt>2024-03-05</Dt></ValDt>";

TEST(CamtRead, EachMessageKindAndVersionGivesItsSignedEntries) {
  struct Case {
    const char* kind;
    const char* version;
    const char* element;  // the statement's own element
    const char* status;   // as the version writes it
    const char* booked;   // the booking day, as a date or a date and time
    const char* prefix;   // a namespace prefix on every element
  };
  // Each row must give the same three entries, so the expectations stand once, below the table.
  // The booking day comes out as 4 March whether it is written as a date, a date with an offset,
  // or a date and time with an offset or Z.
  const std::vector<Case> cases = {
      {"053", "02", "Stmt", "<Sts>BOOK</Sts>", "<Dt>2024-03-04</Dt>", ""},
      {"053", "08", "Stmt", "<Sts><Cd>BOOK</Cd></Sts>", "<DtTm>2024-03-04T23:30:00+01:00</DtTm>", ""},
      {"053", "13", "Stmt", "<Sts><Cd>BOOK</Cd></Sts>", "<Dt>2024-03-04</Dt>", "c"},
      {"052", "02", "Rpt", "<Sts>BOOK</Sts>", "<Dt>2024-03-04</Dt>", ""},
      {"052", "10", "Rpt", "<Sts><Cd>BOOK</Cd></Sts>", "<DtTm>2024-03-04T08:00:00Z</DtTm>", ""},
      {"054", "02", "Ntfctn", "<Sts>BOOK</Sts>", "<Dt>2024-03-04</Dt>", ""},
      {"054", "08", "Ntfctn", "<Sts><Cd>BOOK</Cd></Sts>", "<Dt>2024-03-04+01:00</Dt>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + "." + c.version + " " + c.prefix);
    const std::string dates =
        std::string(c.status) + "<BookgDt>" + c.booked + "</BookgDt><ValDt><Dt>2024-03-05</Dt></ValDt>";
    // The prefix is applied last, to the finished message, so that the root, the statement and the
    // entries all carry it.
    const std::string xml = with_prefix(
        message(statement(entry("1234.50", "CRDT", dates) + entry("0.07", "DBIT", dates) + entry("0.00", "DBIT", dates),
                          "ST-1", "<IBAN>ES9121000418450200051332</IBAN>", c.element),
                c.kind, c.version),
        c.prefix);
    const Reading r = read_xml(xml);
    // The message after << is evaluated only when the assertion fails, so failure is dereferenced
    // only when it holds a text. ASSERT also ends the test here, before entries that may not exist
    // are indexed.
    ASSERT_FALSE(r.result.failure) << *r.result.failure;
    EXPECT_TRUE(r.result.problems.empty()) << joined(r.result.problems);
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.result.entries, 3);
    EXPECT_EQ(r.entries[0].amount.to_string(), "1234.50");
    // The amount in the file has no sign; DBIT makes 0.07 into -0.07. The third entry is a DBIT of
    // zero and must come out as "0.00", not "-0.00".
    EXPECT_EQ(r.entries[1].amount.to_string(), "-0.07");
    EXPECT_EQ(r.entries[2].amount.to_string(), "0.00");  // the importer decides about zeros
    for (std::size_t i = 0; i < r.entries.size(); ++i) {
      const StatementEntry& e = r.entries[i];
      EXPECT_EQ(e.booking_date, day(2024, 3, 4));
      EXPECT_EQ(e.value_date, day(2024, 3, 5));
      EXPECT_EQ(e.currency, "EUR");
      EXPECT_EQ(e.account, "ES9121000418450200051332");
      EXPECT_EQ(e.statement_id, "ST-1");
      // Rows count from 1, in the order of the entries in the file.
      EXPECT_EQ(e.source_row, static_cast<std::int64_t>(i + 1));
    }
  }
}

TEST(CamtRead, CodesPartiesAndRemittanceMakeTypeAndReason) {
  // Carries both a domain code and a proprietary one. The domain wins: its three codes are joined
  // as "PMNT/RCDT/ESCT" and "ET" does not appear. The second entry below has only the proprietary
  // code, which then becomes the type.
  const std::string domain =
      "<BkTxCd><Domn><Cd>PMNT</Cd><Fmly><Cd>RCDT</Cd><SubFmlyCd>ESCT</SubFmlyCd></Fmly></Domn>"
      "<Prtry><Cd>ET</Cd></Prtry></BkTxCd>";
  // Both parties are named, so the test shows which one is chosen: for money in it is the debtor.
  // AddtlTxInf repeats the first remittance line and must not appear twice in the reason.
  const std::string credit_details =
      "<TxDtls><RltdPties><Dbtr><Nm>Ferretería Núñez SL</Nm></Dbtr><Cdtr><Nm>Our Company</Nm></Cdtr></RltdPties>"
      "<RmtInf><Ustrd>Invoice 2024/117</Ustrd><Ustrd>and 2024/118</Ustrd>"
      "<Strd><CdtrRefInf><Ref>RF18539007547034</Ref></CdtrRefInf></Strd></RmtInf>"
      "<AddtlTxInf>Invoice 2024/117</AddtlTxInf></TxDtls>";
  // Versions from .08 put the name one level down.
  const std::string debit_details =
      "<TxDtls><RltdPties><Dbtr><Pty><Nm>Our Company</Nm></Pty></Dbtr><Cdtr><Pty><Nm>Gas Natural</Nm></Pty></Cdtr>"
      "</RltdPties><RmtInf><Ustrd>  Recibo marzo  </Ustrd></RmtInf></TxDtls>";
  // The last entry is written by hand because it needs an Amt without a currency and no status.
  // The account is an Othr identifier, whose inner spaces are kept.
  const std::string xml = message(statement(
      entry("250.00", "CRDT", kBooked + domain + "<AddtlNtryInf>SEPA credit transfer</AddtlNtryInf>", credit_details) +
          entry("80.10", "DBIT",
                "<Sts>BOOK</Sts><ValDt><Dt>2024-03-07</Dt></ValDt><BkTxCd><Prtry><Cd>DD</Cd></Prtry></BkTxCd>",
                debit_details) +
          "<Ntry><Amt>5.00</Amt><CdtDbtInd>DBIT</CdtDbtInd><BookgDt><Dt>2024-03-08</Dt></BookgDt></Ntry>",
      "ST-9", "<Othr><Id>0049 1500 11 2345678901</Id></Othr>"));
  const Reading r = read_xml(xml);
  ASSERT_FALSE(r.result.failure) << *r.result.failure;
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].movement_type, "PMNT/RCDT/ESCT");
  // Fixes the order of the parts: the other party, the unstructured lines, the creditor reference,
  // then the text of the entry itself.
  EXPECT_EQ(r.entries[0].reason,
            "Ferretería Núñez SL · Invoice 2024/117 · and 2024/118 · RF18539007547034 · SEPA credit transfer");
  EXPECT_EQ(r.entries[0].account, "0049 1500 11 2345678901");
  EXPECT_EQ(r.entries[1].movement_type, "DD");
  // For money out the other party is the creditor, and the spaces around "Recibo marzo" are
  // trimmed.
  EXPECT_EQ(r.entries[1].reason, "Gas Natural · Recibo marzo");
  // One date known: it is both.
  EXPECT_EQ(r.entries[1].booking_date, day(2024, 3, 7));
  EXPECT_EQ(r.entries[1].value_date, day(2024, 3, 7));
  EXPECT_EQ(r.entries[2].booking_date, day(2024, 3, 8));
  EXPECT_EQ(r.entries[2].value_date, day(2024, 3, 8));
  // The account's currency stands in for an amount that names none; no status means booked.
  EXPECT_EQ(r.entries[2].currency, "EUR");
  EXPECT_EQ(r.entries[2].amount.to_string(), "-5.00");
}

TEST(CamtRead, ReversalsAreSignedAsBookedAndMarked) {
  // A direct debit returned is money back in (CRDT); a credit taken back is money out again (DBIT).
  const std::string returned_debit = entry(
      "45.00", "CRDT", "<RvslInd>true</RvslInd>" + kBooked,
      "<TxDtls><RltdPties><Dbtr><Nm>Our Company</Nm></Dbtr><Cdtr><Nm>Telefónica</Nm></Cdtr></RltdPties></TxDtls>");
  const std::string credit_taken_back = entry(
      "594.05", "DBIT", "<RvslInd>true</RvslInd>" + kBooked,
      "<TxDtls><RltdPties><Dbtr><Nm>Cliente Pérez</Nm></Dbtr><Cdtr><Nm>Our Company</Nm></Cdtr></RltdPties></TxDtls>");
  // The element is there but says false, so the entry gets neither the mark nor a place in the
  // count of reversals.
  const std::string not_reversed = entry("12.00", "DBIT", "<RvslInd>false</RvslInd>" + kBooked);
  const Reading r = read_xml(message(statement(returned_debit + credit_taken_back + not_reversed)));
  ASSERT_FALSE(r.result.failure) << *r.result.failure;
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].amount.to_string(), "45.00");
  // In a reversal the parties keep the roles of the original payment. This entry is CRDT, which
  // would normally name the debtor, "Our Company" here; because it reverses a debit, the creditor
  // is the other party.
  EXPECT_EQ(r.entries[0].reason, "Reversal · Telefónica");
  EXPECT_EQ(r.entries[1].amount.to_string(), "-594.05");
  EXPECT_EQ(r.entries[1].reason, "Reversal · Cliente Pérez");
  EXPECT_EQ(r.entries[2].amount.to_string(), "-12.00");
  EXPECT_EQ(r.entries[2].reason, "");
  EXPECT_NE(joined(r.result.notes).find("2 movements are reversals"), std::string::npos) << joined(r.result.notes);
}

TEST(CamtRead, EntriesNotBookedAreLeftOutAndCounted) {
  // PDNG is written once as plain text and once inside Cd, and both must fall into the same count
  // of 2. INFO occurs once and checks the singular wording.
  const std::string xml =
      message(statement(entry("1.00", "CRDT", "<Sts>PDNG</Sts><ValDt><Dt>2024-03-05</Dt></ValDt>") +
                        entry("2.00", "DBIT", "<Sts><Cd>PDNG</Cd></Sts><ValDt><Dt>2024-03-05</Dt></ValDt>") +
                        entry("3.00", "CRDT", "<Sts>INFO</Sts><ValDt><Dt>2024-03-05</Dt></ValDt>") +
                        entry("4.00", "CRDT", kBooked)),
              "052");
  const Reading r = read_xml(xml);
  ASSERT_FALSE(r.result.failure) << *r.result.failure;
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].amount.to_string(), "4.00");
  EXPECT_EQ(r.entries[0].source_row, 4);  // its place among all the file's entries
  const std::string notes = joined(r.result.notes);
  EXPECT_NE(notes.find("2 entries with the status PDNG"), std::string::npos) << notes;
  EXPECT_NE(notes.find("1 entry with the status INFO"), std::string::npos) << notes;
  // Leaving out an entry that is not booked is reported as a note, not as a problem.
  EXPECT_TRUE(r.result.problems.empty());
}

TEST(CamtRead, BatchBookingIsOneMovementWithABoundedReason) {
  std::string small_batch;
  // "Nómina Ana" comes twice and must appear once in the reason. Each transaction also holds an
  // Amt of its own, 1000.00, nested inside the entry whose amount is 3000.00.
  for (const char* name : {"Nómina Ana", "Nómina Luis", "Nómina Ana"}) {
    small_batch += "<TxDtls><AmtDtls><TxAmt><Amt Ccy=\"EUR\">1000.00</Amt></TxAmt></AmtDtls><RltdPties><Cdtr><Nm>" +
                   std::string(name) + "</Nm></Cdtr></RltdPties></TxDtls>";
  }
  std::string large_batch;
  // 5000 texts of more than 120 characters each make over 600,000 characters for a single entry,
  // so the reason has to be bounded while it is gathered or afterwards.
  for (int i = 0; i < 5000; ++i) {
    large_batch += "<TxDtls><RmtInf><Ustrd>Transfer " + std::to_string(i) + " " + std::string(120, 'x') +
                   "</Ustrd></RmtInf></TxDtls>";
  }
  // One text of 2 MiB, to test the bound on a single value as the large batch tests the bound on
  // many.
  const std::string huge_text = "<TxDtls><RmtInf><Ustrd>" + std::string(2 << 20, 'y') + "</Ustrd></RmtInf></TxDtls>";
  const Reading r = read_xml(
      message(statement(entry("3000.00", "DBIT", kBooked, small_batch) + entry("99.99", "CRDT", kBooked, large_batch) +
                        entry("1.00", "CRDT", kBooked, huge_text))));
  ASSERT_FALSE(r.result.failure) << *r.result.failure;
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].amount.to_string(), "-3000.00");  // the entry's amount, not a transaction's
  EXPECT_EQ(r.entries[0].reason, "Nómina Ana · Nómina Luis");
  // The reason is cut at its end, so the first transaction is still recognisable.
  EXPECT_TRUE(r.entries[1].reason.starts_with("Transfer 0 xxx"));
  for (const auto& e : r.entries) {
    // The bound of 1000 counts characters, not bytes, so accented text may take more bytes than
    // that.
    EXPECT_LE(utf8_length(e.reason), 1000u);
    EXPECT_TRUE(is_valid_utf8(e.reason));
  }
  EXPECT_EQ(r.entries[2].source_row, 3);
}

// A value is kept up to 4 KiB; where that bound falls inside a character, the character goes
// with the rest rather than leave half of it in text that must be UTF-8.
TEST(CamtRead, AValueCutAtItsBoundKeepsWholeCharacters) {
  // The 4095 letters leave one byte of the 4096, and "é" needs two. Keeping its first byte alone
  // would be invalid UTF-8, so the value ends after 4095 bytes.
  const std::string long_text = std::string(4095, 'x') + "é and more";
  const std::string details = "<TxDtls><RltdPties><Cdtr><Nm>" + long_text + "</Nm></Cdtr></RltdPties></TxDtls>";
  const Reading r = read_xml(message(
      statement(entry("1.00", "DBIT", kBooked, details), long_text, "<Othr><Id>" + long_text + "</Id></Othr>")));
  ASSERT_FALSE(r.result.failure) << *r.result.failure;
  ASSERT_EQ(r.entries.size(), 1u);
  const StatementEntry& e = r.entries[0];
  // The same long text stands in the identifier, the account and the party's name. The reason is
  // checked only for valid UTF-8, because it has a shorter bound of its own.
  for (const std::string* text : {&e.statement_id, &e.account, &e.reason}) {
    EXPECT_TRUE(is_valid_utf8(*text));
  }
  EXPECT_EQ(e.statement_id, std::string(4095, 'x'));
  EXPECT_EQ(e.account, std::string(4095, 'x'));
}

TEST(CamtRead, SeveralStatementsKeepTheirOwnAccountAndIdentifier) {
  // The second and third statements share an IBAN, so the note must say 3 statements but 2
  // accounts. The third has no entries: it is named in a note, and no entry carries its
  // identifier.
  const std::string xml =
      message(statement(entry("10.00", "CRDT", kBooked), "2024-03-A", "<IBAN>ES7921000813610123456789</IBAN>") +
              statement(entry("20.00", "DBIT", kBooked) + entry("30.00", "CRDT", kBooked), "2024-03-B",
                        "<IBAN>DE89370400440532013000</IBAN>") +
              statement("", "2024-03-C", "<IBAN>DE89370400440532013000</IBAN>"));
  const Reading r = read_xml(xml);
  ASSERT_FALSE(r.result.failure) << *r.result.failure;
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].account, "ES7921000813610123456789");
  EXPECT_EQ(r.entries[0].statement_id, "2024-03-A");
  EXPECT_EQ(r.entries[1].account, "DE89370400440532013000");
  EXPECT_EQ(r.entries[2].statement_id, "2024-03-B");
  // The row counts through the whole file and does not start again with each statement.
  EXPECT_EQ(r.entries[2].source_row, 3);
  const std::string notes = joined(r.result.notes);
  EXPECT_NE(notes.find("3 statements of 2 accounts"), std::string::npos) << notes;
  EXPECT_NE(notes.find("\"2024-03-C\" has no movements"), std::string::npos) << notes;
}

TEST(CamtRead, AnUnreadableEntryIsAProblemAndTheRestIsRead) {
  struct Case {
    std::string entry;
    std::string problem;
  };
  // Each row breaks one thing. An amount with a minus sign is refused even next to DBIT, as the
  // direction belongs to the indicator alone. A missing indicator and an unknown one get different
  // messages, and a date is refused both for an impossible day and for a wrong form.
  const std::vector<Case> cases = {
      {entry("12X", "CRDT", kBooked), "Entry 2: the amount \"12X\" is not a number; the movement was not read."},
      {entry("-12.00", "DBIT", kBooked), "Entry 2: the amount \"-12.00\" is not a number"},
      {entry("12.00", "", kBooked),
       "Entry 2: the entry does not say whether it is CRDT (money in) or DBIT (money out)"},
      {entry("12.00", "D", kBooked), "Entry 2: the entry says \"D\" where CRDT (money in) or DBIT (money out) belongs"},
      {entry("12.00", "CRDT", "<BookgDt><Dt>2024-02-30</Dt></BookgDt>"),
       "Entry 2: the booking date \"2024-02-30\" is not a date; the movement was not read."},
      {entry("12.00", "CRDT", "<ValDt><DtTm>2024-03-01 10:00</DtTm></ValDt>"),
       "Entry 2: the value date \"2024-03-01 10:00\" is not a date"},
      {entry("12.00", "CRDT", "<Sts>BOOK</Sts>"), "Entry 2: the entry has no date; the movement was not read."},
      {"<Ntry><CdtDbtInd>CRDT</CdtDbtInd>" + kBooked + "</Ntry>", "Entry 2: the entry has no amount"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // The broken entry stands between two good ones, which is why the messages say "Entry 2" and
    // why the good entry after it must keep row 3.
    const Reading r =
        read_xml(message(statement(entry("1.00", "CRDT", kBooked) + c.entry + entry("3.00", "CRDT", kBooked))));
    ASSERT_FALSE(r.result.failure) << *r.result.failure;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[1].source_row, 3);
    ASSERT_EQ(r.result.problems.size(), 1u);
    EXPECT_EQ(r.result.problem_count, 1);
    // Several rows give only the beginning of the message, so the beginning is what is compared.
    EXPECT_TRUE(r.result.problems[0].starts_with(c.problem)) << r.result.problems[0];
  }
}

TEST(CamtRead, FilesThatAreNotReadAtAll) {
  // Two entries, so that a cut measured from the last "<Ntry>" still leaves a complete entry
  // before it.
  const std::string good = message(statement(entry("1.00", "CRDT", kBooked) + entry("2.00", "CRDT", kBooked)));
  // The 300 levels are opened and closed correctly, so the document is well-formed and depth is
  // the only reason left to refuse it.
  std::string nest;
  for (int i = 0; i < 300; ++i) nest += "<X>";
  for (int i = 0; i < 300; ++i) nest += "</X>";
  const std::string deep = message(statement(entry("1.00", "CRDT", kBooked + nest)));
  // The entities are declared but never used in the document: the declaration alone must be enough
  // for refusal. The text is taken from "<Document" on because a second XML declaration would be
  // an error of its own.
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE Document [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>" +
      good.substr(good.find("<Document"));
  struct Case {
    const char* what;
    std::string file;
    std::string failure;
  };
  // In "cut short" the 40 characters end inside the opening tag of the second entry's indicator.
  // "too large" is also incomplete XML, but the size must be what is reported.
  const std::vector<Case> cases = {
      {"cut short", good.substr(0, good.rfind("<Ntry>") + 40), "ends before its XML does"},
      {"document type", bomb, "declares an XML document type"},
      {"too deep", deep, "deeper than 256 levels"},
      {"not well-formed", good.substr(0, good.find("</Stmt>")) + "</Ntry></Stmt>" + good.substr(good.find("</Stmt>")),
       "is not well-formed XML (line"},
      {"another message",
       "<?xml version=\"1.0\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:pain.001.001.03\">"
       "<CstmrCdtTrfInitn><GrpHdr><MsgId>1</MsgId></GrpHdr></CstmrCdtTrfInitn></Document>",
       "no CAMT bank statement"},
      {"too large", good.substr(0, good.find("<Ntry>")) + std::string((64 << 20) + 10, ' '), "larger than 64 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reading r = read_xml(c.file);
    ASSERT_TRUE(r.result.failure);
    EXPECT_NE(r.result.failure->find(c.failure), std::string::npos) << *r.result.failure;
    EXPECT_TRUE(r.result.failure->starts_with("The file ")) << *r.result.failure;
  }
  TempDir dir;
  EXPECT_EQ(read_path(dir.file("missing.xml")).result.failure, "The file cannot be opened.");
}

TEST(CamtRead, TextInTheEncodingTheFileUses) {
  // "Ñ" and "€" in Windows-1252, as a declared code page and as bytes in a file that declares nothing.
  const std::string body = statement(entry("1.00", "CRDT",
                                           kBooked + "<AddtlNtryInf>CU\xD1"
                                                     "A \x80 5</AddtlNtryInf>"));
  // The bytes of the text stay the same and only the declared name changes, so this and the
  // undeclared file differ in nothing but the declaration.
  std::string declared = message(body);
  declared.replace(declared.find("UTF-8"), 5, "windows-1252");
  // Erases everything up to and including "?>", and with it the only mention of an encoding.
  std::string undeclared = message(body);
  undeclared.erase(0, undeclared.find("?>") + 2);
  // The literal is split after \xD1 because a hex escape takes in every hex digit that follows,
  // and the "A" is one. There is no euro sign here, since ISO-8859-1 has none.
  std::string latin1 = message(statement(entry("1.00", "CRDT",
                                               kBooked + "<AddtlNtryInf>CU\xD1"
                                                         "A</AddtlNtryInf>")));
  latin1.replace(latin1.find("UTF-8"), 5, "ISO-8859-1");
  // UTF-16 little-endian with its byte order mark.
  std::string utf16_text = message(statement(entry("1.00", "CRDT", kBooked + "<AddtlNtryInf>CUÑA €</AddtlNtryInf>")));
  utf16_text.replace(utf16_text.find("UTF-8"), 5, "UTF-16");
  std::string utf16 = "\xFF\xFE";
  // Writes the low byte first: "€", U+20AC, becomes AC 20. One unit for each code point is enough
  // only because the text holds nothing above U+FFFF, which would need a surrogate pair.
  for (char32_t c : to_code_points(utf16_text)) {
    utf16 += static_cast<char>(c & 0xFF);
    utf16 += static_cast<char>(c >> 8);
  }
  struct Case {
    const char* what;
    std::string file;
    std::string reason;
    bool noted;
  };
  // A guess about the encoding must be noted and a declared encoding must not. The file with the
  // UTF-8 mark counts as a guess too, because \xD1 followed by "A" is not valid UTF-8 whatever the
  // mark says.
  const std::vector<Case> cases = {
      {"declared Windows-1252", declared, "CUÑA € 5", false},
      {"undeclared Windows-1252", undeclared, "CUÑA € 5", true},
      {"Windows-1252 behind a UTF-8 byte order mark", "\xEF\xBB\xBF" + undeclared, "CUÑA € 5", true},
      {"declared Latin-1", latin1, "CUÑA", false},
      {"UTF-16", utf16, "CUÑA €", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reading r = read_xml(c.file);
    ASSERT_FALSE(r.result.failure) << *r.result.failure;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].reason, c.reason);
    // Compares the presence of the note with what is expected, so a note that should not be there
    // fails as well.
    EXPECT_EQ(joined(r.result.notes).find("read as Windows-1252") != std::string::npos, c.noted)
        << joined(r.result.notes);
  }
}

TEST(CamtRead, TheSinkCanStopTheReading) {
  TempDir dir;
  write_file(dir.file("s.xml"), message(statement(entry("1.00", "CRDT", kBooked) + entry("2.00", "CRDT", kBooked) +
                                                  entry("3.00", "CRDT", kBooked))));
  int seen = 0;
  // Returns true for the first entry and false for the second. The entry that the sink stops on is
  // still counted, giving 2, and stopping is not a failure.
  const StatementReadResult result = read_camt(dir.file("s.xml"), [&](const StatementEntry&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(result.entries, 2);
  EXPECT_FALSE(result.failure);
}

TEST(CamtZip, MessagesAreReadInNameOrderAndOtherFilesLeftOut) {
  TempDir dir;
  // March is stored after April in the zip but must be read first, and its ".XML" in capitals must
  // still be accepted.
  const std::string march = message(statement(entry("1.00", "CRDT", kBooked) + entry("2.00", "DBIT", kBooked), "03"));
  const std::string april = message(statement(entry("3.00", "CRDT", kBooked), "04"), "054", "08");
  write_zip(dir.file("statements.zip"), {{"2024-04.xml", april},
                                         {"readme.txt", "Statements of the account"},
                                         {"folder/", ""},
                                         {"2024-03.XML", march},
                                         {"pain.xml", "<?xml version=\"1.0\"?><Document/>"}});
  EXPECT_TRUE(looks_like_camt_zip(dir.file("statements.zip")));
  const Reading r = read_path(dir.file("statements.zip"));
  ASSERT_FALSE(r.result.failure) << *r.result.failure;
  ASSERT_EQ(r.entries.size(), 3u);
  EXPECT_EQ(r.entries[0].statement_id, "03");
  EXPECT_EQ(r.entries[1].amount.to_string(), "-2.00");
  EXPECT_EQ(r.entries[2].statement_id, "04");
  // Rows run on from one file to the next: two entries from March, then April's as the third.
  EXPECT_EQ(r.entries[2].source_row, 3);
  const std::string notes = joined(r.result.notes);
  // The folder is not counted among the files left out. pain.xml is XML but no CAMT message, so it
  // is listed, and the names come in alphabetical order.
  EXPECT_NE(notes.find("2 files in the zip are not a CAMT statement and were left out: pain.xml, readme.txt."),
            std::string::npos)
      << notes;
}

TEST(CamtZip, ProblemsNameTheFileTheyStandIn) {
  TempDir dir;
  // Entries are numbered across the zip, so the first one in b.xml is entry 2; the file name is
  // what lets a user find it. The comma in "1,00" is not accepted as a decimal sign.
  write_zip(dir.file("a.zip"), {{"a.xml", message(statement(entry("1.00", "CRDT", kBooked)))},
                                {"b.xml", message(statement(entry("1,00", "CRDT", kBooked)))}});
  const Reading r = read_path(dir.file("a.zip"));
  ASSERT_EQ(r.result.problems.size(), 1u);
  EXPECT_EQ(r.result.problems[0], "Entry 2 (b.xml): the amount \"1,00\" is not a number; the movement was not read.");
}

TEST(CamtZip, ZipsThatAreNotRead) {
  TempDir dir;
  const std::string good = message(statement(entry("1.00", "CRDT", kBooked)));
  // Deflates to a few dozen KiB, whatever its size once unpacked.
  const std::string bomb = good.substr(0, good.find("<Ntry>")) + std::string((64 << 20) + 1, ' ');
  std::vector<ZipEntry> many;
  // One file more than the 1000 allowed, each of them a valid message, so only the number can be
  // the reason.
  for (int i = 0; i < 1001; ++i) many.push_back({"s" + std::to_string(i) + ".xml", good});
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string failure;
  };
  // In "bomb" and "cut short" a good a.xml comes first, yet the whole reading fails on b.xml. The
  // 20 characters cut off there end inside the closing tag of the message, after its last entry.
  const std::vector<Case> cases = {
      {"bomb", {{"a.xml", good}, {"b.xml", bomb}}, "The file b.xml in the zip unpacks to more than 64 MiB"},
      {"no message", {{"a.txt", "text"}, {"b.csv", "Date;Amount\n"}}, "The zip file holds no CAMT statement."},
      {"cut short",
       {{"a.xml", good}, {"b.xml", good.substr(0, good.size() - 20)}},
       "The file b.xml in the zip ends before its XML does"},
      {"too many files", many, "The zip file holds more than 1000 files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_zip(dir.file("s.zip"), c.entries);
    const Reading r = read_path(dir.file("s.zip"));
    ASSERT_TRUE(r.result.failure);
    EXPECT_TRUE(r.result.failure->starts_with(c.failure)) << *r.result.failure;
  }
  // A message that cannot be unpacked is named, not passed over in silence.
  write_zip(dir.file("locked.zip"), {{"a.xml", good}}, ZipEncryption::aes256);
  const Reading locked = read_path(dir.file("locked.zip"));
  // With nothing else to read, the locked file causes a failure as well as the problem that names
  // it.
  ASSERT_TRUE(locked.result.failure);
  EXPECT_EQ(joined(locked.result.problems), "a.xml: the file in the zip is encrypted; its movements were not read.\n");
}

TEST(CamtRecognise, HeadsOfMessagesAndOfOtherFiles) {
  struct Case {
    const char* what;
    std::string head;
    bool camt;
  };
  std::string utf16 = "\xFF\xFE";
  // Every character here is ASCII, so adding a zero byte after each one gives correct
  // little-endian UTF-16.
  for (char c : std::string("<?xml version=\"1.0\" encoding=\"UTF-16\"?><Document "
                            "xmlns=\"urn:iso:std:iso:20022:tech:xsd:camt.053.001.08\">")) {
    utf16 += c;
    utf16 += '\0';
  }
  // The names must stand as elements or as the root's namespace; in CSV, HTML or plain text they
  // do not count. The 120 characters of the 052 head end inside the name of the message element,
  // so the namespace has to be enough. A document type before the root is still recognised,
  // although read_camt refuses such a file. The zip head gives its length because it contains zero
  // bytes.
  const std::vector<Case> cases = {
      {"053 with declaration", message(statement("")), true},
      {"052 cut at the head", message(statement(""), "052").substr(0, 120), true},
      {"054 with a prefix and a comment",
       "<!-- bank export -->\n<n:Document xmlns:n=\"urn:iso:std:iso:20022:tech:xsd:camt.054.001.08\">", true},
      {"no namespace", "<Document><BkToCstmrStmt><GrpHdr>", true},
      {"the message as root", "<BkToCstmrDbtCdtNtfctn><GrpHdr>", true},
      {"document type before the root", "<!DOCTYPE Document [<!ENTITY a \"b\">]><Document><BkToCstmrStmt>", true},
      {"UTF-8 byte order mark", "\xEF\xBB\xBF" + message(statement("")), true},
      {"UTF-16", utf16, true},
      {"another ISO 20022 message",
       "<?xml version=\"1.0\"?><Document xmlns=\"urn:iso:std:iso:20022:tech:xsd:pain.001.001.03\">", false},
      {"CSV that names the format", "Date;Amount;Text\n2024-03-01;1,00;camt.053 BkToCstmrStmt\n", false},
      {"HTML page about the format",
       "<!DOCTYPE html><html><body><p>&lt;BkToCstmrStmt&gt; urn:iso:std:iso:20022:tech:xsd:camt.053.001.02</p>", false},
      {"element named only in text", "<?xml version=\"1.0\"?><Notes>BkToCstmrStmt</Notes>", false},
      {"PDF", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj", false},
      {"zip", std::string("PK\x03\x04\x14\0\0\0", 8), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(looks_like_camt(c.head), c.camt) << c.what;
  }
}

TEST(CamtRecognise, ZipsOfMessagesAndOtherZips) {
  TempDir dir;
  // One message is enough whatever lies beside it, and it need not hold any entries.
  write_zip(dir.file("camt.zip"), {{"notes.txt", "x"}, {"day.xml", message(statement(""))}});
  // A workbook is a zip of XML parts too, so the kind of file inside cannot decide; the content
  // must.
  write_zip(dir.file("book.xlsx"), workbook_parts("<worksheet><sheetData/></worksheet>"));
  write_zip(dir.file("other.zip"), {{"a.xml", "<?xml version=\"1.0\"?><Invoice/>"}, {"b.pdf", "%PDF-1.4"}});
  write_file(dir.file("plain.xml"), message(statement("")));
  EXPECT_TRUE(looks_like_camt_zip(dir.file("camt.zip")));
  EXPECT_FALSE(looks_like_camt_zip(dir.file("book.xlsx")));
  EXPECT_FALSE(looks_like_camt_zip(dir.file("other.zip")));
  // A message outside a zip gives false here, and so does a path where no file exists.
  EXPECT_FALSE(looks_like_camt_zip(dir.file("plain.xml")));
  EXPECT_FALSE(looks_like_camt_zip(dir.file("missing.zip")));
}

}  // namespace
}  // namespace fenra
