// The matching engine against a real SQLite file: scores, windows, run decisions, manual
// decisions, unusable settings, failures half-way and concurrent deciders.
#include "app/services/bank/bank_matcher.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "app/db/database.hpp"
#include "app/db/schema.hpp"
#include "app/models/app_setting.hpp"
#include "support/matcher_fixture.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

// The score is 1 minus the distance in days over the window: 21 days of 60 gives 1 - 0.35 = 0.65.
// No value means the date rules the pair out, which happens more than five days before the invoice
// or later than the window. A score of 0.0 is different: the pair is still a candidate on its
// date.
TEST(MatchScores, DateScoreFollowsTheWindow) {
  struct Case {
    // Days from the invoice to the payment; a negative number is a payment made before the invoice
    // date.
    std::int64_t d;
    std::int64_t window;
    std::optional<double> raw;  // nothing: excluded
    double shown;
  };
  const Case cases[] = {
      {0, 60, 1.0, 1.0},
      {-5, 60, 0.9166666666666666, 0.917},
      {21, 60, 0.65, 0.65},
      {22, 60, 0.6333333333333333, 0.633},
      {30, 60, 0.5, 0.5},
      {42, 60, 0.30000000000000004, 0.3},
      {60, 60, 0.0, 0.0},
      {61, 60, std::nullopt, 0},
      {-6, 60, std::nullopt, 0},
      {-4, 3, 0.0, 0.0},  // before the invoice, beyond a short window: scores 0, still a candidate date
      {1, 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "d=" << c.d << " window=" << c.window);
    const auto score = _score_date(kInvoiceDay, day(c.d), c.window);
    // Whether there is a score at all is checked first, since an excluded date and a score of 0.0
    // must not be confused; the assertion also guards the dereference of c.raw below.
    ASSERT_EQ(score.has_value(), c.raw.has_value());
    if (score) {
      // Compared bit for bit: 1 - 42/60 comes out as 0.30000000000000004, so a rewrite of the
      // formula that is equal on paper can still fail here and could shift a pair across a
      // threshold.
      EXPECT_EQ(*score, *c.raw);
      EXPECT_EQ(round3(*score), c.shown);
    }
  }
  // A missing date on either side excludes the pair instead of scoring it 0.
  EXPECT_FALSE(_score_date(std::nullopt, kInvoiceDay, 60));
  EXPECT_FALSE(_score_date(kInvoiceDay, std::nullopt, 60));
  // A window of 0 cannot score a payment from the invoice day back to five days before it.
  for (std::int64_t d : {0, -3, -5}) EXPECT_THROW(_score_date(kInvoiceDay, day(d), 0), MatchingError) << d;
}

TEST(MatchScores, RoundingIsToTheNearestThreePlaceDecimalHalvesToEven) {
  // clang-format off
  const std::pair<double, double> cases[] = {
      {0.0625, 0.062},  {0.1875, 0.188},  {-0.0625, -0.062}, {0.30000000000000004, 0.3},
      {0.0005, 0.001},  // the double is a little above the half
      {1.0005, 1.0},    // and this one a little below
      {0.6333333333333333, 0.633}, {2.0, 2.0},
  };
  // clang-format on
  for (const auto& [x, expected] : cases) {
    SCOPED_TRACE(x);
    EXPECT_EQ(round3(x), expected);
  }
}

// A name that is absent, empty or only white space scores 0 and is not an error, so a movement
// without a usable name can still be matched by its date.
TEST(MatchScores, NameLikenessComparesTrimmedUpperCasedWordsInAnyOrder) {
  const std::optional<std::string> none;
  EXPECT_EQ(_score_name(none, std::string("ACME")), 0.0);
  EXPECT_EQ(_score_name(std::string("ACME"), none), 0.0);
  EXPECT_EQ(_score_name(std::string(" \t "), std::string("ACME")), 0.0);
  EXPECT_EQ(_score_name(std::string(""), std::string("ACME")), 0.0);
  // One pair covers three rules: the order of the words does not count, nor does their case, and
  // the no-break space at the end is trimmed like an ordinary one.
  EXPECT_EQ(_score_name(std::string("  sl acme\u00a0"), std::string("Acme SL")), 1.0);
  // The sharp s becomes SS in upper case, so the text grows by a letter; converting byte by byte
  // would miss this match.
  EXPECT_EQ(_score_name(std::string("stra\u00dfe"), std::string("STRASSE")), 1.0);
  // Only the word ACME is shared. The test fixes just that the score lies strictly between the two
  // ends, which leaves the exact likeness formula free to change.
  const double partial = _score_name(std::string("RECIBO ACME"), std::string("Acme SL"));
  EXPECT_GT(partial, 0.0);
  EXPECT_LT(partial, 1.0);
}

// The lower bound is rounded up to a whole cent and the upper one down, so no amount outside the
// tolerance slips in. With 0.055 the range 99.945 to 100.055 becomes 9995 to 10005 cents. A
// negative tolerance gives a low above the high, a window that holds nothing: -0.005 leads to
// 10000.5 and 9999.5, hence 10001 and 9999.
TEST(MatchScores, AmountWindowIsExactInCents) {
  struct Case {
    const char* tolerance;
    std::int64_t low;
    std::int64_t high;
  };
  // 10000 cents, the centre of each window below. With a tolerance of 1E+20 the bounds stop at ten
  // million million cents on either side of it, because the full value in cents would not fit into
  // 64 bits.
  const Money hundred = *Money::parse("100.00");
  // clang-format off
  const Case cases[] = {
      {"0.05", 9995, 10005},   {"0.055", 9995, 10005},  {"0.00999", 10000, 10000}, {"0", 10000, 10000},
      {"1e-1", 9990, 10010},   {"5E-2", 9995, 10005},   {"-0.005", 10001, 9999},   {"-0.01", 10001, 9999},
      {"1E+20", 10000 - 10'000'000'000'000, 10000 + 10'000'000'000'000},
      {"-1E+20", 10000 + 10'000'000'000'000, 10000 - 10'000'000'000'000},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tolerance);
    const CentsWindow w = amount_window(hundred, *Decimal::parse(c.tolerance));
    EXPECT_EQ(w.low, c.low);
    EXPECT_EQ(w.high, c.high);
  }
}

