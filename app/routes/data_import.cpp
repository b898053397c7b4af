/*
 * Answers the HTTP requests of the import page: uploads, reconciliation of bank movements with
 * invoices, and the list of imported statements. An upload is sorted file by file into bank
 * statements, invoices and refusals, handed to the matching importer, and answered with one
 * combined result list. The reconciliation handlers turn loosely typed JSON or query values into
 * checked 64-bit ids, call the matching services, and turn the outcome into JSON. Helpers that
 * return an empty optional after sending an error themselves, such as json_body and txn_of,
 * require their caller to return without answering again. The handlers keep no state of their own
 * between requests; they work on the request's database session and on what the app object holds.
 */
#include <charconv>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/formats/statements/structured_statement.hpp"
#include "app/models/bank_template.hpp"
#include "app/models/bank_transaction.hpp"
#include "app/models/invoice.hpp"
#include "app/routes/ocr_config.hpp"
#include "app/routes/routes.hpp"
#include "app/services/bank/bank_importer.hpp"
#include "app/services/bank/bank_matcher.hpp"
#include "app/services/bank/imported_statements.hpp"
#include "app/services/bank/payment_links.hpp"
#include "app/services/import_page.hpp"
#include "app/services/import_slots.hpp"
#include "app/services/pdf/einvoice_intake.hpp"
#include "app/services/pdf/pdf_intake.hpp"
#include "app/services/settings_service.hpp"
#include "app/services/uploaded_file.hpp"
#include "app/util/text.hpp"
#include "app/web/context.hpp"

