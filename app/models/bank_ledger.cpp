/*
 * Turns a ledger filter into SQL and reads bank movements with it, as sums over the whole filter
 * or as one page of rows. Request parameters are parsed into a LedgerFilter, build_where makes the
 * condition and its bound texts, and both totals and page run with that same condition, so the
 * count and the rows agree. The reconciliation state is worked out twice, as a rank in SQL for
 * filtering and sorting and as an enum in C++ for the rows shown, and the two must stay in step.
 */
#include "app/models/bank_ledger.hpp"

#include <SQLiteCpp/Statement.h>

#include <unordered_map>

#include "app/db/database.hpp"
#include "app/models/column_io.hpp"
#include "app/models/user_formats.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace {

// The value date wins and the transaction date stands in where it is NULL. With both missing the
// result is NULL, so a filter with a date bound drops the movement.
constexpr const char* kBankDate = "COALESCE(value_date, transaction_date)";
// Both kinds of link share one rank, so that the linked movements are one stretch of the index in
// bank-date order: the "linked" filter then reads its page without sorting every link.
constexpr const char* kStatusRank =
    "(CASE match_status WHEN 'unmatched' THEN (CASE WHEN original_amount > 0 THEN 1 ELSE 0 END) "
    "WHEN 'no_candidate' THEN 2 WHEN 'ambiguous' THEN 3 WHEN 'auto' THEN 4 WHEN 'manual' THEN 4 "
    "WHEN 'dismissed' THEN 5 ELSE 6 END)";

// The C++ counterpart of kStatusRank, for a row already read: a state added to one must be added
// to the other. It only differs in telling automatic and manual links apart. A NULL status becomes
// empty text and ends as `other`, just as it falls to ELSE 6 in SQL.
LedgerStatus status_of(const BankTransaction& t) {
  const std::string status = t.match_status.value_or("");
  if (status == "unmatched") {
    // A missing or zero amount counts as waiting. The SQL agrees: NULL > 0 is not true, so its
    // inner CASE gives 0.
    return t.original_amount && t.original_amount->cents() > 0 ? LedgerStatus::incoming : LedgerStatus::waiting;
  }
  if (status == "no_candidate") return LedgerStatus::no_candidate;
  if (status == "ambiguous") return LedgerStatus::to_review;
  if (status == "auto") return LedgerStatus::linked_auto;
  if (status == "manual") return LedgerStatus::linked_manual;
  if (status == "dismissed") return LedgerStatus::dismissed;
  return LedgerStatus::other;
}

// A condition and the texts it refers to, which have to travel together. `sql` is empty when
// nothing is filtered, so it can be appended to a FROM clause as it is.
struct Where {
  std::string sql;
  std::vector<std::string> texts;  // bound as ?1, ?2, ...
};

Where build_where(const LedgerFilter& f) {
  Where w;
  std::vector<std::string> conds;
  // Stores the text first and then names its place, so the first call returns "?1" and the second
  // "?2". The user's text thus reaches SQLite as a bound value and never as part of the statement.
  auto text_param = [&w](std::string value) {
    w.texts.push_back(std::move(value));
    return "?" + std::to_string(w.texts.size());
  };
  // A status not listed here, "other" included, adds no condition, so it filters nothing.
  if (f.status == "waiting")
    conds.push_back(std::string(kStatusRank) + " = 0");
  else if (f.status == "incoming")
    conds.push_back(std::string(kStatusRank) + " = 1");
  else if (f.status == "no_candidate")
    conds.push_back(std::string(kStatusRank) + " = 2");
  else if (f.status == "to_review")
    conds.push_back(std::string(kStatusRank) + " = 3");
  else if (f.status == "linked")
    conds.push_back(std::string(kStatusRank) + " = 4");
  else if (f.status == "dismissed")
    conds.push_back(std::string(kStatusRank) + " = 5");
  // A movement of exactly zero, or without an original amount, is in neither direction.
  if (f.direction == "out")
    conds.emplace_back("original_amount < 0");
  else if (f.direction == "in")
    conds.emplace_back("original_amount > 0");
  if (f.from) conds.push_back(std::string(kBankDate) + " >= " + text_param(f.from->iso()));
  if (f.to) conds.push_back(std::string(kBankDate) + " <= " + text_param(f.to->iso()));
  // Whole cents written into the statement: they are numbers the program made, never the user's text.
  if (f.min) conds.push_back("amount >= " + std::to_string(f.min->cents()));
  // Both amount bounds are inclusive: a maximum of 1250 cents still keeps a movement of exactly
  // 1250.
  if (f.max) conds.push_back("amount <= " + std::to_string(f.max->cents()));
  // Plain text, "%" and "_" included: people look for "50%" or "REF_123" in a bank's descriptions.
  if (!f.q.empty()) conds.push_back("contains_ci(" + text_param(f.q) + ", reason, movement_type, import_batch)");
  // The first condition opens with WHERE and the later ones with AND: waiting and "out" together
  // give " WHERE (CASE ...) = 0 AND original_amount < 0".
  for (const auto& c : conds) w.sql += (w.sql.empty() ? " WHERE " : " AND ") + c;
  return w;
}

