/*
 * Links bank movements to the invoices they pay, undoes such links and answers the searches that
 * lead to them. What a movement settles is kept as parts in payment_allocations, in signed cents,
 * and an invoice's status, payment date and review state are derived from the sum of its parts.
 * The user's decisions hold the matching lock and run in one write transaction: check everything,
 * change the parts, set the movements, refresh the invoices, commit. The payment_parts functions
 * do not commit, so their caller must. The JSON readers write nothing and rank what is open by
 * amount, then by day.
 */
#include "app/services/bank/payment_links.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "app/db/database.hpp"
#include "app/models/bank_transaction.hpp"
#include "app/models/column_io.hpp"
#include "app/models/invoice.hpp"
#include "app/services/register/register_parsers.hpp"
#include "app/util/log.hpp"
#include "app/util/text.hpp"
#include "app/web/format.hpp"

namespace fenra {

namespace {

using J = nlohmann::ordered_json;

// A missing value becomes JSON null, here and in the two helpers below, so that the key stays in
// the answer.
J date_json(const std::optional<Date>& d) {
  return d ? J(d->iso()) : J(nullptr);
}
J text_json(const std::optional<std::string>& t) {
  return t ? J(*t) : J(nullptr);
}
J money_json(const std::optional<Money>& m) {
  return m ? J(m->to_string()) : J(nullptr);
}

std::optional<Date> date_column(SQLite::Statement& st, int i) {
  const auto c = st.getColumn(i);
  if (c.isNull()) return std::nullopt;
  return Date::from_iso(c.getString());
}
std::optional<std::string> text_column(SQLite::Statement& st, int i) {
  const auto c = st.getColumn(i);
  if (c.isNull()) return std::nullopt;
  return c.getString();
}
// Money is stored as whole cents in an integer column; NULL stays apart from zero, since an
// invoice without a total is treated differently from one of 0.00.
std::optional<Money> money_column(SQLite::Statement& st, int i) {
  const auto c = st.getColumn(i);
  if (c.isNull()) return std::nullopt;
  return Money::from_cents(c.getInt64());
}

// Only these two statuses count as linked. A movement in doubt, dismissed or without a status is
// still free to be linked by hand.
bool is_linked(const BankTransaction& t) {
  return t.match_status == "auto" || t.match_status == "manual";
}

// Payments (money going out) pay invoices; refunds (money coming in) pay credit notes.
bool outgoing(const BankTransaction& t) {
  // A movement without its original amount counts as going out. The SQL of open_movements_json
  // repeats this rule with COALESCE(original_amount, -1), so the two must change together.
  return t.original_amount ? t.original_amount->cents() < 0 : true;
}

std::string label(const Invoice& inv) {
  return "Invoice #" + (inv.pdf_number ? std::to_string(*inv.pdf_number) : std::string("None"));
}

// Three invoices read "Invoices #3, #5 and #8", a single one "Invoice #3". The list must not be
// empty, or the text ends after "Invoices"; both callers see to that.
std::string labels(const std::vector<Invoice>& invoices) {
  if (invoices.size() == 1) return label(invoices.front());
  std::string out = "Invoices ";
  for (std::size_t i = 0; i < invoices.size(); ++i) {
    if (i) out += i + 1 == invoices.size() ? " and " : ", ";
    out += "#" + (invoices[i].pdf_number ? std::to_string(*invoices[i].pdf_number) : std::string("None"));
  }
  return out;
}

// "the payment of 1,207.50 € on 2024-04-04": sizes in words, the direction named, no signs.
std::string movement_label(const BankTransaction& t) {
  return std::string(outgoing(t) ? "the payment of " : "the incoming movement of ") + display_money(t.amount) +
         (t.bank_date() ? " on " + display_date(t.bank_date()) : std::string(" without a date"));
}

// Sizes are compared without sign, so that a credit note of -300.00 and a refund of 300.00 meet as
// 30000 cents.
std::int64_t magnitude(Money m) {
  return m.cents() < 0 ? -m.cents() : m.cents();
}

// The amount tolerance of the matching settings in whole cents, 0 when it cannot be read.
std::int64_t tolerance_cents(Session& s) {
  // The upper end of the window around zero is the tolerance itself. Settings that cannot be read
  // do not stop a link: with 0, just the exact amount agrees.
  try {
    const auto w = amount_window(Money::from_cents(0), MatchSettings::load(s).amount_tolerance());
    return std::max<std::int64_t>(w.high, 0);
  } catch (const std::exception&) {
    return 0;
  }
}

// Writes the three link columns together, so that a movement never keeps the confidence or the
// invoice of an earlier link beside a new status.
void set_movement_link(Session& s, std::int64_t txn_id, std::optional<std::int64_t> invoice_id,
                       std::optional<double> confidence, std::string_view status) {
  SQLite::Statement st(s.write(),
                       "UPDATE bank_transactions SET matched_invoice_id = ?, match_confidence = ?, match_status = ? "
                       "WHERE id = ?");
  column_io::bind(st, 1, invoice_id);
  column_io::bind(st, 2, confidence);
  st.bind(3, std::string(status));
  st.bind(4, static_cast<std::int64_t>(txn_id));
  st.exec();
}

// Reads through the write connection, so that parts added or deleted earlier in the same
// transaction are already counted. The lowest invoice id comes first; callers store that one in
// matched_invoice_id.
std::vector<std::int64_t> invoices_paid_by(Session& s, std::int64_t txn_id) {
  SQLite::Statement st(s.write(), "SELECT invoice_id FROM payment_allocations WHERE txn_id = ? ORDER BY invoice_id");
  st.bind(1, static_cast<std::int64_t>(txn_id));
  std::vector<std::int64_t> out;
  while (st.executeStep()) out.push_back(st.getColumn(0).getInt64());
  return out;
}

// Rolls back before it answers, so a refusal is possible at any point of a decision, even after
// rows were written. The lambdas below return it directly.
MatchOutcome refused(Session& s, std::string message) {
  s.rollback();
  return {false, std::move(message)};
}

// One decision of the user's: under the matching lock, in one write transaction that `decide`
// commits or refuses; a database failure rolls it back and is told as such.
template <class F>
MatchOutcome decision(Session& s, const std::string& what, F&& decide) {
  // The lock comes before the transaction and is held until the commit or rollback is done, so
  // that a matching run holding the same lock cannot link a movement between the checks and the
  // writes.
  std::lock_guard lock(matching_lock());
  try {
    s.write();
    // `decide` has to commit by itself on success; nothing here does it for it.
    return decide();
  } catch (const std::exception& e) {
    s.rollback();
    logger("bank_matcher")->error("{} failed: {}", what, e.what());
    return {false, std::string("DB error: ") + e.what()};
  }
}

}  // namespace

// ---- Parts

namespace payment_parts {

// Records that a movement settles `amount` of an invoice, signed like the invoice's total. It
// leaves the invoice row as it is: call refresh_invoice once all the parts of the decision are in.
void add(Session& s, std::int64_t txn_id, std::int64_t invoice_id, Money amount, std::string_view basis) {
  {
    // The invoice's state is kept before its first part. OR IGNORE leaves an already kept state
    // alone: by the second instalment the invoice may have been changed by the first payment, and
    // that is not the state to return to.
    SQLite::Statement keep(s.write(),
                           "INSERT OR IGNORE INTO invoice_states_before_payment "
                           "(invoice_id, reconciliation_status, payment_date, validated) "
                           "SELECT id, reconciliation_status, payment_date, validated FROM invoices WHERE id = ?");
    keep.bind(1, static_cast<std::int64_t>(invoice_id));
    keep.exec();
  }
  // A second part for the same movement and invoice is added to the first instead of making
  // another row: 400.00 and then 200.00 give one row of 600.00 with the newer basis. The creation
  // time stays that of the first.
  SQLite::Statement st(s.write(),
                       "INSERT INTO payment_allocations (txn_id, invoice_id, amount, basis, created_at) "
                       "VALUES (?, ?, ?, ?, ?) ON CONFLICT (txn_id, invoice_id) DO UPDATE SET "
                       "amount = amount + excluded.amount, basis = excluded.basis");
  st.bind(1, static_cast<std::int64_t>(txn_id));
  st.bind(2, static_cast<std::int64_t>(invoice_id));
  st.bind(3, static_cast<std::int64_t>(amount.cents()));
  st.bind(4, std::string(basis));
  st.bind(5, utc_timestamp_now());
  st.exec();
}

// The sum is signed, negative for credit notes, and zero for an invoice without parts.
Money allocated(Session& s, std::int64_t invoice_id) {
  SQLite::Statement st(s.read(), "SELECT COALESCE(SUM(amount), 0) FROM payment_allocations WHERE invoice_id = ?");
  st.bind(1, static_cast<std::int64_t>(invoice_id));
  st.executeStep();
  return Money::from_cents(st.getColumn(0).getInt64());
}

// Brings the invoice row in line with the parts it has now, in either direction: settled when they
// cover the total, back to its kept state when they do not. It works from the table alone, so call
// it after each change of the parts and before the commit. An invoice that no longer exists is
// passed over.
void refresh_invoice(Session& s, std::int64_t invoice_id) {
  SQLite::Database& db = s.write();
  std::optional<Money> total;
  {
    SQLite::Statement st(db, "SELECT total_amount FROM invoices WHERE id = ?");
    st.bind(1, static_cast<std::int64_t>(invoice_id));
    if (!st.executeStep()) return;
    total = money_column(st, 0);
  }
  std::int64_t parts = 0;
  std::int64_t sum = 0;
  std::optional<std::string> last_day;
  {
    // The payment date is the latest day among the movements, by value date where there is one,
    // else by transaction date. Days are stored as ISO text, so MAX on the text gives the latest.
    SQLite::Statement st(
        db,
        "SELECT COUNT(*), COALESCE(SUM(a.amount), 0), MAX(COALESCE(t.value_date, t.transaction_date)) "
        "FROM payment_allocations a JOIN bank_transactions t ON t.id = a.txn_id WHERE a.invoice_id = ?");
    st.bind(1, static_cast<std::int64_t>(invoice_id));
    st.executeStep();
    parts = st.getColumn(0).getInt64();
    sum = st.getColumn(1).getInt64();
    last_day = text_column(st, 2);
  }
  // With a total of 1,210.00, parts of 605.00 and 605.00 reach 121000 cents and cover it; 605.00
  // alone does not. A credit note of -300.00 is covered once the sum is -30000 or lower. Without a
  // total, one part is enough. The count is needed too, because a sum of 0 without parts would
  // otherwise cover a total of zero.
  const bool covered = parts > 0 && (!total || (total->cents() >= 0 ? sum >= total->cents() : sum <= total->cents()));
  const std::string now = utc_timestamp_now();
  if (covered) {
    // A settled invoice counts as reviewed as well. COALESCE keeps the present payment date when
    // none of the movements has a day.
    SQLite::Statement st(db,
                         "UPDATE invoices SET reconciliation_status = 'matched', validated = 1, "
                         "payment_date = COALESCE(?, payment_date), updated_at = ? WHERE id = ?");
    column_io::bind(st, 1, last_day);
    st.bind(2, now);
    st.bind(3, static_cast<std::int64_t>(invoice_id));
    st.exec();
    return;
  }
  // Not (or no longer) settled: the invoice is as it was before its first payment. While other
  // payments still settle part of it, its review state stays as it is: undoing one instalment
  // does not undo the user's look at the invoice. A link made before that state was kept leaves
  // it unmatched and without the payment's date.
  SQLite::Statement before(db,
                           "SELECT reconciliation_status, payment_date, validated FROM invoice_states_before_payment "
                           "WHERE invoice_id = ?");
  before.bind(1, static_cast<std::int64_t>(invoice_id));
  if (before.executeStep()) {
    // Both texts take the same five parameters in the same order, so one set of binds serves them.
    // They differ in `validated`: without parts the kept value goes back even when it is NULL,
    // with parts left a bound NULL makes COALESCE keep the present one.
    SQLite::Statement st(db, parts == 0 ? "UPDATE invoices SET reconciliation_status = ?, payment_date = ?, "
                                          "validated = ?, updated_at = ? WHERE id = ?"
                                        : "UPDATE invoices SET reconciliation_status = ?, payment_date = ?, "
                                          "validated = COALESCE(?, validated), updated_at = ? WHERE id = ?");
    const auto status = text_column(before, 0);
    // A state kept as matched (a link older than its parts) is not a state before any payment.
    column_io::bind(st, 1, status && *status != "matched" ? status : std::optional<std::string>("unmatched"));
    column_io::bind(st, 2, text_column(before, 1));
    if (before.getColumn(2).isNull() || parts != 0) {
      st.bind(3);
    } else {
      st.bind(3, before.getColumn(2).getInt64());
    }
    st.bind(4, now);
    st.bind(5, static_cast<std::int64_t>(invoice_id));
    st.exec();
  } else {
    // Without a kept state just a matched invoice is reset; one in another status is not touched,
    // nor is `validated`.
    SQLite::Statement st(db,
                         "UPDATE invoices SET reconciliation_status = 'unmatched', payment_date = NULL, updated_at = ? "
                         "WHERE id = ? AND reconciliation_status = 'matched'");
    st.bind(1, now);
    st.bind(2, static_cast<std::int64_t>(invoice_id));
    st.exec();
  }
  // Once no part is left the kept state has served. If it stayed, the OR IGNORE in add would hold
  // on to it at the next first payment, and a later undo would bring back an outdated state.
  if (parts == 0) {
    SQLite::Statement gone(db, "DELETE FROM invoice_states_before_payment WHERE invoice_id = ?");
    gone.bind(1, static_cast<std::int64_t>(invoice_id));
    gone.exec();
  }
}

// Takes all payments off an invoice and returns the movements concerned. It neither refreshes the
// invoice row nor deletes its kept state nor commits; that is left to the caller.
std::vector<std::int64_t> release_invoice(Session& s, std::int64_t invoice_id) {
  SQLite::Database& db = s.write();
  std::vector<std::int64_t> movements;
  {
    // The movements are collected before the parts are deleted, since afterwards nothing would
    // name them. The second SELECT finds links that have no parts, and UNION lists a movement
    // found both ways once.
    SQLite::Statement st(db,
                         "SELECT txn_id FROM payment_allocations WHERE invoice_id = ?1 UNION "
                         "SELECT id FROM bank_transactions WHERE matched_invoice_id = ?1 ORDER BY 1");
    st.bind(1, static_cast<std::int64_t>(invoice_id));
    while (st.executeStep()) movements.push_back(st.getColumn(0).getInt64());
  }
  {
    SQLite::Statement st(db, "DELETE FROM payment_allocations WHERE invoice_id = ?");
    st.bind(1, static_cast<std::int64_t>(invoice_id));
    st.exec();
  }
  for (const std::int64_t txn_id : movements) {
    const std::vector<std::int64_t> others = invoices_paid_by(s, txn_id);
    // A movement that paid other invoices too stays linked with its status and confidence; just
    // its matched_invoice_id moves to the lowest invoice left, as it may have pointed at the
    // released one.
    if (others.empty()) {
      set_movement_link(s, txn_id, std::nullopt, std::nullopt, "unmatched");
    } else {
      SQLite::Statement st(db, "UPDATE bank_transactions SET matched_invoice_id = ? WHERE id = ?");
      st.bind(1, static_cast<std::int64_t>(others.front()));
      st.bind(2, static_cast<std::int64_t>(txn_id));
      st.exec();
    }
  }
  return movements;
}

}  // namespace payment_parts

// ---- The user's links

MatchOutcome link_payments(Session& s, const LinkRequest& request) {
  // Checks every movement and invoice before the first write, then splits the money into parts.
  // Either one movement pays one or more invoices or several movements pay one invoice; many to
  // many is refused, because nothing would say which movement pays what.
  return decision(s, "Linking movements by hand", [&]() -> MatchOutcome {
    std::vector<std::int64_t> txn_ids = request.txn_ids;
    std::vector<std::int64_t> invoice_ids = request.invoice_ids;
    // Duplicates go first, so that an id sent twice is neither summed twice nor refused as
    // several. The sorted ids also decide between equal dates further down.
    std::sort(txn_ids.begin(), txn_ids.end());
    txn_ids.erase(std::unique(txn_ids.begin(), txn_ids.end()), txn_ids.end());
    std::sort(invoice_ids.begin(), invoice_ids.end());
    invoice_ids.erase(std::unique(invoice_ids.begin(), invoice_ids.end()), invoice_ids.end());
    if (txn_ids.empty() || invoice_ids.empty()) return refused(s, "Choose a bank movement and an invoice to link.");
    if (txn_ids.size() > 1 && invoice_ids.size() > 1) {
      return refused(s, "Link one movement to several invoices, or several movements to one invoice, not both.");
    }
    // The limit counts distinct ids: 51 ids with one repeated still pass.
    constexpr std::size_t kMostParts = 50;
    if (txn_ids.size() > kMostParts || invoice_ids.size() > kMostParts) {
      return refused(s, "At most 50 invoices or movements can be linked at once.");
    }

    std::vector<BankTransaction> txns;
    for (const std::int64_t id : txn_ids) {
      auto t = bank_transactions::get(s, id);
      if (!t) return refused(s, "Bank transaction " + std::to_string(id) + " not found.");
      if (is_linked(*t)) {
        return refused(s, "Bank transaction " + std::to_string(id) + " is already linked; undo that link first.");
      }
      // A movement of zero could not settle any part, and each part written below has to be more
      // than zero.
      if (t->amount.is_zero()) return refused(s, "Bank transaction " + std::to_string(id) + " moves no money.");
      txns.push_back(std::move(*t));
    }
    // The first movement sets the direction for all: it decides which invoices are allowed and the
    // sign of the parts.
    const bool out = outgoing(txns.front());
    for (const auto& t : txns) {
      if (outgoing(t) != out) return refused(s, "Payments and refunds cannot be linked together.");
    }

    std::vector<Invoice> invoices;
    std::vector<std::int64_t> open;  // magnitude of each invoice's part not yet settled, in cents
    for (const std::int64_t id : invoice_ids) {
      auto inv = invoices::get(s, id);
      if (!inv) return refused(s, "Invoice " + std::to_string(id) + " not found.");
      if (!inv->total_amount || inv->total_amount->is_zero()) {
        return refused(s, label(*inv) + " has no total to pay; enter its total first.");
      }
      if (inv->reconciliation_status == "matched") {
        return refused(s, label(*inv) + " is already matched to another transaction.");
      }
      const bool credit_note = inv->total_amount->cents() < 0;
      // Both refusals in one test: money out (true) with a credit note (true), or money in (false)
      // with an invoice (false).
      if (out == credit_note) {
        return refused(s, out ? label(*inv) + " is a credit note: a payment going out cannot pay it."
                              : label(*inv) + " is not a credit note: money coming in cannot pay it.");
      }
      // What is left after earlier parts, as a magnitude: 1,210.00 with 500.00 settled leaves
      // 71000 cents, and a credit note of -300.00 with -100.00 settled leaves 20000. The entries
      // of `open` are therefore above zero and share their index with `invoices`.
      const std::int64_t rest = magnitude(*inv->total_amount) - magnitude(payment_parts::allocated(s, id));
      if (rest <= 0) return refused(s, label(*inv) + " is already settled by its payments.");
      open.push_back(rest);
      invoices.push_back(std::move(*inv));
    }

    std::int64_t paid = 0;
    for (const auto& t : txns) paid += magnitude(t.amount);
    std::int64_t owed = 0;
    for (const auto v : open) owed += v;
    const std::int64_t tolerance = tolerance_cents(s);
    // With a tolerance of 5 cents and 1,210.00 owed, 1,209.97 agrees and 1,200.00 does not.
    const bool agree = paid >= owed - tolerance && paid <= owed + tolerance;
    // Without a word from the user, an amount that agrees or is too high settles in full, and one
    // that is too low does not: 1,200.00 for 1,210.00 leaves 10.00 open.
    const bool settle = request.settle.value_or(agree || paid > owed);
    // The basis in the request wins. Else, when the amounts agree, the shape of the link names it:
    // several invoices, several movements, or one of each. When they do not agree, it is a
    // difference taken as settled, or a part.
    std::string basis = request.basis.value_or(agree ? std::string(invoices.size() > 1 ? kBasisGroup
                                                                   : txns.size() > 1   ? kBasisInstalments
                                                                                       : kBasisTotal)
                                                     : std::string(settle ? kBasisDifference : kBasisPart));
    // Needed when the amounts agree but the user asked not to settle: the line above then chose
    // group, instalments or total, though the invoice is meant to stay open.
    if (!settle && !request.basis) basis = std::string(kBasisPart);
    const int sign = out ? 1 : -1;  // parts carry the sign of the invoice's total

    // Parts in cents of magnitude, per (movement, invoice).
    std::vector<std::tuple<std::size_t, std::size_t, std::int64_t>> parts;
    // Parts are only planned here. A refusal inside either branch comes before the first row is
    // written.
    if (txns.size() == 1) {
      // One payment, several invoices: oldest invoices first.
      std::vector<std::size_t> order(invoices.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      // An invoice without a date counts as 1970-01-01 and so comes first. Equal dates keep the
      // order of the ids, because the sort is stable.
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return invoices[a].invoice_date.value_or(Date::from_days(0)) <
               invoices[b].invoice_date.value_or(Date::from_days(0));
      });
      std::int64_t rest = paid;
      for (const std::size_t i : order) {
        // Settling gives each invoice its whole open part, whatever the payment adds up to, so
        // that refresh_invoice finds them covered. Otherwise the money runs out in order: 1,000.00
        // for invoices of 600.00 and 700.00 gives 600.00 and 400.00, and 300.00 stays open.
        const std::int64_t part = settle ? open[i] : std::min(open[i], rest);
        // Happens only when not settling: the older invoices used up the payment. A part of zero
        // would link an invoice that got nothing.
        if (part <= 0) {
          return refused(s, "The payment of " + Money::from_cents(paid).to_string() + " does not reach " +
                                label(invoices[i]) + "; link fewer invoices, or take it as settling them in full.");
        }
        rest -= part;
        parts.emplace_back(0, i, part);
      }
    } else {
      // Several payments of one invoice: in the order they were made.
      std::vector<std::size_t> order(txns.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return txns[a].bank_date().value_or(Date::from_days(0)) < txns[b].bank_date().value_or(Date::from_days(0));
      });
      std::int64_t rest = open[0];
      for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t j = order[k];
        const bool last = k + 1 == order.size();
        // Never more than what is left: for 1,000.00 open, three payments of 400.00 give parts of
        // 400.00, 400.00 and 200.00.
        std::int64_t part = std::min(magnitude(txns[j].amount), rest);
        // The last payment closes the gap when settling: three of 333.33 for 1,000.00 leave 333.34
        // for the third, and that is its part. Without this the parts would stop a cent short and
        // the invoice would not count as covered.
        if (settle && last) part = rest;
        // For 700.00 open, payments of 400.00, 300.00 and 100.00 leave nothing for the third. The
        // link is refused rather than keeping a movement that pays nothing, even when the user
        // asked to settle.
        if (part <= 0) {
          return refused(
              s, label(invoices[0]) + " is covered before " + movement_label(txns[j]) + "; link fewer movements.");
        }
        rest -= part;
        parts.emplace_back(j, 0, part);
      }
    }

