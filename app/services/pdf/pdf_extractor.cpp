// Text layer, OCR and searchable copies. The text layer comes from poppler-cpp, with lines built
// here from word boxes; scans are rendered by pdftoppm and recognised by Tesseract, each run as a
// child process in a private temporary folder.
#include "app/services/pdf/pdf_extractor.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/util/log.hpp"
#include "app/util/process.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> pdf_log() { return logger("pdf_extractor"); }

struct OpenedPdf {
  std::unique_ptr<poppler::document> doc;
  std::string error;
};

OpenedPdf open_pdf(const fs::path& filepath) {
  quiet_poppler_messages();
  OpenedPdf out;
  std::error_code ec;
  if (!fs::is_regular_file(filepath, ec)) {
    out.error = "no such file: " + filepath.string();
    return out;
  }
  out.doc.reset(poppler::document::load_from_file(filepath.string()));
  if (!out.doc) {
    out.error = "not a readable PDF";
  } else if (out.doc->is_locked()) {
    out.doc.reset();
    out.error = "the PDF is encrypted";
  }
  return out;
}

struct Word {
  double top, bottom, left, right;
  std::string text;
};

// The words of a page that carry more than white space, sorted top to bottom, then left to right.
std::vector<Word> page_words(const poppler::page& page) {
  std::vector<Word> words;
  for (const auto& box : page.text_list()) {
    const auto bytes = box.text().to_utf8();
    std::string text(bytes.begin(), bytes.end());
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) continue;
    const auto r = box.bbox();
    words.push_back({r.top(), r.bottom(), r.left(), r.right(), std::move(text)});
  }
  std::stable_sort(words.begin(), words.end(), [](const Word& a, const Word& b) {
    return a.top != b.top ? a.top < b.top : a.left < b.left;
  });
  return words;
}

// One page's text: words whose vertical extents overlap (by more than half the smaller height)
// share a line, read left to right; lines run top to bottom. Table rows of digital invoices thus
// stay one line, as the heuristics read them.
std::string page_text(const std::vector<Word>& words) {
  if (words.empty()) return {};
  struct Line {
    double top, bottom;
    std::vector<const Word*> words;
  };
  std::vector<Line> lines;
  for (const auto& w : words) {
    bool joined = false;
    if (!lines.empty()) {
      Line& line = lines.back();
      const double overlap = std::min(line.bottom, w.bottom) - std::max(line.top, w.top);
      const double smaller = std::min(line.bottom - line.top, w.bottom - w.top);
      if (overlap > 0 && overlap >= 0.5 * smaller) {
        line.words.push_back(&w);
        joined = true;
      }
    }
    if (!joined) lines.push_back({w.top, w.bottom, {&w}});
  }

  std::string out;
  for (auto& line : lines) {
    std::stable_sort(line.words.begin(), line.words.end(),
                     [](const Word* a, const Word* b) { return a->left < b->left; });
    if (!out.empty()) out.push_back('\n');
    for (std::size_t i = 0; i < line.words.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out += line.words[i]->text;
    }
  }
  return out;
}

std::string page_text(const poppler::page& page) { return page_text(page_words(page)); }