namespace fenra {

namespace {

constexpr const char* kUnsupported =
    "Unsupported file type. Invoices: .pdf, or an e-invoice in XML (.xml, .xsig). Bank statements: .xlsx, .xls, "
    ".csv, or a Norma 43, CAMT (.xml or .zip), OFX/QFX, MT940 or QIF file.";

// Where each bank statement of an upload goes; its answer takes the statement's place in the
// upload's result list. A statement is a spreadsheet import like any other, so it waits for a slot.
nlohmann::ordered_json bank_result(Session& session, const std::filesystem::path& upload_folder,
                                   const UploadedFile& file, std::optional<std::int64_t> template_id,
                                   TemplateHeadings headings, const std::string& confirmed_layout) {
  // The slot is a local on purpose: it lives until the return expression below has been evaluated,
  // so it is held for the whole import and given back on every way out, exceptions included.
  auto slot = spreadsheet_import_slots().acquire();
  if (!slot) {
    nlohmann::ordered_json r;
    r["filename"] = file.filename;
    r["type"] = "bank";
    r["status"] = "error";
    r["message"] = "Too many spreadsheet imports are running at once; please try again in a moment.";
    return r;
  }
  return _handle_single_bank_upload(session, upload_folder, file, template_id, headings, confirmed_layout);
}

// kInvoice: a PDF, or an e-invoice sent as XML; both go through invoice intake.
enum class UploadKind { kBank, kInvoice, kOtherXml, kOther };

// Tables by their name; the banks' own formats and e-invoices by their content, since banks and
// suppliers name them in every way (".n43", ".txt", ".aeb", ".sta", ".xsig", none at all).
UploadKind classify(const UploadedFile& file) {
  const std::string name = to_lower(file.filename);
  // The test is on the end of the name, so ".xls" does not cover ".xlsx" and both are listed. The
  // name was lowercased first, so "MARCH.CSV" matches too.
  for (const char* ext : {".xlsx", ".xls", ".csv"}) {
    if (name.ends_with(ext)) return UploadKind::kBank;
  }
  if (name.ends_with(".pdf")) return UploadKind::kInvoice;
  const std::string_view head = file.content.substr(0, kStatementHeadBytes);
  // An archive is looked into by the import, which says so when it holds no statement.
  if ((name.ends_with(".zip") && is_zip_head(head)) || statement_format_of_head(head)) return UploadKind::kBank;
  // Reached only when the statement formats did not claim the content. The order matters for XML:
  // a bank statement written in XML has to be recognised above, or it would be judged here as an
  // invoice or as some other XML.
  switch (classify_xml_upload(file.content)) {
    case XmlUpload::einvoice:
      return UploadKind::kInvoice;
    case XmlUpload::other_xml:
      return UploadKind::kOtherXml;
    case XmlUpload::not_xml:
      break;
  }
  return UploadKind::kOther;
}

// A multipart text field, or a query or form parameter of that name.
std::optional<std::string> form_field(const RequestContext& ctx, const std::string& name) {
  const auto part = ctx.req.files.find(name);
  // A part with a filename is an uploaded file, not a text field, so it is passed over and the
  // parameters are tried instead. A text part that is present but empty still counts, and yields
  // an empty string rather than nothing.
  if (part != ctx.req.files.end() && part->second.filename.empty()) return part->second.content;
  if (ctx.has_param(name)) return ctx.param(name);
  return std::nullopt;
}

// A missing field and one that holds no whole number give the same empty result. An upload with an
// unreadable template_id therefore goes on as if no template had been chosen.
std::optional<std::int64_t> whole_number_field(const RequestContext& ctx, const std::string& name) {
  const auto text = form_field(ctx, name);
  if (!text) return std::nullopt;
  const auto plain = plain_whole_number(trim(*text));
  if (!plain) return std::nullopt;
  return std::stoll(*plain);
}

// The user confirms a template whose headings differ from a statement's by sending its id again
// as "confirm_template"; a confirmation of another template, or of none, confirms nothing.
TemplateHeadings template_headings_of(const RequestContext& ctx, std::optional<std::int64_t> template_id) {
  const auto confirmed = whole_number_field(ctx, "confirm_template");
  // Two empty optionals compare equal, so template_id has to be tested first; without that, a
  // request with neither field would count as confirmed. With template_id 7, only confirm_template
  // 7 confirms; 8 or a missing field leaves must_match.
  return template_id && confirmed == template_id ? TemplateHeadings::confirmed : TemplateHeadings::must_match;
}

void index(RequestContext& ctx) {
  const ReconciliationCounts counts = bank_transactions::reconciliation_counts(ctx.db);
  nlohmann::json templates = nlohmann::json::array();
  for (const auto& t : bank_templates_by_name(ctx.db)) {
    // The detour through text turns the result of to_dict into the plain nlohmann::json that the
    // page context is made of. Plain json sorts its keys by name, so the page must not rely on
    // their order.
    templates.push_back(nlohmann::json::parse(t.to_dict().dump()));
  }
  const std::string folder = read_setting(ctx.db, "pdf_storage_folder").value_or("");
  std::error_code ec;
  // The error_code overload reports an unreachable path as false instead of throwing, so a
  // disconnected drive cannot stop the page from loading.
  const bool storage_ready = !folder.empty() && std::filesystem::is_directory(folder, ec);
  ctx.db.commit();

  nlohmann::json context = nlohmann::json::parse(counts_json(counts).dump());
  context["bank_templates"] = templates;
  context["storage_ready"] = storage_ready;
  // A folder that is set but gone (a drive not connected) is named, not called "not set".
  context["storage_missing"] = !storage_ready && !folder.empty() ? folder : "";
  context["page_script"] = "import.js";
  ctx.render("data_import/index.html", std::move(context), "Import & Bank");
}

// The results come back grouped, not in the order of the upload: bank statements first, then
// invoices, then refused files. For a.pdf, b.csv and an unrecognised c.bin the list reads b.csv,
// a.pdf, c.bin, so a caller has to match entries by filename and not by position.
void upload(RequestContext& ctx) {
  std::vector<UploadedFile> all;
  // The form sends each file under the same field name "files", so the whole range of equal keys
  // is needed; a plain find would give just one of them.
  const auto [first, last] = ctx.req.files.equal_range("files");
  // Names travel on as valid UTF-8 (bad bytes as U+FFFD): they reach JSON answers, logs and files.
  for (auto it = first; it != last; ++it) {
    all.push_back({to_utf8(to_code_points(it->second.filename)), it->second.content});
  }
  // A browser that submits the form with no file chosen still sends one part with an empty
  // filename, which is why an empty first name counts as no files at all.
  if (all.empty() || all.front().filename.empty()) {
    ctx.json_error("No files received.");
    return;
  }
  const auto template_id = whole_number_field(ctx, "template_id");
  const TemplateHeadings headings = template_headings_of(ctx, template_id);
  // The signature of a layout preview the user confirmed for this statement.
  const std::string confirmed_layout = form_field(ctx, "confirm_layout").value_or("");

  // These pointers, and those in the next list, point into `all`, which must not grow or shrink
  // from here on. Invoices are collected as values because the intake takes them as one list.
  std::vector<const UploadedFile*> banks;
  std::vector<std::pair<const UploadedFile*, std::string_view>> others;  // with the reason of the refusal
  std::vector<UploadedFile> pdfs;
  for (const auto& f : all) {
    switch (classify(f)) {
      case UploadKind::kBank:
        banks.push_back(&f);
        break;
      case UploadKind::kInvoice:
        pdfs.push_back(f);
        break;
      case UploadKind::kOtherXml:
        others.emplace_back(&f, kNotAnEInvoice);
        break;
      case UploadKind::kOther:
        others.emplace_back(&f, kUnsupported);
        break;
    }
  }

  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  // Each statement asks for its own slot and gets its own answer, so one that is turned away does
  // not stop the next. The template, the heading choice and the confirmed layout apply to every
  // statement in the request.
  for (const auto* f : banks) {
    results.push_back(bank_result(ctx.db, ctx.app.config.UPLOAD_FOLDER, *f, template_id, headings, confirmed_layout));
  }
  if (!pdfs.empty()) {
    // The mutex is the one held by the app, not one made for this request, so uploads running at
    // the same time share it.
    PdfIntakeContext intake{ctx.app.intake_mutex, {}, {}};
    intake.ocr = ocr_options(ctx.app.config);
    for (auto& r : _handle_pdf_uploads(ctx.db, intake, pdfs)) results.push_back(std::move(r));
  }
  for (const auto& [f, message] : others) {
    nlohmann::ordered_json r;
    r["filename"] = f->filename;
    r["status"] = "error";
    r["message"] = message;
    results.push_back(std::move(r));
  }
  // No error status is passed even when every file failed: success is reported per file, and the
  // caller has to read the status of each entry.
  ctx.json({{"results", results}});
}

void bank_stats(RequestContext& ctx) {
  const ReconciliationCounts counts = bank_transactions::reconciliation_counts(ctx.db);
  ctx.db.commit();
  ctx.json(counts_json(counts));
}

// ---- Reconciliation

// The body of a JSON post, or nothing when the answer (415 or 400) has been sent already.
std::optional<nlohmann::json> json_body(RequestContext& ctx) {
  const std::string header = ctx.req.get_header_value("Content-Type");
  // Parameters after the semicolon are cut off, so "Application/JSON; charset=utf-8" becomes
  // "application/json". Without a semicolon find returns npos and substr takes the whole header.
  // The view points into `header`, which is why the header is kept in a variable.
  const std::string type = to_lower(trim(std::string_view(header).substr(0, header.find(';'))));
  // Types with a +json suffix are accepted as well, such as "application/vnd.api+json". The 17 is
  // the 12 characters of "application/" plus the 5 of "+json", so a longer text must have at least
  // one character between the two; "application/+json" itself is refused.
  const bool is_json = type == "application/json" || (type.rfind("application/", 0) == 0 && type.size() > 17 &&
                                                      type.compare(type.size() - 5, 5, "+json") == 0);
  if (!is_json) {
    ctx.json_error("Expected a JSON body (Content-Type: application/json).", 415);
    return std::nullopt;
  }
  // With the last argument false the parser returns a discarded value on malformed input instead
  // of throwing, and the next line tests for that.
  nlohmann::json body = nlohmann::json::parse(ctx.req.body, nullptr, false);
  if (body.is_discarded()) {
    ctx.json_error("The body is not well-formed JSON.");
    return std::nullopt;
  }
  return body;
}

// Empty, zero, false and null count as not given, the way the page's fields do.
bool blank(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return true;
    case nlohmann::json::value_t::boolean:
      return !v.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return v.get<double>() == 0.0;
    case nlohmann::json::value_t::string:
      // Only the empty text is blank. The text "0" counts as given although the number 0 does not,
      // and a text of spaces passes here and is left for whole_id to judge.
      return v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return v.empty();
    default:
      return false;
  }
}

// A record id as a JSON number or as text holding a whole number; nothing for fractions, texts
// that are no whole number, values beyond 64 bits, true, lists and objects.
std::optional<std::int64_t> whole_id(const nlohmann::json& v) {
  // is_number_integer is true for unsigned values too, so they are excluded here and get their own
  // range check below. The parser stores non-negative whole numbers as unsigned, which makes that
  // the usual path for an id.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // 9223372036854775807 still fits; 9223372036854775808 would turn negative in the cast, so it
    // gives nothing.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^63 itself does not fit; every double below it in magnitude that is whole does.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9223372036854775808.0) {
      // Converting a double outside the target's range is undefined behaviour, so the cast must
      // stay behind the checks above. 12.0 becomes 12, while 12.5, infinity and NaN never get
      // here.
      return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
  }
  if (v.is_string()) {
    if (auto plain = plain_whole_number(trim(v.get<std::string>()))) return std::stoll(*plain);
  }
  return std::nullopt;
}

