#pragma once
// The register import's writing side: the prepared statements that find, create and overwrite
// invoices by PDF number inside the import's one transaction. Used from the thread that owns the
// session; it never commits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/invoice.hpp"
#include "app/services/register/register_rows.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace SQLite {
class Database;
}

namespace fenra::register_import {

// A prepared statement on the raw connection: the import binds its values in place (the texts
// stay in their batch until the step) instead of handing SQLite a copy of each.
class RawStatement {
 public:
  // Throws SQLite::Exception when the statement cannot be prepared.
  RawStatement(sqlite3* db, const std::string& sql);
  ~RawStatement();
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;

  // Values bound once stay bound across resets: the import binds what every row shares once.
  void bind_fixed(int index, const FieldValue& value);
  // The text must stay where it is until the statement has stepped.
  void bind_static(int index, std::string_view text);
  void bind(int index, std::int64_t value);
  void bind(int index, const BoundValue& value, const std::string& texts);
  // One step; true when it gave a row. Throws what SQLite reports.
  bool step();
  std::int64_t column_int64(int column);
  void reset();

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
};

// The three statements of the import, prepared once per file: a register of a hundred thousand
// rows would otherwise spend most of its time compiling the same SQL. An existing invoice gets
// only the columns that the import owns; a new one gets the record's defaults for the rest.
// While it lives the connection keeps a larger page cache; the statements throw what SQLite
// reports.
class RegisterStore {
 public:
  // `db` must be inside the import's write transaction.
  explicit RegisterStore(SQLite::Database& db);
  ~RegisterStore();
  RegisterStore(const RegisterStore&) = delete;
  RegisterStore& operator=(const RegisterStore&) = delete;

  // The id of the invoice with that PDF number, as the transaction sees it.
  std::optional<std::int64_t> find(std::int64_t pdf_number);
  // `texts` holds the row's texts and must not change until this returns.
  void insert(std::int64_t pdf_number, const RowValues& values, std::int64_t row_number, const std::string& texts);
  void update(std::int64_t id, const RowValues& values, std::int64_t row_number, const std::string& texts);

 private:
  SQLite::Database& db_;
  std::int64_t cache_pages_;
  RawStatement find_;
  RawStatement insert_;
  RawStatement update_;
  std::string now_;
  // The largest PDF number in the table; nothing once it cannot be told.
  std::optional<std::int64_t> largest_;
};

}  // namespace fenra::register_import
