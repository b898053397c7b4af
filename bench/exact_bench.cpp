// What looking for exact fields (tax QR codes, embedded invoice XML) adds to reading a PDF.
//   exact_bench digital <pdf> [rounds]   one-page digital PDF: today's reading (text layer,
//                                        heuristics, company match) against what intake adds
//                                        (attachments; the text's look for a code legend, and
//                                        only then the first/last page rendered and decoded);
//                                        also what rendering and decoding would cost regardless
//   exact_bench scan <pdf> [rounds]      one-page scan: the page's OCR (render + recognise, as
//                                        intake runs it) against decoding the QR code from the
//                                        page image the OCR run already rendered
// Prints medians in milliseconds and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/services/pdf/exact_sources.hpp"
#include "app/services/pdf/pdf_extractor.hpp"
#include "app/services/pdf/qr_reader.hpp"
#include "app/util/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(int rounds, const std::function<void()>& work) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    work();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: exact_bench digital|scan <pdf> [rounds]\n");
    return 2;
  }
  const std::string phase = argv[1];
  const fs::path pdf = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 21;
  std::size_t sink = 0;

  if (phase == "digital") {
    const double today = median_ms(rounds, [&] {
      const bool searchable = fenra::is_searchable_pdf(pdf);
      const std::string text = fenra::extract_text_from_pdf(pdf);
      const auto fields = fenra::extract_fields_heuristic(text, {"B22222222"});
      const auto company = fenra::fuzzy_match_company_in_text("Acme", text);
      sink += searchable + text.size() + fields.dates_found.size() + company.first.has_value();
    });
    const std::string text = fenra::extract_text_from_pdf(pdf);
    bool rendered = false;
    const double extra = median_ms(rounds, [&] {
      const auto xml = fenra::read_embedded_invoices(pdf);
      rendered = fenra::text_announces_tax_code(text);
      if (rendered) {
        sink += fenra::read_qr_codes_on_pdf_pages(pdf, {1, fenra::pdf_page_count(pdf)}).size();
      }
      sink += xml.size();
    });
    const double always = median_ms(rounds, [&] {
      sink += fenra::read_qr_codes_on_pdf_pages(pdf, {1, fenra::pdf_page_count(pdf)}).size();
    });
    std::printf(
        "digital today=%.2f ms extra=%.2f ms (page rendered: %s) ratio=%.3f (target <= 0.20); "
        "rendering and decoding the page regardless: %.2f ms\n",
        today, extra, rendered ? "yes" : "no", extra / today, always);
  } else if (phase == "scan") {
    fenra::OcrOptions options;
    options.workers = 1;
    const double ocr =
        median_ms(std::max(1, rounds / 5), [&] { sink += fenra::extract_text_via_ocr(pdf, options).size(); });
    fenra::TempDir work({}, "fenra-exact-bench-");
    const fs::path image = work.path() / "page.ppm";
    fenra::ProcessSpec render;
    render.argv = {"pdftoppm", "-r", "300", "-singlefile", pdf.string(), (work.path() / "page").string()};
    if (!fenra::run_process(render).ok()) {
      std::fprintf(stderr, "pdftoppm failed\n");
      return 1;
    }
    std::size_t found = 0;
    const double qr =
        median_ms(rounds, [&] { found = fenra::read_qr_codes_in_pnm(image, fenra::QrEffort::kScanned).size(); });
    std::printf("scan page_ocr=%.1f ms qr_from_page_image=%.1f ms codes=%zu ratio=%.3f (target <= 0.05)\n", ocr, qr,
                found, qr / ocr);
  } else {
    std::fprintf(stderr, "unknown phase\n");
    return 2;
  }
  return sink == 0 ? 0 : 0;
}
