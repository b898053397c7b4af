// The floor of a dashboard page: the statements the page runs against the database, timed in one
// process on the program's own connection set-up (with its search function), nothing rendered.
// Usage: dashboard_sql_bench <database file> <runs> <query string>...
// Prints one line per query string: "<query string> page_ms totals_ms", the medians of `runs`
// read transactions each, "page" being the ids of the page in its order and their rows.
// With DASHBOARD_SQL_WARM=1 the runs are read sessions on one connection, which keep a filter's
// totals and order between them as the server's connections do: what the same page asked again,
// or the next page of the same filter, costs once the first has been answered; each line then
// ends with "first <page_ms> <totals_ms>", the first run's, which filled the memo.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/db/database.hpp"
#include "app/models/invoice_query.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string query_value(const std::string& qs, const std::string& name) {
  std::size_t pos = 0;
  while (pos <= qs.size()) {
    std::size_t end = qs.find('&', pos);
    if (end == std::string::npos) end = qs.size();
    const std::string part = qs.substr(pos, end - pos);
    if (part.rfind(name + "=", 0) == 0) return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: dashboard_sql_bench <database> <runs> <query string>...\n");
    return 2;
  }
  fenra::Database db(argv[1]);
  db.create_all();
  const char* warm_env = std::getenv("DASHBOARD_SQL_WARM");
  const bool warm = warm_env && std::string(warm_env) == "1";
  const int runs = std::max(1, std::atoi(argv[2]));
  for (int a = 3; a < argc; ++a) {
    const std::string qs = argv[a];
    const auto get = [&qs](const std::string& n) { return query_value(qs, n); };
    const fenra::InvoiceFilter filter = fenra::InvoiceFilter::from_params(get);
    const std::string sort = get("sort").empty() ? "pdf_number" : get("sort");
    const std::string column = fenra::sort_column_for(sort).value_or("pdf_number");
    const bool descending = get("dir") != "asc";
    const std::int64_t page = get("page").empty() ? 1 : std::stoll(get("page"));
    const int per_page = get("per_page").empty() ? 50 : std::stoi(get("per_page"));
    std::vector<double> pages;
    std::vector<double> totals;
    double first_page = 0;
    double first_totals = 0;
    for (int r = 0; r < runs + 1; ++r) {
      // A write session keeps nothing between runs (Session::memo), so the totals are counted each time.
      fenra::Session s = db.session(warm ? fenra::SessionIntent::kRead : fenra::SessionIntent::kWrite);
      const auto t0 = clock_type::now();
      const auto rows = fenra::invoice_query::page(s, filter, column, descending, per_page, (page - 1) * per_page);
      const auto t1 = clock_type::now();
      const auto t = fenra::invoice_query::totals(s, filter);
      const auto t2 = clock_type::now();
      s.commit();
      if (r == 0) {  // warms the page cache (and, warm, fills the connection's memo)
        first_page = std::chrono::duration<double, std::milli>(t1 - t0).count();
        first_totals = std::chrono::duration<double, std::milli>(t2 - t1).count();
        continue;
      }
      pages.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      totals.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
      if (rows.empty() && t.count > 0 && page == 1) std::fprintf(stderr, "no rows for %s\n", qs.c_str());
    }
    if (warm) {
      std::printf("%s %.3f %.3f first %.3f %.3f\n", qs.c_str(), median(pages), median(totals), first_page,
                  first_totals);
    } else {
      std::printf("%s %.3f %.3f\n", qs.c_str(), median(pages), median(totals));
    }
  }
  return 0;
}
