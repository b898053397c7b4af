/*
 * Runs the register's actions on many invoices at once, with an undo for deletions. A selection is
 * first resolved to ids that still match what was chosen; validating or deleting then works on
 * that id list. Deleting copies each invoice into deleted_invoices under a random token and
 * removes it in the same transaction, and restoring rebuilds the rows from those copies while the
 * undo period lasts. Copies past that period are retired at the next deletion or late undo, and
 * only then are their PDFs dealt with.
 */
#include "app/services/register/invoice_bulk.hpp"

#include <SQLiteCpp/Statement.h>

#include <nlohmann/json.hpp>
#include <random>

#include "app/db/database.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/models/invoice.hpp"
#include "app/services/register/invoice_delete.hpp"
#include "app/util/log.hpp"
#include "app/web/format.hpp"

namespace fenra {

namespace {

// The ids travel as one JSON array in one bound parameter, which json_each unpacks in SQL: ids 3
// and 7 become [3,7]. The statement text therefore stays the same for a selection of any size, and
// an empty list becomes [], which matches no row.
std::string id_list(const std::vector<std::int64_t>& ids) {
  return nlohmann::json(ids).dump();
}

// Only exactly 1 takes the singular; 0 takes the plural form.
std::string plural(std::int64_t n, const char* one, const char* many) {
  return display_count(n) + " " + (n == 1 ? one : many);
}

// The stored columns of the table as it is now, the derived issue flag left out (its triggers
// work it out again on the way back).
std::vector<std::string> kept_columns(SQLite::Database& db) {
  // Read from the live schema so that delete_invoices and restore_deleted follow the table as it
  // is. A column the saved JSON lacks comes back as NULL, because json_extract yields NULL for a
  // missing key.
  std::vector<std::string> out;
  SQLite::Statement st(db, "SELECT name FROM pragma_table_info('invoices') ORDER BY cid");
  while (st.executeStep()) {
    std::string name = st.getColumn(0).getString();
    if (name != "has_issues") out.push_back(std::move(name));
  }
  return out;
}

// Two 64-bit draws of 16 hex digits each make a token of 32 characters, which fits the buffer with
// its terminator. The casts match %llx whatever type uint64_t is on the platform.
std::string new_token() {
  std::random_device rd;
  std::uniform_int_distribution<std::uint64_t> dist;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(dist(rd)),
                static_cast<unsigned long long>(dist(rd)));
  return buf;
}

}  // namespace

// All or nothing: on every refusal ids is empty and error says why, and ok is set only at the end.
// A filter is run again and must give exactly the expected count, so a list that grew or shrank is
// refused.
ResolvedSelection resolve_selection(Session& s, const SelectionRequest& request) {
  ResolvedSelection out;
  if (request.filter) {
    out.ids = invoice_query::ids(s, *request.filter);
    if (static_cast<std::int64_t>(out.ids.size()) != request.expected) {
      out.error = "The list changed since you selected it: " +
                  plural(static_cast<std::int64_t>(out.ids.size()), "invoice matches", "invoices match") +
                  " now, not " + display_count(request.expected) + ". Nothing was done; look and select again.";
      out.ids.clear();
      return out;
    }
  } else {
    // Repeated ids must go before the sizes are compared, or they would count as deleted invoices.
    // For 7, 3, 7 the wanted list is 3, 7; if only 3 is found, one invoice is reported gone.
    std::vector<std::int64_t> wanted = request.ids;
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    InvoiceFilter f;
    f.ids = wanted;
    out.ids = invoice_query::ids(s, f);
    if (out.ids.size() != wanted.size()) {
      const auto gone = static_cast<std::int64_t>(wanted.size() - out.ids.size());
      out.error =
          plural(gone, "of the selected invoices no longer exists", "of the selected invoices no longer exist") +
          " (deleted meanwhile). Nothing was done; look and select again.";
      out.ids.clear();
      return out;
    }
  }
  if (out.ids.empty()) {
    out.error = "No invoice is selected.";
    return out;
  }
  out.ok = true;
  return out;
}

