// The reports page: where the money of a year went, by month and by supplier, and the quarterly
// VAT figures, each table with its CSV download. This group only reads.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "app/app.hpp"
#include "app/models/spending_report.hpp"
#include "app/routes/routes.hpp"
#include "app/web/context.hpp"
#include "app/web/format.hpp"
#include "app/web/page.hpp"

namespace fenra {

namespace {

// Applies to the page only; the CSV download writes a line for each supplier.
constexpr std::size_t kSupplierRows = 15;  // the rest of the suppliers share one row
// The index is that of YearReport::months, with 0 for January. The page also cuts the first three
// letters as the short label.
constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};

// What the request asks for, and what of it could not be read.
struct ReportRequest {
  // The year is always filled in by read_request; `from` and `to` stay empty when no date was
  // given or it could not be read.
  ReportScope scope;
  std::vector<int> years;     // latest first
  bool has_invoices = false;  // some invoice has a date
  // When this is set, the scope keeps its default year. The page then names the bad text beside
  // the figures, while the export refuses the request.
  std::string bad_year;       // a year parameter that is not one, as given
  // Kept as typed, so that the form can show the user's own text again even when it was not
  // understood.
  std::string date_from, date_to;
  // True only for text that was given and not understood; an empty field means no limit and is no
  // error.
  bool from_unread = false, to_unread = false;
};

// Never refuses a request itself: it fills in a usable scope and records what was unreadable,
// leaving each caller to decide. It queries the database, so callers commit after it.
ReportRequest read_request(RequestContext& ctx) {
  ReportRequest r;
  r.years = spending_report::years(ctx.db);
  r.has_invoices = !r.years.empty();
  const std::optional<int> latest = spending_report::latest_year(ctx.db);
  // With no dated invoices there is no latest year, and the current year by the local clock is
  // used.
  r.scope.year = latest.value_or(Date::today_local().year());
  if (ctx.has_param("year") && !ctx.param("year").empty()) {
    const auto n = whole_number(ctx.param("year"));
    // The range is checked before the cast to int, so a huge number cannot be cut down to a
    // plausible year. "12024" ends up in bad_year.
    if (n && *n >= 1 && *n <= 9999)
      r.scope.year = static_cast<int>(*n);
    else
      r.bad_year = ctx.param("year");
  }
  r.date_from = ctx.param("date_from");
  r.date_to = ctx.param("date_to");
  if (!r.date_from.empty()) {
    r.scope.from = read_typed_date(r.date_from);
    r.from_unread = !r.scope.from;
  }
  if (!r.date_to.empty()) {
    r.scope.to = read_typed_date(r.date_to);
    r.to_unread = !r.scope.to;
  }
  return r;
}

// Gives each amount in two forms, one formatted for reading and one plain, the latter made by the
// same plain_cents the CSV uses.
nlohmann::json sums_json(const ReportSums& s) {
  return {{"count", display_count(s.count)},
          {"base", display_cents(s.base)},
          {"vat", display_cents(s.vat)},
          {"withholding", display_cents(s.withholding)},
          {"total", display_cents(s.total)},
          {"total_plain", plain_cents(s.total)},
          {"base_plain", plain_cents(s.base)},
          {"vat_plain", plain_cents(s.vat)},
          {"withholding_plain", plain_cents(s.withholding)}};
}

// Only exactly 1 takes the singular, so zero reads "0 invoices".
std::string invoices_words(std::int64_t n) {
  return display_count(n) + (n == 1 ? " invoice" : " invoices");
}

// Reads all it needs, commits, and then only reshapes the results. Unreadable parameters do not
// stop the page: it shows the fallback scope and lists them under `unread`.
void index(RequestContext& ctx) {
  const ReportRequest req = read_request(ctx);
  const ReportScope& scope = req.scope;
  const YearReport report = spending_report::year_report(ctx.db, scope);
  const std::vector<SupplierTotal> suppliers = spending_report::suppliers(ctx.db, scope);
  // Takes no scope: an invoice without a date belongs to no year, so the count is the same
  // whichever year is shown.
  const std::int64_t undated = spending_report::undated_count(ctx.db);
  ctx.db.commit();

  nlohmann::json months = nlohmann::json::array();
  for (int m = 0; m < 12; ++m) {
    nlohmann::json row = sums_json(report.months[m]);
    row["label"] = kMonthNames[m];
    row["short"] = std::string(kMonthNames[m]).substr(0, 3);
    months.push_back(std::move(row));
  }

  nlohmann::json supplier_rows = nlohmann::json::array();
  SupplierTotal rest;
  std::int64_t rest_suppliers = 0;
  // Suppliers keep the order in which the query gave them. With 18 of them, 15 get a row and the
  // last three are added up as "3 other suppliers".
  for (std::size_t i = 0; i < suppliers.size(); ++i) {
    const SupplierTotal& t = suppliers[i];
    if (i < kSupplierRows) {
      // The wording for a missing name is for display; `unnamed` lets the template tell it from a
      // supplier really called that. The CSV leaves the name empty.
      supplier_rows.push_back({{"name", t.name.empty() ? "No supplier named" : t.name},
                               {"unnamed", t.name.empty()},
                               {"count", display_count(t.count)},
                               {"total", display_cents(t.total)},
                               {"total_plain", plain_cents(t.total)}});
    } else {
      rest.count += t.count;
      rest.total += t.total;
      ++rest_suppliers;
    }
  }

  nlohmann::json quarters = nlohmann::json::array();
  for (int q = 0; q < 4; ++q) {
    nlohmann::json row = sums_json(report.quarters[q]);
    row["label"] = "Q" + std::to_string(q + 1);
    nlohmann::json rates = nlohmann::json::array();
    // The second index of report.rates follows kVatRates, so figures and rate labels must be taken
    // with the same k.
    for (std::size_t k = 0; k < kVatRates.size(); ++k) {
      const ReportSums& s = report.rates[q][k];
      // Rates with no invoices in the quarter are left out, and any_rates tells the template when
      // none remain.
      if (s.count == 0) continue;
      nlohmann::json rate = sums_json(s);
      rate["rate"] = vat_rate_words(kVatRates[k]);
      rate["rate_key"] = vat_rate_key(kVatRates[k]);
      rate["quarter"] = "Q" + std::to_string(q + 1);
      rates.push_back(std::move(rate));
    }
    row["rates"] = rates;
    row["any_rates"] = !rates.empty();
    quarters.push_back(std::move(row));
  }
  nlohmann::json year_rates = nlohmann::json::array();
  for (std::size_t k = 0; k < kVatRates.size(); ++k) {
    ReportSums s;
    // The year's figures for a rate are summed from its four quarters, so they agree with the
    // quarterly rows.
    for (int q = 0; q < 4; ++q) s += report.rates[q][k];
    if (s.count == 0) continue;
    nlohmann::json rate = sums_json(s);
    rate["rate"] = vat_rate_words(kVatRates[k]);
    rate["rate_key"] = vat_rate_key(kVatRates[k]);
    year_rates.push_back(std::move(rate));
  }

  nlohmann::json year_options = nlohmann::json::array();
  // Tracks whether the chosen year is among the options; without it the selector could show
  // another year than the figures.
  bool year_listed = false;
  for (int y : req.years) {
    year_options.push_back({{"value", y}, {"selected", y == scope.year}});
    year_listed = year_listed || y == scope.year;
  }
  // A year asked for by address that has no invoices is still the one shown.
  if (!year_listed) year_options.push_back({{"value", scope.year}, {"selected", true}});

  nlohmann::json unread = nlohmann::json::array();
  if (!req.bad_year.empty()) unread.push_back({{"field", "Year"}, {"text", req.bad_year}});
  if (req.from_unread) unread.push_back({{"field", "From"}, {"text", req.date_from}});
  if (req.to_unread) unread.push_back({{"field", "To"}, {"text", req.date_to}});

  const std::string first = scope.first_day(), last = scope.last_day();
  // True when either end differs from the full calendar year. For 2024, a first day of 2024-03-01
  // is enough. The same ISO texts compare in date order, which is how empty_range finds a start
  // after the end.
  const bool ranged = first != std::to_string(scope.year) + "-01-01" || last != std::to_string(scope.year) + "-12-31";
  // Only dates that were understood are passed on, in ISO form. An unreadable one goes out empty,
  // so the download covers the scope shown here instead of being answered with an error.
  const std::string export_qs = query_string({{"year", std::to_string(scope.year)},
                                              {"date_from", req.scope.from ? req.scope.from->iso() : ""},
                                              {"date_to", req.scope.to ? req.scope.to->iso() : ""}});
  // The table name must be one that export_csv accepts.
  auto export_url = [&](const char* table) {
    return "/reports/export.csv?table=" + std::string(table) + "&" + export_qs;
  };

  // The wording for the rest, undated and amountless invoices is built even for zero; the matching
  // any_ flags tell the template whether to show it.
  nlohmann::json context = {
      {"year", scope.year},
      {"date_from", req.date_from},
      {"date_to", req.date_to},
      {"year_options", year_options},
      {"has_invoices", req.has_invoices},
      {"ranged", ranged},
      {"first_day", first},
      {"last_day", last},
      {"first_day_text", display_date(Date::from_iso(first))},
      {"last_day_text", display_date(Date::from_iso(last))},
      {"empty_range", first > last},
      {"unread", unread},
      {"any_unread", !unread.empty()},
      {"months", months},
      {"suppliers", supplier_rows},
      {"any_suppliers", !supplier_rows.empty()},
      {"rest",
       {{"label", display_count(rest_suppliers) + (rest_suppliers == 1 ? " other supplier" : " other suppliers")},
        {"count", display_count(rest.count)},
        {"total", display_cents(rest.total)}}},
      {"any_rest", rest_suppliers > 0},
      {"quarters", quarters},
      {"year_rates", year_rates},
      {"totals", sums_json(report.year)},
      {"any_counted", report.year.count > 0},
      {"any_undated", undated > 0},
      {"undated_text", invoices_words(undated) + (undated == 1 ? " without a date is" : " without a date are")},
      {"any_without_amounts", report.without_amounts > 0},
      {"without_amounts_text",
       invoices_words(report.without_amounts) +
           (report.without_amounts == 1 ? " without any amount is" : " without any amount are")},
      {"export_months", export_url("months")},
      {"export_suppliers", export_url("suppliers")},
      {"export_quarters", export_url("quarters")},
      {"export_rates", export_url("rates")},
      {"page_script", "reports.js"},
  };
  ctx.render("reports/index.html", std::move(context), "Reports");
}

// One CSV cell: quoted when it holds a separator, a quote or a line break. Text that a spreadsheet
// would run as a formula gets a leading apostrophe, as the register's own cells never are formulas.
std::string csv_cell(const std::string& text) {
  std::string cell = text;
  // The apostrophe goes in before the quoting step, so it ends up inside the quotes: =1,2 becomes
  // "'=1,2".
  if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@')) cell.insert(0, "'");
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string out = "\"";
  for (char c : cell) {
    // A quote inside a quoted cell is written twice: 5" pipe becomes "5"" pipe".
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// Joins the cells as they are, so free text must pass through csv_cell first. Amounts must not: a
// leading minus would get an apostrophe and the spreadsheet would read text instead of a number.
void add_line(std::string& out, const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    out += cells[i];
  }
  out += "\r\n";
}

// Stricter than the page: an unknown table or unreadable parameter gets status 400, since a file
// has no place to say that its figures cover a different scope. The table is checked before the
// database is touched.
void export_csv(RequestContext& ctx) {
  const std::string table = ctx.param("table");
  if (table != "months" && table != "suppliers" && table != "quarters" && table != "rates") {
    ctx.res.status = 400;
    ctx.res.set_content("Unknown table: choose months, suppliers, quarters or rates.\n", "text/plain; charset=utf-8");
    return;
  }
  const ReportRequest req = read_request(ctx);
  if (!req.bad_year.empty() || req.from_unread || req.to_unread) {
    // read_request has already queried the session, so this early return commits too.
    ctx.db.commit();
    ctx.res.status = 400;
    // Names one parameter only, the first unreadable one in the order year, date_from, date_to.
    const std::string what = !req.bad_year.empty() ? "year" : req.from_unread ? "date_from" : "date_to";
    ctx.res.set_content("The " + what + " parameter could not be read.\n", "text/plain; charset=utf-8");
    return;
  }
  const ReportScope& scope = req.scope;
  std::string out;
  if (table == "suppliers") {
    const auto suppliers = spending_report::suppliers(ctx.db, scope);
    add_line(out, {"supplier", "invoices", "total"});
    for (const auto& t : suppliers) add_line(out, {csv_cell(t.name), std::to_string(t.count), plain_cents(t.total)});
  } else {
    const YearReport report = spending_report::year_report(ctx.db, scope);
    // These five values must keep the order of the last five headings in the tables below.
    auto sums = [](const ReportSums& s) {
      return std::vector<std::string>{std::to_string(s.count), plain_cents(s.base), plain_cents(s.vat),
                                      plain_cents(s.withholding), plain_cents(s.total)};
    };
    // `lead` is taken by value because the sums are appended to it; it holds the one or two cells
    // that name the line.
    auto line = [&](std::vector<std::string> lead, const ReportSums& s) {
      for (auto& c : sums(s)) lead.push_back(std::move(c));
      add_line(out, lead);
    };
    if (table == "months") {
      add_line(out, {"month", "invoices", "base", "vat", "withholding", "total"});
      for (int m = 0; m < 12; ++m) {
        char month[16];
        // Month numbers are zero-based in the report and padded here, so index 2 of 2024 gives
        // "2024-03". The remainder holds the year to four digits.
        std::snprintf(month, sizeof month, "%04d-%02d", scope.year % 10000, m + 1);
        line({month}, report.months[m]);
      }
    } else if (table == "quarters") {
      add_line(out, {"quarter", "invoices", "base", "vat", "withholding", "total"});
      for (int q = 0; q < 4; ++q) line({std::to_string(scope.year) + "-Q" + std::to_string(q + 1)}, report.quarters[q]);
    } else {
      add_line(out, {"quarter", "vat_rate", "invoices", "base", "vat", "withholding", "total"});
      for (int q = 0; q < 4; ++q) {
        for (std::size_t k = 0; k < kVatRates.size(); ++k) {
          // Empty rates are skipped, whereas the months and quarters tables keep their zero lines
          // and so have 12 and 4 data lines each time.
          if (report.rates[q][k].count == 0) continue;
          line({std::to_string(scope.year) + "-Q" + std::to_string(q + 1), std::string(vat_rate_key(kVatRates[k]))},
               report.rates[q][k]);
        }
      }
    }
  }
  ctx.db.commit();
  // The table is one of four known words and the year is an integer, so the name cannot contain a
  // quote or line break that would upset the header.
  const std::string name = "fenra_" + table + "_" + std::to_string(scope.year) + ".csv";
  ctx.res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
  ctx.res.set_content(std::move(out), "text/csv; charset=utf-8");
}

}  // namespace

// Both addresses read the same year, date_from and date_to parameters; the export needs `table` as
// well.
void register_reports(App& app) {
  // clang-format off
  add_routes(app, {
      {"GET", "/reports/",           "reports.index",  index},
      {"GET", "/reports/export.csv", "reports.export", export_csv},
  });
  // clang-format on
}

}  // namespace fenra