    // All parts go in before an invoice is refreshed, because the refresh judges by their sum;
    // with half of the instalments in it would find the invoice not covered.
    for (const auto& [j, i, cents] : parts) {
      payment_parts::add(s, txns[j].id, invoices[i].id, Money::from_cents(sign * cents), basis);
    }
    for (const auto& t : txns) {
      // The list cannot be empty: each movement got at least one part above zero, or the link was
      // refused. A movement that pays several invoices stores the lowest id; the full list is in
      // its parts.
      const std::vector<std::int64_t> paid_by = invoices_paid_by(s, t.id);
      set_movement_link(s, t.id, paid_by.front(), 1.0, "manual");
    }
    for (const auto& inv : invoices) payment_parts::refresh_invoice(s, inv.id);
    s.commit();

    std::string message =
        "Linked " + (txns.size() == 1 ? movement_label(txns.front()) : std::to_string(txns.size()) + " movements") +
        " \u2192 " + labels(invoices) + ".";
    // The open rest is told even if it lies within the tolerance. The second text is for amounts
    // outside the tolerance, so a small difference that was settled goes unmentioned.
    if (!settle && paid < owed) {
      message += " " + display_money(Money::from_cents(owed - paid)) + " stays open.";
    } else if (!agree) {
      message += " Taken as settled in full: " + display_money(Money::from_cents(std::abs(paid - owed))) +
                 (paid < owed ? " less" : " more") + " was paid than the invoices ask.";
    }
    return {true, message};
  });
}

