#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/routes/routes.hpp"
#include "app/services/import_page.hpp"
#include "app/services/pdf_intake.hpp"
#include "app/services/settings_service.hpp"
#include "app/services/uploaded_file.hpp"
#include "app/util/text.hpp"
#include "app/web/context.hpp"

namespace fenra {

namespace {

constexpr const char* kUnsupported = "Unsupported file type. Use .pdf, .xlsx, or .csv.";

// Where each bank statement of an upload goes; its answer takes the statement's place in the
// upload's result list.
nlohmann::ordered_json bank_result([[maybe_unused]] Session& session,
                                   [[maybe_unused]] const std::filesystem::path& upload_folder,
                                   const UploadedFile& file, [[maybe_unused]] std::optional<std::int64_t> template_id) {
  nlohmann::ordered_json r;
  r["filename"] = file.filename;
  r["type"] = "bank";
  r["status"] = "error";
  r["message"] = "Bank statement import is not available yet.";
  return r;
}

enum class UploadKind { kBank, kPdf, kOther };

UploadKind classify(const std::string& filename) {
  const std::string name = to_lower(filename);
  for (const char* ext : {".xlsx", ".xls", ".csv"}) {
    if (name.ends_with(ext)) return UploadKind::kBank;
  }
  return name.ends_with(".pdf") ? UploadKind::kPdf : UploadKind::kOther;
}

// A multipart text field, or a query or form parameter of that name.
std::optional<std::string> form_field(const RequestContext& ctx, const std::string& name) {
  const auto part = ctx.req.files.find(name);
  if (part != ctx.req.files.end() && part->second.filename.empty()) return part->second.content;
  if (ctx.has_param(name)) return ctx.param(name);
  return std::nullopt;
}

std::optional<std::int64_t> template_id_of(const RequestContext& ctx) {
  const auto text = form_field(ctx, "template_id");
  if (!text) return std::nullopt;
  const auto plain = plain_whole_number(trim(*text));
  if (!plain) return std::nullopt;
  return std::stoll(*plain);
}

void index(RequestContext& ctx) {
  const BankCounts counts = bank_counts(ctx.db);
  nlohmann::json templates = nlohmann::json::array();
  for (const auto& t : bank_templates_by_name(ctx.db)) {
    templates.push_back(nlohmann::json::parse(t.to_dict().dump()));
  }
  const bool storage_ready = [&] {
    const std::string folder = read_setting(ctx.db, "pdf_storage_folder").value_or("");
    std::error_code ec;
    return !folder.empty() && std::filesystem::is_directory(folder, ec);
  }();
  ctx.db.commit();

  nlohmann::json context = nlohmann::json::parse(counts.to_json().dump());
  context["bank_templates"] = templates;
  context["storage_ready"] = storage_ready;
  context["page_script"] = "import.js";
  ctx.render("data_import/index.html", context, "Import & Bank");
}

void upload(RequestContext& ctx) {
  std::vector<UploadedFile> all;
  const auto [first, last] = ctx.req.files.equal_range("files");
  // Names travel on as valid UTF-8 (bad bytes as U+FFFD): they reach JSON answers, logs and files.
  for (auto it = first; it != last; ++it) {
    all.push_back({to_utf8(to_code_points(it->second.filename)), it->second.content});
  }
  if (all.empty() || all.front().filename.empty()) {
    ctx.json_error("No files received.");
    return;
  }
  const auto template_id = template_id_of(ctx);

  std::vector<const UploadedFile*> banks, others;
  std::vector<UploadedFile> pdfs;
  for (const auto& f : all) {
    switch (classify(f.filename)) {
      case UploadKind::kBank:
        banks.push_back(&f);
        break;
      case UploadKind::kPdf:
        pdfs.push_back(f);
        break;
      case UploadKind::kOther:
        others.push_back(&f);
        break;
    }
  }

  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto* f : banks) results.push_back(bank_result(ctx.db, ctx.app.config.UPLOAD_FOLDER, *f, template_id));
  if (!pdfs.empty()) {
    const Config& c = ctx.app.config;
    PdfIntakeContext intake{ctx.app.intake_mutex, {}, {}};
    intake.ocr.tesseract_cmd = c.TESSERACT_CMD;
    intake.ocr.poppler_path = c.POPPLER_PATH;
    intake.ocr.dpi = c.OCR_DPI;
    intake.ocr.language = c.OCR_LANGUAGE;
    for (auto& r : _handle_pdf_uploads(ctx.db, intake, pdfs)) results.push_back(std::move(r));
  }
  for (const auto* f : others) {
    nlohmann::ordered_json r;
    r["filename"] = f->filename;
    r["status"] = "error";
    r["message"] = kUnsupported;
    results.push_back(std::move(r));
  }
  ctx.json({{"results", results}});
}

void bank_stats(RequestContext& ctx) {
  const BankCounts counts = bank_counts(ctx.db);
  ctx.db.commit();
  ctx.json(counts.to_json());
}

}  // namespace

void register_data_import(App& app) {
  // clang-format off
  add_routes(app, {
      {"GET",  "/import/",           "data_import.index",      index},
      {"POST", "/import/upload",     "data_import.upload",     upload},
      {"GET",  "/import/bank-stats", "data_import.bank_stats", bank_stats},
  });
  // clang-format on
}

}  // namespace fenra