// Success and failure have the same body, so the page can show the message either way; the status,
// 200 or 400, tells them apart.
void answer(RequestContext& ctx, const MatchOutcome& outcome) {
  ctx.json({{"success", outcome.success}, {"message", outcome.message}}, outcome.success ? 200 : 400);
}

bool wants_json(const RequestContext& ctx) {
  return ctx.req.get_header_value("Accept").find("application/json") != std::string::npos;
}

// The run's report for the page: what it linked (with the invoices), what found nothing, and the
// movements left for the user.
nlohmann::ordered_json run_report(RequestContext& ctx, const MatchRunStats& stats, const std::string& message,
                                  const std::string& category) {
  using J = nlohmann::ordered_json;
  J linked = J::array();
  for (const RunLink& l : stats.linked) {
    J j = l.movement.to_json();
    j["score"] = l.score;
    j["basis"] = l.basis;
    // Reads the database once for each link, which is why the commit comes only after all the
    // lists have been built.
    j["invoices"] = linked_invoices_json(ctx.db, l.movement.txn_id);
    J others = J::array();
    for (const auto id : l.other_movements) others.push_back(id);
    j["other_txn_ids"] = std::move(others);
    linked.push_back(std::move(j));
  }
  J none = J::array();
  for (const GroupMovement& m : stats.no_candidates) none.push_back(m.to_json());
  J details = J::array();
  for (const MatchDetail& d : stats.details) details.push_back(d.to_json(false));
  ctx.db.commit();
  return J{{"auto_matched", stats.auto_matched},
           {"ambiguous", stats.ambiguous},
           {"no_candidate", stats.no_candidate},
           {"errors", stats.errors},
           {"details", std::move(details)},
           {"message", message},
           {"category", category},
           {"linked", std::move(linked)},
           {"no_candidates", std::move(none)}};
}

