/*
 * Converts between SQLite columns and std::optional values, with one reader and one bind overload
 * for each type. The readers test for NULL before they fetch, and the compiler picks the bind
 * overload from the type of the optional passed in.
 */
#pragma once
// Reading and binding the column encodings shared by every record: money as whole cents,
// dates as ISO text, flags as 0/1, absent values as NULL.
#include <cstdint>
#include <optional>
#include <string>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Statement.h>

#include "app/models/date.hpp"
#include "app/models/money.hpp"

namespace fenra::column_io {

inline std::optional<std::string> text(const SQLite::Column& c) {
  // A plain fetch of NULL gives an empty string or 0 in SQLite, so without this test an absent
  // value would look like a stored one.
  if (c.isNull()) return std::nullopt;
  return c.getString();
}
inline std::optional<std::int64_t> integer(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}
inline std::optional<double> fraction(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getDouble();
}
inline std::optional<bool> flag(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt64() != 0;
}
inline std::optional<Money> money(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return Money::from_cents(c.getInt64());
}
inline std::optional<Date> date(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  // Text that is not a real day in ISO form also gives nothing, so callers cannot tell it from
  // NULL.
  return Date::from_iso(c.getString());
}

inline void bind(SQLite::Statement& st, int i, const std::optional<std::string>& v) {
  // Bind with only an index sets NULL. SQLite keeps bindings across a reset, so skipping the call
  // would leave the previous row's value in a reused statement.
  if (v) st.bind(i, *v); else st.bind(i);
}
inline void bind(SQLite::Statement& st, int i, const std::optional<std::int64_t>& v) {
  if (v) st.bind(i, static_cast<std::int64_t>(*v)); else st.bind(i);
}
inline void bind(SQLite::Statement& st, int i, const std::optional<double>& v) {
  if (v) st.bind(i, *v); else st.bind(i);
}
inline void bind(SQLite::Statement& st, int i, const std::optional<bool>& v) {
  if (v) st.bind(i, *v ? 1 : 0); else st.bind(i);
}
inline void bind(SQLite::Statement& st, int i, const std::optional<Money>& v) {
  if (v) st.bind(i, static_cast<std::int64_t>(v->cents())); else st.bind(i);
}
inline void bind(SQLite::Statement& st, int i, const std::optional<Date>& v) {
  if (v) st.bind(i, v->iso()); else st.bind(i);
}

}  // namespace fenra::column_io
