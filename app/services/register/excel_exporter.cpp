#include "app/services/register/excel_exporter.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <stdexcept>

#include "app/db/database.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/services/register/excel_importer.hpp"
#include "app/util/log.hpp"
#include "app/formats/spreadsheet.hpp"
#include "app/util/text.hpp"
#include "app/formats/zip_writer.hpp"
#include "app/web/format.hpp"

namespace fenra {

namespace {

std::shared_ptr<spdlog::logger> log() {
  return logger("excel_exporter");
}

constexpr std::size_t kColumns = 18;
constexpr const char* kSourceHeading = "Fuente";
constexpr const char* kSourceField = "extraction_source";
constexpr std::uint32_t kMaxSheetRows = 1'048'576;

// The workbook is written by this file itself, as a zip streamed front to back: the sheet's rows
// are made on the calling thread while a second thread deflates them (see ZipWriter). Texts go
// inline in their cells, so nothing grows with the number of rows.

constexpr const char* kMainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelationships = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kPackageRelationships = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kXmlDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kHeadingHeight = "30";

// Column widths in characters: the longest value plus two, kept between these bounds.
constexpr std::size_t kMinWidth = 10;
constexpr std::size_t kMaxWidth = 40;

// The cell formats of styles.xml, by their index there. Amount formats follow these: two per
// currency (plain and painted for review), the euro's first.
enum Style : int { kPlain = 0, kHeading, kReview, kDate, kReviewDate, kFirstAmount };
constexpr int kDateFormat = 164;
constexpr int kFirstMoneyFormat = 165;
constexpr const char* kEuro = "EUR";

int amount_style(std::size_t currency, bool painted) { return kFirstAmount + static_cast<int>(currency) * 2 + (painted ? 1 : 0); }

// The money format of a currency: thousands grouped, two decimals and the currency after the
// number ("1,234.50 €"); the program shows the separators of its own language.
std::string money_format(const std::string& currency) {
  const std::string sign = currency == kEuro ? "\xE2\x82\xAC" : currency;
  return "#,##0.00\\ &quot;" + sign + "&quot;";
}

// Heading: bold white on blue, centred and wrapped. Review: red on yellow. Dates as yyyy-mm-dd,
// amounts in their currency's money format and aligned right; each of those also painted for
// review.
std::string styles_part(const std::vector<std::string>& currencies) {
  std::string out =
      "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
      "<numFmts count=\"";
  out += std::to_string(1 + currencies.size());
  out += "\"><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/>";
  for (std::size_t i = 0; i < currencies.size(); ++i) {
    out += "<numFmt numFmtId=\"" + std::to_string(kFirstMoneyFormat + static_cast<int>(i)) + "\" formatCode=\"" +
           money_format(currencies[i]) + "\"/>";
  }
  out +=
      "</numFmts>"
      "<fonts count=\"3\">"
      "<font><sz val=\"11\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
      "<font><b/><sz val=\"11\"/><color rgb=\"FFFFFFFF\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
      "<font><sz val=\"11\"/><color rgb=\"FFCC0000\"/><name val=\"Calibri\"/><family val=\"2\"/></font>"
      "</fonts>"
      "<fills count=\"4\">"
      "<fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill>"
      "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FF2563EB\"/><bgColor indexed=\"64\"/></patternFill></fill>"
      "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFFFFF00\"/><bgColor indexed=\"64\"/></patternFill></fill>"
      "</fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
      "<cellXfs count=\"";
  out += std::to_string(kFirstAmount + 2 * currencies.size());
  out +=
      "\">"
      "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
      "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\" "
      "applyAlignment=\"1\"><alignment horizontal=\"center\" wrapText=\"1\"/></xf>"
      "<xf numFmtId=\"0\" fontId=\"2\" fillId=\"3\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\"/>"
      "<xf numFmtId=\"164\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\"/>"
      "<xf numFmtId=\"164\" fontId=\"2\" fillId=\"3\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\" "
      "applyFont=\"1\" applyFill=\"1\"/>";
  for (std::size_t i = 0; i < currencies.size(); ++i) {
    const std::string id = std::to_string(kFirstMoneyFormat + static_cast<int>(i));
    out += "<xf numFmtId=\"" + id +
           "\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\" applyAlignment=\"1\">"
           "<alignment horizontal=\"right\"/></xf>";
    out += "<xf numFmtId=\"" + id +
           "\" fontId=\"2\" fillId=\"3\" borderId=\"0\" xfId=\"0\" applyNumberFormat=\"1\" applyFont=\"1\" "
           "applyFill=\"1\" applyAlignment=\"1\"><alignment horizontal=\"right\"/></xf>";
  }
  out +=
      "</cellXfs>"
      "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
      "<dxfs count=\"0\"/><tableStyles count=\"0\"/>"
      "</styleSheet>";
  return out;
}

// The currency of an invoice's amounts: the three capital letters its notes name, else the euro.
std::string currency_of(const Invoice& inv) {
  if (!inv.extraction_notes || inv.extraction_notes->empty()) return kEuro;
  const auto notes = read_notes(inv.extraction_notes);
  if (!notes) return kEuro;
  const auto it = notes->find("currency");
  if (it == notes->end() || !it->is_string()) return kEuro;
  const std::string code = it->get<std::string>();
  const bool letters = code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  return letters ? code : kEuro;
}

class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The characters an amount takes as the money format shows it: "-1,234.50 €" is 11.
std::size_t amount_width(const Money& m, const std::string& currency) {
  std::uint64_t whole = static_cast<std::uint64_t>(m.cents() < 0 ? -(m.cents() + 1) + 1 : m.cents()) / 100;
  std::size_t digits = 1;
  while (whole >= 10) {
    whole /= 10;
    ++digits;
  }
  const std::size_t sign = currency == kEuro ? 1 : currency.size();
  return (m.cents() < 0 ? 1 : 0) + digits + (digits - 1) / 3 + 3 + 1 + sign;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Control characters that XML cannot carry are written as _xHHHH_, which every reader turns back
// into the character; text that already looks like such an escape would be turned into a
// character too, so its underscore is escaped ("_x005F_") and the text stays as it was.
void append_cell_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '_':
        if (i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_' && is_hex(text[i + 2]) &&
            is_hex(text[i + 3]) && is_hex(text[i + 4]) && is_hex(text[i + 5])) {
          out += "_x005F_";
          continue;
        }
        break;
      default:
        if (u < 0x20 && c != '\t' && c != '\n') {
          out += "_x00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
          out += '_';
          continue;
        }
        break;
    }
    out += c;
  }
}