// Undoes the whole link of one movement, with all the invoices it paid. The other movements of an
// instalment group keep their links, and their parts still count for the invoice.
MatchOutcome unlink_payment(Session& s, std::int64_t txn_id) {
  return decision(s, "Undoing the link of txn " + std::to_string(txn_id), [&]() -> MatchOutcome {
    const auto txn = bank_transactions::get(s, txn_id);
    if (!txn) return refused(s, "Bank transaction " + std::to_string(txn_id) + " not found.");
    // Read before the parts are deleted, because the list drives the loop below. A link without
    // parts is known just by the movement's matched_invoice_id.
    std::vector<std::int64_t> paid = invoices_paid_by(s, txn_id);
    if (paid.empty() && txn->matched_invoice_id) paid.push_back(*txn->matched_invoice_id);
    // A movement whose status says linked passes even if no invoice is found for it, so that it
    // can still be reset.
    if (!is_linked(*txn) && paid.empty()) {
      return refused(s, "Bank transaction " + std::to_string(txn_id) + " is not linked to an invoice.");
    }
    {
      // The parts go before the refresh below, which counts what is left in the table.
      SQLite::Statement st(s.write(), "DELETE FROM payment_allocations WHERE txn_id = ?");
      st.bind(1, static_cast<std::int64_t>(txn_id));
      st.exec();
    }
    set_movement_link(s, txn_id, std::nullopt, std::nullopt, "unmatched");
    std::vector<Invoice> released;
    bool part_paid = false;  // another payment still settles part of an invoice
    for (const std::int64_t id : paid) {
      // Remembers the pair so that a matching run does not offer it again. Selecting from invoices
      // writes nothing for an invoice that was deleted meanwhile, and OR IGNORE allows for a pair
      // undone before.
      SQLite::Statement no(s.write(),
                           "INSERT OR IGNORE INTO match_rejections (txn_id, invoice_id) "
                           "SELECT ?, id FROM invoices WHERE id = ?");
      no.bind(1, static_cast<std::int64_t>(txn_id));
      no.bind(2, static_cast<std::int64_t>(id));
      no.exec();
      payment_parts::refresh_invoice(s, id);
      // After the refresh, what is still allocated comes from other movements, as this one's parts
      // are gone.
      part_paid = part_paid || !payment_parts::allocated(s, id).is_zero();
      if (auto inv = invoices::get(s, id)) released.push_back(std::move(*inv));
    }
    s.commit();
    std::string message = "Link undone: " + movement_label(*txn) + " is waiting again";
    if (!released.empty()) {
      message += "; " + labels(released) + (released.size() == 1 ? " is" : " are") +
                 (part_paid ? " still paid in part by other movements" : " unpaid again");
    }
    return {true, message + "."};
  });
}