void run_match(RequestContext& ctx) {
  const MatchRunStats stats = run_matching(ctx.db);
  std::string category;
  std::string text;
  // A refused or failed run is told apart before any counter is used, so the totals are put into
  // words only for a run that completed.
  if (stats.refused) {
    category = "error";
    text = "Matching was not run: " + *stats.refused + ". Correct it on the Settings page.";
  } else if (stats.failed) {
    category = "error";
    text = "Matching failed, nothing was saved (" + *stats.failed + ").";
  } else {
    text = "Matching complete: " + std::to_string(stats.auto_matched) + " auto-matched, " +
           std::to_string(stats.ambiguous) + " need review, " + std::to_string(stats.no_candidate) + " no candidates";
    // The error part appears only when there is something to tell: 3 matched, 2 ambiguous, 1
    // without candidate and 1 error read "Matching complete: 3 auto-matched, 2 need review, 1 no
    // candidates, 1 errors." and are flagged as a warning.
    if (!stats.errors.empty()) text += ", " + std::to_string(stats.errors.size()) + " errors";
    text += ".";
    category = stats.errors.empty() ? "success" : "warning";
  }
  if (wants_json(ctx)) {
    // A refused or failed run is answered the same way, with no error status; a JSON client has to
    // look at `category`.
    ctx.json(run_report(ctx, stats, text, category));
    return;
  }
  ctx.flash(category, text);
  ctx.redirect("/import/");
}