void append_xml_attribute(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
}

template <class T>
void append_number(std::string& out, T value) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// The day as the sheet counts it in the 1900 date system: 1 is 1900-01-01, and 1900-02-29, a
// day that never was, is 60, so every later day is one more than its distance from 1899-12-31.
std::int64_t serial_day(const Date& d) {
  // Days from 1970-01-01 of the civil date (proleptic Gregorian).
  auto days_from_civil = [](std::int64_t y, unsigned m, unsigned day) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
  };
  const std::int64_t days = days_from_civil(d.year(), static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day())) -
                            days_from_civil(1899, 12, 31);
  return days > 59 ? days + 1 : days;
}

std::string column_letters(std::size_t index) {
  std::string letters;
  for (std::size_t n = index + 1; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return letters;
}

struct ExportColumn {
  std::string heading;
  std::string field;
  RegisterKind kind;
};

const std::vector<ExportColumn>& export_columns() {
  static const std::vector<ExportColumn> kList = [] {
    std::vector<ExportColumn> list;
    for (const auto& c : register_columns()) {
      list.push_back({c.heading, c.field, c.kind});
    }
    list.push_back({kSourceHeading, kSourceField, RegisterKind::text});
    return list;
  }();
  return kList;
}

// The sheet part: rows are appended as XML to a buffer that goes to the deflate thread in
// chunks; the head (dimension and column widths) is written last into its reserved place.
class SheetWriter {
 public:
  // Room for the head: the largest dimension and eighteen widths need about 1.1 KiB.
  static constexpr std::size_t kHeadBytes = 2048;

  explicit SheetWriter(ZipWriter& zip) : zip_(zip) {
    for (std::size_t c = 0; c < kColumns; ++c) {
      letters_[c] = column_letters(c);
    }
    zip_.begin_stream("xl/worksheets/sheet1.xml", kHeadBytes);
  }

  void headings() {
    out_ += "<row r=\"1\" ht=\"";
    out_ += kHeadingHeight;
    out_ += "\" customHeight=\"1\">";
    const auto& columns = export_columns();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      text_cell(1, c, columns[c].heading, kHeading);
      widen(c, utf8_length(columns[c].heading));
    }
    out_ += "</row>";
    rows_ = 1;
    flush();
  }

  // Writes one invoice in sheet row `row` (from 2); gives whether its review set is not empty.
  bool invoice(std::uint32_t row, const Invoice& inv) {
    const std::vector<std::string> review = review_fields(inv);
    const std::size_t currency = currency_index(currency_of(inv));
    const auto& columns = export_columns();
    out_ += "<row r=\"";
    append_number(out_, row);
    out_ += "\">";
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const ExportColumn& column = columns[c];
      const bool painted = std::find(review.begin(), review.end(), column.field) != review.end();
      FieldValue value = inv.get_field(column.field).value_or(FieldValue{});
      // The source in the words the dashboard uses; the import does not read this column.
      if (column.field == kSourceField) {
        if (const auto* source = std::get_if<std::string>(&value)) value = display_source(*source);
      }
      write_cell(row, c, column, value, painted, currency);
    }
    out_ += "</row>";
    rows_ = row;
    flush();
    return !review.empty();
  }

  void finish() {
    std::string head = kXmlDeclaration;
    head += "<worksheet xmlns=\"";
    head += kMainNamespace;
    head += "\" xmlns:r=\"";
    head += kRelationships;
    head += "\"><dimension ref=\"A1:";
    head += letters_[kColumns - 1];
    append_number(head, rows_);
    // The heading row stays in view while the rows scroll.
    head += "\"/><sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\">"
            "<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\"/>"
            "<selection pane=\"bottomLeft\" activeCell=\"A2\" sqref=\"A2\"/></sheetView></sheetViews>"
            "<sheetFormatPr defaultRowHeight=\"15\"/><cols>";
    for (std::size_t c = 0; c < kColumns; ++c) {
      const std::size_t width = std::clamp(widest_[c] + 2, kMinWidth, kMaxWidth);
      head += "<col min=\"";
      append_number(head, c + 1);
      head += "\" max=\"";
      append_number(head, c + 1);
      head += "\" width=\"";
      append_number(head, width);
      head += "\" customWidth=\"1\"/>";
    }
    head += "</cols><sheetData>";
    if (head.size() > kHeadBytes) {
      throw ExportError("the sheet's head does not fit its place");
    }
    // The rows follow the head directly; spaces between elements mean nothing to XML.
    head.append(kHeadBytes - head.size(), ' ');
    zip_.write(out_);
    out_.clear();
    zip_.end_stream(head, "</sheetData><autoFilter ref=\"" + table_range() +
                              "\"/><pageMargins left=\"0.7\" right=\"0.7\" top=\"0.75\" bottom=\"0.75\" "
                              "header=\"0.3\" footer=\"0.3\"/></worksheet>");
  }

  // The table under the autofilter: the headings and every row written.
  std::string table_range() const {
    std::string range = "A1:" + letters_[kColumns - 1];
    append_number(range, rows_);
    return range;
  }

  std::uint32_t rows() const { return rows_; }

  // The currencies met, the euro first; their order gives the amount styles.
  const std::vector<std::string>& currencies() const { return currencies_; }

 private:
  void flush() {
    if (out_.size() >= kFlushBytes) {
      zip_.write(out_);
      out_.clear();
    }
  }

  void widen(std::size_t c, std::size_t characters) { widest_[c] = std::max(widest_[c], characters); }

  void open_cell(std::uint32_t row, std::size_t c, int style) {
    out_ += "<c r=\"";
    out_ += letters_[c];
    append_number(out_, row);
    out_ += '"';
    if (style != kPlain) {
      out_ += " s=\"";
      append_number(out_, style);
      out_ += '"';
    }
  }

  void text_cell(std::uint32_t row, std::size_t c, std::string_view text, int style) {
    open_cell(row, c, style);
    const bool keep_spaces = !text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) != 0 ||
                                               std::isspace(static_cast<unsigned char>(text.back())) != 0);
    out_ += keep_spaces ? " t=\"inlineStr\"><is><t xml:space=\"preserve\">" : " t=\"inlineStr\"><is><t>";
    append_cell_text(out_, text);
    out_ += "</t></is></c>";
  }

  std::size_t currency_index(const std::string& currency) {
    const auto it = std::find(currencies_.begin(), currencies_.end(), currency);
    if (it != currencies_.end()) return static_cast<std::size_t>(it - currencies_.begin());
    currencies_.push_back(currency);
    return currencies_.size() - 1;
  }

  void write_cell(std::uint32_t row, std::size_t c, const ExportColumn& column, const FieldValue& value,
                  bool painted, std::size_t currency) {
    if (const auto* d = std::get_if<Date>(&value)) {
      open_cell(row, c, painted ? kReviewDate : kDate);
      out_ += "><v>";
      append_number(out_, serial_day(*d));
      out_ += "</v></c>";
      widen(c, 10);
      return;
    }
    if (const auto* m = std::get_if<Money>(&value)) {
      const double number = m->to_double();
      open_cell(row, c, amount_style(currency, painted));
      out_ += "><v>";
      append_number(out_, number);
      out_ += "</v></c>";
      widen(c, m->is_zero() ? 0 : amount_width(*m, currencies_[currency]));
      return;
    }
    std::string converted;
    std::string_view text;
    if (const auto* s = std::get_if<std::string>(&value)) {
      // Bytes that are no UTF-8 (stored before the readers checked) would make the sheet XML
      // unreadable to every program, this one included.
      if (is_valid_utf8(*s)) {
        text = *s;
      } else {
        converted = to_valid_utf8(*s);
        text = converted;
      }
    } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
      converted = std::to_string(*n);
      text = converted;
    } else if (const auto* b = std::get_if<bool>(&value)) {
      text = *b ? "True" : "False";
    } else if (const auto* x = std::get_if<double>(&value)) {
      converted = shortest_number_text(*x);
      text = converted;
    }
    if (text.empty()) {
      if (painted) {
        open_cell(row, c, kReview);
        out_ += "/>";
      }
      return;
    }
    const std::size_t length = utf8_length(text);
    if (length > kMaxCellCharacters) {
      throw ExportError("the " + column.field + " of row " + std::to_string(row) + " has " + std::to_string(length) +
                        " characters, more than a spreadsheet cell holds (" + std::to_string(kMaxCellCharacters) +
                        ")");
    }
    text_cell(row, c, text, painted ? kReview : kPlain);
    widen(c, length);
  }

  static constexpr std::size_t kFlushBytes = std::size_t{64} << 10;

  ZipWriter& zip_;
  std::string out_;
  std::array<std::string, kColumns> letters_;
  std::array<std::size_t, kColumns> widest_{};
  std::uint32_t rows_ = 0;
  std::vector<std::string> currencies_{kEuro};
};

