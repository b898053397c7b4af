#pragma once
// The editor's "Read QR code": a code the intake missed (too small, damaged in one corner, on a
// middle page) is read from the region the user boxed or from one page of the invoice's PDF, and
// a tax code's fields are written to the invoice as exact fields. Nothing here sees HTTP.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/invoice.hpp"

namespace fenra {

class Session;

// The texts of the QR codes in the picture of a data URL (PNG or JPEG, as the region tool sends
// it). Nothing, with the reason in `error`, when the data URL or the picture cannot be read; an
// empty list with no error when the picture holds no readable code.
std::vector<std::string> read_qr_in_data_url(std::string_view data_url, std::string& error);

struct QrApplyResult {
  bool tax_code = false;              // one of the codes is a tax code
  std::vector<std::string> updated;   // the invoice fields written, in register order
  std::vector<std::string> warnings;  // e.g. the business's own VAT number named as the seller
};

// Writes the fields of the first tax code among `codes` to the invoice: each is marked "qr" in the
// notes' `field_sources` and leaves the review list; an invoice read by the heuristics becomes
// "exact" (an edited or imported one keeps its source). The business's own VAT number is not
// taken (a warning instead). Commits when something was written; writes nothing when no code is a
// tax code. Notes that are not a JSON object are left as they are. Throws only for database failures.
QrApplyResult apply_tax_code(Session& s, Invoice& invoice, const std::vector<std::string>& codes,
                             const std::set<std::string>& ignore_vat);

}  // namespace fenra
