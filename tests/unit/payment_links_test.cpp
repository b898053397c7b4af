// Links the user makes, corrects and undoes, and the candidates beyond an invoice's total: what a
// bookkeeper needs around the matching run. Each case checks the movement, the invoices and their
// parts together, since a link is only right when all three agree.
#include "app/services/bank/payment_links.hpp"

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/matcher_fixture.hpp"

namespace fenra {
namespace {

// Drives the link services on the matcher fixture's database. Each service helper opens a write
// session that ends when it returns, so the checks that follow see what was stored and not what a
// session still holds. Day numbers given to invoices and movements count from 2024-03-01: day(3)
// is 2024-03-04.
class PaymentLinks : public MatcherTest {
 protected:
  // An empty settle leaves the choice to the service. True closes the invoices even if the money
  // falls short, and false records a part payment.
  MatchOutcome link(std::vector<std::int64_t> txns, std::vector<std::int64_t> invs,
                    std::optional<bool> settle = std::nullopt) {
    Session s = db_.session(SessionIntent::kWrite);
    return link_payments(s, LinkRequest{std::move(txns), std::move(invs), settle, std::nullopt});
  }
  MatchOutcome unlink(std::int64_t txn) {
    Session s = db_.session(SessionIntent::kWrite);
    return unlink_payment(s, txn);
  }
  MatchOutcome restore(std::int64_t txn) {
    Session s = db_.session(SessionIntent::kWrite);
    return restore_transaction(s, txn);
  }
  MatchOutcome dismiss(std::int64_t txn) {
    Session s = db_.session(SessionIntent::kWrite);
    return dismiss_transaction(s, txn);
  }
  // The invoice's parts, in cents, summed.
  std::int64_t allocated(std::int64_t inv) {
    // SUM over no rows is NULL, so COALESCE turns an invoice without parts into 0.
    return count("SELECT COALESCE(SUM(amount), 0) FROM payment_allocations WHERE invoice_id = " + std::to_string(inv));
  }
  void validate(std::int64_t inv, bool on) {
    Session s = db_.session(SessionIntent::kWrite);
    s.write().exec("UPDATE invoices SET validated = " + std::string(on ? "1" : "0") +
                   ", payment_date = NULL WHERE id = " + std::to_string(inv));
    s.commit();
  }
};

// Undo must put back the values the invoice had before the link, not just clear them. The invoice
// therefore starts with a payment date and validated off; the run overwrites both with 2024-03-04
// and true, and unlink has to bring back 2024-01-15 and false.
TEST_F(PaymentLinks, UndoGivesBackTheInvoiceAsItWasAndTheRunDoesNotRepeatTheLink) {
  const std::int64_t inv = add(Inv{1, "121.00", 0, "Acme"});
  {
    Session s = db_.session(SessionIntent::kWrite);
    s.write().exec("UPDATE invoices SET payment_date = '2024-01-15', validated = 0 WHERE id = " + std::to_string(inv));
    s.commit();
  }
  const std::int64_t t = add(Mov{"-121.00", 3, "ACME"});
  ASSERT_EQ(run().auto_matched, 1);
  EXPECT_EQ(invoice(inv).reconciliation_status, "matched");
  EXPECT_EQ(invoice(inv).payment_date, day(3));
  EXPECT_TRUE(*invoice(inv).validated);
  EXPECT_EQ(allocated(inv), 12100);

  const MatchOutcome undone = unlink(t);
  ASSERT_TRUE(undone.success) << undone.message;
  EXPECT_EQ(undone.message,
            "Link undone: the movement of 2024-03-04 (-121.00) is waiting again; Invoice #1 is unpaid again.");
  const Invoice back = invoice(inv);
  // Both sides are checked after the undo: the invoice has its old values, the movement has lost
  // its invoice and confidence, and the part between them is gone.
  EXPECT_EQ(back.reconciliation_status, "unmatched");
  EXPECT_EQ(back.payment_date, *Date::from_iso("2024-01-15"));
  EXPECT_FALSE(*back.validated);
  const BankTransaction waiting = movement(t);
  EXPECT_EQ(waiting.match_status, "unmatched");
  EXPECT_FALSE(waiting.matched_invoice_id);
  EXPECT_FALSE(waiting.match_confidence);
  EXPECT_EQ(allocated(inv), 0);

  // The run does not make the link the user undid, and says there is nothing else.
  const MatchRunStats again = run();
  // Amount and name still fit as well as in the first run, so only the remembered undo can keep
  // the pair apart.
  EXPECT_EQ(again.auto_matched, 0);
  EXPECT_EQ(movement(t).match_status, "no_candidate");
  // The user may still link it by hand.
  ASSERT_TRUE(link({t}, {inv}).success);
  EXPECT_EQ(movement(t).match_status, "manual");
  EXPECT_EQ(invoice(inv).reconciliation_status, "matched");

  // An unknown id and a movement that was never linked are both answered with a failed outcome,
  // not with an exception.
  EXPECT_FALSE(unlink(99).success);
  const std::int64_t never = add(Mov{"-5.00", 0, "NEVER"});
  EXPECT_EQ(unlink(never).message, "Bank transaction " + std::to_string(never) + " is not linked to an invoice.");
}

TEST_F(PaymentLinks, DismissedMovementsComeBackAndLinkedOnesCannotBeDismissed) {
  const std::int64_t t = add(Mov{"-33.00", 0, "CARD FEE"});
  ASSERT_TRUE(dismiss(t).success);
  // Only a dismissed movement can be restored; this one is new and still waiting.
  EXPECT_FALSE(restore(add(Mov{"-1.00", 0, "X"})).success);
  const MatchOutcome back = restore(t);
  ASSERT_TRUE(back.success) << back.message;
  EXPECT_EQ(movement(t).match_status, "unmatched");
  EXPECT_EQ(count("SELECT COUNT(*) FROM bank_transactions WHERE match_status = 'dismissed'"), 0);
  // A dismissed movement can be linked by hand: the user changed their mind.
  const std::int64_t inv = add(Inv{7, "33.00", 0});
  ASSERT_TRUE(dismiss(t).success);
  // Linking goes straight from dismissed to manual, with no restore in between.
  ASSERT_TRUE(link({t}, {inv}).success);
  EXPECT_EQ(movement(t).match_status, "manual");
}

TEST_F(PaymentLinks, LinksByHandSettleOrPayInPartAsTheUserSays) {
  struct Case {
    const char* name;
    const char* paid;
    std::vector<const char*> totals;
    std::optional<bool> settle;
    bool ok;
    std::vector<std::int64_t> parts;  // cents per invoice, in order
    const char* invoice_status;       // of every invoice
  };
  const Case cases[] = {
      {"exact", "-1210.00", {"1210.00"}, std::nullopt, true, {121000}, "matched"},
      {"short by a fee, settled", "-1207.50", {"1210.00"}, true, true, {121000}, "matched"},
      {"short, part payment by default", "-605.00", {"1210.00"}, std::nullopt, true, {60500}, "unmatched"},
      {"three invoices at once",
       "-363.00",
       {"121.00", "121.00", "121.00"},
       std::nullopt,
       true,
       {12100, 12100, 12100},
       "matched"},
      {"payment reaches only the first of two", "-100.00", {"100.00", "50.00"}, false, false, {0, 0}, "unmatched"},
      {"overpaid settles", "-130.00", {"121.00"}, std::nullopt, true, {12100}, "matched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Invoice numbers restart at 1 in each case, and rows left by an earlier case could take part
    // in the next.
    fresh_database();
    std::vector<std::int64_t> invs;
    std::int64_t pdf = 1;
    for (const char* total : c.totals) invs.push_back(add(Inv{pdf++, total, 0, "Acme"}));
    const std::int64_t t = add(Mov{c.paid, 2, "ACME"});
    const MatchOutcome done = link({t}, invs, c.settle);
    EXPECT_EQ(done.success, c.ok) << done.message;
    for (std::size_t i = 0; i < invs.size(); ++i) {
      EXPECT_EQ(allocated(invs[i]), c.parts[i]) << i;
      EXPECT_EQ(invoice(invs[i]).reconciliation_status, c.invoice_status) << i;
    }
    EXPECT_EQ(movement(t).match_status, c.ok ? "manual" : "unmatched");
    // The movement itself names only the first invoice given; the full set is found in
    // payment_allocations.
    if (c.ok) EXPECT_EQ(movement(t).matched_invoice_id, invs.front());
  }

  // The rest of a part-paid invoice is a candidate by itself, and the second payment settles it.
  fresh_database();
  const std::int64_t inv = add(Inv{1, "1210.00", 0, "Acme"});
  const std::int64_t first = add(Mov{"-605.00", 2, "ACME PLAZO 1"});
  ASSERT_TRUE(link({first}, {inv}, false).success);
  const std::int64_t second = add(Mov{"-605.00", 10, "ACME PLAZO 2"});
  // The run compares with what is still open: 1210.00 less the first 605.00 leaves 605.00, which
  // the second movement pays exactly.
  ASSERT_EQ(run().auto_matched, 1);
  EXPECT_EQ(movement(second).matched_invoice_id, inv);
  EXPECT_EQ(allocated(inv), 121000);
  EXPECT_EQ(invoice(inv).reconciliation_status, "matched");
  EXPECT_EQ(invoice(inv).payment_date, day(10));
  // Undoing the last instalment leaves the first: the invoice is paid in part again.
  ASSERT_TRUE(unlink(second).success);
  EXPECT_EQ(invoice(inv).reconciliation_status, "unmatched");
  EXPECT_EQ(allocated(inv), 60500);
  // A payment date belongs to a settled invoice, so it goes when the invoice falls back to part
  // paid, even though the first instalment is still recorded.
  EXPECT_FALSE(invoice(inv).payment_date);

  // Refused links change nothing.
  fresh_database();
  const std::int64_t a = add(Inv{1, "10.00", 0});
  const std::int64_t b = add(Inv{2, "20.00", 0});
  const std::int64_t credit = add(Inv{3, "-15.00", 0});
  const std::int64_t t1 = add(Mov{"-10.00", 0, "ONE"});
  const std::int64_t t2 = add(Mov{"-20.00", 0, "TWO"});
  // Refused before any link exists, because it would not be clear which movement pays which
  // invoice.
  EXPECT_EQ(link({t1, t2}, {a, b}).message,
            "Link one movement to several invoices, or several movements to one invoice, not both.");
  EXPECT_EQ(link({t1}, {credit}).message, "Invoice #3 is a credit note: a payment going out cannot pay it.");
  // This link has to succeed first: the next two refusals need a movement already in use and an
  // invoice already settled.
  ASSERT_TRUE(link({t1}, {a}).success);
  EXPECT_EQ(link({t1}, {b}).message,
            "Bank transaction " + std::to_string(t1) + " is already linked; undo that link first.");
  EXPECT_EQ(link({t2}, {a}).message, "Invoice #1 is already matched to another transaction.");
  // The single part is that of t1 on invoice 1, which proves that none of the refused requests
  // wrote anything.
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_allocations"), 1);
}

// All the cases share one run, so each movement must find its own invoices among those of the
// others. Apart from the refund, no movement equals an invoice's total, which forces the run to
// try net amounts and combinations.
TEST_F(PaymentLinks, TheRunOffersNetAmountsGroupsAndRefundsWhenNoTotalFits) {
  // Net of withholding: a professional's invoice of 1,150.00 with 150.00 withheld, paid 1,000.00.
  const std::int64_t pro = add(Inv{1, "1150.00", 0, "Gestoria Lopez", "B11111111", "150.00"});
  const std::int64_t paid_net = add(Mov{"-1000.00", 4, "GESTORIA"});
  // Three invoices of one supplier (same VAT number, names written differently) paid at once.
  const std::int64_t g1 = add(Inv{2, "121.00", -20, "Acme S.L.", "B-22222222"});
  const std::int64_t g2 = add(Inv{3, "60.50", -10, "ACME SL", "B22222222"});
  const std::int64_t g3 = add(Inv{4, "181.50", -5, "Acme", "b 22222222"});
  add(Inv{5, "99.99", -5, "Other", "B33333333"});  // another supplier's invoice never joins the group
  const std::int64_t group_payment = add(Mov{"-363.00", 0, "ACME REMESA"});
  // An invoice paid in two instalments by a payee whose reasons are alike.
  const std::int64_t split = add(Inv{6, "500.00", 1, "Taller Mora"});
  const std::int64_t i1 = add(Mov{"-200.00", 5, "TRANSFERENCIA TALLER MORA 1/2"});
  const std::int64_t i2 = add(Mov{"-300.00", 15, "TRANSFERENCIA TALLER MORA 2/2"});
  // A refund of a credit note.
  const std::int64_t credit = add(Inv{7, "-45.00", 0, "Acme"});
  const std::int64_t refund = add(Mov{"45.00", 3, "ABONO ACME"});
  const std::int64_t stranger = add(Mov{"12.00", 3, "INTERESES"});  // money in that pays nothing

  const MatchRunStats stats = run();
  EXPECT_EQ(stats.errors, std::vector<std::string>{});
  // Counts movements: one net payment, one for the group, two instalments and one refund. The
  // interest received is neither matched nor counted as lacking a candidate.
  EXPECT_EQ(stats.auto_matched, 5);
  EXPECT_EQ(stats.no_candidate, 0);
  EXPECT_EQ(stats.ambiguous, 0);
  // Counts links, not movements: the two instalments share one entry, which carries the second
  // movement in other_movements.
  ASSERT_EQ(stats.linked.size(), 4u);
  EXPECT_EQ(stats.linked[0].basis, "net of withholding");
  EXPECT_EQ(stats.linked[1].basis, "several invoices");
  EXPECT_EQ(stats.linked[2].basis, "instalments");
  EXPECT_EQ(stats.linked[2].other_movements, std::vector<std::int64_t>{i2});

  EXPECT_EQ(movement(paid_net).matched_invoice_id, pro);
  // A part tells how much of the invoice is closed, not how much money moved, so it may exceed the
  // movement's 1,000.00.
  EXPECT_EQ(allocated(pro), 115000);  // the whole total: the withheld part is paid to the tax office
  for (std::int64_t g : {g1, g2, g3}) EXPECT_EQ(invoice(g).reconciliation_status, "matched") << g;
  EXPECT_EQ(movement(group_payment).matched_invoice_id, g1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM payment_allocations WHERE txn_id = " + std::to_string(group_payment)), 3);
  EXPECT_EQ(movement(i1).matched_invoice_id, split);
  EXPECT_EQ(movement(i2).matched_invoice_id, split);
  EXPECT_EQ(allocated(split), 50000);
  EXPECT_EQ(invoice(split).payment_date, day(15));
  EXPECT_EQ(movement(refund).matched_invoice_id, credit);
  // Parts carry the sign of the invoice, so a credit note's are negative.
  EXPECT_EQ(allocated(credit), -4500);
  EXPECT_EQ(movement(stranger).match_status, "unmatched");

  // Two ways to pay the same amount: nothing is decided, both are offered.
  fresh_database();
  add(Inv{1, "100.00", 0, "Acme", "B1"});
  add(Inv{2, "100.00", 0, "Acme", "B1"});
  add(Inv{3, "100.00", 0, "Acme", "B1"});
  const std::int64_t t = add(Mov{"-200.00", 1, "ACME"});
  const MatchRunStats two = run();
  EXPECT_EQ(two.auto_matched, 0);
  ASSERT_EQ(two.details.size(), 1u);
  // Any two of the three equal invoices add up to 200.00: 1 with 2, 1 with 3, and 2 with 3.
  EXPECT_EQ(two.details[0].groups.size(), 3u);
  EXPECT_EQ(movement(t).match_status, "ambiguous");
  // Asks for the open choices separately from the run's own result, so the groups must still be on
  // offer once the run has ended.
  const AmbiguousList list = ambiguous();
  ASSERT_EQ(list.transactions.size(), 1u);
  const auto json = list.transactions[0].to_json(true);
  EXPECT_EQ(json["groups"][0]["kind"], "invoices");
  EXPECT_EQ(json["groups"][0]["invoice_ids"].size(), 2u);
  EXPECT_EQ(json["groups"][0]["txn_ids"], nlohmann::ordered_json::array({t}));
}

// The movement names invoice a as its first, so deleting a must move that reference to b without
// reopening b. Only when the last invoice goes does the movement wait again.
TEST_F(PaymentLinks, DeletingAnInvoiceOfAGroupKeepsTheOthersPaid) {
  const std::int64_t a = add(Inv{1, "100.00", 0, "Acme", "B1"});
  const std::int64_t b = add(Inv{2, "50.00", 0, "Acme", "B1"});
  const std::int64_t t = add(Mov{"-150.00", 1, "ACME"});
  ASSERT_TRUE(link({t}, {a, b}).success);
  {
    Session s = db_.session(SessionIntent::kWrite);
    // Releases the parts while the invoice row still exists, and shares one commit with the
    // DELETE, so no other session can see the invoice gone but its parts still there. The result
    // lists the movements that were affected.
    const auto moved = payment_parts::release_invoice(s, a);
    s.write().exec("DELETE FROM invoices WHERE id = " + std::to_string(a));
    s.commit();
    EXPECT_EQ(moved, std::vector<std::int64_t>{t});
  }
  EXPECT_EQ(movement(t).match_status, "manual");
  EXPECT_EQ(movement(t).matched_invoice_id, b);
  EXPECT_EQ(invoice(b).reconciliation_status, "matched");
  {
    Session s = db_.session(SessionIntent::kWrite);
    payment_parts::release_invoice(s, b);
    s.write().exec("DELETE FROM invoices WHERE id = " + std::to_string(b));
    s.commit();
  }
  EXPECT_EQ(movement(t).match_status, "unmatched");
  EXPECT_FALSE(movement(t).matched_invoice_id);
}

TEST_F(PaymentLinks, LinksMadeBeforePaymentsHadPartsGetTheirPartAndCanBeUndone) {
  const std::int64_t inv = add(Inv{1, "80.00", 0});
  const std::int64_t t = add(Mov{"-80.00", 0, "OLD"});
  {
    Session s = db_.session(SessionIntent::kWrite);
    // Written by hand to imitate an older link: both rows say they are linked, but
    // payment_allocations holds nothing for them.
    s.write().exec("UPDATE bank_transactions SET match_status = 'manual', matched_invoice_id = " + std::to_string(inv) +
                   ", match_confidence = 1.0 WHERE id = " + std::to_string(t));
    s.write().exec("UPDATE invoices SET reconciliation_status = 'matched', validated = 1, payment_date = '" +
                   day(0).iso() + "' WHERE id = " + std::to_string(inv));
    s.commit();
  }
  db_.create_all();  // what the program does when it starts
  // create_all has added the missing part at the invoice's full total, which gives unlink
  // something to remove.
  EXPECT_EQ(allocated(inv), 8000);
  ASSERT_TRUE(unlink(t).success);
  EXPECT_EQ(invoice(inv).reconciliation_status, "unmatched");
  // Nothing recorded what the invoice looked like before this link, so undoing it leaves the date
  // empty.
  EXPECT_FALSE(invoice(inv).payment_date);
}

// The program killed at any point of a group's confirmation leaves the group linked in full or
// not at all. The child kills itself from inside SQLite after a given number of its steps.
TEST_F(PaymentLinks, KilledDuringAGroupConfirmationLeavesAllOrNothing) {
  std::vector<std::int64_t> invs;
  for (int i = 0; i < 3; ++i) invs.push_back(add(Inv{i + 1, "121.00", 0, "Acme", "B1"}));
  const std::int64_t t = add(Mov{"-363.00", 1, "ACME"});
  bool saw_nothing = false;
  bool saw_all = false;
  // The allowance grows by half each round (50, 75, 112, 168 and so on), which moves the kill
  // point later until one child finishes. Every killed attempt must leave the rows untouched, so
  // the next can use the same movement and invoices.
  for (int steps = 50; steps < 20000 && !saw_all; steps = steps * 3 / 2) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A connection must not cross a fork: the child opens its own.
      Database own(dir_.path() / "fenra.db");
      Session s = own.session(SessionIntent::kWrite);
      // Static because SQLite takes a plain function pointer, and a lambda that captured a local
      // could not become one.
      static int budget = 0;
      budget = steps / 10;
      // Called about every 10 virtual machine instructions, hence the division above. It is
      // installed after the session is open, so opening the database uses up none of the
      // allowance.
      sqlite3_progress_handler(
          s.write().getHandle(), 10,
          [](void*) -> int {
            // SIGKILL cannot be caught: no destructor runs and no rollback is issued, so
            // consistency rests on SQLite's own recovery when the file is next read.
            if (--budget <= 0) raise(SIGKILL);
            return 0;
          },
          nullptr);
      link_payments(s, LinkRequest{{t}, invs, std::nullopt, std::nullopt});
      // Leaves without running the exit handlers and destructors inherited from the parent, which
      // would touch the parent's database connection and the test framework's state.
      _exit(0);
    }
    int status = 0;
    // The child must be gone before the parent reads, so that its locks are released. How it ended
    // is not examined, as the stored rows show which case applies.
    waitpid(child, &status, 0);
    const std::int64_t matched = count("SELECT COUNT(*) FROM invoices WHERE reconciliation_status = 'matched'");
    const std::int64_t parts = count("SELECT COUNT(*) FROM payment_allocations");
    const std::string txn_status = movement(t).match_status.value_or("");
    if (matched == 0) {
      EXPECT_EQ(parts, 0) << steps;
      EXPECT_EQ(txn_status, "unmatched") << steps;
      saw_nothing = true;
    } else {
      // One or two matched invoices would mean that part of the group was stored.
      EXPECT_EQ(matched, 3) << steps;
      EXPECT_EQ(parts, 3) << steps;
      EXPECT_EQ(txn_status, "manual") << steps;
      saw_all = true;
    }
  }
  // Both outcomes must occur. Without a kill before the commit the test would prove nothing about
  // interruption, and without a finished link it would not show that the kills covered the whole
  // confirmation.
  EXPECT_TRUE(saw_nothing);
  EXPECT_TRUE(saw_all);
}

}  // namespace
}  // namespace fenra
