/*
 * Serves the searchable, paged invoice list and the spreadsheet upload, and ties the group's
 * addresses to their handlers, the single-invoice ones being in invoice_editor. A list request
 * counts the matches first, because the page's offset is worked out from the total, and then reads
 * one page of rows with the same condition. An upload goes through a limited number of import
 * slots and a temporary file to import_excel. Its result comes back as notices on the list page,
 * to which the import route redirects in each case it handles.
 */
#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "app/app.hpp"
#include "app/models/invoice.hpp"
#include "app/routes/invoice_editor.hpp"
#include "app/routes/routes.hpp"
#include "app/services/register/excel_importer.hpp"
#include "app/services/import_slots.hpp"
#include "app/services/temp_upload.hpp"
#include "app/util/log.hpp"
#include "app/util/text.hpp"
#include "app/web/context.hpp"
#include "app/web/format.hpp"
#include "app/web/page.hpp"

namespace fenra {

namespace {

constexpr int kListPageSize = 50;
// Used both by import_excel_route, which shows this many errors, and by import_warning, which
// counts the rest, so the two always add up to the full number.
constexpr std::size_t kShownImportErrors = 5;
// The unreadable cells named in the import's warning, and how much of each one's text: the
// notices of one page travel in a cookie of a few kilobytes.
constexpr std::size_t kShownUnreadableCells = 10;
constexpr std::size_t kShownCellCharacters = 20;

// The length test must come first: for a name shorter than the suffix the unsigned subtraction
// would wrap, and compare would throw std::out_of_range. Case counts.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The plain list's search: company, invoice number and project, case-insensitive as the
// dashboard's (the database folds A–Z only; "%" and "_" stay wildcards).
std::string list_where(const std::string& q) {
  // ?1 stands three times but is one parameter, so a single bind fills it. An empty search has no
  // placeholder at all, and callers must then skip the bind, which would fail.
  return q.empty() ? std::string() : " WHERE company_name LIKE ?1 OR invoice_number LIKE ?1 OR project_name LIKE ?1";
}

// Shares list_where with listed_page; if their conditions differed, the page count would not fit
// the rows.
std::int64_t count_listed(Session& s, const std::string& q) {
  SQLite::Statement st(s.read(), "SELECT COUNT(*) FROM invoices" + list_where(q));
  if (!q.empty()) {
    st.bind(1, "%" + q + "%");
  }
  return st.executeStep() ? st.getColumn(0).getInt64() : 0;
}

// The limit and offset are integers and are joined into the text, while the search words are
// bound. The selected columns must be those of invoice_select_list, as from_row reads them back.
// SQLite treats NULL as the smallest value, so invoices without a PDF number come last.
std::vector<Invoice> listed_page(Session& s, const std::string& q, const PageInfo& info) {
  SQLite::Statement st(s.read(), "SELECT " + invoice_select_list() + " FROM invoices" + list_where(q) +
                                     " ORDER BY pdf_number DESC LIMIT " + std::to_string(info.per_page) + " OFFSET " +
                                     std::to_string(info.offset()));
  if (!q.empty()) {
    st.bind(1, "%" + q + "%");
  }
  std::vector<Invoice> out;
  while (st.executeStep()) {
    out.push_back(invoices::from_row(st));
  }
  return out;
}

// Missing values become empty text and a missing validation becomes false, so the template gets no
// nulls from the optional fields tested here.
nlohmann::json list_row(const Invoice& inv) {
  const std::string source = inv.extraction_source.value_or("");
  return {
      {"id", inv.id},
      {"pdf_number", inv.pdf_number ? std::to_string(*inv.pdf_number) : ""},
      {"company_name", inv.company_name.value_or("")},
      {"invoice_number", inv.invoice_number.value_or("")},
      {"project_name", inv.project_name.value_or("")},
      {"vat_number", inv.vat_number.value_or("")},
      {"invoice_date", display_date(inv.invoice_date)},
      {"total_amount", display_money(inv.total_amount)},
      {"source", source},
      {"source_label", display_source(source)},
      {"validated", inv.validated.value_or(false)},
  };
}

void list_invoices(RequestContext& ctx) {
  const std::string q = trim(ctx.param("q"));
  const std::int64_t page = ctx.has_param("page") ? page_number(ctx.param("page")) : 1;
  const std::int64_t total = count_listed(ctx.db, q);
  const PageInfo info = make_page(page, kListPageSize, total);
  const auto rows = listed_page(ctx.db, q, info);
  // The rows are already copied into memory, so nothing after this commit needs the database.
  ctx.db.commit();

  nlohmann::json items = nlohmann::json::array();
  for (const auto& inv : rows) {
    items.push_back(list_row(inv));
  }
  // Carries the search along, so moving between pages keeps the same filter.
  auto page_url = [&q](std::int64_t n) {
    return "/invoices/?" + query_string({{"q", q}, {"page", std::to_string(n)}});
  };
  // Row numbers shown count from 1: offset 50 with 12 rows gives 51 to 62. Without the test on
  // total, an empty list would claim to start at row 1.
  nlohmann::json context = {
      {"invoices", page_json(info, items, page_url)},
      {"q", q},
      {"any_rows", !items.empty()},
      {"any_match", total > 0},
      {"searched", !q.empty()},
      {"first_url", page_url(1)},
      {"first_row", display_count(total == 0 ? 0 : info.offset() + 1)},
      {"last_row", display_count(info.offset() + static_cast<std::int64_t>(items.size()))},
      {"total_text", display_count(total)},
      {"page_script", "invoices.js"},
  };
  ctx.render("invoices/list.html", std::move(context), "Invoices");
}

// The warning after the import's summary and errors: how many errors the five shown leave out,
// and which cells were left empty because their text could not be read. Nothing when neither.
std::optional<std::string> import_warning(const ImportStats& stats) {
  std::string message;
  // The test also keeps the unsigned subtraction from wrapping. Eight errors give "And 3 more
  // errors."
  if (stats.errors.size() > kShownImportErrors) {
    message = "And " + std::to_string(stats.errors.size() - kShownImportErrors) + " more errors.";
  }
  if (stats.unreadable_count > 0) {
    if (!message.empty()) {
      message += ' ';
    }
    message += "Cells left empty because they could not be read: ";
    std::size_t shown = 0;
    for (const auto& cell : stats.unreadable_cells) {
      if (shown == kShownUnreadableCells) {
        break;
      }
      // The post-increment picks the separator and counts the cell in one step: the first gets
      // "row ", later ones "; row ".
      message += (shown++ == 0 ? "row " : "; row ") + std::to_string(cell.row) + ", " + cell.heading + ": '" +
                 utf8_excerpt(cell.text, kShownCellCharacters) + "'";
    }
    // Starts from unreadable_count rather than the length of the list, so cells counted but not
    // listed are included. A count of 14 with 10 shown gives "; and 4 more".
    const auto more = stats.unreadable_count - static_cast<std::int64_t>(shown);
    if (more > 0) {
      message += "; and " + std::to_string(more) + " more";
    }
    message += '.';
  }
  if (message.empty()) {
    return std::nullopt;
  }
  return message;
}

// Checks the upload, waits for a slot, imports and reports. The early returns before the import
// leave the database untouched.
void import_excel_route(RequestContext& ctx) {
  const bool has_file = ctx.req.has_file("excel_file");
  const auto file = has_file ? ctx.req.get_file_value("excel_file") : httplib::MultipartFormData{};
  if (!has_file || file.filename.empty() || !(ends_with(file.filename, ".xlsx") || ends_with(file.filename, ".xls"))) {
    ctx.flash("error", "Please upload a valid Excel file (.xlsx or .xls)");
    ctx.redirect("/invoices/");
    return;
  }

  // Waits while other spreadsheet imports run; the pages answer meanwhile on other threads.
  auto slot = spreadsheet_import_slots().acquire();
  // No slot was granted, so the user is asked to retry; the upload has not been written to disk
  // yet.
  if (!slot) {
    ctx.flash("error", "Too many spreadsheet imports are running at once; please try again in a moment.");
    ctx.redirect("/invoices/");
    return;
  }
  ImportStats stats;
  {
    // `path` refers into `temp`, so `temp` has to live until import_excel returns.
    const TempUpload temp = TempUpload::create(ctx.app.config.UPLOAD_FOLDER, "temp_import_", ".xlsx");
    const std::filesystem::path& path = temp.path();
    {
      // The stream has its own scope so that it is closed before import_excel opens the path;
      // until then bytes may still sit in its buffer.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(file.content.data(), static_cast<std::streamsize>(file.content.size()));
      if (!out) {
        throw std::runtime_error("cannot write the upload to " + path.string());
      }
    }
    stats = import_excel(ctx.db, path.string());
  }
  // The import is over, so a waiting one can start before this request builds its notices.
  slot->release();

  // `failed` holds the reason when the import as a whole was given up; the counts are then not
  // reported.
  if (stats.failed) {
    ctx.flash("error", "Import failed, nothing was saved (" + *stats.failed + ").");
    ctx.redirect("/invoices/");
    return;
  }
  const std::string summary = "Import complete: " + std::to_string(stats.created) + " created, " +
                              std::to_string(stats.updated) + " updated, " + std::to_string(stats.skipped) +
                              " skipped, " + std::to_string(stats.errors.size()) + " errors.";
  // The summary gives the full number of errors, though the loop below shows only the first few.
  // One error is enough to turn the notice into a warning.
  ctx.flash(stats.errors.empty() ? "success" : "warning", summary);
  for (std::size_t i = 0; i < stats.errors.size() && i < kShownImportErrors; ++i) {
    ctx.flash("error", stats.errors[i]);
  }
  if (const auto warning = import_warning(stats)) {
    ctx.flash("warning", *warning);
  }
  ctx.redirect("/invoices/");
}

}  // namespace

// The captured digits are the invoice id. Since only digits match, "import-excel" cannot be taken
// for an id. GET, PATCH and DELETE share one address and are told apart by method.
void register_invoices(App& app) {
  // clang-format off
  add_routes(app, {
      {"GET",   "/invoices/",                          "invoices.list_invoices",      list_invoices},
      {"POST",  "/invoices/import-excel",              "invoices.import_excel_route", import_excel_route},
      {"GET",   R"(/invoices/(\d+))",                  "invoices.editor",             invoice_editor::editor},
      {"GET",   R"(/invoices/api/(\d+))",              "invoices.get_invoice",        invoice_editor::get_invoice},
      {"PATCH", R"(/invoices/api/(\d+))",              "invoices.update_invoice",     invoice_editor::update_invoice},
      {"POST",  R"(/invoices/api/(\d+)/validate)",     "invoices.validate",           invoice_editor::validate},
      {"GET",   R"(/invoices/api/(\d+)/neighbours)",   "invoices.neighbours",         invoice_editor::neighbours},
      {"GET",   R"(/invoices/api/(\d+)/pdf)",          "invoices.serve_pdf",          invoice_editor::serve_pdf},
      {"POST",  R"(/invoices/api/(\d+)/ocr-region)",   "invoices.ocr_region",         invoice_editor::ocr_region},
      {"POST",  R"(/invoices/api/(\d+)/read-qr)",      "invoices.read_qr",            invoice_editor::read_qr},
      {"GET",   R"(/invoices/api/(\d+)/pdf-debug)",    "invoices.debug_pdf",          invoice_editor::debug_pdf},
      {"GET",   R"(/invoices/api/(\d+)/einvoice)",     "invoices.einvoice_view",      invoice_editor::einvoice_view},
      {"DELETE",R"(/invoices/api/(\d+))",              "invoices.delete_invoice",     invoice_editor::delete_invoice},
      {"POST",  R"(/invoices/api/(\d+)/read-again)",   "invoices.read_again",         invoice_editor::read_again},
      {"POST",  R"(/invoices/api/(\d+)/not-duplicate)","invoices.keep_both",          invoice_editor::keep_both},
  });
  // clang-format on
}

}  // namespace fenra
