// Invoice editor benchmark, each figure beside its peer measured in the same run:
//   (1) GET /invoices/api/<id> over HTTP (keep-alive) with 100,000 invoices in the database;
//   (2) the storage search for a name in the last folder of a 20,000-file tree, against
//       `find <root> -name <name> -print -quit`;
//   (3) region OCR of a 600 x 150 crop (data URL to text), against running `tesseract` on the same
//       PNG by hand.
// Usage: editor_bench <fixtures/pdf folder> [work folder]. Prints medians in milliseconds.
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/services/pdf/invoice_pdf.hpp"
#include "app/services/pdf/region_ocr.hpp"
#include "app/util/process.hpp"
#include "config.hpp"

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

double ms_since(clock_type::time_point t) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

// Takes its own copy, so callers keep their samples in the order they were measured. With an odd
// count the middle sample is returned (21 samples: index 10); with an even count, the mean of the
// two middle ones (500 samples: indexes 249 and 250).
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Packs three bytes into 24 bits and writes them as four 6-bit characters. A remainder of one or
// two bytes is filled with zero bits and padded: "M" gives "TQ==", "Ma" gives "TWE=".
std::string base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size is unsigned: size - 2 would wrap round for an input
  // shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts stop bytes from 0x80 up, common in a PNG, from being sign-extended and overwriting
    // the other bits of v.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Fills a new database, serves it from a thread of this process and times one client against it.
// The old data folder goes first: the requests ask for ids 1 to kInvoices, which counts on rows
// numbered from 1 in an empty table.
void bench_get(const fs::path& work) {
  const fs::path base = work / "data";
  fs::remove_all(base);
  fenra::Config c;
  c.BASE_DIR = base;
  c.APP_ROOT = base;
  c.BUNDLE_DIR = FENRA_SOURCE_ROOT;
  c.SECRET_KEY = "bench";
  c.DATABASE_PATH = base / "instance" / "fenra.db";
  c.UPLOAD_FOLDER = base / "uploads" / "invoices";
  auto app = fenra::create_app(c);
  app->db->create_all();
  constexpr int kInvoices = 100'000;
  {
    fenra::Session s = app->db->session(fenra::SessionIntent::kWrite);
    SQLite::Statement ins(s.write(),
                          "INSERT INTO invoices (pdf_number, invoice_number, company_name, vat_number, project_name, "
                          "invoice_date, amount_excl_vat, vat_amount, total_amount, pdf_filename, extraction_source, "
                          "validated, extraction_notes, created_at, updated_at) VALUES (?, ?, 'Acme Iberia S.L.', "
                          "'B12345678', 'Obra Norte', '2024-03-15', 100000, 21000, 121000, ?, 'heuristic', 0, ?, "
                          "'2025-01-01 00:00:00.000000', '2025-01-01 00:00:00.000000')");
    for (int i = 1; i <= kInvoices; ++i) {
      ins.bind(1, i);
      ins.bind(2, "F-" + std::to_string(i));
      ins.bind(3, std::to_string(i) + "_acme.pdf");
      if (i % 10 == 0) {
        ins.bind(
            4,
            R"({"low_confidence_fields": ["company_name", "total_amount"], "ocr_used": true, "storage_path": "/x.pdf"})");
      } else {
        // Binds NULL. It can't be left out: reset() keeps the bound values, so row 11 would
        // otherwise repeat the notes of row 10.
        ins.bind(4);
      }
      ins.exec();
      ins.reset();
    }
    s.commit();
  }
  // Binding comes before the thread starts, so the client below already has the port that was
  // actually taken.
  const int port = fenra::bind_server(*app, 0);
  std::thread server([&] { fenra::listen_server(*app); });
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  // A fixed seed makes each run of the same build ask for the same sequence of ids.
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(1, kInvoices);
  std::vector<double> times;
  for (int i = 0; i < 520; ++i) {
    const auto t = clock_type::now();
    auto res = cli.Get("/invoices/api/" + std::to_string(pick(rng)));
    const double ms = ms_since(t);
    if (!res || res->status != 200) {
      std::printf("GET failed\n");
      // Leaves the loop rather than the function, since the server must still be stopped and
      // joined: destroying a joinable std::thread ends the program.
      break;
    }
    if (i >= 20) times.push_back(ms);  // the first ones warm the connection and the page cache
  }
  // Stopping makes the listening call return, without which join() would wait forever. Both come
  // before app goes out of scope, as the thread uses it by reference.
  app->server.stop();
  server.join();
  std::printf(
      "(1) GET /invoices/api/<id>, %d invoices: median %.3f ms, p95 %.3f ms over %zu requests\n", kInvoices,
      median(times),
      [&] {
        auto v = times;
        std::sort(v.begin(), v.end());
        // Multiplies before dividing to stay in whole numbers: 500 samples give index 475 of the
        // sorted copy.
        return v[v.size() * 95 / 100];
      }(),
      times.size());
}

