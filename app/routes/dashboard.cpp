#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/app.hpp"
#include "app/models/invoice_query.hpp"
#include "app/routes/routes.hpp"
#include "app/services/register/excel_exporter.hpp"
#include "app/routes/ocr_config.hpp"
#include "app/services/pdf/pdf_intake.hpp"
#include "app/services/register/invoice_bulk.hpp"
#include "app/services/register/invoice_review.hpp"
#include "app/util/text.hpp"
#include "app/util/leftover_files.hpp"
#include "app/util/log.hpp"
#include "app/web/context.hpp"
#include "app/web/format.hpp"
#include "app/web/page.hpp"

namespace fenra {

namespace {

constexpr int kPageSizes[] = {25, 50, 100, 250};

// One issue badge of a row.
class IssueBadge final : public TemplateRecord {
 public:
  explicit IssueBadge(std::string label)
      : kind_(label.rfind("Missing", 0) == 0    ? "missing"
              : label == "OCR"                  ? "ocr"
              : label.rfind("Check:", 0) == 0   ? "lowconf"
                                                : "alert"),
        label_(std::move(label)) {}
  Field field(std::string_view name) const override {
    if (name == "kind") return Field::of_text(kind_);
    if (name == "label") return Field::of_text(label_);
    return {};
  }

 private:
  std::string_view kind_;
  std::string label_;
};

// A register row as the dashboard shows it, read by the page's template field by field. Its texts
// are moved out of the invoice rather than copied.
class DashboardRow final : public TemplateRecord {
 public:
  explicit DashboardRow(Invoice&& inv)
      : id_(std::to_string(inv.id)),
        pdf_number_(inv.pdf_number ? std::to_string(*inv.pdf_number) : ""),
        invoice_date_(display_date(inv.invoice_date)),
        payment_date_(display_date(inv.payment_date)),
        due_date_(display_date(inv.due_date)),
        total_amount_(display_money(inv.total_amount)),
        overdue_(inv.due_date && *inv.due_date < Date::today_local() && !inv.payment_date &&
                 inv.reconciliation_status != "matched"),
        matched_(inv.reconciliation_status == "matched"),
        validated_(inv.validated.value_or(false)) {
    for (auto& label : get_issues(inv)) badges_.emplace_back(std::move(label));
    for (const IssueBadge& b : badges_) issues_.push_back(&b);
    company_name_ = std::move(inv.company_name).value_or("");
    invoice_number_ = std::move(inv.invoice_number).value_or("");
    pdf_filename_ = std::move(inv.pdf_filename).value_or("");
    project_name_ = std::move(inv.project_name).value_or("");
    source_ = std::move(inv.extraction_source).value_or("");
    source_label_ = display_source(source_);
    vat_number_ = std::move(inv.vat_number).value_or("");
  }
  // The issue records point into the badges' storage, which a move keeps and a copy would not.
  DashboardRow(DashboardRow&&) = default;
  DashboardRow(const DashboardRow&) = delete;
  DashboardRow& operator=(const DashboardRow&) = delete;

  Field field(std::string_view name) const override {
    // Names sorted, for a binary search: the template asks for a field about twenty times a row.
    static constexpr std::string_view kNames[] = {
        "company_name", "due_date",     "has_issues",   "id",           "invoice_date", "invoice_number",
        "issues",       "matched",      "overdue",      "payment_date", "pdf_filename", "pdf_number",
        "project_name", "source",       "source_label", "total_amount", "validated",    "vat_number"};
    const auto it = std::lower_bound(std::begin(kNames), std::end(kNames), name);
    if (it == std::end(kNames) || *it != name) return {};
    switch (it - std::begin(kNames)) {
      case 0: return Field::of_text(company_name_);
      case 1: return Field::of_text(due_date_);
      case 2: return Field::of_flag(!issues_.empty());
      case 3: return Field::of_text(id_);
      case 4: return Field::of_text(invoice_date_);
      case 5: return Field::of_text(invoice_number_);
      case 6: return Field::of_list(issues_);
      case 7: return Field::of_flag(matched_);
      case 8: return Field::of_flag(overdue_);
      case 9: return Field::of_text(payment_date_);
      case 10: return Field::of_text(pdf_filename_);
      case 11: return Field::of_text(pdf_number_);
      case 12: return Field::of_text(project_name_);
      case 13: return Field::of_text(source_);
      case 14: return Field::of_text(source_label_);
      case 15: return Field::of_text(total_amount_);
      case 16: return Field::of_flag(validated_);
      case 17: return Field::of_text(vat_number_);
    }
    return {};
  }

