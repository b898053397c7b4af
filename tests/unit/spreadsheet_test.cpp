/*
 * Checks how workbooks, CSV text and tables in markup become rows, using fixture files and small
 * files built byte by byte in a temporary directory. A file is read in one of two ways: streamed
 * row by row to a sink that may stop the reading, or held whole as typed cells or as a table of
 * text. Both report trouble as a result with an error kind and message, so the tests check ok()
 * before they take the value. Row indexes count from 0 and follow the sheet, with empty rows
 * delivered when a filled row comes later. The limit tests tighten one field of ReadLimits at a
 * time, and several then read the same file with the default limits to show that the limit alone
 * refused it.
 */
#include "app/formats/spreadsheet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/formats/spreadsheet_internal.hpp"
#include "app/util/text.hpp"
#include "support/b_xls_builder.hpp"
#include "support/b_xlsx_builder.hpp"

namespace fenra {
namespace {

using testing::read_bytes;
using testing::sheet_with_rows;
using testing::TempDir;
using testing::workbook_parts;
using testing::write_zip;

// FENRA_FIXTURES_DIR has to be defined by the build as a string literal.
std::string fixture(const std::string& name) {
  return std::string(FENRA_FIXTURES_DIR) + "/spreadsheets/" + name;
}

// Binary mode keeps line ends and other bytes exactly as given. The temporary stream is closed at
// the end of the statement, so the file is complete when the function returns.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The result of from_ymd is dereferenced unchecked, so the arguments must name a day that exists.
Date day(int y, int m, int d) {
  return *Date::from_ymd(y, m, d);
}
// The time is held as milliseconds since midnight: 10:30 is 630 minutes, or 37,800,000.
DateTime at(int y, int m, int d, int hh, int mm) {
  return DateTime{day(y, m, d), (hh * 60 + mm) * 60'000};
}

// A missing cell as it appears in a raw table, as opposed to a cell with text.
const std::optional<std::string> none;
const std::string kCompany = "Ferretería Núñez";

// Workbooks from two writer programs hold the same register; both read back the same, typed.
TEST(SpreadsheetFixtures, WorkbooksFromWriterProgramsReadTyped) {
  const std::string heading[] = {"n\xC2\xBA pdf", "EMPRESA", "FECH. FACT", "IMPORTE FACTURADO (\xE2\x82\xAC)",
                                 "Pagado"};
  for (const char* name : {"openpyxl.xlsx", "xlwt.xls"}) {
    SCOPED_TRACE(name);
    const bool xls = std::string(name) == "xlwt.xls";
    auto rows = read_first_sheet_rows(fixture(name));
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    const CellRows& r = rows.value();
    // The XLS fixture lacks the last row of the other one, which is why the checks on row 6 run
    // for the XLSX alone.
    ASSERT_EQ(r.size(), xls ? 6u : 7u);
    ASSERT_EQ(r[0].size(), 5u);
    for (int c = 0; c < 5; ++c) {
      EXPECT_EQ(r[0][c], Cell::of_text(heading[c]));
    }

    EXPECT_EQ(r[1][0], Cell::of_number(1));
    EXPECT_EQ(r[1][1], Cell::of_text(kCompany));
    EXPECT_EQ(r[1][2], Cell::of_date(day(2024, 3, 1)));
    EXPECT_EQ(r[1][3], Cell::of_number(1234.5));
    EXPECT_EQ(r[1][4], Cell::of_boolean(true));

    EXPECT_EQ(r[2][0], Cell::of_number(2));
    EXPECT_EQ(r[2][1], Cell::of_text("  blanks around  "));
    EXPECT_EQ(r[2][2], Cell::of_date_time(at(2024, 12, 31, 10, 30)));
    // Comparing the text also checks the number's written form, which equality of the two doubles
    // would not.
    EXPECT_EQ(r[2][3].to_text(), "0.1");

    EXPECT_TRUE(r[3].empty());  // the empty row between filled rows is delivered

    EXPECT_EQ(r[4][0], Cell::of_number(3));
    // A gap in the middle of a row is delivered as a missing cell, so the cells after it keep
    // their column.
    EXPECT_TRUE(r[4][1].is_missing());
    // Text that looks like a date stays text; a cell becomes a date through its number format, not
    // its wording.
    EXPECT_EQ(r[4][2], Cell::of_text("01/03/2024"));
    EXPECT_EQ(r[4][3].to_text(), "1E+20");
    if (xls) {
      EXPECT_EQ(r[5][3].to_text(), "-7.05");
      continue;
    }
    EXPECT_EQ(r[4][4].to_text(), "1.5E-07");
    EXPECT_EQ(r[5][2], Cell::of_date(day(2024, 3, 1)));        // dd/mm/yyyy
    EXPECT_EQ(r[5][3], Cell::of_number(42));                   // 0.00 "días": quoted letters
    // 37,800,000 milliseconds are 10:30. The value has no day part, so it comes back as a time
    // rather than a date.
    EXPECT_EQ(r[5][4], Cell::of_time(TimeOfDay{37'800'000}));  // h:mm:ss
    EXPECT_TRUE(r[6][0].is_missing());                         // formula without a cached value
    EXPECT_EQ(r[6][1].text().size(), 32767u);                  // the writer cuts text there
    EXPECT_EQ(r[6][2], Cell::of_date(day(2023, 2, 28)));       // [$-409]d-mmm-yy;@
    EXPECT_EQ(r[6][3], Cell::of_number(-7.05));                // currency in brackets, [Red]
  }
}

// The same small register saved by LibreOffice Calc, in both formats, reads back typed.
TEST(SpreadsheetFixtures, WorkbooksSavedByLibreOfficeReadTyped) {
  const std::vector<Cell> heading = {Cell::of_text("n\xC2\xBA pdf"),   Cell::of_text("EMPRESA"),
                                     Cell::of_text("FECH. FACT"),        Cell::of_text("IMPORTE FACTURADO (\xE2\x82\xAC)"),
                                     Cell::of_text("CIF"),               Cell::of_text("SE IMPUTA A PROYECTO")};
  const std::vector<Cell> first = {Cell::of_number(101),        Cell::of_text(kCompany),
                                   Cell::of_date(day(2024, 3, 1)), Cell::of_number(1234.5),
                                   Cell::of_text("B12345678"),  Cell::of_text("Obra Pe\xC3\xB1\xC3\xADscola")};
  // The literals are split after a hex escape because the escape takes in as many hex digits as
  // follow: without the break, the letter a would become part of \x87. The row has five cells
  // under six headings, since a row ends at its last filled cell.
  const std::vector<Cell> second = {Cell::of_number(102), Cell::of_text("\xC3\x87" "a Va \xC3\x89mile SARL"),
                                    Cell::of_date(day(2023, 12, 31)), Cell::of_number(-7.05),
                                    Cell::of_text("FR123")};
  // The amount was typed as text in the sheet and is not turned into a number. The missing CIF is
  // an explicit empty cell because a filled one follows it.
  const std::vector<Cell> fourth = {Cell::of_number(103),          Cell::of_text("Se\xC3\xB1" "al \xC3\x91"),
                                    Cell::of_text("15/02/2024"),   Cell::of_text("1.234,56"),
                                    Cell(),                        Cell::of_text("Proyecto")};
  for (const char* name : {"libreoffice.xlsx", "libreoffice.xls"}) {
    SCOPED_TRACE(name);
    auto rows = read_first_sheet_rows(fixture(name));
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    const CellRows& r = rows.value();
    ASSERT_EQ(r.size(), 5u);
    // Whole rows are compared, so a cell of the wrong type or one cell too many fails as much as a
    // wrong value.
    EXPECT_EQ(r[0], heading);
    EXPECT_EQ(r[1], first);
    EXPECT_EQ(r[2], second);
    EXPECT_TRUE(r[3].empty());
    EXPECT_EQ(r[4], fourth);
  }
}

TEST(SpreadsheetFixtures, HandWrittenPackageWith1904DatesInlineStringsAndRuns) {
  auto rows = read_first_sheet_rows(fixture("handmade_1904.xlsx"));
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  const CellRows& r = rows.value();
  ASSERT_EQ(r.size(), 6u);  // row 7 holds only a styled empty cell
  // The third text holds both a real carriage return and the literal letters _x000D_, so decoding
  // an escape must not touch text that merely looks like one.
  const std::vector<Cell> first = {Cell::of_text("inline"), Cell::of_text("rich runs"),
                                   Cell::of_text("line\rbreak_x000D_"), Cell(), Cell::of_text("plain")};
  EXPECT_EQ(r[0], first);
  EXPECT_TRUE(r[1].empty());
  // The same cell values would name other days in the 1900 system. The time of 36 hours shows that
  // durations beyond a day are kept whole and not wrapped to 12:00.
  const std::vector<Cell> dates = {Cell(),
                                   Cell::of_date(day(1904, 1, 1)),
                                   Cell::of_date_time(at(2027, 3, 16, 12, 0)),
                                   Cell::of_date(day(1904, 1, 2)),
                                   Cell::of_time(TimeOfDay{36 * 3'600'000LL}),
                                   Cell::of_number(12345)};
  EXPECT_EQ(r[2], dates);
  // A formula cell is delivered as its stored result, whether text, error or boolean, and a result
  // that is absent gives a missing cell.
  const std::vector<Cell> formulas = {Cell::of_text("ab"), Cell(), Cell::of_error("#DIV/0!"), Cell::of_boolean(true),
                                      Cell::of_text("inline runs")};
  EXPECT_EQ(r[3], formulas);
  EXPECT_TRUE(r[4].empty());
  // The size is asserted first because the next line indexes the sixth cell.
  ASSERT_EQ(r[5].size(), 6u);
  EXPECT_EQ(r[5][5], Cell::of_number(2.5));
}

TEST(SpreadsheetFixtures, FormatIsTakenFromTheContentNotTheName) {
  TempDir dir;
  const std::string xls_named_xlsx = dir.file("temp_import.xlsx");
  const std::string xlsx_named_xls = dir.file("register.xls");
  // Each file is copied under the other format's extension, so a reader that went by the name
  // would hand it to the wrong decoder.
  std::filesystem::copy_file(fixture("xlwt.xls"), xls_named_xlsx);
  std::filesystem::copy_file(fixture("openpyxl.xlsx"), xlsx_named_xls);
  EXPECT_EQ(detect_workbook_format(xls_named_xlsx).value(), WorkbookFormat::xls);
  EXPECT_EQ(detect_workbook_format(xlsx_named_xls).value(), WorkbookFormat::xlsx);
  auto a = read_workbook_raw_table(xls_named_xlsx);
  auto b = read_workbook_raw_table(xlsx_named_xls);
  ASSERT_TRUE(a.ok() && b.ok());
  // A date alone is written without a time, while a date with a time gets a blank and seconds, as
  // in the next line.
  EXPECT_EQ(a.value()[1][2], std::optional<std::string>("2024-03-01"));
  EXPECT_EQ(b.value()[2][2], std::optional<std::string>("2024-12-31 10:30:00"));
}

// Shows the text form of each cell type: numbers in their shortest form, booleans as TRUE, dates
// as year-month-day and times as hh:mm:ss. An empty row stays in the table as a row without cells,
// so later rows keep their position.
TEST(SpreadsheetRawTable, EveryCellIsTextOrMissing) {
  auto table = read_workbook_raw_table(fixture("openpyxl.xlsx"));
  ASSERT_TRUE(table.ok()) << table.error().message;
  const RawTable& t = table.value();
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(t[1], (std::vector<RawCell>{"1", kCompany, "2024-03-01", "1234.5", "TRUE"}));
  EXPECT_TRUE(t[3].empty());
  EXPECT_EQ(t[4], (std::vector<RawCell>{"3", none, "01/03/2024", "1E+20", "1.5E-07"}));
  EXPECT_EQ(t[5], (std::vector<RawCell>{"4", none, "2024-03-01", "42", "10:30:00"}));
}

// One way to spoil a file: make writes it at the given path, and kind is the error the reader must
// then give. A std::function is used because some of the writers capture the bytes of a good
// workbook.
struct BadFile {
  const char* name;
  std::function<void(const std::string& path)> make;
  SheetErrorKind kind;
};

// The error kinds separate content that is no workbook at all from a workbook that is damaged,
// encrypted, too large or in an unsupported form. The cases below fix where those borders run.
TEST(SpreadsheetBadInput, ClearReasonsAndNoCrash) {
  TempDir dir;
  const std::string good = read_bytes(fixture("openpyxl.xlsx"));
  const std::string styles_ok;
  const BadFile cases[] = {
      {"empty file", [](const std::string& p) { write_file(p, ""); }, SheetErrorKind::not_a_workbook},
      {"plain text", [](const std::string& p) { write_file(p, "fecha,importe\n1,2\n"); },
       SheetErrorKind::not_a_workbook},
      {"html table", [](const std::string& p) { write_file(p, "<html><table><tr><td>1</td></tr></table>"); },
       SheetErrorKind::not_a_workbook},
      {"old BIFF4 sheet", [](const std::string& p) { write_file(p, std::string("\x09\x04\x06\x00\x00\x00", 6)); },
       SheetErrorKind::unsupported},
      {"truncated xlsx", [&](const std::string& p) { write_file(p, good.substr(0, good.size() / 2)); },
       SheetErrorKind::damaged},
      {"xlsx with a flipped byte inside a part",
       [&](const std::string& p) {
         // Into the deflated data of the sheet part, past its local header.
         std::string bad = good;
         // The part's name is 24 characters long, so 60 bytes from its start lies 36 bytes past
         // its end. The first occurrence is the one wanted, because a zip repeats its names in the
         // directory at its end.
         const std::size_t at = bad.find("xl/worksheets/sheet1.xml") + 60;
         // XOR with a value other than zero is certain to change the byte, whatever it held.
         bad[at] = static_cast<char>(bad[at] ^ 0x5A);
         bad[at + 1] = static_cast<char>(bad[at + 1] ^ 0x5A);
         write_file(p, bad);
       },
       SheetErrorKind::damaged},
      {"zip of something else",
       [](const std::string& p) {
         // The zip itself is sound but has no workbook in it, hence not_a_workbook rather than
         // damaged.
         write_zip(p, {{"readme.txt", "hello"}});
       },
       SheetErrorKind::not_a_workbook},
      {"cfb without a workbook (encrypted package shell)",
       [](const std::string& p) { std::filesystem::copy_file(fixture("encrypted.xlsx"), p); },
       SheetErrorKind::encrypted},
      {"garbage after a cfb signature",
       [](const std::string& p) {
         // The eight signature bytes are enough to claim the file as a compound file, so the
         // garbage behind them counts as damage and not as a foreign format.
         write_file(p, std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\x07'));
       },
       SheetErrorKind::damaged},
      {"malformed sheet xml",
       [](const std::string& p) { write_zip(p, workbook_parts(sheet_with_rows("<row><c><v>1</v></row>"))); },
       SheetErrorKind::damaged},
      {"entity expansion",
       [](const std::string& p) {
         // Expanded, the text would be just 24 letters, far from any size limit. The expected kind
         // is damaged, so the refusal does not depend on how large the entities grow.
         write_zip(p, workbook_parts("<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY a \"aaaa\">"
                                     "<!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]><worksheet><sheetData><row>"
                                     "<c t=\"inlineStr\"><is><t>&b;</t></is></c></row></sheetData></worksheet>"));
       },
       SheetErrorKind::damaged},
      {"shared string that does not exist",
       [](const std::string& p) {
         // The table has one string, at index 0, and the cell asks for index 5.
         write_zip(p, workbook_parts(sheet_with_rows("<row><c t=\"s\"><v>5</v></c></row>"),
                                     "<sst><si><t>only</t></si></sst>"));
       },
       SheetErrorKind::damaged},
      {"number cell holding text",
       [](const std::string& p) { write_zip(p, workbook_parts(sheet_with_rows("<row><c><v>12abc</v></c></row>"))); },
       SheetErrorKind::damaged},
      {"row number zero", [](const std::string& p) { write_zip(p, workbook_parts(sheet_with_rows("<row r=\"0\"/>"))); },
       SheetErrorKind::damaged},
      {"row past the sheet's end",
       [](const std::string& p) {
         // A sheet ends at row 1,048,576, so this is the first row number past it. It is refused
         // even though the file holds one tiny cell.
         write_zip(p, workbook_parts(sheet_with_rows("<row r=\"1048577\"><c><v>1</v></c></row>")));
       },
       SheetErrorKind::too_large},
      {"column past XFD",
       [](const std::string& p) {
         // XFD is column 16,384, the last of a sheet, and XFE is the next one.
         write_zip(p, workbook_parts(sheet_with_rows("<row><c r=\"XFE1\"><v>1</v></c></row>")));
       },
       SheetErrorKind::too_large},
      {"workbook without its sheet part",
       [](const std::string& p) {
         auto parts = workbook_parts(sheet_with_rows(""));
         // Relies on workbook_parts listing the sheet last; the workbook still names the part that
         // is dropped here.
         parts.pop_back();
         write_zip(p, parts);
       },
       SheetErrorKind::damaged},
      {"aes-encrypted zip entries",
       [](const std::string& p) {
         write_zip(p, workbook_parts(sheet_with_rows("<row><c><v>1</v></c></row>")), testing::ZipEncryption::aes256);
       },
       SheetErrorKind::encrypted},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The files share the .xlsx extension although some hold other formats, which works because
    // the format is found from the content. The counter gives each case a file of its own.
    const std::string path = dir.file("bad" + std::to_string(n++) + ".xlsx");
    c.make(path);
    auto rows = read_first_sheet_rows(path);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().kind, c.kind) << rows.error().message;
    EXPECT_FALSE(rows.error().message.empty());
    // The message must not reveal where the file was stored.
    EXPECT_EQ(rows.error().message.find(path), std::string::npos);
  }
  // A file that cannot be opened has a kind of its own, so callers can tell it from bad content.
  auto missing = read_first_sheet_rows(dir.file("no-such-file.xlsx"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, SheetErrorKind::cannot_open);
}

// The XLS decoding library reads out of bounds on this file; the reader must survive it, report
// the file as damaged and go on serving.
TEST(SpreadsheetBadInput, XlsDecoderCrashIsContained) {
  // The second round shows that the first crash left nothing behind that would stop the reader
  // from refusing the same file again, and the good workbook is read after each crash.
  for (int round = 0; round < 2; ++round) {
    auto rows = read_first_sheet_rows(fixture("xls_decoder_crash.xls"));
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().kind, SheetErrorKind::damaged) << rows.error().message;
    auto good = read_first_sheet_rows(fixture("xlwt.xls"));
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good.value().size(), 6u);
  }
}

TEST(SpreadsheetBadInput, ZipBombsStopAtTheLimits) {
  TempDir dir;
  // 80 MiB of blanks inside sheetData deflate about a thousandfold.
  const std::string path = dir.file("bomb.xlsx");
  std::string huge = sheet_with_rows("<row><c><v>1</v></c></row>");
  // The blanks go in front of the first row, where XML allows white space, so the sheet stays
  // well-formed and size is the one thing wrong with it.
  huge.insert(huge.find("<row>"), std::string(80u << 20, ' '));
  write_zip(path, workbook_parts(std::move(huge)));
  auto rows = read_first_sheet_rows(path);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind, SheetErrorKind::too_large);
  EXPECT_NE(rows.error().message.find("zip bomb"), std::string::npos) << rows.error().message;

