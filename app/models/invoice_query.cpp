#include "app/models/invoice_query.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "app/db/database.hpp"
#include "app/models/invoice_text.hpp"
#include "app/models/user_formats.hpp"
#include "app/services/pdf/pdf_extractor.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace {

constexpr const char* kUnpaidIndex = "ix_invoices_unpaid";

struct Where {
  std::string sql;
  std::vector<std::string> binds;
};

Where build_where(const InvoiceFilter& f) {
  Where w;
  auto add = [&w](const std::string& cond) { w.sql += (w.sql.empty() ? " WHERE " : " AND ") + cond; };
  if (!f.q.empty()) {
    // The search is LIKE '%q%' (A–Z folded; "%" and "_" typed by the user stay wildcards). Plain
    // text, the usual case, goes through contains_ci, which answers the same several times faster.
    std::string cond;
    if (f.q.find_first_of("%_") == std::string::npos) {
      cond = "contains_ci(?1, company_name, invoice_number, project_name, vat_number, pdf_filename)";
      w.binds.push_back(f.q);
    } else {
      cond = "company_name LIKE ?1 OR invoice_number LIKE ?1 OR project_name LIKE ?1 OR vat_number LIKE ?1 "
             "OR pdf_filename LIKE ?1";
      w.binds.push_back("%" + f.q + "%");
    }
    // Besides the columns: the words printed anywhere on the invoice, and an amount as people
    // write it ("363", "363,00", "1.210,00") equal to its total, base or VAT.
    // Both are worked out once, from their own indexes, as a set of ids that the pass over the
    // search columns' covering index looks each row up in; conditions on the amounts themselves
    // would make that pass read every wide row.
    std::string ids;
    if (auto words = invoice_texts::match_expression(f.q)) {
      w.binds.push_back(*words);
      ids = "SELECT rowid FROM invoice_texts WHERE invoice_texts MATCH ?" + std::to_string(w.binds.size());
    }
    if (auto amount = read_amount_text(f.q, true)) {
      const std::string cents = std::to_string(amount->cents());
      for (const char* column : {"total_amount", "amount_excl_vat", "vat_amount"}) {
        ids += std::string(ids.empty() ? "" : " UNION ALL ") + "SELECT id FROM invoices WHERE " + column + " = " + cents;
      }
    }
    if (!ids.empty()) cond += " OR id IN (" + ids + ")";
    add("(" + cond + ")");
  }
  auto placeholder = [&w]() { return "?" + std::to_string(w.binds.size() + 1); };
  if (!f.source.empty()) {
    add("extraction_source = " + placeholder());
    w.binds.push_back(f.source);
  }
  if (f.validated == "1") add("validated = 1");
  else if (f.validated == "0") add("validated = 0");
  if (!f.date_from.empty()) {
    if (auto d = read_typed_date(f.date_from)) {
      add("invoice_date >= " + placeholder());
      w.binds.push_back(d->iso());
    }
  }
  if (!f.date_to.empty()) {
    if (auto d = read_typed_date(f.date_to)) {
      add("invoice_date <= " + placeholder());
      w.binds.push_back(d->iso());
    }
  }
  if (f.has_issues == "1") add("has_issues = 1");
  const bool unpaid = f.payment == "unpaid" || f.payment == "overdue";
  if (unpaid) add(kUnpaidSql);
  if (f.payment == "overdue") {
    add("due_date < " + placeholder());
    w.binds.push_back(f.today.value_or(Date::today_local()).iso());
  }
  if (!f.ids.empty()) {
    nlohmann::json list = f.ids;
    add("id IN (SELECT value FROM json_each(" + placeholder() + "))");
    w.binds.push_back(list.dump());
  }
  // Without statistics the planner takes the payment date's index for "payment_date IS NULL" and
  // visits every open row; the partial index holds just those rows with what the totals read.
  if (unpaid) w.sql = std::string(" INDEXED BY ") + kUnpaidIndex + w.sql;
  return w;
}

// A kept order costs 4 bytes a row with each pooled connection: a filter matching more than this
// (a quarter of a million rows, a year of a large register) is read page by page from the database
// instead, and a connection keeps the orders of its last few filters only (at most 4 MiB), the
// ones a user is paging through.
constexpr std::size_t kMaxKeptOrder = 262144;
constexpr std::size_t kKeptOrders = 4;

