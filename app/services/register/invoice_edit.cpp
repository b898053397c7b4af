/*
 * Applies the editor's JSON to one invoice and saves it. apply_invoice_edits looks each key up in
 * the table of editable fields, whose kind picks the reader for the value, and collects the names
 * it set; that list then decides the invoice's source and which entries of the notes change. Both
 * it and confirm_invoice, which changes no extracted value, alter the invoice in memory first and
 * end in a single update and commit.
 */
#include "app/services/register/invoice_edit.hpp"

#include <algorithm>

#include "app/db/database.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/models/invoice.hpp"
#include "app/models/user_formats.hpp"
#include "app/services/register/excel_importer.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace {

using J = nlohmann::ordered_json;

// The pointer stays valid because editable_fields() hands out one static vector; nullptr marks a
// key the user may not change.
const EditableField* find_editable(std::string_view name) {
  for (const auto& f : editable_fields()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// The value in the text form the lenient parsers read: text as it is, numbers as written.
std::string text_form(const J& value) {
  // dump() would wrap a text in quotes, so texts are taken out directly; the number 12 becomes
  // "12".
  return value.is_string() ? value.get<std::string>() : value.dump();
}

std::optional<Date> read_date(const J& value) {
  if (value.is_null()) return std::nullopt;
  // A day the user typed in a form that could be read either way is read as the user writes dates.
  return parse_date(std::string_view(text_form(value)), day_month_order(current_formats().date));
}

std::optional<Decimal> read_amount(const J& value) {
  if (value.is_null()) return std::nullopt;
  // A JSON number is the number it is, read as the register import reads a number cell; only
  // text goes through the separator rules.
  if (value.is_number_float()) return parse_amount(Cell::of_number(value.get<double>()));
  // A whole JSON number comes this way too: 1250 is read as "1250", which has no separator to
  // misread.
  return parse_amount(std::string_view(text_form(value)));
}

// Never fails: whatever is not true, 1 or the text "true" or "1" reads as false, null included.
bool read_flag(const J& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_float()) return false;  // a fraction's text (1.0) is never "1"
  const std::string lower = to_lower(text_form(value));
  return lower == "true" || lower == "1";
}

// Drops the changed fields from the review list, and marks them as the user's in the field
// sources that intake wrote; the other entries keep their values and places.
void shorten_review_list(Invoice& invoice, const std::vector<std::string>& updated) {
  if (!invoice.extraction_notes || invoice.extraction_notes->empty()) return;
  auto notes = read_notes(invoice.extraction_notes);
  if (!notes) return;
  bool changed = false;
  auto it = notes->find("low_confidence_fields");
  if (it != notes->end() && it->is_array() && !it->empty()) {
    J kept = J::array();
    for (const auto& item : *it) {
      const bool edited =
          item.is_string() && std::find(updated.begin(), updated.end(), item.get<std::string>()) != updated.end();
      // Entries that are not text cannot name a field and are kept. After an edit of total_amount,
      // ["total_amount", "vat_number"] becomes ["vat_number"].
      if (!edited) kept.push_back(item);
    }
    *it = std::move(kept);
    changed = true;
  }
  auto sources = notes->find("field_sources");
  if (sources != notes->end() && sources->is_object()) {
    for (const auto& name : updated) {
      // `validated` is the user's own mark, not a value read from the document, so it gets no
      // source.
      if (name == "validated") continue;
      (*sources)[name] = "manual";
      changed = true;
    }
  }
  // Notes are written out again only after a change; otherwise their text stays exactly as stored.
  if (changed) invoice.extraction_notes = dump_notes(*notes);
}

}  // namespace

