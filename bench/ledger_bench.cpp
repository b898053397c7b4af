// The bank movements page against its own statements, in one process: the application is served
// on an ephemeral port of 127.0.0.1 and its pages are asked for over one keep-alive connection,
// in turns with the page's statements run on the program's own connection set-up.
// Usage: ledger_bench <folder> [movements] [turns]
// Makes <folder>/instance/fenra.db with that many movements (100,000 by default) unless it exists.
// Prints per page: the median request with the totals kept (the same filter asked again), the
// median request with the totals counted afresh (the data changed just before it), the page's
// statements (ids, rows, links) alone and with the totals, and the ratios.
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
#include "app/models/bank_ledger.hpp"
#include "app/services/register/register_parsers.hpp"
#include "config.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Takes its own copy, so sorting leaves the caller's samples in their order. Needs at least one
// value. An even count averages the two middle ones: 4, 1, 3, 2 gives 2.5.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(clock_type::time_point t0) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// Walks the query string from one '&' to the next and returns the first part that starts with the
// name and '='. In "status=waiting&sort=amount&dir=asc", "sort" gives "amount". An absent name and
// an empty value both come back as an empty string. Nothing is percent-decoded, so the queries
// listed in main have to be written without escapes.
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

// Movements of twenty statements over six years; four in five going out. Of those, a third are
// linked (one in ten of them paying two invoices), the rest waiting, without candidate, to review
// or dismissed. Every link has its allocations and its invoices, as the engine leaves them.
void seed(const fs::path& file, int count) {
  fenra::Database db(file);
  db.create_all();
  fenra::Session s = db.session(fenra::SessionIntent::kWrite);
  auto& conn = s.write();
  // A fixed seed repeats the draws from run to run, so databases made with the same count can be
  // compared. Adding or removing a draw in the loop changes every row after it.
  std::mt19937 rng(42);
  const char* reasons[] = {"RECIBO ENDESA",
                           "TRANSF. ACME IBERIA",
                           "PAGO TARJETA",
                           "COMISION MANTENIMIENTO",
                           "NOMINA",
                           "RECIBO TELEFONICA",
                           "TRANSFERENCIA A TALLERES MORA",
                           "ABONO CLIENTE",
                           "DEVOLUCION",
                           "SEGURO MUTUAL",
                           "ALQUILER LOCAL",
                           "IMPUESTOS AEAT"};
  const char* types[] = {"Recibo", "Transferencia", "Tarjeta", "Comisión", "Nómina"};
  SQLite::Statement txn(
      conn,
      "INSERT INTO bank_transactions (id, value_date, transaction_date, reason, movement_type, amount, "
      "original_amount, currency, import_batch, source_row, matched_invoice_id, match_confidence, "
      "match_status, created_at) VALUES (?,?,?,?,?,?,?,'EUR',?,?,?,?,?,'2025-01-01 00:00:00')");
  SQLite::Statement inv(conn,
                        "INSERT INTO invoices (id, pdf_number, company_name, total_amount, invoice_date, payment_date, "
                        "extraction_source, validated, reconciliation_status, created_at, updated_at) "
                        "VALUES (?,?,?,?,?,?,'excel',1,'matched','2025-01-01','2025-01-01')");
  SQLite::Statement alloc(conn,
                          "INSERT INTO payment_allocations (txn_id, invoice_id, amount, basis, created_at) "
                          "VALUES (?,?,?,'total','2025-01-01 00:00:00')");
  // Invoice ids are given out here and not by the table, because the movement and its allocations
  // must name them. The counter stays on the movement's first invoice until the allocation loop
  // moves it on.
  std::int64_t next_invoice = 1;
  for (int i = 1; i <= count; ++i) {
    // Days 0 to 2189 from 2020-01-01, so the last possible date is 2025-12-29. The dated filters
    // in main need rows within this span.
    const int day = static_cast<int>(rng() % (6 * 365));
    const auto date = std::chrono::sys_days(std::chrono::year(2020) / 1 / 1) + std::chrono::days(day);
    const std::chrono::year_month_day ymd(date);
    char iso[11];
    std::snprintf(iso, sizeof iso, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    const bool out = rng() % 5 != 0;
    // From 1.00 to 5000.99, in whole cents.
    const std::int64_t cents = 100 + static_cast<std::int64_t>(rng() % 500000);
    const std::int64_t signed_cents = out ? -cents : cents;
    const int roll = static_cast<int>(rng() % 100);
    std::string status = "unmatched";
    if (out) {
      // The thresholds add up: of 100 outgoing movements about 30 are auto, 5 manual, 10
      // no_candidate, 5 ambiguous, 5 dismissed and 45 unmatched. A roll of 33 passes the first
      // test and stops at manual.
      status = roll < 30   ? "auto"
               : roll < 35 ? "manual"
               : roll < 45 ? "no_candidate"
               : roll < 50 ? "ambiguous"
               : roll < 55 ? "dismissed"
                           : "unmatched";
    } else if (roll < 5) {
      status = "dismissed";
    }
    const bool linked = status == "auto" || status == "manual";
    std::string reason = std::string(reasons[rng() % 12]) + " " + std::to_string(100000 + rng() % 900000);
    // Invoices before the movement that names one, allocations after it: the keys are enforced.
    const int parts = !linked ? 0 : i % 10 == 0 ? 2 : 1;
    for (int p = 0; p < parts; ++p) {
      inv.bind(1, next_invoice + p);
      inv.bind(2, next_invoice + p);
      inv.bind(3, "Proveedor " + std::to_string((next_invoice + p) % 700));
      // The second invoice takes the remainder, not another half, so odd amounts still add up: 101
      // cents become 50 and 51. The allocations below must split the same way to cover each
      // invoice exactly.
      inv.bind(4, parts == 1 ? cents : (p == 0 ? cents / 2 : cents - cents / 2));
      inv.bind(5, iso);
      inv.bind(6, iso);
      inv.exec();
      inv.reset();
    }
    txn.bind(1, static_cast<std::int64_t>(i));
    txn.bind(2, iso);
    txn.bind(3, iso);
    txn.bind(4, reason);
    txn.bind(5, types[rng() % 5]);
    txn.bind(6, cents);
    txn.bind(7, signed_cents);
    // Spreads the movements in id order over batches 1 to 20. Dividing by count + 1 keeps the last
    // one in range: with 100000 movements, the last gives 1 + 19 = 20.
    txn.bind(8, "extracto_" + std::to_string(1 + i * 20 / (count + 1)) + ".xlsx");
    txn.bind(9, static_cast<std::int64_t>(i % 5000 + 2));
    if (linked) {
      // Only the first invoice is named here, even when the movement pays two; the second is
      // reachable through its allocation alone.
      txn.bind(10, next_invoice);
      txn.bind(11, status == "auto" ? 0.9 : 1.0);
    } else {
      // A bind without a value sets NULL. It has to be done each time, since reset keeps the
      // bindings and an unlinked movement would otherwise inherit the invoice and confidence of an
      // earlier one.
      txn.bind(10);
      txn.bind(11);
    }
    txn.bind(12, status);
    txn.exec();
    txn.reset();
    for (int p = 0; p < parts; ++p) {
      alloc.bind(1, static_cast<std::int64_t>(i));
      alloc.bind(2, next_invoice);
      alloc.bind(3, parts == 1 ? cents : (p == 0 ? cents / 2 : cents - cents / 2));
      alloc.exec();
      alloc.reset();
      ++next_invoice;
    }
  }
  s.commit();
}

// Given to LedgerFilter::from_params as its reader of amounts; text that does not parse as an
// amount yields no value.
std::optional<fenra::Money> read_money(const std::string& text) {
  if (const auto d = fenra::parse_amount(text)) return d->to_money();
  return std::nullopt;
}

// The medians of one turn for one page, in milliseconds. The statements figure includes the rows
// figure, as both are read from the same start time.
struct Result {
  double page_kept = 0, page_fresh = 0, rows = 0, statements = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ledger_bench <folder> [movements] [turns]\n");
    return 2;
  }
  const fs::path base = argv[1];
  // Text that is not a number reads as 0 and is raised to 1, here and for the turns.
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100000;
  const int turns = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  constexpr int kPerTurn = 20;
  fs::create_directories(base / "instance");
  fs::create_directories(base / "uploads" / "invoices");
  const fs::path file = base / "instance" / "fenra.db";
  if (!fs::exists(file)) {
    const auto t0 = clock_type::now();
    seed(file, count);
    std::printf("seeded %d movements in %.1f s\n", count, ms_since(t0) / 1000);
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
  // Binding comes before the thread starts, so the port is already known when the client is made.
  const int port = fenra::bind_server(*app, 0);
  // The thread holds a reference to app, so it must be joined before app goes out of scope.
  std::thread server([&app] { fenra::listen_server(*app); });
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);

  const std::vector<std::string> pages = {
      "",
      "status=waiting&sort=amount&dir=asc",
      "q=recibo&date_from=2023-01-01&date_to=2023-12-31&page=3",
      "amount_min=100&amount_max=500,00&sort=reason",
      "status=linked&per_page=250",
      "sort=status&dir=desc&page=100",
      "direction=in&date_from=2025-06-01",
  };
  std::vector<std::vector<Result>> results(pages.size());
  std::int64_t fresh = 0;
  // Indexed by page, so the list above may not grow beyond 16 entries.
  std::size_t body_bytes[16] = {};
  for (int turn = 0; turn < turns; ++turn) {
    // Each turn goes through all the pages, so a slow spell of the machine is spread over them
    // instead of falling on one page's samples.
    for (std::size_t p = 0; p < pages.size(); ++p) {
      const std::string& qs = pages[p];
      const std::string target = "/bank/" + (qs.empty() ? std::string() : "?" + qs);
      Result r;
      std::vector<double> kept, fresh_times, rows, statements;
      client.Get(target);  // the totals of this filter, kept for the requests that follow
      for (int i = 0; i < kPerTurn; ++i) {
        const auto t0 = clock_type::now();
        auto res = client.Get(target);
        kept.push_back(ms_since(t0));
        if (!res || res->status != 200) {
          std::fprintf(stderr, "%s answered %d\n", target.c_str(), res ? res->status : -1);
          return 1;
        }
        body_bytes[p] = res->body.size();
      }
      for (int i = 0; i < kPerTurn; ++i) {
        {
          // Any commit tells the server's connections that the data changed: the kept totals go.
          fenra::Session w = app->db->session(fenra::SessionIntent::kWrite);
          SQLite::Statement tick(w.write(),
                                 "INSERT OR REPLACE INTO app_settings (key, value) VALUES ('bench_tick', ?)");
          // The same key is replaced with a new number each time, so the table gains one row at
          // most however many requests are made.
          tick.bind(1, std::to_string(++fresh));
          tick.exec();
          w.commit();
        }
        // The clock starts after the write session's block has closed, so the commit is not
        // counted in the request.
        const auto t0 = clock_type::now();
        client.Get(target);
        fresh_times.push_back(ms_since(t0));
      }
      // The direct runs take their filter, order and page from the same query string as the
      // request. The defaults below (date, descending, page 1, 50 rows) must agree with the page's
      // own, or the ratios compare different work.
      const auto get = [&qs](const std::string& n) { return query_value(qs, n); };
      const fenra::LedgerFilter filter = fenra::LedgerFilter::from_params(get, read_money);
      const std::string sort = fenra::ledger_sort_key(get("sort")).value_or("date");
      const bool descending = get("dir") != "asc";
      const std::int64_t page = get("page").empty() ? 1 : std::stoll(get("page"));
      const int per_page = get("per_page").empty() ? 50 : std::stoi(get("per_page"));
      for (int i = 0; i < kPerTurn; ++i) {
        // A write session keeps nothing between runs (Session::memo), so the totals are counted each time.
        fenra::Session s = app->db->session(fenra::SessionIntent::kWrite);
        const auto t0 = clock_type::now();
        // The last argument is the offset: page 3 of 50 rows skips 100, and page 100 skips 4950. A
        // database with too few movements therefore gives an empty page, which is reported below
        // without stopping the run.
        const auto page_rows = fenra::bank_ledger::page(s, filter, sort, descending, per_page, (page - 1) * per_page);
        // Read before the totals are counted, so the two figures differ by the cost of the totals
        // alone.
        const double t_rows = ms_since(t0);
        fenra::bank_ledger::totals(s, filter);
        statements.push_back(ms_since(t0));
        rows.push_back(t_rows);
        s.commit();
        if (page_rows.empty()) std::fprintf(stderr, "no rows for %s\n", qs.c_str());
      }
      r.page_kept = median(kept);
      r.page_fresh = median(fresh_times);
      r.rows = median(rows);
      r.statements = median(statements);
      results[p].push_back(r);
    }
  }
  std::printf("%d movements, %d turns of %d requests and %d statement runs per page; medians of the turns' medians\n",
              count, turns, kPerTurn, kPerTurn);
  std::printf("%-62s %6s %10s %10s %11s %11s %12s %12s\n", "page", "kB", "kept ms", "rows ms", "kept/rows", "fresh ms",
              "stmts ms", "fresh/stmts");
  for (std::size_t p = 0; p < pages.size(); ++p) {
    // Takes the median over the turns of one field of Result, chosen by member pointer. Turn
    // medians of 1.0, 9.0 and 1.2 give 1.2, so one disturbed turn does not move the figure.
    auto pick = [&](double Result::*f) {
      std::vector<double> v;
      for (const auto& r : results[p]) v.push_back(r.*f);
      return median(v);
    };
    const double kept = pick(&Result::page_kept), page_rows = pick(&Result::rows);
    const double fresh_ms = pick(&Result::page_fresh), stmts = pick(&Result::statements);
    // Each ratio sets a request against the statements it should need: with kept totals only the
    // rows, with fresh ones the rows and the totals. A ratio of 1.5 means the request took half as
    // long again as its statements.
    std::printf("%-62s %6.1f %10.3f %10.3f %11.2f %11.3f %12.3f %12.2f\n",
                ("/bank/" + (pages[p].empty() ? "" : "?" + pages[p])).c_str(), body_bytes[p] / 1024.0, kept, page_rows,
                kept / page_rows, fresh_ms, stmts, fresh_ms / stmts);
  }
  // The stop must come before the join, which waits for listen_server to return.
  app->server.stop();
  server.join();
  return 0;
}
