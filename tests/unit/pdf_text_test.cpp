// Text layer, OCR and searchable copies on real files with the real tools (pdftoppm, pdfunite,
// Tesseract), plus the child-process runner they go through. These tests never skip: a missing
// tool is a failure.
#include <gtest/gtest.h>
#include <poppler-document.h>
#include <poppler-page.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/services/pdf/pdf_extractor.hpp"
#include "app/util/process.hpp"
#include "support/a_pdf_support.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;
using testing::pdf_fixture;

// Opens the file anew for each call and reads one page, counted from 0. The index must lie inside
// the document, so the tests assert page_count first. A file that does not load gives
// "<unreadable>", which holds none of the words the tests look for, so the search fails and no
// crash follows.
std::string page_text_of(const fs::path& pdf, int index) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
  if (!doc) return "<unreadable>";
  std::unique_ptr<poppler::page> page(doc->create_page(index));
  // to_utf8 gives a byte array without a closing zero, so the string is built from its two ends.
  const auto bytes = page->text().to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

// Gives -1 for a file that does not load, which keeps it apart from a readable PDF with 0 pages.
int page_count(const fs::path& pdf) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(pdf.string()));
  return doc ? doc->pages() : -1;
}

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// Options whose temporary folders land in a folder the test can inspect.
OcrOptions options_in(const testing::ScratchDir& scratch) {
  // Only the temporary parent is set; the other options keep their defaults. The folder is kept
  // apart from scripts and output files, so that a count of 0 entries below it means the run
  // removed what it made. Calling this twice on one scratch folder is fine, since
  // create_directories accepts a folder that exists.
  OcrOptions o;
  o.temp_parent = scratch.path() / "tmp";
  fs::create_directories(o.temp_parent);
  return o;
}

// ------------------------------------------------------------------ process runner

TEST(ProcessRunner, CapturesOutputAndStatusWithoutAShell) {
  ProcessSpec job;
  // With a shell the semicolon would start a second command; here it is one plain argument.
  job.argv = {"/bin/echo", "a; rm -rf /nonexistent", "$HOME"};
  job.capture_stdout = true;
  auto r = run_process(job);
  ASSERT_TRUE(r.ok()) << r.describe("echo");
  // echo joins its arguments with one space and adds the line feed. $HOME comes back as written
  // because nothing expands it.
  EXPECT_EQ(r.stdout_text, "a; rm -rf /nonexistent $HOME\n");

  // This job does name a shell, found through PATH, to get both output streams and a chosen exit
  // status from one child. The job object is reused, so capture_stdout is still on. The shell
  // expands the variable itself, so "limit=1" proves that the extra environment reached the child.
  job.argv = {"sh", "-c", "echo \"limit=$OMP_THREAD_LIMIT\"; echo 'bad thing' >&2; exit 3"};
  job.extra_env = {{"OMP_THREAD_LIMIT", "1"}};
  r = run_process(job);
  // started tells whether the program could be run at all, not how it ended: it is true here
  // although the status is 3. describe() then joins the name, the status and what the tool wrote
  // to standard error.
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout_text, "limit=1\n");
  EXPECT_EQ(r.describe("sh"), "sh exited with status 3: bad thing");
  EXPECT_TRUE(testing::no_children_left());
}

TEST(ProcessRunner, MissingAndNonExecutableProgramsAreReportedNotThrown) {
  testing::ScratchDir scratch;
  const fs::path plain = scratch.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  // Three ways to fail at the start: a path that does not exist, a file without the execute bit (a
  // stream creates files without it), and a bare name that the PATH search does not find. In each
  // case the result carries an error text in place of an exception.
  for (const std::string program : {std::string("/no/such/tool"), plain.string(),
                                    std::string("fenra-no-such-tool-on-path")}) {
    SCOPED_TRACE(program);
    ProcessSpec job;
    job.argv = {program};
    const auto r = run_process(job);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error.empty());
  }
  EXPECT_TRUE(testing::no_children_left());
}