MatchOutcome restore_transaction(Session& s, std::int64_t txn_id) {
  return decision(s, "Restoring txn " + std::to_string(txn_id), [&]() -> MatchOutcome {
    const auto txn = bank_transactions::get(s, txn_id);
    if (!txn) return refused(s, "Transaction " + std::to_string(txn_id) + " not found.");
    // Just a dismissed movement can be restored. Setting a linked one to unmatched here would
    // leave its parts behind and its invoice settled; unlink_payment is the way for those.
    if (txn->match_status != "dismissed") {
      return refused(s, "Transaction " + std::to_string(txn_id) + " is not dismissed.");
    }
    bank_transactions::set_status(s, txn_id, "unmatched");
    s.commit();
    return {true, "Transaction restored: " + movement_label(*txn) + " is waiting again."};
  });
}

// ---- Reads

namespace {

// open_invoice_row reads these columns by position, and open_invoices_json reads 0 and 8 as well,
// so a new column belongs at the end. The CASE is needed because json_extract raises an error on
// text that is not valid JSON, which would end the whole search; this way such notes give NULL.
constexpr const char* kOpenInvoiceColumns =
    "i.id, i.pdf_number, i.company_name, i.vat_number, i.invoice_number, i.invoice_date, i.total_amount, "
    "i.irpf_retention, COALESCE((SELECT SUM(a.amount) FROM payment_allocations a WHERE a.invoice_id = i.id), 0), "
    "json_extract(CASE WHEN json_valid(i.extraction_notes) THEN i.extraction_notes END, '$.amount_due')";

// An open invoice as the answer shows it, beside the signed amounts a payment can be compared
// with. `net` and `due` are set only while nothing is allocated, since after a first payment they
// no longer tell what is left to pay.
struct OpenInvoice {
  J json;
  std::int64_t open = 0;  // signed cents
  std::optional<std::int64_t> net;
  std::optional<std::int64_t> due;
  std::optional<Date> date;
};

OpenInvoice open_invoice_row(SQLite::Statement& st) {
  OpenInvoice r;
  const auto total = money_column(st, 6);
  const auto irpf = money_column(st, 7);
  const std::int64_t allocated = st.getColumn(8).getInt64();
  r.date = date_column(st, 5);
  // The allocated sum has the sign of the total, so plain subtraction serves both kinds: -300.00
  // with -100.00 settled leaves -200.00.
  r.open = (total ? total->cents() : 0) - allocated;
  if (total && irpf && !irpf->is_zero() && allocated == 0) {
    // The retention brings the total closer to zero, whatever sign it is stored with: 1,210.00
    // with 150.00 withheld gives 1,060.00, and -1,210.00 gives -1,060.00.
    r.net = total->cents() - (total->cents() < 0 ? -magnitude(*irpf) : magnitude(*irpf));
  }
  if (auto due_text = text_column(st, 9); due_text && allocated == 0) {
    try {
      if (auto due = Money::parse(*due_text)) r.due = due->cents();
    } catch (const std::exception&) {
      // An amount due beyond any storable amount fits no payment.
    }
  }
  r.json["invoice_id"] = st.getColumn(0).getInt64();
  r.json["pdf_number"] = st.getColumn(1).isNull() ? J(nullptr) : J(st.getColumn(1).getInt64());
  r.json["company_name"] = text_json(text_column(st, 2));
  r.json["vat_number"] = text_json(text_column(st, 3));
  r.json["invoice_number"] = text_json(text_column(st, 4));
  r.json["invoice_date"] = date_json(r.date);
  r.json["total_amount"] = money_json(total);
  r.json["open_amount"] = Money::from_cents(r.open).to_string();
  r.json["irpf_retention"] = money_json(irpf);
  // Stays null unless open_invoices_json finds that the chosen movement fits the invoice.
  r.json["basis"] = nullptr;
  return r;
}

// A search result with what ranks it: what fits first, then the closest amount, then the closest
// day, then the id.
struct Ranked {
  int fit = 0;  // 0: the amount fits, 1: it does not
  std::int64_t amount_gap = 0;
  std::int64_t day_gap = 0;
  // Breaks the last ties, so the order is the same each time. open_invoices_json may turn its sign
  // to reverse the order; the id for the reader is in `json`.
  std::int64_t id = 0;
  J json;
};

// Sorts first and cuts afterwards, so the limit drops the worst rows. The JSON is moved out of
// `rows`, which is not to be used again.
J best_first(std::vector<Ranked>& rows, int limit) {
  std::sort(rows.begin(), rows.end(), [](const Ranked& a, const Ranked& b) {
    return std::tie(a.fit, a.amount_gap, a.day_gap, a.id) < std::tie(b.fit, b.amount_gap, b.day_gap, b.id);
  });
  J list = J::array();
  for (std::size_t i = 0; i < rows.size() && static_cast<int>(i) < limit; ++i) list.push_back(std::move(rows[i].json));
  return list;
}

// Why an amount fits an invoice, or nothing.
std::optional<std::string_view> basis_for(const OpenInvoice& inv, std::int64_t amount, std::int64_t tolerance,
                                          bool partly_paid) {
  // `amount` comes in as a magnitude, so the sign of the invoice's value is dropped before
  // comparing. Both ends of the window belong to it.
  auto near = [&](std::int64_t v) {
    const std::int64_t m = v < 0 ? -v : v;
    return m >= amount - tolerance && m <= amount + tolerance;
  };
  // The first that fits wins, and the open part goes before net and due. A payment of 1,060.00 for
  // an invoice of 1,210.00 with 150.00 withheld misses the open part and fits as net.
  if (near(inv.open)) return partly_paid ? kBasisRemaining : kBasisTotal;
  if (inv.net && near(*inv.net)) return kBasisNet;
  if (inv.due && near(*inv.due)) return kBasisDue;
  return std::nullopt;
}

}  // namespace