// The parts before the sheet: what the package holds and where its workbook is.
void write_package_parts(ZipWriter& zip) {
  const std::string declaration = kXmlDeclaration;
  zip.add("[Content_Types].xml",
          declaration +
              "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
              "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
              "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
              "<Override PartName=\"/xl/workbook.xml\" "
              "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
              "<Override PartName=\"/xl/worksheets/sheet1.xml\" "
              "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
              "<Override PartName=\"/xl/styles.xml\" "
              "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
              "</Types>");
  zip.add("_rels/.rels", declaration + "<Relationships xmlns=\"" + kPackageRelationships +
                             "\"><Relationship Id=\"rId1\" Type=\"" + kRelationships +
                             "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
}

// The parts that depend on the rows written: the workbook names the filtered table, the styles
// hold a money format per currency met.
void write_workbook_parts(ZipWriter& zip, const SheetWriter& sheet) {
  const std::string declaration = kXmlDeclaration;
  std::string sheet_name;
  append_xml_attribute(sheet_name, kExportSheetName);
  std::string table = "$A$1:$" + column_letters(kColumns - 1) + "$";
  append_number(table, sheet.rows());
  // The hidden name that spreadsheet programs keep for an autofilter's range.
  zip.add("xl/workbook.xml", declaration + "<workbook xmlns=\"" + kMainNamespace + "\" xmlns:r=\"" + kRelationships +
                                 "\"><bookViews><workbookView/></bookViews><sheets><sheet name=\"" + sheet_name +
                                 "\" sheetId=\"1\" r:id=\"rId1\"/></sheets><definedNames>"
                                 "<definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" hidden=\"1\">" +
                                 sheet_name + "!" + table + "</definedName></definedNames></workbook>");
  zip.add("xl/_rels/workbook.xml.rels",
          declaration + "<Relationships xmlns=\"" + kPackageRelationships + "\"><Relationship Id=\"rId1\" Type=\"" +
              kRelationships + "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" +
              kRelationships + "/styles\" Target=\"styles.xml\"/></Relationships>");
  zip.add("xl/styles.xml", declaration + styles_part(sheet.currencies()));
}

}  // namespace