// One page's phrases. A line here is a run of words of about one size on about one baseline: a
// large heading beside two small address lines no longer pulls them into one line, as it does in
// the plain text. Each line is cut where the gap between two words is wider than the smaller of
// their heights (a column or a label's value apart, never a blank between words); the pieces are
// joined by a tab. A vertical gap wider than the lines' height ends a block with an empty line.
std::string page_phrases(const std::vector<Word>& words) {
  struct Line {
    double top, bottom;
    std::vector<const Word*> words;
  };
  std::vector<Line> lines;
  for (const auto& w : words) {
    const double h = w.bottom - w.top;
    Line* home = nullptr;
    // Words come by their top, so the line a word belongs to is among the last few opened.
    for (std::size_t k = lines.size(); k-- > 0 && lines.size() - k <= 8;) {
      Line& line = lines[k];
      const double lh = line.bottom - line.top;
      const double smaller = std::min(h, lh);
      const double larger = std::max(h, lh);
      if (smaller <= 0 || larger > 1.6 * smaller) continue;
      if (std::abs(line.bottom - w.bottom) <= 0.35 * smaller) {
        home = &line;
        break;
      }
    }
    if (home) {
      home->words.push_back(&w);
    } else {
      lines.push_back({w.top, w.bottom, {&w}});
    }
  }
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.top < b.top; });

  std::string out;
  double previous_bottom = 0;
  bool first = true;
  for (auto& line : lines) {
    std::stable_sort(line.words.begin(), line.words.end(),
                     [](const Word* a, const Word* b) { return a->left < b->left; });
    const double height = line.bottom - line.top;
    if (!first) {
      out.push_back('\n');
      if (line.top - previous_bottom > 1.2 * height) out.push_back('\n');
    }
    first = false;
    previous_bottom = std::max(previous_bottom, line.bottom);
    for (std::size_t i = 0; i < line.words.size(); ++i) {
      const Word& w = *line.words[i];
      if (i > 0) {
        const Word& before = *line.words[i - 1];
        const double gap = w.left - before.right;
        const double smaller = std::min(w.bottom - w.top, before.bottom - before.top);
        out.push_back(gap > smaller ? '\t' : ' ');
      }
      for (char c : w.text) out.push_back(c == '\t' || c == '\n' || c == '\f' ? ' ' : c);
    }
  }
  return out;
}

// ------------------------------------------------------------------ OCR

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The size a PNM page image must have by its header; nothing when the header cannot be read.
std::optional<std::uintmax_t> pnm_size(const fs::path& image) {
  std::ifstream in(image, std::ios::binary);
  std::string magic;
  in >> magic;
  if (magic != "P4" && magic != "P5" && magic != "P6") return std::nullopt;
  auto number = [&in](std::uintmax_t& v) {
    in >> std::ws;
    while (in.peek() == '#') {
      std::string comment;
      std::getline(in, comment);
      in >> std::ws;
    }
    return static_cast<bool>(in >> v);
  };
  std::uintmax_t width = 0, height = 0, maxval = 1;
  if (!number(width) || !number(height) || (magic != "P4" && !number(maxval))) return std::nullopt;
  in.get();  // the one white-space character that ends the header
  if (!in) return std::nullopt;
  const auto header = static_cast<std::uintmax_t>(in.tellg());
  if (magic == "P4") return header + (width + 7) / 8 * height;
  const std::uintmax_t sample = maxval < 256 ? 1 : 2;
  return header + width * height * (magic == "P6" ? 3 : 1) * sample;
}

