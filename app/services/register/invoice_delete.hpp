#pragma once
// Taking an invoice out of the register, and taking back a duplicate flag the user disagrees
// with. Nothing here sees HTTP.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fenra {

class Session;
struct Invoice;

// What to do with a bank movement that pays the invoice being deleted.
enum class LinkedPayment { kRefuse, kUnlink };

enum class DeleteStatus { kDeleted, kNotFound, kPaymentLinked };

struct DeleteOutcome {
  DeleteStatus status = DeleteStatus::kNotFound;
  // kPaymentLinked: why the invoice was kept (names the movement); kDeleted: what was done.
  std::string message;
  std::optional<std::filesystem::path> pdf_moved_to;  // where the PDF went, when it moved
  bool payment_unlinked = false;
};

// Deletes the invoice. Its PDF is never destroyed: a file inside the storage tree that no other
// invoice names moves to <storage>/deleted/ (under a free name there); a file elsewhere, or one
// another invoice also names, stays where it is. A bank movement that pays the invoice is never
// left pointing at nothing: with kRefuse the invoice is kept and the answer names the movement;
// with kUnlink the movement goes back to "unmatched" (to be matched again). Flags of other
// invoices that call this one their original are dropped. One transaction, committed; when the
// commit fails the file is moved back. Throws what the database and the file system throw.
DeleteOutcome delete_invoice(Session& s, std::int64_t id, LinkedPayment linked);

// Moves the invoice's own PDF out of the way as delete_invoice does, for an invoice already gone
// from the table: to <storage>/deleted/ when it lies in the storage tree and no other invoice names
// it. Gives where it went; nothing when it stayed. Throws what the file system throws.
std::optional<std::filesystem::path> retire_invoice_file(Session& s, const Invoice& invoice);

// Drops the `duplicate_of` flag of every invoice that names one of these deleted invoices as its
// original: it repeats nothing any more. Does not commit.
void forget_duplicates_of(Session& s, const std::vector<std::int64_t>& deleted_ids);

// Drops the invoice's `duplicate_of` flag (the user keeps both) and commits. False when the
// notes held no flag or cannot be read.
bool clear_duplicate_flag(Session& s, Invoice& invoice);

}  // namespace fenra
