#include "app/services/register/excel_importer.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/db/database.hpp"
#include "app/models/invoice.hpp"
#include "app/util/log.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace {

std::shared_ptr<spdlog::logger> log() {
  return logger("excel_importer");
}

bool is_nan_text(std::string_view s) {
  return s.size() == 3 && (s[0] | 0x20) == 'n' && (s[1] | 0x20) == 'a' && (s[2] | 0x20) == 'n';
}

void remove_all(std::string& s, std::string_view what) {
  for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) {
    s.erase(pos, what.size());
  }
}

// Characters (not bytes) after position pos.
std::size_t chars_after(const std::string& s, std::size_t pos) {
  std::size_t count = 0;
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      ++count;
    }
  }
  return count;
}

std::size_t count_of(const std::string& s, char c) {
  std::size_t n = 0;
  for (char x : s) {
    n += x == c;
  }
  return n;
}

// Why a parser gave no value: nothing was there, or text that it could not read (and logged).
enum class Unread : std::uint8_t { empty, unreadable };

std::optional<Decimal> amount_from_text(const std::string& original, Unread& why) {
  why = Unread::empty;
  std::string text(trim_view(original));
  if (text.empty() || text == "-" || is_nan_text(text)) {
    return std::nullopt;
  }
  remove_all(text, "\xE2\x82\xAC");  // €
  remove_all(text, "$");
  remove_all(text, "EUR");
  text = std::string(trim_view(text));
  remove_all(text, "\xC2\xA0");
  if (text.empty()) {
    return std::nullopt;
  }

  const std::size_t last_comma = text.rfind(',');
  const std::size_t last_dot = text.rfind('.');
  const bool has_comma = last_comma != std::string::npos;
  const bool has_dot = last_dot != std::string::npos;
  if (has_comma && has_dot) {
    if (last_comma > last_dot) {
      remove_all(text, ".");
      for (char& c : text) {
        if (c == ',') {
          c = '.';
        }
      }
    } else {
      remove_all(text, ",");
    }
  } else if (has_comma) {
    if (count_of(text, ',') == 1 && chars_after(text, last_comma) <= 2) {
      text[last_comma] = '.';
    } else {
      remove_all(text, ",");
    }
  } else if (has_dot) {
    const std::size_t after = chars_after(text, last_dot);
    if (count_of(text, '.') == 1 && after <= 2) {
      // the decimal mark stays
    } else {
      remove_all(text, ".");  // one dot before three characters, or several: thousands
    }
  }
  remove_all(text, " ");
  auto parsed = Decimal::parse(text);
  if (!parsed) {
    log()->warn("Could not parse amount: '{}'", original);
    why = Unread::unreadable;
  }
  return parsed;
}

struct DateForm {
  char separator;
  std::array<char, 3> order;  // 'd', 'm', 'Y' (four digits) or 'y' (two digits)
};

constexpr std::array<DateForm, 7> kDateForms = {{
    {'/', {'d', 'm', 'Y'}},
    {'/', {'m', 'd', 'Y'}},
    {'-', {'Y', 'm', 'd'}},
    {'-', {'d', 'm', 'Y'}},
    {'/', {'d', 'm', 'y'}},
    {'/', {'m', 'd', 'y'}},
    {'-', {'d', 'm', 'y'}},
}};

std::optional<Date> read_date_form(std::string_view text, const DateForm& form) {
  int year = 0, month = 0, day = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    std::string_view part = text;
    if (k < 2) {
      const std::size_t sep = text.find(form.separator);
      if (sep == std::string_view::npos) {
        return std::nullopt;
      }
      part = text.substr(0, sep);
      text.remove_prefix(sep + 1);
    }
    const char field = form.order[k];
    const std::size_t min_len = field == 'Y' ? 4 : field == 'y' ? 2 : 1;
    const std::size_t max_len = field == 'Y' ? 4 : 2;
    if (part.size() < min_len || part.size() > max_len) {
      return std::nullopt;
    }
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      v = v * 10 + (c - '0');
    }
    switch (field) {
      case 'd':
        day = v;
        break;
      case 'm':
        month = v;
        break;
      case 'Y':
        year = v;
        break;
      default:
        year = v >= 69 ? 1900 + v : 2000 + v;
        break;
    }
  }
  return Date::from_ymd(year, month, day);
}