// Why a file in `folder` stopped at `reached` bytes when `wanted` were due: the process may not
// write a file that large, the disk is full, or the folder may not be written. The system's own
// words for it, or nothing when none of these holds.
std::optional<std::string> write_trouble(const fs::path& folder, std::uintmax_t reached, std::uintmax_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && wanted > limit.rlim_cur) {
    return std::string(std::strerror(EFBIG));
  }
  struct statvfs disk {};
  if (::statvfs(folder.c_str(), &disk) == 0) {
    const std::uintmax_t free_bytes = static_cast<std::uintmax_t>(disk.f_bavail) * disk.f_frsize;
    constexpr std::uintmax_t kNearlyFull = 64 * 1024;
    if (free_bytes < std::max(wanted > reached ? wanted - reached : 1, kNearlyFull)) {
      return std::string(std::strerror(ENOSPC));
    }
  }
  if (::access(folder.c_str(), W_OK) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

// A failed rendering told as a failure to write when the folder is what failed: a full disk
// must never read like a damaged PDF.
std::string render_failure(const fs::path& folder, const std::string& what) {
  if (auto trouble = write_trouble(folder, 0, 1)) {
    return *trouble + " while writing the page images in " + folder.string() + " (" + what + ")";
  }
  return what;
}

struct ToolSet {
  std::string pdftoppm;
  std::string pdfunite;
  std::string tesseract;
};

// The tools as configured; a missing piece of configuration or a missing program is an error
// before any work is done.
std::optional<ToolSet> locate_tools(const OcrOptions& o, bool need_unite, std::string& error) {
  if (o.tesseract_cmd.empty()) {
    error = "TESSERACT_CMD is not set";
    return std::nullopt;
  }
  ToolSet t;
  auto poppler_tool = [&](const char* name) -> std::optional<std::string> {
    const std::string wanted = o.poppler_path.empty() ? std::string(name)
                                                      : (fs::path(o.poppler_path) / name).string();
    if (auto p = find_executable(wanted)) return p->string();
    error = o.poppler_path.empty() ? std::string(name) + " not found on PATH"
                                   : std::string(name) + " not found in POPPLER_PATH " + o.poppler_path;
    return std::nullopt;
  };
  auto pdftoppm = poppler_tool("pdftoppm");
  if (!pdftoppm) return std::nullopt;
  t.pdftoppm = *pdftoppm;
  if (need_unite) {
    auto pdfunite = poppler_tool("pdfunite");
    if (!pdfunite) return std::nullopt;
    t.pdfunite = *pdfunite;
  }
  auto tess = find_executable(o.tesseract_cmd);
  if (!tess) {
    error = "Tesseract not found or not executable: " + o.tesseract_cmd;
    return std::nullopt;
  }
  t.tesseract = tess->string();
  return t;
}

struct Batch {
  int first_page = 0;  // 1-based, inclusive
  int last_page = 0;
  fs::path folder;
  std::vector<std::string> texts;  // one per page
  fs::path pdf;
  std::string error;
};

// Splits Tesseract's text output of several images into the pages' own texts: Tesseract puts a
// form feed between pages, and a page alone gives exactly its piece.
bool split_pages(const std::string& all, int pages, std::vector<std::string>& out) {
  out.clear();
  std::size_t begin = 0;
  while (true) {
    const auto ff = all.find('\f', begin);
    if (ff == std::string::npos) {
      out.push_back(all.substr(begin));
      break;
    }
    out.push_back(all.substr(begin, ff - begin));
    begin = ff + 1;
  }
  if (static_cast<int>(out.size()) == pages + 1 && out.back().empty()) out.pop_back();
  return static_cast<int>(out.size()) == pages;
}

void run_batch(Batch& b, const fs::path& source, const ToolSet& tools, const OcrOptions& o, int dpi,
               const std::string& language, bool want_pdf, int pages, const PageImageVisitor& visit_page) {
  std::error_code ec;
  fs::create_directories(b.folder, ec);
  if (ec) {
    b.error = "cannot create " + b.folder.string() + ": " + ec.message();
    return;
  }
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(o.tool_timeout);

  // Uncompressed page images: compressing and decompressing them costs more than the rest.
  ProcessSpec render;
  render.argv = {tools.pdftoppm, "-r", std::to_string(dpi), "-f", std::to_string(b.first_page),
                 "-l", std::to_string(b.last_page), source.string(), (b.folder / "page").string()};
  render.timeout = timeout;
  const auto rendered = run_process(render);
  if (!rendered.ok()) {
    b.error = render_failure(b.folder, rendered.describe("pdftoppm"));
    return;
  }
  std::vector<std::string> images;
  for (const auto& entry : fs::directory_iterator(b.folder, ec)) {
    const auto name = entry.path().filename().string();
    if (name.rfind("page", 0) == 0) images.push_back(entry.path().string());
  }
  // pdftoppm pads page numbers to one width within a document, so names sort in page order.
  std::sort(images.begin(), images.end());
  const int expected = b.last_page - b.first_page + 1;
  if (static_cast<int>(images.size()) != expected) {
    b.error = render_failure(
        b.folder, "pdftoppm rendered " + std::to_string(images.size()) + " of " + std::to_string(expected) + " pages");
    return;
  }
  // pdftoppm reports no failed write: a full disk leaves a short image and a zero exit status,
  // and the recogniser would then find nothing on the page.
  for (std::size_t i = 0; i < images.size(); ++i) {
    std::error_code size_ec;
    const std::uintmax_t have = fs::file_size(images[i], size_ec);
    const auto want = pnm_size(images[i]);
    if (!size_ec && want && have >= *want) continue;
    const std::uintmax_t reached = size_ec ? 0 : have;
    const std::uintmax_t due = want && *want > reached ? *want : reached + 1;
    const auto trouble = write_trouble(b.folder, reached, due);
    b.error = (trouble ? *trouble : std::string("the image was cut short")) + " while writing the page images (page " +
              std::to_string(b.first_page + static_cast<int>(i)) + ": " + std::to_string(reached) + " of " +
              (want ? std::to_string(*want) : std::string("?")) + " bytes in " + b.folder.string() + ")";
    return;
  }
  if (visit_page) {
    for (std::size_t i = 0; i < images.size(); ++i) {
      visit_page(b.first_page + static_cast<int>(i), pages, images[i]);
    }
  }
  const fs::path list = b.folder / "images.txt";
  {
    std::ofstream out(list);
    for (const auto& img : images) out << img << '\n';
    if (!out) {
      b.error = "cannot write " + list.string();
      return;
    }
  }

  ProcessSpec recognise;
  recognise.argv = {tools.tesseract, list.string(), (b.folder / "ocr").string(), "-l", language,
                    "--dpi", std::to_string(dpi), "txt"};
  if (want_pdf) recognise.argv.push_back("pdf");
  // One thread per recogniser: parallelism comes from running one per core, and OpenMP threads
  // inside several recognisers at once slow every one of them down badly.
  recognise.extra_env = {{"OMP_THREAD_LIMIT", "1"}};
  recognise.timeout = timeout;
  recognise.working_dir = b.folder;
  const auto recognised = run_process(recognise);
  for (const auto& img : images) fs::remove(img, ec);
  if (!recognised.ok()) {
    b.error = recognised.describe("tesseract");
    return;
  }
  if (!split_pages(read_file(b.folder / "ocr.txt"), expected, b.texts)) {
    b.error = "tesseract gave text for " + std::to_string(b.texts.size()) + " of " +
              std::to_string(expected) + " pages";
    return;
  }
  if (want_pdf) {
    b.pdf = b.folder / "ocr.pdf";
    if (!fs::is_regular_file(b.pdf, ec)) b.error = "tesseract wrote no PDF";
  }
}

enum class OcrStatus { kOk, kNoPages, kFailed };

struct OcrRun {
  OcrStatus status = OcrStatus::kFailed;
  std::string text;
  int pages = 0;
  std::string error;
};

// Renders and recognises every page; with a copy path, also writes the searchable copy there.
OcrRun run_ocr(const fs::path& filepath, const fs::path& copy_path, const OcrOptions& o,
               const PageImageVisitor& visit_page = {}) {
  OcrRun run;
  const bool want_pdf = !copy_path.empty();
  try {
    const auto opened = open_pdf(filepath);
    if (!opened.doc) {
      run.error = opened.error;
      return run;
    }
    run.pages = opened.doc->pages();
    if (run.pages <= 0) {
      run.status = OcrStatus::kNoPages;
      return run;
    }
    const int dpi = o.dpi > 0 ? o.dpi : 300;
    const std::string language = o.language.empty() ? "spa" : o.language;
    const int per_batch = std::max(1, o.pages_per_batch);
    int workers = o.workers > 0 ? o.workers : static_cast<int>(std::thread::hardware_concurrency());
    workers = std::clamp(workers, 1, run.pages);

    std::string error;
    const auto tools = locate_tools(o, want_pdf, error);
    if (!tools) {
      run.error = error;
      return run;
    }
    TempDir work(o.temp_parent, "fenra-ocr-");

    // Each worker takes one contiguous share of the pages (one recogniser start-up per batch,
    // not per page), working through it batch by batch so page images never pile up on disk.
    std::vector<Batch> batches;
    std::vector<std::pair<std::size_t, std::size_t>> shares;  // batch index ranges per worker
    const int base = run.pages / workers;
    const int extra = run.pages % workers;
    int page = 1;
    for (int w = 0; w < workers; ++w) {
      const int count = base + (w < extra ? 1 : 0);
      const std::size_t first_batch = batches.size();
      for (int p = page; p < page + count; p += per_batch) {
        Batch b;
        b.first_page = p;
        b.last_page = std::min(page + count - 1, p + per_batch - 1);
        b.folder = work.path() / ("b" + std::to_string(batches.size()));
        batches.push_back(std::move(b));
      }
      shares.emplace_back(first_batch, batches.size());
      page += count;
    }

    std::atomic<bool> failed{false};
    auto work_share = [&](std::size_t from, std::size_t to) {
      for (std::size_t i = from; i < to && !failed.load(); ++i) {
        try {
          run_batch(batches[i], filepath, *tools, o, dpi, language, want_pdf, run.pages, visit_page);
        } catch (const std::exception& e) {
          batches[i].error = e.what();
        }
        if (!batches[i].error.empty()) failed = true;
      }
    };
    {
      std::vector<std::thread> threads;
      for (std::size_t w = 1; w < shares.size(); ++w) {
        threads.emplace_back(work_share, shares[w].first, shares[w].second);
      }
      work_share(shares[0].first, shares[0].second);
      for (auto& t : threads) t.join();
    }
    for (const auto& b : batches) {
      if (!b.error.empty()) {
        run.error = b.error;
        return run;
      }
    }

    std::string text;
    for (const auto& b : batches) {
      for (const auto& t : b.texts) {
        if (!t.empty()) text += t + "\n";
      }
    }

    if (want_pdf) {
      std::error_code ec;
      if (copy_path.has_parent_path()) {
        fs::create_directories(copy_path.parent_path(), ec);
        if (ec) {
          run.error = "cannot create " + copy_path.parent_path().string() + ": " + ec.message();
          return run;
        }
      }
      if (batches.size() == 1) {
        fs::copy_file(batches[0].pdf, copy_path, fs::copy_options::overwrite_existing, ec);
        if (ec) {
          run.error = "cannot write " + copy_path.string() + ": " + ec.message();
          return run;
        }
      } else {
        ProcessSpec unite;
        unite.argv.push_back(tools->pdfunite);
        for (const auto& b : batches) unite.argv.push_back(b.pdf.string());
        const fs::path merged = work.path() / "searchable.pdf";
        unite.argv.push_back(merged.string());
        unite.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(o.tool_timeout);
        const auto united = run_process(unite);
        if (!united.ok()) {
          run.error = united.describe("pdfunite");
          return run;
        }
        fs::copy_file(merged, copy_path, fs::copy_options::overwrite_existing, ec);
        if (ec) {
          run.error = "cannot write " + copy_path.string() + ": " + ec.message();
          return run;
        }
      }
    }
    run.text = std::move(text);
    run.status = OcrStatus::kOk;
  } catch (const std::exception& e) {
    run.status = OcrStatus::kFailed;
    run.error = e.what();
  }
  return run;
}

}  // namespace

