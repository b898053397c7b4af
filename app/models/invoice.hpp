#pragma once
// The invoice record and its operations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "app/models/date.hpp"
#include "app/models/money.hpp"

namespace fenra {

class Session;
struct BankTransaction;

// One column value of a record, by kind; monostate is an absent (NULL) value.
using FieldValue = std::variant<std::monostate, std::string, std::int64_t, Money, Date, bool, double>;

enum class FieldKind { kInteger, kText, kDate, kMoney, kFlag, kFraction };

struct MissingField {
  std::string field;
  std::string label;
};

struct Invoice {
  std::int64_t id = 0;  // 0 until inserted
  std::optional<std::int64_t> pdf_number;
  std::optional<std::string> invoice_number;
  std::optional<std::string> company_name;
  std::optional<std::string> vat_number;
  std::optional<std::string> project_name;
  std::optional<Date> invoice_date;
  std::optional<Date> payment_date;
  std::optional<Money> amount_excl_vat;
  std::optional<Money> vat_amount;
  std::optional<Money> irpf_retention;
  std::optional<Money> total_suplidos;
  std::optional<Money> supplement;
  std::optional<Money> total_amount;
  std::optional<std::string> payment_detail;
  std::optional<std::string> expense_type;
  std::optional<std::string> payment_frequency;
  std::optional<std::string> fixed_or_variable;
  std::optional<std::string> pdf_filename;
  std::optional<std::string> pdf_company_hint;
  std::optional<bool> is_searchable_checked = false;
  std::optional<std::string> extraction_source = std::string("excel");
  std::optional<double> extraction_confidence = 1.0;
  std::optional<bool> validated = false;
  std::optional<std::int64_t> excel_row;
  std::optional<std::string> extraction_notes;
  std::optional<std::string> reconciliation_status = std::string("unmatched");
  std::optional<Date> due_date;  // when the supplier wants to be paid, read at intake or typed
  std::string created_at;
  std::string updated_at;

  // JSON object of the editor: 21 entries, dates ISO, amounts as two-decimal text, absent as null.
  nlohmann::ordered_json to_dict() const;
  // Required fields that are not filled, in the fixed order, with their display labels.
  std::vector<MissingField> missing_fields() const;
  // base + VAT − IRPF + suplidos + supplement, absent amounts as zero.
  Money computed_total() const;
  // "<Invoice #{pdf_number} {company_name}>"
  std::string debug_text() const;

  // Named access for the code that works field by field (import, editor, cleanup).
  // get_field gives nothing for a name that is no column of the record.
  std::optional<FieldValue> get_field(std::string_view name) const;
  // Sets a column by name; false when the name is unknown or the value's kind does not fit.
  bool set_field(std::string_view name, const FieldValue& value);
  // Filled: the record has a field of that name and its value is neither absent, nor empty
  // text, nor zero, nor false.
  bool is_filled(std::string_view name) const;
};

// The column list of the table in order, with each column's kind.
struct ColumnInfo {
  const char* name;
  FieldKind kind;
};
const std::vector<ColumnInfo>& invoice_columns();
// "id, pdf_number, …" for SELECT statements.
const std::string& invoice_select_list();

// Record operations within a session. Reads use session.read(), writes session.write(); none
// commits. Writes throw SQLite::Exception on a constraint failure (the committing caller reports).
namespace invoices {
Invoice from_row(SQLite::Statement& row);  // row selected with invoice_select_list()
std::optional<Invoice> get(Session& s, std::int64_t id);
std::optional<Invoice> find_by_pdf_number(Session& s, std::int64_t pdf_number);
void insert(Session& s, Invoice& invoice);  // sets id, created_at, updated_at
void update(Session& s, Invoice& invoice);  // renews updated_at
// The movement that pays this invoice, if any (the lowest id when several name it).
std::optional<BankTransaction> bank_transaction(Session& s, const Invoice& invoice);

// ---- Reconciliation

// Marks the invoice paid by a bank movement: status "matched", validated, and the payment date
// (an absent date keeps the one the invoice has). Renews updated_at. Does not commit.
void mark_matched(Session& s, std::int64_t id, const std::optional<Date>& payment_date);
// The same write prepared once on the session's connection, for a run that makes thousands.
class MatchedMarker {
 public:
  explicit MatchedMarker(Session& s);
  void mark(std::int64_t id, const std::optional<Date>& payment_date);

 private:
  SQLite::Statement st_;
};

// The columns of an invoice that bank matching scores and shows.
struct MatchableInvoice {
  std::int64_t id = 0;
  std::int64_t pdf_number = 0;
  std::optional<std::string> company_name;
  std::optional<Date> invoice_date;
  Money total_amount;
};

// The invoices that a payment of a given size could settle: not yet matched, with a total between
// the two bounds in cents (both included), in id order. Prepared once on the session's connection
// and run once per movement; the index on total_amount serves the window.
class AmountWindowQuery {
 public:
  explicit AmountWindowQuery(Session& s);
  std::vector<MatchableInvoice> run(std::int64_t low_cents, std::int64_t high_cents);
  // The statement's text, for checking its query plan.
  static const std::string& sql();

 private:
  SQLite::Statement st_;
};
}  // namespace invoices

}  // namespace fenra