  // Tight limits show each bound on a small file.
  const std::string small = dir.file("small.xlsx");
  // One cell of 4,096 letters, which is larger than each of the byte limits set below.
  write_zip(small, workbook_parts(sheet_with_rows("<row><c t=\"inlineStr\"><is><t>" + std::string(4096, 'x') +
                                                  "</t></is></c></row>")));
  struct LimitCase {
    const char* name;
    ReadLimits limits;
  };
  LimitCase cases[] = {{"part size", {}}, {"total size", {}}, {"cell text", {}}, {"rows", {}}};
  // Each case tightens a single field and leaves the others at their defaults: 2,048 bytes for the
  // part or for the package, 1,024 for a cell's text, and no rows at all, so that the first row is
  // already one too many.
  cases[0].limits.max_part_bytes = 2048;
  cases[1].limits.max_total_bytes = 2048;
  cases[2].limits.max_cell_text_bytes = 1024;
  cases[3].limits.max_rows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto limited = read_first_sheet_rows(small, c.limits);
    ASSERT_FALSE(limited.ok());
    EXPECT_EQ(limited.error().kind, SheetErrorKind::too_large) << limited.error().message;
  }
  // With the default limits the same file is read, so the refusals above come from the tightened
  // fields.
  EXPECT_TRUE(read_first_sheet_rows(small).ok());
}