// Poppler reports syntax trouble of damaged files on standard error by default; those details
// belong to the debug log, the caller logs the outcome.
void quiet_poppler_messages() {
  static std::once_flag once;
  std::call_once(once, [] {
    poppler::set_debug_error_function(
        [](const std::string& message, void*) { pdf_log()->debug("poppler: {}", message); }, nullptr);
  });
}

bool is_searchable_pdf(const fs::path& filepath) {
  try {
    const auto opened = open_pdf(filepath);
    if (!opened.doc) {
      pdf_log()->error("Error checking PDF searchability: {}", opened.error);
      return false;
    }
    const int pages = std::min(opened.doc->pages(), 2);
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page(opened.doc->create_page(i));
      if (!page) {
        pdf_log()->error("Error checking PDF searchability: cannot read page {}", i + 1);
        return false;
      }
      if (!page_text(*page).empty()) return true;
    }
  } catch (const std::exception& e) {
    pdf_log()->error("Error checking PDF searchability: {}", e.what());
  }
  return false;
}

TextLayerReading read_text_layer(const fs::path& filepath) {
  TextLayerReading out;
  try {
    const auto opened = open_pdf(filepath);
    if (!opened.doc) {
      out.error = opened.error;
    } else {
      const int pages = opened.doc->pages();
      for (int i = 0; i < pages && out.error.empty(); ++i) {
        std::unique_ptr<poppler::page> page(opened.doc->create_page(i));
        if (!page) {
          out.error = "cannot read page " + std::to_string(i + 1);
          break;
        }
        const std::vector<Word> words = page_words(*page);
        const std::string t = page_text(words);
        if (!t.empty()) out.text += t + "\n";
        if (!words.empty()) {
          if (!out.phrases.empty()) out.phrases += "\f\n";
          out.phrases += page_phrases(words) + "\n";
        }
      }
    }
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  if (!out.error.empty()) pdf_log()->error("poppler error on {}: {}", filepath.string(), out.error);
  return out;
}

std::string extract_text_from_pdf(const fs::path& filepath) {
  return read_text_layer(filepath).text;
}

std::string extract_text_via_ocr(const fs::path& filepath, const OcrOptions& options) {
  auto run = run_ocr(filepath, {}, options);
  if (run.status == OcrStatus::kFailed) {
    pdf_log()->error("OCR failed on {}: {}", filepath.string(), run.error);
    return {};
  }
  return std::move(run.text);
}

bool make_searchable_pdf(const fs::path& filepath, const fs::path& output_path,
                         const OcrOptions& options) {
  if (output_path.empty()) {
    pdf_log()->error("make_searchable_pdf failed for {}: no output path", filepath.string());
    return false;
  }
  const auto run = run_ocr(filepath, output_path, options);
  if (run.status == OcrStatus::kNoPages) {
    pdf_log()->warn("No pages converted from {}", filepath.string());
    return false;
  }
  if (run.status == OcrStatus::kFailed) {
    pdf_log()->error("make_searchable_pdf failed for {}: {}", filepath.string(), run.error);
    return false;
  }
  pdf_log()->info("Searchable PDF saved: {}", output_path.string());
  return true;
}

ScanReading ocr_pdf_with_searchable_copy(const fs::path& filepath, const fs::path& output_path,
                                         const OcrOptions& options, const PageImageVisitor& visit_page) {
  ScanReading out;
  auto run = run_ocr(filepath, output_path, options, visit_page);
  out.pages = run.pages;
  switch (run.status) {
    case OcrStatus::kOk:
      out.ok = true;
      out.text = std::move(run.text);
      out.copy_written = !output_path.empty();
      if (out.copy_written) pdf_log()->info("Searchable PDF saved: {}", output_path.string());
      break;
    case OcrStatus::kNoPages:
      out.error = "no pages";
      if (!output_path.empty()) pdf_log()->warn("No pages converted from {}", filepath.string());
      break;
    case OcrStatus::kFailed:
      out.failed = true;
      out.error = run.error;
      pdf_log()->error("OCR failed on {}: {}", filepath.string(), run.error);
      if (!output_path.empty()) {
        pdf_log()->error("make_searchable_pdf failed for {}: {}", filepath.string(), run.error);
      }
      break;
  }
  return out;
}

}  // namespace fenra
