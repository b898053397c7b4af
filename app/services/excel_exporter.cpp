#include "app/services/excel_exporter.hpp"

#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "app/db/database.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/services/excel_importer.hpp"
#include "app/util/log.hpp"
#include "app/util/spreadsheet.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace {

std::shared_ptr<spdlog::logger> log() {
  return logger("excel_exporter");
}

constexpr std::size_t kColumns = 18;
constexpr const char* kSourceHeading = "Fuente";
constexpr const char* kSourceField = "extraction_source";

// Colours as 0xRRGGBB.
constexpr lxw_color_t kHeadingFont = 0xFFFFFF;
constexpr lxw_color_t kHeadingFill = 0x2563EB;
constexpr lxw_color_t kReviewFont = 0xCC0000;
constexpr lxw_color_t kReviewFill = 0xFFFF00;
constexpr double kHeadingHeight = 30;
constexpr const char* kDateFormat = "yyyy-mm-dd";

// Column widths in characters: the longest value plus two, kept between these bounds.
constexpr std::size_t kMinWidth = 10;
constexpr std::size_t kMaxWidth = 40;

class ExportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The characters an amount takes in its shortest floating-point text, the way a whole number
// still shows its ".0" (100.0 is 5 characters, 1234.5 is 6).
std::size_t amount_width(double value) {
  std::string text = shortest_number_text(value);
  if (text.find_first_of(".E") == std::string::npos) {
    text += ".0";
  }
  return text.size();
}