// Lists the invoices that can still be paid, for a search text, a movement, both or neither. With
// a movement, those it fits come first and name their basis; the others follow and can still be
// chosen. An unknown txn_id is treated as no movement.
J open_invoices_json(Session& s, const std::string& q_in, std::optional<std::int64_t> txn_id, int limit) {
  limit = std::clamp(limit, 1, 200);
  const std::string q = trim(q_in);
  std::optional<BankTransaction> txn;
  if (txn_id) txn = bank_transactions::get(s, *txn_id);
  // IS NOT also lets through invoices whose status is NULL, which != would drop. The other
  // conditions follow link_payments, which refuses invoices without a total or with one of zero.
  std::string sql = std::string("SELECT ") + kOpenInvoiceColumns +
                    " FROM invoices i WHERE i.reconciliation_status IS NOT 'matched' AND i.total_amount IS NOT NULL "
                    "AND i.total_amount != 0";
  if (txn) sql += outgoing(*txn) ? " AND i.total_amount > 0" : " AND i.total_amount < 0";
  // An amount typed as the user writes it ("1.210,00", "363", or copied from a page in the ISO
  // number format, grouped by no-break spaces) finds totals, open parts and net amounts; other
  // text finds names and numbers.
  std::optional<std::int64_t> typed;
  if (!q.empty()) {
    // At least one digit, and nothing but digits, separators, signs, spaces and the euro sign. The
    // search goes byte by byte, so the bytes of the no-break space and the euro sign are allowed
    // singly. "INV-12" is only text; "363" is searched both as an amount and as text.
    const bool looks_like_money = q.find_first_of("0123456789") != std::string::npos &&
                                  q.find_first_not_of("0123456789.,-+ \u00a0\u20ac") == std::string::npos;
    if (auto d = looks_like_money ? parse_amount(q) : std::nullopt) {
      try {
        // An amount too large to store leaves `typed` empty, and the search goes on by text alone.
        typed = magnitude(Money::parse(d->to_string()).value_or(Money()));
      } catch (const std::exception&) {
      }
    }
    // The brackets keep the OR added below inside this condition; without them a typed amount
    // would bring in matched invoices and those of the other direction.
    sql += " AND (contains_ci(?1, i.company_name, i.invoice_number, i.vat_number, CAST(i.pdf_number AS TEXT))";
    if (typed) sql += " OR abs(i.total_amount) = ?2 OR abs(i.total_amount - abs(COALESCE(i.irpf_retention, 0))) = ?2";
    sql += ")";
  }
  SQLite::Statement st(s.read(), sql);
  if (!q.empty()) st.bind(1, q);
  // Bound only when ?2 is in the SQL, as binding a parameter the statement lacks is an error.
  // `typed` is set only for a text that is not empty, so ?2 never appears without ?1.
  if (typed) st.bind(2, static_cast<std::int64_t>(*typed));

  const std::int64_t amount = txn ? magnitude(txn->amount) : 0;
  const std::optional<Date> day = txn ? txn->bank_date() : std::nullopt;
  const std::int64_t tolerance = txn ? tolerance_cents(s) : 0;
  std::vector<Ranked> rows;
  while (st.executeStep()) {
    OpenInvoice inv = open_invoice_row(st);
    const bool partly_paid = st.getColumn(8).getInt64() != 0;
    // Starts as not fitting, with no gaps. Only the JSON is moved out of `inv`; its amounts and
    // date are still read below.
    Ranked r{1, 0, 0, st.getColumn(0).getInt64(), std::move(inv.json)};
    if (txn) {
      if (auto basis = basis_for(inv, amount, tolerance, partly_paid)) {
        r.fit = 0;
        r.json["basis"] = std::string(*basis);
      }
      // Measured against the open part even when the net amount fitted, so among the invoices that
      // fit, an exact total ranks before a net amount.
      r.amount_gap = std::abs(magnitude(Money::from_cents(inv.open)) - amount);
      // A million days is more than any real gap, so invoices without a date come last among equal
      // amounts.
      r.day_gap = inv.date && day ? std::abs(day->days_since_1970() - inv.date->days_since_1970()) : 1'000'000;
    }
    rows.push_back(std::move(r));
  }
  // Without a payment to compare with, the newest invoices first.
  if (!txn) {
    // All other ranks are equal here, so the id decides: 7 and 9 become -7 and -9, and 9 comes
    // first. Newest means the highest id, not the latest invoice date.
    for (auto& r : rows) r.id = -r.id;
  }
  J out{{"invoices", best_first(rows, limit)}};
  if (txn) {
    out["movement"] = J{{"txn_id", txn->id},
                        {"bank_date", date_json(txn->bank_date())},
                        {"amount", txn->amount.to_string()},
                        {"reason", text_json(txn->reason)},
                        {"outgoing", outgoing(*txn)},
                        {"match_status", text_json(txn->match_status)}};
  }
  return out;
}

