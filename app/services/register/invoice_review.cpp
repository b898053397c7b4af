/*
 * Turns an invoice's gaps and extraction notes into short labels for the user, and shortens stored
 * review lists once their fields are filled. get_issues only reads the invoice it is given, while
 * cleanup_issues loads every invoice that has notes, rewrites those whose list changed and commits
 * through the session. Both put a listed field to the same is_filled test, so cleanup drops only
 * fields that the "Check" label no longer names.
 */
#include "app/services/register/invoice_review.hpp"

#include <SQLiteCpp/Statement.h>

#include "app/db/database.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/services/register/invoice_edit.hpp"

namespace fenra {

namespace {
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// A field of the review list by the name the pages give it; a name that is no field stays as it is.
std::string field_label(const std::string& name) {
  for (const auto& f : editable_fields()) {
    if (f.name == name) return f.label;
  }
  return name;
}
}  // namespace

std::vector<std::string> get_issues(const Invoice& invoice) {
  std::vector<std::string> labels;
  const auto missing = invoice.missing_fields();
  if (!missing.empty()) {
    std::vector<std::string> names;
    for (const auto& m : missing) names.push_back(m.label);
    labels.push_back("Missing: " + join(names));
  }
  if (!invoice.extraction_notes || invoice.extraction_notes->empty()) return labels;
  const auto notes = read_notes(invoice.extraction_notes);
  if (!notes) return labels;
  if (ocr_used(*notes)) labels.push_back("OCR");
  const auto fields = low_confidence_fields(*notes);
  std::vector<std::string> doubtful;
  // An absent list counts as an empty one; the vector that value_or returns lives until the loop
  // ends.
  for (const auto& f : fields.value_or(std::vector<std::string>{})) {
    if (!invoice.is_filled(f)) doubtful.push_back(field_label(f));
  }
  // Read with low confidence and still empty: the user is asked to check these fields.
  if (!doubtful.empty()) labels.push_back("Check: " + join(doubtful));
  if (file_missing(*notes)) {
    labels.emplace_back("PDF missing");
  } else if (not_read_reason(*notes)) {
    labels.emplace_back("Not read");
  }
  if (const auto d = duplicate_of(*notes)) {
    labels.push_back("Duplicate of #" + (d->pdf_number ? std::to_string(*d->pdf_number) : "?"));
  }
  return labels;
}

std::int64_t cleanup_issues(Session& s) {
  // All rows are collected first, and the inner block ends the SELECT before an UPDATE touches the
  // same table.
  std::vector<Invoice> candidates;
  {
    SQLite::Statement st(s.read(), "SELECT " + invoice_select_list() +
                                       " FROM invoices WHERE extraction_notes IS NOT NULL");
    while (st.executeStep()) candidates.push_back(invoices::from_row(st));
  }
  std::int64_t cleaned = 0;
  for (auto& inv : candidates) {
    auto notes = read_notes(inv.extraction_notes);
    if (!notes) continue;
    const auto fields = low_confidence_fields(*notes);
    if (!fields || fields->empty()) continue;
    std::vector<std::string> kept;
    for (const auto& f : *fields) {
      if (!inv.is_filled(f)) kept.push_back(f);
    }
    // kept is a subset of the list, so equal sizes mean that nothing was filled and the row keeps
    // its updated_at. With three fields listed and one filled, two are written back; with all
    // three filled an empty list is stored, which the next run skips.
    if (kept.size() >= fields->size()) continue;
    (*notes)["low_confidence_fields"] = kept;
    SQLite::Statement up(s.write(), "UPDATE invoices SET extraction_notes = ?, updated_at = ? WHERE id = ?");
    up.bind(1, dump_notes(*notes));
    up.bind(2, utc_timestamp_now());
    up.bind(3, static_cast<std::int64_t>(inv.id));
    up.exec();
    ++cleaned;
  }
  if (cleaned > 0) s.commit();
  return cleaned;
}

}  // namespace fenra