std::int64_t validate_invoices(Session& s, const std::vector<std::int64_t>& ids) {
  // IS NOT 1 also catches NULL, which a plain <> would pass over. Invoices already validated keep
  // their updated_at and are not counted in the result.
  SQLite::Statement st(s.write(),
                       "UPDATE invoices SET validated = 1, updated_at = ?1 WHERE validated IS NOT 1 AND id IN "
                       "(SELECT value FROM json_each(?2))");
  st.bind(1, utc_timestamp_now());
  st.bind(2, id_list(ids));
  const int changed = st.exec();
  s.commit();
  return changed;
}

// Old copies are retired first because retire_deleted commits the session; called later, it would
// commit a half-done deletion.
BulkDeleteOutcome delete_invoices(Session& s, const std::vector<std::int64_t>& ids, std::int64_t now_seconds) {
  retire_deleted(s, now_seconds - kUndoSeconds);
  BulkDeleteOutcome out;
  SQLite::Database& db = s.write();
  const std::string list = id_list(ids);
  {
    // A movement must never be left paying nothing: such invoices go one by one, from the editor,
    // where the movement is put back among the unmatched ones.
    SQLite::Statement paid(
        db,
        "SELECT i.pdf_number FROM invoices i WHERE i.id IN (SELECT value FROM json_each(?1)) AND "
        "(EXISTS (SELECT 1 FROM payment_allocations a WHERE a.invoice_id = i.id) OR EXISTS "
        "(SELECT 1 FROM bank_transactions t WHERE t.matched_invoice_id = i.id)) ORDER BY i.pdf_number");
    paid.bind(1, list);
    std::vector<std::string> numbers;
    while (paid.executeStep()) numbers.push_back("#" + paid.getColumn(0).getString());
    if (!numbers.empty()) {
      s.rollback();
      out.status = BulkDeleteStatus::kPaymentLinked;
      std::string named;
      // At most five numbers are named: with seven linked invoices the message lists five and ends
      // with "and 2 more".
      for (std::size_t i = 0; i < numbers.size() && i < 5; ++i) named += (i ? ", " : "") + numbers[i];
      if (numbers.size() > 5) named += " and " + display_count(static_cast<std::int64_t>(numbers.size() - 5)) + " more";
      out.message = plural(static_cast<std::int64_t>(numbers.size()), "selected invoice is", "selected invoices are") +
                    " paid by a bank movement (" + named +
                    "). Nothing was deleted: take them out of the selection, or delete them one by one from the "
                    "invoice's page, which puts their movements back among the unmatched ones.";
      return out;
    }
  }
  try {
    std::string object;
    // Builds the argument pairs of json_object, a quoted key and then the column itself: columns
    // id and pdf_number give 'id', id, 'pdf_number', pdf_number. Names cannot be bound as
    // parameters, so they are spliced in from the schema.
    for (const auto& c : kept_columns(db)) object += (object.empty() ? "'" : ", '") + c + "', " + c;
    const std::string token = new_token();
    // The copy has to run before the DELETE, as it reads the live rows, their text and their
    // refused matches. An invoice without text keeps a NULL text_body, and one without refusals an
    // empty JSON array.
    SQLite::Statement keep(db,
                           "INSERT INTO deleted_invoices (batch, invoice_id, row, text_body, rejections, deleted_at) "
                           "SELECT ?1, i.id, json_object(" +
                               object +
                               "), (SELECT body FROM invoice_texts WHERE rowid = i.id), "
                               "(SELECT json_group_array(txn_id) FROM match_rejections WHERE invoice_id = i.id), ?3 "
                               "FROM invoices i WHERE i.id IN (SELECT value FROM json_each(?2))");
    keep.bind(1, token);
    keep.bind(2, list);
    keep.bind(3, now_seconds);
    keep.exec();
    SQLite::Statement del(db, "DELETE FROM invoices WHERE id IN (SELECT value FROM json_each(?1))");
    del.bind(1, list);
    out.deleted = del.exec();
    s.commit();
    // Handed out only after the commit, so a token always stands for a stored batch.
    out.undo_token = token;
  } catch (...) {
    s.rollback();
    throw;
  }
  out.message = plural(out.deleted, "invoice was deleted.", "invoices were deleted.");
  logger("invoices")->info("{} (undo token {})", out.message, out.undo_token);
  return out;
}

