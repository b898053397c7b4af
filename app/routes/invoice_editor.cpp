/*
 * Turns HTTP requests about one stored invoice into database work and an answer: the editor page,
 * the stored file, an e-invoice view, or JSON for the page's script. The handlers share no state
 * of their own; what they need comes in through the request context, with its database,
 * configuration and templates. Control runs the same way in most of them: look up the invoice,
 * check the body, call a service that does the real work, commit, then answer. The anonymous
 * helpers shape values for the templates, where null or false closes a section. Handlers that
 * change the invoice work out the missing fields after the change, so the page can update its
 * marks without loading again.
 */
#include "app/routes/invoice_editor.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <fstream>
#include <iterator>

#include "app/app.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/models/invoice.hpp"
#include "app/routes/ocr_config.hpp"
#include "app/routes/review.hpp"
#include "app/services/bank/bank_matcher.hpp"
#include "app/services/bank/payment_links.hpp"
#include "app/services/pdf/company_rules.hpp"
#include "app/services/pdf/einvoice_intake.hpp"
#include "app/services/pdf/invoice_pdf.hpp"
#include "app/services/pdf/invoice_qr.hpp"
#include "app/services/pdf/pdf_intake.hpp"
#include "app/services/pdf/qr_reader.hpp"
#include "app/services/pdf/region_ocr.hpp"
#include "app/services/register/invoice_delete.hpp"
#include "app/services/register/invoice_edit.hpp"
#include "app/services/settings_service.hpp"
#include "app/util/log.hpp"
#include "app/util/text.hpp"
#include "app/web/context.hpp"
#include "app/web/format.hpp"