struct KeptOrder {
  bool kept = true;  // false: too many rows (or ids past 32 bits); read page by page
  std::vector<std::uint32_t> ids;
};
using Order = std::shared_ptr<const KeptOrder>;
struct KeptOrders {
  std::vector<std::pair<std::string, Order>> recent;  // newest last

  Order find(const std::string& key) {
    for (auto it = recent.begin(); it != recent.end(); ++it) {
      if (it->first != key) continue;
      auto found = std::move(*it);
      recent.erase(it);
      recent.push_back(std::move(found));
      return recent.back().second;
    }
    return nullptr;
  }
  void put(std::string key, Order order) {
    if (recent.size() >= kKeptOrders) recent.erase(recent.begin());
    recent.emplace_back(std::move(key), std::move(order));
  }
};

// The two-valued columns are sorted through an expression that orders them the same, because their
// indexes are on that expression: a filter on the column itself never sees them (without
// statistics the planner would trust such an index and visit most rows through it).
std::string sort_key(const std::string& column) {
  if (column == "extraction_source") return "(extraction_source || '')";
  if (column == "validated") return "(validated + 0)";
  return column;
}

std::string order_by(const std::string& column, bool descending) {
  return " ORDER BY " + sort_key(column) + (descending ? " DESC" : " ASC");
}

// The statement of a filter's whole order, kept by page(). A search reads every row's search
// columns anyway: one pass over their covering index and a sort of what matched beats a walk of
// the sort key's index visiting every wide row (the planner's choice, which pays only when a
// LIMIT ends it early). The unary plus hides the sort key from its index.
std::string kept_order_sql(const InvoiceFilter& f, const Where& w, const std::string& sort_column, bool descending) {
  // The same for the filters that have a partial index of their own: a pass over it and a sort of
  // its ids, rather than a walk of the sort key's index visiting every row.
  const bool pass_then_sort = (!f.q.empty() && sort_column != "company_name") || f.has_issues == "1" ||
                              f.payment == "unpaid" || f.payment == "overdue";
  return "SELECT id FROM invoices" + w.sql + " ORDER BY " + (pass_then_sort ? "+" : "") + sort_key(sort_column) +
         (descending ? " DESC" : " ASC");
}

void bind_all(SQLite::Statement& st, const Where& w) {
  for (std::size_t i = 0; i < w.binds.size(); ++i) st.bind(static_cast<int>(i + 1), w.binds[i]);
}

}  // namespace

InvoiceFilter InvoiceFilter::from_params(const std::function<std::string(const std::string&)>& get) {
  InvoiceFilter f;
  f.q = trim(get("q"));
  f.source = get("source");
  f.validated = get("validated");
  f.date_from = get("date_from");
  f.date_to = get("date_to");
  f.has_issues = get("has_issues");
  f.payment = get("payment");
  return f;
}

std::vector<std::pair<std::string, std::string>> InvoiceFilter::params() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : {std::pair<const char*, const std::string&>{"q", q},
                                    {"source", source},
                                    {"validated", validated},
                                    {"date_from", date_from},
                                    {"date_to", date_to},
                                    {"has_issues", has_issues},
                                    {"payment", payment}}) {
    if (!value.empty()) out.emplace_back(name, value);
  }
  return out;
}