 private:
  std::string id_, pdf_number_, invoice_date_, payment_date_, due_date_, total_amount_;
  std::string company_name_, invoice_number_, pdf_filename_, project_name_, source_, source_label_, vat_number_;
  bool overdue_;
  bool matched_;
  bool validated_;
  std::vector<IssueBadge> badges_;
  TemplateRecords issues_;
};

void index(RequestContext& ctx) {
  const auto get = [&ctx](const std::string& n) { return ctx.param(n); };
  const InvoiceFilter filter = InvoiceFilter::from_params(get);

  const std::string sort_param = ctx.has_param("sort") ? ctx.param("sort") : "pdf_number";
  const auto column = sort_column_for(sort_param);
  const std::string sort_by = column ? sort_param : "pdf_number";
  const std::string sort_column = column ? *column : "pdf_number";
  const std::string sort_dir = ctx.has_param("dir") ? ctx.param("dir") : "desc";
  const bool descending = sort_dir == "desc";
  const std::int64_t page = ctx.has_param("page") ? page_number(ctx.param("page")) : 1;
  int per_page = 50;
  if (auto n = whole_number(ctx.param("per_page"))) {
    for (int size : kPageSizes) {
      if (*n == size) per_page = size;
    }
  }

  using clock = std::chrono::steady_clock;
  const auto t0 = clock::now();
  const InvoiceTotals totals = invoice_query::totals(ctx.db, filter);
  const auto t1 = clock::now();
  const PageInfo info = make_page(page, per_page, totals.count);
  auto rows = invoice_query::page(ctx.db, filter, sort_column, descending, per_page, info.offset());
  ctx.db.commit();
  const auto t2 = clock::now();

  std::vector<DashboardRow> table;
  table.reserve(rows.size());
  for (auto& inv : rows) table.emplace_back(std::move(inv));
  TemplateRecords items;
  items.reserve(table.size());
  for (const DashboardRow& row : table) items.push_back(&row);

  // Links keep the filter, the sort and the page size of the page being shown.
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Pairs filter_pairs = filter.params();
  auto url_with = [&](const Pairs& extra) {
    Pairs all = filter_pairs;
    all.insert(all.end(), extra.begin(), extra.end());
    const std::string qs = query_string(all);
    return qs.empty() ? std::string("/") : "/?" + qs;
  };
  auto page_url = [&](std::int64_t n) {
    return url_with({{"sort", sort_by}, {"dir", sort_dir}, {"per_page", std::to_string(per_page)},
                     {"page", std::to_string(n)}});
  };

  nlohmann::json sort_links;
  for (const char* key : {"pdf_number", "company_name", "invoice_date", "payment_date", "total_amount", "source",
                          "validated"}) {
    const bool active = sort_by == key;
    // The first click on a column sorts ascending; a click on the active column flips it.
    const std::string next_dir = active && !descending ? "desc" : "asc";
    sort_links[key] = {{"url", url_with({{"sort", key}, {"dir", next_dir}, {"per_page", std::to_string(per_page)}})},
                       {"active", active},
                       {"arrow", active ? (descending ? "\u25bc" : "\u25b2") : ""},
                       {"aria", active ? (descending ? "descending" : "ascending") : "none"}};
  }
  nlohmann::json sizes = nlohmann::json::array();
  for (int size : kPageSizes) sizes.push_back({{"value", size}, {"selected", size == per_page}});
  nlohmann::json source_options = nlohmann::json::array();
  for (const char* value : {"excel", "heuristic", "exact", "manual"}) {
    source_options.push_back(
        {{"value", value}, {"label", display_source(value)}, {"selected", filter.source == value}});
  }
  nlohmann::json payment_options = nlohmann::json::array();
  for (const auto& [value, label] : {std::pair<const char*, const char*>{"unpaid", "Unpaid"}, {"overdue", "Overdue"}}) {
    payment_options.push_back({{"value", value}, {"label", label}, {"selected", filter.payment == value}});
  }
  // The download follows every filter of the page, "only with issues" and the payment state too.
  const std::string export_qs = query_string(filter_pairs);
  nlohmann::json filter_json = nlohmann::json::object();
  for (const auto& [name, value] : filter_pairs) filter_json[name] = value;

  const std::size_t item_count = items.size();
  nlohmann::json context = {
      {"q", filter.q},
      {"source", filter.source},
      {"validated", filter.validated},
      {"has_issues", filter.has_issues},
      {"payment", filter.payment},
      {"date_from", filter.date_from},
      {"date_to", filter.date_to},
      {"sort_by", sort_by},
      {"sort_dir", sort_dir},
      {"per_page", per_page},
      {"total_count", totals.count},
      {"total_amount", static_cast<double>(totals.total_cents) / 100.0},
      {"validated_count", totals.validated},
      {"unvalidated_count", totals.unvalidated},
      // View helpers.
      {"total_amount_text", display_cents(totals.total_cents)},
      {"total_count_text", display_count(totals.count)},
      {"validated_count_text", display_count(totals.validated)},
      {"unvalidated_count_text", display_count(totals.unvalidated)},
      {"sort", sort_links},
      {"page_sizes", sizes},
      {"export_url", export_qs.empty() ? std::string("/export") : "/export?" + export_qs},
      {"source_options", source_options},
      {"validated_yes", filter.validated == "1"},
      {"validated_no", filter.validated == "0"},
      {"issues_only", filter.has_issues == "1"},
      {"payment_options", payment_options},
      // What "select all that match" names: the filter in force and how many it matched.
      {"filter_json", filter_json.dump()},
      {"overdue_filter", filter.payment == "overdue"},
      {"sort_by_value", sort_by},
      {"sort_dir_value", sort_dir},
      {"empty", item_count == 0},
      {"any_match", totals.count > 0},
      {"any_rows", item_count != 0},
      {"filtered", !query_string(filter_pairs).empty()},
      {"first_row", display_count(info.total == 0 ? 0 : info.offset() + 1)},
      {"last_row", display_count(info.offset() + static_cast<std::int64_t>(item_count))},
      {"page_script", "dashboard.js"},
  };
  // The rows themselves are records bound to the name the template lists them by.
  context["invoices"] = page_json(info, nlohmann::json::array(), page_url);
  // An invoice opened from this page walks this list (its previous and next) and comes back here.
  context["editor_from"] = url_encode(page_url(info.page));
  ctx.render("dashboard/index.html", std::move(context), "Dashboard", {{"invoices.items", &items}});
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  logger("dashboard")->debug("totals {:.1f} ms, page {:.1f} ms, render {:.1f} ms", ms(t1 - t0), ms(t2 - t1),
                             ms(clock::now() - t2));
}

void cleanup_issues_route(RequestContext& ctx) {
  const std::int64_t cleaned = cleanup_issues(ctx.db);
  ctx.json({{"ok", true}, {"cleaned", cleaned}});
}

// How far the full-text index of earlier invoices has come: `done` of `total`, `running` while
// the worker goes on.
void text_index_progress(RequestContext& ctx) {
  const TextIndexProgress p = ctx.app.text_indexer->progress();
  ctx.json({{"done", p.done}, {"total", p.total}, {"running", p.running}});
}

// Writes the invoices of the filter to a temporary workbook and sends it as a download, removing
// the file; on failure calls `fail` with the reason instead.
void send_workbook(RequestContext& ctx, const InvoiceFilter& filter,
                   const std::function<void(const std::string&)>& fail) {
  // In the data folder's own temporary folder: a copy of the program working on other data (of
  // this user or another) sweeps its own at start-up, never this one.
  const std::filesystem::path folder = private_temp_folder(ctx.app.config.BASE_DIR);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string path = (folder / "fenra_export_XXXXXX.xlsx").string();
  const int fd = ::mkstemps(path.data(), 5);
  if (fd < 0) {
    fail("cannot create a temporary file");
    return;
  }
  ::close(fd);
  const ExportStats stats = export_invoices_to_excel(path, ctx.db, filter);
  ctx.db.commit();
  std::string bytes;
  if (stats.errors.empty()) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::remove(path, ec);
  if (!stats.errors.empty()) {
    fail(stats.errors.front());
    return;
  }
  // Whatever became of the file between its writing and its reading, an empty or cut answer must
  // never pass for the register.
  if (!is_whole_workbook(bytes)) {
    logger("dashboard")
        ->error("Excel export failed: the workbook read back from {} is not whole ({} bytes)", path, bytes.size());
    fail("the workbook could not be read back whole");
    return;
  }
  ctx.res.set_header("Content-Disposition", "attachment; filename=\"fenra_export.xlsx\"");
  ctx.res.set_header("Content-Type", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  ctx.res.body = std::move(bytes);
}

void export_route(RequestContext& ctx) {
  const auto get = [&ctx](const std::string& n) { return ctx.param(n); };
  send_workbook(ctx, InvoiceFilter::from_params(get), [&ctx](const std::string& reason) {
    ctx.flash("error", "Export failed: " + reason);
    ctx.redirect("/");
  });
}

// ---- Actions on the selected invoices. Each takes a JSON body naming the selection, either
// {"ids": [...]} or {"filter": {...}, "count": n} for every invoice matching the filter, and
// answers {"ok": false, "error": ...} with 400 for a body it cannot use and 409 for a selection
// the data no longer fit.

void bulk_failure(RequestContext& ctx, const std::string& error, int status) {
  ctx.json({{"ok", false}, {"error", error}}, status);
}

// The selection of the body, resolved, or nothing when the answer has been sent already.
std::optional<std::vector<std::int64_t>> selection_of(RequestContext& ctx) {
  const std::string header = ctx.req.get_header_value("Content-Type");
  const std::string type = to_lower(trim(std::string_view(header).substr(0, header.find(';'))));
  if (type != "application/json") {
    bulk_failure(ctx, "Expected a JSON body (Content-Type: application/json).", 415);
    return std::nullopt;
  }
  const nlohmann::json body = nlohmann::json::parse(ctx.req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    bulk_failure(ctx, "The body is not a JSON object.", 400);
    return std::nullopt;
  }
  SelectionRequest request;
  if (const auto ids = body.find("ids"); ids != body.end()) {
    if (!ids->is_array()) {
      bulk_failure(ctx, "\"ids\" must be a list of invoice ids.", 400);
      return std::nullopt;
    }
    for (const auto& id : *ids) {
      if (!id.is_number_integer()) {
        bulk_failure(ctx, "\"ids\" must be a list of invoice ids.", 400);
        return std::nullopt;
      }
      request.ids.push_back(id.get<std::int64_t>());
    }
  } else if (const auto filter = body.find("filter"); filter != body.end() && filter->is_object()) {
    const auto count = body.find("count");
    if (count == body.end() || !count->is_number_integer()) {
      bulk_failure(ctx, "A selection by filter needs the \"count\" of invoices it matched.", 400);
      return std::nullopt;
    }
    request.filter = InvoiceFilter::from_params([&filter](const std::string& name) {
      const auto it = filter->find(name);
      return it != filter->end() && it->is_string() ? it->get<std::string>() : std::string();
    });
    request.expected = count->get<std::int64_t>();
  } else {
    bulk_failure(ctx, "Name the selection: \"ids\", or \"filter\" with \"count\".", 400);
    return std::nullopt;
  }
  ResolvedSelection resolved = resolve_selection(ctx.db, request);
  ctx.db.commit();
  if (!resolved.ok) {
    bulk_failure(ctx, resolved.error, request.ids.empty() && !request.filter ? 400 : 409);
    return std::nullopt;
  }
  return std::move(resolved.ids);
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The ids of a selection, for work the page does a few invoices at a time (reading again).
void bulk_ids(RequestContext& ctx) {
  const auto ids = selection_of(ctx);
  if (!ids) return;
  ctx.json({{"ok", true}, {"ids", *ids}, {"count", ids->size()}});
}

void bulk_validate(RequestContext& ctx) {
  const auto ids = selection_of(ctx);
  if (!ids) return;
  const std::int64_t changed = validate_invoices(ctx.db, *ids);
  const auto n = static_cast<std::int64_t>(ids->size());
  ctx.json({{"ok", true},
            {"count", n},
            {"changed", changed},
            {"message", display_count(n) + (n == 1 ? " invoice is" : " invoices are") + " validated."}});
}

void bulk_export(RequestContext& ctx) {
  const auto ids = selection_of(ctx);
  if (!ids) return;
  InvoiceFilter only;
  only.ids = *ids;
  send_workbook(ctx, only, [&ctx](const std::string& reason) { bulk_failure(ctx, "Export failed: " + reason, 500); });
}

void bulk_delete(RequestContext& ctx) {
  const auto ids = selection_of(ctx);
  if (!ids) return;
  const BulkDeleteOutcome out = delete_invoices(ctx.db, *ids, now_seconds());
  if (out.status == BulkDeleteStatus::kPaymentLinked) {
    bulk_failure(ctx, out.message, 409);
    return;
  }
  ctx.json({{"ok", true},
            {"deleted", out.deleted},
            {"message", out.message},
            {"undo_token", out.undo_token},
            {"undo_seconds", kUndoSeconds}});
}

void bulk_undo_delete(RequestContext& ctx) {
  const nlohmann::json body = nlohmann::json::parse(ctx.req.body, nullptr, false);
  const auto token = body.is_object() ? body.find("undo_token") : body.end();
  if (!body.is_object() || token == body.end() || !token->is_string() || token->get<std::string>().empty()) {
    bulk_failure(ctx, "Name the deletion to undo: \"undo_token\".", 400);
    return;
  }
  const RestoreOutcome out = restore_deleted(ctx.db, token->get<std::string>(), now_seconds());
  if (!out.ok) {
    bulk_failure(ctx, out.message, out.status);
    return;
  }
  ctx.json({{"ok", true}, {"restored", out.restored}, {"message", out.message}});
}

// Reads the PDFs of a few selected invoices again, one after the other, each committed on its own
// (a reading can take seconds of OCR; the page sends a few at a time and shows how far it came).
void bulk_read_again(RequestContext& ctx) {
  const auto ids = selection_of(ctx);
  if (!ids) return;
  const PdfIntakeContext intake{ctx.app.intake_mutex, ocr_options(ctx.app.config), {}};
  nlohmann::json results = nlohmann::json::array();
  std::int64_t failed = 0;
  for (const std::int64_t id : *ids) {
    const ReadAgainOutcome outcome = read_invoice_again(ctx.db, intake, id);
    ctx.db.commit();
    if (!outcome.ok) {
      ++failed;
      logger("dashboard")->error("Reading invoice {} again failed: {}", id, outcome.error);
    }
    results.push_back({{"id", id}, {"ok", outcome.ok}, {"error", outcome.ok ? "" : outcome.error}});
  }
  ctx.json({{"ok", true}, {"read", static_cast<std::int64_t>(ids->size()) - failed}, {"failed", failed},
            {"results", results}});
}

}  // namespace

void register_dashboard(App& app) {
  add_routes(app, {
      {"GET",  "/",                   "dashboard.index",          index},
      {"POST", "/api/cleanup-issues", "dashboard.cleanup_issues", cleanup_issues_route},
      {"GET",  "/export",             "dashboard.export",         export_route},
      {"GET",  "/api/text-index",     "dashboard.text_index",     text_index_progress},
      {"POST", "/api/bulk/ids",        "dashboard.bulk_ids",        bulk_ids},
      {"POST", "/api/bulk/validate",   "dashboard.bulk_validate",   bulk_validate},
      {"POST", "/api/bulk/export",     "dashboard.bulk_export",     bulk_export},
      {"POST", "/api/bulk/read-again", "dashboard.bulk_read_again", bulk_read_again},
      {"POST", "/api/bulk/delete",     "dashboard.bulk_delete",     bulk_delete},
      {"POST", "/api/bulk/undo-delete","dashboard.bulk_undo_delete",bulk_undo_delete},
  });
}

}  // namespace fenra
