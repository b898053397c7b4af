#include "app/app.hpp"
#include "app/routes/routes.hpp"
#include "app/services/import_slots.hpp"
#include "app/services/bank/bank_template_service.hpp"
#include "app/web/context.hpp"

namespace fenra {

namespace {

void send(RequestContext& ctx, const TemplateAnswer& a) {
  switch (a.outcome) {
    case TemplateOutcome::ok:
      ctx.json(a.body, 200);
      break;
    case TemplateOutcome::created:
      ctx.json(a.body, 201);
      break;
    case TemplateOutcome::bad_request:
      ctx.json(a.body, 400);
      break;
    case TemplateOutcome::conflict:
      ctx.json(a.body, 409);
      break;
    case TemplateOutcome::failed:
      ctx.json(a.body, 500);
      break;
    case TemplateOutcome::not_found:
      ctx.not_found();
      break;
  }
}

// The request's JSON value; nothing (and the 400 answer sent) when the body is not JSON at all.
std::optional<nlohmann::ordered_json> json_body(RequestContext& ctx) {
  auto body = nlohmann::ordered_json::parse(ctx.req.body, nullptr, false);
  if (body.is_discarded()) {
    ctx.json_error("The request body is not valid JSON.", 400);
    return std::nullopt;
  }
  return body;
}

// The template id of the path; nothing (and the 404 answer) for one too large to be any id.
std::optional<std::int64_t> template_id(RequestContext& ctx) {
  try {
    return ctx.path_id();
  } catch (const std::out_of_range&) {
    ctx.not_found();
    return std::nullopt;
  }
}

// Named after their endpoints; the services they call carry the same names.
namespace endpoint {

void list_templates(RequestContext& ctx) {
  send(ctx, fenra::list_templates(ctx.db));
}

void detect_headers(RequestContext& ctx) {
  // The part outlives the service call: the uploaded file only views its bytes.
  const httplib::MultipartFormData part =
      ctx.req.has_file("file") ? ctx.req.get_file_value("file") : httplib::MultipartFormData{};
  const UploadedFile file{part.filename, part.content};
  // Reading a sample costs what reading a statement costs, so it waits for a slot the same way.
  auto slot = spreadsheet_import_slots().acquire();
  if (!slot) {
    ctx.json_error("Too many spreadsheet imports are running at once; please try again in a moment.", 503);
    return;
  }
  // The editor sends the template being made beside the sample to see its lines as stored.
  nlohmann::ordered_json reading = nullptr;
  if (ctx.req.has_file("template")) {
    reading = nlohmann::ordered_json::parse(ctx.req.get_file_value("template").content, nullptr, false);
    if (reading.is_discarded()) {
      ctx.json_error("The template to preview is not valid JSON.", 400);
      return;
    }
  }
  send(ctx, preview_sample(ctx.app.config.UPLOAD_FOLDER, ctx.req.has_file("file") ? &file : nullptr, reading));
}

void create_template(RequestContext& ctx) {
  if (auto body = json_body(ctx)) {
    send(ctx, fenra::create_template(ctx.db, *body));
  }
}

void update_template(RequestContext& ctx) {
  const auto id = template_id(ctx);
  if (!id) {
    return;
  }
  if (auto body = json_body(ctx)) {
    send(ctx, fenra::update_template(ctx.db, *id, *body));
  }
}

void delete_template(RequestContext& ctx) {
  if (const auto id = template_id(ctx)) {
    send(ctx, fenra::delete_template(ctx.db, *id));
  }
}

void set_default(RequestContext& ctx) {
  if (const auto id = template_id(ctx)) {
    send(ctx, set_default_template(ctx.db, *id));
  }
}

}  // namespace endpoint

}  // namespace

void register_bank_templates(App& app) {
  // clang-format off
  add_routes(app, {
      {"GET",    "/api/bank-templates",                      "bank_templates.list_templates",  endpoint::list_templates},
      {"POST",   "/api/bank-templates/detect",               "bank_templates.detect_headers",  endpoint::detect_headers},
      {"POST",   "/api/bank-templates",                      "bank_templates.create_template", endpoint::create_template},
      {"PUT",    R"(/api/bank-templates/(\d+))",              "bank_templates.update_template", endpoint::update_template},
      {"DELETE", R"(/api/bank-templates/(\d+))",              "bank_templates.delete_template", endpoint::delete_template},
      {"POST",   R"(/api/bank-templates/(\d+)/set-default)",  "bank_templates.set_default",     endpoint::set_default},
  });
  // clang-format on
}

}  // namespace fenra