RestoreOutcome restore_deleted(Session& s, const std::string& token, std::int64_t now_seconds) {
  RestoreOutcome out;
  SQLite::Database& db = s.write();
  std::int64_t kept = 0, oldest = now_seconds;
  {
    // The aggregates return one row even for an unknown token: the count is then 0 and MIN is
    // NULL, which is why oldest is read only when something was kept.
    SQLite::Statement st(db, "SELECT COUNT(*), MIN(deleted_at) FROM deleted_invoices WHERE batch = ?");
    st.bind(1, token);
    st.executeStep();
    kept = st.getColumn(0).getInt64();
    if (kept > 0) oldest = st.getColumn(1).getInt64();
  }
  // An age of exactly kUndoSeconds can still be undone. This agrees with retire_deleted, whose
  // strict < against now minus kUndoSeconds leaves such a row in place.
  if (kept == 0 || now_seconds - oldest > kUndoSeconds) {
    s.rollback();
    retire_deleted(s, now_seconds - kUndoSeconds);
    out.status = 410;
    out.message = "This deletion can no longer be undone: its time has passed, or the program was started again.";
    return out;
  }
  try {
    {
      // A single PDF number in use again refuses the whole batch, before any row is inserted.
      SQLite::Statement clash(db,
                              "SELECT json_extract(d.row, '$.pdf_number') FROM deleted_invoices d JOIN invoices i ON "
                              "i.pdf_number = json_extract(d.row, '$.pdf_number') WHERE d.batch = ? LIMIT 1");
      clash.bind(1, token);
      if (clash.executeStep()) {
        s.rollback();
        out.status = 409;
        out.message = "Invoice #" + clash.getColumn(0).getString() +
                      " cannot come back: another invoice has taken its PDF number since. Nothing was restored.";
        return out;
      }
    }
    // An invoice comes back under its own id unless a newer one took it (SQLite gives the next
    // row the highest id plus one, so deleting the newest invoices frees their ids).
    std::string names, values;
    // A NULL id makes SQLite assign a fresh one, so ?3 decides for each invoice whether it keeps
    // its old id.
    for (const auto& c : kept_columns(db)) {
      names += (names.empty() ? "" : ", ") + c;
      values += (values.empty() ? "" : ", ") +
                (c == "id" ? std::string("CASE WHEN ?3 THEN NULL ELSE json_extract(row, '$.id') END")
                           : "json_extract(row, '$." + c + "')");
    }
    SQLite::Statement back(db, "INSERT INTO invoices (" + names + ") SELECT " + values +
                                   " FROM deleted_invoices WHERE batch = ?1 AND invoice_id = ?2");
    SQLite::Statement taken(db, "SELECT 1 FROM invoices WHERE id = ?");
    SQLite::Statement texts(db,
                            "INSERT INTO invoice_texts (rowid, body) SELECT ?3, text_body FROM deleted_invoices "
                            "WHERE batch = ?1 AND invoice_id = ?2 AND text_body IS NOT NULL");
    // Refusals of movements deleted meanwhile have nothing left to refuse.
    SQLite::Statement refusals(db,
                               "INSERT OR IGNORE INTO match_rejections (txn_id, invoice_id) SELECT r.value, ?3 "
                               "FROM deleted_invoices d, json_each(d.rejections) r WHERE d.batch = ?1 AND "
                               "d.invoice_id = ?2 AND r.value IN (SELECT id FROM bank_transactions)");
    std::vector<std::int64_t> kept_ids;
    {
      SQLite::Statement st(db, "SELECT invoice_id FROM deleted_invoices WHERE batch = ? ORDER BY invoice_id");
      st.bind(1, token);
      while (st.executeStep()) kept_ids.push_back(st.getColumn(0).getInt64());
    }
    // The check is made anew for each invoice, because one restored a moment ago may have taken
    // the next one's id. Say 5 and 6 were deleted and a new invoice got 5, now the highest: the
    // old 5 comes back as 6, so the old 6 finds its id taken and becomes 7.
    for (const std::int64_t id : kept_ids) {
      taken.reset();
      taken.bind(1, id);
      const bool id_taken = taken.executeStep();
      back.reset();
      back.bind(1, token);
      back.bind(2, id);
      back.bind(3, id_taken ? 1 : 0);
      back.exec();
      // Must be read before the inserts below, which would replace the last inserted rowid. The
      // text and refusals then follow the invoice to its new id.
      const std::int64_t now_id = id_taken ? db.getLastInsertRowid() : id;
      for (SQLite::Statement* st : {&texts, &refusals}) {
        st->reset();
        st->bind(1, token);
        st->bind(2, id);
        st->bind(3, now_id);
        st->exec();
      }
      ++out.restored;
    }
    // Dropping the copies in the same transaction makes the token work once, and keeps
    // retire_deleted from later retiring the PDFs of invoices that are back.
    SQLite::Statement done(db, "DELETE FROM deleted_invoices WHERE batch = ?");
    done.bind(1, token);
    done.exec();
    s.commit();
  } catch (...) {
    s.rollback();
    throw;
  }
  out.ok = true;
  out.message = plural(out.restored, "invoice was restored.", "invoices were restored.");
  return out;
}

