#pragma once
// The register's filtered query, shared by the dashboard and the spreadsheet download.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/invoice.hpp"
#include "app/models/review_queue.hpp"

namespace fenra {

class Session;

struct InvoiceFilter {
  std::string q;  // trimmed search text
  std::string source;
  std::string validated;  // "1", "0" or anything else (no filter)
  // As received; ignored unless it reads as an ISO 8601 date or as the user writes dates.
  std::string date_from;
  std::string date_to;
  std::string has_issues;  // "1": only invoices that show an issue label
  std::string payment;     // "unpaid", "overdue" or anything else (no filter)
  // A chosen set of invoices (the dashboard's selection); empty: no such condition. Not a parameter.
  std::vector<std::int64_t> ids;
  // The day before which an unpaid invoice's due date makes it overdue; today when not set.
  std::optional<Date> today;

  // Reads the seven parameters through `get` (empty text for a missing one) and trims q.
  static InvoiceFilter from_params(const std::function<std::string(const std::string&)>& get);
  // The parameters as name and value, the empty ones left out, for links and for the selection.
  std::vector<std::pair<std::string, std::string>> params() const;
};

// Unpaid: no bank movement settles the invoice and it has no payment date. The same terms as the
// partial index of unpaid invoices, which serves only a query that writes them so.
inline constexpr const char* kUnpaidSql = "reconciliation_status IS NOT 'matched' AND payment_date IS NULL";

// The SQL expression, over one row of `invoices`, that is 1 when the dashboard shows the invoice
// at least one issue label (get_issues) and 0 otherwise; the triggers keep `has_issues` by it.
// `row` prefixes every column ("new." in a trigger).
std::string invoice_issue_flag_sql(const std::string& row = "");

// Sort keys of the dashboard and the columns they sort.
// Gives the column for a key, nothing for a key outside the table.
std::optional<std::string> sort_column_for(const std::string& key);

struct InvoiceTotals {
  std::int64_t count = 0;
  CentSum total_cents = 0;  // sum of total_amount, 0 when none
  std::int64_t validated = 0;
  std::int64_t unvalidated = 0;
};

namespace invoice_query {
// Counts and sums in the database over every matching invoice. In a read transaction, the
// figures of a filter are kept with the connection until the data changes (Session::memo).
InvoiceTotals totals(Session& s, const InvoiceFilter& f);
// One page in the given order; `sort_column` must come from sort_column_for.
std::vector<Invoice> page(Session& s, const InvoiceFilter& f, const std::string& sort_column, bool descending,
                          std::int64_t limit, std::int64_t offset);
// How the database answers the ids of the filter in that order, as page() asks for them (EXPLAIN
// QUERY PLAN, one line per step), so that tests can see which indexes serve it.
std::string page_plan(Session& s, const InvoiceFilter& f, const std::string& sort_column, bool descending);
// The ids of every matching invoice in pdf_number order, for a selection of them all.
std::vector<std::int64_t> ids(Session& s, const InvoiceFilter& f);
// Unpaid invoices whose due date is before `today`: one range of the unpaid invoices' index,
// kept like the totals until the data changes.
std::int64_t overdue_count(Session& s, const Date& today);
// Every matching invoice in the given order, streamed one at a time (the export).
void for_each(Session& s, const InvoiceFilter& f, const std::string& order_by,
              const std::function<void(const Invoice&)>& fn);
// Where the invoice `id` stands among the filter's invoices in the order page() lists them, for
// the editor's previous and next: from the filter's kept order (kept here when it was not yet),
// or, for a filter too large to keep, by reading its ids in order up to the invoice. An invoice
// that does not match the filter has position 0 and no neighbours.
ListNeighbours neighbours(Session& s, const InvoiceFilter& f, const std::string& sort_column, bool descending,
                          std::int64_t id);
}  // namespace invoice_query

}  // namespace fenra
