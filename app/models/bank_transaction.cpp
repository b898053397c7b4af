/*
 * Reads and writes bank movements: single rows, the lists that matching works through, the links
 * it sets, and whole imports. Rows are read through one select list and from_row, and written
 * through bind_fields, so column order is the agreement that holds these parts together. Bulk work
 * goes through MatchWriter and ImportBatch, which keep their statements prepared and reset them
 * before each use. Nothing here commits, so several changes can land in one transaction of the
 * session.
 */
#include "app/models/bank_transaction.hpp"

#include "app/db/database.hpp"
#include "app/models/column_io.hpp"

namespace fenra {

const std::string& bank_transaction_select_list() {
  // Built on the first call and then shared. The order is the one from_row reads by index, and the
  // ledger's page query relies on it as well.
  static const std::string kList =
      "id, value_date, transaction_date, reason, movement_type, amount, original_amount, currency, comments, "
      "import_batch, source_row, matched_invoice_id, match_confidence, match_status, created_at";
  return kList;
}

std::string BankTransaction::debug_text() const {
  return "<BankTxn " + (value_date ? value_date->iso() : std::string("None")) + " " + amount.to_string() + " " +
         reason.value_or("None") + ">";
}

namespace bank_transactions {

using namespace column_io;

// The statement must stand on a row and select bank_transaction_select_list() from its first
// column on; the indexes 0 to 14 follow that list.
BankTransaction from_row(SQLite::Statement& r) {
  BankTransaction t;
  t.id = r.getColumn(0).getInt64();
  t.value_date = date(r.getColumn(1));
  t.transaction_date = date(r.getColumn(2));
  t.reason = text(r.getColumn(3));
  t.movement_type = text(r.getColumn(4));
  // The amount is not optional in the struct, so a NULL becomes a default Money, while
  // original_amount below keeps the difference between absent and zero.
  t.amount = money(r.getColumn(5)).value_or(Money());
  t.original_amount = money(r.getColumn(6));
  t.currency = text(r.getColumn(7));
  t.comments = text(r.getColumn(8));
  t.import_batch = text(r.getColumn(9));
  t.source_row = integer(r.getColumn(10));
  t.matched_invoice_id = integer(r.getColumn(11));
  t.match_confidence = fraction(r.getColumn(12));
  t.match_status = text(r.getColumn(13));
  t.created_at = r.getColumn(14).getString();
  return t;
}

std::optional<BankTransaction> get(Session& s, std::int64_t id) {
  SQLite::Statement st(s.read(), "SELECT " + bank_transaction_select_list() + " FROM bank_transactions WHERE id = ?");
  st.bind(1, static_cast<std::int64_t>(id));
  if (!st.executeStep()) return std::nullopt;
  return from_row(st);
}

namespace {
// Binds parameters 1 to 13, which insert and update have in the same order. Parameter 14 is left
// to the caller, since it is the creation time in an insert and the id in an update.
void bind_fields(SQLite::Statement& st, const BankTransaction& t) {
  column_io::bind(st, 1, t.value_date);
  column_io::bind(st, 2, t.transaction_date);
  column_io::bind(st, 3, t.reason);
  column_io::bind(st, 4, t.movement_type);
  column_io::bind(st, 5, std::optional<Money>(t.amount));
  column_io::bind(st, 6, t.original_amount);
  column_io::bind(st, 7, t.currency);
  column_io::bind(st, 8, t.comments);
  column_io::bind(st, 9, t.import_batch);
  column_io::bind(st, 10, t.source_row);
  column_io::bind(st, 11, t.matched_invoice_id);
  column_io::bind(st, 12, t.match_confidence);
  column_io::bind(st, 13, t.match_status);
}
}  // namespace

// Used for single inserts and by ImportBatch. The first 13 columns must keep the order of
// bind_fields.
constexpr const char* kInsert =
    "INSERT INTO bank_transactions (value_date, transaction_date, reason, movement_type, amount, "
    "original_amount, currency, comments, import_batch, source_row, matched_invoice_id, "
    "match_confidence, match_status, created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

void insert(Session& s, BankTransaction& t) {
  SQLite::Statement st(s.write(), kInsert);
  bind_fields(st, t);
  // The creation time is always set anew, even if the caller's object already had one.
  t.created_at = utc_timestamp_now();
  st.bind(14, t.created_at);
  st.exec();
  t.id = s.write().getLastInsertRowid();
}

// Writes all the fields but the creation time, so `t` should be a complete row: a field left empty
// in it overwrites the stored value.
void update(Session& s, const BankTransaction& t) {
  SQLite::Statement st(s.write(),
                       "UPDATE bank_transactions SET value_date=?, transaction_date=?, reason=?, movement_type=?, "
                       "amount=?, original_amount=?, currency=?, comments=?, import_batch=?, source_row=?, "
                       "matched_invoice_id=?, match_confidence=?, match_status=? WHERE id=?");
  bind_fields(st, t);
  st.bind(14, static_cast<std::int64_t>(t.id));
  st.exec();
}

// ---- Reconciliation

ReconciliationCounts reconciliation_counts(Session& s) {
  // One pass over the status index instead of five counts.
  SQLite::Statement st(s.read(), "SELECT match_status, COUNT(*) FROM bank_transactions GROUP BY match_status");
  ReconciliationCounts c;
  while (st.executeStep()) {
    const std::int64_t n = st.getColumn(1).getInt64();
    // The total is raised before the status is looked at, so movements with a NULL or unknown
    // status count in it and nowhere else. With 5 unmatched, 3 auto, 2 manual and 1 NULL the total
    // is 11, matched is 5 and unmatched 5.
    c.bank_count += n;
    if (st.getColumn(0).isNull()) continue;
    const std::string status = st.getColumn(0).getString();
    if (status == "unmatched")
      c.bank_unmatched += n;
    else if (status == "auto" || status == "manual")
      c.bank_matched += n;
    else if (status == "ambiguous")
      c.bank_ambiguous += n;
    else if (status == "no_candidate")
      c.bank_no_cand += n;
    else if (status == "dismissed")
      c.bank_dismissed += n;
  }
  return c;
}

namespace {
// Expects a statement with its parameters already bound and the shared select list, and runs it to
// the end.
std::vector<BankTransaction> select_all(SQLite::Statement& st) {
  std::vector<BankTransaction> out;
  while (st.executeStep()) out.push_back(from_row(st));
  return out;
}
}  // namespace

// Only money going out: a zero or missing original amount satisfies neither this condition nor the
// one for refunds. Movements without a candidate are included, so a later run tries them again.
std::vector<BankTransaction> awaiting_matching(Session& s) {
  SQLite::Statement st(s.read(), "SELECT " + bank_transaction_select_list() +
                                     " FROM bank_transactions WHERE match_status IN ('unmatched', 'no_candidate') "
                                     "AND original_amount < 0 ORDER BY id");
  return select_all(st);
}

std::vector<BankTransaction> refunds_awaiting_matching(Session& s) {
  // Refunds can only pay credit notes: without any, there is nothing to look at.
  SQLite::Statement any(s.read(), "SELECT EXISTS (SELECT 1 FROM invoices WHERE total_amount < 0)");
  // Returns before the larger query is even prepared when no invoice has a negative total.
  if (!any.executeStep() || any.getColumn(0).getInt64() == 0) return {};
  SQLite::Statement st(s.read(), "SELECT " + bank_transaction_select_list() +
                                     " FROM bank_transactions WHERE match_status IN ('unmatched', 'no_candidate') "
                                     "AND original_amount > 0 ORDER BY id");
  return select_all(st);
}

// A NULL status cannot be asked for, because = never matches NULL.
std::vector<BankTransaction> with_status(Session& s, std::string_view status) {
  SQLite::Statement st(s.read(), "SELECT " + bank_transaction_select_list() +
                                     " FROM bank_transactions WHERE match_status = ? ORDER BY id");
  st.bind(1, std::string(status));
  return select_all(st);
}

namespace {
// Both the single calls and MatchWriter use these texts through the same two helpers, so the two
// ways of writing cannot drift apart.
constexpr const char* kSetMatchSql =
    "UPDATE bank_transactions SET matched_invoice_id = ?, match_confidence = ?, match_status = ? WHERE id = ?";
constexpr const char* kSetStatusSql = "UPDATE bank_transactions SET match_status = ? WHERE id = ?";

void run_set_match(SQLite::Statement& st, std::int64_t id, std::int64_t invoice_id, double confidence,
                   std::string_view status) {
  // SQLite refuses new bindings on a statement that has run and was not reset, so the reset has to
  // come first when MatchWriter uses it again.
  st.tryReset();  // reset() would throw again the error of a failed earlier use
  st.bind(1, static_cast<std::int64_t>(invoice_id));
  st.bind(2, confidence);
  st.bind(3, std::string(status));
  st.bind(4, static_cast<std::int64_t>(id));
  st.exec();
}

// Only the status changes; the matched invoice and the confidence keep their stored values.
void run_set_status(SQLite::Statement& st, std::int64_t id, std::string_view status) {
  st.tryReset();
  st.bind(1, std::string(status));
  st.bind(2, static_cast<std::int64_t>(id));
  st.exec();
}
}  // namespace

// Prepares its statement on each call, which is fine for one movement; for many, MatchWriter
// prepares it once.
void set_match(Session& s, std::int64_t id, std::int64_t invoice_id, double confidence, std::string_view status) {
  SQLite::Statement st(s.write(), kSetMatchSql);
  run_set_match(st, id, invoice_id, confidence, status);
}

void set_status(Session& s, std::int64_t id, std::string_view status) {
  SQLite::Statement st(s.write(), kSetStatusSql);
  run_set_status(st, id, status);
}

// Both statements belong to the session's write connection, so the writer must not outlive it.
MatchWriter::MatchWriter(Session& s) : match_(s.write(), kSetMatchSql), status_(s.write(), kSetStatusSql) {}

void MatchWriter::set_match(std::int64_t id, std::int64_t invoice_id, double confidence, std::string_view status) {
  run_set_match(match_, id, invoice_id, confidence, status);
}

void MatchWriter::set_status(std::int64_t id, std::string_view status) {
  run_set_status(status_, id, status);
}

// The lookups compare with IS, because = is never true for NULL and a movement without a reason
// would not be recognised again. They run on the write side like the insert, so they also see rows
// of this import that are not yet committed. The highest id is taken here, before this object
// inserts anything, and is 0 for an empty table.
ImportBatch::ImportBatch(Session& s)
    : session_(s),
      find_dated_(s.write(),
                  "SELECT id FROM bank_transactions WHERE value_date IS ?1 AND original_amount IS ?2 AND "
                  "reason IS ?3 LIMIT 1"),
      find_undated_(s.write(),
                    "SELECT id FROM bank_transactions WHERE value_date IS NULL AND original_amount IS ?1 AND "
                    "reason IS ?2 AND transaction_date IS ?3 LIMIT 1"),
      insert_(s.write(), kInsert),
      last_id_before_(s.write().execAndGet("SELECT COALESCE(MAX(id), 0) FROM bank_transactions").getInt64()) {}

// With a value date, a duplicate has the same value date, amount and reason, and the transaction
// date plays no part. Without one, the stored row must lack it too, and the transaction date is
// compared instead. Returns the id of one such row, or nothing.
std::optional<std::int64_t> ImportBatch::find_duplicate(const std::optional<Date>& value_date,
                                                        const std::optional<Money>& original_amount,
                                                        const std::optional<std::string>& reason,
                                                        const std::optional<Date>& transaction_date) {
  // Two statements, so that the common case (a value date) never reads the table itself.
  SQLite::Statement& find = value_date ? find_dated_ : find_undated_;
  find.tryReset();  // reset() would throw again the error of a failed earlier use
  // The counter follows the chosen statement: value date, amount, reason are 1, 2, 3 in the dated
  // one, and amount, reason, transaction date are 1, 2, 3 in the undated one.
  int i = 1;
  if (value_date) column_io::bind(find, i++, value_date);
  column_io::bind(find, i++, original_amount);
  column_io::bind(find, i++, reason);
  if (!value_date) column_io::bind(find, i++, transaction_date);
  if (!find.executeStep()) return std::nullopt;
  return find.getColumn(0).getInt64();
}

// Does not look for duplicates itself; the caller asks find_duplicate first. A row inserted here
// is found by later lookups, so a second identical line in the same statement counts as a
// duplicate.
void ImportBatch::insert(BankTransaction& t) {
  insert_.tryReset();
  bind_fields(insert_, t);
  t.created_at = utc_timestamp_now();
  insert_.bind(14, t.created_at);
  insert_.exec();
  t.id = session_.write().getLastInsertRowid();
}

bool batch_exists(Session& s, const std::string& import_batch) {
  SQLite::Statement st(s.read(), "SELECT 1 FROM bank_transactions WHERE import_batch = ? LIMIT 1");
  st.bind(1, import_batch);
  return st.executeStep();
}

std::vector<BatchSummary> batch_summaries(Session& s) {
  // IS NOT NULL gives 1 or 0, so its SUM counts the linked movements: matched invoices 4, NULL, 9
  // give 2. Sorting by the highest id puts the batch with the newest row first. The dates stay
  // empty when no movement of the batch has one.
  SQLite::Statement st(s.read(),
                       "SELECT import_batch, COUNT(*), SUM(matched_invoice_id IS NOT NULL), "
                       "MIN(COALESCE(value_date, transaction_date)), MAX(COALESCE(value_date, transaction_date)), "
                       "MIN(created_at) FROM bank_transactions WHERE import_batch IS NOT NULL "
                       "GROUP BY import_batch ORDER BY MAX(id) DESC");
  std::vector<BatchSummary> out;
  while (st.executeStep()) {
    BatchSummary b;
    b.import_batch = st.getColumn(0).getString();
    b.movements = st.getColumn(1).getInt64();
    b.linked = st.getColumn(2).getInt64();
    b.first_date = date(st.getColumn(3));
    b.last_date = date(st.getColumn(4));
    b.imported_at = st.getColumn(5).getString();
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<LinkedMovement> linked_in_batch(Session& s, const std::string& import_batch) {
  // The LEFT JOIN keeps a movement whose invoice row is gone; it is then listed without a PDF
  // number.
  SQLite::Statement st(s.read(),
                       "SELECT t.id, i.pdf_number FROM bank_transactions t LEFT JOIN invoices i "
                       "ON i.id = t.matched_invoice_id WHERE t.import_batch = ? AND t.matched_invoice_id IS NOT NULL "
                       "ORDER BY t.id");
  st.bind(1, import_batch);
  std::vector<LinkedMovement> out;
  while (st.executeStep()) out.push_back({st.getColumn(0).getInt64(), integer(st.getColumn(1))});
  return out;
}

// Deletes linked movements as well and returns how many rows went, 0 for an unknown batch. Whoever
// needs to know the links must call linked_in_batch beforehand.
std::int64_t delete_batch(Session& s, const std::string& import_batch) {
  SQLite::Statement st(s.write(), "DELETE FROM bank_transactions WHERE import_batch = ?");
  st.bind(1, import_batch);
  return st.exec();
}

}  // namespace bank_transactions
}  // namespace fenra
