/*
 * Shows the settings, saves the submitted form and resets the database. A post ends in notices and
 * a redirect, and the page that follows is built afresh from what is stored. Values that were
 * refused travel with the redirect, so that show() can put them back in their fields. The link
 * between the two halves is field_of_save_error, which finds the field from the text of an error,
 * so both must recognise the same messages.
 */
#include <chrono>

#include "app/app.hpp"
#include "app/routes/routes.hpp"
#include "app/services/pdf/pdf_intake.hpp"
#include "app/services/settings_service.hpp"
#include "app/web/carried_fields.hpp"
#include "app/web/context.hpp"
#include "app/web/format.hpp"

namespace fenra {

namespace {

constexpr const char* kResetNotice =
    "Database reset. All invoices and bank movements were removed; your settings and bank templates were "
    "preserved. Please re-import your data files.";

// Also passed when refused values are stored and when they are taken back, so both sides must use
// the same path.
constexpr const char* kSettingsPath = "/settings/";

// Browsers send nothing for an unticked box, so a missing parameter means off; any text at all
// means on.
bool box_ticked(const RequestContext& ctx, const char* name) {
  return !ctx.param(name).empty();
}

// Wall-clock time, because the moment passed in by save() has to be comparable with one taken in a
// later request.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Fills the context with the stored values first and only then lets refused input replace them;
// the reverse order would lose what the user typed.
void show(RequestContext& ctx) {
  const SettingsView view = load_settings(ctx.db, ctx.app.config.APP_ROOT);
  ctx.db.commit();

  nlohmann::json context = {
      {"pdf_storage_folder", view.pdf_storage_folder},
      {"use_pdf_id", view.use_pdf_id},
      {"next_pdf_id", view.next_pdf_id},
      {"ignore_vat_list", view.ignore_vat_list},
      {"own_company_names", view.own_company_names},
      {"debug_mode", view.debug_mode},
  };
  // The flag below is read from the last pair of this list, so the list must not be empty and must
  // end with match_manual_only.
  for (const auto& [key, value] : view.match_values) {
    context[key] = value;
  }
  // View helpers as real flags (any text, even "false" or empty, is truthy in a section), the
  // ignore list as chips, and the save errors of the last post beside their fields.
  context["match_manual_only_on"] = setting_flag_on(view.match_values.back().second);
  // Null when there is no highest number, which a template section treats as false.
  context["highest_pdf_number"] =
      view.highest_pdf_number ? nlohmann::json(std::to_string(*view.highest_pdf_number)) : nlohmann::json(nullptr);
  context["storage_folder_set"] = !view.pdf_storage_folder.empty();
  nlohmann::json defaults = nlohmann::json::object();
  for (const auto& setting : match_setting_keys()) {
    defaults[std::string(setting.key)] = std::string(setting.default_value.value_or(""));
  }
  context["defaults"] = defaults;
  nlohmann::json vat_codes = nlohmann::json::array();
  // Splits at commas and drops empty pieces: "A1,,B2," gives A1 and B2. With no comma left, the
  // end of the text closes the last piece and ends the loop.
  for (std::size_t start = 0; start < view.ignore_vat_list.size();) {
    std::size_t comma = view.ignore_vat_list.find(',', start);
    if (comma == std::string::npos) {
      comma = view.ignore_vat_list.size();
    }
    if (comma > start) {
      vat_codes.push_back(view.ignore_vat_list.substr(start, comma - start));
    }
    start = comma + 1;
  }
  context["vat_codes"] = vat_codes;
  context["has_vat_codes"] = !vat_codes.empty();
  nlohmann::json own_names = nlohmann::json::array();
  for (const auto& name : own_names_list(view.own_company_names)) {
    own_names.push_back(name);
  }
  context["own_names"] = own_names;
  // Each choice of format shows what it looks like, in its own form.
  const Date example_day = *Date::from_ymd(2024, 3, 15);
  nlohmann::json number_formats = nlohmann::json::array();
  for (const auto& [format, label] : {std::pair{NumberFormat::kEnglish, "English"},
                                      {NumberFormat::kSpanish, "Spanish"},
                                      {NumberFormat::kIso, "ISO"}}) {
    // 121000 cents is 1210.00, large enough to show a thousands separator as well as the decimal
    // one.
    number_formats.push_back({{"value", std::string(setting_text(format))},
                              {"label", label},
                              {"example", display_cents(121000, true, format)},
                              {"checked", view.formats.number == format}});
  }
  nlohmann::json date_formats = nlohmann::json::array();
  for (const auto& [format, label] : {std::pair{DateFormat::kIso, "ISO"},
                                      {DateFormat::kDayFirst, "Day first (Spanish, British English)"},
                                      {DateFormat::kMonthFirst, "Month first (American English)"}}) {
    // The 15th cannot be a month, so the example makes the order of day and month plain.
    date_formats.push_back({{"value", std::string(setting_text(format))},
                            {"label", label},
                            {"example", display_date(example_day, format)},
                            {"pattern", std::string(date_pattern(format))},
                            {"checked", view.formats.date == format}});
  }
  context["number_formats"] = number_formats;
  context["date_formats"] = date_formats;
  context["number_format"] = std::string(setting_text(view.formats.number));
  context["date_format"] = std::string(setting_text(view.formats.date));
  context["has_own_names"] = !own_names.empty();

  // The notices still go to the layout; reading them here only finds which fields they are about.
  // A refused field shows what the user typed (carried across the redirect) rather than the stored
  // value, and says what is still stored; a carried value without its notice is not shown.
  const auto carried = take_carried_fields(ctx.req, ctx.res, ctx.app.signer, kSettingsPath, now_seconds());
  nlohmann::json errors = nlohmann::json::object();
  nlohmann::json still_stored = nlohmann::json::object();
  // Taking the notices removes them, so each one is flashed again at the end of the loop for the
  // layout.
  for (const auto& notice : ctx.take_notices()) {
    if (notice.category == "error") {
      if (auto field = field_of_save_error(notice.message)) {
        errors[*field] = notice.message;
        // A field can have several errors. Without the still_stored test, the second would find
        // the typed text already in the context and report it as the stored value.
        if (auto typed = carried.find(*field); typed != carried.end() && !still_stored.contains(*field)) {
          // Has to be read before the line that overwrites it. The value must be text in the
          // context, as get throws for another type.
          const std::string stored = context[*field].get<std::string>();
          still_stored[*field] = {{"value", stored}, {"empty", stored.empty()}};
          context[*field] = typed->second;
        }
      }
    }
    ctx.flash(notice.category, notice.message);
  }
  context["errors"] = errors;
  context["still_stored"] = still_stored;
  context["has_errors"] = !errors.empty();
  context["page_script"] = "settings.js";
  ctx.render("settings/index.html", std::move(context), "Settings");
}

// Parameters missing from the request are left unset in the form, which keeps "not sent" apart
// from "sent empty". Boxes cannot make that distinction.
void save(RequestContext& ctx) {
  SettingsForm form;
  form.pdf_storage_folder = ctx.param("pdf_storage_folder");
  form.use_pdf_id = box_ticked(ctx, "use_pdf_id");
  form.next_pdf_id = ctx.param("next_pdf_id");
  form.ignore_vat_list = ctx.param("ignore_vat_list");
  if (ctx.has_param("own_company_names")) {
    form.own_company_names = ctx.param("own_company_names");
  }
  // Pairs each key with a pointer to its form member, so one loop body fills both.
  for (auto [key, field] : {std::pair{kNumberFormatKey, &form.number_format}, {kDateFormatKey, &form.date_format}}) {
    if (ctx.has_param(std::string(key))) *field = ctx.param(std::string(key));
  }
  form.match_manual_only = box_ticked(ctx, "match_manual_only");
  for (const auto& setting : match_setting_keys()) {
    const std::string key(setting.key);
    if (key == "match_manual_only") {
      continue;  // a box, taken above
    }
    if (ctx.has_param(key)) {
      form.match_values[key] = ctx.param(key);
    }
  }
  form.debug_mode = box_ticked(ctx, "debug_mode");

  const SaveOutcome outcome = save_settings(ctx.db, form, ctx.app.config.APP_ROOT);
  std::vector<std::pair<std::string, std::string>> refused;
  // Errors tied to a field also carry the submitted text along; the others are only shown as
  // notices.
  for (const auto& error : outcome.errors) {
    ctx.flash("error", error);
    if (auto field = field_of_save_error(error)) refused.emplace_back(*field, ctx.param(*field));
  }
  carry_fields(ctx.res, ctx.app.signer, kSettingsPath, refused, now_seconds());
  // Success is claimed only without errors, but warnings are shown either way.
  if (outcome.errors.empty()) {
    ctx.flash("success", "Settings saved.");
  }
  for (const auto& warning : outcome.warnings) {
    ctx.flash("warning", warning);
  }
  // Redirecting after the post means that reloading the page does not send the form again.
  ctx.redirect(kSettingsPath);
}

void index(RequestContext& ctx) {
  if (ctx.req.method == "POST") {
    save(ctx);
  } else {
    show(ctx);
  }
}

// Reports either outcome as a notice; even a successful reset uses the warning category, since
// data was removed.
void reset_db(RequestContext& ctx) {
  const ResetOutcome outcome = reset_database(ctx.db);
  if (outcome.ok) {
    ctx.flash("warning", kResetNotice);
  } else {
    ctx.flash("error", "Database reset failed; nothing was changed. " + outcome.error);
  }
  ctx.redirect(kSettingsPath);
}

}  // namespace

// Both methods of the settings address share one handler and endpoint name. The reset is
// registered for POST only, so merely opening its address does not run it.
void register_settings(App& app) {
  // clang-format off
  add_routes(app, {
      {"GET",  "/settings/",      "settings.index",    index},
      {"POST", "/settings/",      "settings.index",    index},
      {"POST", "/settings/reset", "settings.reset_db", reset_db},
  });
  // clang-format on
}

}  // namespace fenra
