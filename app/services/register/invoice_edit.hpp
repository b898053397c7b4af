#pragma once
// Field-by-field corrections of one invoice, as the editor sends them. Nothing here sees HTTP.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace fenra {

class Session;
struct Invoice;

enum class EditKind { kText, kDate, kAmount, kFlag };

struct EditableField {
  const char* name;   // field of Invoice
  const char* label;  // what people read beside it
  EditKind kind;
};

// The fields a user may change, in the column order of the business's register workbook, with
// `validated` last.
const std::vector<EditableField>& editable_fields();

// The values that count as "nothing" in a request: null, false, 0, and empty text, list or
// object. They clear a text field, and as a whole body they are no body at all.
bool is_empty_json(const nlohmann::ordered_json& value);

enum class EditStatus {
  kOk,
  kWrongType,   // a text field was given a number, true, a list or an object
  kOutOfRange,  // an amount beyond the twelve digits a money column holds
};

struct EditResult {
  EditStatus status = EditStatus::kOk;
  std::vector<std::string> updated;  // the editable keys of the body, in the body's order
  std::string error;                 // names the field and the reason when not kOk
};

// Sets each editable key of `body` (an object; other keys are ignored) on `invoice`: dates and
// amounts through the register's lenient parsers (unreadable ones clear the field), texts
// trimmed, `validated` from true/false or the text "true"/"1". When anything was set: the source
// becomes "manual" unless `validated` was among the keys, the set fields leave the notes' review
// list (notes that are not JSON stay untouched), and the record is written and committed. When
// the status is not kOk nothing is written and `invoice` may hold half the changes: the caller
// drops it. Throws only what the database throws.
EditResult apply_invoice_edits(Session& s, Invoice& invoice, const nlohmann::ordered_json& body);

// Validates the invoice as the user has checked it: `validated` true and the review list emptied,
// while the values, where each came from and the invoice's source stay as they are; a duplicate
// flag stays too (it asks for its own answer). Notes that are not JSON are left untouched. Writes
// and commits. Throws only what the database throws.
void confirm_invoice(Session& s, Invoice& invoice);

}  // namespace fenra
