// Money, dates, the notes JSON form and the record operations against a real SQLite file.
#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include "app/db/database.hpp"
#include "app/models/bank_template.hpp"
#include "app/models/bank_transaction.hpp"
#include "app/models/company_rule.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/models/invoice.hpp"
#include "app/models/invoice_query.hpp"
#include "app/util/process.hpp"
#include "app/web/format.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

// The limit is applied after rounding to cents, so 9999999999.994 becomes 9999999999.99 and is
// still accepted. A tie moves away from zero on both sides: 1.005 gives 1.01 and -1.005 gives
// -1.01, while 1.0049 falls short of a tie and gives 1.00.
TEST(Money, ParsesExactDecimalsAndRoundsHalfAwayFromZero) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1234.5", "1234.50"}, {"0", "0.00"},        {"-7.05", "-7.05"},   {".5", "0.50"},
      {"12.", "12.00"},      {"1.005", "1.01"},    {"-1.005", "-1.01"},  {"1.0049", "1.00"},
      {"+3", "3.00"},        {"0000012.3", "12.30"}, {"9999999999.99", "9999999999.99"},
      {"9999999999.994", "9999999999.99"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto m = Money::parse(text);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->to_string(), expected);
  }
  // Malformed text yields an empty result, not an exception. Blanks around a number are not
  // trimmed, so a caller has to strip them first.
  for (const std::string bad : {"", "-", ".", "1,5", "1e3", "abc", " 1", "1 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Money::parse(bad));
  }
}

// Well-formed text that is too large throws, where malformed text comes back empty, so a caller
// can tell the two apart. The largest amount has ten whole digits and two decimals.
TEST(Money, RefusesMoreThanTwelveDigitsInsteadOfTruncating) {
  EXPECT_THROW(Money::parse("10000000000"), MoneyRangeError);
  EXPECT_THROW(Money::parse("9999999999.995"), MoneyRangeError);  // rounds up past the limit
  EXPECT_THROW(Money::parse("123456789012345678901234567890"), MoneyRangeError);
  EXPECT_THROW(Money::from_double(1e10), MoneyRangeError);
  // NaN compares false with every bound, so a check written only as "greater than the limit" would
  // let it through.
  EXPECT_THROW(Money::from_double(std::nan("")), MoneyRangeError);
  const Money max = Money::from_cents(Money::kMaxCents);
  // Sums are checked as well as parsed input: one cent above the largest amount throws instead of
  // producing a Money outside the range.
  EXPECT_THROW(max + Money::from_cents(1), MoneyRangeError);
}

TEST(Money, FromDoubleUsesTheDecimalTheNumberStandsFor) {
  EXPECT_EQ(Money::from_double(0.1 + 0.2).to_string(), "0.30");
  EXPECT_EQ(Money::from_double(1234.5).to_string(), "1234.50");
  EXPECT_EQ(Money::from_double(2.675).to_string(), "2.68");  // the binary value is 2.67499999…
  // A negative number that rounds to zero cents loses its sign, so no "-0.00" is ever printed for
  // it.
  EXPECT_EQ(Money::from_double(-0.004).to_string(), "0.00");
}