std::string invoice_issue_flag_sql(const std::string& row) {
  // A field is filled as Invoice::is_filled says: text not empty, an amount or number not zero,
  // a flag true, any date.
  auto filled = [&row](const ColumnInfo& c) {
    const std::string n = row + c.name;
    switch (c.kind) {
      case FieldKind::kText: return "COALESCE(" + n + ", '') != ''";
      case FieldKind::kDate: return "COALESCE(" + n + ", '') != ''";
      default: return "COALESCE(" + n + ", 0) != 0";
    }
  };
  std::string missing;
  for (const char* name : {"company_name", "invoice_number", "vat_number", "invoice_date", "total_amount",
                           "project_name", "amount_excl_vat", "vat_amount"}) {
    for (const auto& c : invoice_columns()) {
      if (std::string_view(c.name) == name) missing += (missing.empty() ? "NOT (" : " AND ") + filled(c);
    }
  }
  missing += ")";
  // A review-list entry counts while the field it names is not filled; a name of no field always.
  std::string entry_filled = "CASE value";
  for (const auto& c : invoice_columns()) entry_filled += std::string(" WHEN '") + c.name + "' THEN " + filled(c);
  entry_filled += " ELSE 0 END";
  const std::string n = row + "extraction_notes";
  const std::string list = "json_each(" + n + ", '$.low_confidence_fields')";
  // Notes that do not read as an object give no label of theirs; a list with an entry that is not
  // text gives no "Check" label, and the labels after it still count.
  const std::string notes =
      "(json_valid(" + n + ") AND json_type(" + n + ") = 'object' AND (json_type(" + n +
      ", '$.ocr_used') = 'true' OR (json_type(" + n + ", '$.low_confidence_fields') = 'array' AND NOT EXISTS "
      "(SELECT 1 FROM " + list + " WHERE type != 'text') AND EXISTS (SELECT 1 FROM " + list + " WHERE NOT (" +
      entry_filled + "))) OR json_type(" + n + ", '$.file_missing') = 'true' OR json_type(" + n +
      ", '$.not_read') = 'text' OR json_type(" + n + ", '$.duplicate_of.id') = 'integer'))";
  return "(CASE WHEN " + missing + " OR (COALESCE(" + n + ", '') != '' AND " + notes + ") THEN 1 ELSE 0 END)";
}

std::optional<std::string> sort_column_for(const std::string& key) {
  if (key == "pdf_number" || key == "company_name" || key == "invoice_date" || key == "payment_date" ||
      key == "total_amount" || key == "validated") {
    return key;
  }
  if (key == "source") return std::string("extraction_source");
  return std::nullopt;
}

