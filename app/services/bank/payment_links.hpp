#pragma once
// Links between bank movements and the invoices they pay, as parts: which invoice a movement pays
// and how much of that invoice's total it settles. The matching engine makes links; the user makes,
// corrects and undoes them here. An invoice is matched while its parts cover its total; when its
// last part goes it gets back the state it had before its first payment.
//
// Threading: link_payments, unlink_payment and restore_transaction take the matching engine's lock
// and work in one write transaction each, like confirm_match: all of a group or none of it.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/date.hpp"
#include "app/models/money.hpp"
#include "app/services/bank/bank_matcher.hpp"

namespace fenra {

class Session;
struct Invoice;

// What a part rests on, as the pages show it.
inline constexpr std::string_view kBasisTotal = "total";
inline constexpr std::string_view kBasisNet = "net of withholding";
inline constexpr std::string_view kBasisDue = "amount due";
inline constexpr std::string_view kBasisRemaining = "remaining";
inline constexpr std::string_view kBasisGroup = "several invoices";
inline constexpr std::string_view kBasisInstalments = "instalments";
inline constexpr std::string_view kBasisPart = "part payment";
inline constexpr std::string_view kBasisDifference = "settled with a difference";

struct LinkRequest {
  std::vector<std::int64_t> txn_ids;
  std::vector<std::int64_t> invoice_ids;
  // The payments settle the invoices in full even when the amounts differ (a bank fee, a
  // withholding). Nothing: settle when the amounts agree within the tolerance or the payment is
  // larger, else a part payment.
  std::optional<bool> settle;
  // What the link rests on when the user confirms a suggestion; worked out from the amounts when
  // absent.
  std::optional<std::string> basis;
};

// One movement with one or several invoices, or several movements with one invoice, linked as
// confirmed by the user ("manual", confidence 1.0). Refuses, changing nothing, when a movement is
// already linked or an invoice already settled, when their directions differ (payments pay invoices,
// refunds credit notes), or when a part payment would leave an invoice with nothing. Never throws.
MatchOutcome link_payments(Session& s, const LinkRequest& request);

// Undoes the link of a linked movement: its parts go, it waits again ("unmatched"), and each invoice
// it paid gets back its state before its first payment unless other payments still cover part of
// it. The pairs are remembered so that a run does not make the same link again. Never throws.
MatchOutcome unlink_payment(Session& s, std::int64_t txn_id);

// A dismissed movement waits again. Never throws.
MatchOutcome restore_transaction(Session& s, std::int64_t txn_id);

// ---- Writes shared with the engine and the invoice deletion. None of them commits.
namespace payment_parts {
// Records that the movement settles `amount` of the invoice's total, keeping the invoice's state
// before its first part.
void add(Session& s, std::int64_t txn_id, std::int64_t invoice_id, Money amount, std::string_view basis);
// Works out the invoice's reconciliation state, payment date and validated flag from its parts.
void refresh_invoice(Session& s, std::int64_t invoice_id);
// The part of the invoice's total that its payments settle so far (0 when none).
Money allocated(Session& s, std::int64_t invoice_id);
// Takes every part that pays this invoice off its movements, before the invoice is deleted: a
// movement left with no part waits again; one that still pays other invoices stays linked to
// them. Gives the movements that were linked to it.
std::vector<std::int64_t> release_invoice(Session& s, std::int64_t invoice_id);
}  // namespace payment_parts

// ---- Reads for the pages. They commit nothing and write nothing.

// Invoices not yet settled that a movement could pay, for linking by hand. `q` matches the company,
// invoice number, VAT number, PDF number, or an amount (total, open part or net) typed as the user
// writes it; with a movement, only invoices of its direction, closest amount and date first.
nlohmann::ordered_json open_invoices_json(Session& s, const std::string& q, std::optional<std::int64_t> txn_id,
                                          int limit);
// Movements that can still be linked to the invoice (not linked, dismissed ones included), of its
// direction, the amount closest to its open part first.
nlohmann::ordered_json open_movements_json(Session& s, std::int64_t invoice_id, const std::string& q, int limit);
// The payments of an invoice as the editor lists them.
nlohmann::ordered_json invoice_payments_json(Session& s, const Invoice& invoice);
// The dismissed movements, in id order.
nlohmann::ordered_json dismissed_json(Session& s);
// The invoices a linked movement pays, with the part of each: for the run's report.
nlohmann::ordered_json linked_invoices_json(Session& s, std::int64_t txn_id);

}  // namespace fenra