// In the week forms the year is the ISO week year, which can differ from the calendar year of the
// result: 2025-W01-1 is Monday 30 December 2024, and 2020W537 is Sunday 3 January 2021. A week
// without a day means its Monday, so 2024-W05 is 29 January.
TEST(Date, ReadsIsoFormsAndRefusesImpossibleDays) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"2024-02-29", "2024-02-29"}, {"20240131", "2024-01-31"}, {"2024-W01-1", "2024-01-01"},
      {"2020W537", "2021-01-03"},   {"2024-W05", "2024-01-29"}, {"2025-W01-1", "2024-12-30"},
      {"9999-W52-5", "9999-12-31"}, {"9998-W53-1", "9998-12-28"}, {"0001-W01-1", "0001-01-01"},
  };
  for (const auto& [text, iso] : good) {
    SCOPED_TRACE(text);
    const auto d = Date::from_iso8601(text);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->iso(), iso);
  }
  // The week forms are checked against the real calendar: 2021 has only 52 weeks, so 2021-W53-1 is
  // refused instead of running on into 2022. 0000-W52-7 is the day before 0001-01-01 and so falls
  // outside the range at the other end.
  for (const std::string bad : {"2023-02-29", "2024-13-01", "2024-02-30", " 2024-01-01", "2024-01-01T10:00",
                                "2024-1-1", "2021-W53-1", "0000-01-01", "",
                                // past 9999-12-31: no date, not one of year 10000
                                "9999-W52-6", "9999W527", "9999-W53-1", "9999-W53", "0000-W52-7"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Date::from_iso8601(bad));
  }
  EXPECT_FALSE(Date::from_iso("20240131"));  // storage form is the extended one only
  // Day 59 is 1 March 1970, just past the end of a February without a leap day, and 2932896 is
  // 9999-12-31. Day -1000000 lies before year 1, which the text forms refuse, yet the day count
  // must still survive the round trip.
  for (std::int64_t day : {-1000000, -1, 0, 59, 19000, 2932896}) {
    EXPECT_EQ(Date::from_days(day).days_since_1970(), day);
  }
}

TEST(ExtractionNotes, WritesTheStandardFormAndKeepsEntryOrder) {
  auto notes = read_notes(std::string(R"({"storage_path":"/a/Año €/x.pdf","ocr_used":false,"extra":{"k":[1,2.5,null]}})"));
  ASSERT_TRUE(notes);
  (*notes)["ocr_used"] = true;  // changed entry keeps its place
  (*notes)["low_confidence_fields"] = std::vector<std::string>{"total_amount", "quote\"d", "😀"};  // new goes last
  EXPECT_EQ(dump_notes(*notes),
            R"({"storage_path": "/a/A\u00f1o \u20ac/x.pdf", "ocr_used": true, "extra": {"k": [1, 2.5, null]}, )"
            R"("low_confidence_fields": ["total_amount", "quote\"d", "\ud83d\ude00"]})");
  // What is written reads back to the same object.
  EXPECT_EQ(*read_notes(dump_notes(*notes)), *notes);
}

// Absent or empty text reads as an empty object, while broken JSON and JSON that is not an object
// give no value. Callers can therefore treat "no notes yet" and "unreadable notes" differently.
TEST(ExtractionNotes, ReadsMissingEntriesAsEmptyAndRefusesNonObjects) {
  EXPECT_EQ(*read_notes(std::nullopt), NotesObject::object());
  EXPECT_EQ(*read_notes(std::string()), NotesObject::object());
  EXPECT_FALSE(read_notes(std::string("[1, 2]")));
  EXPECT_FALSE(read_notes(std::string("{broken")));
  const auto empty = *read_notes(std::string("{}"));
  EXPECT_TRUE(low_confidence_fields(empty)->empty());
  EXPECT_FALSE(ocr_used(empty));
  EXPECT_FALSE(storage_path(empty));
  // One entry that is not a string makes the whole list unreadable; "a" is not returned alone. A
  // missing list, by contrast, reads as an empty one.
  EXPECT_FALSE(low_confidence_fields(*read_notes(std::string(R"({"low_confidence_fields": ["a", 3]})"))));
}

// The order of the members matters: dir_ is built before db_, which opens its file inside it, and
// is destroyed after it. GoogleTest makes a new fixture object for each test, and the tables are
// created before the test body opens a session.
class RecordsTest : public ::testing::Test {
 protected:
  RecordsTest() : db_(dir_.path() / "fenra.db") { db_.create_all(); }
  testing::TempDir dir_;
  Database db_;
};

