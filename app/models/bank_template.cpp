/*
 * Stores bank statement templates and turns their JSON columns into usable values. Every read
 * selects kSelectList and goes through from_row, and insert and update share bind_fields, so a new
 * column touches all three. The JSON is kept as plain text and parsed only on demand: get_mapping
 * throws on bad text, while to_dict replaces it with null or an empty list. The writing functions
 * do not commit; that is left to the session's user.
 */
#include "app/models/bank_template.hpp"

#include <stdexcept>

#include "app/db/database.hpp"
#include "app/models/column_io.hpp"
#include "app/models/date.hpp"

namespace fenra {

std::map<int, std::string> BankTemplate::get_mapping() const {
  const auto parsed = nlohmann::ordered_json::parse(column_mapping);
  // Being a std::map, the result runs in column order whatever the order in the JSON:
  // {"3":"amount","0":"date","2":""} gives 0 → date, 3 → amount.
  std::map<int, std::string> out;
  for (const auto& [key, value] : parsed.items()) {
    std::size_t used = 0;
    const int position = std::stoi(key, &used);  // throws std::invalid_argument for "a"
    // std::stoi stops at the first character it cannot use, so "3x" would pass as 3; having used 1
    // of 2 characters gives it away. A number too large for int throws std::out_of_range instead.
    if (used != key.size()) throw std::invalid_argument("column key is not a whole number: " + key);
    // A value that is not a string, null for example, is treated like an empty name and its column
    // is left out.
    const std::string field = value.is_string() ? value.get<std::string>() : std::string();
    if (!field.empty()) out[position] = field;
  }
  return out;
}

nlohmann::ordered_json BankTemplate::to_dict() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["description"] = description ? nlohmann::ordered_json(*description) : nlohmann::ordered_json(nullptr);
  // The false turns parse exceptions off: malformed text yields a discarded value, which the next
  // line replaces with null, so one damaged template does not break the output.
  j["column_mapping"] = nlohmann::ordered_json::parse(column_mapping, nullptr, false);
  if (j["column_mapping"].is_discarded()) j["column_mapping"] = nullptr;
  // Missing, empty or malformed headers come out as an empty array, unlike the options below,
  // which come out as null.
  nlohmann::ordered_json headers = nlohmann::ordered_json::array();
  if (original_headers && !original_headers->empty()) {
    auto parsed = nlohmann::ordered_json::parse(*original_headers, nullptr, false);
    if (!parsed.is_discarded()) headers = parsed;
  }
  j["original_headers"] = headers;
  j["header_row"] = header_row ? nlohmann::ordered_json(*header_row) : nlohmann::ordered_json(nullptr);
  j["is_default"] = is_default ? nlohmann::ordered_json(*is_default) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json stored = nullptr;
  if (options && !options->empty()) {
    stored = nlohmann::ordered_json::parse(*options, nullptr, false);
    if (stored.is_discarded()) stored = nullptr;
  }
  j["options"] = stored;
  return j;
}

std::string BankTemplate::debug_text() const {
  return "<BankTemplate " + name + ">";
}

namespace bank_templates {

// from_row reads these columns by position, so the order here and the indexes there must change
// together.
const char* const kSelectList =
    "id, name, description, column_mapping, original_headers, header_row, is_default, created_at, options";

using namespace column_io;

BankTemplate from_row(SQLite::Statement& r) {
  BankTemplate t;
  t.id = r.getColumn(0).getInt64();
  t.name = r.getColumn(1).getString();
  t.description = text(r.getColumn(2));
  t.column_mapping = r.getColumn(3).getString();
  t.original_headers = text(r.getColumn(4));
  t.header_row = integer(r.getColumn(5));
  t.is_default = flag(r.getColumn(6));
  t.created_at = r.getColumn(7).getString();
  t.options = text(r.getColumn(8));
  return t;
}

std::optional<BankTemplate> get(Session& s, std::int64_t id) {
  SQLite::Statement st(s.read(), std::string("SELECT ") + kSelectList + " FROM bank_templates WHERE id = ?");
  st.bind(1, static_cast<std::int64_t>(id));
  if (!st.executeStep()) return std::nullopt;
  return from_row(st);
}

std::vector<BankTemplate> all(Session& s) {
  SQLite::Statement st(s.read(), std::string("SELECT ") + kSelectList + " FROM bank_templates ORDER BY id");
  std::vector<BankTemplate> out;
  while (st.executeStep()) out.push_back(from_row(st));
  return out;
}

std::vector<BankTemplate> all_by_name(Session& s) {
  SQLite::Statement st(s.read(), std::string("SELECT ") + kSelectList + " FROM bank_templates ORDER BY name, id");
  std::vector<BankTemplate> out;
  while (st.executeStep()) out.push_back(from_row(st));
  return out;
}

std::optional<BankTemplate> find_by_name(Session& s, const std::string& name) {
  // The name is not limited to one row here: should several templates share it, the first that
  // SQLite returns is taken.
  SQLite::Statement st(s.read(), std::string("SELECT ") + kSelectList + " FROM bank_templates WHERE name = ?");
  st.bind(1, name);
  if (!st.executeStep()) return std::nullopt;
  return from_row(st);
}

// To make a template the default, call this before saving its mark; called afterwards, it would
// clear that one too.
void clear_default(Session& s) {
  s.write().exec("UPDATE bank_templates SET is_default = 0");
}

namespace {
// The seven columns that insert and update both write, as parameters 1 to 7.
void bind_fields(SQLite::Statement& st, const BankTemplate& t) {
  st.bind(1, t.name);
  column_io::bind(st, 2, t.description);
  st.bind(3, t.column_mapping);
  column_io::bind(st, 4, t.original_headers);
  column_io::bind(st, 5, t.header_row);
  column_io::bind(st, 6, t.is_default);
  column_io::bind(st, 7, t.options);
}
}  // namespace

void insert(Session& s, BankTemplate& t) {
  SQLite::Statement st(s.write(),
                       "INSERT INTO bank_templates (name, description, column_mapping, original_headers, header_row, "
                       "is_default, options, created_at) VALUES (?,?,?,?,?,?,?,?)");
  bind_fields(st, t);
  // A creation time already set by the caller is kept; only an empty one is filled in, and the
  // caller's object is changed with it.
  if (t.created_at.empty()) t.created_at = utc_timestamp_now();
  st.bind(8, t.created_at);
  st.exec();
  // The last row id belongs to the connection, so it has to be read before anything else is
  // inserted there.
  t.id = s.write().getLastInsertRowid();
}

// The creation time is not among the columns written, so it stays as it was. Parameter 8 is the id
// here, not the creation time as in insert. An id that does not exist changes nothing and raises
// no error.
void update(Session& s, const BankTemplate& t) {
  SQLite::Statement st(s.write(),
                       "UPDATE bank_templates SET name=?, description=?, column_mapping=?, original_headers=?, "
                       "header_row=?, is_default=?, options=? WHERE id=?");
  bind_fields(st, t);
  st.bind(8, static_cast<std::int64_t>(t.id));
  st.exec();
}

void remove(Session& s, std::int64_t id) {
  SQLite::Statement st(s.write(), "DELETE FROM bank_templates WHERE id = ?");
  st.bind(1, static_cast<std::int64_t>(id));
  st.exec();
}

}  // namespace bank_templates
}  // namespace fenra
