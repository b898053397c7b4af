#pragma once
// The bank movements ledger: every movement with its reconciliation state and what it is linked
// to, filtered, sorted and paged by the database, with the count and the sums of the whole filter.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/bank_transaction.hpp"
#include "app/models/date.hpp"
#include "app/models/money.hpp"

namespace fenra {

class Session;

// A movement's state as the ledger names it. Waiting movements of money coming in are told
// apart, since matching runs never look at them.
enum class LedgerStatus : std::uint8_t {
  waiting,
  incoming,
  no_candidate,
  to_review,
  linked_auto,
  linked_manual,
  dismissed,
  other,  // a status the program does not write
};

// "Waiting", "Incoming", "No candidate", "To review", "Linked automatically", "Linked by you",
// "Dismissed"; "Unknown" for `other`.
std::string_view ledger_status_words(LedgerStatus status);
// The short name of the state in page markup and the status filter: "waiting", "incoming",
// "no_candidate", "to_review", "linked", "linked" (both links), "dismissed", "other".
std::string_view ledger_status_key(LedgerStatus status);

struct LedgerFilter {
  // As received, so the page can show them again.
  std::string status;     // "", "waiting", "no_candidate", "to_review", "linked", "dismissed", "incoming"
  std::string direction;  // "", "out", "in"
  std::string date_from;  // ISO 8601 or as the user writes dates; ignored unless it reads as a date
  std::string date_to;
  std::string amount_min;  // money as the user writes it ("1.234,56", "1,234.56 €"); on the absolute amount
  std::string amount_max;
  std::string q;  // trimmed; found in the reason, the movement type or the statement name, as plain text

  // What was read from them.
  std::optional<Date> from;
  std::optional<Date> to;
  std::optional<Money> min;
  std::optional<Money> max;
  bool min_unread = false;  // an amount bound was given but could not be read, so it is not applied
  bool max_unread = false;

  // Reads the parameters through `get` (empty text for a missing one), the amount bounds through
  // `read_amount` (the invoice side's lenient reader, as the user types money; nothing for text it
  // cannot read). What does not read is left out of the filter.
  using AmountReader = std::function<std::optional<Money>(const std::string&)>;
  static LedgerFilter from_params(const std::function<std::string(const std::string&)>& get,
                                  const AmountReader& read_amount);
  // Whether any filter applies.
  bool any() const;
};

// The sort keys of the ledger: "date" (bank date), "amount" (signed), "reason", "status". Gives the
// key itself when it is one of them, nothing otherwise.
std::optional<std::string> ledger_sort_key(const std::string& key);

struct LedgerTotals {
  std::int64_t count = 0;
  CentSum out_cents = 0;  // sum of the movements going out, negative or 0
  CentSum in_cents = 0;   // sum of the movements coming in
};

// An invoice a movement is linked to, and how much of its total the movement settles.
struct LedgerLink {
  std::int64_t invoice_id = 0;
  std::optional<std::int64_t> pdf_number;
  std::optional<std::string> company_name;
  std::optional<Money> invoice_total;
  std::optional<Money> allocated;  // nothing for a link made before payments had parts
  // Whether the movement settles only part of the invoice (or more than it), so the page names the amount.
  bool partial() const { return allocated && (!invoice_total || *allocated != *invoice_total); }
};

struct LedgerRow {
  BankTransaction txn;
  LedgerStatus status = LedgerStatus::other;
  std::vector<LedgerLink> links;  // by PDF number
  bool incoming() const { return txn.original_amount && txn.original_amount->cents() > 0; }
};

namespace bank_ledger {
// The two expressions the ledger filters and sorts by: the bank date, and the state as a rank in
// the order of LedgerStatus (both kinds of link one rank). The indexes of app/db/schema.cpp repeat them word for word,
// since SQLite uses an index on an expression only for that same expression.
const char* bank_date_sql();
const char* status_rank_sql();

// Count and sums over every movement the filter keeps. In a read transaction they are kept with
// the connection until the data changes (Session::memo), so paging through costs only the page.
LedgerTotals totals(Session& s, const LedgerFilter& f);
// One page in the given order (ties in id order, the same direction; the state sorts by bank date
// within each state), with each movement's links.
// `sort_key` must come from ledger_sort_key.
std::vector<LedgerRow> page(Session& s, const LedgerFilter& f, const std::string& sort_key, bool descending,
                            std::int64_t limit, std::int64_t offset);
// Whether there is any movement at all.
bool any_movement(Session& s);
}  // namespace bank_ledger

}  // namespace fenra