TEST_F(RecordsTest, NewInvoiceTakesTheColumnDefaults) {
  Session s = db_.session(SessionIntent::kWrite);
  // The row is written with plain SQL naming a single column, so the values checked below come
  // from the table's own defaults. Going through an Invoice would bring in that struct's initial
  // values.
  s.write().exec("INSERT INTO invoices (pdf_number) VALUES (1)");
  s.commit();
  const auto inv = invoices::find_by_pdf_number(s, 1);
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->extraction_source, "excel");
  EXPECT_EQ(inv->validated, false);
  EXPECT_EQ(inv->is_searchable_checked, false);
  EXPECT_EQ(inv->extraction_confidence, 1.0);
  EXPECT_EQ(inv->reconciliation_status, "unmatched");
}

TEST_F(RecordsTest, RoundTripsEveryColumnAndRenewsUpdatedAt) {
  Session s = db_.session(SessionIntent::kWrite);
  Invoice inv;
  inv.pdf_number = 42;
  inv.company_name = "Ñandú Ibérica S.L.";
  inv.invoice_date = Date::from_iso("2024-02-29");
  inv.total_amount = Money::parse("1234.5");
  inv.irpf_retention = Money::parse("-0.01");
  inv.extraction_notes = R"({"ocr_used": true})";
  invoices::insert(s, inv);
  s.commit();
  EXPECT_GT(inv.id, 0);
  auto back = invoices::get(s, inv.id);
  ASSERT_TRUE(back);
  // The dictionary holds only the entries meant for the editor, so it cannot show a loss in the
  // notes or the timestamps. Those are compared separately.
  EXPECT_EQ(back->to_dict(), inv.to_dict());
  EXPECT_EQ(back->extraction_notes, inv.extraction_notes);
  EXPECT_EQ(back->created_at, back->updated_at);

  back->vat_number = "B12345678";
  invoices::update(s, *back);
  s.commit();
  const auto again = invoices::get(s, inv.id);
  EXPECT_EQ(again->vat_number, "B12345678");
  EXPECT_EQ(again->created_at, inv.created_at);
  // The comparison is strict although insert and update run back to back, so the timestamps need a
  // resolution fine enough to tell the two apart.
  EXPECT_GT(again->updated_at, inv.updated_at);
  // Stored as whole cents: exact, and summed exactly by the database.
  SQLite::Statement st(s.read(), "SELECT total_amount, typeof(total_amount) FROM invoices");
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(0).getInt64(), 123450);
  EXPECT_EQ(st.getColumn(1).getString(), "integer");
}

TEST_F(RecordsTest, SecondPdfNumberIsRefusedAndTheSessionRollsBack) {
  Session s = db_.session(SessionIntent::kWrite);
  Invoice a;
  a.pdf_number = 1;
  invoices::insert(s, a);
  Invoice b;
  b.pdf_number = 1;
  EXPECT_THROW(invoices::insert(s, b), SQLite::Exception);
  // Both inserts belong to one uncommitted transaction, so the rollback also removes the first
  // invoice, which had been accepted. The session stays usable for the lookup that follows.
  s.rollback();
  EXPECT_FALSE(invoices::find_by_pdf_number(s, 1));
}

TEST_F(RecordsTest, UncommittedWorkIsDiscardedWhenTheSessionEnds) {
  {
    Session s = db_.session(SessionIntent::kWrite);
    Invoice a;
    a.pdf_number = 5;
    invoices::insert(s, a);
    EXPECT_TRUE(invoices::find_by_pdf_number(s, 5));  // a session sees its own work
  }
  Session other = db_.session();
  EXPECT_FALSE(invoices::find_by_pdf_number(other, 5));
}