// Each scenario arranges invoices and movements, runs matching `runs` times, and checks every
// movement's status and link, the invoices' side of each link, and the last run's stats.
struct Outcome {
  // The status is compared for each movement, while the confidence is compared only when a link is
  // expected.
  const char* status;
  // Names the invoice by its pdf number, because database ids are not known until the rows are
  // added. Since 0 stands for no link, scenarios must number their invoices from 1.
  std::int64_t linked_pdf = 0;  // 0: no link
  double confidence = 0;
};
// Fields are filled by position in the table below, so a new field belongs at the end or each row
// has to be revised.
struct Scenario {
  std::string name;
  std::map<std::string, std::string> settings;
  std::vector<Inv> invoices;
  std::vector<Mov> movements;
  int runs = 1;
  // Needs one entry for each movement, in the same order: the checks index it by the movement's
  // position without testing its length.
  std::vector<Outcome> outcomes;  // per movement
  // Counts of the last run only. After a second run a movement linked by the first one no longer
  // counts as auto-matched, while one without a candidate is examined and counted again.
  int auto_matched = 0, ambiguous = 0, no_candidate = 0;
  std::vector<std::int64_t> erring;  // movements (by position) that fail
  // The detail rows of the last run: per row, candidates as (pdf number, combined score).
  std::vector<std::vector<std::pair<std::int64_t, double>>> details;
};

