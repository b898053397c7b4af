/*
 * Turns a boxed picture into QR texts, and QR texts into stored invoice fields. The two functions
 * share no state: the texts the first returns can be passed to the second as `codes`. The second
 * changes the caller's invoice in memory first, then its notes, and saves both in one commit.
 */
#include "app/services/pdf/invoice_qr.hpp"

#include <algorithm>

#include "app/db/database.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/services/pdf/exact_sources.hpp"
#include "app/services/pdf/qr_reader.hpp"
#include "app/services/pdf/region_ocr.hpp"

namespace fenra {

std::vector<std::string> read_qr_in_data_url(std::string_view data_url, std::string& error) {
  const auto comma = data_url.find(',');
  if (comma == std::string_view::npos) {
    error = "Invalid image data: not a data URL (no comma)";
    return {};
  }
  // The part before the comma is not examined: of "data:image/png;base64,AAAA" only "AAAA" is
  // decoded.
  const auto bytes = decode_base64_lenient(data_url.substr(comma + 1), error);
  if (!bytes) {
    error = "Invalid image data: " + error;
    return {};
  }
  const auto image = decode_region_image(*bytes, error);
  if (!image) return {};
  error.clear();
  return read_qr_codes(image->pixels.data(), image->width, image->height, image->channels, QrEffort::kScanned);
}

QrApplyResult apply_tax_code(Session& s, Invoice& invoice, const std::vector<std::string>& codes,
                             const std::set<std::string>& ignore_vat) {
  QrApplyResult result;
  auto readings = tax_readings(codes);
  if (readings.empty()) return result;
  result.tax_code = true;
  // Merging just the first reading keeps fields and warnings of a second tax code out of the
  // result.
  readings.resize(1);
  const ExactFields x = merge_exact_readings(readings, ignore_vat);
  result.warnings = x.warnings;

  // A field the code lacks keeps its old value. The names double as keys in the notes, so they
  // must match the spelling used there.
  auto take = [&](auto& field, const auto& exact, const char* name) {
    if (!exact.value) return;
    field = exact.value;
    result.updated.emplace_back(name);
  };
  take(invoice.invoice_number, x.invoice_number, "invoice_number");
  take(invoice.vat_number, x.vat_number, "vat_number");
  take(invoice.invoice_date, x.invoice_date, "invoice_date");
  take(invoice.total_amount, x.total_amount, "total_amount");
  if (result.updated.empty()) return result;

  // A missing source counts as "heuristic".
  if (invoice.extraction_source.value_or("heuristic") == "heuristic") invoice.extraction_source = "exact";
  if (auto notes = read_notes(invoice.extraction_notes)) {
    auto review = notes->find("low_confidence_fields");
    if (review != notes->end() && review->is_array()) {
      // With `total_amount` updated, ["total_amount", "vat_number"] becomes ["vat_number"]; items
      // that are not strings stay.
      NotesObject kept = NotesObject::array();
      for (const auto& item : *review) {
        const bool settled = item.is_string() && std::find(result.updated.begin(), result.updated.end(),
                                                           item.get<std::string>()) != result.updated.end();
        if (!settled) kept.push_back(item);
      }
      *review = std::move(kept);
    }
    // Indexing creates a missing entry as null, which the next check turns into an object.
    NotesObject& sources = (*notes)["field_sources"];
    if (!sources.is_object()) sources = NotesObject::object();
    for (const auto& name : result.updated) sources[name] = kSourceQr;
    if (!x.warnings.empty()) {
      NotesObject& warnings = (*notes)["warnings"];
      if (!warnings.is_array()) warnings = NotesObject::array();
      for (const auto& w : x.warnings) warnings.push_back(w);
    }
    invoice.extraction_notes = dump_notes(*notes);
  }
  // The caller's invoice already holds the new values here, so a database exception does not undo
  // them in memory.
  s.write();
  invoices::update(s, invoice);
  s.commit();
  return result;
}

}  // namespace fenra
