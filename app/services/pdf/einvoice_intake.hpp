#pragma once
// E-invoices that come as files of their own (an .xml or a signed .xsig) rather than inside a
// PDF: how an upload is told to be one, the name it is stored under, its reading into the same
// extraction a PDF gives, and the facts of a document (currency, credit note, amount due) that
// intake keeps in the extraction notes. Internal to the PDF services and the upload route; none
// of it throws for bad input, all of it is safe on several threads at once.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/formats/einvoice/einvoice.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/services/pdf/pdf_intake.hpp"

namespace fenra {

// What an uploaded file's content is, judged on content alone (names lie both ways).
enum class XmlUpload : std::uint8_t {
  not_xml,     // no XML at all: a PDF, a table, anything else
  einvoice,    // an e-invoice that reads
  other_xml,   // XML, but no e-invoice this program reads
};
XmlUpload classify_xml_upload(std::string_view content);

// The refusal of an XML upload that is neither an e-invoice nor a bank statement.
inline constexpr std::string_view kNotAnEInvoice =
    "This XML file is no e-invoice that FENRA reads (CII / Factur-X / ZUGFeRD, UBL 2.1 Invoice or CreditNote, "
    "Facturae 3.2.x) and no CAMT bank statement.";

// Whether a stored file name is that of an e-invoice file (.xml or .xsig, any case).
bool is_einvoice_file_name(std::string_view name);

// The name an e-invoice upload is stored under: its safe name, with ".xml" added when it has
// neither ending (an invoice sent without a name that says what it is).
std::string einvoice_stored_name(const std::string& safe_name);

// Reads a file that is XML as an e-invoice into `r` (exact fields, its plain text as the text,
// nothing guessed) and answers true; answers false, touching nothing, for a file that is no XML,
// which is then read as a PDF. An XML file that is no e-invoice, too large, or unreadable ends as
// `read_error`.
bool read_einvoice_file(const std::filesystem::path& file, const std::set<std::string>& ignore_vat,
                        InvoiceExtraction& r);

// The e-invoice of a stored file; nothing when it is none or cannot be read.
std::optional<EInvoice> load_einvoice(const std::filesystem::path& file);

// Writes what the exact sources say of the document itself into the notes: `currency` (only one
// other than euro), `amount_due` (only when it differs from the total) and `credit_note`.
void note_document_facts(NotesObject& notes, const ExactFields& exact);

}  // namespace fenra