// With the default settings the combined score here equals the date score. The rows step over each
// limit: 21 days (0.65) links and 22 days (0.633) waits, while 43 days (about 0.283) is no
// candidate at all. A lead of 0.3 over the runner-up is enough to link, but one of
// 0.24999999999999994 is not, so the gap is taken from unrounded scores although the rounded ones
// are shown.
TEST_F(MatcherTest, RunDecidesByWindowScoreAndGap) {
  // An empty optional serves as the date of an invoice or a movement that has none.
  const std::optional<std::int64_t> no_date;
  // clang-format off
  const std::vector<Scenario> scenarios = {
      {"-100.03 finds 100.00 (window 99.98 to 100.08)", {}, {{1, "100.00", 0}}, {{"-100.03", 0, "X"}}, 1,
       {{"auto", 1, 1.0}}, 1, 0, 0},
      {"-100.06 does not find it", {}, {{1, "100.00", 0}}, {{"-100.06", 0, "X"}}, 1, {{"no_candidate"}}, 0, 0, 1},
      {"-100.05 does: the bounds are included", {}, {{1, "100.00", 0}}, {{"-100.05", 0, "X"}}, 1,
       {{"auto", 1, 1.0}}, 1, 0, 0},
      {"-99.95, the lower bound, too", {}, {{1, "100.00", 0}}, {{"-99.95", 0, "X"}}, 1, {{"auto", 1, 1.0}}, 1, 0, 0},
      {"21 days after: auto with 0.65", {}, {{1, "100.00", 0}}, {{"-100.00", 21, "X"}}, 1, {{"auto", 1, 0.65}}, 1,
       0, 0},
      {"22 days after: ambiguous with 0.633", {}, {{1, "100.00", 0}}, {{"-100.00", 22, "X"}}, 1, {{"ambiguous"}}, 0,
       1, 0, {}, {{{1, 0.633}}}},
      {"43 days after: no candidate", {}, {{1, "100.00", 0}}, {{"-100.00", 43, "X"}}, 1, {{"no_candidate"}}, 0, 0,
       1},
      {"5 days before: auto with 0.917", {}, {{1, "100.00", 0}}, {{"-100.00", -5, "X"}}, 1, {{"auto", 1, 0.917}}, 1,
       0, 0},
      {"6 days before: no candidate", {}, {{1, "100.00", 0}}, {{"-100.00", -6, "X"}}, 1, {{"no_candidate"}}, 0, 0,
       1},
      {"scores 1.0 and 0.7: auto to the first (gap 0.30000000000000004)", {},
       {{1, "100.00", -18}, {2, "100.00", 0}}, {{"-100.00", 0, "X"}}, 1, {{"auto", 2, 1.0}}, 1, 0, 0},
      {"scores 0.9 and 0.7: ambiguous", {}, {{1, "100.00", -18}, {2, "100.00", -6}}, {{"-100.00", 0, "X"}}, 1,
       {{"ambiguous"}}, 0, 1, 0, {}, {{{2, 0.9}, {1, 0.7}}}},
      {"scores 0.7 and 0.45: ambiguous, the lead is 0.24999999999999994", {},
       {{1, "100.00", -33}, {2, "100.00", -18}}, {{"-100.00", 0, "X"}}, 1, {{"ambiguous"}}, 0, 1, 0, {},
       {{{2, 0.7}, {1, 0.45}}}},
      {"equal scores: ambiguous, in invoice id order", {}, {{1, "100.00", -10}, {2, "100.00", -10}},
       {{"-100.00", 0, "X"}}, 1, {{"ambiguous"}}, 0, 1, 0, {}, {{{1, 0.833}, {2, 0.833}}}},
      {"manual-only: nothing automatic, every movement with a candidate waits",
       {{"match_manual_only", "true"}},
       {{1, "100.00", 0}, {2, "50.00", 0}},
       {{"-100.00", 0, "A"}, {"-50.00", 0, "B"}, {"-70.00", 0, "C"}}, 1,
       {{"ambiguous"}, {"ambiguous"}, {"no_candidate"}}, 0, 2, 1, {}, {{{1, 1.0}}, {{2, 1.0}}}},
      {"an incoming movement is never examined", {}, {{1, "250.00", 0}}, {{"250.00", 0, "X"}}, 1,
       {{"unmatched"}}, 0, 0, 0},
      {"two -80.00 on one day: the first imported takes the one invoice", {}, {{1, "80.00", 0}},
       {{"-80.00", 3, "RECIBO A"}, {"-80.00", 3, "RECIBO B"}}, 1, {{"auto", 1, 0.95}, {"no_candidate"}}, 1, 0, 1},
      {"no dates on either side never pair", {}, {{1, "100.00", no_date}, {2, "60.00", 0}},
       {{"-100.00", 0, "X"}, {"-60.00", no_date, "Y"}}, 1, {{"no_candidate"}, {"no_candidate"}}, 0, 0, 2},
      {"a second run with nothing new counts the no-candidates again", {}, {{1, "100.00", 0}},
       {{"-100.00", 0, "X"}, {"-30.00", 0, "Y"}, {"-100.00", 30, "Z"}}, 2,
       {{"auto", 1, 1.0}, {"no_candidate"}, {"no_candidate"}}, 0, 0, 2},
      {"window 0: a payment on the invoice day fails, the others are still stored",
       {{"match_date_window", "0"}},
       {{1, "100.00", 0}, {2, "40.00", -1}},
       {{"-100.00", 0, "X"}, {"-40.00", 0, "Y"}, {"-55.00", 0, "Z"}}, 1,
       {{"unmatched"}, {"no_candidate"}, {"no_candidate"}}, 0, 0, 2, {0}},
      {"a weighted name breaks a tie of dates", {{"match_w_date", "0.5"}, {"match_w_name", "0.5"}},
       {{1, "100.00", 0, "Talleres Mora"}, {2, "100.00", 0, "Ferreteria Nunez SL"}},
       {{"-100.00", 0, " ferreteria  nunez sl "}}, 1, {{"auto", 2, 1.0}}, 1, 0, 0},
  };
  // clang-format on
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // Each scenario starts from an empty database, so links and settings of the one before cannot
    // take invoices away or move a threshold.
    fresh_database();
    for (const auto& [key, value] : sc.settings) set(key, value);
    // Links are stored by id while the expectations use pdf numbers; this map translates between
    // the two.
    std::map<std::int64_t, std::int64_t> invoice_ids;  // pdf → id
    for (const Inv& i : sc.invoices) invoice_ids[i.pdf] = add(i);
    // Keeps the ids in the order of sc.movements, so that position i here, in outcomes and in
    // erring means the same movement.
    std::vector<std::int64_t> txn_ids;
    for (const Mov& m : sc.movements) txn_ids.push_back(add(m));

    MatchRunStats stats;
    // Each pass overwrites the stats, so the checks below see the last run alone, while the stored
    // records show the effect of all the runs.
    for (int r = 0; r < sc.runs; ++r) stats = run();

    EXPECT_EQ(stats.auto_matched, sc.auto_matched);
    EXPECT_EQ(stats.ambiguous, sc.ambiguous);
    EXPECT_EQ(stats.no_candidate, sc.no_candidate);
    // The messages carry the movement's id, which exists only after the insert, so the expected
    // text is put together here. Comparing whole vectors also fixes the order of the errors and
    // rules out extra ones.
    std::vector<std::string> expected_errors;
    for (std::int64_t pos : sc.erring) {
      expected_errors.push_back("Txn " + std::to_string(txn_ids[static_cast<std::size_t>(pos)]) +
                                ": match_date_window is 0, so a payment on or up to 5 days before the invoice "
                                "date cannot be scored (the date score divides by the window)");
    }
    EXPECT_EQ(stats.errors, expected_errors);
    // Fatal on purpose: the loop below indexes both lists with the same counter.
    ASSERT_EQ(stats.details.size(), sc.details.size());
    for (std::size_t i = 0; i < sc.details.size(); ++i) {
      std::vector<std::pair<std::int64_t, double>> got;
      // Candidates are compared in their order, so this checks the ranking too: best score first,
      // and equal scores by invoice id. The scores are the three-place ones, such as 0.633 for 22
      // days.
      for (const auto& c : stats.details[i].candidates) got.emplace_back(c.invoice.pdf_number, c.combined_score);
      EXPECT_EQ(got, sc.details[i]) << "detail row " << i;
    }

    // Collects the invoices that some movement is expected to pay, so that the last loop can check
    // that the rest were left alone.
    std::set<std::int64_t> linked;
    for (std::size_t i = 0; i < txn_ids.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "movement " << i);
      const BankTransaction t = movement(txn_ids[i]);
      const Outcome& want = sc.outcomes[i];
      EXPECT_EQ(t.match_status, want.status);
      if (want.linked_pdf == 0) {
        EXPECT_FALSE(t.matched_invoice_id);
        continue;
      }
      linked.insert(want.linked_pdf);
      EXPECT_EQ(t.matched_invoice_id, invoice_ids[want.linked_pdf]);
      EXPECT_EQ(t.match_confidence, want.confidence);
      const Invoice inv = invoice(invoice_ids[want.linked_pdf]);
      EXPECT_EQ(inv.reconciliation_status, "matched");
      EXPECT_EQ(inv.validated, true);
      // The link has two sides, and the invoice takes over the bank date of the movement that pays
      // it.
      EXPECT_EQ(inv.payment_date, t.bank_date());
    }
    // An invoice that was only a candidate must show no trace of the run, even where it was ranked
    // for an ambiguous movement.
    for (const auto& [pdf, id] : invoice_ids) {
      if (linked.count(pdf)) continue;
      const Invoice inv = invoice(id);
      EXPECT_EQ(inv.reconciliation_status, "unmatched") << pdf;
      EXPECT_EQ(inv.validated, false) << pdf;
      EXPECT_FALSE(inv.payment_date) << pdf;
    }
  }
}

