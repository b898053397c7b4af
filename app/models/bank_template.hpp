#pragma once
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace fenra {

class Session;

struct BankTemplate {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::string> description;
  std::string column_mapping = "{}";
  std::optional<std::string> original_headers;
  std::optional<std::int64_t> header_row = 0;
  std::optional<bool> is_default = false;
  std::string created_at;
  // The layout options as a JSON object (see template_options.hpp); NULL for a template that has
  // none, which reads its columns as the mapping alone says.
  std::optional<std::string> options;

  // Column position → field name, empty names left out. Throws std::invalid_argument for a key
  // that is not a whole number, and nlohmann's parse error for text that is not JSON.
  std::map<int, std::string> get_mapping() const;
  nlohmann::ordered_json to_dict() const;
  std::string debug_text() const;  // "<BankTemplate {name}>"
};

namespace bank_templates {
BankTemplate from_row(SQLite::Statement& row);
std::optional<BankTemplate> get(Session& s, std::int64_t id);
std::vector<BankTemplate> all(Session& s);  // in id order
// In name order, by the names' bytes ("Zeta" before "alpha").
std::vector<BankTemplate> all_by_name(Session& s);
// The template with exactly this name (letter case counts).
std::optional<BankTemplate> find_by_name(Session& s, const std::string& name);
// Takes the default mark off every template.
void clear_default(Session& s);
void insert(Session& s, BankTemplate& t);  // sets id and created_at
void update(Session& s, const BankTemplate& t);
void remove(Session& s, std::int64_t id);
extern const char* const kSelectList;
}  // namespace bank_templates

}  // namespace fenra
