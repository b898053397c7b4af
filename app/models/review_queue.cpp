#include "app/models/review_queue.hpp"

#include <SQLiteCpp/Statement.h>

#include <string>

#include "app/db/database.hpp"

namespace fenra::review_queue {

namespace {

// A flag without a value counts as not validated. The JSON functions run only on text that
// json_valid accepts, since they fail the whole statement on anything else; the review list
// counts when it holds anything, and the duplicate flag when it names the other invoice's id, as
// low_confidence_fields and duplicate_of read them.
constexpr const char* kCondition =
    "(CASE WHEN validated IS NOT 1 THEN 1 "
    "WHEN json_valid(extraction_notes) THEN "
    "COALESCE(json_array_length(extraction_notes, '$.low_confidence_fields'), 0) > 0 "
    "OR json_type(extraction_notes, '$.duplicate_of.id') = 'integer' "
    "ELSE 0 END)";

std::optional<std::int64_t> single_id(Session& s, const std::string& sql, std::int64_t bound) {
  SQLite::Statement st(s.read(), sql);
  st.bind(1, bound);
  if (st.executeStep()) return st.getColumn(0).getInt64();
  return std::nullopt;
}

}  // namespace

const char* condition_sql() { return kCondition; }

std::int64_t count(Session& s) {
  // Asked by every page for its top bar: kept until the data changes, like the dashboard's totals.
  SnapshotMemo* memo = s.memo();
  if (memo) {
    if (const auto* known = memo->find<std::int64_t>("review_queue_count")) return *known;
  }
  SQLite::Statement st(s.read(), std::string("SELECT COUNT(*) FROM invoices WHERE ") + kCondition);
  const std::int64_t n = st.executeStep() ? st.getColumn(0).getInt64() : 0;
  if (memo) memo->put("review_queue_count", n);
  return n;
}

std::optional<std::int64_t> first(Session& s) {
  SQLite::Statement st(s.read(),
                       std::string("SELECT id FROM invoices WHERE ") + kCondition + " ORDER BY pdf_number ASC LIMIT 1");
  if (st.executeStep()) return st.getColumn(0).getInt64();
  return std::nullopt;
}

ListNeighbours neighbours(Session& s, std::int64_t id, std::int64_t pdf_number) {
  const std::string where = std::string(" FROM invoices WHERE ") + kCondition;
  ListNeighbours n;
  n.total = count(s);
  n.previous = single_id(s, "SELECT id" + where + " AND pdf_number < ?1 ORDER BY pdf_number DESC LIMIT 1", pdf_number);
  n.next = single_id(s, "SELECT id" + where + " AND pdf_number > ?1 ORDER BY pdf_number ASC LIMIT 1", pdf_number);
  const auto here = single_id(s, "SELECT id" + where + " AND pdf_number = ?1", pdf_number);
  if (here && *here == id) {
    SQLite::Statement before(s.read(), "SELECT COUNT(*)" + where + " AND pdf_number < ?1");
    before.bind(1, pdf_number);
    n.position = before.executeStep() ? before.getColumn(0).getInt64() + 1 : 0;
  }
  return n;
}

}  // namespace fenra::review_queue