// Reads SQLite's plan for the very query the engine uses. A changed filter or column list could
// return the same rows and still fall back to reading the whole table, which the result checks
// above would not show.
TEST_F(MatcherTest, WindowQueryIsServedByTheTotalIndex) {
  Session s = db_.session();
  SQLite::Statement plan(s.read(), "EXPLAIN QUERY PLAN " + invoices::AmountWindowQuery::sql());
  // The bounds for 100.00 with a tolerance of 0.05. EXPLAIN QUERY PLAN describes the query without
  // running it, so no rows are needed.
  plan.bind(1, static_cast<std::int64_t>(9995));
  plan.bind(2, static_cast<std::int64_t>(10005));
  std::string details;
  while (plan.executeStep()) details += plan.getColumn(3).getString() + "\n";
  // COVERING means that the index alone answers the query, with no visit to the table. SQLite
  // writes > and < in its plan even for bounds that are included, so this text does not contradict
  // the inclusive window.
  EXPECT_NE(details.find(
                "SEARCH invoices USING COVERING INDEX ix_invoices_open_amounts (total_amount>? AND total_amount<?)"),
            std::string::npos)
      << details;
  // Finding the search is not enough, since another step of the same plan could still walk through
  // the invoices.
  EXPECT_EQ(details.find("SCAN invoices"), std::string::npos) << details;
}

TEST_F(MatcherTest, ConfirmAndDismissAnswerEveryRefusalAndChangeNothingThen) {
  const std::int64_t inv7 = add(Inv{7, "100.00", 0});
  const std::int64_t inv8 = add(Inv{8, "100.00", 0});
  const std::int64_t inv9 = add(Inv{9, "20.00", 0});
  const std::int64_t t1 = add(Mov{"-100.00", 4, "A"});
  const std::int64_t t2 = add(Mov{"-100.00", 6, "B"});
  const std::int64_t incoming = add(Mov{"35.00", 9, "C"});
  const std::int64_t dateless = add(Mov{"-20.00", std::nullopt, "D"});
  {
    // The invoice's earlier payment date is replaced by the bank date on a confirmation …
    Session s = db_.session(SessionIntent::kWrite);
    s.write().exec("UPDATE invoices SET payment_date = '2023-12-31'");
    s.commit();
  }
  // The two payments of 100.00 each fit #7 and #8 with equal scores, so both wait. The incoming
  // movement is not examined and the one without a date finds no candidate.
  ASSERT_EQ(run().ambiguous, 2);

  struct Step {
    std::int64_t txn;
    std::int64_t inv;
    bool success;
    std::string message;
  };
  // The steps build on each other and must keep their order: t2 is refused #8 only because t1 has
  // just taken it. The second row has both ids unknown and shows that the movement is looked up
  // first.
  const Step steps[] = {
      {99, inv7, false, "Bank transaction 99 not found."},
      {99, 98, false, "Bank transaction 99 not found."},
      {t1, 98, false, "Invoice 98 not found."},
      {t1, inv8, true, "Matched bank txn \u2192 Invoice #8."},
      {t2, inv8, false, "Invoice #8 is already matched to another transaction."},
      // A linked movement stays with its invoice: moving the link would leave #8 marked paid by nothing.
      {t1, inv7, false, "Bank transaction " + std::to_string(t1) + " is already matched to Invoice #8."},
      {t2, inv7, true, "Matched bank txn \u2192 Invoice #7."},
      // Any status can be confirmed, an incoming movement included.
      {incoming, inv9, true, "Matched bank txn \u2192 Invoice #9."},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.message);
    const MatchOutcome out = confirm(step.txn, step.inv);
    EXPECT_EQ(out.success, step.success);
    EXPECT_EQ(out.message, step.message);
  }
  const BankTransaction m1 = movement(t1);
  EXPECT_EQ(m1.match_status, "manual");
  EXPECT_EQ(m1.matched_invoice_id, inv8);
  // A decision by hand stores full confidence, not the computed score, which would be about 0.933
  // for a payment four days after the invoice.
  EXPECT_EQ(m1.match_confidence, 1.0);
  const Invoice i8 = invoice(inv8);
  EXPECT_EQ(i8.reconciliation_status, "matched");
  EXPECT_EQ(i8.validated, true);
  EXPECT_EQ(i8.payment_date, day(4));
  EXPECT_EQ(movement(t2).matched_invoice_id, inv7);
  // One link each for t1, t2 and the incoming movement; the refused steps added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_transactions WHERE matched_invoice_id IS NOT NULL"), 3);

  // … but a movement without any date leaves it as it was.
  {
    // Frees invoice #9 by direct SQL but leaves its payment date from the incoming movement in
    // place, so the next confirmation has an earlier date that it could wrongly clear.
    Session s = db_.session(SessionIntent::kWrite);
    s.write().exec("UPDATE invoices SET reconciliation_status = 'unmatched' WHERE id = " + std::to_string(inv9));
    s.write().exec("UPDATE bank_transactions SET matched_invoice_id = NULL WHERE id = " + std::to_string(incoming));
    s.commit();
  }
  EXPECT_TRUE(confirm(dateless, inv9).success);
  // Still the date of the ninth day, set by the incoming movement: a missing bank date must not
  // overwrite a known payment date with nothing.
  EXPECT_EQ(invoice(inv9).payment_date, day(9));

  Session s = db_.session(SessionIntent::kWrite);
  EXPECT_EQ(dismiss_transaction(s, 99).message, "Transaction 99 not found.");
  // Any movement that pays nothing can be dismissed, an incoming one included.
  const std::int64_t open = add(Mov{"12.00", 0, "E"});
  const MatchOutcome dismissed = dismiss_transaction(s, open);
  EXPECT_TRUE(dismissed.success);
  EXPECT_EQ(dismissed.message, "Transaction dismissed.");
  EXPECT_EQ(movement(open).match_status, "dismissed");
}

