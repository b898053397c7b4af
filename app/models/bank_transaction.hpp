#pragma once
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/date.hpp"
#include "app/models/money.hpp"

namespace fenra {

class Session;

struct BankTransaction {
  std::int64_t id = 0;
  std::optional<Date> value_date;
  std::optional<Date> transaction_date;
  std::optional<std::string> reason;
  std::optional<std::string> movement_type;
  Money amount;
  std::optional<Money> original_amount;
  std::optional<std::string> currency = std::string("EUR");
  std::optional<std::string> comments;
  std::optional<std::string> import_batch;
  std::optional<std::int64_t> source_row;
  std::optional<std::int64_t> matched_invoice_id;
  std::optional<double> match_confidence;
  std::optional<std::string> match_status = std::string("unmatched");
  std::string created_at;

  // The value date, or the transaction date when there is none.
  std::optional<Date> bank_date() const { return value_date ? value_date : transaction_date; }
  // "<BankTxn {value_date} {amount} {reason}>"
  std::string debug_text() const;
};

const std::string& bank_transaction_select_list();

namespace bank_transactions {
BankTransaction from_row(SQLite::Statement& row);
std::optional<BankTransaction> get(Session& s, std::int64_t id);
void insert(Session& s, BankTransaction& txn);  // sets id and created_at
void update(Session& s, const BankTransaction& txn);

// The statements of a statement import, prepared once on the session's writing connection: the
// duplicate check and the insert. The check sees every movement the session has written,
// committed or not, and is served by the index of uq_bank_txn_dedup.
class ImportBatch {
 public:
  explicit ImportBatch(Session& s);
  // The id of a stored movement with this value date, signed amount and reason; two absent
  // values count as equal. Without a value date the transaction date must be the same too, so that
  // lines of different days that only have a booking date are not taken for one another. Nothing
  // when there is none.
  std::optional<std::int64_t> find_duplicate(const std::optional<Date>& value_date,
                                             const std::optional<Money>& original_amount,
                                             const std::optional<std::string>& reason,
                                             const std::optional<Date>& transaction_date);
  // Whether the movement was stored through this batch (ids only grow while the write lock is held).
  bool stored_here(std::int64_t id) const { return id > last_id_before_; }
  void insert(BankTransaction& txn);  // sets id and created_at

 private:
  Session& session_;
  SQLite::Statement find_dated_;  // answered from the index alone
  SQLite::Statement find_undated_;
  SQLite::Statement insert_;
  std::int64_t last_id_before_ = 0;
};

// ---- Imported statements: the movements that one upload stored share its `import_batch`.

// Whether any movement was stored under this statement name.
bool batch_exists(Session& s, const std::string& import_batch);

// One imported statement as its movements show it.
struct BatchSummary {
  std::string import_batch;
  std::int64_t movements = 0;
  std::int64_t linked = 0;         // movements linked to an invoice
  std::optional<Date> first_date;  // the earliest and latest bank date (value date, else booking date)
  std::optional<Date> last_date;
  std::string imported_at;  // when its first movement was stored (UTC)
};
// Every statement that has movements, the latest import first. Movements without a statement
// name belong to none.
std::vector<BatchSummary> batch_summaries(Session& s);

// A movement of the statement that is linked to an invoice: its id and the invoice's PDF number.
struct LinkedMovement {
  std::int64_t txn_id = 0;
  std::optional<std::int64_t> pdf_number;
};
std::vector<LinkedMovement> linked_in_batch(Session& s, const std::string& import_batch);

// Deletes every movement of the statement and gives how many there were. Does not commit.
std::int64_t delete_batch(Session& s, const std::string& import_batch);
}  // namespace bank_transactions

// ---- Reconciliation: the counts of the import page and the matching engine's reads and writes.

// How many movements are in each reconciliation state, counted by the database at the time of the
// call. Dismissed movements (and any without a status) count in `bank_count` only.
struct ReconciliationCounts {
  std::int64_t bank_count = 0;
  std::int64_t bank_unmatched = 0;
  std::int64_t bank_matched = 0;  // "auto" or "manual"
  std::int64_t bank_ambiguous = 0;
  std::int64_t bank_no_cand = 0;
  std::int64_t bank_dismissed = 0;  // beyond the five: shown so that dismissed movements are not lost from view
};

namespace bank_transactions {
ReconciliationCounts reconciliation_counts(Session& s);
// The movements a matching run examines: status "unmatched" or "no_candidate" and money going out
// (signed amount below 0), in id order.
std::vector<BankTransaction> awaiting_matching(Session& s);
// Money coming in that could be the refund of a credit note: status "unmatched" or "no_candidate",
// signed amount above 0, in id order; none when no invoice has a negative total.
std::vector<BankTransaction> refunds_awaiting_matching(Session& s);
// The movements in one status, in id order.
std::vector<BankTransaction> with_status(Session& s, std::string_view status);
// Links the movement to an invoice; touches only the three match columns. Does not commit.
void set_match(Session& s, std::int64_t id, std::int64_t invoice_id, double confidence, std::string_view status);
// Changes the status alone: the link and the confidence stay. Does not commit.
void set_status(Session& s, std::int64_t id, std::string_view status);

// The same two writes prepared once on the session's connection, for a run that makes thousands.
class MatchWriter {
 public:
  explicit MatchWriter(Session& s);
  void set_match(std::int64_t id, std::int64_t invoice_id, double confidence, std::string_view status);
  void set_status(std::int64_t id, std::string_view status);

 private:
  SQLite::Statement match_;
  SQLite::Statement status_;
};
}  // namespace bank_transactions

}  // namespace fenra