std::optional<Decimal> amount_of(const Cell& value, Unread& why) {
  why = Unread::empty;
  switch (value.kind()) {
    case CellKind::missing:
      return std::nullopt;
    case CellKind::number: {
      // The cell holds the number itself: no separator to guess, so 12.345 stays 12.345.
      const double n = value.number();
      if (std::isnan(n)) {
        return std::nullopt;
      }
      const std::string text = shortest_number_text(n);
      auto parsed = Decimal::parse(text);
      if (!parsed) {
        log()->warn("Could not parse amount: '{}'", text);
        why = Unread::unreadable;
      }
      return parsed;
    }
    default:
      return amount_from_text(value.to_text(), why);
  }
}

std::optional<Date> date_of(const Cell& value, Unread& why) {
  why = Unread::empty;
  switch (value.kind()) {
    case CellKind::missing:
      return std::nullopt;
    case CellKind::date:
    case CellKind::date_time:
      return value.date();
    case CellKind::number:
      if (std::isnan(value.number())) {
        return std::nullopt;
      }
      [[fallthrough]];
    default:
      break;
  }
  const std::string original = value.to_text();
  const std::string_view text = trim_view(original);
  if (text.empty() || is_nan_text(text)) {
    return std::nullopt;
  }
  for (const DateForm& form : kDateForms) {
    if (auto date = read_date_form(text, form)) {
      return date;
    }
  }
  log()->warn("Could not parse date: '{}'", original);
  why = Unread::unreadable;
  return std::nullopt;
}

}  // namespace

std::optional<Decimal> parse_amount(const Cell& value) {
  Unread ignored;
  return amount_of(value, ignored);
}

std::optional<Decimal> parse_amount(std::string_view text) {
  Unread ignored;
  return amount_from_text(std::string(text), ignored);
}

std::optional<Date> parse_date(const Cell& value) {
  Unread ignored;
  return date_of(value, ignored);
}

std::optional<Date> parse_date(std::string_view text) {
  return parse_date(Cell::of_text(std::string(text)));
}

const std::vector<RegisterColumn>& register_columns() {
  using K = RegisterKind;
  static const std::vector<RegisterColumn> kColumns = {
      {"SE IMPUTA A PROYECTO", "project_name", K::text},
      {"FECH. FACT", "invoice_date", K::date},
      {"FECHA PAGO", "payment_date", K::date},
      {"n\xC2\xBA pdf", "pdf_number", K::key},
      {"NUM.FACT", "invoice_number", K::text},
      {"EMPRESA", "company_name", K::text},
      {"CIF", "vat_number", K::text},
      {"BASE IMPONIBLE (\xE2\x82\xAC)", "amount_excl_vat", K::amount},
      {"IVA (\xE2\x82\xAC)", "vat_amount", K::amount},
      {"RETENCI\xC3\x93N IRPF (\xE2\x82\xAC)", "irpf_retention", K::amount},
      {"Total suplidos", "total_suplidos", K::amount},
      {"Suplemento", "supplement", K::amount},
      {"IMPORTE FACTURADO (\xE2\x82\xAC)", "total_amount", K::amount},
      {"DETALLE DEL PAGO", "payment_detail", K::text},
      {"Distribuci\xC3\xB3n en la cuenta de explotaci\xC3\xB3n", "expense_type", K::text},
      {"Tipo de pago puntual, mensual, anual", "payment_frequency", K::text},
      {"Fijo o variable", "fixed_or_variable", K::text},
  };
  return kColumns;
}