namespace invoice_query {

InvoiceTotals totals(Session& s, const InvoiceFilter& f) {
  const Where w = build_where(f);
  // A page of the register comes with the totals of its whole filter, a pass over every matching
  // row; they are kept until the data changes, so that paging through costs only the page.
  std::string key = "invoice_totals" + w.sql;
  for (const auto& b : w.binds) key += '\0' + b;
  SnapshotMemo* memo = s.memo();
  if (memo) {
    if (const auto* known = memo->find<InvoiceTotals>(key)) return *known;
  }
  // SUM over 64-bit integers fails with "integer overflow" past 9.2e18 cents, some nine million
  // invoices at the largest amount. Split at 10^9 cents, each part's sum stays within 64 bits up
  // to nine billion rows, and the two join exactly in 128 bits.
  SQLite::Statement st(s.read(),
                       "SELECT COUNT(*), COALESCE(SUM(total_amount / 1000000000), 0), "
                       "COALESCE(SUM(total_amount % 1000000000), 0), COALESCE(SUM(validated = 1), 0), "
                       "COALESCE(SUM(validated = 0), 0) FROM invoices" +
                           w.sql);
  bind_all(st, w);
  InvoiceTotals t;
  if (st.executeStep()) {
    t.count = st.getColumn(0).getInt64();
    t.total_cents = CentSum(st.getColumn(1).getInt64()) * 1000000000 + st.getColumn(2).getInt64();
    t.validated = st.getColumn(3).getInt64();
    t.unvalidated = st.getColumn(4).getInt64();
  }
  if (memo) memo->put(key, t);
  return t;
}

std::vector<Invoice> page(Session& s, const InvoiceFilter& f, const std::string& sort_column, bool descending,
                          std::int64_t limit, std::int64_t offset) {
  const Where w = build_where(f);
  const std::string order = order_by(sort_column, descending);
  std::vector<std::int64_t> order_ids;
  // A filter's rows in their order are kept, like its totals, until the data changes: the first
  // page pays for the pass over the filtered set and its sort, the next pages and the same page
  // asked again read only their own rows. The whole register in an indexed order needs no list.
  SnapshotMemo* memo = w.sql.empty() ? nullptr : s.memo();
  std::string key;
  KeptOrders* kept = nullptr;
  Order known;
  if (memo) {
    // One memo entry holds the few kept orders, so that they share one bound.
    if (auto* slot = memo->find<std::shared_ptr<KeptOrders>>("invoice_orders")) {
      kept = slot->get();
    } else {
      auto fresh = std::make_shared<KeptOrders>();
      kept = fresh.get();
      memo->put("invoice_orders", std::move(fresh));
    }
    key = order + w.sql;
    for (const auto& b : w.binds) key += '\0' + b;
    known = kept->find(key);
  }
  if (!known && kept) {
    auto all = std::make_shared<KeptOrder>();
    SQLite::Statement ids(s.read(), kept_order_sql(f, w, sort_column, descending));
    bind_all(ids, w);
    while (all->kept && ids.executeStep()) {
      const std::int64_t id = ids.getColumn(0).getInt64();
      all->kept = id >= 0 && id <= std::numeric_limits<std::uint32_t>::max() && all->ids.size() < kMaxKeptOrder;
      if (all->kept) all->ids.push_back(static_cast<std::uint32_t>(id));
    }
    // Not kept is remembered too, so that the next page does not try again.
    if (!all->kept) all->ids = {};
    known = all;
    kept->put(key, known);
  }
  if (known && known->kept) {
    const auto& list = known->ids;
    if (offset < static_cast<std::int64_t>(list.size())) {
      const auto from = list.begin() + offset;
      order_ids.assign(from, from + std::min<std::int64_t>(limit, list.end() - from));
    }
  } else {
    // Ids first, from the narrow indexes, then the wide rows of just this page: sorting whole rows
    // of a large filtered set costs far more than sorting their ids.
    SQLite::Statement ids(s.read(), "SELECT id FROM invoices" + w.sql + order + " LIMIT " + std::to_string(limit) +
                                        " OFFSET " + std::to_string(offset));
    bind_all(ids, w);
    while (ids.executeStep()) order_ids.push_back(ids.getColumn(0).getInt64());
  }
  if (order_ids.empty()) return {};
  std::string list;
  for (std::int64_t id : order_ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  SQLite::Statement rows(s.read(), "SELECT " + invoice_select_list() + " FROM invoices WHERE id IN (" + list + ")");
  std::unordered_map<std::int64_t, Invoice> by_id;
  while (rows.executeStep()) {
    Invoice inv = invoices::from_row(rows);
    by_id.emplace(inv.id, std::move(inv));
  }
  std::vector<Invoice> out;
  out.reserve(order_ids.size());
  for (std::int64_t id : order_ids) out.push_back(std::move(by_id.at(id)));
  return out;
}

std::string page_plan(Session& s, const InvoiceFilter& f, const std::string& sort_column, bool descending) {
  const Where w = build_where(f);
  SQLite::Statement st(s.read(), "EXPLAIN QUERY PLAN " + (w.sql.empty() ? "SELECT id FROM invoices" +
                                                                                order_by(sort_column, descending)
                                                                          : kept_order_sql(f, w, sort_column, descending)));
  bind_all(st, w);
  std::string out;
  while (st.executeStep()) out += st.getColumn(3).getString() + "\n";
  return out;
}

std::vector<std::int64_t> ids(Session& s, const InvoiceFilter& f) {
  const Where w = build_where(f);
  SQLite::Statement st(s.read(), "SELECT id FROM invoices" + w.sql + " ORDER BY pdf_number");
  bind_all(st, w);
  std::vector<std::int64_t> out;
  while (st.executeStep()) out.push_back(st.getColumn(0).getInt64());
  return out;
}

std::int64_t overdue_count(Session& s, const Date& today) {
  const std::string key = "invoice_overdue_count:" + today.iso();
  SnapshotMemo* memo = s.memo();
  if (memo) {
    if (const auto* known = memo->find<std::int64_t>(key)) return *known;
  }
  SQLite::Statement st(s.read(), std::string("SELECT COUNT(*) FROM invoices INDEXED BY ") + kUnpaidIndex + " WHERE " +
                                     kUnpaidSql + " AND due_date < ?");
  st.bind(1, today.iso());
  std::int64_t n = 0;
  if (st.executeStep()) n = st.getColumn(0).getInt64();
  if (memo) memo->put(key, n);
  return n;
}

void for_each(Session& s, const InvoiceFilter& f, const std::string& order_by,
              const std::function<void(const Invoice&)>& fn) {
  const Where w = build_where(f);
  SQLite::Statement st(s.read(), "SELECT " + invoice_select_list() + " FROM invoices" + w.sql + " ORDER BY " + order_by);
  bind_all(st, w);
  while (st.executeStep()) fn(invoices::from_row(st));
}

ListNeighbours neighbours(Session& s, const InvoiceFilter& f, const std::string& sort_column, bool descending,
                          std::int64_t id) {
  const Where w = build_where(f);
  // The whole register's order in other sorts is kept here too (page() reads it from its index
  // page by page): a walk through it asks for one invoice's place at a time.
  const std::string sql = w.sql.empty() ? "SELECT id FROM invoices" + order_by(sort_column, descending)
                                        : kept_order_sql(f, w, sort_column, descending);
  ListNeighbours n;
  n.total = totals(s, f).count;
  if (w.sql.empty() && sort_column == "pdf_number") {
    // The dashboard as it opens: PDF numbers are unique, so the neighbours are one step of their
    // index each way and the place is a count, at any size of the register.
    SQLite::Statement number(s.read(), "SELECT pdf_number FROM invoices WHERE id = ?1");
    number.bind(1, id);
    if (!number.executeStep()) return n;
    const std::int64_t pdf = number.getColumn(0).getInt64();
    auto one = [&s, pdf](const char* sql) -> std::optional<std::int64_t> {
      SQLite::Statement st(s.read(), sql);
      st.bind(1, pdf);
      if (st.executeStep()) return st.getColumn(0).getInt64();
      return std::nullopt;
    };
    const auto above = one("SELECT id FROM invoices WHERE pdf_number > ?1 ORDER BY pdf_number ASC LIMIT 1");
    const auto below = one("SELECT id FROM invoices WHERE pdf_number < ?1 ORDER BY pdf_number DESC LIMIT 1");
    n.previous = descending ? above : below;
    n.next = descending ? below : above;
    n.position = 1 + one(descending ? "SELECT COUNT(*) FROM invoices WHERE pdf_number > ?1"
                                    : "SELECT COUNT(*) FROM invoices WHERE pdf_number < ?1")
                         .value_or(0);
    return n;
  }
  Order known;
  if (SnapshotMemo* memo = s.memo()) {
    std::shared_ptr<KeptOrders> kept;
    if (auto* slot = memo->find<std::shared_ptr<KeptOrders>>("invoice_orders")) {
      kept = *slot;
    } else {
      kept = std::make_shared<KeptOrders>();
      memo->put("invoice_orders", kept);
    }
    // The key page() keeps the same order under.
    std::string key = order_by(sort_column, descending) + w.sql;
    for (const auto& b : w.binds) key += '\0' + b;
    known = kept->find(key);
    if (!known) {
      auto all = std::make_shared<KeptOrder>();
      SQLite::Statement ids(s.read(), sql);
      bind_all(ids, w);
      while (all->kept && ids.executeStep()) {
        const std::int64_t row = ids.getColumn(0).getInt64();
        all->kept = row >= 0 && row <= std::numeric_limits<std::uint32_t>::max() && all->ids.size() < kMaxKeptOrder;
        if (all->kept) all->ids.push_back(static_cast<std::uint32_t>(row));
      }
      if (!all->kept) all->ids = {};
      known = all;
      kept->put(key, known);
    }
  }
  if (known && known->kept) {
    const auto& list = known->ids;
    const auto it = id < 0 || id > std::numeric_limits<std::uint32_t>::max()
                        ? list.end()
                        : std::find(list.begin(), list.end(), static_cast<std::uint32_t>(id));
    if (it == list.end()) return n;
    n.position = (it - list.begin()) + 1;
    if (it != list.begin()) n.previous = *(it - 1);
    if (it + 1 != list.end()) n.next = *(it + 1);
    return n;
  }
  // Too many rows to keep: read the order up to the invoice and one past it.
  SQLite::Statement ids(s.read(), sql);
  bind_all(ids, w);
  std::optional<std::int64_t> before;
  std::int64_t seen = 0;
  while (ids.executeStep()) {
    const std::int64_t row = ids.getColumn(0).getInt64();
    ++seen;
    if (row != id) {
      before = row;
      continue;
    }
    n.position = seen;
    n.previous = before;
    if (ids.executeStep()) n.next = ids.getColumn(0).getInt64();
    break;
  }
  return n;
}

}  // namespace invoice_query
}  // namespace fenra