TEST(ProcessRunner, TimeoutKillsTheWholeGroupAndReaps) {
  ProcessSpec job;
  // The grandchild holds standard error open; the runner must neither wait for it nor leave it.
  job.argv = {"sh", "-c", "sleep 30 & sleep 30; wait"};
  job.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  const auto r = run_process(job);
  // The bound lies far from both sides: the timeout is 0.3 s and the sleeps last 30 s. A runner
  // that waited for either sleep to close its streams would need about 30 s and fail here, while a
  // slow machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(testing::no_children_left());
}

TEST(ProcessRunner, TempDirIsPrivateAndRemovedOnEveryPath) {
  testing::ScratchDir scratch;
  // Declared outside the try block because the path is needed after the TempDir has been
  // destroyed.
  fs::path kept;
  try {
    TempDir dir(scratch.path());
    kept = dir.path();
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // st_mode also holds the file type, so the mask leaves just the permission bits. 0700 means
    // that other users can neither list nor enter the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nested content makes the removal recursive: deleting a single empty folder would not be
    // enough to pass.
    fs::create_directories(kept / "a" / "b");
    std::ofstream(kept / "a" / "b" / "f.ppm") << "x";
    throw std::runtime_error("leave the scope by an exception");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(testing::entries_below(scratch.path()), 0u);
}

// ------------------------------------------------------------------ text layer

TEST(PdfText, SearchableTestLooksAtTheFirstTwoPagesOnly) {
  struct Case {
    const char* file;
    bool searchable;
  };
  // The second and third rows pin the boundary: text that begins on page 2 counts, text that
  // begins on page 3 does not. A document without pages is answered with false like a scan.
  const std::vector<Case> cases = {
      {"digital_invoice.pdf", true}, {"text_on_page2.pdf", true},
      {"text_from_page3.pdf", false}, {"scanned_invoice.pdf", false},
      {"no_pages.pdf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(is_searchable_pdf(pdf_fixture(c.file)), c.searchable);
  }
}

TEST(PdfText, UnreadableFilesAnswerFalseWithALogLine) {
  for (const char* file : {"not_a_pdf.pdf", "encrypted.pdf", "damaged.pdf", "missing.pdf"}) {
    SCOPED_TRACE(file);
    // A new capture for each file, so a line logged for the previous one cannot satisfy the
    // checks. Both calls below log into it, under different openings: the searchability check with
    // its own, the extraction with the path of the file.
    testing::LogCapture log("pdf_extractor");
    EXPECT_FALSE(is_searchable_pdf(pdf_fixture(file)));
    EXPECT_TRUE(log.has(spdlog::level::err, "Error checking PDF searchability: ")) << log.dump();
    EXPECT_EQ(extract_text_from_pdf(pdf_fixture(file)), "");
    EXPECT_TRUE(log.has(spdlog::level::err, "poppler error on " + pdf_fixture(file).string() + ": "))
        << log.dump();
  }
}

// The whole text is compared, so the order of lines, the single spaces between cells and the last
// line feed are all part of what is checked.
TEST(PdfText, LinesAreBuiltFromWordPositions) {
  // The fixture draws its lines out of order and each table cell as its own text object: the
  // row of amounts must come back as one line, under its heading row.
  EXPECT_EQ(extract_text_from_pdf(pdf_fixture("digital_invoice.pdf")),
            "ACME SUMINISTROS S.L.\n"
            "CIF: B11111111\n"
            "Factura nº: F-2024/0153\n"
            "Fecha: 15/03/2024\n"
            "Base imponible IVA 21% Total factura\n"
            "1.000,00 € 210,00 € 1.210,00 €\n");
}

// A one-page PDF of Helvetica text runs, each at (x, y) points from the bottom left in its size.
struct TextRun {
  int x, y, size;
  // Goes unescaped into a PDF string in parentheses, so it must hold no parenthesis or backslash.
  std::string text;
};
// Each run becomes a text object of its own. Td moves relative to the start of the line, and BT
// resets that to the origin, so x and y act as page coordinates. The first run of the test below
// becomes "BT /F1 24 Tf 40 776 Td (FACTUUR.) Tj ET".
void write_text_pdf(const fs::path& path, const std::vector<TextRun>& runs) {
  std::string content;
  for (const auto& r : runs) {
    content += "BT /F1 " + std::to_string(r.size) + " Tf " + std::to_string(r.x) + " " + std::to_string(r.y) +
               " Td (" + r.text + ") Tj ET\n";
  }
  // The order is fixed, because the references count positions from 1: the catalog points to 2,
  // the page tree to 3, and the page to its font at 4 and its content at 5. /Length covers the
  // content alone, without the "stream" line before it. Moving an entry means renumbering the
  // references.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> "
      "/Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
  };
  std::ofstream(path, std::ios::binary) << testing::pdf_of_objects(objects);
}

TEST(PdfText, PhrasesKeepApartWhatSizeAndGapsSeparate) {
  // A large heading beside a two-line address, and a row of label, number and name set far apart.
  testing::ScratchDir scratch;
  const fs::path pdf = scratch.path() / "columns.pdf";
  // The heading's baseline at 776 lies between the address baselines at 786 and 775, so grouping
  // by height alone would mix the two. The row at 700 has starts at 40, 150 and 400, with gaps
  // much wider than a space between words.
  write_text_pdf(pdf, {{40, 776, 24, "FACTUUR."},
                       {400, 786, 9, "Coolblue B.V."},
                       {400, 775, 9, "Weena 664"},
                       {40, 700, 9, "Numero de Orden"},
                       {150, 700, 9, "ES9812110233"},
                       {400, 700, 9, "DECATHLON ESPANA SAU"}});
  const TextLayerReading reading = read_text_layer(pdf);
  EXPECT_EQ(reading.error, "");
  // In phrases a tab stands for a wide gap within a row, a line feed for the next phrase, and an
  // empty line for the large vertical step from the address down to the row at 700.
  EXPECT_EQ(reading.phrases,
            "FACTUUR.\nCoolblue B.V.\nWeena 664\n\nNumero de Orden\tES9812110233\tDECATHLON ESPANA SAU\n");
  // The plain text the field heuristics read is built as before: the row stays one line.
  EXPECT_NE(reading.text.find("Numero de Orden ES9812110233 DECATHLON ESPANA SAU\n"), std::string::npos)
      << reading.text;
}

TEST(PdfText, PagesJoinWithOneLineFeedAndEmptyPagesAddNothing) {
  // The blank page between the two leaves no empty line. In the next file two pages without text
  // come before the third and leave no leading line feeds either; that text is extracted although
  // is_searchable_pdf answers false for the same file.
  EXPECT_EQ(extract_text_from_pdf(pdf_fixture("text_a_blank_b.pdf")), "Texto A\nTexto B\n");
  EXPECT_EQ(extract_text_from_pdf(pdf_fixture("text_from_page3.pdf")), "Tercera pagina\n");
  EXPECT_EQ(extract_text_from_pdf(pdf_fixture("scanned_invoice.pdf")), "");
  EXPECT_EQ(extract_text_from_pdf(pdf_fixture("no_pages.pdf")), "");
}

TEST(PdfText, ReadFailureOnPageThreeKeepsTheEarlierPages) {
  const fs::path src = pdf_fixture("broken_page3.pdf");
  testing::LogCapture log("pdf_extractor");
  // An error on a later page does not empty the result. The caller of this function gets the text
  // of pages 1 and 2, and the log line alone tells that page 3 is absent; read_text_layer returns
  // the same reason in its error field.
  EXPECT_EQ(extract_text_from_pdf(src), "Texto A\nTexto B\n");
  EXPECT_TRUE(log.has(spdlog::level::err, "poppler error on " + src.string() + ": cannot read page 3"))
      << log.dump();
  EXPECT_TRUE(is_searchable_pdf(src));  // pages 1 and 2 are readable and carry text
}

TEST(PdfText, DigitalInvoiceFeedsTheHeuristicsAndCompanyMatch) {
  const std::string text = extract_text_from_pdf(pdf_fixture("digital_invoice.pdf"));
  const auto f = extract_fields_heuristic(text);
  // "1.210,00 €" is the third amount, below "Total factura", the third heading. This works only
  // because extraction puts the amounts on one line in column order.
  EXPECT_EQ(f.total_amount, Money::parse("1210.00"));
  EXPECT_EQ(f.total_amount_confidence, 0.85);  // the header row and the amounts row below it
  EXPECT_EQ(f.vat_number, "B11111111");
  EXPECT_EQ(f.invoice_number, "F-2024/0153");
  // The date stays as printed on the invoice; it is not turned into another form here.
  EXPECT_EQ(f.invoice_date_raw, "15/03/2024");
  // The name comes back as the document spells it, not as it was asked for, and the difference in
  // capitals does not lower the confidence.
  const auto [name, confidence] = fuzzy_match_company_in_text("Acme", text);
  EXPECT_EQ(name, "ACME SUMINISTROS S.L.");
  EXPECT_DOUBLE_EQ(confidence, 1.0);
}

// ------------------------------------------------------------------ OCR and copies

TEST(PdfOcr, ScannedInvoiceIsReadByOcr) {
  testing::ScratchDir scratch;
  const auto o = options_in(scratch);
  const std::string text = extract_text_via_ocr(pdf_fixture("scanned_invoice.pdf"), o);
  // Only fragments are searched for, since recognised text need not match the page character for
  // character.
  EXPECT_NE(text.find("ACME SUMINISTROS"), std::string::npos) << text;
  EXPECT_NE(text.find("B11111111"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
  const auto f = extract_fields_heuristic(text);
  EXPECT_EQ(f.vat_number, "B11111111");
  EXPECT_EQ(f.invoice_date_raw, "15/03/2024");
  EXPECT_EQ(testing::entries_below(o.temp_parent), 0u);
  EXPECT_TRUE(testing::no_children_left());
}

TEST(PdfOcr, CombinedRunGivesTheSameTextAsPagesAlone) {
  testing::ScratchDir scratch;
  auto together = options_in(scratch);
  together.workers = 1;
  together.pages_per_batch = 8;  // one recogniser run over all three pages
  auto alone = options_in(scratch);
  // Three batches over two workers can finish in a different order from the pages. Equal text
  // therefore shows that results are joined by page and not by time of completion.
  alone.workers = 2;
  alone.pages_per_batch = 1;     // each page recognised by itself
  const fs::path scan = pdf_fixture("scan_three_pages.pdf");
  const std::string a = extract_text_via_ocr(scan, together);
  const std::string b = extract_text_via_ocr(scan, alone);
  EXPECT_EQ(a, b);
  const auto one = a.find("PRIMERA");
  const auto two = a.find("SEGUNDA");
  const auto three = a.find("TERCERA");
  // These must hold before the order is compared: npos is the largest value of its type, so a word
  // that was not found would count as coming last. The order is checked as well because two equal
  // texts could both be in the wrong one.
  ASSERT_NE(one, std::string::npos) << a;
  ASSERT_NE(two, std::string::npos) << a;
  ASSERT_NE(three, std::string::npos) << a;
  EXPECT_LT(one, two);
  EXPECT_LT(two, three);
}

TEST(PdfOcr, SearchableCopyHasOnePagePerPageInOrderAndNothingElse) {
  testing::ScratchDir scratch;
  auto o = options_in(scratch);
  o.workers = 2;
  o.pages_per_batch = 1;  // several partial documents joined into one
  // Neither "new" nor "nested" exists, so the call has to create the folders above its target.
  const fs::path out = scratch.path() / "new" / "nested" / "copy.pdf";
  testing::LogCapture log("pdf_extractor");
  const auto reading = ocr_pdf_with_searchable_copy(pdf_fixture("scan_three_pages.pdf"), out, o);
  ASSERT_TRUE(reading.ok) << reading.error;
  EXPECT_TRUE(reading.copy_written);
  EXPECT_EQ(reading.pages, 3);
  EXPECT_TRUE(log.has(spdlog::level::info, "Searchable PDF saved: " + out.string()));
  // Stops the test if the count differs, because the pages are read by index next. Each page must
  // hold its own word, which shows that the partial documents were joined in page order.
  ASSERT_EQ(page_count(out), 3);
  EXPECT_NE(page_text_of(out, 0).find("PRIMERA"), std::string::npos);
  EXPECT_NE(page_text_of(out, 1).find("SEGUNDA"), std::string::npos);
  EXPECT_NE(page_text_of(out, 2).find("TERCERA"), std::string::npos);
  // The copy keeps the source's page size (300 x 200 points), not the recogniser's guess.
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(out.string()));
  std::unique_ptr<poppler::page> page(doc->create_page(0));
  // Sizes are in points, 72 to the inch; one point of tolerance leaves room for rounding to whole
  // pixels and back.
  EXPECT_NEAR(page->page_rect().width(), 300.0, 1.0);
  EXPECT_NEAR(page->page_rect().height(), 200.0, 1.0);
  EXPECT_EQ(testing::entries_below(o.temp_parent), 0u);
}

TEST(PdfOcr, MakeSearchablePdfDropsTheSourceMetadataAndReplacesTheTarget) {
  testing::ScratchDir scratch;
  const auto o = options_in(scratch);
  const fs::path out = scratch.path() / "copy.pdf";
  // The target already exists and is no PDF. A single readable page afterwards shows that it was
  // replaced, neither kept nor appended to.
  std::ofstream(out) << "old content";
  ASSERT_TRUE(make_searchable_pdf(pdf_fixture("scanned_invoice.pdf"), out, o));
  ASSERT_EQ(page_count(out), 1);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(out.string()));
  // A copy without a title gives an empty string here, which passes too: the check is that the
  // source's title is gone, not that another one is present.
  const auto title = doc->info_key("Title").to_utf8();
  EXPECT_EQ(std::string(title.begin(), title.end()).find("Fixture private title"), std::string::npos);
  EXPECT_NE(page_text_of(out, 0).find("B11111111"), std::string::npos);
  // The source itself answers false to this question, so the text layer comes from the
  // recognition.
  EXPECT_TRUE(is_searchable_pdf(out));
}

TEST(PdfOcr, BadInputEndsInALogLineAndAnEmptyResult) {
  struct Case {
    const char* file;
    // Chooses the expected log: a document that opens but has no pages is a warning, one that
    // cannot be read is an error. The results are the same for both, an empty text and false.
    bool no_pages;
  };
  for (const Case c : {Case{"not_a_pdf.pdf", false}, Case{"encrypted.pdf", false},
                       Case{"damaged.pdf", false}, Case{"missing.pdf", false},
                       Case{"no_pages.pdf", true}}) {
    SCOPED_TRACE(c.file);
    // Made anew for each file, so a leftover found at the end belongs to this file and not to one
    // before it.
    testing::ScratchDir scratch;
    const auto o = options_in(scratch);
    const fs::path src = pdf_fixture(c.file);
    const fs::path out = scratch.path() / "out.pdf";
    testing::LogCapture log("pdf_extractor");
    EXPECT_EQ(extract_text_via_ocr(src, o), "");
    EXPECT_FALSE(make_searchable_pdf(src, out, o));
    if (c.no_pages) {
      EXPECT_TRUE(log.has(spdlog::level::warn, "No pages converted from " + src.string()))
          << log.dump();
    } else {
      EXPECT_TRUE(log.has(spdlog::level::err, "OCR failed on " + src.string() + ": ")) << log.dump();
      EXPECT_TRUE(log.has(spdlog::level::err, "make_searchable_pdf failed for " + src.string() + ": "))
          << log.dump();
    }
    // A failed run leaves no file at the target, not even an empty or partial one, so a caller
    // never meets a broken copy.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(testing::entries_below(o.temp_parent), 0u);
    EXPECT_TRUE(testing::no_children_left());
  }
}

// A disk that refuses the page images is a failure to read, named as such, never a scan without
// text: pdftoppm itself leaves a short image behind and exits with status 0. The file-size limit
// stands in for a full disk; the tools inherit it.
TEST(PdfOcr, ADiskThatRefusesThePageImagesIsAReadFailureNamingTheCause) {
  testing::ScratchDir scratch;
  const auto o = options_in(scratch);
  const fs::path src = pdf_fixture("scanned_invoice.pdf");
  // Declared outside the block so that the checks run after the limit has been lifted again.
  ScanReading reading;
  std::string text;
  testing::LogCapture log("pdf_extractor");
  {
    // By default SIGXFSZ ends the process that writes past the limit. When it is ignored, the
    // write fails with "File too large" instead. An ignored signal stays ignored across exec, so
    // the tools started below behave the same way.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    // Only the soft limit is lowered. The hard limit stays as it was, so the process can raise the
    // soft one again without privileges. Until then the limit also holds for files this test
    // writes itself.
    rlimit small = before;
    small.rlim_cur = 512 * 1024;  // far below one page image at 300 dpi
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    reading = ocr_pdf_with_searchable_copy(src, scratch.path() / "copy.pdf", o);
    text = extract_text_via_ocr(src, o);
    // Must come before the later readings, which need page images larger than 512 KiB.
    setrlimit(RLIMIT_FSIZE, &before);
    sigaction(SIGXFSZ, &previous, nullptr);
  }
  EXPECT_FALSE(reading.ok);
  // failed is not simply the opposite of ok. The three outcomes in this test are ok for a scan
  // that was read, failed for one that could not be, and neither of them for a PDF without pages.
  EXPECT_TRUE(reading.failed);
  EXPECT_EQ(reading.text, "");
  EXPECT_NE(reading.error.find("File too large while writing the page images"), std::string::npos) << reading.error;
  EXPECT_TRUE(
      log.has(spdlog::level::err, "OCR failed on " + src.string() + ": File too large while writing the page images"))
      << log.dump();
  EXPECT_EQ(text, "");
  EXPECT_EQ(testing::entries_below(o.temp_parent), 0u);

  // The same scan on a disk with room is read; a PDF without pages is no failure to read.
  const ScanReading fine = ocr_pdf_with_searchable_copy(src, {}, o);
  EXPECT_TRUE(fine.ok);
  EXPECT_FALSE(fine.failed);
  EXPECT_NE(fine.text.find("B11111111"), std::string::npos);
  const ScanReading no_pages = ocr_pdf_with_searchable_copy(pdf_fixture("no_pages.pdf"), {}, o);
  EXPECT_FALSE(no_pages.ok);
  EXPECT_FALSE(no_pages.failed);

  // A temporary folder that cannot be made (its parent is a file) is told in the system's words too.
  std::ofstream(scratch.path() / "a_file") << "x";
  OcrOptions nowhere = o;
  nowhere.temp_parent = scratch.path() / "a_file" / "tmp";
  // "tmp" would lie below a regular file, so the system refuses to create it with "Not a
  // directory". That text has to reach the error field.
  const ScanReading unwritable = ocr_pdf_with_searchable_copy(src, {}, nowhere);
  EXPECT_TRUE(unwritable.failed);
  EXPECT_NE(unwritable.error.find("Not a directory"), std::string::npos) << unwritable.error;
}

TEST(PdfText, TheTextLayerReadingSaysWhetherItFailed) {
  // Text and error are independent: a broken page gives both, a scan gives neither, and a file
  // that is no PDF gives the error. An empty text with an empty error therefore means that the
  // pages were read and carry no text.
  const auto broken = read_text_layer(pdf_fixture("broken_page3.pdf"));
  EXPECT_EQ(broken.text, "Texto A\nTexto B\n");
  EXPECT_EQ(broken.error, "cannot read page 3");
  const auto scan = read_text_layer(pdf_fixture("scanned_invoice.pdf"));
  EXPECT_EQ(scan.text, "");
  EXPECT_EQ(scan.error, "");
  EXPECT_EQ(read_text_layer(pdf_fixture("not_a_pdf.pdf")).error, "not a readable PDF");
}

TEST(PdfOcr, MissingOrBrokenToolsFailCleanly) {
  testing::ScratchDir scratch;
  const fs::path not_executable = scratch.path() / "tesseract-plain";
  // A valid script, but a stream creates it without the execute bit, so only the mode can make it
  // fail.
  std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
  const fs::path crashing = scratch.path() / "tesseract-crash";
  // $$ is the shell's own process id, so the script ends itself by a signal and not by an exit
  // status.
  write_script(crashing, "echo 'Error: simulated crash' >&2\nkill -SEGV $$\n");
  struct Case {
    std::string tesseract;
    std::string poppler_path;
    std::string reason;
  };
  // Each row breaks one thing. The last keeps a working Tesseract and points poppler_path at a
  // folder that does not exist, so the failure has to come from looking up pdftoppm.
  const std::vector<Case> cases = {
      {"", "", "TESSERACT_CMD is not set"},
      {"/no/such/tesseract", "", "Tesseract not found or not executable: /no/such/tesseract"},
      {not_executable.string(), "", "not executable"},
      {crashing.string(), "", "killed by signal"},
      {"tesseract", (scratch.path() / "no-poppler").string(), "pdftoppm not found in POPPLER_PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tesseract + " / " + c.poppler_path);
    auto o = options_in(scratch);
    o.tesseract_cmd = c.tesseract;
    o.poppler_path = c.poppler_path;
    testing::LogCapture log("pdf_extractor");
    EXPECT_EQ(extract_text_via_ocr(pdf_fixture("scan_three_pages.pdf"), o), "");
    // Checked before the copy is tried, so the reason found here was logged by the text
    // extraction.
    EXPECT_TRUE(log.has(spdlog::level::err, c.reason)) << log.dump();
    const fs::path out = scratch.path() / "out.pdf";
    EXPECT_FALSE(make_searchable_pdf(pdf_fixture("scan_three_pages.pdf"), out, o));
    EXPECT_EQ(testing::entries_below(o.temp_parent), 0u);
    EXPECT_TRUE(testing::no_children_left());
  }
}

TEST(PdfOcr, FailureOnPageThreeGivesNoTextAtAll) {
  testing::ScratchDir scratch;
  auto o = options_in(scratch);
  // With one page per batch and one worker the pages are recognised one after another, so pages 1
  // and 2 have already succeeded when page 3 fails. Their text must still not be returned.
  o.pages_per_batch = 1;
  o.workers = 1;
  // Recognises pages 1 and 2 for real, then fails on the third page's image.
  const fs::path wrapper = scratch.path() / "tesseract-fails-on-3";
  // grep looks inside the file named by the first argument, so this depends on the runner passing
  // a list of image names there. The escaped dot keeps "page-30." from matching. exec puts the
  // real tool in place of the shell, so its exit status arrives unchanged.
  write_script(wrapper,
               "if grep -q 'page-3\\.' \"$1\"; then echo 'Error: cannot read page 3' >&2; exit 1; fi\n"
               "exec tesseract \"$@\"\n");
  o.tesseract_cmd = wrapper.string();
  testing::LogCapture log("pdf_extractor");
  EXPECT_EQ(extract_text_via_ocr(pdf_fixture("scan_three_pages.pdf"), o), "");
  EXPECT_TRUE(log.has(spdlog::level::err, "cannot read page 3")) << log.dump();
  EXPECT_EQ(testing::entries_below(o.temp_parent), 0u);
}

TEST(PdfOcr, HungRecogniserIsStoppedByTheToolTimeout) {
  testing::ScratchDir scratch;
  auto o = options_in(scratch);
  const fs::path hang = scratch.path() / "tesseract-hangs";
  // The shell may run sleep as a child of its own, so stopping the shell alone could leave the
  // sleep behind.
  write_script(hang, "sleep 60\n");
  o.tesseract_cmd = hang.string();
  o.tool_timeout = std::chrono::seconds(1);
  testing::LogCapture log("pdf_extractor");
  EXPECT_EQ(extract_text_via_ocr(pdf_fixture("scanned_invoice.pdf"), o), "");
  EXPECT_TRUE(log.has(spdlog::level::err, "timed out")) << log.dump();
  EXPECT_EQ(testing::entries_below(o.temp_parent), 0u);
  EXPECT_TRUE(testing::no_children_left());
}

TEST(PdfOcr, ConfiguredResolutionAndLanguageReachTheTools) {
  testing::ScratchDir scratch;
  const fs::path bin = scratch.path() / "bin";
  fs::create_directories(bin);
  const fs::path args_log = scratch.path() / "args.txt";
  // Stand-ins that record their arguments and hand over to the real tools.
  write_script(bin / "pdftoppm", "echo \"pdftoppm $*\" >> '" + args_log.string() +
                                     "'\nexec /usr/bin/pdftoppm \"$@\"\n");
  // poppler_path names one folder for the Poppler tools, so pdfunite is placed there too. The full
  // path keeps the script from finding itself, should its folder be on PATH.
  write_script(bin / "pdfunite", "exec /usr/bin/pdfunite \"$@\"\n");
  write_script(bin / "tess", "echo \"tesseract $*\" >> '" + args_log.string() +
                                 "'\nexec tesseract \"$@\"\n");
  struct Case {
    int dpi;
    std::string language;
    std::string want_dpi;
    std::string want_language;
  };
  // 0 and an empty language stand for "not set" and must give the defaults, 300 dpi and "spa". The
  // space at the end of each wanted text keeps "-r 300 " from matching a longer number such as
  // 3000.
  for (const Case& c : {Case{0, "", "-r 300 ", "-l spa "}, Case{150, "eng", "-r 150 ", "-l eng "}}) {
    SCOPED_TRACE(c.want_dpi + c.want_language);
    fs::remove(args_log);
    auto o = options_in(scratch);
    o.poppler_path = bin.string();
    o.tesseract_cmd = (bin / "tess").string();
    o.dpi = c.dpi;
    o.language = c.language;
    EXPECT_FALSE(extract_text_via_ocr(pdf_fixture("scan_three_pages.pdf"), o).empty());
    std::ifstream in(args_log);
    const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Requires the resolution to be the first argument of pdftoppm; the language may stand
    // anywhere.
    EXPECT_NE(args.find("pdftoppm " + c.want_dpi), std::string::npos) << args;
    EXPECT_NE(args.find(c.want_language), std::string::npos) << args;
  }
}

TEST(PdfOcr, TwoHundredPageScanCompletesWithoutLeftovers) {
  testing::ScratchDir scratch;
  auto o = options_in(scratch);
  o.language = "eng";
  const fs::path src = scratch.path() / "long_scan.pdf";
  testing::write_blank_scan_pdf(src, 200);
  const fs::path out = scratch.path() / "long_scan_searchable.pdf";
  const auto reading = ocr_pdf_with_searchable_copy(src, out, o);
  ASSERT_TRUE(reading.ok) << reading.error;
  // Two separate counts: what the run reports, and what the written file holds when it is opened
  // again.
  EXPECT_EQ(reading.pages, 200);
  EXPECT_EQ(page_count(out), 200);
  EXPECT_EQ(testing::entries_below(o.temp_parent), 0u);
  EXPECT_TRUE(testing::no_children_left());
}

}  // namespace
}  // namespace fenra