void bind_all(SQLite::Statement& st, const Where& w) {
  // SQLite numbers parameters from 1 and the vector counts from 0, so texts[0] goes to ?1.
  for (std::size_t i = 0; i < w.texts.size(); ++i) st.bind(static_cast<int>(i + 1), w.texts[i]);
}

// The ORDER BY terms before the id. Within one state, the newest (or oldest) first.
std::string order_terms(const std::string& key, const char* dir) {
  // `dir` carries its own leading space (" ASC" or " DESC"). The key is only compared, never
  // copied into the SQL, and one that matches nothing here sorts by bank date.
  if (key == "amount") return std::string("original_amount") + dir;
  if (key == "reason") return std::string("reason") + dir;
  if (key == "status") return std::string(kStatusRank) + dir + ", " + kBankDate + dir;
  return kBankDate + std::string(dir);
}

}  // namespace

std::string_view ledger_status_words(LedgerStatus status) {
  // There is no default label, so a compiler can warn when a new state has no words here.
  switch (status) {
    case LedgerStatus::waiting:
      return "Waiting";
    case LedgerStatus::incoming:
      return "Incoming";
    case LedgerStatus::no_candidate:
      return "No candidate";
    case LedgerStatus::to_review:
      return "To review";
    case LedgerStatus::linked_auto:
      return "Linked automatically";
    case LedgerStatus::linked_manual:
      return "Linked by you";
    case LedgerStatus::dismissed:
      return "Dismissed";
    case LedgerStatus::other:
      break;
  }
  return "Unknown";
}

// Apart from "other", these are the same words build_where compares the status filter with;
// changing one here means changing it there.
std::string_view ledger_status_key(LedgerStatus status) {
  switch (status) {
    case LedgerStatus::waiting:
      return "waiting";
    case LedgerStatus::incoming:
      return "incoming";
    case LedgerStatus::no_candidate:
      return "no_candidate";
    case LedgerStatus::to_review:
      return "to_review";
    case LedgerStatus::linked_auto:
    case LedgerStatus::linked_manual:
      return "linked";
    case LedgerStatus::dismissed:
      return "dismissed";
    case LedgerStatus::other:
      break;
  }
  return "other";
}

LedgerFilter LedgerFilter::from_params(const std::function<std::string(const std::string&)>& get,
                                       const AmountReader& read_amount) {
  LedgerFilter f;
  f.status = get("status");
  f.direction = get("direction");
  f.date_from = get("date_from");
  f.date_to = get("date_to");
  f.amount_min = get("amount_min");
  f.amount_max = get("amount_max");
  f.q = trim(get("q"));
  if (!f.date_from.empty()) f.from = read_typed_date(f.date_from);
  if (!f.date_to.empty()) f.to = read_typed_date(f.date_to);
  // An amount's sign plays no part: the filter is on the size of the movement.
  auto bound = [&read_amount](const std::string& text, bool& unread) -> std::optional<Money> {
    // An empty or blank bound means no bound and is not reported as unread; only text that was
    // given and failed to parse sets the flag.
    if (trim(text).empty()) return std::nullopt;
    if (const auto m = read_amount(text)) return m->abs();
    unread = true;
    return std::nullopt;
  };
  f.min = bound(f.amount_min, f.min_unread);
  f.max = bound(f.amount_max, f.max_unread);
  return f;
}

// Looks at the texts as received, so a parameter counts here even when no value could be read from
// it.
bool LedgerFilter::any() const {
  return !status.empty() || !direction.empty() || !date_from.empty() || !date_to.empty() || !amount_min.empty() ||
         !amount_max.empty() || !q.empty();
}

std::optional<std::string> ledger_sort_key(const std::string& key) {
  if (key == "date" || key == "amount" || key == "reason" || key == "status") return key;
  return std::nullopt;
}