// Without older_than every kept copy is retired, whatever its age. Each normal return commits the
// session, so callers must have no unfinished changes pending on it.
void retire_deleted(Session& s, std::optional<std::int64_t> older_than) {
  struct Gone {
    std::int64_t id;
    Invoice invoice;
  };
  std::vector<Gone> gone;
  SQLite::Database& db = s.write();
  {
    SQLite::Statement st(db, older_than
                                 ? "SELECT invoice_id, json_extract(row, '$.pdf_filename'), "
                                   "json_extract(row, '$.extraction_notes') FROM deleted_invoices WHERE deleted_at < ?"
                                 : "SELECT invoice_id, json_extract(row, '$.pdf_filename'), "
                                   "json_extract(row, '$.extraction_notes') FROM deleted_invoices");
    if (older_than) st.bind(1, *older_than);
    while (st.executeStep()) {
      // Only the id, file name and extraction notes are filled in; the other fields of this
      // Invoice keep their defaults, so retire_invoice_file must not rely on them here.
      Gone g{st.getColumn(0).getInt64(), {}};
      g.invoice.id = g.id;
      if (!st.getColumn(1).isNull()) g.invoice.pdf_filename = st.getColumn(1).getString();
      if (!st.getColumn(2).isNull()) g.invoice.extraction_notes = st.getColumn(2).getString();
      gone.push_back(std::move(g));
    }
  }
  if (gone.empty()) {
    s.commit();
    return;
  }
  // A file that fails is logged and does not stop the others. Its copy is dropped below all the
  // same, so it is not tried again.
  for (const Gone& g : gone) {
    try {
      retire_invoice_file(s, g.invoice);
    } catch (const std::exception& e) {
      logger("invoices")->error("The PDF of deleted invoice {} stays where it is: {}", g.id, e.what());
    }
  }
  std::vector<std::int64_t> gone_ids;
  for (const Gone& g : gone) gone_ids.push_back(g.id);
  forget_duplicates_of(s, gone_ids);
  SQLite::Statement drop(
      db, older_than ? "DELETE FROM deleted_invoices WHERE deleted_at < ?" : "DELETE FROM deleted_invoices");
  if (older_than) drop.bind(1, *older_than);
  drop.exec();
  s.commit();
}

}  // namespace fenra