void confirm_match_route(RequestContext& ctx) {
  const auto body = json_body(ctx);
  if (!body) return;
  // The blank test comes before the object test, so null, {} and [] are reported as no body, while
  // [5] is told that an object is needed.
  if (blank(*body)) return ctx.json_error("No JSON body.");
  if (!body->is_object()) return ctx.json_error("The JSON body must be an object.");
  const auto txn = body->find("txn_id");
  const auto invoice = body->find("invoice_id");
  // The order of the tests matters: both iterators are compared with end() before either is
  // dereferenced. An id of 0 is blank and is reported as missing, not as a wrong number.
  if (txn == body->end() || invoice == body->end() || blank(*txn) || blank(*invoice)) {
    return ctx.json_error("txn_id and invoice_id required.");
  }
  const auto txn_id = whole_id(*txn);
  if (!txn_id) return ctx.json_error("txn_id must be a whole number.");
  const auto invoice_id = whole_id(*invoice);
  if (!invoice_id) return ctx.json_error("invoice_id must be a whole number.");
  answer(ctx, confirm_match(ctx.db, *txn_id, *invoice_id));
}

void dismiss_txn_route(RequestContext& ctx) {
  const auto body = json_body(ctx);
  if (!body) return;
  if (!blank(*body) && !body->is_object()) return ctx.json_error("The JSON body must be an object.");
  // A blank body is let through as far as here and treated as an object without the field, so {}
  // is answered with "txn_id required." and not with a complaint about its type.
  const auto txn = blank(*body) ? body->end() : body->find("txn_id");
  if (txn == body->end() || blank(*txn)) return ctx.json_error("txn_id required.");
  const auto txn_id = whole_id(*txn);
  if (!txn_id) return ctx.json_error("txn_id must be a whole number.");
  answer(ctx, dismiss_transaction(ctx.db, *txn_id));
}

void ambiguous_list(RequestContext& ctx) {
  const AmbiguousList list = get_ambiguous_transactions(ctx.db);
  // The list is already in memory, so the commit can come before the error test and serves both
  // ways out.
  ctx.db.commit();
  if (list.error) {
    // A stored setting the search cannot use: the user can correct it, so the page says how.
    return ctx.json_error("The ambiguous movements cannot be listed: " + *list.error +
                          ". Correct it on the Settings page.");
  }
  nlohmann::ordered_json transactions = nlohmann::ordered_json::array();
  for (const auto& entry : list.transactions) transactions.push_back(entry.to_json(true));
  ctx.json({{"transactions", std::move(transactions)}});
}

// The editor's view of an invoice's payment: the movement linked to it, if any, and every payment
// with the part of the invoice it settles.
void invoice_payment(RequestContext& ctx) {
  std::int64_t id = 0;
  const std::string digits = ctx.req.matches[1].str();
  // The route lets only digits through, but as many as the caller likes. from_chars reports a
  // number too large for 64 bits through `ec` instead of throwing, and such an id ends as not
  // found, like one that no invoice has.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  const auto invoice = ec == std::errc() ? invoices::get(ctx.db, id) : std::nullopt;
  if (!invoice) return ctx.not_found();
  nlohmann::ordered_json payment = payment_link_json(ctx.db, *invoice);
  nlohmann::ordered_json parts = invoice_payments_json(ctx.db, *invoice);
  ctx.db.commit();
  nlohmann::ordered_json out{
      {"invoice_id", invoice->id},
      {"reconciliation_status", invoice->reconciliation_status ? *invoice->reconciliation_status : ""},
      {"payment", std::move(payment)}};
  // The payment parts are laid flat beside the fields above rather than nested. A key of the same
  // name would replace the earlier value.
  for (auto& [key, value] : parts.items()) out[key] = std::move(value);
  ctx.json(out);
}