TEST_F(RecordsTest, ConcurrentWritersWaitInsteadOfFailing) {
  // Each thread reads, then writes, then commits, as a request does; none may see "locked".
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it while the thread runs. failures is shared
    // by reference, which holds because every thread is joined before it goes out of scope.
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < 25; ++i) {
        try {
          // The session starts as a reader and writes only after a lookup, which is the hard order
          // for SQLite: in WAL mode a transaction whose snapshot is older than another
          // connection's commit is refused at its first write, and waiting does not cure that.
          Session s = db_.session(SessionIntent::kRead);
          // Each thread has its own block of numbers, so thread 7 uses 7000 to 7024. No insert can
          // then fail on a duplicate, and a failure points to locking.
          invoices::find_by_pdf_number(s, t * 1000 + i);
          Invoice inv;
          inv.pdf_number = t * 1000 + i;
          invoices::insert(s, inv);
          s.commit();
        } catch (const std::exception& e) {
          // The exception has to be caught inside the thread, since one that leaves a thread's
          // function ends the whole process.
          ++failures;
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Session s = db_.session();
  SQLite::Statement st(s.read(), "SELECT COUNT(*) FROM invoices");
  st.executeStep();
  // Eight threads with 25 commits each make 200 rows, so a write that was lost without an
  // exception would show up here.
  EXPECT_EQ(st.getColumn(0).getInt64(), 200);
}

// A zero amount and an empty string count as missing, while a string of blanks does not. That is
// why total_amount is listed although it was set to 0.00, and company_name is not listed.
TEST(InvoiceRecord, MissingFieldsUseTheFilledRule) {
  Invoice inv;
  inv.company_name = "   ";  // blanks count as filled
  inv.invoice_number = "";
  inv.total_amount = Money::parse("0.00");
  inv.amount_excl_vat = Money::parse("10");
  inv.vat_amount = Money::parse("2.1");
  inv.project_name = "P";
  std::vector<std::string> labels;
  for (const auto& m : inv.missing_fields()) labels.push_back(m.field + "/" + m.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"invoice_number/Invoice #", "vat_number/CIF",
                                              "invoice_date/Invoice Date", "total_amount/Total Amount"}));
  // Being reported as missing does not hide a value: the zero is still written as "0.00", and only
  // an absent field becomes null.
  EXPECT_EQ(inv.to_dict()["total_amount"], "0.00");
  EXPECT_TRUE(inv.to_dict()["invoice_date"].is_null());
  // An unknown field name answers "not filled" and raises no error, so a misspelt name goes
  // unnoticed by the caller.
  EXPECT_FALSE(inv.is_filled("foo"));
  EXPECT_FALSE(inv.is_filled("validated"));  // false is not filled
}

TEST(InvoiceRecord, ToDictHasTheEditorEntriesInOrder) {
  Invoice inv;
  inv.id = 3;
  inv.pdf_number = 9;
  inv.amount_excl_vat = Money::parse("1234.5");
  std::vector<std::string> keys;
  // The dictionary is kept in a local variable because items() only refers to it. Calling items()
  // on the temporary inside the loop header would leave the loop reading a destroyed object before
  // C++23.
  const auto dict = inv.to_dict();
  for (const auto& [k, v] : dict.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "pdf_number", "invoice_number", "company_name", "vat_number", "project_name",
                      "invoice_date", "payment_date", "amount_excl_vat", "vat_amount", "irpf_retention",
                      "total_suplidos", "supplement", "total_amount", "payment_detail", "expense_type",
                      "payment_frequency", "fixed_or_variable", "pdf_filename", "extraction_source", "validated"}));
  EXPECT_EQ(inv.to_dict()["amount_excl_vat"], "1234.50");
  EXPECT_EQ(inv.to_dict()["validated"], false);
}

TEST(InvoiceRecord, ComputedTotalAndDebugText) {
  Invoice inv;
  inv.pdf_number = 12;
  inv.company_name = "ACME";
  inv.amount_excl_vat = Money::parse("100");
  inv.vat_amount = Money::parse("21");
  inv.irpf_retention = Money::parse("15");
  inv.supplement = Money::parse("0.10");
  // The retention is subtracted and the rest is added: 100 + 21 - 15 + 0.10 = 106.10.
  // total_suplidos was left unset and counts as zero.
  EXPECT_EQ(inv.computed_total().to_string(), "106.10");
  EXPECT_EQ(inv.debug_text(), "<Invoice #12 ACME>");
}

