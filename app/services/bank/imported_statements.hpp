#pragma once
// The statements imported so far, as the import page lists them, and the undoing of one import:
// its movements deleted together, unless one of them already pays an invoice. The archived copy
// of a statement is the user's record of what the bank sent and is never touched here.
// Safe from several threads, each with its own session.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace fenra {

class Session;

// {"statements": [...]}: one entry per statement name with movements, the latest import first:
// import_batch, movements, linked (movements linked to an invoice), first_date and last_date
// (ISO days or null), imported_at (UTC "YYYY-MM-DD HH:MM:SS"). Commits its read.
nlohmann::ordered_json list_imported_statements(Session& session);

struct StatementDeletion {
  enum class Outcome : std::uint8_t { deleted, not_found, refused } outcome = Outcome::deleted;
  std::int64_t deleted = 0;  // movements removed
  std::string message;       // a sentence for the user, in every outcome
};

// Deletes every movement stored under `import_batch` and commits, or refuses without changing
// anything when one of them is linked to an invoice (the message names the invoices). Never
// throws for expected refusals; a failed commit is rolled back and thrown.
StatementDeletion delete_imported_statement(Session& session, const std::string& import_batch);

}  // namespace fenra