const std::vector<std::string>& export_headings() {
  static const std::vector<std::string> kHeadings = [] {
    std::vector<std::string> h;
    for (const auto& c : export_columns()) {
      h.push_back(c.heading);
    }
    return h;
  }();
  return kHeadings;
}

std::vector<std::string> review_fields(const Invoice& inv) {
  std::vector<std::string> fields;
  if (inv.extraction_notes && !inv.extraction_notes->empty()) {
    if (const auto notes = read_notes(inv.extraction_notes)) {
      const auto list = notes->find("low_confidence_fields");
      if (list != notes->end() && list->is_array()) {
        for (const auto& entry : *list) {
          // An entry that is not a name paints nothing but still asks for a review.
          fields.push_back(entry.is_string() ? entry.get<std::string>() : entry.dump());
        }
      }
      if (ocr_used(*notes)) {
        for (const char* f : {"total_amount", "vat_number", "invoice_date", "company_name", "invoice_number"}) {
          fields.emplace_back(f);
        }
      }
    }
  }
  if (inv.extraction_source == "heuristic" || inv.extraction_source == "exact") {
    if (!inv.total_amount) {
      fields.emplace_back("total_amount");
    }
    if (!inv.company_name) {
      fields.emplace_back("company_name");
    }
    if (!inv.invoice_date) {
      fields.emplace_back("invoice_date");
    }
  }
  return fields;
}

