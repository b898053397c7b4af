/*
 * Reads and upserts single rows of app_settings through the session, telling a missing row apart
 * from a row that holds NULL.
 */
#include "app/models/app_setting.hpp"

#include <SQLiteCpp/Statement.h>

#include "app/db/database.hpp"

namespace fenra::AppSetting {

std::optional<std::string> get(Session& s, const std::string& key, const std::optional<std::string>& fallback) {
  SQLite::Statement st(s.read(), "SELECT value FROM app_settings WHERE key = ?");
  st.bind(1, key);
  if (!st.executeStep()) {
    return fallback;
  }
  if (st.getColumn(0).isNull()) {
    return std::nullopt;
  }
  return st.getColumn(0).getString();
}

void put(Session& s, const std::string& key, const std::optional<std::string>& value) {
  // The upsert keeps one row for a key however often it is stored. SQLite accepts ON CONFLICT(key)
  // only with a unique or primary key constraint on that column.
  SQLite::Statement st(s.write(),
                       "INSERT INTO app_settings (key, value) VALUES (?, ?) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  st.bind(1, key);
  if (value) {
    st.bind(2, *value);
  } else {
    st.bind(2);  // NULL: a stored absent value
  }
  st.exec();
}

void set(Session& s, const std::string& key, const std::optional<std::string>& value) {
  put(s, key, value);
  s.commit();
}

}  // namespace fenra::AppSetting