namespace {

// A row's failure: its reason becomes "Row <n>: <reason>".
class RowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How much of a cell's text a message quotes: enough to find the cell, little enough that a
// page of notices fits the session cookie.
constexpr std::size_t kQuotedCharacters = 40;

std::string quoted_excerpt(std::string_view text) {
  return "'" + utf8_excerpt(text, kQuotedCharacters) + "'";
}

// The PDF number of a row: a decimal number (exponent allowed) cut toward zero to a whole number.
std::int64_t read_pdf_number(const Cell& cell) {
  // Beyond this the number no longer fits the column; a register never gets there.
  constexpr double kLimit = 9.0e18;
  if (cell.kind() == CellKind::number) {
    const double v = cell.number();
    if (!std::isfinite(v) || std::fabs(v) >= kLimit) {
      throw RowError("PDF number out of range: " + cell.to_text());
    }
    return static_cast<std::int64_t>(std::trunc(v));
  }
  const std::string text = cell.to_text();
  const auto decimal = Decimal::parse(trim_view(text));
  if (!decimal) {
    throw RowError("PDF number is not a number: " + quoted_excerpt(text));
  }
  const std::string& digits = decimal->coefficient();
  std::string whole;
  if (decimal->exponent() >= 0) {
    if (digits != "0" && static_cast<std::int64_t>(digits.size()) + decimal->exponent() > 18) {
      throw RowError("PDF number out of range: " + quoted_excerpt(text));
    }
    whole = digits;
    if (digits != "0") {
      whole.append(static_cast<std::size_t>(decimal->exponent()), '0');
    }
  } else {
    const std::int64_t keep = static_cast<std::int64_t>(digits.size()) + decimal->exponent();
    if (keep > 18) {
      throw RowError("PDF number out of range: " + quoted_excerpt(text));
    }
    whole = keep > 0 ? digits.substr(0, static_cast<std::size_t>(keep)) : "0";
  }
  std::int64_t n = 0;
  std::from_chars(whole.data(), whole.data() + whole.size(), n);
  return decimal->negative() ? -n : n;
}

// One value of a row in the form the writer binds it: the reading thread does every conversion
// (dates to their text, amounts to cents, texts trimmed and checked), so that the writing
// thread, which is the import's critical path, only binds and steps.
struct BoundValue {
  enum class Type : std::uint8_t { null, integer, text };
  Type type = Type::null;
  std::uint32_t length = 0;  // text: its bytes
  std::int64_t value = 0;    // integer: the value; text: where it starts in its batch's text
};

constexpr std::size_t kRegisterColumnCount = 17;

// What one row sets: a value per register column (the key column's slot is unused).
using RowValues = std::array<BoundValue, kRegisterColumnCount>;

// A prepared statement on the raw connection: the import binds its values in place (the texts
// stay in their batch until the step) instead of handing SQLite a copy of each.
class RawStatement {
 public:
  RawStatement(sqlite3* db, const std::string& sql) : db_(db) {
    const int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &st_, nullptr);
    if (rc != SQLITE_OK) {
      throw SQLite::Exception(db, rc);
    }
  }
  ~RawStatement() { sqlite3_finalize(st_); }
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;

