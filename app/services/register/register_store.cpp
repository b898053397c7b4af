#include "app/services/register/register_store.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <limits>
#include <variant>
#include <vector>

#include "app/util/text.hpp"

namespace fenra::register_import {

namespace {

enum class From : std::uint8_t { kRegister, kKey, kRowNumber, kFixed };
struct Slot {
  std::string column;
  From from = From::kFixed;
  std::size_t register_index = 0;
  FieldValue fixed;  // kFixed: the value every imported row gets or a new record's default
};

// Every stored column of the record (without id and time stamps) in table order, with where
// its value comes from.
const std::vector<Slot>& insert_plan() {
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
std::string insert_sql() {
  std::string names;
  std::string marks;
  for (const auto& slot : insert_plan()) {
    names += slot.column + ", ";
    marks += "?, ";
  }
  return "INSERT INTO invoices (" + names + "created_at, updated_at) VALUES (" + marks + "?, ?)";
}
// The register's columns without the key, set by the update in this order.
constexpr int kUpdateColumns = static_cast<int>(kRegisterColumnCount) - 1;
std::string update_sql() {
  std::string sets;
  for (const auto& c : register_columns()) {
    if (c.kind != RegisterKind::key) {
      sets += std::string(c.field) + " = ?, ";
    }
  }
  return "UPDATE invoices SET " + sets +
         "extraction_source = 'excel', validated = 1, excel_row = ?, updated_at = ? WHERE id = ?";
}

constexpr std::int64_t kImportCacheKiB = 128 * 1024;

// The largest PDF number stored, as the transaction sees it (an empty register gives the
// smallest number, so that every row passes it); nothing when a stored number is no integer,
// and then every row is looked up.
std::optional<std::int64_t> largest_stored(SQLite::Database& db) {
  SQLite::Statement st(db, "SELECT max(pdf_number) FROM invoices");
  if (!st.executeStep() || st.getColumn(0).isNull()) {
    return std::numeric_limits<std::int64_t>::min();
  }
  if (st.getColumn(0).getType() != SQLITE_INTEGER) {
    return std::nullopt;
  }
  return st.getColumn(0).getInt64();
}

}  // namespace

RawStatement::RawStatement(sqlite3* db, const std::string& sql) : db_(db) {
  const int rc =
      sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st_, nullptr);
  if (rc != SQLITE_OK) {
    throw SQLite::Exception(db, rc);
  }
}

RawStatement::~RawStatement() {
  sqlite3_finalize(st_);
}

void RawStatement::bind_fixed(int index, const FieldValue& value) {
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

void RawStatement::bind_static(int index, std::string_view text) {
  sqlite3_bind_text(st_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

void RawStatement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(st_, index, value);
}

void RawStatement::bind(int index, const BoundValue& value, const std::string& texts) {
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

bool RawStatement::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc != SQLITE_DONE) {
    throw SQLite::Exception(db_, rc);
  }
  return false;
}

std::int64_t RawStatement::column_int64(int column) {
  return sqlite3_column_int64(st_, column);
}

void RawStatement::reset() {
  sqlite3_reset(st_);
}

RegisterStore::RegisterStore(SQLite::Database& db)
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

RegisterStore::~RegisterStore() {
  try {
    db_.exec("PRAGMA cache_size = " + std::to_string(cache_pages_));
  } catch (const std::exception&) {
    // The pooled connection keeps the larger cache; nothing depends on its size.
  }
}

std::optional<std::int64_t> RegisterStore::find(std::int64_t pdf_number) {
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

void RegisterStore::insert(std::int64_t pdf_number, const RowValues& values, std::int64_t row_number,
                           const std::string& texts) {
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

void RegisterStore::update(std::int64_t id, const RowValues& values, std::int64_t row_number,
                           const std::string& texts) {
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

}  // namespace fenra::register_import
