#pragma once
// Issue labels of an invoice and the cleanup of review lists.
#include <cstdint>
#include <string>
#include <vector>

#include "app/models/invoice.hpp"

namespace fenra {

class Session;

// "Missing: …", "OCR", "Check: …", then "Not read" (or "PDF missing") and "Duplicate of #N"
// for what intake flagged, in that order. Unreadable notes cost only the labels not yet made.
// Never throws.
std::vector<std::string> get_issues(const Invoice& invoice);

// Drops from every review list the fields that are now filled; commits once when anything
// changed. Gives the number of invoices whose list got shorter. Unreadable notes are skipped.
std::int64_t cleanup_issues(Session& s);

}  // namespace fenra
