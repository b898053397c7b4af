#pragma once
// The register's filtered query, shared by the dashboard and the spreadsheet download.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/models/invoice.hpp"

namespace fenra {

class Session;

struct InvoiceFilter {
  std::string q;  // trimmed search text
  std::string source;
  std::string validated;  // "1", "0" or anything else (no filter)
  // As received; ignored unless it reads as an ISO 8601 date or as the user writes dates.
  std::string date_from;
  std::string date_to;

  // Reads the five parameters through `get` (empty text for a missing one) and trims q.
  static InvoiceFilter from_params(const std::function<std::string(const std::string&)>& get);
};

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
// Every matching invoice in the given order, streamed one at a time (the export).
void for_each(Session& s, const InvoiceFilter& f, const std::string& order_by,
              const std::function<void(const Invoice&)>& fn);
}  // namespace invoice_query

}  // namespace fenra
