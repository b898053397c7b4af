// What reading a file costs stays in proportion to the file: inputs made here at test time whose
// cost grew with the square of their size, or with what a few bytes of them can name. Work is
// counted, never timed: by the bytes this executable's operator new hands out while a reader
// runs, or, where nothing is allocated, by an input large enough that work growing with the
// square of its size would not end within the test's time limit.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "app/formats/spreadsheet.hpp"
#include "app/services/pdf/exact_sources.hpp"
#include "support/b_xls_builder.hpp"
#include "support/test_app.hpp"

namespace {

std::atomic<std::uint64_t> g_allocated{0};

void* counted(std::size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}

void* counted_aligned(std::size_t n, std::align_val_t align) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  return std::aligned_alloc(a, (n + a - 1) / a * a);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = counted_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = counted_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace fenra {
namespace {

using testing::TempDir;

// Bytes handed out by operator new while `work` runs (what it frees included).
std::uint64_t allocated_by(const std::function<void()>& work) {
  const std::uint64_t before = g_allocated.load();
  work();
  return g_allocated.load() - before;
}

// What a reader may allocate for an input: a few copies of it, and a little besides.
std::uint64_t in_proportion(std::size_t input_bytes) {
  return 8 * std::uint64_t{input_bytes} + (1u << 20);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// ---- cross-industry-invoice XML

std::string invoice_with_note(const std::string& note) {
  return "<rsm:CrossIndustryInvoice xmlns:rsm=\"urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100\" "
         "xmlns:ram=\"urn:un:unece:uncefact:data:standard:ReusableAggregateBusinessInformationEntity:100\">"
         "<rsm:ExchangedDocument><ram:ID>F-1</ram:ID><ram:IncludedNote>" +
         note +
         "</ram:IncludedNote></rsm:ExchangedDocument><rsm:SupplyChainTradeTransaction>"
         "<ram:ApplicableHeaderTradeSettlement><ram:SpecifiedTradeSettlementHeaderMonetarySummation>"
         "<ram:GrandTotalAmount>1234.50</ram:GrandTotalAmount>"
         "</ram:SpecifiedTradeSettlementHeaderMonetarySummation></ram:ApplicableHeaderTradeSettlement>"
         "</rsm:SupplyChainTradeTransaction></rsm:CrossIndustryInvoice>";
}

// Each tag costs the same whatever lies above it; nesting beyond any invoice's depth is refused
// before the parser's own stack of open elements grows with it.
TEST(ReaderBounds, InvoiceXmlCostsTheSameAtAnyDepth) {
  struct Case {
    const char* name;
    std::string xml;
    std::string total;  // "-" for no reading
  };
  const Case cases[] = {
      {"100,000 elements side by side 200 levels down",
       invoice_with_note(repeated("<a>", 200) + repeated("<b/>", 100'000) + repeated("</a>", 200)), "1234.50"},
      {"30,000 levels deep", invoice_with_note(repeated("<a>", 30'000) + repeated("</a>", 30'000)), "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ExactReading> reading;
    const std::uint64_t bytes = allocated_by([&] { reading = parse_einvoice_reading(c.xml); });
    EXPECT_LE(bytes, in_proportion(c.xml.size()));
    EXPECT_EQ(reading && reading->total_amount ? reading->total_amount->to_string() : "-", c.total);
  }
}

// ---- invoice XML attached to a PDF

// A PDF with the given attachments, each a stream compressed as PDFs compress them.
std::string pdf_with_attachments(const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<std::string> objects = {"", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] >>"};
  std::string names;
  for (const auto& [name, content] : files) {
    uLongf packed_size = compressBound(content.size());
    std::string packed(packed_size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                        reinterpret_cast<const Bytef*>(content.data()), content.size(), 9),
              Z_OK);
    packed.resize(packed_size);
    const int filespec = static_cast<int>(objects.size()) + 1;
    objects.push_back("<< /Type /Filespec /F (" + name + ") /UF (" + name + ") /EF << /F " +
                      std::to_string(filespec + 1) + " 0 R >> >>");
    objects.push_back("<< /Type /EmbeddedFile /Subtype /text#2Fxml /Filter /FlateDecode /Length " +
                      std::to_string(packed.size()) + " >>\nstream\n" + packed + "\nendstream");
    names += "(" + name + ") " + std::to_string(filespec) + " 0 R ";
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles << /Names [" + names + "] >> >> >>";
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// An attachment of a few kilobytes that unpacks to 64 MiB is never unpacked in the program: it
// costs the bound on what is unpacked, and the other attachments are still read.
TEST(ReaderBounds, AnAttachmentIsUnpackedOnlyUpToItsBound) {
  TempDir dir;
  const std::string pdf = dir.file("bomb.pdf");
  const std::string huge = invoice_with_note(std::string(64u << 20, ' '));
  write_file(pdf, pdf_with_attachments({{"factur-x.xml", huge}, {"xrechnung.xml", invoice_with_note("small")}}));
  ASSERT_LT(std::filesystem::file_size(pdf), 1u << 20);
  OcrOptions tools;
  tools.temp_parent = dir.file("tmp");
  std::vector<ExactReading> readings;
  const std::uint64_t bytes = allocated_by([&] { readings = read_embedded_invoices(pdf, tools); });
  EXPECT_LE(bytes, 16u << 20);
  ASSERT_EQ(readings.size(), 1u);
  EXPECT_EQ(readings[0].origin, "the XML attachment xrechnung.xml");
  EXPECT_EQ(readings[0].total_amount->to_string(), "1234.50");
  EXPECT_TRUE(std::filesystem::is_empty(tools.temp_parent));
}

// ---- HTML tables under an ".xls" name

RawTable read_page(const TempDir& dir, const std::string& name, const std::string& html,
                   const ReadLimits& limits = {}) {
  const std::string path = dir.file(name + ".xls");
  write_file(path, html);
  auto table = read_raw_table(path, limits);
  EXPECT_TRUE(table.ok()) << table.error().message;
  return table.ok() ? table.value() : RawTable{};
}

// Each script and style is skipped by searching for its end where it stands, not in a lowered
// copy of the rest of the page made at every one of them.
TEST(ReaderBounds, HtmlScriptsAndStylesAreSkippedInPlace) {
  TempDir dir;
  const std::string page = "<html><head>" + repeated("<script>var x;</script><STYLE>p{}</Style>", 8'000) +
                           "</head><body><table><tr><td>Fecha</td><td>Importe</td></tr>"
                           "<tr><script>not a cell</SCRIPT><td>05/03/2024</td><td>-1,00</td></tr></table>";
  RawTable table;
  const std::uint64_t bytes = allocated_by([&] { table = read_page(dir, "scripts", page); });
  EXPECT_LE(bytes, in_proportion(page.size()));
  EXPECT_EQ(table, (RawTable{{"Fecha", "Importe"}, {"05/03/2024", "-1,00"}}));
}

// Nothing is allocated per step here, so the inputs are made large: a cell of four million "&"
// (each searched to the cell's end for its ";") and a million rows below row spans a million
// columns wide (each row counting down every spanned column) would take hours.
TEST(ReaderBounds, HtmlCellTextAndRowSpansCostTheirOwnSize) {
  TempDir dir;
  const std::string ampersands(4u << 20, '&');
  EXPECT_EQ(read_page(dir, "ampersands", "<table><tr><td>" + ampersands + "</td></tr></table>"),
            (RawTable{{ampersands}}));

  ReadLimits wide;
  wide.max_columns = 2'000'000;
  const std::string spans = "<table><tr>" + repeated("<td colspan=1000 rowspan=2></td>", 1000) + "</tr>" +
                            repeated("<tr>", 1'000'000) + "<tr><td>last</td></tr></table>";
  const RawTable table = read_page(dir, "spans", spans, wide);
  ASSERT_EQ(table.size(), 1'000'002u);
  EXPECT_EQ(table.back(), (std::vector<RawCell>{"last"}));
}

// ---- XLS

// A record followed by a million empty CONTINUE records: its parts are walked where they stand,
// not gathered into a list as long as the run.
TEST(ReaderBounds, XlsContinueRecordsAreNotGathered) {
  TempDir dir;
  const std::string path = dir.file("continues.xls");
  const std::string bytes =
      testing::xls_file(testing::biff_bof(0x0005) + testing::biff_record(0x00E2, {}) +
                        repeated(testing::biff_record(0x003C, {}), 1'000'000) + testing::biff_eof() +
                        testing::biff_bof(0x0010) + testing::biff_number(0, 0, 7) + testing::biff_eof());
  write_file(path, bytes);
  SheetResult<CellRows> rows = SheetError{};
  const std::uint64_t allocated = allocated_by([&] { rows = read_first_sheet_rows(path); });
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(rows.value(), (CellRows{{Cell::of_number(7)}}));
  EXPECT_LE(allocated, in_proportion(bytes.size()) / 2);
}

// 200,000 sheet positions, each pointing into the same run of a million CONTINUE records: only
// the record header at each position is looked at. Taking each position's record with the run
// after it would be 10^11 steps.
TEST(ReaderBounds, XlsSheetPositionsIntoALongRunCostOneLookEach) {
  TempDir dir;
  constexpr std::size_t kPositions = 200'000;
  std::string globals = testing::biff_bof(0x0005);
  const std::size_t boundsheet_bytes = 4 + 9;
  const std::size_t run_start = globals.size() + kPositions * boundsheet_bytes + 4;  // after the record it continues
  for (std::size_t k = 0; k < kPositions; ++k) {
    globals += testing::biff_record(
        0x0085, testing::le32(static_cast<std::uint32_t>(run_start + 4 * k)) + std::string("\x00\x00\x01\x00S", 5));
  }
  globals += testing::biff_record(0x00E2, {}) + repeated(testing::biff_record(0x003C, {}), 1'000'000);
  const std::string path = dir.file("positions.xls");
  write_file(path, testing::xls_file(globals + testing::biff_eof() + testing::biff_bof(0x0010) +
                                     testing::biff_number(0, 0, 7) + testing::biff_eof()));
  const auto rows = read_first_sheet_rows(path);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(rows.value(), (CellRows{{Cell::of_number(7)}}));
}

}  // namespace
}  // namespace fenra