TEST_F(RecordsTest, BankMovementsCollideOnlyWhenAllThreeKeysAreSet) {
  Session s = db_.session(SessionIntent::kWrite);
  auto movement = [](std::optional<std::string> date) {
    BankTransaction t;
    if (date) t.value_date = Date::from_iso(*date);
    t.amount = *Money::parse("50");
    t.original_amount = Money::parse("-50");
    t.reason = "RECIBO LUZ";
    return t;
  };
  auto a = movement("2024-01-05");
  bank_transactions::insert(s, a);
  auto b = movement("2024-01-05");
  // Only the refused statement is undone. The transaction stays open and the inserts below carry
  // on in it.
  EXPECT_THROW(bank_transactions::insert(s, b), SQLite::Exception);
  auto c = movement(std::nullopt);
  auto d = movement(std::nullopt);
  bank_transactions::insert(s, c);
  // c and d are equal in every field but have no date. SQLite treats NULLs in a unique index as
  // different from each other, so both rows are kept.
  EXPECT_NO_THROW(bank_transactions::insert(s, d));
  EXPECT_EQ(a.debug_text(), "<BankTxn 2024-01-05 50.00 RECIBO LUZ>");
  EXPECT_EQ(bank_transactions::get(s, a.id)->currency, "EUR");
  EXPECT_EQ(bank_transactions::get(s, a.id)->match_status, "unmatched");

  Invoice inv;
  inv.pdf_number = 77;
  invoices::insert(s, inv);
  EXPECT_FALSE(invoices::bank_transaction(s, inv));
  // The link is stored on the bank movement alone, and the invoice finds its movement by looking
  // for its own id there. Updating the movement is enough; the invoice row is not written again.
  a.matched_invoice_id = inv.id;
  bank_transactions::update(s, a);
  EXPECT_EQ(invoices::bank_transaction(s, inv)->id, a.id);
}

TEST_F(RecordsTest, BankTemplateMappingAndDict) {
  BankTemplate t;
  t.name = "Banco";
  t.column_mapping = R"({"0": "value_date", "1": "", "2": "amount"})";
  t.original_headers.reset();
  // JSON keys are strings and are turned into column numbers here, and columns mapped to an empty
  // name are dropped. to_dict keeps all three entries, the empty one included.
  EXPECT_EQ(t.get_mapping(), (std::map<int, std::string>{{0, "value_date"}, {2, "amount"}}));
  const auto d = t.to_dict();
  EXPECT_EQ(d["column_mapping"].size(), 3u);
  EXPECT_EQ(d["column_mapping"]["1"], "");
  EXPECT_EQ(d["original_headers"], nlohmann::ordered_json::array());
  EXPECT_EQ(t.debug_text(), "<BankTemplate Banco>");
  t.column_mapping = R"({"x": "amount"})";
  // A key that is not a number throws instead of being skipped, so get_mapping can fail on stored
  // text that is valid JSON.
  EXPECT_ANY_THROW(t.get_mapping());

  Session s = db_.session(SessionIntent::kWrite);
  t.column_mapping = R"({"0": "value_date"})";
  bank_templates::insert(s, t);
  BankTemplate dup;
  dup.name = "Banco";
  EXPECT_THROW(bank_templates::insert(s, dup), SQLite::Exception);
}

TEST(CompanyRuleRecord, SuccessRate) {
  CompanyRule r;
  r.company_name = "ACME";
  // With no attempts the rate is defined as 0.0, which avoids dividing zero by zero.
  EXPECT_EQ(r.success_rate(), 0.0);
  r.total_attempts = 4;
  r.successful_hits = 3;
  EXPECT_DOUBLE_EQ(r.success_rate(), 0.75);
  EXPECT_EQ(r.debug_text(), "<CompanyRule ACME (75%)>");
}

}  // namespace
}  // namespace fenra