namespace bank_ledger {

const char* bank_date_sql() {
  return kBankDate;
}
const char* status_rank_sql() {
  return kStatusRank;
}

LedgerTotals totals(Session& s, const LedgerFilter& f) {
  const Where w = build_where(f);
  // The condition's text already contains the amount bounds, but for bound texts only their
  // placeholders, so the values are added. The zero byte between them keeps "ab", "c" apart from
  // "a", "bc", which would otherwise share an entry.
  std::string key = "ledger_totals" + w.sql;
  for (const auto& b : w.texts) key += '\0' + b;
  SnapshotMemo* memo = s.memo();
  if (memo) {
    if (const auto* known = memo->find<LedgerTotals>(key)) return *known;
  }
  // Each sum split at 10^9 cents, as the dashboard's: a part's sum stays within 64 bits for
  // billions of movements, and the two join exactly in 128 bits.
  SQLite::Statement st(s.read(),
                       "SELECT COUNT(*), "
                       "COALESCE(SUM(CASE WHEN original_amount < 0 THEN original_amount / 1000000000 END), 0), "
                       "COALESCE(SUM(CASE WHEN original_amount < 0 THEN original_amount % 1000000000 END), 0), "
                       "COALESCE(SUM(CASE WHEN original_amount > 0 THEN original_amount / 1000000000 END), 0), "
                       "COALESCE(SUM(CASE WHEN original_amount > 0 THEN original_amount % 1000000000 END), 0) "
                       "FROM bank_transactions" +
                           w.sql);
  bind_all(st, w);
  LedgerTotals t;
  if (st.executeStep()) {
    t.count = st.getColumn(0).getInt64();
    // SQLite division truncates towards zero and the remainder keeps the sign. A single movement
    // of -2500000007 cents gives -2 and -500000007, and -2 * 1000000000 - 500000007 is the amount
    // again. The cast comes before the multiplication so that the product is already formed in the
    // wide type.
    t.out_cents = CentSum(st.getColumn(1).getInt64()) * 1000000000 + st.getColumn(2).getInt64();
    t.in_cents = CentSum(st.getColumn(3).getInt64()) * 1000000000 + st.getColumn(4).getInt64();
  }
  if (memo) memo->put(key, t);
  return t;
}

std::vector<LedgerRow> page(Session& s, const LedgerFilter& f, const std::string& sort_key, bool descending,
                            std::int64_t limit, std::int64_t offset) {
  const Where w = build_where(f);
  const char* dir = descending ? " DESC" : " ASC";
  // Ids first, from the narrow indexes, then the rows of just this page; the id breaks ties, so a
  // movement never shows on two pages or on none.
  SQLite::Statement ids(s.read(), "SELECT id FROM bank_transactions" + w.sql + " ORDER BY " +
                                      order_terms(sort_key, dir) + ", id" + dir + " LIMIT " + std::to_string(limit) +
                                      " OFFSET " + std::to_string(offset));
  bind_all(ids, w);
  std::vector<std::int64_t> order;
  while (ids.executeStep()) order.push_back(ids.getColumn(0).getInt64());
  // A filter without hits or an offset past the end stops here, before two queries that could find
  // nothing.
  if (order.empty()) return {};
  std::string list;
  // Ids 7, 3 and 12 become "7,3,12". They are integers read from the table, so they can stand in
  // the statements below without being bound.
  for (std::int64_t id : order) list += (list.empty() ? "" : ",") + std::to_string(id);

  // IN returns rows in no promised order, so they are gathered by id here, given their links, and
  // put back into the order of `order` at the end.
  std::unordered_map<std::int64_t, LedgerRow> by_id;
  SQLite::Statement rows(
      s.read(), "SELECT " + bank_transaction_select_list() + " FROM bank_transactions WHERE id IN (" + list + ")");
  while (rows.executeStep()) {
    LedgerRow row;
    row.txn = bank_transactions::from_row(rows);
    row.status = status_of(row.txn);
    by_id.emplace(row.txn.id, std::move(row));
  }

  // What each movement pays: its allocations, or for a link older than allocations the invoice
  // it names.
  SQLite::Statement links(
      s.read(),
      "SELECT a.txn_id, i.id, i.pdf_number, i.company_name, i.total_amount, a.amount "
      "FROM payment_allocations a JOIN invoices i ON i.id = a.invoice_id WHERE a.txn_id IN (" +
          list +
          ") UNION ALL "
          "SELECT t.id, i.id, i.pdf_number, i.company_name, i.total_amount, NULL "
          "FROM bank_transactions t JOIN invoices i ON i.id = t.matched_invoice_id WHERE t.id IN (" +
          list +
          ") AND t.match_status IN ('auto', 'manual') "
          "AND NOT EXISTS (SELECT 1 FROM payment_allocations a WHERE a.txn_id = t.id) "
          "ORDER BY 1, 3, 2");
  // The second half of the union skips movements that have allocations; otherwise such a movement
  // would list its matched invoice twice. ORDER BY 1, 3, 2 means movement, PDF number, invoice id,
  // so appending keeps each movement's links sorted. Invoices without a PDF number come first, as
  // SQLite sorts NULL lowest.
  while (links.executeStep()) {
    const auto it = by_id.find(links.getColumn(0).getInt64());
    if (it == by_id.end()) continue;
    LedgerLink link;
    link.invoice_id = links.getColumn(1).getInt64();
    link.pdf_number = column_io::integer(links.getColumn(2));
    link.company_name = column_io::text(links.getColumn(3));
    link.invoice_total = column_io::money(links.getColumn(4));
    link.allocated = column_io::money(links.getColumn(5));
    it->second.links.push_back(std::move(link));
  }

  std::vector<LedgerRow> out;
  out.reserve(order.size());
  // Walks the ids in page order, which restores the sorting the map lost. An id whose row was not
  // found is left out.
  for (std::int64_t id : order) {
    const auto it = by_id.find(id);
    if (it != by_id.end()) out.push_back(std::move(it->second));
  }
  return out;
}

bool any_movement(Session& s) {
  // EXISTS stops at the first row, where a COUNT would go through the whole table.
  SQLite::Statement st(s.read(), "SELECT EXISTS (SELECT 1 FROM bank_transactions)");
  return st.executeStep() && st.getColumn(0).getInt() != 0;
}

}  // namespace bank_ledger
}  // namespace fenra