ExportStats export_invoices_to_excel(const std::string& filepath, Session& session,
                                     const std::optional<InvoiceFilter>& filter) {
  ExportStats stats;
  try {
    // Written over in place: removing the file first would let another user of a shared temporary
    // folder put a link under the caller's freshly made name before it is opened again.
    ZipWriter zip(filepath);
    write_package_parts(zip);
    SheetWriter writer(zip);
    writer.headings();
    std::uint32_t row = 2;
    invoice_query::for_each(session, filter.value_or(InvoiceFilter{}), "pdf_number ASC", [&](const Invoice& inv) {
      if (row == kMaxSheetRows + 1) {
        throw ExportError("more invoices than a sheet holds (" + std::to_string(kMaxSheetRows - 1) + ")");
      }
      if (writer.invoice(row++, inv)) {
        ++stats.flagged;
      }
      ++stats.rows;
    });
    writer.finish();
    write_workbook_parts(zip, writer);
    zip.finish();
    log()->info("Exported {} invoices to {}", stats.rows, filepath);
  } catch (const std::exception& e) {
    stats.errors.emplace_back(e.what());
    log()->error("Excel export failed: {}", e.what());
  }
  return stats;
}

bool is_whole_workbook(std::string_view bytes) {
  // The closing record: signature, two disk numbers, two entry counts, the directory's size and
  // offset, and the length of a comment, which this writer leaves empty.
  constexpr std::size_t kClosingBytes = 22;
  if (bytes.size() < kClosingBytes) return false;
  const auto* end = reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size() - kClosingBytes;
  const auto u16 = [end](std::size_t at) { return std::uint32_t(end[at]) | std::uint32_t(end[at + 1]) << 8; };
  const auto u32 = [&u16](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  if (u32(0) != 0x06054b50 || u16(20) != 0) return false;
  return std::uint64_t(u32(12)) + u32(16) + kClosingBytes == bytes.size();
}

}  // namespace fenra
