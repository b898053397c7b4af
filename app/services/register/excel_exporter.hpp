#pragma once
// Writing the invoice register to a formatted workbook in the layout of the business's own
// register: the seventeen columns that the import reads plus the source, with the cells that
// still need a person's review painted red on yellow.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/invoice.hpp"
#include "app/models/invoice_query.hpp"

namespace fenra {

class Session;

struct ExportStats {
  std::int64_t rows = 0;            // invoices written
  std::int64_t flagged = 0;         // invoices written whose review set is not empty
  std::vector<std::string> errors;  // empty on success; the one reason on failure
};

// The worksheet's title and its eighteen headings, left to right.
inline constexpr const char* kExportSheetName = "Facturas";
const std::vector<std::string>& export_headings();

// The fields whose cells are painted for review: the notes' review list as it stands, the five
// read fields when OCR was used, and the missing total, company and date of a PDF-read invoice.
// Notes that are not a JSON object add nothing. May name fields that are no exported column.
std::vector<std::string> review_fields(const Invoice& invoice);

// Writes the invoices matching `filter` (all of them without one), ordered by PDF number, to a
// new workbook at `filepath`, replacing what is there. Reads through `session` and never writes
// or commits. Never throws: a failure stops the export and is the one entry of `errors`
// (the file may then be missing or incomplete). Streams the rows; memory does not grow with them.
ExportStats export_invoices_to_excel(const std::string& filepath, Session& session,
                                     const std::optional<InvoiceFilter>& filter = std::nullopt);

// Whether `bytes` are a whole workbook as export_invoices_to_excel writes it: the archive's closing
// record ends them and accounts for every byte before it. An empty file, or one cut short, is not.
bool is_whole_workbook(std::string_view bytes);

}  // namespace fenra