// The text is placed in the XML as it stands, so the caller must escape markup characters.
std::string inline_cell(const std::string& text) {
  return "<c t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}

// A few megabytes of zip can name hundreds of megabytes of text: the shared strings are bounded
// with what each string costs besides its text, a row by the text of its cells (one short shared
// string referred to by every cell of a row), and a sheet held whole by its cells.
TEST(SpreadsheetBadInput, SharedStringsRowsAndHeldTablesStayWithinTheirMemory) {
  TempDir dir;
  std::string empty_strings = "<sst>";
  // 300,000 strings without text still need an index entry each. At 8 bytes apiece that makes
  // 2,400,000 bytes, over the limit of 2,097,152 set below.
  for (int i = 0; i < 300'000; ++i) empty_strings += "<si/>";
  empty_strings += "</sst>";
  const std::string many = dir.file("many.xlsx");
  write_zip(many, workbook_parts(sheet_with_rows("<row><c t=\"s\"><v>0</v></c></row>"), empty_strings));
  ReadLimits limits;
  limits.max_shared_string_bytes = 2u << 20;  // the text is nothing, the index is 2.4 MB
  auto rows = read_first_sheet_rows(many, limits);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().kind, SheetErrorKind::too_large);
  EXPECT_NE(rows.error().message.find("shared strings"), std::string::npos) << rows.error().message;

  // Strings that cross the pool's block boundaries read back whole.
  const std::string a(700'000, 'a');
  // Ends in a two-byte letter, which makes this string 700,001 bytes long and the two together
  // 1,400,001. A copy that lost or split bytes at a boundary would differ from the original.
  const std::string b = std::string(699'999, 'b') + "\xC3\xB1";
  const std::string crossing = dir.file("crossing.xlsx");
  write_zip(crossing, workbook_parts(sheet_with_rows("<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c></row>"),
                                     "<sst><si><t>" + a + "</t></si><si><t>" + b + "</t></si></sst>"));
  // Raised so that both strings and their index entries fit; the limits object still carries the 2
  // MiB of the case above.
  limits.max_shared_string_bytes = 3u << 20;
  rows = read_first_sheet_rows(crossing, limits);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(rows.value()[0], (std::vector<Cell>{Cell::of_text(a), Cell::of_text(b)}));

  std::string wide = "<row>";
  // The cells all name shared string 0. The file stays small, while a row read back holds 2,000
  // times 1,024 bytes, or 2,048,000.
  for (int c = 0; c < 2000; ++c) wide += "<c t=\"s\"><v>0</v></c>";
  wide += "</row>";
  const std::string repeated = dir.file("repeated.xlsx");
  write_zip(repeated,
            workbook_parts(sheet_with_rows(wide + wide), "<sst><si><t>" + std::string(1024, 'x') + "</t></si></sst>"));
  ReadLimits tight;
  tight.max_row_text_bytes = 1u << 20;  // each row repeats its 1 KiB string 2000 times
  // A sink that takes each row and keeps nothing, so a refusal comes from the row itself and not
  // from holding the table.
  const RowSink streamed = [](std::uint32_t, std::span<const Cell>) { return true; };
  auto limited = read_first_sheet(repeated, streamed, tight);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().kind, SheetErrorKind::too_large);
  EXPECT_NE(limited.error().message.find("a row holds more than 1 MiB"), std::string::npos) << limited.error().message;

  // Starts again from the defaults; with the row limit still in force, the first row would be
  // refused before the table limit could matter.
  tight = ReadLimits{};
  tight.max_table_bytes = 3u << 20;  // the two rows take about 4 MB once held
  // Streaming holds one row at a time; holding the sheet whole is what the bound stops.
  EXPECT_TRUE(read_first_sheet(repeated, streamed, tight).ok());
  // Both functions that hold the sheet whole must apply the bound: two rows of 2,048,000 bytes of
  // text come to 4,096,000, above the 3,145,728 allowed.
  const auto cells = read_first_sheet_rows(repeated, tight);
  const auto table = read_workbook_raw_table(repeated, tight);
  ASSERT_FALSE(cells.ok());
  ASSERT_FALSE(table.ok());
  for (const SheetError& error : {cells.error(), table.error()}) {
    EXPECT_EQ(error.kind, SheetErrorKind::too_large);
    EXPECT_NE(error.message.find("needs more than 3 MiB"), std::string::npos) << error.message;
  }
  EXPECT_TRUE(read_workbook_raw_table(repeated).ok());
}

// What reaches the caller is UTF-8, whatever the package holds: the _xHHHH_ escapes name UTF-16
// code units, and a surrogate without its partner is no character; error messages quote the
// file's text cut at a character, never inside one.
TEST(SpreadsheetReader, TextAndMessagesAreValidUtf8) {
  TempDir dir;
  const std::string path = dir.file("escapes.xlsx");
  // The pair _xD83D__xDE00_ names one character outside the basic plane and must be joined. In the
  // fourth cell the lone high surrogate is replaced, but the escape after it still gives its A.
  // _x005F_ stands for an underscore, so _x005F_x0041_ reads as the literal text _x0041_ and is
  // not decoded a second time.
  write_zip(path,
            workbook_parts(sheet_with_rows("<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>1</v></c>" +
                                           inline_cell("pair _xD83D__xDE00_") + inline_cell("high _xD800__x0041_") +
                                           "<c t=\"str\"><v>end _xDBFF_</v></c>" +
                                           inline_cell("_x005F_x0041_ _x0041_") + "<c t=\"e\"><v>#N/A</v></c></row>"),
                           "<sst><si><t>lone _xD800_ high</t></si><si><r><t>lone _xDC00_</t></r>"
                           "<r><t xml:space=\"preserve\"> low</t></r></si></sst>"));
  auto rows = read_first_sheet_rows(path);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  // The replacement character U+FFFD in UTF-8, which takes the place of a surrogate without a
  // partner.
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(rows.value()[0],
            (std::vector<Cell>{Cell::of_text("lone " + fffd + " high"), Cell::of_text("lone " + fffd + " low"),
                               Cell::of_text("pair \xF0\x9F\x98\x80"), Cell::of_text("high " + fffd + "A"),
                               Cell::of_text("end " + fffd), Cell::of_text("_x0041_ A"), Cell::of_error("#N/A")}));

  // Messages quoting long text: a number cell of accented letters, an absurd string index, a
  // reference of accented letters.
  const std::string accents = [] {
    std::string t;
    // Fifty two-byte letters make 100 bytes, longer than what a message quotes.
    for (int i = 0; i < 50; ++i) t += "\xC3\xA9";
    return t;
  }();
  // A quotation is cut at 80 bytes and ends in an ellipsis, which here is exactly 40 letters. With
  // the digit 1 in front, byte 80 would be the first half of a letter, so the first case below
  // stops at 79 bytes: the digit and 39 letters.
  const std::string quoted_accents = "'" + accents.substr(0, 80) + "\xE2\x80\xA6'";
  const std::pair<std::string, std::string> bad[] = {
      // An odd number of bytes before them put the fortieth byte inside a character.
      {"<c><v>1" + accents + "</v></c>", "a number cell holds '1" + accents.substr(0, 78) + "\xE2\x80\xA6'"},
      {"<c t=\"s\"><v>" + std::string(100'000, '9') + "</v></c>", "a cell refers to shared string '9999"},
      {"<c r=\"" + accents + "\"><v>1</v></c>", "a cell has the reference " + quoted_accents},
  };
  int n = 0;
  for (const auto& [cell, expected] : bad) {
    SCOPED_TRACE(expected);
    const std::string file = dir.file("bad" + std::to_string(n++) + ".xlsx");
    // The table has one string, so the index of 100,000 nines is both absent and too big for any
    // built-in integer; it must be refused without being wrapped to a small number.
    write_zip(file, workbook_parts(sheet_with_rows("<row>" + cell + "</row>"), "<sst><si><t>s</t></si></sst>"));
    auto result = read_first_sheet_rows(file);
    ASSERT_FALSE(result.ok());
    const std::string& message = result.error().message;
    EXPECT_TRUE(is_valid_utf8(message));
    EXPECT_NE(message.find(expected), std::string::npos) << message;
    // Keeps the message short even for the index of 100,000 digits.
    EXPECT_LT(message.size(), 300u);
  }
}

TEST(SpreadsheetLargeSheets, MillionEmptyRowsAndFiveMegabyteCell) {
  TempDir dir;
  std::string rows = "<row r=\"1\"><c t=\"inlineStr\"><is><t>" + std::string(5u << 20, 'a') + "</t></is></c></row>";
  // Rows 2 to 1,000,001 make exactly one million empty rows after the filled one.
  for (int r = 2; r <= 1'000'001; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\"/>";
  }
  const std::string trailing = dir.file("trailing.xlsx");
  write_zip(trailing, workbook_parts(sheet_with_rows(rows)));
  std::uint32_t count = 0;
  std::size_t first_len = 0;
  auto result = read_first_sheet(trailing, [&](std::uint32_t index, std::span<const Cell> cells) {
    // Only row 0 is looked into, because an empty row arrives as a span without cells.
    if (index == 0) {
      first_len = cells[0].text().size();
    }
    ++count;
    return true;
  });
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(count, 1u);  // empty rows after the last filled row are not delivered
  EXPECT_EQ(first_len, 5u << 20);

  // A filled row at the end makes every empty row before it count.
  rows += "<row r=\"1000002\"><c r=\"C1000002\"><v>7</v></c></row>";
  const std::string filled = dir.file("filled.xlsx");
  write_zip(filled, workbook_parts(sheet_with_rows(rows)));
  std::uint32_t last_index = 0;
  std::size_t empty_rows = 0;
  std::vector<Cell> last;
  result = read_first_sheet(filled, [&](std::uint32_t index, std::span<const Cell> cells) {
    // Empty rows are told by their empty span; they still come with an index of their own.
    if (cells.empty()) {
      ++empty_rows;
    }
    last_index = index;
    // The cells are copied because a span does not own what it points at.
    last.assign(cells.begin(), cells.end());
    return true;
  });
  ASSERT_TRUE(result.ok()) << result.error().message;
  // The result is the number of rows delivered: the first, a million empty ones and the last. The
  // index of the last row is one less, since indexes start at 0.
  EXPECT_EQ(result.value(), 1'000'002u);
  EXPECT_EQ(empty_rows, 1'000'000u);
  EXPECT_EQ(last_index, 1'000'001u);
  // The filled cell is C, so the row is widened with two missing cells in front of it.
  EXPECT_EQ(last, (std::vector<Cell>{Cell(), Cell(), Cell::of_number(7)}));
}

TEST(SpreadsheetReader, SinkCanStopAndRowsKeepSheetPositions) {
  TempDir dir;
  const std::string path = dir.file("sparse.xlsx");
  // Rows out of order keep file order; cells without references follow the previous one.
  write_zip(path, workbook_parts(sheet_with_rows(
                      "<row r=\"2\"><c r=\"B2\"><v>1</v></c><c><v>2</v></c><c r=\"E2\"><v>3</v></c></row>"
                      "<row r=\"4\"><c r=\"A4\" t=\"b\"><v>0</v></c></row>"
                      "<row r=\"3\"><c r=\"A3\"><v>9</v></c></row>")));
  std::vector<std::pair<std::uint32_t, std::size_t>> seen;
  auto all = read_first_sheet(path, [&](std::uint32_t index, std::span<const Cell> cells) {
    seen.emplace_back(index, cells.size());
    return true;
  });
  ASSERT_TRUE(all.ok());
  // Row 1 is not in the file and arrives empty at index 0. Row 2 reaches column E and so has five
  // cells, and the gap at row 3 is filled when row 4 comes. The late row 3 cannot go back to index
  // 2, which has already been delivered, and takes the next index, 4.
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::size_t>>{{0, 0}, {1, 5}, {2, 0}, {3, 1}, {4, 1}}));

  auto rows = read_first_sheet_rows(path);
  ASSERT_TRUE(rows.ok());
  // The cell without a reference follows B2 and so lands in C. D is missing because the next cell
  // names E.
  EXPECT_EQ(rows.value()[1],
            (std::vector<Cell>{Cell(), Cell::of_number(1), Cell::of_number(2), Cell(), Cell::of_number(3)}));

  // An exception thrown by the sink must come out of the reader unchanged, in both formats, and
  // not be turned into a result that blames the file.
  for (const std::string& file : {path, fixture("xlwt.xls")}) {
    SCOPED_TRACE(file);
    EXPECT_THROW(
        read_first_sheet(
            file, [](std::uint32_t, std::span<const Cell>) -> bool { throw std::runtime_error("consumer failed"); }),
        std::runtime_error);
  }
  for (const std::string& file : {path, fixture("xlwt.xls")}) {
    SCOPED_TRACE(file);
    int calls = 0;
    // Gives true on the first call and false on the second, so exactly two calls show that nothing
    // more is delivered once the sink has said stop.
    auto stopped = read_first_sheet(file, [&](std::uint32_t, std::span<const Cell>) { return ++calls < 2; });
    ASSERT_FALSE(stopped.ok());
    // Stopping is reported as an error with its own kind, so a partly read sheet cannot pass for a
    // complete one.
    EXPECT_EQ(stopped.error().kind, SheetErrorKind::stopped);
    EXPECT_EQ(calls, 2);
  }
}

TEST(SpreadsheetReader, NumberTextIsShortestRoundTrip) {
  const std::pair<double, const char*> cases[] = {
      {42, "42"},
      {-7, "-7"},
      {1234.5, "1234.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "1E+20"},
      {1.5e-7, "1.5E-07"},
      {1e15, "1000000000000000"},
      {1e16, "1E+16"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1E-05"},
      {-0.0, "0"},
      {12.345, "12.345"},
      {123456789.125, "123456789.125"},
      {2.5e300, "2.5E+300"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(shortest_number_text(value), text);
    // The round trip holds for negative zero too, since -0.0 and 0 compare equal.
    EXPECT_EQ(std::stod(text), value);
  }
}

TEST(SpreadsheetReader, NumberFormatsThatMeanDates) {
  using sheet_internal::FormatClass;
  // A format means a date by the letters that are live in it. Letters in quotes or after a
  // backslash are plain text, and a currency or locale in brackets says nothing, while [h] and
  // [hh] count elapsed hours. The letter m is a month in mmm-yy but minutes beside h or s, which
  // is why mm:ss is a time.
  const std::pair<const char*, FormatClass> codes[] = {
      {"General", FormatClass::number},
      {"0.00", FormatClass::number},
      {"0.0E+00", FormatClass::number},
      {"#,##0.00 \"d\xC3\xAD"
       "as\"",
       FormatClass::number},
      {"#,##0.00 [$\xE2\x82\xAC-C0A];[Red]-#,##0.00", FormatClass::number},
      {"0\\d", FormatClass::number},
      {"_-* #,##0_-;-* #,##0_-", FormatClass::number},
      {"dd/mm/yyyy", FormatClass::date},
      {"DD/MM/YYYY", FormatClass::date},
      {"[$-409]d-mmm-yy;@", FormatClass::date},
      {"mmm-yy", FormatClass::date},
      {"yyyy-mm-dd h:mm:ss", FormatClass::date_time},
      {"h:mm AM/PM", FormatClass::time},
      {"mm:ss", FormatClass::time},
      {"[h]:mm", FormatClass::time},
      {"[hh]", FormatClass::time},
      {"0.00;\"dd\"", FormatClass::number},
  };
  for (const auto& [code, cls] : codes) {
    SCOPED_TRACE(code);
    EXPECT_EQ(sheet_internal::classify_format_code(code), cls);
  }
  // Built-in formats have no code in the file and go by number: 14 to 22 and 45 to 47 mean dates
  // or times, and the others below 60 must stay numbers.
  for (int id = 0; id < 60; ++id) {
    SCOPED_TRACE(id);
    const bool dateish = (id >= 14 && id <= 22) || (id >= 45 && id <= 47);
    EXPECT_EQ(sheet_internal::classify_builtin_format(id) != FormatClass::number, dateish);
  }
}

// A serial counts days, with the time of day as its fraction, and the format's class decides how
// it is delivered. The 1900 system counts a 29 February 1900 that never existed, so 59 is 28
// February and 61 is 1 March. In the 1904 system day 0 is 1 January 1904, which puts the same day
// 1,462 lower: 45352 against 43890.
TEST(SpreadsheetReader, SerialDaysInBothDateSystems) {
  using sheet_internal::FormatClass;
  using sheet_internal::serial_to_cell;
  struct Case {
    double serial;
    bool date1904;
    FormatClass cls;
    Cell expected;
  };
  // With a date class, the fraction of 45352.75 is dropped; with a date and time, 0.4375 of a day
  // gives 10:30. Half a day without a whole day becomes the time 12:00, and 1.25 under a time
  // format gives 30 hours. A serial below zero or past the calendar's range stays a number instead
  // of failing.
  const Case cases[] = {
      {1, false, FormatClass::date, Cell::of_date(day(1900, 1, 1))},
      {59, false, FormatClass::date, Cell::of_date(day(1900, 2, 28))},
      {61, false, FormatClass::date, Cell::of_date(day(1900, 3, 1))},
      {45352, false, FormatClass::date, Cell::of_date(day(2024, 3, 1))},
      {45352.75, false, FormatClass::date, Cell::of_date(day(2024, 3, 1))},
      {45352.4375, false, FormatClass::date_time, Cell::of_date_time(at(2024, 3, 1, 10, 30))},
      // Noise from time arithmetic must not push a midnight into the previous day.
      {45352.99999999999, false, FormatClass::date_time, Cell::of_date_time(DateTime{day(2024, 3, 2), 0})},
      {0.5, false, FormatClass::date, Cell::of_time(TimeOfDay{43'200'000})},
      {0, true, FormatClass::date, Cell::of_date(day(1904, 1, 1))},
      {43890, true, FormatClass::date, Cell::of_date(day(2024, 3, 1))},
      {1.25, false, FormatClass::time, Cell::of_time(TimeOfDay{30 * 3'600'000LL})},
      {-1, false, FormatClass::date, Cell::of_number(-1)},
      {3e6, false, FormatClass::date, Cell::of_number(3e6)},
  };
  for (const auto& c : cases) {
    // The date system is part of the trace because the same serial can stand for different days.
    SCOPED_TRACE(std::to_string(c.serial) + (c.date1904 ? " (1904)" : ""));
    EXPECT_EQ(serial_to_cell(c.serial, c.date1904, c.cls), c.expected);
  }
}

TEST(SpreadsheetCsv, QuotingLineEndsColumnCountAndEncoding) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    RawTable expected;
  };
  // A field that is empty, quoted or not, is missing rather than empty text, so the line of two
  // commas gives three missing cells, whereas a line with nothing on it gives no row. Invalid
  // bytes are replaced one by one: \xC0\x80 yields two marks, and \xE9 before t yields one and
  // leaves the t alone.
  const Case cases[] = {
      {"plain with CR LF", "a,b,c\r\n1,2,3\r\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"quotes, doubled quotes, commas and line breaks inside",
       "h1,h2\n\"x, y\",\"say \"\"hi\"\"\"\n\"two\nlines\",z\n",
       {{"h1", "h2"}, {"x, y", "say \"hi\""}, {"two\nlines", "z"}}},
      {"empty lines skipped, empty fields missing",
       "\n\na,b,c\n\n,,\n1,,\"\"\n",
       {{"a", "b", "c"}, {none, none, none}, {"1", none, none}}},
      // A line's fields are its own: a reader that padded or dropped lines would move values
      // into other columns without a trace.
      {"every line with its own fields",
       "a,b\n1,2,3\n4\n5,6,\n",
       {{"a", "b"}, {"1", "2", "3"}, {"4"}, {"5", "6", none}}},
      {"byte-order mark dropped, invalid bytes replaced",
       "\xEF\xBB\xBF"
       "Fecha,Importe\n\xE9t\xC3\xA9,1\xC0\x80\n",
       {{"Fecha", "Importe"}, {"\xEF\xBF\xBDt\xC3\xA9", "1\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"blanks kept, quote in the middle literal", " a ,b\"c\n", {{" a ", "b\"c"}}},
      {"empty file", "", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The upper-case extension is deliberate: a reader that compared it with lower-case csv would
    // not take the file for CSV.
    const std::string path = dir.file("case" + std::to_string(n++) + ".CSV");
    write_file(path, c.bytes);
    auto table = read_raw_table(path);  // chosen by the extension, in any letter case
    ASSERT_TRUE(table.ok()) << table.error().message;
    // Comparing the whole table checks the number of rows and the width of each, not just the
    // values.
    EXPECT_EQ(table.value(), c.expected);
  }
}

}  // namespace
}  // namespace fenra

namespace fenra {
namespace {

using testing::TempDir;

const std::string kEmDash = "\xE2\x80\x94";

// One statement saved by Gnumeric (Excel 95 and Excel 97 writers, the latter declaring code page
// 1200) and by LibreOffice with the password that opens without asking: all read alike, typed.
TEST(SpreadsheetXls, WorkbooksFromOtherWritersReadAlike) {
  const std::vector<Cell> headings = {Cell::of_text("Fecha"),   Cell::of_text("F. Valor"),
                                      Cell::of_text("Concepto"), Cell::of_text("Importe"),
                                      Cell::of_text("Divisa"),   Cell::of_text("Disponible"),
                                      Cell::of_text("Conciliado")};
  const std::vector<Cell> first = {Cell::of_date(day(2024, 3, 1)),
                                   Cell::of_date(day(2024, 3, 2)),
                                   Cell::of_text("Recibo Ferreter\xC3\xAD" "a N\xC3\xBA\xC3\xB1" "ez"),
                                   Cell::of_number(-1234.56),
                                   Cell::of_text("EUR"),
                                   Cell::of_number(10000.5),
                                   Cell::of_boolean(true)};
  // The first column mixes plain dates with a date and time, so the type must follow each cell's
  // own value and format.
  const std::vector<Cell> second = {Cell::of_date_time(at(2024, 3, 5, 10, 30)),
                                    Cell::of_date(day(2024, 3, 5)),
                                    Cell::of_text("Transferencia \xC2\xAB\xC3\x87" "a Va\xC2\xBB \xE2\x82\xAC"),
                                    Cell::of_number(250),
                                    Cell::of_text("EUR"),
                                    Cell::of_number(10250.5),
                                    Cell::of_boolean(false)};
  // Ends at the amount although the headings run to seven columns, and the empty value date before
  // it is kept as a missing cell.
  const std::vector<Cell> formula = {Cell::of_date(day(2024, 3, 6)), Cell(), Cell::of_text("Comisi\xC3\xB3n"),
                                     Cell::of_number(-3.5)};
  for (const char* name : {"gnumeric_biff7.xls", "gnumeric_biff8.xls", "lo_default_password.xls"}) {
    SCOPED_TRACE(name);
    auto rows = read_first_sheet_rows(fixture(name));
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    const CellRows& r = rows.value();
    ASSERT_EQ(r.size(), 7u);
    // The title line is one cell wide; the longer rows below must not widen it.
    EXPECT_EQ(r[0], std::vector<Cell>{Cell::of_text("Banco Ejemplo " + kEmDash + " Extracto de cuenta")});
    EXPECT_TRUE(r[2].empty());
    EXPECT_EQ(r[3], headings);
    EXPECT_EQ(r[4], first);
    EXPECT_EQ(r[5], second);
    EXPECT_EQ(r[6], formula);
  }
}

// A sheet position that leads nowhere: the first worksheet after the workbook part is read.
TEST(SpreadsheetXls, WrongSheetPositionsAreOvercome) {
  TempDir dir;
  // The fixture is patched in place, so the offsets below hold for exactly this file.
  std::string bytes = read_bytes(fixture("gnumeric_biff8.xls"));
  // The workbook stream starts at sector 0 (file offset 512); its sheet entry's position field
  // lies at stream offset 0x681.
  ASSERT_EQ(bytes.substr(512 + 0x67D, 2), std::string("\x85\x00", 2));
  // Read with the low byte first, this is position 0x7FFF0000, far beyond the end of the file.
  bytes.replace(512 + 0x681, 4, "\x00\x00\xFF\x7F", 4);
  write_file(dir.file("moved.xls"), bytes);
  auto moved = read_first_sheet_rows(dir.file("moved.xls"));
  ASSERT_TRUE(moved.ok()) << moved.error().message;
  // The patched copy must give the same rows as the untouched fixture, so falling back to the
  // first worksheet loses nothing.
  EXPECT_EQ(moved.value(), read_first_sheet_rows(fixture("gnumeric_biff8.xls")).value());
}

TEST(SpreadsheetXls, PasswordProtectedWorkbooksSaySo) {
  for (const char* name : {"lo_password.xls", "cryptoapi_password.xls", "xor_password_biff5.xls", "encrypted.xlsx"}) {
    SCOPED_TRACE(name);
    auto rows = read_first_sheet_rows(fixture(name));
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().kind, SheetErrorKind::encrypted);
    // One wording for each kind of encryption and for both file formats, so a caller can show the
    // message as it is.
    EXPECT_EQ(rows.error().message, "the workbook is encrypted (password-protected)");
  }
}

// Damage anywhere in the compound file or the records is reported, never read past.
TEST(SpreadsheetXls, DamagedWorkbooksAreRefused) {
  TempDir dir;
  const std::string good = read_bytes(fixture("gnumeric_biff8.xls"));
  struct Case {
    const char* name;
    // A function, so that a damaged copy is made when its case runs; each one starts from a fresh
    // copy of the good bytes.
    std::function<std::string()> bytes;
  };
  const Case cases[] = {
      {"cut in half", [&] { return good.substr(0, good.size() / 2); }},
      {"directory sector out of range",
       [&] {
         std::string b = good;
         // Byte 48 of a compound file's header is the low byte of the first directory sector's
         // number. It now names sector 127, which would start at offset 65,536.
         b[48] = '\x7F';
         return b;
       }},
      {"chain table pointing at itself",
       [&] {
         std::string b = good;
         // The first chain entry of the first stream sector points back at itself.
         const auto fat_sector = static_cast<unsigned char>(b[76]);
         // The header fills the first 512 bytes, so sector n starts at (n + 1) * 512. Byte 76 of
         // the header is the low byte of the first chain table sector's number.
         const std::size_t fat = (fat_sector + 1) * 512;
         // Entries are four bytes with the low byte first, so offset 8 belongs to sector 2, and
         // the value 2 makes that sector its own successor. A reader that just followed the chain
         // would never come to an end.
         for (int i = 0; i < 4; ++i) b[fat + 8 + i] = i == 0 ? '\x02' : '\0';
         return b;
       }},
      {"every byte of the records scrambled",
       [&] {
         std::string b = good;
         // Changes one byte in seven from offset 1024 on. The header stays intact, so the file is
         // still taken for a compound file and the damage has to be found further in.
         for (std::size_t i = 1024; i < b.size(); i += 7) b[i] = static_cast<char>(b[i] ^ 0x5A);
         return b;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad" + std::to_string(n++) + ".xls");
    write_file(path, c.bytes());
    auto rows = read_first_sheet_rows(path);
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().kind, SheetErrorKind::damaged) << rows.error().message;
  }
}

// The XLS reader runs inside the server, so no byte of a file may lead it outside the file's
// bytes: every single byte of two workbooks changed in turn gives rows or an error, never a crash
// (the sanitizer build checks every access).
TEST(SpreadsheetXls, EveryByteChangedGivesRowsOrAnError) {
  TempDir dir;
  // Thousands of small files: in memory when the system offers a memory file system.
  const std::string path = std::filesystem::is_directory("/dev/shm")
                               ? "/dev/shm/" + dir.path().filename().string() + "-mutated.xls"
                               : dir.file("mutated.xls");
  // The file may lie in /dev/shm, outside the temporary directory, so it needs a clean-up of its
  // own. The destructor runs on any way out of the test, including a failed assertion that returns
  // early.
  struct Remove {
    std::string path;
    ~Remove() { std::filesystem::remove(path); }
  } remove{path};
  for (const char* name : {"gnumeric_biff8.xls", "lo_default_password.xls"}) {
    SCOPED_TRACE(name);
    const std::string good = read_bytes(fixture(name));
    std::size_t failures = 0;
    for (std::size_t i = 0; i < good.size(); ++i) {
      // Starts from the good bytes each time, so that exactly one byte differs.
      std::string bad = good;
      // Odd offsets have all their bits inverted and even ones have two bits flipped. Neither mask
      // is zero, so the byte is sure to change.
      bad[i] = static_cast<char>(bad[i] ^ (i % 2 ? 0xFF : 0x41));
      write_file(path, bad);
      auto rows = read_first_sheet_rows(path);
      if (!rows.ok()) {
        ++failures;
        // A changed byte may still give rows, and most error kinds are acceptable. A file that
        // cannot be opened would mean that the test did not write it, not that the reader judged
        // it.
        EXPECT_NE(rows.error().kind, SheetErrorKind::cannot_open);
      }
    }
    // Guards against a test that proves nothing: if no change ever caused an error, the changed
    // bytes would not have reached the decoder.
    EXPECT_GT(failures, 0u);
  }
}

// What a few bytes of an XLS can name is bounded as in an XLSX: each shared string costs its
// index entry besides its text (300,000 empty strings are 900 kB of file and 2.4 MB of index),
// and a row the text of its cells (a 14-byte cell record can name a long shared string).
TEST(SpreadsheetXls, SharedStringsAndRowsStayWithinTheirMemory) {
  TempDir dir;
  const std::string empty_strings = dir.file("empty_strings.xls");
  // The stream has two parts, each between its own start and end records: first the workbook's
  // shared strings, then a sheet with a single number. The sheet refers to none of the strings, so
  // their index alone must reach the limit.
  write_file(empty_strings,
             testing::xls_file(testing::biff_bof(0x0005) + testing::biff_sst(std::vector<std::string>(300'000)) +
                               testing::biff_eof() + testing::biff_bof(0x0010) + testing::biff_number(0, 0, 1) +
                               testing::biff_eof()));
  std::string wide = testing::biff_bof(0x0010);
  // 2,000 cells in row 0 that all name shared string 0. With a string of 1,024 letters the row
  // holds 2,048,000 bytes of text once read.
  for (std::uint16_t col = 0; col < 2000; ++col) wide += testing::biff_label_sst(0, col, 0);
  const std::string repeated = dir.file("repeated.xls");
  write_file(repeated, testing::xls_file(testing::biff_bof(0x0005) + testing::biff_sst({std::string(1024, 'x')}) +
                                         testing::biff_eof() + wide + testing::biff_eof()));
  struct Case {
    const char* name;
    std::string path;
    ReadLimits limits;
    std::string message;
  };
  Case cases[] = {{"empty shared strings", empty_strings, {}, "shared strings exceed the size limit"},
                  {"one string in every cell of a row", repeated, {}, "a row holds more than 1 MiB of text"}};
  // 2,097,152 bytes against an index of 2,400,000. In the second case 1,048,576 bytes stand
  // against a row of 2,048,000.
  cases[0].limits.max_shared_string_bytes = 2u << 20;
  cases[1].limits.max_row_text_bytes = 1u << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RowSink streamed = [](std::uint32_t, std::span<const Cell>) { return true; };
    auto limited = read_first_sheet(c.path, streamed, c.limits);
    ASSERT_FALSE(limited.ok());
    EXPECT_EQ(limited.error().kind, SheetErrorKind::too_large);
    EXPECT_NE(limited.error().message.find(c.message), std::string::npos) << limited.error().message;
    // Both files are sound, and the default limits let them through.
    EXPECT_TRUE(read_first_sheet(c.path, streamed).ok());
  }
  const auto rows = read_first_sheet_rows(repeated);
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  EXPECT_EQ(rows.value()[0].size(), 2000u);
  // The last cell of the row must hold the whole string, so repeated references are not cut short.
  EXPECT_EQ(rows.value()[0][1999], Cell::of_text(std::string(1024, 'x')));
}

// One cell named at the far end of a row makes the row that wide: a few bytes a row in any format
// would otherwise make work and rows of any size. All the rows delivered hold a bounded number of
// cells, the missing ones before each row's last counted.
TEST(SpreadsheetBadInput, CellsAtTheFarEndOfRowsAreBounded) {
  TempDir dir;
  std::string far_xml, far_biff = testing::biff_bof(0x0010), far_html = "<table>";
  for (int r = 1; r <= 200; ++r) {
    // Each row has one real cell in XFD, column 16,384, so it is delivered with 16,383 missing
    // cells before it.
    far_xml += "<row r=\"" + std::to_string(r) + "\"><c r=\"XFD" + std::to_string(r) + "\"><v>1</v></c></row>";
    // The XLS records count rows and columns from 0, so 16,383 is the same column as XFD and the
    // row is one less than in the XML.
    far_biff += testing::biff_number(static_cast<std::uint16_t>(r - 1), 16'383, 1);
    far_html += "<tr>";
    // HTML gets its width from spans: 16 cells of 1,000 columns put the filled cell in column
    // 16,001.
    for (int c = 0; c < 16; ++c) far_html += "<td colspan=1000></td>";
    far_html += "<td>1</td></tr>";
  }
  const std::string xlsx = dir.file("far.xlsx");
  write_zip(xlsx, workbook_parts(sheet_with_rows(far_xml)));
  const std::string xls = dir.file("far.xls");
  write_file(xls, testing::xls_file(testing::biff_bof(0x0005) + testing::biff_eof() + far_biff + testing::biff_eof()));
  const std::string html = dir.file("far_html.xls");
  write_file(html, far_html + "</table>");
  ReadLimits tight;
  // The limit is used up after 64 rows of 16,384 cells, or 65 rows of 16,001, so the reading must
  // stop at about a third of the 200 rows.
  tight.max_cells = 1u << 20;  // 200 rows of 16,000 cells and more
  for (const std::string& path : {xlsx, xls, html}) {
    SCOPED_TRACE(path);
    std::uint64_t cells = 0;
    const RawRowSink count = [&](std::uint32_t, std::span<const RawCell> row) {
      cells += row.size();
      return true;
    };
    auto limited = read_raw_rows(path, count, tight);
    ASSERT_FALSE(limited.ok());
    EXPECT_EQ(limited.error().kind, SheetErrorKind::too_large);
    EXPECT_NE(limited.error().message.find("more than 1048576 cells"), std::string::npos) << limited.error().message;
    // The sink must never have been given more than the limit, so a row has to be counted before
    // it is delivered and not after.
    EXPECT_LE(cells, tight.max_cells);
    cells = 0;
    auto whole = read_raw_rows(path, count);
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    EXPECT_EQ(whole.value(), 200u);
    // The HTML rows are the narrowest with 16,001 cells, so their total is the lower bound for the
    // three files.
    EXPECT_GE(cells, 200u * 16'001u);
  }
}

// The parser keeps every open element: nesting far deeper than any sheet or table is refused,
// whatever the markup, before a small (or well-compressed) file can hold the parser's memory.
TEST(SpreadsheetBadInput, DeepNestingIsRefused) {
  TempDir dir;
  std::string open, close;
  // One element inside another, 100,000 deep, with names that mean nothing to a sheet. The reader
  // must count levels even in markup it would otherwise ignore.
  for (int i = 0; i < 100'000; ++i) {
    open += "<x>";
    close += "</x>";
  }
  const std::string xlsx = dir.file("deep.xlsx");
  // The nesting follows a valid row and is properly closed, so the XML is well-formed and depth is
  // the only ground for refusing it.
  write_zip(xlsx, workbook_parts(sheet_with_rows("<row><c><v>1</v></c></row>" + open + close)));
  const std::string xml = dir.file("deep.xls");
  write_file(xml,
             "<?xml version=\"1.0\"?><Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\">"
             "<Worksheet><Table><Row><Cell><Data ss:Type=\"Number\">1</Data></Cell></Row>" +
                 open + close + "</Table></Worksheet></Workbook>");
  for (const std::string& path : {xlsx, xml}) {
    SCOPED_TRACE(path);
    auto rows = read_raw_table(path);
    ASSERT_FALSE(rows.ok());
    // Depth counts as a size limit, so the kind is too_large and not damaged.
    EXPECT_EQ(rows.error().kind, SheetErrorKind::too_large);
    EXPECT_NE(rows.error().message.find("deeper than 256 levels"), std::string::npos) << rows.error().message;
  }
}

// A file a whole number of the reader's 1 MiB chunks long is judged by its last bytes too: a
// character cut off by the end of the file is no UTF-8, whatever chunk it falls in.
TEST(SpreadsheetCsv, EncodingOfAFileAWholeNumberOfChunksLong) {
  TempDir dir;
  struct Case {
    const char* name;
    std::size_t size;
    std::string tail;      // the file's last bytes
    std::string expected;  // the last cell as read
  };
  // The encoding is judged over the whole file. A final \xE9, or a final \xC3 without its second
  // byte, makes it Windows-1252, where \xC3 reads as Ã. With both bytes present the same ending is
  // valid UTF-8. In the last case the file is one byte longer than a chunk, so that byte arrives
  // alone.
  const Case cases[] = {
      {"1 MiB ending in a Windows-1252 letter", 1u << 20, ";Caf\xE9", "Caf\xC3\xA9"},
      {"2 MiB ending in a lead byte", 2u << 20, ";Ma\xC3", "Ma\xC3\x83"},
      {"1 MiB ending in a whole UTF-8 letter", 1u << 20, ";Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"1 MiB plus one ending in a Windows-1252 letter", (1u << 20) + 1, ";Caf\xE9", "Caf\xC3\xA9"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = "Fecha;Concepto\n";
    const std::string line = "05/03/2024;Pago\n";
    while (bytes.size() + line.size() + 10 + c.tail.size() < c.size) bytes += line;
    // Digits fill the gap so that the file gets exactly the wanted size. They form the first field
    // of the last line, and the semicolon that opens the tail starts its second field.
    bytes += std::string(c.size - bytes.size() - c.tail.size(), '1') + c.tail;
    // A file off by one byte would no longer end on the chunk boundary and would test nothing.
    ASSERT_EQ(bytes.size(), c.size);
    const std::string path = dir.file("chunks" + std::to_string(n++) + ".csv");
    write_file(path, bytes);
    auto table = read_raw_table(path, {}, CsvDialect::detect);
    ASSERT_TRUE(table.ok()) << table.error().message;
    // The last cell of the last row is where the tail ends up, so it shows which encoding was
    // chosen.
    EXPECT_EQ(table.value().back().back(), RawCell(c.expected));
  }
}

TEST(SpreadsheetCsv, DetectedDialectDelimiterAndEncoding) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    RawTable expected;
  };
  // UTF-16 with the low byte first: the mark \xFF\xFE is followed by two bytes for each code unit.
  // The shift yields zero for the plain letters used here, so a reader working on single bytes
  // would meet a zero after each of them.
  const std::string utf16le_bytes = [] {
    const std::u16string text = u"Fecha\tImporte\r\n05/03/2024\t-1.234,56\r\n";
    std::string b = "\xFF\xFE";
    for (char16_t c : text) {
      b += static_cast<char>(c & 0xFF);
      b += static_cast<char>(c >> 8);
    }
    return b;
  }();
  // The delimiter must not be taken from the first line alone or from a bare count of one sign:
  // decimal commas stand beside semicolons, and a semicolon may stand inside a description. Lines
  // of differing length keep their own widths. In the Windows-1252 case \xC1 reads as Á and \x80
  // as the euro sign.
  const Case cases[] = {
      {"semicolons and decimal commas in Windows-1252",
       "Fecha;Concepto;Importe\r\n05/03/2024;Recibo \xC1lava \x80;-1.234,56\r\n06/03/2024;Pago;-45,00\r\n",
       {{"Fecha", "Concepto", "Importe"},
        {"05/03/2024", "Recibo \xC3\x81lava \xE2\x82\xAC", "-1.234,56"},
        {"06/03/2024", "Pago", "-45,00"}}},
      {"semicolons without a heading line",
       "05/03/2024;-45,00;Pago\n06/03/2024;-12,50;Otro\n",
       {{"05/03/2024", "-45,00", "Pago"}, {"06/03/2024", "-12,50", "Otro"}}},
      {"tabs in UTF-16 with its mark", utf16le_bytes, {{"Fecha", "Importe"}, {"05/03/2024", "-1.234,56"}}},
      {"commas with a semicolon inside a description",
       "Date,Reason,Amount\n2024-03-05,\"Pay; ref 1\",-45.00\n2024-03-06,Fee; monthly,-1.50\n",
       {{"Date", "Reason", "Amount"}, {"2024-03-05", "Pay; ref 1", "-45.00"}, {"2024-03-06", "Fee; monthly", "-1.50"}}},
      {"as many semicolons as commas: comma", "a;b,c\n", {{"a;b", "c"}}},
      {"an account line above the headings keeps the lines below",
       "Account,GB00 1\nDate,Reason,Amount\n2024-03-05,Pay,-1.00\n",
       {{"Account", "GB00 1"}, {"Date", "Reason", "Amount"}, {"2024-03-05", "Pay", "-1.00"}}},
      {"a longer line after the first fifty is delivered, not dropped",
       [] {
         // 56 regular lines come before the odd one, so a dialect judged from the first fifty has
         // not seen it. Its amount contains a semicolon and gives a fourth cell, which the
         // expected table keeps.
         std::string b = "Fecha;Concepto;Importe\n";
         for (int i = 0; i < 55; ++i) b += "05/03/2024;Pago;-1,00\n";
         return b + "06/03/2024;Pago;-500;00\n";
       }(),
       [] {
         RawTable t = {{"Fecha", "Concepto", "Importe"}};
         for (int i = 0; i < 55; ++i) t.push_back({"05/03/2024", "Pago", "-1,00"});
         t.push_back({"06/03/2024", "Pago", "-500", "00"});
         return t;
       }()},
      {"valid UTF-8 stays UTF-8",
       "Concepto;Importe\nNa\xC3\xAFve;1,00\n",
       {{"Concepto", "Importe"}, {"Na\xC3\xAFve", "1,00"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("case" + std::to_string(n++) + ".csv");
    write_file(path, c.bytes);
    auto table = read_raw_table(path, {}, CsvDialect::detect);
    ASSERT_TRUE(table.ok()) << table.error().message;
    EXPECT_EQ(table.value(), c.expected);
  }
}

// A file larger than the reader's chunks: a character and a quoted line break that straddle the
// chunk boundary come through whole, and every line is delivered once.
TEST(SpreadsheetCsv, StreamedAcrossChunks) {
  TempDir dir;
  const std::string path = dir.file("big.csv");
  std::string bytes = "Fecha;Concepto;Importe\n";
  // The quotes stand inside the field and not at its start, so they are ordinary characters and
  // must come through. The line also has several two-byte letters, which gives a chunk boundary
  // many places to split one.
  const std::string line = "05/03/2024;Recibo Ferreter\xC3\xAD" "a \"N\xC3\xBA\xC3\xB1" "ez\";-1.234,56\n";
  while (bytes.size() < (3u << 20)) bytes += line;
  bytes += "06/03/2024;\"dos\nl\xC3\xADneas\";-1,00\n";
  write_file(path, bytes);
  std::size_t rows = 0;
  std::size_t bad = 0;
  RawCell last;
  auto result = read_csv_rows(
      path,
      [&](std::uint32_t, std::span<const RawCell> cells) {
        ++rows;
        // Each row must have three cells. The text itself is compared for the first line after the
        // heading.
        if (cells.size() != 3 || (rows > 1 && rows < 3 && cells[1] != RawCell("Recibo Ferreter\xC3\xAD" "a \"N\xC3\xBA\xC3\xB1" "ez\""))) ++bad;
        // A letter cut in two at a chunk boundary would show up as the replacement character
        // U+FFFD.
        if (cells[1] && cells[1]->find("\xEF\xBF\xBD") != std::string::npos) ++bad;
        // Copied on each row, so that after the reading it holds the description of the final line
        // with its quoted line break.
        last = cells[1];
        return true;
      },
      {}, CsvDialect::detect);
  ASSERT_TRUE(result.ok()) << result.error().message;
  // Taking off the 23 bytes of the heading and the final line and dividing by the length of the
  // repeated line gives the number of repetitions; the integer division drops any remainder. The 2
  // puts the heading and the final line back.
  EXPECT_EQ(rows, (bytes.size() - 23 - 30) / line.size() + 2);
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(last, RawCell("dos\nl\xC3\xADneas"));
}

// One line of the widest kind a file may hold leaves every other line its own width: a reader
// that widened the lines after it to 16,384 cells spent minutes on a 72 KB file.
TEST(SpreadsheetCsv, OneVeryWideLineWidensNoOtherLine) {
  TempDir dir;
  const std::string path = dir.file("wide.csv");
  // 16,383 commas separate 16,384 empty fields, as many as a sheet has columns.
  std::string bytes = "Fecha,Concepto,Importe\n" + std::string(16'383, ',') + "\n";
  for (int i = 0; i < 2000; ++i) bytes += "05/03/2024,Pago,-1.00\n";
  write_file(path, bytes);
  std::vector<std::size_t> widths;
  auto result = read_csv_rows(
      path,
      [&](std::uint32_t, std::span<const RawCell> cells) {
        widths.push_back(cells.size());
        return true;
      },
      {}, CsvDialect::detect);
  ASSERT_TRUE(result.ok()) << result.error().message;
  ASSERT_EQ(widths.size(), 2002u);
  EXPECT_EQ(widths[0], 3u);
  EXPECT_EQ(widths[1], 16'384u);
  // Counting from the third row leaves out the heading and the wide line. The 2,000 lines after
  // them must still be three cells wide.
  EXPECT_EQ(std::count(widths.begin() + 2, widths.end(), 3u), 2000);
}

TEST(SpreadsheetCsv, BoundsAgainstHostileFiles) {
  TempDir dir;
  // Each case breaks one limit and stays within the other two: a field of 2,000 bytes against
  // 1,024, 151 fields against 100, and four lines against three.
  ReadLimits limits;
  limits.max_cell_text_bytes = 1024;
  limits.max_columns = 100;
  limits.max_rows = 3;
  // The open quote takes in the rest of the file as one field, so the bound on a cell's text is
  // also what stops a file whose quote never closes.
  const std::pair<const char*, std::string> cases[] = {
      {"a field longer than the limit", "a,b\n1," + std::string(2000, 'x') + "\n"},
      {"an unterminated quote running to the end", "a,b\n1,\"" + std::string(2000, 'x')},
      {"a line with too many fields", std::string(150, ',') + "\n"},
      {"more lines than the limit", "a\nb\nc\nd\n"},
  };
  int n = 0;
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::string path = dir.file("case" + std::to_string(n++) + ".csv");
    write_file(path, bytes);
    auto table = read_raw_table(path, limits, CsvDialect::detect);
    ASSERT_FALSE(table.ok());
    EXPECT_EQ(table.error().kind, SheetErrorKind::too_large) << table.error().message;
  }
}

// In the HTML case the charset named in the page decides how \xE9 reads. White space folds to one
// blank and a line break counts as one, but a no-break space is kept. A rowspan leaves its column
// missing in the next row instead of repeating the value. The nested table's text joins the cell
// around it, the blank last row is not delivered, and the second table is not read.
TEST(SpreadsheetMarkup, HtmlAndSpreadsheetMlTablesUnderAnXlsName) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    RawTable expected;
  };
  // In the SpreadsheetML case an Index of 4 leaves the third column missing, and a row index of 3
  // puts an empty row before it. MergeAcross takes up one more column, so the description comes
  // fifth. A date at midnight loses its time, the boolean 1 becomes TRUE, text inside formatting
  // is joined, and the data of the comment and the second worksheet are ignored.
  const Case cases[] = {
      {"an HTML page in Windows-1252 with spans, entities and a nested table",
       "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">"
       "<style>td { color: red }</style></head><body><p>Extracto</p>"
       "<table border=1><tr><td colspan=\"2\">Cuenta  ES12</td></tr>"
       "<tr><th>Fecha</th><th>Concepto</th><th>Importe</th></tr>"
       "<tr><td rowspan=2>05/03/2024</td><td>Caf&eacute; &amp; t\xE9<br>pago</td><td>-1.234,56&nbsp;&euro;</td></tr>"
       "<tr><td>Otro <table><tr><td>x</td><td>y</td></tr></table></td><td>&#8364;2</td></tr>"
       "<tr><td></td><td>  </td></tr></table><table><tr><td>second table</td></tr></table></body></html>",
       {{"Cuenta ES12"},
        {"Fecha", "Concepto", "Importe"},
        {"05/03/2024", "Caf\xC3\xA9 & t\xC3\xA9 pago", "-1.234,56\xC2\xA0\xE2\x82\xAC"},
        {std::nullopt, "Otro x y", "\xE2\x82\xAC" "2"}}},
      {"SpreadsheetML with typed data, gaps and a comment",
       "<?xml version=\"1.0\"?>\n<?mso-application progid=\"Excel.Sheet\"?>\n"
       "<Workbook xmlns=\"urn:schemas-microsoft-com:office:spreadsheet\" "
       "xmlns:ss=\"urn:schemas-microsoft-com:office:spreadsheet\"><Worksheet ss:Name=\"Mov\"><Table>"
       "<Row><Cell><Data ss:Type=\"String\">Fecha</Data></Cell><Cell><Data ss:Type=\"String\">Importe</Data></Cell>"
       "<Cell ss:Index=\"4\"><Data ss:Type=\"String\">Concepto</Data></Cell></Row>"
       "<Row ss:Index=\"3\"><Cell><Data ss:Type=\"DateTime\">2024-03-05T00:00:00.000</Data></Cell>"
       "<Cell><Data ss:Type=\"Number\">-1234.5</Data><Comment><Data>not a value</Data></Comment></Cell>"
       "<Cell ss:MergeAcross=\"1\"><Data ss:Type=\"Boolean\">1</Data></Cell>"
       "<Cell><ss:Data ss:Type=\"String\" xmlns=\"http://www.w3.org/TR/REC-html40\"><B>Pago</B> luz</ss:Data></Cell>"
       "</Row></Table></Worksheet><Worksheet ss:Name=\"Otra\"><Table><Row><Cell><Data ss:Type=\"String\">no"
       "</Data></Cell></Row></Table></Worksheet></Workbook>",
       {{"Fecha", "Importe", std::nullopt, "Concepto"},
        {},
        {"2024-03-05", "-1234.5", "TRUE", std::nullopt, "Pago luz"}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("statement" + std::to_string(n++) + ".xls");
    write_file(path, c.bytes);
    // The files are named .xls but hold markup, so the reader must again go by the content.
    auto table = read_raw_table(path);
    ASSERT_TRUE(table.ok()) << table.error().message;
    EXPECT_EQ(table.value(), c.expected);
  }
  // Markup that holds no table, and SpreadsheetML that declares entities, are no statements.
  const std::pair<const char*, std::string> refused[] = {
      {"a page without a table", "<html><body><p>No movements</p></body></html>"},
      {"SpreadsheetML with a document type",
       "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY a \"aaaa\">]><Workbook><Worksheet><Table><Row><Cell>"
       "<Data ss:Type=\"String\">&a;</Data></Cell></Row></Table></Worksheet></Workbook>"},
  };
  // Both files look like markup the reader knows, yet neither may come back as a table, not even
  // as an empty one.
  for (const auto& [name, bytes] : refused) {
    SCOPED_TRACE(name);
    const std::string path = dir.file("refused" + std::to_string(n++) + ".xls");
    write_file(path, bytes);
    EXPECT_FALSE(read_raw_table(path).ok());
  }
}

}  // namespace
}  // namespace fenra