  // Values bound once stay bound across resets: the import binds what every row shares once.
  void bind_fixed(int index, const FieldValue& value) {
    std::visit(
        [this, index](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            sqlite3_bind_null(st_, index);
          } else if constexpr (std::is_same_v<T, Money>) {
            sqlite3_bind_int64(st_, index, v.cents());
          } else if constexpr (std::is_same_v<T, Date>) {
            const std::string iso = v.iso();
            sqlite3_bind_text(st_, index, iso.data(), static_cast<int>(iso.size()), SQLITE_TRANSIENT);
          } else if constexpr (std::is_same_v<T, bool>) {
            sqlite3_bind_int(st_, index, v ? 1 : 0);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            sqlite3_bind_int64(st_, index, v);
          } else if constexpr (std::is_same_v<T, double>) {
            sqlite3_bind_double(st_, index, v);
          } else {
            sqlite3_bind_text(st_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
          }
        },
        value);
  }
  // The text must stay where it is until the statement has stepped.
  void bind_static(int index, std::string_view text) {
    sqlite3_bind_text(st_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  }
  void bind(int index, std::int64_t value) { sqlite3_bind_int64(st_, index, value); }
  void bind(int index, const BoundValue& value, const std::string& texts) {
    switch (value.type) {
      case BoundValue::Type::null:
        sqlite3_bind_null(st_, index);
        break;
      case BoundValue::Type::integer:
        sqlite3_bind_int64(st_, index, value.value);
        break;
      case BoundValue::Type::text:
        // Never a null pointer (that would bind NULL): an empty text stays ''.
        bind_static(index, std::string_view(texts.data() + value.value, value.length));
        break;
    }
  }
  // One step; true when it gave a row. Throws what SQLite reports.
  bool step() {
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) {
      return true;
    }
    if (rc != SQLITE_DONE) {
      throw SQLite::Exception(db_, rc);
    }
    return false;
  }
  std::int64_t column_int64(int column) { return sqlite3_column_int64(st_, column); }
  void reset() { sqlite3_reset(st_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// The three statements of the import, prepared once per file: a register of a hundred thousand
// rows would otherwise spend most of its time compiling the same SQL. An existing invoice gets
// only the columns that the import owns; a new one gets the record's defaults for the rest.
class RegisterStore {
 public:
  explicit RegisterStore(SQLite::Database& db)
      : db_(db),
        cache_pages_(db.execAndGet("PRAGMA cache_size").getInt64()),
        find_(db.getHandle(), "SELECT id FROM invoices WHERE pdf_number = ?"),
        insert_(db.getHandle(), insert_sql()),
        update_(db.getHandle(), update_sql()),
        // One time stamp for the whole file: it is one transaction.
        now_(utc_timestamp_now()),
        largest_(largest_stored(db)) {
    // The whole file is one transaction: with the default page cache a large register spills
    // its changed pages to the log and reads them back for every index it updates.
    db_.exec("PRAGMA cache_size = -" + std::to_string(kImportCacheKiB));
    // What every row shares is bound once; only the row's own values are bound per row.
    int i = 0;
    for (const auto& slot : insert_plan()) {
      ++i;
      if (slot.from == From::kFixed) {
        insert_.bind_fixed(i, slot.fixed);
      }
    }
    insert_.bind_static(i + 1, now_);
    insert_.bind_static(i + 2, now_);
    update_.bind_static(kUpdateColumns + 2, now_);
  }
  ~RegisterStore() {
    try {
      db_.exec("PRAGMA cache_size = " + std::to_string(cache_pages_));
    } catch (const std::exception&) {
      // The pooled connection keeps the larger cache; nothing depends on its size.
    }
  }
  RegisterStore(const RegisterStore&) = delete;
  RegisterStore& operator=(const RegisterStore&) = delete;

  std::optional<std::int64_t> find(std::int64_t pdf_number) {
    // Above the largest number stored nothing can be found: a register appended in order (the
    // usual file) skips the look-up for every new row.
    if (largest_ && pdf_number > *largest_) {
      return std::nullopt;
    }
    find_.reset();
    find_.bind(1, pdf_number);
    std::optional<std::int64_t> id;
    if (find_.step()) {
      id = find_.column_int64(0);
    }
    find_.reset();
    return id;
  }

  // `texts` holds the row's texts and must not change until this returns.
  void insert(std::int64_t pdf_number, const RowValues& values, std::int64_t row_number, const std::string& texts) {
    insert_.reset();
    int i = 0;
    for (const auto& slot : insert_plan()) {
      ++i;
      switch (slot.from) {
        case From::kRegister:
          insert_.bind(i, values[slot.register_index], texts);
          break;
        case From::kKey:
          insert_.bind(i, pdf_number);
          break;
        case From::kRowNumber:
          insert_.bind(i, row_number);
          break;
        case From::kFixed:
          break;
      }
    }
    insert_.step();
    if (largest_ && pdf_number > *largest_) {
      largest_ = pdf_number;
    }
  }

  void update(std::int64_t id, const RowValues& values, std::int64_t row_number, const std::string& texts) {
    update_.reset();
    const auto& columns = register_columns();
    int i = 0;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (columns[c].kind != RegisterKind::key) {
        update_.bind(++i, values[c], texts);
      }
    }
    update_.bind(++i, row_number);
    ++i;  // updated_at, bound once
    update_.bind(++i, id);
    update_.step();
  }

 private:
  enum class From : std::uint8_t { kRegister, kKey, kRowNumber, kFixed };
  struct Slot {
    std::string column;
    From from = From::kFixed;
    std::size_t register_index = 0;
    FieldValue fixed;  // kFixed: the value every imported row gets or a new record's default
  };

  // Every stored column of the record (without id and time stamps) in table order, with where
  // its value comes from.
  static const std::vector<Slot>& insert_plan() {
    static const std::vector<Slot> kPlan = [] {
      Invoice defaults;
      defaults.extraction_source = "excel";
      defaults.validated = true;
      std::vector<Slot> plan;
      const auto& registers = register_columns();
      for (const auto& c : invoice_columns()) {
        const std::string_view name = c.name;
        if (name == "id" || name == "created_at" || name == "updated_at") {
          continue;
        }
        Slot slot;
        slot.column = std::string(name);
        if (name == "excel_row") {
          slot.from = From::kRowNumber;
        } else {
          slot.fixed = defaults.get_field(name).value_or(FieldValue{});
        }
        for (std::size_t r = 0; r < registers.size(); ++r) {
          if (name == registers[r].field) {
            slot.from = registers[r].kind == RegisterKind::key ? From::kKey : From::kRegister;
            slot.register_index = r;
          }
        }
        plan.push_back(std::move(slot));
      }
      return plan;
    }();
    return kPlan;
  }
  static std::string insert_sql() {
    std::string names;
    std::string marks;
    for (const auto& slot : insert_plan()) {
      names += slot.column + ", ";
      marks += "?, ";
    }
    return "INSERT INTO invoices (" + names + "created_at, updated_at) VALUES (" + marks + "?, ?)";
  }
  // The register's columns without the key, set by the update in this order.
  static constexpr int kUpdateColumns = static_cast<int>(kRegisterColumnCount) - 1;
  static std::string update_sql() {
    std::string sets;
    for (const auto& c : register_columns()) {
      if (c.kind != RegisterKind::key) {
        sets += std::string(c.field) + " = ?, ";
      }
    }
    return "UPDATE invoices SET " + sets +
           "extraction_source = 'excel', validated = 1, excel_row = ?, updated_at = ? WHERE id = ?";
  }

  static constexpr std::int64_t kImportCacheKiB = 128 * 1024;

  // The largest PDF number stored, as the transaction sees it (an empty register gives the
  // smallest number, so that every row passes it); nothing when a stored number is no integer,
  // and then every row is looked up.
  static std::optional<std::int64_t> largest_stored(SQLite::Database& db) {
    SQLite::Statement st(db, "SELECT max(pdf_number) FROM invoices");
    if (!st.executeStep() || st.getColumn(0).isNull()) {
      return std::numeric_limits<std::int64_t>::min();
    }
    if (st.getColumn(0).getType() != SQLITE_INTEGER) {
      return std::nullopt;
    }
    return st.getColumn(0).getInt64();
  }

  SQLite::Database& db_;
  std::int64_t cache_pages_;
  RawStatement find_;
  RawStatement insert_;
  RawStatement update_;
  std::string now_;
  // The largest PDF number in the table; nothing once it cannot be told.
  std::optional<std::int64_t> largest_;
};

// A date or amount cell that held text the parser could not read, so its field was cleared.
struct Unreadable {
  std::size_t column = 0;  // index into register_columns()
  std::string excerpt;
};

BoundValue text_value(std::string& texts, std::string_view text) {
  BoundValue v{BoundValue::Type::text, static_cast<std::uint32_t>(text.size()),
               static_cast<std::int64_t>(texts.size())};
  texts.append(text);
  return v;
}

// Reads one cell as the column's stored value; a text goes to the end of `texts`.
BoundValue read_field(const RegisterColumn& column, const Cell& cell, bool& unreadable, std::string& texts) {
  unreadable = false;
  Unread why = Unread::empty;
  switch (column.kind) {
    case RegisterKind::date: {
      const auto d = date_of(cell, why);
      unreadable = why == Unread::unreadable;
      return d ? text_value(texts, d->iso()) : BoundValue{};
    }
    case RegisterKind::amount: {
      const auto a = amount_of(cell, why);
      unreadable = why == Unread::unreadable;
      if (!a) {
        return BoundValue{};
      }
      try {
        return BoundValue{BoundValue::Type::integer, 0, a->to_money().cents()};
      } catch (const MoneyRangeError& e) {
        throw RowError(std::string(column.heading) + ": " + e.what());
      }
    }
    case RegisterKind::text:
    case RegisterKind::key:
      break;
  }
  if (cell.is_missing()) {
    return BoundValue{};
  }
  std::string other;
  if (cell.kind() != CellKind::text) {
    other = cell.to_text();
  }
  const std::string_view trimmed = trim_view(cell.kind() == CellKind::text ? cell.text() : other);
  // A character takes at least one byte, so only a long text needs counting.
  if (trimmed.size() > kMaxCellCharacters && utf8_length(trimmed) > kMaxCellCharacters) {
    throw RowError(std::string(column.heading) + ": text longer than " + std::to_string(kMaxCellCharacters) +
                   " characters");
  }
  // Whatever reader delivered the cell, only characters are stored: bytes that are none would
  // break every later export and page that shows them.
  if (is_valid_utf8(trimmed)) {
    return text_value(texts, trimmed);
  }
  return text_value(texts, to_valid_utf8(trimmed));
}

}  // namespace

namespace {

// One data row as the reading thread hands it to the writing one.
struct ParsedRow {
  enum class Kind : std::uint8_t { skipped, data, failed };
  Kind kind = Kind::skipped;
  std::int64_t row_number = 0;
  std::int64_t pdf_number = 0;
  RowValues values;
  std::string error;
  std::vector<Unreadable> unreadable;

