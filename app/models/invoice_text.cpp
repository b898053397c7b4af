#include "app/models/invoice_text.hpp"

#include <SQLiteCpp/Statement.h>

#include "app/db/database.hpp"
#include "app/util/text.hpp"

namespace fenra {
namespace invoice_texts {

void put(Session& s, std::int64_t invoice_id, std::string_view text) {
  SQLite::Statement del(s.write(), "DELETE FROM invoice_texts WHERE rowid = ?");
  del.bind(1, invoice_id);
  del.exec();
  if (trim_view(text).empty()) return;
  SQLite::Statement ins(s.write(), "INSERT INTO invoice_texts (rowid, body) VALUES (?, ?)");
  ins.bind(1, invoice_id);
  ins.bind(2, text.data(), static_cast<int>(text.size()));
  ins.exec();
}

std::optional<std::string> get(Session& s, std::int64_t invoice_id) {
  SQLite::Statement st(s.read(), "SELECT body FROM invoice_texts WHERE rowid = ?");
  st.bind(1, invoice_id);
  if (!st.executeStep()) return std::nullopt;
  return st.getColumn(0).getString();
}

std::optional<std::string> match_expression(std::string_view search) {
  // One quoted phrase: the tokenizer cuts it into words as it cut the texts, and nothing the user
  // types (AND, NEAR, a colon, a star) is read as query syntax. A double quote is doubled.
  bool word = false;
  for (unsigned char c : search) {
    if (c >= 0x80 || (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) {
      word = true;
      break;
    }
  }
  if (!word) return std::nullopt;
  std::string out = "\"";
  for (char c : search) {
    if (c == '"') out += '"';
    out += c;
  }
  out += "\" *";
  return out;
}

}  // namespace invoice_texts
}  // namespace fenra
