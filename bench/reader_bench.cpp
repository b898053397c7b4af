// One reader on one file, as an upload reaches it: the time it takes and the memory it holds.
//   reader_bench <file>
// A ".xml" file goes to the invoice XML reader (as an attachment's bytes); anything else to the
// statement reader (read_raw_rows, CSV with the detected dialect), rows counted and dropped.
// Prints one line: file, bytes, milliseconds, the peak resident memory of the process beyond what
// it held before reading, and the outcome. Run one file per process (run_reader_bench.sh does).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "app/formats/spreadsheet.hpp"
#include "app/services/pdf/exact_sources.hpp"

namespace {

long peak_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: reader_bench <file>\n");
    return 2;
  }
  const std::string path = argv[1];
  const bool xml = path.size() > 4 && path.compare(path.size() - 4, 4, ".xml") == 0;
  std::string bytes;
  if (xml) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const long before = peak_kb();
  const auto start = std::chrono::steady_clock::now();
  std::string outcome;
  std::size_t size = bytes.size();
  if (xml) {
    const auto reading = fenra::parse_einvoice_reading(bytes);
    outcome = reading ? "an invoice" : "no invoice";
  } else {
    std::uint64_t cells = 0;
    const auto rows = fenra::read_raw_rows(
        path,
        [&](std::uint32_t, std::span<const fenra::RawCell> row) {
          cells += row.size();
          return true;
        },
        {}, fenra::CsvDialect::detect);
    outcome = rows ? std::to_string(rows.value()) + " rows, " + std::to_string(cells) + " cells"
                   : "refused: " + rows.error().message;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    size = static_cast<std::size_t>(in.tellg());
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-18s %10zu bytes %10.1f ms %8.1f MB  %s\n", path.substr(path.rfind('/') + 1).c_str(), size, ms,
              static_cast<double>(peak_kb() - before) / 1024.0, outcome.c_str());
  return 0;
}