// The spreadsheet stores a column width with the cell padding added (5 pixels over a 7-pixel
// digit); the writer adds it to what it is given, so the width asked for is taken back by that
// much and the stored width is exactly the whole number of characters.
double writer_width(std::size_t characters) {
  return (static_cast<double>(characters) * 7.0 - 5.0) / 7.0;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The writer escapes control characters as _xHHHH_ but copies text that already looks like such
// an escape unchanged, so any reader would turn "_x0041_" back into "A". Escaping the underscore
// ("_x005F_") keeps the text as it was.
std::string protect_escapes(std::string text) {
  std::size_t at = text.find("_x");
  if (at == std::string::npos) {
    return text;
  }
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t copied = 0;
  for (; at != std::string::npos; at = text.find("_x", at + 1)) {
    if (at + 6 < text.size() && text[at + 6] == '_' && is_hex(text[at + 2]) && is_hex(text[at + 3]) &&
        is_hex(text[at + 4]) && is_hex(text[at + 5])) {
      out.append(text, copied, at - copied);
      out += "_x005F";
      copied = at;
    }
  }
  out.append(text, copied);
  return out;
}

void check(lxw_error err, const char* what) {
  if (err != LXW_NO_ERROR) {
    throw ExportError(std::string(what) + ": " + lxw_strerror(err));
  }
}

// The workbook's formats: every combination of review paint, date and right alignment in use.
struct Formats {
  lxw_format* heading = nullptr;
  lxw_format* review = nullptr;
  lxw_format* date = nullptr;
  lxw_format* review_date = nullptr;
  lxw_format* amount = nullptr;
  lxw_format* review_amount = nullptr;

  explicit Formats(lxw_workbook* wb) {
    heading = workbook_add_format(wb);
    format_set_bold(heading);
    format_set_font_color(heading, kHeadingFont);
    format_set_pattern(heading, LXW_PATTERN_SOLID);
    format_set_bg_color(heading, kHeadingFill);
    format_set_align(heading, LXW_ALIGN_CENTER);
    format_set_text_wrap(heading);

    auto paint = [](lxw_format* f) {
      format_set_font_color(f, kReviewFont);
      format_set_pattern(f, LXW_PATTERN_SOLID);
      format_set_bg_color(f, kReviewFill);
    };
    review = workbook_add_format(wb);
    paint(review);
    date = workbook_add_format(wb);
    format_set_num_format(date, kDateFormat);
    review_date = workbook_add_format(wb);
    format_set_num_format(review_date, kDateFormat);
    paint(review_date);
    amount = workbook_add_format(wb);
    format_set_align(amount, LXW_ALIGN_RIGHT);
    review_amount = workbook_add_format(wb);
    format_set_align(review_amount, LXW_ALIGN_RIGHT);
    paint(review_amount);
  }
};

struct WorkbookCloser {
  void operator()(lxw_workbook* wb) const {
    if (wb != nullptr) {
      workbook_close(wb);
    }
  }
};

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

class SheetWriter {
 public:
  SheetWriter(lxw_worksheet* ws, const Formats& formats) : ws_(ws), f_(formats) {}

  void headings() {
    check(worksheet_set_row(ws_, 0, kHeadingHeight, nullptr), "row height");
    const auto& columns = export_columns();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      check(worksheet_write_string(ws_, 0, col(c), columns[c].heading.c_str(), f_.heading), "heading");
      widen(c, utf8_length(columns[c].heading));
    }
  }

  // Writes one invoice in row `row`; gives whether its review set is not empty.
  bool invoice(lxw_row_t row, const Invoice& inv) {
    const std::vector<std::string> review = review_fields(inv);
    const auto& columns = export_columns();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const ExportColumn& column = columns[c];
      const bool painted = std::find(review.begin(), review.end(), column.field) != review.end();
      const FieldValue value = inv.get_field(column.field).value_or(FieldValue{});
      write_cell(row, c, column, value, painted);
    }
    return !review.empty();
  }

  void widths() {
    for (std::size_t c = 0; c < kColumns; ++c) {
      const std::size_t width = std::clamp(widest_[c] + 2, kMinWidth, kMaxWidth);
      check(worksheet_set_column(ws_, col(c), col(c), writer_width(width), nullptr), "column width");
    }
  }

 private:
  static lxw_col_t col(std::size_t c) { return static_cast<lxw_col_t>(c); }

  void widen(std::size_t c, std::size_t characters) { widest_[c] = std::max(widest_[c], characters); }

  void write_cell(lxw_row_t row, std::size_t c, const ExportColumn& column, const FieldValue& value, bool painted) {
    lxw_format* plain = painted ? f_.review : nullptr;
    if (const auto* d = std::get_if<Date>(&value)) {
      lxw_datetime dt{d->year(), d->month(), d->day(), 0, 0, 0};
      check(worksheet_write_datetime(ws_, row, col(c), &dt, painted ? f_.review_date : f_.date), "date cell");
      widen(c, 10);
      return;
    }
    if (const auto* m = std::get_if<Money>(&value)) {
      const double number = m->to_double();
      check(worksheet_write_number(ws_, row, col(c), number, painted ? f_.review_amount : f_.amount), "amount cell");
      widen(c, m->is_zero() ? 0 : amount_width(number));
      return;
    }
    std::string text;
    if (const auto* s = std::get_if<std::string>(&value)) {
      // Bytes that are no UTF-8 (stored before the readers checked) would make the sheet XML
      // unreadable to every program, this one included.
      text = to_valid_utf8(*s);
    } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
      text = std::to_string(*n);
    } else if (const auto* b = std::get_if<bool>(&value)) {
      text = *b ? "True" : "False";
    } else if (const auto* x = std::get_if<double>(&value)) {
      text = shortest_number_text(*x);
    }
    if (text.empty()) {
      if (painted) {
        check(worksheet_write_blank(ws_, row, col(c), plain), "empty cell");
      }
      return;
    }
    const std::size_t length = utf8_length(text);
    if (length > kMaxCellCharacters) {
      throw ExportError("the " + column.field + " of row " + std::to_string(row + 1) + " has " +
                        std::to_string(length) + " characters, more than a spreadsheet cell holds (" +
                        std::to_string(kMaxCellCharacters) + ")");
    }
    check(worksheet_write_string(ws_, row, col(c), protect_escapes(std::move(text)).c_str(), plain), "text cell");
    widen(c, length);
  }

  lxw_worksheet* ws_;
  const Formats& f_;
  std::array<std::size_t, kColumns> widest_{};
};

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
    std::error_code ignored;
    std::filesystem::remove(filepath, ignored);
    // Rows go to disk as they are written, so a register of any size costs a few megabytes.
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    std::unique_ptr<lxw_workbook, WorkbookCloser> wb(workbook_new_opt(filepath.c_str(), &options));
    if (!wb) {
      throw ExportError("cannot create the workbook");
    }
    lxw_worksheet* ws = workbook_add_worksheet(wb.get(), kExportSheetName);
    if (ws == nullptr) {
      throw ExportError("cannot add the worksheet");
    }
    const Formats formats(wb.get());
    SheetWriter writer(ws, formats);
    writer.headings();
    lxw_row_t row = 1;
    invoice_query::for_each(session, filter.value_or(InvoiceFilter{}), "pdf_number ASC", [&](const Invoice& inv) {
      if (writer.invoice(row++, inv)) {
        ++stats.flagged;
      }
      ++stats.rows;
    });
    writer.widths();
    const lxw_error closed = workbook_close(wb.release());
    check(closed, "saving the workbook");
    log()->info("Exported {} invoices to {}", stats.rows, filepath);
  } catch (const std::exception& e) {
    stats.errors.emplace_back(e.what());
    log()->error("Excel export failed: {}", e.what());
  }
  return stats;
}

}  // namespace fenra