// The counterpart of open_invoices_json: the movements that could pay one invoice, closest amount
// first. An unknown invoice gives an empty list.
J open_movements_json(Session& s, std::int64_t invoice_id, const std::string& q_in, int limit) {
  limit = std::clamp(limit, 1, 200);
  const std::string q = trim(q_in);
  const auto inv = invoices::get(s, invoice_id);
  if (!inv) return J{{"movements", J::array()}};
  const std::int64_t total = inv->total_amount ? inv->total_amount->cents() : 0;
  const std::int64_t open = magnitude(Money::from_cents(total)) - magnitude(payment_parts::allocated(s, invoice_id));
  // Everything not linked is offered, including dismissed movements, movements in doubt and those
  // with a NULL status. Each row carries its status, so the reader can tell them apart.
  std::string sql = "SELECT " + bank_transaction_select_list() +
                    " FROM bank_transactions WHERE match_status IS NOT 'auto' AND match_status IS NOT 'manual' "
                    "AND amount != 0";
  // The direction follows the sign of the total, and a missing original amount counts as going
  // out, as in `outgoing`. Without a total there is no direction to ask for, and both kinds are
  // listed.
  if (total != 0) sql += total > 0 ? " AND COALESCE(original_amount, -1) < 0" : " AND original_amount > 0";
  if (!q.empty()) sql += " AND contains_ci(?1, reason, movement_type, import_batch, comments)";
  SQLite::Statement st(s.read(), sql);
  if (!q.empty()) st.bind(1, q);
  std::vector<Ranked> rows;
  while (st.executeStep()) {
    const BankTransaction t = bank_transactions::from_row(st);
    J j;
    j["txn_id"] = t.id;
    j["bank_date"] = date_json(t.bank_date());
    j["amount"] = (t.original_amount ? *t.original_amount : t.amount).to_string();
    j["reason"] = text_json(t.reason);
    j["match_status"] = text_json(t.match_status);
    j["import_batch"] = text_json(t.import_batch);
    const std::int64_t day_gap = t.bank_date() && inv->invoice_date
                                     ? std::abs(t.bank_date()->days_since_1970() - inv->invoice_date->days_since_1970())
                                     : 1'000'000;
    // The fit is the same for all rows, so the distance between the movement and the invoice's
    // open part ranks them, then the days between their dates.
    rows.push_back({0, std::abs(magnitude(t.amount) - open), day_gap, t.id, std::move(j)});
  }
  return J{{"movements", best_first(rows, limit)}};
}

