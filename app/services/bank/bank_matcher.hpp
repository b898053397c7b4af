#pragma once
// The bank matching engine: pairs outgoing bank movements with the invoices they pay, by amount
// window, date and (optionally) name likeness, links the clear cases and leaves the rest for the
// user to confirm or dismiss.
//
// Threading: run_matching, confirm_match and dismiss_transaction are serialised by one
// process-wide lock and each works in one write transaction (BEGIN IMMEDIATE) that it opens after
// taking the lock, so the state they decide on is the state they write to: no invoice is linked to
// two movements, no movement twice. Call them with a session that holds no write transaction of its
// own yet (a read transaction is fine: it is ended first), or two requests could wait on each other.
// get_ambiguous_transactions writes nothing and takes no lock.
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/bank_transaction.hpp"
#include "app/models/date.hpp"
#include "app/models/invoice.hpp"
#include "app/models/money.hpp"

namespace fenra {

class Session;

// A stored matching setting that cannot be used (text in a number setting, a window that is not a
// whole number, a window of 0 where the date score would divide by it). The message names the key
// and the stored text.
class MatchingError : public std::runtime_error {
 public:
  explicit MatchingError(const std::string& what) : std::runtime_error(what) {}
};

// One invoice that could be what a movement pays, with its scores rounded to 3 places.
struct MatchCandidate {
  invoices::MatchableInvoice invoice;
  double date_score = 0;
  double name_score = 0;
  double combined_score = 0;
  // Why the amount fits: its total, or (beyond the total) its total net of withholding, the amount
  // due its document states, or the rest of an invoice paid in part.
  std::string basis = "total";
  // The part of the invoice's total a link would settle, with the total's sign.
  Money part;

  // invoice_id, pdf_number, company_name, invoice_date, total_amount, date_score, name_score,
  // combined_score, basis, in this order.
  nlohmann::ordered_json to_json() const;
};

// A movement as a group lists it.
struct GroupMovement {
  std::int64_t txn_id = 0;
  std::optional<Date> bank_date;
  Money amount;  // signed
  std::optional<std::string> reason;
  nlohmann::ordered_json to_json() const;
};

// Several invoices of one supplier that one payment settles together, or one invoice that several
// payments (instalments) settle together. Its score is that of its weakest member.
struct MatchGroup {
  std::string kind;  // "invoices" or "instalments"
  std::string basis;
  double combined_score = 0;
  // The payment's reason names the supplier. Sums of a supplier's invoices match many amounts by
  // chance, so only a named supplier's group may be linked without the user.
  bool supplier_named = false;
  std::vector<MatchCandidate> invoices;  // each with the part it would be settled by
  std::vector<GroupMovement> movements;  // the payments, the examined one first

  // kind, basis, combined_score, supplier_named, invoices, movements, txn_ids, invoice_ids.
  nlohmann::ordered_json to_json() const;
};

// A movement that waits for the user, with its candidates best first. `movement` (the movement
// type) belongs to the ambiguous list's entries only.
struct MatchDetail {
  std::int64_t txn_id = 0;
  std::optional<Date> bank_date;
  Money amount;
  std::optional<std::string> reason;
  std::optional<std::string> movement;
  std::vector<MatchCandidate> candidates;
  std::vector<MatchGroup> groups;