  // Roughly what the row holds in memory besides its texts (which are in its batch), to bound
  // the rows in flight between the threads.
  std::size_t bytes() const {
    std::size_t n = sizeof(ParsedRow) + error.capacity() + unreadable.capacity() * sizeof(Unreadable);
    for (const auto& u : unreadable) {
      n += u.excerpt.capacity();
    }
    return n;
  }
};

struct RowBatch {
  std::vector<ParsedRow> rows;
  std::string texts;  // the text values of all its rows, one after the other
  std::size_t bytes = 0;
};

// Batches from the reading thread to the writing one, a few at a time, so that memory stays
// bounded whatever the size of the sheet: by rows for an ordinary register, by bytes for one
// whose cells are long texts.
class RowQueue {
 public:
  static constexpr std::size_t kBatchRows = 512;
  static constexpr std::size_t kBatchBytes = std::size_t{2} << 20;

  // Blocks while the queue is full; false when the writer gave up (stop reading then).
  bool push(RowBatch batch) {
    std::unique_lock lock(mutex_);
    // An empty queue takes any batch, so one large batch never waits for ever.
    room_.wait(lock, [this] {
      return (batches_.size() < kMaxBatches && queued_bytes_ < kMaxQueuedBytes) || batches_.empty() || abandoned_;
    });
    if (abandoned_) {
      return false;
    }
    queued_bytes_ += batch.bytes;
    batches_.push_back(std::move(batch));
    ready_.notify_one();
    return true;
  }
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  void abandon() {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
    room_.notify_one();
  }
  // Blocks until a batch or the end; nothing once the reader closed the queue and it is empty.
  std::optional<RowBatch> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !batches_.empty() || closed_; });
    if (batches_.empty()) {
      return std::nullopt;
    }
    RowBatch batch = std::move(batches_.front());
    batches_.pop_front();
    queued_bytes_ -= batch.bytes;
    room_.notify_one();
    return batch;
  }

 private:
  static constexpr std::size_t kMaxBatches = 8;
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<RowBatch> batches_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
};