void bench_search(const fs::path& work) {
  const fs::path root = work / "storage";
  const std::string name = "20000_last.pdf";
  // The sought file is created after all the others, so its presence shows that an earlier run
  // finished the tree, which is then reused. A tree left half built is removed and made again.
  if (!fs::exists(root / "2029" / "12" / name)) {
    fs::remove_all(root);
    // Ten years of twelve months, ~167 files each: 20,000 files, the sought one filed last.
    int n = 0;
    for (int year = 2020; year <= 2029; ++year) {
      for (int month = 1; month <= 12; ++month) {
        char folder[16];
        std::snprintf(folder, sizeof folder, "%04d/%02d", year, month);
        fs::create_directories(root / folder);
        // The first 119 months take 166 files each, 19,754 in all; the last takes 20000 - 19754 -
        // 1 = 245, leaving one place for the sought file.
        const int count = (year == 2029 && month == 12) ? 20000 - n - 1 : 166;
        for (int k = 0; k < count; ++k) std::ofstream(root / folder / (std::to_string(++n) + "_factura.pdf"));
      }
    }
    std::ofstream(root / "2029" / "12" / name);
  }
  std::vector<double> ours, peer;
  for (int i = 0; i < 21; ++i) {
    auto t = clock_type::now();
    const auto found = fenra::find_in_storage(root, name);
    ours.push_back(ms_since(t));
    if (!found) std::printf("not found!\n");
    fenra::ProcessSpec find;
    // With -quit, find stops at the first match instead of walking the rest of the tree. Its time
    // includes starting the process.
    find.argv = {"find", root.string(), "-name", name, "-print", "-quit"};
    find.capture_stdout = true;
    t = clock_type::now();
    const auto r = fenra::run_process(find);
    peer.push_back(ms_since(t));
    // find also exits with 0 when nothing matches, so the captured output has to be checked too.
    if (!r.ok() || r.stdout_text.empty()) std::printf("find failed\n");
  }
  std::printf("(2) storage search, 20,000 files, name in the last folder: ours %.2f ms, find %.2f ms (ratio %.2f)\n",
              median(ours), median(peer), median(ours) / median(peer));
}

void bench_region(const fs::path& work, const fs::path& fixtures, const std::string& language) {
  const fs::path png = work / "crop.png";
  fenra::ProcessSpec crop;
  crop.argv = {"pdftoppm",
               "-png",
               "-r",
               "200",
               "-f",
               "1",
               "-l",
               "1",
               "-singlefile",
               "-x",
               "120",
               "-y",
               "120",
               "-W",
               "600",
               "-H",
               "150",
               (fixtures / "digital_invoice.pdf").string(),
               (work / "crop").string()};
  if (!fenra::run_process(crop).ok()) {
    std::printf("pdftoppm failed\n");
    return;
  }
  // Encoded once, outside the timed part, so building the URL doesn't count against ours.
  const std::string url = "data:image/png;base64," + base64(read_bytes(png));
  fenra::RegionOcrOptions options;
  options.tesseract_cmd = fenra::find_tesseract();
  options.language = language;
  std::vector<double> ours, peer, peer_one_thread;
  std::string text;
  for (int i = 0; i < 11; ++i) {
    auto t = clock_type::now();
    const auto r = fenra::ocr_region_image(url, options);
    ours.push_back(ms_since(t));
    // Keeps the last round's text, or its error, for the printed line, so a fast but failed OCR
    // shows up beside its time.
    text = r.ok ? r.text : "FAILED: " + r.error;
    fenra::ProcessSpec by_hand;
    by_hand.argv = {options.tesseract_cmd, png.string(), (work / "by_hand").string(), "-l", language};
    t = clock_type::now();
    const auto h = fenra::run_process(by_hand);
    peer.push_back(ms_since(t));
    if (!h.ok()) std::printf("tesseract by hand failed\n");
    // The same with the one-thread setting ours uses, to tell the setting from the rest.
    by_hand.extra_env = {{"OMP_THREAD_LIMIT", "1"}};
    t = clock_type::now();
    fenra::run_process(by_hand);
    peer_one_thread.push_back(ms_since(t));
  }
  std::printf(
      "(3) region OCR 600x150, -l %s: ours %.0f ms, tesseract by hand %.0f ms (ratio %.2f), by hand with "
      "OMP_THREAD_LIMIT=1 %.0f ms (ratio %.2f); text: %s\n",
      language.c_str(), median(ours), median(peer), median(ours) / median(peer), median(peer_one_thread),
      median(ours) / median(peer_one_thread), text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: editor_bench <fixtures/pdf folder> [work folder]\n");
    return 2;
  }
  const fs::path fixtures = argv[1];
  // The default folder has a fixed name, which lets the storage tree survive from one run to the
  // next.
  const fs::path work = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "fenra-editor-bench";
  fs::create_directories(work);
  bench_get(work);
  bench_search(work);
  bench_region(work, fixtures, "spa");
  bench_region(work, fixtures, "spa+deu+eng+fra");
  return 0;
}