// What a page shown before another decision can still ask for: each is refused with the reason,
// and the records stay exactly as they were.
TEST_F(MatcherTest, DecisionsOfAStaleTabAreRefusedAndChangeNothing) {
  const std::int64_t inv1 = add(Inv{1, "100.00", 0});
  const std::int64_t inv2 = add(Inv{2, "100.00", 0});
  const std::int64_t inv3 = add(Inv{3, "40.00", 0});
  const std::int64_t confirmed = add(Mov{"-100.00", 1, "A"});
  const std::int64_t automatic = add(Mov{"-40.00", 1, "B"});
  const std::int64_t dismissed = add(Mov{"-100.00", 2, "C"});
  const std::int64_t waiting = add(Mov{"-100.00", 3, "D"});
  set("match_manual_only", "true");
  // Manual-only matching makes all four wait, even the payment of 40.00 with its single
  // perfect-amount invoice, so each later state is set up by the decisions below and not by the
  // run.
  ASSERT_EQ(run().ambiguous, 4);
  ASSERT_TRUE(confirm(confirmed, inv1).success);
  {
    Session s = db_.session(SessionIntent::kWrite);
    ASSERT_TRUE(dismiss_transaction(s, dismissed).success);
    // Linked by a run: the link the engine writes for "auto".
    _apply_match(s, *bank_transactions::get(s, automatic), inv3, 0.9, "auto");
    s.commit();
  }
  // Turns the records of both tables into one text, so that a single comparison covers each listed
  // column. It includes updated_at, so a refusal that rewrites an invoice with the same values but
  // a new time is noticed as well.
  auto records = [this] {
    Session s = db_.session();
    std::string out;
    SQLite::Statement txns(s.read(),
                           "SELECT id, match_status, matched_invoice_id, match_confidence FROM "
                           "bank_transactions ORDER BY id");
    while (txns.executeStep()) {
      // A NULL column reads as an empty string here, so the separator is needed to keep
      // neighbouring columns apart.
      for (int c = 0; c < 4; ++c) out += txns.getColumn(c).getString() + "|";
      out += "\n";
    }
    SQLite::Statement invs(s.read(),
                           "SELECT id, reconciliation_status, validated, payment_date, updated_at FROM "
                           "invoices ORDER BY id");
    while (invs.executeStep()) {
      for (int c = 0; c < 5; ++c) out += invs.getColumn(c).getString() + "|";
      out += "\n";
    }
    return out;
  };
  // Taken once before the first step and compared after each of them, so a change made by one step
  // cannot become the baseline of the next.
  const std::string before = records();

  const std::string c = std::to_string(confirmed);
  const std::string a = std::to_string(automatic);
  const std::string d = std::to_string(dismissed);
  struct Step {
    std::string what;
    // The call is stored as a function because the steps mix dismissals and confirmations, which
    // take different arguments.
    std::function<MatchOutcome(Session&)> call;
    std::string message;
  };
  const Step steps[] = {
      {"dismiss after confirm", [&](Session& s) { return dismiss_transaction(s, confirmed); },
       "Transaction " + c + " is matched to Invoice #1; a matched transaction cannot be dismissed."},
      {"dismiss after a run linked it", [&](Session& s) { return dismiss_transaction(s, automatic); },
       "Transaction " + a + " is matched to Invoice #3; a matched transaction cannot be dismissed."},
      {"dismiss twice", [&](Session& s) { return dismiss_transaction(s, dismissed); },
       "Transaction " + d + " is already dismissed."},
      {"confirm after dismiss", [&](Session& s) { return confirm_match(s, dismissed, inv2); },
       "Bank transaction " + d + " was dismissed; a dismissed transaction cannot be matched."},
      {"confirm twice", [&](Session& s) { return confirm_match(s, confirmed, inv1); },
       "Invoice #1 is already matched to another transaction."},
      {"confirm a linked movement onto another invoice", [&](Session& s) { return confirm_match(s, confirmed, inv2); },
       "Bank transaction " + c + " is already matched to Invoice #1."},
      {"confirm onto an invoice matched meanwhile", [&](Session& s) { return confirm_match(s, waiting, inv1); },
       "Invoice #1 is already matched to another transaction."},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // Each step gets a session of its own, as a separate request would, so nothing left over from
    // one refusal can influence the next.
    Session s = db_.session(SessionIntent::kWrite);
    const MatchOutcome out = step.call(s);
    EXPECT_FALSE(out.success);
    EXPECT_EQ(out.message, step.message);
    // A refusal has to end its transaction. Otherwise it could go on blocking other writers, and a
    // change still pending in this session might not show in records(), which reads through
    // another one.
    EXPECT_FALSE(s.in_transaction());
    EXPECT_EQ(records(), before);
  }
}

