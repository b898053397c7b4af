/*
 * Takes one invoice out of the register together with what hangs on it: its PDF in the storage
 * tree, the bank movements that pay it and the duplicate flags that point at it. delete_invoice
 * reads the row and its payments, can stop there, then moves the file before it changes the
 * tables, so that a failed transaction can be answered by moving the file back.
 * retire_invoice_file does the file step alone and forget_duplicates_of the flag step alone;
 * neither commits, which leaves the transaction to the caller.
 */
#include "app/services/register/invoice_delete.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "app/db/database.hpp"
#include "app/models/bank_transaction.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/models/invoice.hpp"
#include "app/services/bank/payment_links.hpp"
#include "app/services/pdf/invoice_pdf.hpp"
#include "app/services/settings_service.hpp"
#include "app/util/log.hpp"
#include "app/util/platform.hpp"
#include "app/web/format.hpp"

namespace fenra {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDeletedFolder = "deleted";

std::shared_ptr<spdlog::logger> delete_log() {
  return logger("invoices");
}

// The invoice's own file in the storage tree: the path its notes remember, else the storage
// search by its name; nothing when neither finds a file there.
std::optional<fs::path> stored_file(const Invoice& inv, const fs::path& storage) {
  // With no storage folder set, no file counts as stored, so none is moved.
  if (storage.empty()) return std::nullopt;
  std::error_code ec;
  if (const auto notes = read_notes(inv.extraction_notes)) {
    // A remembered path counts only while a regular file is there and inside the storage tree;
    // otherwise the search by name below gets its turn.
    if (const auto path = storage_path(*notes);
        path && fs::is_regular_file(*path, ec) && platform::lies_within(*path, storage)) {
      return fs::path(*path);
    }
  }
  if (!inv.pdf_filename || !is_plain_file_name(*inv.pdf_filename)) return std::nullopt;
  auto found = find_in_storage(storage, *inv.pdf_filename);
  // A hit inside the "deleted" folder is left over from an earlier deletion; taking it would move
  // that file again under a new name.
  if (found && platform::lies_within(*found, storage / kDeletedFolder)) return std::nullopt;
  return found;
}

// Tells whether another row may still need the file. The query casts a wide net and the loop
// narrows it, with doubt counting as yes: missing notes, unreadable notes or notes without a path
// all keep the file in place.
bool named_by_another(Session& s, const Invoice& inv, const fs::path& file) {
  SQLite::Statement st(s.write(),
                       "SELECT extraction_notes FROM invoices WHERE id != ? AND (pdf_filename = ? OR "
                       "extraction_notes LIKE ?)");
  st.bind(1, static_cast<std::int64_t>(inv.id));
  st.bind(2, file.filename().string());
  st.bind(3, "%" + file.filename().string() + "%");
  while (st.executeStep()) {
    if (st.getColumn(0).isNull()) return true;  // the same name, no notes: a register row's file
    const auto notes = read_notes(st.getColumn(0).getString());
    if (!notes) return true;
    const auto path = storage_path(*notes);
    // Only the last part of the path is compared, so 2023/a.pdf protects 2024/a.pdf as well, while
    // ba.pdf, which the LIKE also finds, does not.
    if (!path || fs::path(*path).filename() == file.filename()) return true;
  }
  return false;
}

// A rename can silently replace an existing file, so the target must be unused. With a.pdf taken
// it tries "a (2).pdf", then "a (3).pdf"; a name whose only dot comes first, like .pdf, has no
// extension and becomes ".pdf (2)". symlink_status makes a dangling link count as taken too.
fs::path free_path_in(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder / name, ec))) return folder / name;
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  for (int n = 2; n < 100000; ++n) {
    const fs::path candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
  throw std::runtime_error("no free file name for " + name + " in " + folder.string());
}

std::string movement_text(const BankTransaction& t, bool starts_sentence = false) {
  std::string text = std::string(starts_sentence ? "The" : "the") + " bank movement of " +
                     (t.bank_date() ? display_date(*t.bank_date()) : std::string("an undated day"));
  // The original amount wins over the booked one when the movement has it.
  text += " for " + display_money(t.original_amount ? *t.original_amount : t.amount);
  if (t.reason && !t.reason->empty()) text += " (\u201c" + *t.reason + "\u201d)";
  return text;
}

}  // namespace