// Turns the sheet's rows into ParsedRows: finds the headings in the first row, then reads each
// data row's PDF number and fields by the column table.
class RowParser {
 public:
  RowParser() : columns_(register_columns()), sheet_column_(columns_.size(), -1) {
    if (columns_.size() != kRegisterColumnCount) {
      throw std::logic_error("the register's columns and the import's row disagree");
    }
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i].kind == RegisterKind::key) {
        key_index_ = i;
      }
    }
  }

  // False for the heading row, which gives no data row. The row's texts go to the end of `texts`.
  bool parse(std::uint32_t row_index, std::span<const Cell> cells, ParsedRow& out, std::string& texts) {
    if (!heading_row_) {
      heading_row_ = row_index;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        if (cells[c].kind() != CellKind::text) {
          continue;
        }
        for (std::size_t i = 0; i < columns_.size(); ++i) {
          // The first of two equal headings is the one read.
          if (sheet_column_[i] < 0 && cells[c].text() == columns_[i].heading) {
            sheet_column_[i] = static_cast<int>(c);
          }
        }
      }
      return false;
    }
    out.row_number = static_cast<std::int64_t>(row_index - *heading_row_ - 1) + 2;
    auto cell_of = [&](std::size_t column) -> const Cell& {
      const int c = sheet_column_[column];
      return c >= 0 && static_cast<std::size_t>(c) < cells.size() ? cells[static_cast<std::size_t>(c)] : missing_;
    };
    const Cell& key = cell_of(key_index_);
    if (key.is_missing() || (key.kind() == CellKind::text && trim_view(key.text()).empty())) {
      out.kind = ParsedRow::Kind::skipped;
      return true;
    }
    const std::size_t texts_before = texts.size();
    try {
      out.pdf_number = read_pdf_number(key);
      out.values = RowValues{};
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (i == key_index_) {
          continue;
        }
        bool unreadable = false;
        out.values[i] = read_field(columns_[i], cell_of(i), unreadable, texts);
        if (unreadable) {
          out.unreadable.push_back({i, utf8_excerpt(cell_of(i).to_text(), kQuotedCharacters)});
        }
      }
      out.kind = ParsedRow::Kind::data;
    } catch (const std::exception& e) {
      out.kind = ParsedRow::Kind::failed;
      out.values = RowValues{};
      texts.resize(texts_before);
      out.unreadable.clear();
      out.error = e.what();
    }
    return true;
  }

 private:
  const std::vector<RegisterColumn>& columns_;
  std::vector<int> sheet_column_;  // sheet column of each register column, -1 when absent
  std::size_t key_index_ = 0;
  std::optional<std::uint32_t> heading_row_;
  const Cell missing_;
};