// Text is empty only at length zero, so "0" and "false" count as something although the number 0
// and the value false do not.
bool is_empty_json(const J& value) {
  switch (value.type()) {
    case J::value_t::null:
      return true;
    case J::value_t::boolean:
      return !value.get<bool>();
    case J::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case J::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case J::value_t::number_float:
      return value.get<double>() == 0.0;
    // nlohmann's empty() is false for every text, the empty one included.
    case J::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case J::value_t::array:
    case J::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

const std::vector<EditableField>& editable_fields() {
  using K = EditKind;
  // Each name does triple duty: it is the key accepted in a body, the name handed to set_field,
  // and the one matched against the notes' lists. A row added here opens that field to editing.
  static const std::vector<EditableField> kFields = {
      {"project_name", "Project", K::kText},
      {"invoice_date", "Invoice Date", K::kDate},
      {"payment_date", "Payment Date", K::kDate},
      {"due_date", "Due Date", K::kDate},
      {"invoice_number", "Invoice #", K::kText},
      {"company_name", "Company", K::kText},
      {"vat_number", "CIF", K::kText},
      {"amount_excl_vat", "Base Amount", K::kAmount},
      {"vat_amount", "VAT Amount", K::kAmount},
      {"irpf_retention", "IRPF Retention", K::kAmount},
      {"total_suplidos", "Suplidos", K::kAmount},
      {"supplement", "Supplement", K::kAmount},
      {"total_amount", "Total Amount", K::kAmount},
      {"payment_detail", "Payment Detail", K::kText},
      {"expense_type", "Expense Type", K::kText},
      {"payment_frequency", "Payment Frequency", K::kText},
      {"fixed_or_variable", "Fixed / Variable", K::kText},
      {"validated", "Validated", K::kFlag},
  };
  return kFields;
}

EditResult apply_invoice_edits(Session& s, Invoice& invoice, const J& body) {
  EditResult result;
  // A body that is no object gives kOk with nothing updated, and nothing is written.
  if (!body.is_object()) return result;
  for (const auto& [key, value] : body.items()) {
    const EditableField* field = find_editable(key);
    if (!field) continue;
    // Starts without a value, so a date or amount that cannot be read reaches set_field empty and
    // clears the field.
    FieldValue v;
    switch (field->kind) {
      case EditKind::kDate:
        if (auto d = read_date(value)) v = *d;
        break;
      case EditKind::kAmount:
        if (auto a = read_amount(value)) {
          try {
            v = a->to_money();
          } catch (const MoneyRangeError& e) {
            result.status = EditStatus::kOutOfRange;
            result.error = key + ": " + e.what();
            // Keys handled before this one are already set on `invoice`, but the update further
            // down is never reached.
            return result;
          }
        }
        break;
      case EditKind::kFlag:
        v = read_flag(value);
        break;
      case EditKind::kText:
        if (value.is_string() && !is_empty_json(value)) {
          v = trim(value.get<std::string>());
        } else if (!is_empty_json(value)) {
          // Reached only by a value that is neither text nor empty: 5 is refused here, while 0 or
          // null clears the field.
          result.status = EditStatus::kWrongType;
          result.error = key + ": expected text, got " + value.type_name();
          return result;
        }
        break;
    }
    invoice.set_field(key, v);
    // A cleared field is listed as well, so it also leaves the review list.
    result.updated.push_back(key);
  }
  if (result.updated.empty()) return result;

  const bool validated_sent =
      std::find(result.updated.begin(), result.updated.end(), "validated") != result.updated.end();
  if (!validated_sent) invoice.extraction_source = "manual";
  // Has to come before the update, since it changes the notes that the update saves.
  shorten_review_list(invoice, result.updated);
  invoices::update(s, invoice);
  s.commit();
  return result;
}

void confirm_invoice(Session& s, Invoice& invoice) {
  invoice.validated = true;
  if (invoice.extraction_notes && !invoice.extraction_notes->empty()) {
    if (auto notes = read_notes(invoice.extraction_notes)) {
      auto it = notes->find("low_confidence_fields");
      // Rewrites the notes only when there is something to empty; the update below runs either
      // way, because `validated` was set.
      if (it != notes->end() && it->is_array() && !it->empty()) {
        *it = J::array();
        invoice.extraction_notes = dump_notes(*notes);
      }
    }
  }
  invoices::update(s, invoice);
  s.commit();
}

}  // namespace fenra