J invoice_payments_json(Session& s, const Invoice& invoice) {
  J payments = J::array();
  std::int64_t allocated = 0;
  {
    // The join is wrapped in a subquery because both tables have a column named `amount`: outside
    // it, the plain names of the select list mean the movement's columns, and the part has a name
    // of its own.
    SQLite::Statement st(s.read(), "SELECT " + bank_transaction_select_list() +
                                       ", part, part_basis FROM (SELECT t.*, a.amount AS part, a.basis AS part_basis "
                                       "FROM payment_allocations a JOIN bank_transactions t ON t.id = a.txn_id "
                                       "WHERE a.invoice_id = ?) ORDER BY COALESCE(value_date, transaction_date), id");
    st.bind(1, static_cast<std::int64_t>(invoice.id));
    // The two added columns are the last ones. Counting from the end keeps this right when the
    // select list of movements grows.
    const int extra = st.getColumnCount() - 2;
    while (st.executeStep()) {
      const BankTransaction t = bank_transactions::from_row(st);
      const std::int64_t part = st.getColumn(extra).getInt64();
      allocated += part;
      J j;
      j["txn_id"] = t.id;
      j["bank_date"] = date_json(t.bank_date());
      j["amount"] = t.amount.to_string();
      j["reason"] = text_json(t.reason);
      j["movement"] = text_json(t.movement_type);
      j["match_status"] = text_json(t.match_status);
      j["match_confidence"] = t.match_confidence ? J(*t.match_confidence) : J(nullptr);
      j["import_batch"] = text_json(t.import_batch);
      j["allocated"] = Money::from_cents(part).to_string();
      j["basis"] = text_json(text_column(st, extra + 1));
      payments.push_back(std::move(j));
    }
  }
  bool validated_by_payment = false;
  {
    SQLite::Statement st(s.read(), "SELECT validated FROM invoice_states_before_payment WHERE invoice_id = ?");
    st.bind(1, static_cast<std::int64_t>(invoice.id));
    // True when the kept state was not reviewed and the invoice is now both reviewed and matched:
    // the review mark then came with the payment. An invoice reviewed before its first payment
    // gives false.
    validated_by_payment = st.executeStep() && (st.getColumn(0).isNull() || st.getColumn(0).getInt64() == 0) &&
                           invoice.validated.value_or(false) && invoice.reconciliation_status == "matched";
  }
  const std::int64_t total = invoice.total_amount ? invoice.total_amount->cents() : 0;
  J j;
  j["payments"] = std::move(payments);
  j["allocated"] = Money::from_cents(allocated).to_string();
  // A matched invoice shows nothing open whatever its parts add up to, since it may have been
  // matched without any. Otherwise 1,210.00 with 500.00 allocated shows 710.00.
  j["open_amount"] = Money::from_cents(invoice.reconciliation_status == "matched" ? 0 : total - allocated).to_string();
  j["validated_by_payment"] = validated_by_payment;
  return j;
}

