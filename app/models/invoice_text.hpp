#pragma once
// What each invoice's PDF says, kept for the dashboard's search (table invoice_texts, the
// invoice's id as its row id). Deleting an invoice removes its text (a trigger does it).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fenra {

class Session;

namespace invoice_texts {
// Puts the invoice's text in place of what was kept for it (an empty text removes it). Writes in
// the session's write transaction; does not commit.
void put(Session& s, std::int64_t invoice_id, std::string_view text);
// The kept text of the invoice, nothing when none is kept.
std::optional<std::string> get(Session& s, std::int64_t invoice_id);
// The full-text query that finds the words of a search text, in their order, the last one also
// as the beginning of a longer word ("acme sa" finds "ACME S.A." and "Acme Sanitarios"). Nothing
// when the text holds no letter or digit.
std::optional<std::string> match_expression(std::string_view search);
}  // namespace invoice_texts

}  // namespace fenra