namespace fenra::invoice_editor {

namespace {

using J = nlohmann::ordered_json;

// Yields an empty array, not null, when nothing is missing, so the script can loop over the answer
// without a check.
J missing_json(const Invoice& inv) {
  J out = J::array();
  for (const auto& m : inv.missing_fields()) out.push_back(J{{"field", m.field}, {"label", m.label}});
  return out;
}

// The invoice of the path, or nothing after answering 404: every route looks it up first.
std::optional<Invoice> invoice_or_404(RequestContext& ctx) {
  // An id too long for a whole number names no record either.
  const std::string digits = ctx.req.matches[1].str();
  std::optional<Invoice> inv;
  // Eighteen digits always fit: 999,999,999,999,999,999 is below the 64-bit limit of about
  // 9.22e18, so stoll cannot throw for range. With 19 digits or more `inv` stays empty and the
  // request ends as a 404.
  if (digits.size() <= 18) inv = invoices::get(ctx.db, std::stoll(digits));
  if (!inv) ctx.not_found();
  return inv;
}

// The standard not-found page, saying what was not found.
void not_found_because(RequestContext& ctx, const std::string& description) {
  // Starts from the shared template values because the page is rendered directly here, not through
  // ctx.render; `description` is added on top of them.
  nlohmann::json context = ctx.app.config.template_values();
  context["description"] = description;
  ctx.res.status = 404;
  ctx.res.set_content(ctx.app.templates.render("404.html", context), "text/html; charset=utf-8");
}

// The body as JSON when it was sent as JSON (application/json or application/<x>+json) and
// parses; nothing otherwise.
std::optional<J> json_body(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  // Parameters after the semicolon are cut off: "Application/JSON; charset=utf-8" becomes
  // "application/json". Without a semicolon find gives npos, and substr keeps the whole text.
  type = to_lower(trim(type.substr(0, type.find(';'))));
  // "application/merge-patch+json" passes through the second test, "text/json" passes neither. The
  // size check keeps the position given to compare from wrapping below zero.
  const bool is_json = type == "application/json" || (type.rfind("application/", 0) == 0 && type.size() > 5 &&
                                                      type.compare(type.size() - 5, 5, "+json") == 0);
  if (!is_json || req.body.empty()) return std::nullopt;
  // With exceptions off, malformed text comes back as a discarded value, so callers see bad JSON
  // and a missing body as the same empty result.
  J parsed = J::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// The common shape of a refused request: `ok` false with a readable `error`. The caller picks the
// status, and has to return afterwards, since this only fills in the response.
void answer_failure(RequestContext& ctx, const std::string& error, int status) {
  ctx.json(J{{"ok", false}, {"error", error}}, status);
}

// Whether the invoice's file is an e-invoice XML rather than a PDF.
bool has_einvoice_file(const Invoice& inv) {
  // Decides by the file name alone and opens nothing, so it can answer true for a file that is
  // gone from disk or does not parse.
  return inv.pdf_filename && is_einvoice_file_name(*inv.pdf_filename);
}

// Text for a template section: null when empty, since an empty text still opens a section.
nlohmann::json shown(const std::string& text) {
  return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

// The name is passed as it is, even when empty; the other three become null when empty, so their
// sections are left out.
nlohmann::json party_json(const EInvoiceParty& p) {
  return {{"name", p.name},
          {"vat_number", shown(p.vat_number)},
          {"tax_number", shown(p.tax_number)},
          {"address", shown(p.address)}};
}

// What the e-invoice view shows: every text as the document states it (the template escapes it),
// amounts as the register shows them, with the document's currency.
nlohmann::json einvoice_view_json(const EInvoice& e, const std::string& file_name) {
  // A document that states no currency counts as EUR, which also makes `foreign_currency` false
  // below.
  const std::string currency = e.currency.empty() ? std::string("EUR") : e.currency;
  auto money = [&currency](const std::optional<Money>& m) {
    return m ? display_money(m, false) + " " + currency : std::string();
  };
  nlohmann::json lines = nlohmann::json::array();
  for (const auto& l : e.lines) {
    lines.push_back({{"description", l.description},
                     {"quantity", l.quantity},
                     {"unit_price", l.unit_price},
                     {"amount", l.amount ? display_money(l.amount, false) : std::string()}});
  }
  nlohmann::json totals = nlohmann::json::array();
  // Holds pointers to the optional amounts, so they are not copied into the list. The order here
  // is the order of the rows on the page.
  for (const auto& [label, value] : {std::pair<const char*, const std::optional<Money>*>{"Net total", &e.net_total},
                                     {"Tax", &e.tax_total},
                                     {"Tax withheld", &e.withheld},
                                     {"Total", &e.grand_total},
                                     {"Amount due", &e.amount_due}}) {
    // A total the document does not state gets no row, while a stated zero does. `grand` is true
    // for the "Total" row alone and is tied to that label's text, so renaming the label means
    // changing this comparison too.
    if (*value) totals.push_back({{"label", label}, {"amount", money(*value)}, {"grand", std::string(label) == "Total"}});
  }
  // Lines counted in the document but not held in `lines`: 250 counted and 200 held gives 50. The
  // comparison comes first because these sizes are unsigned and a negative difference would wrap
  // to a huge number.
  const std::size_t hidden = e.line_count > e.lines.size() ? e.line_count - e.lines.size() : 0;
  return {
      {"file_name", file_name},
      {"format", std::string(einvoice_syntax_name(e.syntax)) + (e.version.empty() ? "" : " " + e.version)},
      {"kind", e.credit_note ? "Credit note" : "Invoice"},
      {"credit_note", e.credit_note},
      {"number", e.number},
      {"type_code", e.type_code},
      {"issue_date", shown(display_date(e.issue_date))},
      {"due_date", shown(display_date(e.due_date))},
      {"currency", currency},
      {"foreign_currency", currency != "EUR"},
      {"seller", party_json(e.seller)},
      {"buyer", party_json(e.buyer)},
      {"lines", lines},
      {"has_lines", !lines.empty()},
      {"hidden_lines", shown(hidden > 0 ? std::to_string(hidden) : std::string())},
      {"totals", totals},
      {"more_invoices", shown(e.invoice_count > 1 ? std::to_string(e.invoice_count - 1) : std::string())},
  };
}

// Formats by the type the field holds, not by its declared kind. An unset field, or a value that
// is not text, a date or an amount, gives an empty text.
std::string display_value(const Invoice& inv, const EditableField& f) {
  const auto v = inv.get_field(f.name);
  if (!v) return {};
  if (const auto* s = std::get_if<std::string>(&*v)) return *s;
  if (const auto* d = std::get_if<Date>(&*v)) return display_date(*d);
  if (const auto* m = std::get_if<Money>(&*v)) return display_money(*m, false);
  return {};
}

}  // namespace

namespace {

// What pays the invoice, as the page shows it before its script lists the payments itself: every
// movement with its part, how far the invoice is paid, and whether the link validated it; false
// when nothing pays it. `amount_text` and `bank_date` name the first payment for the question
// before a deletion.
nlohmann::json paid_json(const nlohmann::ordered_json& payment, const nlohmann::ordered_json& parts,
                         bool matched) {
  // The conditional makes a temporary array in either case; the const reference keeps it alive to
  // the end of the function, which `first` below relies on.
  const auto& payments = parts.contains("payments") ? parts["payments"] : nlohmann::ordered_json::array();
  // Both have to be empty before the answer is "not paid": a payment without a list still counts,
  // and is then described through `first`.
  if (payment.is_null() && payments.empty()) return false;
  const auto money_of = [](const nlohmann::ordered_json& j, const char* key) {
    // An absent key or a value that is not text gives no amount, so one incomplete payment does
    // not stop the page.
    return j.contains(key) && j[key].is_string() ? Money::parse(j[key].get<std::string>()) : std::nullopt;
  };
  // The day as the user writes dates; null (no section) when there is none.
  const auto shown_day = [](const nlohmann::ordered_json& j) {
    const auto it = j.find("bank_date");
    const auto day = it != j.end() && it->is_string() ? Date::from_iso(it->get<std::string>()) : std::nullopt;
    return day ? nlohmann::json(display_date(day)) : nlohmann::json(nullptr);
  };
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : payments) {
    const auto amount = money_of(p, "amount");
    const auto part = money_of(p, "allocated");
    // Payments arrive as ordered JSON while template values are plain JSON. Going through text
    // converts the type and keeps the payment's own keys beside the ones added below.
    nlohmann::json item = nlohmann::json::parse(p.dump());
    item["amount_text"] = display_money(amount);
    item["bank_date"] = shown_day(p);
    item["how"] = p.value("match_status", "") == "auto" ? "linked automatically" : "linked by you";
    // The part for this invoice, when the movement pays others too. The templates take an empty
    // text as something to show: what is not there is false.
    if (part && amount && part->cents() != amount->cents()) {
      // Compared in whole cents, so the test is exact: a movement of 500.00 with 200.00 allocated
      // here shows the 200.00 part, one allocated in full shows none.
      item["part_text"] = display_money(part) + " of it for this invoice";
    } else {
      item["part_text"] = false;
    }
    // The type is tested before reading because the library's value() throws when the key is
    // present but holds null.
    const std::string basis = p.contains("basis") && p["basis"].is_string() ? p["basis"].get<std::string>() : "";
    // "total" is treated like no basis at all: only a basis other than the total is shown.
    if (basis.empty() || basis == "total") {
      item["basis_text"] = false;
    } else {
      item["basis_text"] = basis;
    }
    list.push_back(std::move(item));
  }
  // The single payment is the fallback for an empty list; otherwise the first listed movement
  // supplies the amount and day.
  const nlohmann::ordered_json& first = payments.empty() ? payment : payments.front();
  nlohmann::json paid = nlohmann::json::object();
  paid["amount_text"] = display_money(money_of(first, "amount"));
  paid["bank_date"] = shown_day(first);
  paid["payments"] = std::move(list);
  const auto allocated = money_of(parts, "allocated");
  const auto open = money_of(parts, "open_amount");
  std::string partial;
  // Shown only while something is still open and the link is not marked as matched. With 200.00
  // allocated and 300.00 open the text reads as 200.00 of 500.00, 300.00 open; the 500.00 is the
  // sum of the two parts, not the invoice's own total.
  if (!matched && allocated && open && open->cents() > 0) {
    partial = display_money(allocated) + " of " +
              display_money(Money::from_cents(allocated->cents() + open->cents())) + ", " + display_money(open) + " open";
  }
  if (partial.empty()) {
    paid["partial"] = false;
  } else {
    paid["partial"] = partial;
  }
  paid["validated_by_payment"] = parts.value("validated_by_payment", false);
  return paid;
}

}  // namespace

// Gathers the payments, the extraction notes, the form fields and the list position into one
// template context. The payment data is fetched up front, the walk near the end, and each is
// followed by its own commit, so rendering starts after the database work is done.
void editor(RequestContext& ctx) {
  const auto inv = invoice_or_404(ctx);
  if (!inv) return;
  const nlohmann::ordered_json payment = payment_link_json(ctx.db, *inv);
  const nlohmann::ordered_json parts = invoice_payments_json(ctx.db, *inv);
  ctx.db.commit();

  // These defaults are what the page gets when the invoice has no notes that can be read: nothing
  // to review, no duplicate, no sources.
  std::vector<std::string> review;
  bool ocr = false;
  J sources = J::object();
  // False closes the template section; when there is something to tell, an object takes its place
  // and the template reads its members.
  nlohmann::json not_read = false;
  nlohmann::json duplicate = false;
  bool pdf_missing = false;
  std::string currency;
  bool credit_note = false;
  if (const auto notes = read_notes(inv->extraction_notes)) {
    // The notes are loose JSON, so each value's type is checked before it is taken; a value of the
    // wrong type is ignored and the default stays.
    if (auto it = notes->find("currency"); it != notes->end() && it->is_string()) currency = it->get<std::string>();
    if (auto it = notes->find("credit_note"); it != notes->end() && it->is_boolean()) credit_note = it->get<bool>();
    review = low_confidence_fields(*notes).value_or(std::vector<std::string>{});
    ocr = ocr_used(*notes);
    if (const auto reason = not_read_reason(*notes)) not_read = {{"reason", *reason}};
    pdf_missing = file_missing(*notes);
    if (const auto d = duplicate_of(*notes)) {
      duplicate = {{"id", d->id}, {"pdf_number", d->pdf_number ? std::to_string(*d->pdf_number) : ""}};
    }
    if (auto it = notes->find("field_sources"); it != notes->end() && it->is_object()) sources = *it;
  }
  auto source_of = [&sources](const std::string& name) {
    const auto it = sources.find(name);
    // A field without a recorded source, or with one that is not text, gives an empty text.
    return it != sources.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto missing = inv->missing_fields();
  auto is_missing = [&missing](const std::string& name) {
    return std::any_of(missing.begin(), missing.end(), [&name](const MissingField& m) { return m.field == name; });
  };

  nlohmann::json fields = nlohmann::json::array();
  for (const auto& f : editable_fields()) {
    // Flags have no place in this list: the code below knows only dates, amounts and text, and
    // would show one as an empty text field.
    if (f.kind == EditKind::kFlag) continue;
    const std::string name = f.name;
    const bool missing_here = is_missing(name);
    const bool on_review = std::find(review.begin(), review.end(), name) != review.end();
    // The marks shown beside the label are part of what a screen reader says of the field.
    std::string described_by = missing_here ? "missing-" + name : "";
    // The ids are separated by a space, as aria-describedby expects: a field with both marks gives
    // "missing-vat_number review-vat_number", one with only the second gives "review-vat_number".
    if (on_review) described_by += (described_by.empty() ? "review-" : " review-") + name;
    fields.push_back({
        {"name", name},
        {"label", f.label},
        {"value", display_value(*inv, f)},
        {"kind", f.kind == EditKind::kDate     ? "date"
                 : f.kind == EditKind::kAmount ? "amount"
                                               : "text"},
        {"multiline", name == "payment_detail"},
        // Long texts and the total take a whole row; the rest pair up in register order.
        {"wide",
         name == "project_name" || name == "total_amount" || name == "payment_detail" || name == "expense_type"},
        {"numeric", f.kind == EditKind::kAmount},
        {"placeholder", f.kind == EditKind::kDate ? std::string(date_pattern(current_formats().date)) : ""},
        {"missing", missing_here},
        {"review", on_review},
        {"described_by", shown(described_by)},
        {"source", source_of(name)},
    });
  }
  const std::string pdf_number = inv->pdf_number ? std::to_string(*inv->pdf_number) : "";
  const std::string company = trim(inv->company_name.value_or(""));
  // `has_pdf` and `has_einvoice` exclude each other, so an XML file is not offered as a PDF.
  // `review_json` is already serialized text, meant for the script rather than for a template
  // section.
  nlohmann::json context = {
      {"invoice_id", inv->id},
      {"pdf_number", pdf_number},
      {"heading", company.empty() ? std::string("Untitled invoice") : company},
      {"fields", fields},
      {"validated", inv->validated.value_or(false)},
      {"source", inv->extraction_source.value_or("")},
      {"source_label", display_source(inv->extraction_source.value_or(""))},
      {"has_pdf", inv->pdf_filename && !inv->pdf_filename->empty() && !has_einvoice_file(*inv)},
      {"has_einvoice", has_einvoice_file(*inv)},
      {"currency", shown(currency)},
      {"credit_note", credit_note},
      {"pdf_filename", inv->pdf_filename.value_or("")},
      {"ocr_used", ocr},
      {"review_json", nlohmann::json(review).dump()},
      {"paid", paid_json(payment, parts, inv->reconciliation_status.value_or("") == "matched")},
      {"not_read", not_read},
      {"pdf_missing", pdf_missing},
      {"duplicate", duplicate},
      {"page_script", "editor.js"},
  };
  // The list the editor was opened from, walked with previous and next.
  if (const auto walk = review::walk_from(ctx.db, ctx.param("from"), *inv)) {
    // The walk is given twice, as an object for the template's sections and as serialized text for
    // the script. When `from` leads to no list, the section is closed with false.
    context["walk"] = review::walk_json(*walk);
    context["walk_json"] = context["walk"].dump();
  } else {
    context["walk"] = false;
  }
  ctx.db.commit();
  ctx.render("invoices/editor.html", std::move(context), pdf_number.empty() ? "Invoice" : "Invoice " + pdf_number);
}

void get_invoice(RequestContext& ctx) {
  const auto inv = invoice_or_404(ctx);
  if (!inv) return;
  ctx.db.commit();
  // The stored columns form the base of the answer; `missing_fields` and `notes` are added to it,
  // and would replace columns of the same name.
  J body = inv->to_dict();
  body["missing_fields"] = missing_json(*inv);
  // What the reading found beyond the register's columns: field sources, the review list,
  // warnings, the due date, the currency.
  const bool has_notes = inv->extraction_notes && !trim(*inv->extraction_notes).empty();
  const auto notes = has_notes ? read_notes(inv->extraction_notes) : std::nullopt;
  // The key is always present: null stands for no notes, blank notes, or notes that are not an
  // object.
  body["notes"] = notes && notes->is_object() ? J(*notes) : J(nullptr);
  ctx.json(body);
}

// Applies the sent fields to the invoice and answers which ones were updated. A body problem ends
// with 400 before any edit is tried.
void update_invoice(RequestContext& ctx) {
  auto inv = invoice_or_404(ctx);
  if (!inv) return;
  const auto body = json_body(ctx.req);
  if (!body || is_empty_json(*body)) {
    answer_failure(ctx, "No JSON body", 400);
    return;
  }
  if (!body->is_object()) {
    // Names what was sent instead, with the right article: "not an array", "not a string".
    answer_failure(ctx,
                   std::string("The JSON body must be an object of field names and values, not ") +
                       (body->is_array() ? "an array" : std::string("a ") + body->type_name()),
                   400);
    return;
  }
  const EditResult result = apply_invoice_edits(ctx.db, *inv, *body);
  // Only kOk goes on to the code below. A wrong type is logged and answered with 500, a value out
  // of range with 400 and no log entry.
  switch (result.status) {
    case EditStatus::kOk:
      break;
    case EditStatus::kWrongType:
      logger("invoices")->error("PATCH {}: {}", ctx.req.path, result.error);
      answer_failure(ctx, result.error, 500);
      return;
    case EditStatus::kOutOfRange:
      answer_failure(ctx, result.error, 400);
      return;
  }
  // A corrected company is remembered for the supplier's later invoices.
  if (std::find(result.updated.begin(), result.updated.end(), "company_name") != result.updated.end() &&
      inv->company_name && inv->vat_number) {
    // The rule needs both the VAT number and the name, so an invoice lacking either teaches
    // nothing. It is stored after the edit was applied, hence the commit of its own.
    company_rules::remember(ctx.db, *inv->vat_number, *inv->company_name);
    ctx.db.commit();
  }
  ctx.json(J{{"ok", true}, {"updated", result.updated}, {"missing_fields", missing_json(*inv)}});
}

// Validates the invoice as checked by the user (its review list goes with it), the editor's
// "Validated" and its "validate and next". Answers the missing fields and the inbox's new count.
void validate(RequestContext& ctx) {
  auto inv = invoice_or_404(ctx);
  if (!inv) return;
  confirm_invoice(ctx.db, *inv);
  // Counted after the confirmation and before the commit, so the number already reflects this
  // invoice's new state.
  const std::int64_t waiting = review_queue::count(ctx.db);
  ctx.db.commit();
  ctx.json(J{{"ok", true},
             {"missing_fields", missing_json(*inv)},
             {"review_count", waiting},
             {"review_count_text", display_count(waiting)}});
}

// Where the invoice stands in the list `from` names (see review::walk_from): 400 when `from` names
// no list.
void neighbours(RequestContext& ctx) {
  const auto inv = invoice_or_404(ctx);
  if (!inv) return;
  const auto walk = review::walk_from(ctx.db, ctx.param("from"), *inv);
  const std::int64_t waiting = review_queue::count(ctx.db);
  ctx.db.commit();
  // Checked after the commit, so the refusal also leaves no database work pending.
  if (!walk) {
    answer_failure(ctx, "from must be the address of the review inbox or of a dashboard list", 400);
    return;
  }
  // Parsed back from text to get an ordered object that the two keys below can be added to.
  J body = J::parse(review::walk_json(*walk).dump());
  body["ok"] = true;
  body["review_count"] = waiting;
  ctx.json(body);
}

void serve_pdf(RequestContext& ctx) {
  const auto inv = invoice_or_404(ctx);
  if (!inv) return;
  // Locating can end in three ways: no file name on the invoice, a name without a file, or a path.
  // The first gets its own 404 text; the second shares one with a file that cannot be opened or
  // measured.
  const PdfLookup found = locate_invoice_pdf(ctx.db, *inv, ocr_options(ctx.app.config));
  if (found.status == PdfLookupStatus::kNoFilename) {
    not_found_because(ctx, "No PDF linked to this invoice");
    return;
  }
  // Sent from the open file in pieces of its known size, not copied whole into memory first.
  std::shared_ptr<std::FILE> file;
  std::uintmax_t size = 0;
  if (found.status == PdfLookupStatus::kFound) {
    // A shared_ptr given a deleter runs it even for a null pointer, so the check is needed when
    // fopen fails: fclose must not be given null.
    file.reset(std::fopen(found.path.c_str(), "rb"), [](std::FILE* f) {
      if (f) std::fclose(f);
    });
    std::error_code ec;
    size = std::filesystem::file_size(found.path, ec);
    // The answer needs a known length, so a file whose size cannot be read is dropped and treated
    // as not found.
    if (ec) file.reset();
  }
  if (!file) {
    not_found_because(ctx, "PDF file not found on disk");
    return;
  }
  const std::string name = found.path.filename().string();
  // The `filename*` form carries a percent-encoded UTF-8 name, so spaces and accented letters
  // survive in the header. "inline" lets the browser show the file instead of saving it.
  ctx.res.set_header("Content-Disposition", "inline; filename*=UTF-8''" + url_encode(name));
  // A scan's first request may turn it into a searchable copy; never show a stale one.
  ctx.res.set_header("Cache-Control", "no-cache");
  ctx.res.set_content_provider(
      static_cast<std::size_t>(size), has_einvoice_file(*inv) ? "application/xml" : "application/pdf",
      [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        char buf[64 * 1024];
        // Seeks on each call because the server asks for a piece by its offset, which need not
        // follow the previous one when a client requests ranges.
        if (std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0) return false;
        while (length > 0) {
          // Reads at most one buffer at a time and never past the requested length: 150,000 bytes
          // go out as 65,536, 65,536 and 18,928.
          const std::size_t got = std::fread(buf, 1, std::min(length, sizeof buf), file.get());
          // A file cut short while it is sent ends the answer instead of padding it.
          if (got == 0) return false;
          // A failed write means the client no longer takes data; returning false stops the
          // transfer.
          if (!sink.write(buf, got)) return false;
          length -= got;
        }
        return true;
      });
}

// Reads the text in a boxed part of the page and only returns it: nothing is stored on the invoice
// here. The commit comes before the OCR because no database work follows it.
void ocr_region(RequestContext& ctx) {
  const auto inv = invoice_or_404(ctx);
  if (!inv) return;
  ctx.db.commit();
  const auto body = json_body(ctx.req);
  if (!body || is_empty_json(*body) || !body->is_object() || !body->contains("image")) {
    answer_failure(ctx, "No image data", 400);
    return;
  }
  const J& image = (*body)["image"];
  if (!image.is_string()) {
    answer_failure(ctx, std::string("Invalid image data: expected a data URL text, got ") + image.type_name(), 500);
    return;
  }
  RegionOcrOptions options;
  options.tesseract_cmd = ctx.app.config.TESSERACT_CMD;
  options.language = ctx.app.config.OCR_LANGUAGE;
  options.temp_parent = private_temp_folder(ctx.app.config.BASE_DIR);
  // Passes a reference to the text inside `body`, which avoids copying a large data URL; `body`
  // has to live until the call returns.
  const RegionOcrResult result = ocr_region_image(image.get_ref<const std::string&>(), options);
  if (!result.ok) {
    logger("invoices")->error("Region OCR for invoice {} failed: {}", inv->id, result.error);
    answer_failure(ctx, result.error, 500);
    return;
  }
  ctx.json(J{{"ok", true}, {"text", result.text}});
}

// Body: `image`, a data URL of the boxed region, or `page`, a page of the invoice's PDF (from 1)
// to read whole. Answers the codes found and the fields a tax code wrote.
void read_qr(RequestContext& ctx) {
  auto inv = invoice_or_404(ctx);
  if (!inv) return;
  const auto body = json_body(ctx.req);
  // When both keys are sent, the image wins and the page is ignored. Each early return below
  // commits first, because the lookup has already used the database.
  const bool has_image = body && body->is_object() && body->contains("image");
  const bool has_page = body && body->is_object() && body->contains("page");
  if (!has_image && !has_page) {
    ctx.db.commit();
    answer_failure(ctx, "No image data", 400);
    return;
  }
  std::vector<std::string> codes;
  if (has_image) {
    const J& image = (*body)["image"];
    if (!image.is_string()) {
      ctx.db.commit();
      answer_failure(ctx, "Invalid image data: expected a data URL text", 400);
      return;
    }
    std::string error;
    codes = read_qr_in_data_url(image.get_ref<const std::string&>(), error);
    // Only a filled `error` is a failure. An image without any code gives an empty list and goes
    // on to a normal answer.
    if (!error.empty()) {
      ctx.db.commit();
      answer_failure(ctx, error, 400);
      return;
    }
  } else {
    const J& page = (*body)["page"];
    // The type is tested before the number is taken, so "3" and 3.0 are refused. The upper bound
    // also keeps the later cast to int in range.
    if (!page.is_number_integer() || page.get<std::int64_t>() < 1 || page.get<std::int64_t>() > 100000) {
      ctx.db.commit();
      answer_failure(ctx, "page must be a page number from 1", 400);
      return;
    }
    const PdfLookup found = locate_invoice_pdf(ctx.db, *inv, ocr_options(ctx.app.config));
    if (found.status != PdfLookupStatus::kFound) {
      ctx.db.commit();
      answer_failure(
          ctx,
          found.status == PdfLookupStatus::kNoFilename ? "No PDF linked to this invoice" : "PDF file not found on disk",
          404);
      return;
    }
    // A whole page of a scan: a resolution a printed code reads at, and every trick of the decoder.
    codes =
        read_qr_codes_on_pdf_pages(found.path, {static_cast<int>(page.get<std::int64_t>())}, 300, QrEffort::kScanned);
  }
  // A setting that was never stored counts as an empty list.
  const auto ignore = ignore_vat_set(read_setting(ctx.db, "ignore_vat_list").value_or(""));
  // Runs for both ways of reading, also when no code was found, and before `missing_fields` is
  // worked out, so fields the code filled are no longer listed as missing.
  const QrApplyResult applied = apply_tax_code(ctx.db, *inv, codes, ignore);
  ctx.db.commit();
  J answer = {{"ok", true},
              {"codes", codes},
              {"tax_code", applied.tax_code},
              {"updated", applied.updated},
              {"warnings", applied.warnings},
              {"missing_fields", missing_json(*inv)}};
  ctx.json(answer);
}

// Narrows down in three steps, each with its own 404 text: the file name is not an e-invoice's,
// the file is not on disk, or its content cannot be read. The commit comes before parsing, which
// needs only the path.
void einvoice_view(RequestContext& ctx) {
  const auto inv = invoice_or_404(ctx);
  if (!inv) return;
  if (!has_einvoice_file(*inv)) {
    ctx.db.commit();
    not_found_because(ctx, "This invoice has no e-invoice file");
    return;
  }
  const PdfLookup found = locate_invoice_pdf(ctx.db, *inv, ocr_options(ctx.app.config));
  ctx.db.commit();
  if (found.status != PdfLookupStatus::kFound) {
    not_found_because(ctx, "E-invoice file not found on disk");
    return;
  }
  const auto einvoice = load_einvoice(found.path);
  if (!einvoice) {
    not_found_because(ctx, "The stored file is no e-invoice that can be read");
    return;
  }
  // Rendered directly with the shared template values instead of through ctx.render, in the same
  // way as the not-found page.
  nlohmann::json context = ctx.app.config.template_values();
  context["einvoice"] = einvoice_view_json(*einvoice, found.path.filename().string());
  ctx.res.set_header("Cache-Control", "no-cache");
  ctx.res.set_content(ctx.app.templates.render("invoices/einvoice.html", context), "text/html; charset=utf-8");
}

// Answers the lookup's own report as JSON, without sending or opening the file here.
void debug_pdf(RequestContext& ctx) {
  const auto inv = invoice_or_404(ctx);
  if (!inv) return;
  J report = pdf_lookup_report(ctx.db, *inv);
  ctx.db.commit();
  ctx.json(report);
}

// Body (optional): `unlink_payment` true to unlink a bank movement that pays the invoice;
// without it such an invoice is kept and the answer (409) says which movement pays it.
void delete_invoice(RequestContext& ctx) {
  const auto inv = invoice_or_404(ctx);
  if (!inv) return;
  const auto body = json_body(ctx.req);
  bool unlink = false;
  if (body && body->is_object()) {
    const auto it = body->find("unlink_payment");
    // Only a real boolean true unlinks. A missing key, the text "true" or the number 1 leaves it
    // false, so an unclear request keeps a paid invoice.
    unlink = it != body->end() && it->is_boolean() && it->get<bool>();
  }
  const DeleteOutcome outcome =
      fenra::delete_invoice(ctx.db, inv->id, unlink ? LinkedPayment::kUnlink : LinkedPayment::kRefuse);
  switch (outcome.status) {
    // The deletion works from the id, so the invoice found above may be gone by the time it runs.
    case DeleteStatus::kNotFound:
      ctx.not_found();
      return;
    case DeleteStatus::kPaymentLinked:
      // `payment_linked` lets the script tell this refusal from other failures, ask the user, and
      // send the request again with `unlink_payment`.
      ctx.json(J{{"ok", false}, {"error", outcome.message}, {"payment_linked", true}}, 409);
      return;
    case DeleteStatus::kDeleted:
      break;
  }
  // The message goes out twice: in the flash for a page shown later, and in the JSON for the
  // script that called.
  ctx.flash("success", outcome.message);
  ctx.json(J{{"ok", true},
             {"message", outcome.message},
             {"pdf_moved_to", outcome.pdf_moved_to ? J(outcome.pdf_moved_to->string()) : J(nullptr)},
             {"payment_unlinked", outcome.payment_unlinked}});
}

void read_again(RequestContext& ctx) {
  const auto inv = invoice_or_404(ctx);
  if (!inv) return;
  // Hands over the application's intake mutex, so this reading uses the same lock object as other
  // work given that mutex.
  const PdfIntakeContext intake{ctx.app.intake_mutex, ocr_options(ctx.app.config), {}};
  const ReadAgainOutcome outcome = read_invoice_again(ctx.db, intake, inv->id);
  if (!outcome.ok) {
    logger("invoices")->error("Reading invoice {} again failed: {}", inv->id, outcome.error);
    // A missing file answers 404 and any other failure 500; `file_missing` says the same in the
    // body.
    ctx.json(J{{"ok", false}, {"error", outcome.error}, {"file_missing", outcome.file_missing}},
             outcome.file_missing ? 404 : 500);
    return;
  }
  // Fetched again because `inv` was loaded before the reading and still holds the old values. If
  // the record has gone meanwhile, the answer lists no missing fields.
  const auto now = invoices::get(ctx.db, inv->id);
  ctx.db.commit();
  // With seven fields filled and two kept, the message reads "Read again: 7 fields found. Your
  // corrections were kept (company_name, vat_number)."
  std::string message = outcome.has_text ? "Read again: " + std::to_string(outcome.filled.size()) + " fields found."
                                         : std::string("Read again: no text was found in the PDF.");
  if (!outcome.kept.empty()) {
    message += " Your corrections were kept (";
    for (std::size_t i = 0; i < outcome.kept.size(); ++i) message += (i ? ", " : "") + outcome.kept[i];
    message += ").";
  }
  ctx.flash("success", message);
  ctx.json(J{{"ok", true},
             {"message", message},
             {"filled", outcome.filled},
             {"kept", outcome.kept},
             {"review", outcome.review},
             {"missing_fields", now ? missing_json(*now) : J::array()}});
}

// Settles a suspected duplicate by clearing the flag on this invoice. `cleared` passes on the
// service's result, and `ok` is true even when it is false.
void keep_both(RequestContext& ctx) {
  auto inv = invoice_or_404(ctx);
  if (!inv) return;
  const bool cleared = clear_duplicate_flag(ctx.db, *inv);
  ctx.db.commit();
  ctx.json(J{{"ok", true}, {"cleared", cleared}});
}

}  // namespace fenra::invoice_editor
