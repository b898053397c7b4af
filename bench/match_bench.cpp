// Matching benchmark: one run over 5,000 outgoing movements against 100,000 invoices, and the
// ambiguous list with 500 waiting movements, each beside the bare window queries of the same work
// (the prepared SELECT alone, no scoring, no writes) in the same process and database.
//
//   match_bench <data-dir> [invoices] [movements] [ambiguous]
//
// Creates <data-dir>/instance/fenra.db afresh and keeps a copy of the data as made
// (<data-dir>/made.db); with MATCH_BENCH_REUSE=1 in the environment that copy is used instead of
// making the data again. Prints one line per figure.
#include <httplib.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/db/database.hpp"
#include "app/models/bank_transaction.hpp"
#include "app/models/invoice.hpp"
#include "app/services/bank/bank_matcher.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// CPU time of the calling thread: the figure that a machine shared with other work disturbs least.
double thread_cpu_ms() {
  timespec ts{};
  // Only the calling thread counts here, so work handed to another thread would be missing from
  // the figure. A single reading means little; callers subtract an earlier one. 2 s and
  // 500,000,000 ns come out as 2,500 ms.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double peak_mb() {
  rusage usage{};
  // Linux gives ru_maxrss in kilobytes, so 204,800 prints as 200.0 MB. It is a high-water mark for
  // the whole process and does not fall again, so making the data counts towards it unless the
  // kept copy is reused.
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string iso(int days_since_1970) {
  return fenra::Date::from_days(days_since_1970).iso();
}

// Invoices over two years with totals from 10.00 to 2,000.00 (about five per 0.10 window) from
// 2,000 suppliers with VAT numbers, and movements of which most pay one of them a few days to two
// months later; of the rest, some pay two or three invoices of one supplier at once, some pay one
// invoice in two instalments, and the others pay nothing in the register.
void make_data(fenra::Database& db, int n_invoices, int n_movements, std::mt19937_64& rng,
               std::vector<std::int64_t>& totals, std::vector<int>& dates) {
  const char* companies[] = {"Ferretería Núñez S.L.", "Acme Iberia S.A.",        "Talleres Mora",
                             "Suministros Zeta",      "Électricité Dupont SARL", "Müller GmbH",
                             "Papelería Central",     "Obras y Reformas Sur"};
  constexpr int kSuppliers = 2000;
  // Names as varied as real ones: two made-up words before a kind of business.
  const char* syllables[] = {"ar",  "be",  "ci",  "do",  "fu",  "ga",  "he",  "ix",  "jo",  "ka",
                             "lu",  "mi",  "no",  "pe",  "qui", "ro",  "sa",  "te",  "ur",  "vi",
                             "wo",  "xa",  "ye",  "zu",  "bra", "cle", "dri", "flo", "gro", "pla",
                             "tre", "sto", "mon", "ter", "val", "cor", "san", "lor", "mar", "ben"};
  // The name is computed from the supplier number alone, so an invoice and its payment carry the
  // same text without a stored list. Each word takes one base-40 digit of the number: supplier 5
  // gives "gacor" from 5, "arpe" from 0, then companies[5], hence "gacor arpe Müller GmbH". Names
  // repeat after 1,600 suppliers; the VAT numbers do not.
  auto company = [&](int supplier) {
    std::string name;
    for (int w = 0, k = supplier; w < 2; ++w, k /= 40) {
      if (w) name += ' ';
      name += syllables[k % 40];
      name += syllables[(k * 7 + w * 13) % 40];
    }
    return name + " " + companies[supplier % 8];
  };
  const int first_day = fenra::Date::from_iso("2023-01-01")->days_since_1970();
  std::uniform_int_distribution<std::int64_t> cents(1000, 200000);
  // Both ends are included: 730 possible days, from 2023-01-01 to 2024-12-30, as 2024 is a leap
  // year.
  std::uniform_int_distribution<int> day(0, 729);
  std::vector<int> supplier_of;
  // For each supplier, the zero-based positions of its invoices in totals, dates and supplier_of,
  // not their numbers in the register.
  std::vector<std::vector<int>> by_supplier(kSuppliers);
  // One write session carries both batches of inserts up to the single commit at the end. The
  // inner blocks finalise each prepared statement before that commit.
  fenra::Session s = db.session(fenra::SessionIntent::kWrite);
  {
    SQLite::Statement ins(s.write(),
                          "INSERT INTO invoices (pdf_number, company_name, vat_number, invoice_date, total_amount, "
                          "extraction_source, validated, reconciliation_status, created_at, updated_at) "
                          "VALUES (?, ?, ?, ?, ?, 'excel', 0, 'unmatched', '2024-01-01 00:00:00', "
                          "'2024-01-01 00:00:00')");
    for (int i = 1; i <= n_invoices; ++i) {
      totals.push_back(cents(rng));
      dates.push_back(first_day + day(rng));
      // Suppliers take turns, so 100,000 invoices give each of the 2,000 exactly 50.
      const int supplier = i % kSuppliers;
      supplier_of.push_back(supplier);
      // pdf_number starts at 1 while the vectors start at 0, hence i - 1.
      by_supplier[static_cast<std::size_t>(supplier)].push_back(i - 1);
      char vat[16];
      std::snprintf(vat, sizeof vat, "B%08d", 10000000 + supplier);
      ins.bind(1, static_cast<std::int64_t>(i));
      ins.bind(2, company(supplier));
      ins.bind(3, vat);
      ins.bind(4, iso(dates.back()));
      ins.bind(5, static_cast<std::int64_t>(totals.back()));
      ins.exec();
      // A reset makes the statement ready to run again but keeps its bound values, so each pass
      // has to bind all five.
      ins.reset();
    }
  }
  // Sorted by date so that the combined payments below can take a supplier's next invoices simply
  // by walking on through its list.
  for (auto& list : by_supplier) {
    std::sort(list.begin(), list.end(),
              [&](int a, int b) { return dates[static_cast<std::size_t>(a)] < dates[static_cast<std::size_t>(b)]; });
  }
  {
    SQLite::Statement ins(s.write(),
                          "INSERT INTO bank_transactions (value_date, reason, movement_type, amount, original_amount, "
                          "currency, match_status, created_at) VALUES (?, ?, 'Transfer', ?, ?, 'EUR', 'unmatched', "
                          "'2024-01-01 00:00:00')");
    // The amount is stored twice: positive in amount, which the window queries compare with
    // invoice totals, and negative in original_amount, which marks the movement as outgoing for
    // the selection in main.
    auto insert = [&](int date, const std::string& reason, std::int64_t amount) {
      ins.bind(1, iso(date));
      ins.bind(2, reason);
      ins.bind(3, static_cast<std::int64_t>(amount));
      ins.bind(4, static_cast<std::int64_t>(-amount));
      ins.exec();
      ins.reset();
    };
    // Needs at least one invoice, since the distribution requires its upper bound not to lie below
    // the lower.
    std::uniform_int_distribution<int> pick(0, n_invoices - 1);
    // A payment falls between 3 days before the invoice date and 45 days after it, so some
    // movements are dated earlier than the invoice they pay.
    std::uniform_int_distribution<int> delay(-3, 45);
    std::uniform_int_distribution<int> percent(0, 99);
    for (int m = 0; m < n_movements; ++m) {
      const int i = pick(rng);
      const auto ui = static_cast<std::size_t>(i);
      const int supplier = supplier_of[ui];
      // One draw from 0 to 99 picks the kind: 0-71 a single invoice, 72-76 several at once, 77-79
      // two instalments, 80-99 unrelated.
      const int kind = percent(rng);
      if (kind < 72) {  // one invoice by its total
        insert(dates[ui] + delay(rng), "PAGO FACTURA " + company(supplier) + " " + std::to_string(m), totals[ui]);
      } else if (kind < 77) {  // this invoice and the supplier's next one or two, at once
        const auto& list = by_supplier[static_cast<std::size_t>(supplier)];
        // The invoice is certain to be found, because its position was filed under this same
        // supplier when it was inserted.
        const auto at = std::find(list.begin(), list.end(), i) - list.begin();
        std::int64_t sum = 0;
        int last = dates[ui];
        // An even m joins two invoices, an odd m three. The loop also stops at the end of the
        // supplier's list, so its latest invoice may be paid alone.
        const int members = 2 + m % 2;
        for (int k = 0; k < members && at + k < static_cast<long>(list.size()); ++k) {
          const auto j = static_cast<std::size_t>(list[static_cast<std::size_t>(at + k)]);
          sum += totals[j];
          last = std::max(last, dates[j]);
        }
        insert(last + 3, "REMESA " + company(supplier) + " " + std::to_string(m), sum);
      } else if (kind < 80 && m + 1 < n_movements) {  // one invoice in two instalments
        // Integer division drops the odd cent and the second instalment takes it back: 1001 splits
        // into 500 and 501, so the two add up to the total.
        const std::int64_t first = totals[ui] / 2;
        insert(dates[ui] + 5, "TRANSFERENCIA " + company(supplier) + " PLAZO 1", first);
        insert(dates[ui] + 35, "TRANSFERENCIA " + company(supplier) + " PLAZO 2", totals[ui] - first);
        ++m;
      } else {  // pays nothing in the register
        // Date and amount are drawn without looking at an invoice, but from the same ranges, so
        // such a movement can still land near some total by chance.
        insert(first_day + day(rng), "PAGO " + company(supplier) + " " + std::to_string(m), cents(rng));
      }
    }
  }
  s.commit();
}

// The bare window queries of the given movements: prepared once, rows read, nothing scored.
double bare_window_ms(fenra::Database& db, const std::string& where) {
  // The condition is pasted into the SQL as text, so it must be a complete expression; both
  // callers pass a fixed one. The return value repeats the printed wall time.
  fenra::Session s = db.session(fenra::SessionIntent::kRead);
  std::vector<std::int64_t> amounts;
  {
    SQLite::Statement st(s.read(), "SELECT amount FROM bank_transactions WHERE " + where + " ORDER BY id");
    while (st.executeStep()) amounts.push_back(st.getColumn(0).getInt64());
  }
  // The amounts are already in memory when the clock starts, so picking the movements is not
  // timed, while preparing the window query is.
  const auto t0 = Clock::now();
  const double c0 = thread_cpu_ms();
  SQLite::Statement q(s.read(), fenra::invoices::AmountWindowQuery::sql());
  std::size_t rows = 0;
  for (std::int64_t a : amounts) {
    // Five cents either way: an amount of 10000 binds 9995 and 10005.
    q.bind(1, static_cast<std::int64_t>(a - 5));
    q.bind(2, static_cast<std::int64_t>(a + 5));
    while (q.executeStep()) ++rows;
    q.reset();
  }
  const double ms = ms_since(t0);
  std::printf("  bare window queries: %zu queries, %zu rows, %.1f ms (CPU %.1f ms)\n", amounts.size(), rows, ms,
              thread_cpu_ms() - c0);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: match_bench <data-dir> [invoices] [movements] [ambiguous]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  // std::stoi throws on text that is not a number, which ends the program before anything on disk
  // is touched.
  const int n_invoices = argc > 2 ? std::stoi(argv[2]) : 100000;
  const int n_movements = argc > 3 ? std::stoi(argv[3]) : 5000;
  const int n_ambiguous = argc > 4 ? std::stoi(argv[4]) : 500;
  // The variable only has to be set; its value is not looked at. Without a made.db the data is
  // made afresh. With reuse, the invoice and movement counts have no effect and the copy's own
  // sizes apply.
  const bool reuse = std::getenv("MATCH_BENCH_REUSE") != nullptr && fs::exists(dir / "made.db");
  // The whole folder goes, not just the database, so no journal or WAL file of an earlier run is
  // left beside the new one. The copy has to be in place before create_app opens the path.
  fs::remove_all(dir / "instance");
  fs::create_directories(dir / "instance");
  if (reuse) fs::copy_file(dir / "made.db", dir / "instance" / "fenra.db");
  fs::create_directories(dir / "uploads" / "invoices");

  fenra::Config config;
  config.BASE_DIR = dir;
  config.APP_ROOT = dir;
  config.BUNDLE_DIR = FENRA_SOURCE_ROOT;
  config.SECRET_KEY = "bench";
  config.DATABASE_PATH = dir / "instance" / "fenra.db";
  config.UPLOAD_FOLDER = dir / "uploads" / "invoices";
  auto app = fenra::create_app(config);
  app->db->create_all();
  fenra::Database& db = *app->db;

  // A fixed seed, so equal counts give equal data from run to run when built with the same
  // standard library.
  std::mt19937_64 rng(20240601);
  std::vector<std::int64_t> totals;
  std::vector<int> dates;
  auto t0 = Clock::now();
  if (!reuse) {
    make_data(db, n_invoices, n_movements, rng, totals, dates);
    std::printf("data: %d invoices, %d outgoing movements, %.0f ms\n", n_invoices, n_movements, ms_since(t0));
    SQLite::Database raw((dir / "instance" / "fenra.db").string(), SQLite::OPEN_READWRITE);
    // In WAL mode committed rows may still sit in the separate -wal file. The checkpoint moves
    // them into fenra.db; without it the copy of that one file could lack them.
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    fs::copy_file(dir / "instance" / "fenra.db", dir / "made.db", fs::copy_options::overwrite_existing);
  }

  // (1) One matching run.
  std::printf("run_matching:\n");
  // Taken before the run, while the movements still have the statuses this condition selects.
  bare_window_ms(db, "match_status IN ('unmatched', 'no_candidate') AND original_amount < 0");
  {
    fenra::Session s = db.session(fenra::SessionIntent::kWrite);
    t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    const fenra::MatchRunStats stats = fenra::run_matching(s);
    const double ms = ms_since(t0);
    std::printf(
        "  whole run (one commit): %.1f ms (CPU %.1f ms); %d auto-matched, %d ambiguous, %d no candidate, %zu errors\n",
        ms, thread_cpu_ms() - c0, stats.auto_matched, stats.ambiguous, stats.no_candidate, stats.errors.size());
    std::map<std::string, int> bases;
    for (const auto& link : stats.linked) ++bases[link.basis];
    std::size_t groups = 0;
    for (const auto& d : stats.details) groups += d.groups.size();
    std::printf("  linked by:");
    for (const auto& [basis, n] : bases) std::printf(" %s %d;", basis.c_str(), n);
    std::printf(" groups offered for review: %zu\n", groups);
  }

  // (2) The ambiguous list with exactly `n_ambiguous` waiting movements, each fitting at least one
  // invoice that is still open.
  {
    fenra::Session s = db.session(fenra::SessionIntent::kWrite);
    // Clears what the matching run left as ambiguous, so that only the movements inserted below
    // are waiting.
    s.write().exec("UPDATE bank_transactions SET match_status = 'no_candidate' WHERE match_status = 'ambiguous'");
    SQLite::Statement open(s.write(),
                           "SELECT total_amount, invoice_date FROM invoices WHERE reconciliation_status = 'unmatched' "
                           "ORDER BY id LIMIT ?");
    // The limit is an upper bound: with fewer open invoices than asked for, fewer movements are
    // inserted. The query and entry counts printed later show the real number.
    open.bind(1, n_ambiguous);
    // Each movement copies an open invoice's exact total and is dated ten days after it, so
    // 2023-01-25 becomes 2023-02-04. The SELECT stays open during the inserts, which go to another
    // table.
    SQLite::Statement ins(s.write(),
                          "INSERT INTO bank_transactions (value_date, reason, movement_type, amount, original_amount, "
                          "match_status, created_at) VALUES (date(?, '+10 days'), ?, 'Transfer', ?, ?, 'ambiguous', "
                          "'2024-01-01 00:00:00')");
    int k = 0;
    while (open.executeStep()) {
      const std::int64_t amount = open.getColumn(0).getInt64();
      ins.bind(1, open.getColumn(1).getString());
      ins.bind(2, "REVIEW " + std::to_string(k++));
      ins.bind(3, static_cast<std::int64_t>(amount));
      ins.bind(4, static_cast<std::int64_t>(-amount));
      ins.exec();
      ins.reset();
    }
    // Committed so that the read sessions and the HTTP requests below find the rows.
    s.commit();
  }
  std::printf("ambiguous list, %d movements:\n", n_ambiguous);
  bare_window_ms(db, "match_status = 'ambiguous'");
  {
    fenra::Session s = db.session(fenra::SessionIntent::kRead);
    // The time covers the service call, building the JSON entries and turning them into text; it
    // is read while the line is being printed.
    t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    const fenra::AmbiguousList list = fenra::get_ambiguous_transactions(s);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    std::size_t candidates = 0;
    for (const auto& e : list.transactions) {
      out.push_back(e.to_json(true));
      candidates += e.candidates.size();
    }
    const std::string body = out.dump();
    std::printf("  service + JSON: %.1f ms (CPU %.1f ms); %zu entries, %zu candidates, %zu bytes\n", ms_since(t0),
                thread_cpu_ms() - c0, list.transactions.size(), candidates, body.size());
  }
  {
    // Port 0 lets the system choose a free one. Binding before the thread starts makes the number
    // known to the client.
    const int port = fenra::bind_server(*app, 0);
    std::thread server([&app] { fenra::listen_server(*app); });
    httplib::Client client("127.0.0.1", port);
    client.set_default_headers({{"Host", "127.0.0.1:" + std::to_string(port)}});
    std::vector<double> times;
    // Eleven requests, so the median is the sixth of the sorted times. The time is stored before
    // the answer is checked, so the list has an entry for front() and back() even if the first
    // request fails.
    for (int i = 0; i < 11; ++i) {
      t0 = Clock::now();
      auto res = client.Get("/import/match/ambiguous");
      times.push_back(ms_since(t0));
      if (!res || res->status != 200) {
        std::printf("  GET /import/match/ambiguous failed\n");
        break;
      }
    }
    std::sort(times.begin(), times.end());
    std::printf("  GET /import/match/ambiguous: median %.1f ms of %zu (min %.1f, max %.1f)\n", times[times.size() / 2],
                times.size(), times.front(), times.back());
    // Stop comes first: the thread sits in listen_server until then, and join would wait for it
    // without end.
    app->server.stop();
    server.join();
  }
  std::printf("peak memory %.1f MB\n", peak_mb());
  return 0;
}
