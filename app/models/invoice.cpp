/*
 * Moves invoices between SQLite rows and the Invoice struct, and answers field-by-field questions
 * about a record. One ordered table of column names and member pointers drives the select list,
 * get and set by name, row decoding, and the text and binds of INSERT and UPDATE, so its order is
 * what keeps them in step. Lookups run on the session's read connection and changes on its write
 * connection. The reconciliation part has fixed SQL of its own, wrapped in two classes that hold a
 * prepared statement and reset it before each use.
 */
#include "app/models/invoice.hpp"

#include <array>

#include "app/db/database.hpp"
#include "app/models/bank_transaction.hpp"
#include "app/models/column_io.hpp"

namespace fenra {

namespace {

using K = FieldKind;

// Pointers to members by column, so every field-by-field operation shares one table.
using MemberPtr = std::variant<std::optional<std::int64_t> Invoice::*, std::optional<std::string> Invoice::*,
                               std::optional<Date> Invoice::*, std::optional<Money> Invoice::*,
                               std::optional<bool> Invoice::*, std::optional<double> Invoice::*>;

// Conversions are chosen by the type of the member pointer; kind is only passed on through
// invoice_columns(). The two must agree, for example kMoney with an optional Money.
struct Column {
  const char* name;
  FieldKind kind;
  MemberPtr member;
};

// Leaves out id, created_at and updated_at: they are set by the database, insert() and update(),
// and set_field() therefore cannot reach them. A new entry here joins the SELECT, INSERT and
// UPDATE statements by itself, while to_dict() names its fields by hand.
const std::vector<Column>& columns() {
  static const std::vector<Column> kColumns = {
      {"pdf_number", K::kInteger, &Invoice::pdf_number},
      {"invoice_number", K::kText, &Invoice::invoice_number},
      {"company_name", K::kText, &Invoice::company_name},
      {"vat_number", K::kText, &Invoice::vat_number},
      {"project_name", K::kText, &Invoice::project_name},
      {"invoice_date", K::kDate, &Invoice::invoice_date},
      {"payment_date", K::kDate, &Invoice::payment_date},
      {"amount_excl_vat", K::kMoney, &Invoice::amount_excl_vat},
      {"vat_amount", K::kMoney, &Invoice::vat_amount},
      {"irpf_retention", K::kMoney, &Invoice::irpf_retention},
      {"total_suplidos", K::kMoney, &Invoice::total_suplidos},
      {"supplement", K::kMoney, &Invoice::supplement},
      {"total_amount", K::kMoney, &Invoice::total_amount},
      {"payment_detail", K::kText, &Invoice::payment_detail},
      {"expense_type", K::kText, &Invoice::expense_type},
      {"payment_frequency", K::kText, &Invoice::payment_frequency},
      {"fixed_or_variable", K::kText, &Invoice::fixed_or_variable},
      {"pdf_filename", K::kText, &Invoice::pdf_filename},
      {"pdf_company_hint", K::kText, &Invoice::pdf_company_hint},
      {"is_searchable_checked", K::kFlag, &Invoice::is_searchable_checked},
      {"extraction_source", K::kText, &Invoice::extraction_source},
      {"extraction_confidence", K::kFraction, &Invoice::extraction_confidence},
      {"validated", K::kFlag, &Invoice::validated},
      {"excel_row", K::kInteger, &Invoice::excel_row},
      {"extraction_notes", K::kText, &Invoice::extraction_notes},
      {"reconciliation_status", K::kText, &Invoice::reconciliation_status},
      {"due_date", K::kDate, &Invoice::due_date},
  };
  return kColumns;
}

// The pointer stays valid for the whole run, because the table is a static that is not changed
// after it is built. The id and the time stamps give nullptr, like an unknown name.
const Column* find_column(std::string_view name) {
  for (const auto& c : columns()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace

// Puts id first and the two time stamps last around the table. from_row() reads by these
// positions: id at 0, the 27 table columns at 1 to 27, created_at at 28 and updated_at at 29.
const std::vector<ColumnInfo>& invoice_columns() {
  static const std::vector<ColumnInfo> kInfo = [] {
    std::vector<ColumnInfo> v{{"id", K::kInteger}};
    for (const auto& c : columns()) v.push_back({c.name, c.kind});
    v.push_back({"created_at", K::kText});
    v.push_back({"updated_at", K::kText});
    return v;
  }();
  return kInfo;
}

const std::string& invoice_select_list() {
  static const std::string kList = [] {
    std::string s;
    for (const auto& c : invoice_columns()) {
      if (!s.empty()) s += ", ";
      s += c.name;
    }
    return s;
  }();
  return kList;
}

// Absence has two levels: nullopt means that no such column exists, while a FieldValue holding
// monostate means that the column exists and has no value.
std::optional<FieldValue> Invoice::get_field(std::string_view name) const {
  if (name == "id") return FieldValue(id);
  if (name == "created_at") return FieldValue(created_at);
  if (name == "updated_at") return FieldValue(updated_at);
  const Column* c = find_column(name);
  if (!c) return std::nullopt;
  return std::visit(
      [this](auto ptr) -> FieldValue {
        const auto& opt = this->*ptr;
        if (!opt) return std::monostate{};
        return FieldValue(*opt);
      },
      c->member);
}

// The value must hold exactly the member's type, as nothing is converted: an int64 offered to
// total_amount, a Money, returns false and leaves the field as it was.
bool Invoice::set_field(std::string_view name, const FieldValue& value) {
  const Column* c = find_column(name);
  if (!c) return false;
  return std::visit(
      [this, &value](auto ptr) -> bool {
        auto& opt = this->*ptr;
        using T = typename std::decay_t<decltype(opt)>::value_type;
        // Absent fits a column of any kind, so this is tested before the type and clears the
        // field.
        if (std::holds_alternative<std::monostate>(value)) {
          opt.reset();
          return true;
        }
        if (const T* v = std::get_if<T>(&value)) {
          opt = *v;
          return true;
        }
        return false;
      },
      c->member);
}

namespace {
// Filled: a text that is not empty, an amount that is not zero, any date, any other value that is
// not its type's zero.
template <typename T>
bool filled(const T& x) {
  // The visitor in is_filled() is compiled for every alternative of FieldValue, so monostate needs
  // a branch too. The last branch serves integers, flags and fractions: 0, false and 0.0 are not
  // filled, and a negative number is.
  if constexpr (std::is_same_v<T, std::monostate>) return false;
  else if constexpr (std::is_same_v<T, std::string>) return !x.empty();
  else if constexpr (std::is_same_v<T, Money>) return !x.is_zero();
  else if constexpr (std::is_same_v<T, Date>) return true;
  else return x != T{};
}
}  // namespace

bool Invoice::is_filled(std::string_view name) const {
  if (const Column* c = find_column(name)) {
    // Judged in place: every listed row asks this of eight fields.
    return std::visit(
        [this](auto ptr) -> bool {
          // A reference, so that a text is tested without being copied.
          const auto& opt = this->*ptr;
          return opt && filled(*opt);
        },
        c->member);
  }
  // id and the time stamps are no column of the list.
  const auto v = get_field(name);
  // An unknown name ends here as false, and so does the id of a record not yet inserted, which is
  // 0.
  return v && std::visit([](const auto& x) { return filled(x); }, *v);
}

namespace {
// Calls f only when there is a value, so the formatting functions need no case for absence;
// nullptr turns into JSON null.
template <typename T, typename F>
nlohmann::ordered_json or_null(const std::optional<T>& v, F f) {
  if (!v) return nullptr;
  return f(*v);
}
}  // namespace

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the output.
nlohmann::ordered_json Invoice::to_dict() const {
  auto text = [](const std::optional<std::string>& v) { return or_null(v, [](const std::string& s) { return s; }); };
  auto date = [](const std::optional<Date>& v) { return or_null(v, [](const Date& d) { return d.iso(); }); };
  auto money = [](const std::optional<Money>& v) { return or_null(v, [](const Money& m) { return m.to_string(); }); };
  nlohmann::ordered_json j;
  j["id"] = id;
  j["pdf_number"] = or_null(pdf_number, [](std::int64_t n) { return n; });
  j["invoice_number"] = text(invoice_number);
  j["company_name"] = text(company_name);
  j["vat_number"] = text(vat_number);
  j["project_name"] = text(project_name);
  j["invoice_date"] = date(invoice_date);
  j["payment_date"] = date(payment_date);
  j["amount_excl_vat"] = money(amount_excl_vat);
  j["vat_amount"] = money(vat_amount);
  j["irpf_retention"] = money(irpf_retention);
  j["total_suplidos"] = money(total_suplidos);
  j["supplement"] = money(supplement);
  j["total_amount"] = money(total_amount);
  j["payment_detail"] = text(payment_detail);
  j["expense_type"] = text(expense_type);
  j["payment_frequency"] = text(payment_frequency);
  j["fixed_or_variable"] = text(fixed_or_variable);
  j["pdf_filename"] = text(pdf_filename);
  j["extraction_source"] = text(extraction_source);
  j["validated"] = or_null(validated, [](bool b) { return b; });
  return j;
}

// An amount of zero counts as missing, so an invoice with a VAT of 0.00 lists "VAT Amount".
// invoice_issue_flag_sql() names the same eight fields for the SQL side; change both together, or
// the flag and this list disagree.
std::vector<MissingField> Invoice::missing_fields() const {
  static const std::array<std::pair<const char*, const char*>, 8> kRequired = {{
      {"company_name", "Company"},
      {"invoice_number", "Invoice #"},
      {"vat_number", "CIF"},
      {"invoice_date", "Invoice Date"},
      {"total_amount", "Total Amount"},
      {"project_name", "Project"},
      {"amount_excl_vat", "Base Amount"},
      {"vat_amount", "VAT Amount"},
  }};
  std::vector<MissingField> out;
  for (const auto& [field, label] : kRequired) {
    if (!is_filled(field)) out.push_back({field, label});
  }
  return out;
}

// With a base of 100.00, VAT of 21.00 and a retention of 15.00 the result is 106.00. The stored
// total_amount is neither read nor changed, so callers can compare the two.
Money Invoice::computed_total() const {
  auto v = [](const std::optional<Money>& m) { return m.value_or(Money()); };
  return v(amount_excl_vat) + v(vat_amount) - v(irpf_retention) + v(total_suplidos) + v(supplement);
}

std::string Invoice::debug_text() const {
  return "<Invoice #" + (pdf_number ? std::to_string(*pdf_number) : std::string("None")) + " " +
         company_name.value_or("None") + ">";
}

namespace invoices {

// Reads by position, not by name, so the statement must select exactly invoice_select_list() and
// already stand on a row.
Invoice from_row(SQLite::Statement& row) {
  Invoice inv;
  inv.id = row.getColumn(0).getInt64();
  int i = 1;
  for (const auto& c : columns()) {
    const SQLite::Column col = row.getColumn(i++);
    std::visit(
        [&inv, &col](auto ptr) {
          auto& opt = inv.*ptr;
          using T = typename std::decay_t<decltype(opt)>::value_type;
          // The member's type picks the reader at compile time; fractions take the last branch.
          if constexpr (std::is_same_v<T, std::string>) opt = column_io::text(col);
          else if constexpr (std::is_same_v<T, std::int64_t>) opt = column_io::integer(col);
          else if constexpr (std::is_same_v<T, Date>) opt = column_io::date(col);
          else if constexpr (std::is_same_v<T, Money>) opt = column_io::money(col);
          else if constexpr (std::is_same_v<T, bool>) opt = column_io::flag(col);
          else opt = column_io::fraction(col);
        },
        c.member);
  }
  // The loop has left i just past the table's columns, on created_at.
  inv.created_at = row.getColumn(i++).getString();
  inv.updated_at = row.getColumn(i).getString();
  return inv;
}

namespace {
// The where text becomes part of the SQL, so it must be a fixed condition with a single "?"; the
// value itself is bound. If several rows match, the first one stepped to is returned.
std::optional<Invoice> fetch_one(Session& s, const std::string& where, std::int64_t value) {
  SQLite::Statement st(s.read(), "SELECT " + invoice_select_list() + " FROM invoices WHERE " + where);
  st.bind(1, static_cast<std::int64_t>(value));
  if (!st.executeStep()) return std::nullopt;
  return from_row(st);
}

// SQLite numbers parameters from 1, so this fills 1 to 27 and leaves the caller to bind from 28
// on. The statement must list the columns in table order.
void bind_columns(SQLite::Statement& st, const Invoice& inv) {
  int i = 1;
  for (const auto& c : columns()) {
    std::visit([&](auto ptr) { column_io::bind(st, i, inv.*ptr); }, c.member);
    ++i;
  }
}
}  // namespace

std::optional<Invoice> get(Session& s, std::int64_t id) { return fetch_one(s, "id = ?", id); }

std::optional<Invoice> find_by_pdf_number(Session& s, std::int64_t pdf_number) {
  return fetch_one(s, "pdf_number = ?", pdf_number);
}

void insert(Session& s, Invoice& inv) {
  static const std::string kSql = [] {
    std::string names, marks;
    for (const auto& c : columns()) {
      // Each name and mark carries its trailing comma, because the time stamps always follow.
      names += std::string(c.name) + ", ";
      marks += "?, ";
    }
    return "INSERT INTO invoices (" + names + "created_at, updated_at) VALUES (" + marks + "?, ?)";
  }();
  SQLite::Statement st(s.write(), kSql);
  bind_columns(st, inv);
  // Taken once, so that both stamps of a new row are equal.
  const std::string now = utc_timestamp_now();
  const int n = static_cast<int>(columns().size());
  st.bind(n + 1, now);
  st.bind(n + 2, now);
  st.exec();
  // The row id belongs to the connection's latest insert, so it is read before anything else can
  // insert there. The record is changed only after exec() succeeds: if it throws, inv keeps its
  // old id and stamps.
  inv.id = s.write().getLastInsertRowid();
  inv.created_at = now;
  inv.updated_at = now;
}

// Writes every table column, changed or not, so inv should be a fully loaded record: a field left
// absent overwrites the stored value with NULL. created_at is not written.
void update(Session& s, Invoice& inv) {
  static const std::string kSql = [] {
    std::string sets;
    for (const auto& c : columns()) sets += std::string(c.name) + " = ?, ";
    return "UPDATE invoices SET " + sets + "updated_at = ? WHERE id = ?";
  }();
  SQLite::Statement st(s.write(), kSql);
  bind_columns(st, inv);
  const std::string now = utc_timestamp_now();
  const int n = static_cast<int>(columns().size());
  st.bind(n + 1, now);
  // The id follows updated_at as the last parameter, 29 with the present table.
  st.bind(n + 2, static_cast<std::int64_t>(inv.id));
  st.exec();
  inv.updated_at = now;
}

std::optional<BankTransaction> bank_transaction(Session& s, const Invoice& inv) {
  SQLite::Statement st(s.read(), "SELECT " + bank_transaction_select_list() +
                                     " FROM bank_transactions WHERE matched_invoice_id = ? ORDER BY id LIMIT 1");
  st.bind(1, static_cast<std::int64_t>(inv.id));
  if (!st.executeStep()) return std::nullopt;
  return bank_transactions::from_row(st);
}

// ---- Reconciliation

namespace {
// The parameters are payment date, time stamp and id, in that order. The status text must stay the
// one that AmountWindowQuery excludes.
constexpr const char* kMarkMatchedSql =
    "UPDATE invoices SET reconciliation_status = 'matched', validated = 1, "
    "payment_date = COALESCE(?, payment_date), updated_at = ? WHERE id = ?";

// Shared by the single call and by MatchedMarker. The reset has to come first, since SQLite
// refuses new binds on a statement that has been stepped and not reset.
void run_mark_matched(SQLite::Statement& st, std::int64_t id, const std::optional<Date>& payment_date) {
  st.tryReset();  // reset() would throw again the error of a failed earlier use
  column_io::bind(st, 1, payment_date);
  st.bind(2, utc_timestamp_now());
  st.bind(3, static_cast<std::int64_t>(id));
  st.exec();
}
}  // namespace

void mark_matched(Session& s, std::int64_t id, const std::optional<Date>& payment_date) {
  SQLite::Statement st(s.write(), kMarkMatchedSql);
  run_mark_matched(st, id, payment_date);
}

// The statement is prepared here on the write connection, so the marker must not outlive that
// connection.
MatchedMarker::MatchedMarker(Session& s) : st_(s.write(), kMarkMatchedSql) {}

void MatchedMarker::mark(std::int64_t id, const std::optional<Date>& payment_date) {
  run_mark_matched(st_, id, payment_date);
}

// An invoice without a total is left out as well, because BETWEEN on NULL is not true. run() reads
// the selected columns by position.
const std::string& AmountWindowQuery::sql() {
  // IS NOT also keeps invoices whose status is absent: they are not matched either.
  static const std::string kSql =
      "SELECT id, pdf_number, company_name, invoice_date, total_amount FROM invoices "
      "WHERE total_amount BETWEEN ? AND ? AND reconciliation_status IS NOT 'matched' ORDER BY id";
  return kSql;
}

AmountWindowQuery::AmountWindowQuery(Session& s) : st_(s.read(), sql()) {}

// The bounds are cents: run(10000, 10500) finds totals from 100.00 to 105.00. If low is above
// high, the result is empty.
std::vector<MatchableInvoice> AmountWindowQuery::run(std::int64_t low_cents, std::int64_t high_cents) {
  st_.tryReset();  // reset() would throw again the error of a failed earlier use
  st_.bind(1, static_cast<std::int64_t>(low_cents));
  st_.bind(2, static_cast<std::int64_t>(high_cents));
  std::vector<MatchableInvoice> out;
  while (st_.executeStep()) {
    MatchableInvoice inv;
    inv.id = st_.getColumn(0).getInt64();
    // SQLite reads NULL as the integer 0, so an invoice without a PDF number comes out with 0.
    inv.pdf_number = st_.getColumn(1).getInt64();
    inv.company_name = column_io::text(st_.getColumn(2));
    inv.invoice_date = column_io::date(st_.getColumn(3));
    inv.total_amount = Money::from_cents(st_.getColumn(4).getInt64());
    out.push_back(std::move(inv));
  }
  // Done with the rows: nothing of the statement stays open across the session's commit.
  st_.tryReset();
  return out;
}

}  // namespace invoices
}  // namespace fenra