// The ids of a link: a list under `plural`, or one id under `singular`.
std::optional<std::vector<std::int64_t>> id_list(const nlohmann::json& body, const char* plural, const char* singular) {
  std::vector<std::int64_t> out;
  if (const auto many = body.find(plural); many != body.end() && !many->is_null()) {
    if (!many->is_array()) return std::nullopt;
    for (const auto& v : *many) {
      const auto id = whole_id(v);
      if (!id) return std::nullopt;
      out.push_back(*id);
    }
  }
  if (const auto one = body.find(singular); one != body.end() && !blank(*one)) {
    const auto id = whole_id(*one);
    if (!id) return std::nullopt;
    out.push_back(*id);
  }
  return out;
}

void link_route(RequestContext& ctx) {
  const auto body = json_body(ctx);
  if (!body) return;
  if (!body->is_object() || body->empty()) return ctx.json_error("No JSON body.");
  const auto txns = id_list(*body, "txn_ids", "txn_id");
  const auto invoices = id_list(*body, "invoice_ids", "invoice_id");
  if (!txns || !invoices) return ctx.json_error("txn_ids and invoice_ids must be whole numbers.");
  if (txns->empty() || invoices->empty()) return ctx.json_error("txn_ids and invoice_ids required.");
  LinkRequest request{*txns, *invoices, std::nullopt, std::nullopt};
  // The blank helper is not used here because false is a real choice. A missing or null `settle`
  // leaves the request's field empty, so link_payments can tell "not said" from "no".
  if (const auto settle = body->find("settle"); settle != body->end() && !settle->is_null()) {
    if (!settle->is_boolean()) return ctx.json_error("settle must be true or false.");
    request.settle = settle->get<bool>();
  }
  const MatchOutcome outcome = link_payments(ctx.db, request);
  nlohmann::ordered_json j{{"success", outcome.success}, {"message", outcome.message}};
  // The ids are repeated in the answer only after a successful link, in the order id_list
  // collected them.
  if (outcome.success) {
    j["txn_ids"] = *txns;
    j["invoice_ids"] = *invoices;
  }
  ctx.json(j, outcome.success ? 200 : 400);
}

// A body with a movement id, for undo and restore.
std::optional<std::int64_t> txn_of(RequestContext& ctx) {
  const auto body = json_body(ctx);
  if (!body) return std::nullopt;
  const auto txn = body->is_object() ? body->find("txn_id") : body->end();
  if (txn == body->end() || blank(*txn)) {
    ctx.json_error("txn_id required.");
    return std::nullopt;
  }
  const auto id = whole_id(*txn);
  if (!id) ctx.json_error("txn_id must be a whole number.");
  return id;
}

void unlink_route(RequestContext& ctx) {
  if (const auto id = txn_of(ctx)) answer(ctx, unlink_payment(ctx.db, *id));
}

void restore_route(RequestContext& ctx) {
  if (const auto id = txn_of(ctx)) answer(ctx, restore_transaction(ctx.db, *id));
}

// Never fails the request: a missing or unreadable limit, or one longer than four characters,
// becomes 50. So 200 stays 200 and 9999 stays 9999, but 10000 falls back to 50. The length test
// also keeps stoi within the range of int.
int limit_param(const RequestContext& ctx) {
  if (!ctx.has_param("limit")) return 50;
  const auto plain = plain_whole_number(trim(ctx.param("limit")));
  if (!plain || plain->size() > 4) return 50;
  return std::stoi(*plain);
}

void open_invoices(RequestContext& ctx) {
  std::optional<std::int64_t> txn;
  if (ctx.has_param("txn_id")) {
    // Fewer than 19 characters always fit, as the largest 64-bit value has 19 digits, so stoll
    // cannot overflow. An id that fails the test is dropped without an error and the invoices are
    // listed without a movement.
    if (auto plain = plain_whole_number(trim(ctx.param("txn_id"))); plain && plain->size() < 19) {
      txn = std::stoll(*plain);
    }
  }
  auto j = open_invoices_json(ctx.db, ctx.has_param("q") ? ctx.param("q") : "", txn, limit_param(ctx));
  ctx.db.commit();
  ctx.json(j);
}

