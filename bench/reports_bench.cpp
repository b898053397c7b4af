// The reports page against its own statements, in one process: the application is served on an
// ephemeral port of 127.0.0.1 and its pages are asked for over one keep-alive connection, in turns
// with the page's statements run on the program's own connection set-up.
// Usage: reports_bench <folder> [invoices] [turns]
// Makes <folder>/instance/fenra.db with that many invoices (100,000 by default) unless it exists.
// Prints per page: the median request, the median run of the page's statements, and their ratio.
#include <SQLiteCpp/Statement.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/db/database.hpp"
#include "app/models/spending_report.hpp"
#include "config.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Takes a copy, so the caller's order is kept. An even count averages the two middle values: 4, 1,
// 3, 2 gives 2.5. The list must not be empty; main makes sure of that with at least one turn and
// 20 runs in each.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// Invoices over seven years from 700 suppliers at the four rates (one in twenty at another), a
// tenth with withholding; one in two hundred without a date, one in five hundred without amounts.
void seed(const fs::path& file, int count) {
  // This database object belongs to the function alone and is closed on return, before the
  // application opens the same file.
  fenra::Database db(file);
  db.create_all();
  fenra::Session s = db.session(fenra::SessionIntent::kWrite);
  // Fixed seed and plain remainders instead of library distributions, so the rows do not depend on
  // the standard library. They are drawn in sequence, so a smaller count gives the first rows of a
  // larger one.
  std::mt19937 rng(42);
  SQLite::Statement inv(s.write(),
                        "INSERT INTO invoices (id, pdf_number, company_name, invoice_date, amount_excl_vat, "
                        "vat_amount, irpf_retention, total_amount, extraction_source, validated, created_at, "
                        "updated_at) VALUES (?,?,?,?,?,?,?,?,'excel',1,'2025-01-01','2025-01-01')");
  // A repeated entry is a weight: out of eight draws 21 is expected three times, 10 twice, and 4,
  // 0 and 5 once each.
  const int rates[] = {21, 21, 21, 10, 10, 4, 0, 5};
  for (int i = 1; i <= count; ++i) {
    inv.bind(1, static_cast<std::int64_t>(i));
    inv.bind(2, static_cast<std::int64_t>(i));
    inv.bind(3, "Proveedor " + std::to_string(rng() % 700));
    if (rng() % 200 == 0) {
      // Binding an index without a value stores NULL. It has to be done explicitly, because reset
      // keeps the bindings and the previous row's date would be written again.
      inv.bind(4);
    } else {
      // Days 0 to 2554 after 2019-01-01, which ends at 2025-12-29 because two of the seven years
      // are leap years.
      const int day = static_cast<int>(rng() % (7 * 365));
      const auto date = std::chrono::sys_days(std::chrono::year(2019) / 1 / 1) + std::chrono::days(day);
      const std::chrono::year_month_day ymd(date);
      char iso[11];
      std::snprintf(iso, sizeof iso, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                    static_cast<unsigned>(ymd.day()));
      inv.bind(4, iso);
    }
    if (rng() % 500 == 0) {
      // All four amounts become NULL together: net, VAT, withholding and total.
      for (int c = 5; c <= 8; ++c) inv.bind(c);
    } else {
      const std::int64_t base = 100 + static_cast<std::int64_t>(rng() % 500000);
      // In cents, with the fraction dropped: a base of 1234 at 21 gives 25914 / 100 = 259.
      const std::int64_t vat = base * rates[rng() % 8] / 100;
      const std::int64_t irpf = rng() % 10 == 0 ? base * 15 / 100 : 0;
      inv.bind(5, base);
      inv.bind(6, vat);
      // No withholding is stored as NULL rather than 0. The base is at least 100 cents, so a drawn
      // withholding is at least 15 and cannot be mistaken for none.
      if (irpf)
        inv.bind(7, irpf);
      else
        inv.bind(7);
      // The total follows from the other three, so the row adds up: 10000 + 2100 - 1500 = 10600.
      inv.bind(8, base + vat - irpf);
    }
    inv.exec();
    inv.reset();
  }
  s.commit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: reports_bench <folder> [invoices] [turns]\n");
    return 2;
  }
  const fs::path base = argv[1];
  // Text that is not a number reads as 0 and is raised to 1; the same goes for the turns.
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000;
  const int turns = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  constexpr int kPerTurn = 20;
  fs::create_directories(base / "instance");
  fs::create_directories(base / "uploads" / "invoices");
  const fs::path file = base / "instance" / "fenra.db";
  // An existing database is kept as it stands, so the invoice count only takes effect when the
  // file is made. To measure another size, use another folder or delete the file.
  if (!fs::exists(file)) {
    const auto t0 = clock_type::now();
    seed(file, count);
    std::printf("seeded %d invoices in %.1f s\n", count, ms_since(t0) / 1000);
  }

  fenra::Config config;
  config.BASE_DIR = base;
  config.APP_ROOT = base;
  config.BUNDLE_DIR = fenra::source_root();
  config.SECRET_KEY = "bench";
  config.DATABASE_PATH = file;
  config.UPLOAD_FOLDER = base / "uploads" / "invoices";
  auto app = fenra::create_app(config);
  app->db->create_all();
  const int port = fenra::bind_server(*app, 0);
  std::thread server([&app] { fenra::listen_server(*app); });
  httplib::Client client("127.0.0.1", port);
  // Reusing one connection keeps the cost of connecting out of nearly all the request times.
  client.set_keep_alive(true);

  // The year and dates repeat what the URL asks for, because the statements are given these fields
  // and the URL is not parsed; change both together. The first URL names no year, and 2025 is the
  // last year of the seeded dates.
  struct Target {
    std::string url;
    int year;
    std::string from, to;
    bool page;  // the page runs every statement; a download only its table's
  };
  const std::vector<Target> targets = {
      {"/reports/", 2025, "", "", true},
      {"/reports/?year=2021", 2021, "", "", true},
      {"/reports/?year=2024&date_from=2024-04-01&date_to=2024-06-30", 2024, "2024-04-01", "2024-06-30", true},
      {"/reports/export.csv?table=months&year=2023", 2023, "", "", false},
      {"/reports/export.csv?table=suppliers&year=2023", 2023, "", "", false},
  };
  std::vector<std::vector<double>> page_ms(targets.size()), sql_ms(targets.size());
  std::vector<std::size_t> bytes(targets.size());
  // Each turn goes through all the targets, requests first and then statements, so a slow spell of
  // the machine is spread over the figures instead of falling on one page.
  for (int turn = 0; turn < turns; ++turn) {
    for (std::size_t t = 0; t < targets.size(); ++t) {
      const Target& target = targets[t];
      std::vector<double> pages, stmts;
      for (int i = 0; i < kPerTurn; ++i) {
        const auto t0 = clock_type::now();
        auto res = client.Get(target.url);
        pages.push_back(ms_since(t0));
        if (!res || res->status != 200) {
          std::fprintf(stderr, "%s answered %d\n", target.url.c_str(), res ? res->status : -1);
          return 1;
        }
        bytes[t] = res->body.size();
      }
      fenra::ReportScope scope;
      scope.year = target.year;
      // An empty text leaves that bound of the scope unset.
      if (!target.from.empty()) scope.from = fenra::Date::from_iso(target.from);
      if (!target.to.empty()) scope.to = fenra::Date::from_iso(target.to);
      for (int i = 0; i < kPerTurn; ++i) {
        // The session is opened before the clock starts and committed after it is read, so the
        // figure holds the statements alone.
        fenra::Session s = app->db->session(fenra::SessionIntent::kRead);
        const auto t0 = clock_type::now();
        // These three branches mirror by hand what each page runs. If a page gains or loses a
        // statement, change its branch too, or the ratio no longer compares like with like.
        if (target.page) {
          fenra::spending_report::years(s);
          fenra::spending_report::latest_year(s);
          fenra::spending_report::year_report(s, scope);
          fenra::spending_report::suppliers(s, scope);
          fenra::spending_report::undated_count(s);
        } else if (target.url.find("suppliers") != std::string::npos) {
          fenra::spending_report::years(s);
          fenra::spending_report::latest_year(s);
          fenra::spending_report::suppliers(s, scope);
        } else {
          fenra::spending_report::years(s);
          fenra::spending_report::latest_year(s);
          fenra::spending_report::year_report(s, scope);
        }
        stmts.push_back(ms_since(t0));
        s.commit();
      }
      // One median per turn, the mean of the 10th and 11th of 20 sorted times; the table then
      // takes the median over the turns.
      page_ms[t].push_back(median(pages));
      sql_ms[t].push_back(median(stmts));
    }
  }
  std::printf("%d invoices, %d turns of %d requests and %d statement runs per page; medians of the turns' medians\n",
              count, turns, kPerTurn, kPerTurn);
  std::printf("%-64s %6s %10s %10s %8s\n", "page", "kB", "page ms", "stmts ms", "ratio");
  for (std::size_t t = 0; t < targets.size(); ++t) {
    // A request of 12 ms over statements of 8 ms prints a ratio of 1.50: the request took half as
    // long again as its statements.
    const double p = median(page_ms[t]), q = median(sql_ms[t]);
    std::printf("%-64s %6.1f %10.3f %10.3f %8.2f\n", targets[t].url.c_str(), bytes[t] / 1024.0, p, q, p / q);
  }
  // The server thread returns from listening only after the stop, so the join has to follow it.
  app->server.stop();
  server.join();
  return 0;
}
