#pragma once
// What the dashboard does to many invoices at once: resolving the user's selection, validating,
// deleting with a way back. Nothing here sees HTTP.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/invoice_query.hpp"

namespace fenra {

class Session;

// The user's selection: chosen ids, or every invoice that matches a filter, with the count the
// page showed when the user chose it.
struct SelectionRequest {
  std::vector<std::int64_t> ids;
  std::optional<InvoiceFilter> filter;
  std::int64_t expected = 0;  // with `filter`
};

struct ResolvedSelection {
  bool ok = false;
  std::string error;  // not ok: why the selection no longer holds, in the user's words
  std::vector<std::int64_t> ids;
};

// The ids the selection names now, in pdf_number order. Not ok when it is empty, when chosen ids
// no longer exist, or when the filter no longer matches the count the user saw (the data changed
// under the selection). Reads only.
ResolvedSelection resolve_selection(Session& s, const SelectionRequest& request);

// Marks the invoices validated, in one transaction, committed. Gives how many were not yet.
std::int64_t validate_invoices(Session& s, const std::vector<std::int64_t>& ids);

enum class BulkDeleteStatus { kDeleted, kPaymentLinked };

struct BulkDeleteOutcome {
  BulkDeleteStatus status = BulkDeleteStatus::kDeleted;
  std::string message;
  std::string undo_token;  // kDeleted: names the deletion for restore_deleted
  std::int64_t deleted = 0;
};

// How long a deletion can be undone; a program started again keeps none.
inline constexpr std::int64_t kUndoSeconds = 600;

// Deletes the invoices in one transaction, committed, keeping each whole (its columns, the text
// of its PDF, the links the user refused for it) with a token that brings them back. Their files
// stay where they are until the deletion is retired. Refuses the whole set, deleting nothing,
// when a bank movement pays one of them. Retires deletions past their undo time first.
BulkDeleteOutcome delete_invoices(Session& s, const std::vector<std::int64_t>& ids, std::int64_t now_seconds);

struct RestoreOutcome {
  bool ok = false;
  int status = 200;  // not ok: 410 for a deletion past its time or unknown, 409 for a clash
  std::string message;
  std::int64_t restored = 0;
};

// Brings back every invoice of a deletion, all or nothing, committed. Fails when its time has
// passed, when the token is unknown, or when another invoice took one's PDF number meanwhile.
RestoreOutcome restore_deleted(Session& s, const std::string& token, std::int64_t now_seconds);

// Ends deletions that can no longer be undone: kept rows are dropped, files move to the storage
// folder's "deleted" folder, other invoices' duplicate flags that name them are dropped.
// `older_than` nothing retires every deletion (at start). Commits; a file that cannot move is
// logged and left where it is.
void retire_deleted(Session& s, std::optional<std::int64_t> older_than);

}  // namespace fenra