namespace fenra {
namespace {

TEST_F(RecordsTest, TotalsStayExactPastWhatSixtyFourBitsHold) {
  // Millions of invoices at the largest amount would pass 2^63 cents; three rows of far larger
  // raw values show the same overflow without them. Negative values and absent ones count too.
  Session s = db_.session();
  // Each large value is 2^62, so two of them already pass the signed 64-bit limit of 2^63 - 1.
  // They go in through SQL because Money refuses such amounts.
  s.write().exec(
      "INSERT INTO invoices (pdf_number, total_amount, validated) VALUES "
      "(1, 4611686018427387904, 1), (2, 4611686018427387904, 0), (3, 4611686018427387904, 0), "
      "(4, -999999999999, 0), (5, NULL, 1)");
  s.commit();
  const InvoiceTotals t = invoice_query::totals(s, InvoiceFilter{});
  EXPECT_EQ(t.count, 5);
  // In cents this is 13835058055282163712 - 999999999999 = 13835057055282163713. The row without
  // an amount adds nothing here but is still counted among the five rows and the validated ones.
  EXPECT_TRUE(t.total_cents == CentSum(4611686018427387904) * 3 - 999999999999);
  EXPECT_EQ(display_cents(t.total_cents, false), "138,350,570,552,821,637.13");
  EXPECT_EQ(t.validated, 2);
  EXPECT_EQ(t.unvalidated, 3);
}

// The totals of a filter are kept with the connection that worked them out; every way the data
// can change under it must make the next page count again, and a page must never mix the totals
// of one snapshot with the rows of another.
TEST_F(RecordsTest, KeptTotalsFollowEveryChangeOfTheData) {
  // Each call opens a session of its own and ends it on return, which releases the connection so
  // that a later call can meet the figures kept with it.
  const auto count = [this](SessionIntent intent = SessionIntent::kRead) {
    Session s = db_.session(intent);
    return invoice_query::totals(s, InvoiceFilter{}).count;
  };
  const auto commit_insert = [this](Session& s, int pdf_number) {
    s.write().exec("INSERT INTO invoices (pdf_number, total_amount) VALUES (" + std::to_string(pdf_number) + ", 100)");
    s.commit();
  };
  std::int64_t expected = 0;
  // This number only grows, so no insert repeats an earlier pdf_number.
  int next = 1;
  struct Change {
    const char* how;
    std::function<void()> make;
    std::int64_t adds;
  };
  // The entries depend on their order: the last one deletes pdf_number 1, which the first one
  // inserted. The expected count runs 0, 1, 2, 3, 3, 2.
  const std::vector<Change> changes = {
      // The pool hands out the connection released last: the one that keeps the figures.
      {"the same connection commits", [&] { Session s = db_.session(SessionIntent::kWrite); commit_insert(s, next++); }, 1},
      {"another connection of this process commits",
       [&] {
         Session keeper = db_.session();  // holds the pooled connection, so the write gets another
         keeper.read().exec("SELECT 1");
         Session other = db_.session(SessionIntent::kWrite);
         commit_insert(other, next++);
       },
       1},
      {"another process commits",
       [&] {
         ProcessSpec job;
         job.argv = {"sqlite3", (dir_.path() / "fenra.db").string(),
                     "INSERT INTO invoices (pdf_number) VALUES (" + std::to_string(next++) + ")"};
         const ProcessResult r = run_process(job);
         // A failed ASSERT leaves only this lambda, not the test, so the loop goes on and its
         // count check fails as well.
         ASSERT_TRUE(r.ok()) << r.describe("sqlite3");
       },
       1},
      {"a write is rolled back", [&] {
         Session s = db_.session(SessionIntent::kWrite);
         s.write().exec("INSERT INTO invoices (pdf_number) VALUES (999999)");
         s.rollback();
       }, 0},
      {"rows are deleted", [&] {
         Session s = db_.session(SessionIntent::kWrite);
         s.write().exec("DELETE FROM invoices WHERE pdf_number = 1");
         s.commit();
       }, -1},
  };
  EXPECT_EQ(count(), 0);
  for (const auto& change : changes) {
    SCOPED_TRACE(change.how);
    EXPECT_EQ(count(), expected);  // kept from here on
    change.make();
    expected += change.adds;
    // The first count after a change must notice that the kept figure is stale. The second repeats
    // the question with nothing changed, so a wrong figure kept by the first would show.
    EXPECT_EQ(count(), expected);
    EXPECT_EQ(count(), expected);
  }

  // Inside a write transaction the session's own uncommitted rows count; nothing is kept.
  {
    Session s = db_.session(SessionIntent::kWrite);
    EXPECT_EQ(s.memo(), nullptr);
    s.write().exec("INSERT INTO invoices (pdf_number) VALUES (500)");
    EXPECT_EQ(invoice_query::totals(s, InvoiceFilter{}).count, expected + 1);
  }
  // The session above ended without a commit, so row 500 is gone, and the higher count it saw must
  // not have been kept for others.
  EXPECT_EQ(count(), expected);

  // The memo opens the snapshot: a commit after it is seen neither by the totals nor by the page.
  Session reader = db_.session();
  // This call is more than a check: it is what fixes the reader's snapshot. Moved below the commit
  // of row 600, it would let the reader see that row and the next two expectations would fail.
  ASSERT_NE(reader.memo(), nullptr);
  {
    Session s = db_.session(SessionIntent::kWrite);
    commit_insert(s, 600);
  }
  EXPECT_EQ(invoice_query::totals(reader, InvoiceFilter{}).count, expected);
  EXPECT_EQ(invoice_query::page(reader, InvoiceFilter{}, "pdf_number", true, 1000, 0).size(),
            static_cast<std::size_t>(expected));
  // Ending the reader's transaction gives up its snapshot, so the next query on the same session
  // sees row 600.
  reader.commit();
  EXPECT_EQ(invoice_query::totals(reader, InvoiceFilter{}).count, expected + 1);
}

TEST_F(RecordsTest, ContainsCiAnswersAsLikeDoesForPlainText) {
  Session s = db_.session();
  const std::vector<std::string> texts = {"ACME S.L.", "acme", "Ácme", "ÉCLAIR", "éclair", "xacmex", "ac me", "", "A"};
  // None of these needles contains % or _, which LIKE reads as wildcards. Adding one would make
  // the two columns differ, because the comparison holds only for plain text.
  const std::vector<std::string> needles = {"acme", "ACME", "é", "É", "cla", "a", "", "Ácme", "me s", "zz"};
  for (const auto& t : texts) {
    for (const auto& n : needles) {
      SCOPED_TRACE("'" + t + "' / '" + n + "'");
      SQLite::Statement st(s.read(), "SELECT contains_ci(?2, ?1), ?1 LIKE '%' || ?2 || '%'");
      st.bind(1, t);
      st.bind(2, n);
      ASSERT_TRUE(st.executeStep());
      // SQLite's LIKE ignores case for ASCII letters only, so "acme" is found in "ACME S.L." but
      // "é" is not found in "ÉCLAIR", and contains_ci must answer the same. An empty needle
      // matches every text, the empty one included.
      EXPECT_EQ(st.getColumn(0).getInt(), st.getColumn(1).getInt());
    }
  }
  // Several columns: any one holding the text is enough; absent values match nothing.
  SQLite::Statement several(s.read(), "SELECT contains_ci('me', NULL, 'x', 'ACME'), contains_ci('me', NULL, 'x')");
  ASSERT_TRUE(several.executeStep());
  EXPECT_EQ(several.getColumn(0).getInt(), 1);
  EXPECT_EQ(several.getColumn(1).getInt(), 0);
}

}  // namespace
}  // namespace fenra