void open_movements(RequestContext& ctx) {
  std::int64_t invoice = 0;
  if (ctx.has_param("invoice_id")) {
    if (auto plain = plain_whole_number(trim(ctx.param("invoice_id"))); plain && plain->size() < 19) {
      invoice = std::stoll(*plain);
    }
  }
  // Zero stands for no invoice, so a missing id, an unreadable one, one that is too long and a
  // literal 0 all get the same answer. Unlike txn_id in open_invoices, this id is required.
  if (invoice == 0) return ctx.json_error("invoice_id required.");
  auto j = open_movements_json(ctx.db, invoice, ctx.has_param("q") ? ctx.param("q") : "", limit_param(ctx));
  ctx.db.commit();
  ctx.json(j);
}

void dismissed_list(RequestContext& ctx) {
  auto j = dismissed_json(ctx.db);
  ctx.db.commit();
  ctx.json(j);
}

// ---- Imported statements

void statements(RequestContext& ctx) {
  ctx.json(list_imported_statements(ctx.db));
}

void delete_statement(RequestContext& ctx) {
  const auto body = json_body(ctx);
  if (!body) return;
  const auto name = body->is_object() ? body->find("import_batch") : body->end();
  // The type is checked before get_ref, which throws on anything but a string. An empty name is
  // refused here, so the deletion is never started without a named statement.
  if (name == body->end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return ctx.json_error("import_batch required: the name of the statement to delete.");
  }
  const StatementDeletion done = delete_imported_statement(ctx.db, name->get<std::string>());
  // The outcome decides the status: 200 with the number deleted, 404 for a name that was not
  // found, and 409 when the deletion was refused. The message comes from the service in each case.
  switch (done.outcome) {
    case StatementDeletion::Outcome::deleted:
      return ctx.json({{"ok", true}, {"deleted", done.deleted}, {"message", done.message}});
    case StatementDeletion::Outcome::not_found:
      return ctx.json_error(done.message, 404);
    case StatementDeletion::Outcome::refused:
      return ctx.json_error(done.message, 409);
  }
}

}  // namespace

// The handlers have internal linkage, so this table is what makes them reachable from outside. The
// capture group in the invoice route is what invoice_payment reads as matches[1]; changing the
// pattern means changing that handler too.
void register_data_import(App& app) {
  // clang-format off
  add_routes(app, {
      // Import page and uploads.
      {"GET",  "/import/",                         "data_import.index",               index},
      {"POST", "/import/upload",                   "data_import.upload",              upload},
      {"GET",  "/import/bank-stats",               "data_import.bank_stats",          bank_stats},
      {"GET",  "/import/statements",               "data_import.statements",          statements},
      {"POST", "/import/statements/delete",        "data_import.delete_statement",    delete_statement},

      // Reconciliation.
      {"POST", "/import/match",                    "data_import.run_match",           run_match},
      {"POST", "/import/match/confirm",            "data_import.confirm_match_route", confirm_match_route},
      {"POST", "/import/match/dismiss",            "data_import.dismiss_txn_route",   dismiss_txn_route},
      {"GET",  "/import/match/ambiguous",          "data_import.ambiguous_list",      ambiguous_list},
      {"GET",  R"(/import/match/invoice/(\d+))",   "data_import.invoice_payment",     invoice_payment},
      {"POST", "/import/match/link",               "data_import.link",                link_route},
      {"POST", "/import/match/unlink",             "data_import.unlink",              unlink_route},
      {"POST", "/import/match/restore",            "data_import.restore",             restore_route},
      {"GET",  "/import/match/open-invoices",      "data_import.open_invoices",       open_invoices},
      {"GET",  "/import/match/open-movements",     "data_import.open_movements",      open_movements},
      {"GET",  "/import/match/dismissed",          "data_import.dismissed",           dismissed_list},
  });
  // clang-format on
}

}  // namespace fenra