void note_unreadable(ImportStats& stats, std::int64_t row_number, Unreadable& cell) {
  ++stats.unreadable_count;
  if (stats.unreadable_cells.size() < kKeptUnreadableCells) {
    stats.unreadable_cells.push_back({row_number, register_columns()[cell.column].heading, std::move(cell.excerpt)});
  }
}

}  // namespace

ImportStats import_excel(Session& session, const std::string& filepath) {
  ImportStats stats;
  RowQueue queue;
  std::optional<SheetResult<std::uint32_t>> read;
  std::exception_ptr reader_failure;

  // The sheet is read and its cells parsed on a thread of its own while this one writes the
  // rows already parsed: the two halves cost about the same, so a large register takes half
  // the time.
  std::thread reader([&] {
    try {
      RowParser parser;
      RowBatch batch;
      bool writer_gone = false;
      read = read_first_sheet(filepath, [&](std::uint32_t row_index, std::span<const Cell> cells) {
        ParsedRow row;
        const std::size_t texts_before = batch.texts.size();
        if (parser.parse(row_index, cells, row, batch.texts)) {
          batch.bytes += row.bytes() + (batch.texts.size() - texts_before);
          batch.rows.push_back(std::move(row));
        }
        if (batch.rows.size() >= RowQueue::kBatchRows || batch.bytes >= RowQueue::kBatchBytes) {
          writer_gone = !queue.push(std::exchange(batch, {}));
        }
        return !writer_gone;
      });
      if (!batch.rows.empty()) {
        queue.push(std::move(batch));
      }
    } catch (...) {
      reader_failure = std::current_exception();
    }
    queue.close();
  });

  std::optional<RegisterStore> store;
  try {
    while (auto batch = queue.pop()) {
      for (ParsedRow& row : batch->rows) {
        if (row.kind == ParsedRow::Kind::skipped) {
          ++stats.skipped;
          continue;
        }
        try {
          if (row.kind == ParsedRow::Kind::failed) {
            throw RowError(row.error);
          }
          if (!store) {
            store.emplace(session.write());
          }
          if (const auto id = store->find(row.pdf_number)) {
            store->update(*id, row.values, row.row_number, batch->texts);
            ++stats.updated;
          } else {
            store->insert(row.pdf_number, row.values, row.row_number, batch->texts);
            ++stats.created;
          }
          for (auto& cell : row.unreadable) {
            note_unreadable(stats, row.row_number, cell);
          }
        } catch (const std::exception& e) {
          const std::string n = std::to_string(row.row_number);
          const std::string reason = to_valid_utf8(e.what());
          stats.errors.push_back("Row " + n + ": " + reason);
          log()->error("Error importing row {}: {}", n, reason);
        }
      }
    }
  } catch (...) {
    queue.abandon();
    reader.join();
    store.reset();
    session.rollback();
    throw;  // out of memory and the like: the request's error boundary reports it
  }
  reader.join();
  store.reset();

  std::string unreadable;
  if (reader_failure) {
    try {
      std::rethrow_exception(reader_failure);
    } catch (const std::exception& e) {
      unreadable = e.what();
    } catch (...) {
      unreadable = "unknown failure";
    }
  } else if (!read || !read->ok()) {
    unreadable = read ? read->error().message : "the file was not read";
  }
  if (!unreadable.empty()) {
    // Rows read before a damaged part was reached are not kept: the file counts as unreadable.
    session.rollback();
    stats = ImportStats{};
    unreadable = to_valid_utf8(unreadable);
    stats.errors.push_back("Could not read Excel: " + unreadable);
    log()->error("Could not read Excel: {}", unreadable);
    return stats;
  }
  try {
    session.commit();
  } catch (const std::exception& e) {
    session.rollback();
    // Nothing of the file was stored: the stats count none of its rows, they only say why.
    stats.created = 0;
    stats.updated = 0;
    stats.skipped = 0;
    stats.unreadable_cells.clear();
    stats.unreadable_count = 0;
    stats.errors.push_back("DB commit failed: " + to_valid_utf8(e.what()));
    stats.failed = stats.errors.back();
    log()->error("DB commit failed: {}", e.what());
  }
  return stats;
}

}  // namespace fenra
