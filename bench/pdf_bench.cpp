// PDF reading benchmark, our side. Two phases, each run as its own process by pdf_bench.sh so
// that peak memory is measured per phase:
//   pdf_bench digital <folder>        text layer + heuristics + company match for every PDF
//   pdf_bench scan <scan.pdf> <out>   OCR text + searchable copy in one combined run
// Prints one line "<phase> seconds=<s> files|pages=<n>" for the script to read.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/services/pdf/pdf_extractor.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pdf_bench digital <folder> | scan <scan.pdf> <out.pdf>\n");
    return 2;
  }
  const std::string phase = argv[1];
  const auto start = std::chrono::steady_clock::now();
  if (phase == "digital") {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(argv[2])) {
      if (e.path().extension() == ".pdf") files.push_back(e.path());
    }
    std::size_t found = 0;
    for (const auto& f : files) {
      const std::string text = fenra::extract_text_from_pdf(f);
      const auto fields = fenra::extract_fields_heuristic(text, {"B22222222"});
      const auto hint = fenra::parse_company_from_filename(f.filename().string());
      const auto company = fenra::fuzzy_match_company_in_text(hint.value_or(""), text);
      if (fields.total_amount && fields.vat_number && company.first) ++found;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("digital seconds=%.3f files=%zu complete=%zu\n", s, files.size(), found);
    return 0;
  }
  if (phase == "scan" && argc >= 4) {
    fenra::OcrOptions options;
    const auto reading = fenra::ocr_pdf_with_searchable_copy(argv[2], argv[3], options);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("scan seconds=%.3f pages=%d ok=%d chars=%zu\n", s, reading.pages, reading.ok ? 1 : 0,
                reading.text.size());
    return reading.ok ? 0 : 1;
  }
  std::fprintf(stderr, "unknown phase\n");
  return 2;
}