  // txn_id, bank_date, amount, reason, [movement,] candidates, groups.
  nlohmann::ordered_json to_json(bool with_movement) const;
};

// A link a run made, for its report.
struct RunLink {
  GroupMovement movement;
  double score = 0;
  std::string basis;
  std::vector<std::int64_t> other_movements;  // the other instalments linked with it
};

// What a run stored: the counters and details never count a decision that was rolled back.
struct MatchRunStats {
  int auto_matched = 0;
  int ambiguous = 0;
  int no_candidate = 0;
  std::vector<std::string> errors;           // in the order they arose
  std::vector<MatchDetail> details;          // the movements set to "ambiguous", in the order of processing
  std::vector<RunLink> linked;               // the movements linked, in the order of processing
  std::vector<GroupMovement> no_candidates;  // the outgoing movements set to "no_candidate"
  // Set when the run did not start because a setting it reads once (manual-only flag, auto
  // threshold, gap) cannot be used; nothing was changed. The text is also the only error.
  std::optional<std::string> refused;
  // Set when the run was lost as a whole (its commit failed, as on a full disk, or the movements
  // could not be read): the cause. Nothing was stored, so the counters are 0 and there are no
  // details; the errors end with the failure ("DB commit failed: <reason>").
  std::optional<std::string> failed;
};

struct MatchOutcome {
  bool success = false;
  std::string message;
};

struct AmbiguousList {
  std::vector<MatchDetail> transactions;
  // Set, with no transactions, when the candidate search cannot run with the stored settings.
  std::optional<std::string> error;
};

// Held by every decision that writes links: runs, confirmations, dismissals, links and undos by hand.
std::mutex& matching_lock();

// One run over every outgoing movement in status "unmatched" or "no_candidate", in id order, with
// one commit at the end. A movement that fails keeps its status and adds "Txn <id>: <reason>"; a
// failed commit rolls everything back, adds "DB commit failed: <reason>" and marks the run
// `failed`. Never throws.
MatchRunStats run_matching(Session& s);

// Links the movement to the invoice as a manual match with confidence 1.0 and commits. Refuses (and
// changes nothing) when either is missing, when the invoice is already matched, when the movement
// was dismissed, and when it is already linked to an invoice: what a page shown before another
// decision may still ask for. The checks and the change are one transaction. Never throws.
MatchOutcome confirm_match(Session& s, std::int64_t txn_id, std::int64_t invoice_id);

// Sets the movement's status to "dismissed" and commits. Refuses (and changes nothing) when it is
// missing, already dismissed, or linked to an invoice (by a run or by hand): a dismissed movement
// never pays an invoice. The checks and the change are one transaction. Never throws.
MatchOutcome dismiss_transaction(Session& s, std::int64_t txn_id);

// Every movement in status "ambiguous", in id order, with its candidates searched now. Reads only.
// A setting that cannot be used fails the whole list (the `error` text); a database failure throws.
AmbiguousList get_ambiguous_transactions(Session& s);

// The matching settings as read at one moment. A setting that cannot be used keeps the reason
// instead of a value, and the step that needs it throws MatchingError with that reason.
class MatchSettings {
 public:
  static MatchSettings load(Session& s);

  const Decimal& amount_tolerance() const;
  std::int64_t date_window() const;
  double auto_threshold() const;
  double ambiguous_threshold() const;
  double score_gap() const;
  double w_date() const;
  double w_name() const;
  bool manual_only() const { return manual_only_; }

  template <typename T>
  struct Value {
    std::optional<T> value;
    std::string error;
    const T& get() const;
  };

 private:
  Value<Decimal> tolerance_;
  Value<std::int64_t> window_;
  Value<double> auto_threshold_;
  Value<double> ambiguous_threshold_;
  Value<double> gap_;
  Value<double> w_date_;
  Value<double> w_name_;
  bool manual_only_ = false;
};

// ---- Inner steps, exposed for tests. They throw MatchingError and let database errors through;
// the four operations above catch both.

// Rounds to 3 places: the double nearest to the 3-place decimal nearest to x's exact binary
// value, exact halves to the even last digit.
double round3(double x);

// The window of totals, in whole cents, that a payment of `amount` accepts: amount ± tolerance,
// both bounds included, worked out exactly (a tolerance finer than a cent narrows it to the cents
// inside). Bounds beyond any storable amount are clamped, which selects the same invoices.
struct CentsWindow {
  std::int64_t low = 0;
  std::int64_t high = 0;
};
CentsWindow amount_window(Money amount, const Decimal& tolerance);

// 1 − |d| ÷ window, not below 0, for d = bank date − invoice date in days; nothing (the invoice is
// excluded) when a date is absent or d lies outside −5 … window. Throws MatchingError when the
// window is 0 and d is within −5 … 0.
std::optional<double> _score_date(const std::optional<Date>& invoice_date, const std::optional<Date>& bank_date,
                                  std::int64_t window);
// token_sort_ratio of the trimmed, upper-cased texts ÷ 100; 0 when either is absent or blank.
double _score_name(const std::optional<std::string>& reason, const std::optional<std::string>& company_name);
// The candidates of one movement, best first (ties in invoice id order).
std::vector<MatchCandidate> _find_candidates(Session& s, const BankTransaction& txn);
std::vector<MatchCandidate> _find_candidates(const MatchSettings& settings, invoices::AmountWindowQuery& window,
                                             const BankTransaction& txn);
// Links without committing: the movement gets the invoice, the confidence and the status; the
// invoice becomes matched and validated and takes the bank date as payment date.
void _apply_match(Session& s, const BankTransaction& txn, std::int64_t invoice_id, double confidence,
                  std::string_view status);
MatchDetail _detail(const BankTransaction& txn, std::vector<MatchCandidate> candidates);

// The movement that pays an invoice, as the editor shows it: txn_id, bank_date, amount, reason,
// movement, match_status, match_confidence, import_batch; JSON null when no movement names it.
nlohmann::ordered_json payment_link_json(Session& s, const Invoice& invoice);

}  // namespace fenra
