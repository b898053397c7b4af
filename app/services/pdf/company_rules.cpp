/*
 * Keeps a table that maps supplier VAT numbers to company names, with the numbers of one name
 * packed into one text column. Each lookup first reduces the number with vat_key, then rules_with
 * finds the rows that hold exactly this key. remember() works in two steps: it takes the key out
 * of the rules with other names, then adds it to the rule of the given name or makes that rule.
 */
#include "app/services/pdf/company_rules.hpp"

#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <vector>

#include "app/db/database.hpp"
#include "app/models/date.hpp"
#include "app/services/pdf/exact_sources.hpp"
#include "app/util/text.hpp"

namespace fenra::company_rules {

namespace {

// Empty pieces are skipped, so "A1||B2|" gives A1 and B2, and an empty pattern gives no keys.
std::vector<std::string> keys_of(const std::string& pattern) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin <= pattern.size()) {
    auto end = pattern.find('|', begin);
    if (end == std::string::npos) end = pattern.size();
    if (end > begin) out.push_back(pattern.substr(begin, end - begin));
    begin = end + 1;
  }
  return out;
}

std::string pattern_of(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out.push_back('|');
    out += k;
  }
  return out;
}

struct Row {
  std::int64_t id;
  std::string name;
  std::string pattern;
};

// The rules that hold the key: LIKE narrows them down, the split pattern decides.
std::vector<Row> rules_with(Session& s, const std::string& key) {
  std::vector<Row> out;
  SQLite::Statement st(s.write(),
                       "SELECT id, company_name, vat_pattern FROM company_rules WHERE vat_pattern LIKE ? ORDER BY id");
  // A key from vat_key holds capitals and digits only, so it brings no LIKE wildcard of its own.
  // Searching 1234 would also fetch a row holding B12345678, which the comparison below drops.
  st.bind(1, "%" + key + "%");
  while (st.executeStep()) {
    Row r{st.getColumn(0).getInt64(), st.getColumn(1).getString(), st.getColumn(2).getString()};
    for (const auto& k : keys_of(r.pattern)) {
      if (k == key) {
        // keys_of returned strings of its own, so moving the row out does not disturb the loop,
        // which ends here anyway.
        out.push_back(std::move(r));
        break;
      }
    }
  }
  return out;
}

// With confirmed set, successful_hits goes up by one, NULL counting as zero; a rule that merely
// loses a number passes false.
void set_pattern(Session& s, std::int64_t id, const std::vector<std::string>& keys, bool confirmed) {
  SQLite::Statement upd(s.write(), confirmed ? "UPDATE company_rules SET vat_pattern = ?, last_updated = ?, "
                                               "successful_hits = COALESCE(successful_hits, 0) + 1 WHERE id = ?"
                                             : "UPDATE company_rules SET vat_pattern = ?, last_updated = ? WHERE id = ?");
  upd.bind(1, pattern_of(keys));
  upd.bind(2, utc_timestamp_now());
  upd.bind(3, id);
  upd.exec();
}

}  // namespace

std::string vat_key(std::string_view vat) {
  std::string out;
  for (char c : vat_without_country_prefix(vat)) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) out.push_back(c);
  }
  return out;
}

std::optional<std::string> name_for_vat(Session& s, std::string_view vat) {
  const std::string key = vat_key(vat);
  if (key.empty()) return std::nullopt;
  const auto rows = rules_with(s, key);
  if (rows.empty()) return std::nullopt;
  SQLite::Statement used(s.write(),
                         "UPDATE company_rules SET total_attempts = COALESCE(total_attempts, 0) + 1 WHERE id = ?");
  // Should several rules hold the key, the one with the lowest id answers and is the one counted.
  used.bind(1, rows.front().id);
  used.exec();
  return rows.front().name;
}

void remember(Session& s, std::string_view vat, std::string_view name) {
  const std::string key = vat_key(vat);
  const std::string company = trim(name);
  if (key.empty() || company.empty()) return;
  // One number, one name: a correction moves the number away from the name it had.
  for (const auto& row : rules_with(s, key)) {
    if (row.name == company) continue;
    std::vector<std::string> keys;
    for (auto& k : keys_of(row.pattern)) {
      if (k != key) keys.push_back(std::move(k));
    }
    if (keys.empty()) {
      SQLite::Statement del(s.write(), "DELETE FROM company_rules WHERE id = ?");
      del.bind(1, row.id);
      del.exec();
    } else {
      set_pattern(s, row.id, keys, false);
    }
  }
  std::optional<std::int64_t> id;
  std::vector<std::string> keys;
  {
    // The block ends this SELECT before the same table is written below.
    SQLite::Statement find(s.write(), "SELECT id, vat_pattern FROM company_rules WHERE company_name = ?");
    find.bind(1, company);
    if (find.executeStep()) {
      id = find.getColumn(0).getInt64();
      if (!find.getColumn(1).isNull()) keys = keys_of(find.getColumn(1).getString());
    }
  }
  if (id) {
    for (const auto& k : keys) {
      // The number is already in this rule: nothing is written, so repeating a correction does not
      // raise the hits.
      if (k == key) return;
    }
    keys.push_back(key);
    set_pattern(s, *id, keys, true);
    return;
  }
  SQLite::Statement ins(s.write(),
                        "INSERT INTO company_rules (company_name, vat_pattern, total_attempts, successful_hits, "
                        "last_updated) VALUES (?, ?, 0, 1, ?)");
  ins.bind(1, company);
  ins.bind(2, key);
  ins.bind(3, utc_timestamp_now());
  ins.exec();
}

}  // namespace fenra::company_rules
