/*
 * Presents the stored bank movements grouped by the statement they were imported from, and removes
 * one such group as a whole. The listing turns each batch summary into a JSON entry and commits to
 * end its read. The deletion is one write transaction that looks for linked movements, deletes and
 * commits; both ways out that change nothing roll back first and explain themselves in the
 * message. The two functions share no state beyond the session they are given.
 */
#include "app/services/bank/imported_statements.hpp"

#include "app/db/database.hpp"
#include "app/models/bank_transaction.hpp"
#include "app/util/log.hpp"

namespace fenra {

namespace {

std::shared_ptr<spdlog::logger> log() {
  return logger("imported_statements");
}

// A batch whose movements carry no date gives a JSON null instead of an empty string.
nlohmann::ordered_json day_json(const std::optional<Date>& d) {
  return d ? nlohmann::ordered_json(d->iso()) : nlohmann::ordered_json(nullptr);
}

// The noun may bring its verb along: 1 gives "1 of its movements is", 3 gives "3 of its movements
// are".
std::string plural(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

nlohmann::ordered_json list_imported_statements(Session& session) {
  nlohmann::ordered_json statements = nlohmann::ordered_json::array();
  for (const auto& b : bank_transactions::batch_summaries(session)) {
    statements.push_back({{"import_batch", b.import_batch},
                          {"movements", b.movements},
                          {"linked", b.linked},
                          {"first_date", day_json(b.first_date)},
                          {"last_date", day_json(b.last_date)},
                          {"imported_at", b.imported_at}});
  }
  session.commit();
  return {{"statements", std::move(statements)}};
}

StatementDeletion delete_imported_statement(Session& session, const std::string& import_batch) {
  StatementDeletion result;
  // The write lock first, so that no matching run links a movement between the check and the delete.
  session.write();
  const auto linked = bank_transactions::linked_in_batch(session, import_batch);
  if (!linked.empty()) {
    std::string invoices;
    for (const auto& m : linked) {
      // An invoice without a PDF number is named through its movement, so the list may read "#12,
      // of movement 40".
      invoices += (invoices.empty() ? "" : ", ") +
                  (m.pdf_number ? "#" + std::to_string(*m.pdf_number) : "of movement " + std::to_string(m.txn_id));
    }
    session.rollback();
    result.outcome = StatementDeletion::Outcome::refused;
    result.message = "The statement \"" + import_batch + "\" was not deleted: " +
                     plural(static_cast<std::int64_t>(linked.size()), "of its movements is", "of its movements are") +
                     " linked to " + (linked.size() == 1 ? "an invoice" : "invoices") + " (PDF " + invoices +
                     "). Nothing was changed.";
    return result;
  }
  result.deleted = bank_transactions::delete_batch(session, import_batch);
  // An unknown statement name shows only here, as a delete that removed no rows; the rollback then
  // gives up the write lock.
  if (result.deleted == 0) {
    session.rollback();
    result.outcome = StatementDeletion::Outcome::not_found;
    result.message = "No movements were imported from a statement named \"" + import_batch + "\".";
    return result;
  }
  session.commit();
  log()->info("Statement {} deleted: {} movements", import_batch, result.deleted);
  result.message = "The statement \"" + import_batch +
                   "\" was deleted: " + plural(result.deleted, "movement", "movements") +
                   " removed. Its archived copy, if any, stays in the storage folder.";
  return result;
}

}  // namespace fenra
