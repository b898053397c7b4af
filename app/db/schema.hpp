#pragma once
#include <SQLiteCpp/Database.h>

namespace fenra {

// Creates the five tables and their indexes where missing (IF NOT EXISTS), and adds to a table
// made by an earlier version the columns it lacks (empty); never drops or changes a column.
// Money columns hold whole cents (exact), dates ISO text, time stamps UTC text, flags 0/1.
void create_missing_tables(SQLite::Database& conn);

// Drops the five tables. Used by the database reset inside its own transaction.
void drop_all_tables(SQLite::Database& conn);

}  // namespace fenra