TEST_F(MatcherTest, AmbiguousListSearchesAgainWithTheInvoicesOfNow) {
  // The name equals that of the first movement, yet both invoices get the combined score 0.833:
  // with the default settings the name is scored and shown but carries no weight, so the order
  // falls back to the invoice id.
  const std::int64_t inv1 = add(Inv{1, "100.00", -10, "Acme"});
  const std::int64_t inv2 = add(Inv{2, "100.00", -10});
  const std::int64_t inv3 = add(Inv{3, "60.00", 0});
  const std::int64_t t1 = add(Mov{"-100.00", 0, "ACME"});
  const std::int64_t t2 = add(Mov{"-100.02", 1, "OTHER"});
  const std::int64_t t3 = add(Mov{"-60.00", 0, "ALONE"});
  set("match_manual_only", "true");
  ASSERT_EQ(run().ambiguous, 3);

  AmbiguousList list = ambiguous();
  ASSERT_FALSE(list.error);
  ASSERT_EQ(list.transactions.size(), 3u);
  // The whole text is compared, which fixes the order of the keys, amounts as strings with two
  // decimals, scores rounded to three places and null for a missing company name.
  EXPECT_EQ(list.transactions[0].to_json(true).dump(),
            R"({"txn_id":)" + std::to_string(t1) +
                R"(,"bank_date":"2024-03-01","amount":"100.00","reason":"ACME","movement":null,"candidates":[)"
                R"({"invoice_id":)" +
                std::to_string(inv1) +
                R"(,"pdf_number":1,"company_name":"Acme","invoice_date":"2024-02-20","total_amount":"100.00",)"
                R"("date_score":0.833,"name_score":1.0,"combined_score":0.833,"basis":"total"},)"
                R"({"invoice_id":)" +
                std::to_string(inv2) +
                R"(,"pdf_number":2,"company_name":null,"invoice_date":"2024-02-20",)"
                R"("total_amount":"100.00","date_score":0.833,"name_score":0.0,"combined_score":0.833,"basis":"total"}],)"
                R"("groups":[]})");

  // After a confirmation by hand the invoice is offered to no other movement; an entry whose only
  // candidate went stays listed with none.
  ASSERT_TRUE(confirm(t1, inv1).success);
  // An extra movement takes #3 so that t3 loses its only candidate without being decided itself.
  ASSERT_TRUE(confirm(add(Mov{"-60.00", 0, "TAKES #3"}), inv3).success);
  // No matching run comes in between: the candidates are searched when the list is asked for, not
  // stored by the run.
  list = ambiguous();
  ASSERT_EQ(list.transactions.size(), 2u);
  EXPECT_EQ(list.transactions[0].txn_id, t2);
  ASSERT_EQ(list.transactions[0].candidates.size(), 1u);
  EXPECT_EQ(list.transactions[0].candidates[0].invoice.pdf_number, 2);
  EXPECT_EQ(list.transactions[1].txn_id, t3);
  EXPECT_TRUE(list.transactions[1].candidates.empty());

  // The list uses the settings of now, the ambiguous threshold included.
  set("match_ambiguous_threshold", "0.9");
  list = ambiguous();
  // The second movement is 11 days from its invoice, so its score is about 0.817. That falls below
  // the new threshold of 0.9, and the entry stays in the list without candidates.
  EXPECT_TRUE(list.transactions[0].candidates.empty());
}