J dismissed_json(Session& s) {
  J list = J::array();
  for (const BankTransaction& t : bank_transactions::with_status(s, "dismissed")) {
    J j;
    j["txn_id"] = t.id;
    j["bank_date"] = date_json(t.bank_date());
    j["amount"] = t.amount.to_string();
    j["reason"] = text_json(t.reason);
    j["movement"] = text_json(t.movement_type);
    list.push_back(std::move(j));
  }
  return J{{"transactions", std::move(list)}};
}

// The invoices a movement pays, by invoice date. `amount` is the part this movement settles, which
// can be less than the invoice's total. A link without parts gives an empty list.
J linked_invoices_json(Session& s, std::int64_t txn_id) {
  SQLite::Statement st(s.read(),
                       "SELECT i.id, i.pdf_number, i.company_name, i.total_amount, a.amount FROM payment_allocations a "
                       "JOIN invoices i ON i.id = a.invoice_id WHERE a.txn_id = ? ORDER BY i.invoice_date, i.id");
  st.bind(1, static_cast<std::int64_t>(txn_id));
  J list = J::array();
  while (st.executeStep()) {
    J j;
    j["invoice_id"] = st.getColumn(0).getInt64();
    j["pdf_number"] = st.getColumn(1).isNull() ? J(nullptr) : J(st.getColumn(1).getInt64());
    j["company_name"] = text_json(text_column(st, 2));
    j["total_amount"] = money_json(money_column(st, 3));
    j["amount"] = Money::from_cents(st.getColumn(4).getInt64()).to_string();
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace fenra