DeleteOutcome delete_invoice(Session& s, std::int64_t id, LinkedPayment linked) {
  DeleteOutcome out;
  s.write();
  auto inv = invoices::get(s, id);
  if (!inv) {
    // Nothing has been written, and `out` still carries its default status, kNotFound.
    s.commit();
    return out;
  }
  std::vector<BankTransaction> payments;
  {
    // A movement can be tied to the invoice by its own column or through an allocation; the OR
    // gives it once even when both hold. Ordering by id makes front(), the one the messages name,
    // the lowest id.
    SQLite::Statement st(s.write(), "SELECT " + bank_transaction_select_list() +
                                        " FROM bank_transactions WHERE matched_invoice_id = ?1 OR id IN "
                                        "(SELECT txn_id FROM payment_allocations WHERE invoice_id = ?1) ORDER BY id");
    st.bind(1, static_cast<std::int64_t>(id));
    while (st.executeStep()) payments.push_back(bank_transactions::from_row(st));
  }
  // This must stay ahead of the file move, so that a refusal leaves both disk and tables as they
  // were.
  if (!payments.empty() && linked == LinkedPayment::kRefuse) {
    s.commit();
    out.status = DeleteStatus::kPaymentLinked;
    out.message = "This invoice is paid by " + movement_text(payments.front()) +
                  ". Deleting it puts that movement back among the unmatched ones.";
    return out;
  }

  const fs::path storage = read_setting(s, "pdf_storage_folder").value_or("");
  std::optional<fs::path> moved_from;
  if (auto file = stored_file(*inv, storage); file && !named_by_another(s, *inv, *file)) {
    const fs::path folder = storage / kDeletedFolder;
    fs::create_directories(folder);
    const fs::path target = free_path_in(folder, file->filename().string());
    // Moved while the row still exists: a rename that throws ends the deletion before any table is
    // changed.
    fs::rename(*file, target);
    // Set only after the rename succeeded, so the handler below never tries to put back a file
    // that did not move.
    moved_from = *file;
    out.pdf_moved_to = target;
  }
  try {
    // A movement that pays only this invoice waits again; one that also pays others keeps them.
    payment_parts::release_invoice(s, id);
    out.payment_unlinked = !payments.empty();
    // Does not commit, so the flags, the released payments and the removed row stand or fall with
    // the one commit below.
    forget_duplicates_of(s, {id});
    SQLite::Statement del(s.write(), "DELETE FROM invoices WHERE id = ?");
    del.bind(1, static_cast<std::int64_t>(id));
    del.exec();
    s.commit();
  } catch (...) {
    s.rollback();
    if (moved_from) {
      // The error_code form keeps a failed move back from throwing over the exception being
      // handled; it is logged and the first error goes on to the caller.
      std::error_code ec;
      fs::rename(*out.pdf_moved_to, *moved_from, ec);
      if (ec) delete_log()->error("Could not put {} back: {}", moved_from->string(), ec.message());
    }
    throw;
  }

  out.status = DeleteStatus::kDeleted;
  const std::string name = inv->pdf_number ? "Invoice #" + std::to_string(*inv->pdf_number) : "The invoice";
  out.message = name + " was deleted.";
  if (out.pdf_moved_to) out.message += " Its PDF was moved to " + out.pdf_moved_to->string() + ".";
  if (out.payment_unlinked) {
    out.message += " " + movement_text(payments.front(), true) + " is unmatched again.";
  }
  delete_log()->info("{}", out.message);
  return out;
}

// The check for other names runs against the table as it is now, so an invoice added since the
// deletion that names the same file keeps it in place. Nothing here moves the file back later.
std::optional<fs::path> retire_invoice_file(Session& s, const Invoice& invoice) {
  const fs::path storage = read_setting(s, "pdf_storage_folder").value_or("");
  const auto file = stored_file(invoice, storage);
  if (!file || named_by_another(s, invoice, *file)) return std::nullopt;
  const fs::path folder = storage / kDeletedFolder;
  fs::create_directories(folder);
  const fs::path target = free_path_in(folder, file->filename().string());
  fs::rename(*file, target);
  return target;
}

// The LIKE only preselects rows that mention the key; the parsed notes decide. With deleted ids 7
// and 9, a flag naming 9 goes and one naming 12 stays.
void forget_duplicates_of(Session& s, const std::vector<std::int64_t>& deleted_ids) {
  SQLite::Statement st(s.write(),
                       "SELECT " + invoice_select_list() + " FROM invoices WHERE extraction_notes LIKE '%duplicate_of%'");
  // Rows are collected first so that the updates do not change the table while the query is still
  // stepping through it.
  std::vector<Invoice> flagged;
  while (st.executeStep()) flagged.push_back(invoices::from_row(st));
  for (auto& other : flagged) {
    auto notes = read_notes(other.extraction_notes);
    if (!notes) continue;
    const auto dup = duplicate_of(*notes);
    if (!dup || std::find(deleted_ids.begin(), deleted_ids.end(), dup->id) == deleted_ids.end()) continue;
    notes->erase("duplicate_of");
    other.extraction_notes = dump_notes(*notes);
    invoices::update(s, other);
  }
}

bool clear_duplicate_flag(Session& s, Invoice& invoice) {
  auto notes = read_notes(invoice.extraction_notes);
  // Tests for the key alone, so a flag goes whatever value it holds; without one, nothing is
  // written or committed.
  if (!notes || !notes->contains("duplicate_of")) return false;
  notes->erase("duplicate_of");
  invoice.extraction_notes = dump_notes(*notes);
  invoices::update(s, invoice);
  s.commit();
  return true;
}

}  // namespace fenra