// Settings split into two groups. Those needed to find and score candidates fail each movement
// with the same reason, while the auto threshold and the score gap are needed for deciding and
// refuse the run as a whole. Numbers may hold underscores between digits and surrounding spaces,
// so 6_0 is read as 60.
TEST_F(MatcherTest, UnusableSettingsFailTheMovementsOrTheRunWithTheirReason) {
  struct Case {
    const char* key;
    std::optional<std::string> stored;  // nothing: a stored absent value
    std::string reason;                 // empty: the setting is readable
    bool refuses_run = false;
  };
  const Case cases[] = {
      {"match_date_window", "30.0", "match_date_window must be a whole number of days (stored: 30.0)"},
      {"match_date_window", "abc", "match_date_window must be a whole number of days (stored: abc)"},
      {"match_date_window", "+", "match_date_window must be a whole number of days (stored: +)"},
      {"match_date_window", "99999999999999999999", "match_date_window is too large (stored: 99999999999999999999)"},
      {"match_date_window", std::nullopt, "match_date_window has no value"},
      {"match_date_window", "6_0", ""},
      {"match_amount_tolerance", "abc", "match_amount_tolerance is not a number (stored: abc)"},
      {"match_amount_tolerance", "nan", "match_amount_tolerance must be a finite amount (stored: nan)"},
      {"match_amount_tolerance", "-Infinity", "match_amount_tolerance must be a finite amount (stored: -Infinity)"},
      {"match_amount_tolerance", "0_0.05", ""},
      {"match_ambiguous_threshold", "0,3", "match_ambiguous_threshold is not a number (stored: 0,3)"},
      {"match_w_date", "", "match_w_date is not a number (stored: )"},
      {"match_w_name", std::nullopt, "match_w_name has no value"},
      {"match_w_name", " 1e-1 ", ""},
      {"match_auto_threshold", "high", "match_auto_threshold is not a number (stored: high)", true},
      {"match_score_gap", std::nullopt, "match_score_gap has no value", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.stored.value_or("<absent>"));
    fresh_database();
    set(c.key, c.stored);
    add(Inv{1, "100.00", 0});
    const std::int64_t t1 = add(Mov{"-100.00", 0, "X"});
    // No invoice fits this amount, yet it must report the bad setting too: the failure may not
    // depend on a candidate being found.
    const std::int64_t t2 = add(Mov{"-7.00", 0, "Y"});
    const MatchRunStats stats = run();
    if (c.reason.empty()) {
      // The streamed message is evaluated only when the expectation fails, that is when there is
      // an error to show, so front() is not called on an empty list.
      EXPECT_TRUE(stats.errors.empty()) << stats.errors.front();
      EXPECT_EQ(stats.auto_matched, 1);
      continue;
    }
    if (c.refuses_run) {
      // A refused run gives its reason once, in both fields, rather than once for each movement.
      EXPECT_EQ(stats.refused, c.reason);
      EXPECT_EQ(stats.errors, std::vector<std::string>{c.reason});
    } else {
      EXPECT_FALSE(stats.refused);
      EXPECT_EQ(stats.errors, (std::vector<std::string>{"Txn " + std::to_string(t1) + ": " + c.reason,
                                                        "Txn " + std::to_string(t2) + ": " + c.reason}));
    }
    // An unusable setting must not be replaced by a silent default: nothing is counted, and the
    // two queries below confirm that nothing was stored.
    EXPECT_EQ(stats.auto_matched + stats.ambiguous + stats.no_candidate, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM bank_transactions WHERE match_status <> 'unmatched'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE reconciliation_status <> 'unmatched'"), 0);
    if (!c.refuses_run) {
      // The list fails as a whole with the same reason once a movement waits.
      Session s = db_.session(SessionIntent::kWrite);
      // The status is set directly, because a run with this setting cannot get a movement as far
      // as ambiguous, and the list reads the setting only when a movement waits.
      bank_transactions::set_status(s, t1, "ambiguous");
      s.commit();
      const AmbiguousList list = ambiguous();
      EXPECT_EQ(list.error, c.reason);
      EXPECT_TRUE(list.transactions.empty());
    }
  }
}

TEST_F(MatcherTest, AFailingMovementIsUndoneWholeAndAFailedCommitLosesTheRun) {
  add(Inv{7, "100.00", 0});
  add(Inv{8, "50.00", 0});
  const std::int64_t t1 = add(Mov{"-100.00", 0, "X"});
  const std::int64_t t2 = add(Mov{"-50.00", 0, "Y"});
  {
    Session s = db_.session(SessionIntent::kWrite);
    // RAISE(ABORT) undoes just the refused statement and leaves the transaction open. The link
    // already written to the movement therefore disappears only if the run itself rolls back that
    // movement's work.
    s.write().exec(
        "CREATE TRIGGER refuse_7 BEFORE UPDATE ON invoices WHEN NEW.pdf_number = 7 "
        "BEGIN SELECT RAISE(ABORT, 'invoice 7 is locked'); END");
    s.commit();
  }
  MatchRunStats stats = run();
  EXPECT_EQ(stats.errors, std::vector<std::string>{"Txn " + std::to_string(t1) + ": invoice 7 is locked"});
  // The second movement is decided after the first one failed, so one failure neither ends the run
  // nor costs the others their result.
  EXPECT_EQ(stats.auto_matched, 1);
  // The movement's own link, written before the invoice refused, went with it.
  EXPECT_EQ(movement(t1).match_status, "unmatched");
  EXPECT_FALSE(movement(t1).matched_invoice_id);
  EXPECT_EQ(movement(t2).match_status, "auto");

  // A commit that fails: every decision of the run is lost, and reported as a failure.
  const std::int64_t t3 = add(Mov{"-20.00", 0, "Z"});
  // With the first trigger gone #7 can be linked again, so this run has both a link to lose and a
  // movement without a candidate to set off the second trigger.
  const std::int64_t t4 = add(Mov{"-100.00", 1, "W"});
  {
    Session s = db_.session(SessionIntent::kWrite);
    s.write().exec("DROP TRIGGER refuse_7");
    // A dangling reference that only the commit checks.
    s.write().exec(
        "CREATE TRIGGER dangle AFTER UPDATE OF match_status ON bank_transactions "
        "BEGIN UPDATE bank_transactions SET matched_invoice_id = 424242 WHERE id = NEW.id AND NEW.match_status = "
        "'no_candidate'; END");
    s.commit();
  }
  Session s = db_.session(SessionIntent::kWrite);
  s.write().exec("PRAGMA defer_foreign_keys = ON");
  stats = run_matching(s);
  ASSERT_EQ(stats.errors.size(), 1u);
  EXPECT_EQ(stats.errors[0], "DB commit failed: FOREIGN KEY constraint failed");
  // The failure is reported on its own as well as in the list of errors, which separates a lost
  // run from one where single movements failed.
  EXPECT_EQ(stats.failed, stats.errors[0]);
  // Decided and lost: the stats claim none of it.
  EXPECT_EQ(stats.auto_matched + stats.ambiguous + stats.no_candidate, 0);
  EXPECT_TRUE(stats.details.empty());
  EXPECT_EQ(movement(t1).match_status, "unmatched");
  EXPECT_EQ(movement(t3).match_status, "unmatched");
  EXPECT_EQ(movement(t4).match_status, "unmatched");
  // Only #8 remains, linked and committed by the first run; the link to #7 made in the second one
  // was lost with its commit.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE reconciliation_status = 'matched'"), 1);
}

TEST_F(MatcherTest, DecisionsReadTheStateOfNowNotOfAnEarlierSnapshot) {
  const std::int64_t inv = add(Inv{1, "100.00", 0});
  const std::int64_t t1 = add(Mov{"-100.00", 30, "A"});
  const std::int64_t t2 = add(Mov{"-100.00", 31, "B"});

  // Requests that looked before another one decided: their snapshots still show #1 unmatched and
  // the first movement waiting.
  Session late = db_.session(SessionIntent::kRead);
  // This read is part of the setup and not just a check: it fixes the snapshot of the session
  // before the other decision is made.
  ASSERT_EQ(invoices::get(late, inv)->reconciliation_status, "unmatched");
  Session late_dismissal = db_.session(SessionIntent::kRead);
  ASSERT_FALSE(bank_transactions::get(late_dismissal, t1)->matched_invoice_id);
  ASSERT_TRUE(confirm(t1, inv).success);
  // Decided through the session that still saw #1 as unmatched. Trusting what it had read would
  // link the invoice a second time.
  const MatchOutcome second = confirm_match(late, t2, inv);
  EXPECT_FALSE(second.success);
  EXPECT_EQ(second.message, "Invoice #1 is already matched to another transaction.");
  const MatchOutcome dismissal = dismiss_transaction(late_dismissal, t1);
  EXPECT_FALSE(dismissal.success);
  // The refused dismissal must not have replaced the status that the confirmation had set.
  EXPECT_EQ(movement(t1).match_status, "manual");

  Session late_run = db_.session(SessionIntent::kRead);
  // Again the read pins an old view, in which this movement still waits for a run.
  ASSERT_EQ(bank_transactions::get(late_run, t2)->match_status, "unmatched");
  {
    Session other = db_.session(SessionIntent::kWrite);
    ASSERT_TRUE(dismiss_transaction(other, t2).success);
  }
  const MatchRunStats stats = run_matching(late_run);
  // The only undecided movement was dismissed meanwhile, so the run finds nothing to examine and
  // all three counts stay at zero.
  EXPECT_EQ(stats.auto_matched + stats.ambiguous + stats.no_candidate, 0);
  EXPECT_EQ(movement(t2).match_status, "dismissed");
}

TEST_F(MatcherTest, ConcurrentDecidersNeverLinkAnInvoiceOrAMovementTwice) {
  // Ten invoices that only confirmations can take, each wanted by eight movements; ten that runs
  // take, each fitting four movements that confirmations try to give elsewhere at the same time.
  std::vector<std::int64_t> contested;
  // Amounts from 9000.00 to 9009.00, which no movement below has, so a run cannot link these
  // invoices. A confirmation can, since it does not compare amounts.
  for (int i = 0; i < 10; ++i) contested.push_back(add(Inv{i + 1, (std::to_string(9000 + i) + ".00").c_str(), 0}));
  for (int i = 0; i < 10; ++i) add(Inv{i + 11, (std::to_string(100 + i) + ".00").c_str(), 0});
  std::vector<std::int64_t> txn_ids;
  for (int k = 0; k < 80; ++k) {
    // The first 40 movements are for 1.00 and fit no invoice. The others come in fours: k from 40
    // to 43 gives 100.00, from 44 to 47 gives 101.00, and so on up to 109.00 for the last four.
    const std::string amount = k < 40 ? "-1.00" : "-" + std::to_string(100 + (k - 40) / 4) + ".00";
    const std::string reason = "R" + std::to_string(k);
    // The bank dates are 1, 4, 7 and 10 days after the invoice, so a run finds each of the four a
    // good match for the one invoice they share and must still give it to only one.
    txn_ids.push_back(add(Mov{amount.c_str(), 1 + (k % 4) * 3, reason.c_str()}));
  }
  std::atomic<int> confirmed{0};
  std::vector<std::thread> threads;
  // Workers w and w + 3 walk the same movements, so each movement is also confirmed twice at once.
  for (int w = 0; w < 6; ++w) {
    threads.emplace_back([&, w] {
      // Starting at w % 3 and stepping by three divides the movements into three sets, each walked
      // by two workers.
      for (std::size_t k = static_cast<std::size_t>(w % 3); k < txn_ids.size(); k += 3) {
        // A session that may read before it writes, as a page's request can.
        Session s = db_.session(SessionIntent::kRead);
        // Worker 0 runs the matching at k = 0, 9, 18 up to 72, nine times in all, and confirms in
        // between. Worker 3 walks the same movements and only confirms, so those skipped here are
        // still tried.
        if (w == 0 && k % 9 == 0) {
          run_matching(s);
        } else if (confirm_match(s, txn_ids[k], contested[(k / 2) % 10]).success) {
          ++confirmed;
        }
      }
    });
  }
  // All workers must be finished before anything is counted, or the totals could be read in the
  // middle of a decision.
  for (auto& t : threads) t.join();
  // Exactly one success for each contested invoice. At least one is certain whatever the timing,
  // because four of its eight movements are for 1.00 and cannot be taken away by a run; more than
  // one would mean a double link.
  EXPECT_EQ(confirmed.load(), 10);
  // The stored state must agree with the answers given: a confirmation that reported success but
  // was lost would make this count fall short.
  EXPECT_EQ(count("SELECT COUNT(*) FROM invoices WHERE reconciliation_status = 'matched' AND pdf_number <= 10"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM (SELECT matched_invoice_id FROM bank_transactions WHERE matched_invoice_id "
                  "IS NOT NULL GROUP BY matched_invoice_id HAVING COUNT(*) > 1)"),
            0);
  // A movement linked twice would leave its first invoice matched with no movement naming it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_transactions WHERE matched_invoice_id IS NOT NULL"),
            count("SELECT COUNT(*) FROM invoices WHERE reconciliation_status = 'matched'"));
  // The status and the link must change together: a movement is auto or manual exactly as often as
  // it names an invoice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_transactions WHERE match_status IN ('auto','manual')"),
            count("SELECT COUNT(*) FROM bank_transactions WHERE matched_invoice_id IS NOT NULL"));
}

}  // namespace
}  // namespace fenra
