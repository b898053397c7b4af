/*
 * Recognises e-invoices by their content and turns them into an InvoiceExtraction. In
 * read_einvoice_file the checks go from cheap to costly: the first 4096 bytes must look like XML,
 * the size bound is tested before the whole file is loaded, and parsing comes last. It returns
 * true once a file looks like XML, even when reading it failed, and the failure then stands in
 * read_error. note_document_facts works on the merged fields that such a reading leaves.
 */
#include "app/services/pdf/einvoice_intake.hpp"

#include <fstream>
#include <vector>

#include "app/util/log.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> einvoice_log() {
  return logger("einvoice");
}

// The suffix must be given in lower case, as only the name is lowered.
bool ends_with_caseless(std::string_view name, std::string_view suffix) {
  return name.size() >= suffix.size() && to_lower(name.substr(name.size() - suffix.size())) == suffix;
}

// The file's bytes, or nothing when it cannot be read or passes the bound.
std::optional<std::string> read_bounded(const fs::path& file, std::string& error) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) {
    error = "cannot read " + file.string() + ": " + ec.message();
    return std::nullopt;
  }
  if (size > kMaxEInvoiceBytes) {
    error = "the XML file is larger than 16 MiB";
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank since its size was taken gives fewer bytes and is refused rather than
  // parsed with zero bytes at its end.
  if (!in || static_cast<std::uintmax_t>(in.gcount()) != size) {
    error = "cannot read " + file.string();
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

XmlUpload classify_xml_upload(std::string_view content) {
  if (!looks_like_xml(content.substr(0, 4096))) return XmlUpload::not_xml;
  return parse_einvoice(content) ? XmlUpload::einvoice : XmlUpload::other_xml;
}

bool is_einvoice_file_name(std::string_view name) {
  return ends_with_caseless(name, ".xml") || ends_with_caseless(name, ".xsig");
}

std::string einvoice_stored_name(const std::string& safe_name) {
  return is_einvoice_file_name(safe_name) ? safe_name : safe_name + ".xml";
}

std::optional<EInvoice> load_einvoice(const fs::path& file) {
  std::string error;
  const auto bytes = read_bounded(file, error);
  if (!bytes) return std::nullopt;
  return parse_einvoice(*bytes);
}

bool read_einvoice_file(const fs::path& file, const std::set<std::string>& ignore_vat, InvoiceExtraction& r) {
  std::string head(4096, '\0');
  {
    std::ifstream in(file, std::ios::binary);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // A file shorter than 4096 bytes leaves zero bytes behind the content, which are cut off
    // before the test.
    head.resize(static_cast<std::size_t>(in.gcount()));
  }
  if (!looks_like_xml(head)) return false;
  std::string error;
  const auto bytes = read_bounded(file, error);
  if (!bytes) {
    r.read_error = error;
    return true;
  }
  const auto invoice = parse_einvoice(*bytes);
  if (!invoice) {
    r.read_error = "the XML file is no e-invoice that can be read";
    return true;
  }
  // The document is its own text: nothing is recognised and nothing is guessed.
  r.is_searchable = true;
  r.raw_text = einvoice_text(*invoice);
  const std::string origin = "the e-invoice (" + std::string(einvoice_syntax_name(invoice->syntax)) + ")";
  // With a single reading there can be no disagreement; the merge serves to fill the fields and to
  // drop the business's own VAT numbers.
  r.exact = merge_exact_readings({reading_of_einvoice(*invoice, origin)}, ignore_vat);
  for (const auto& w : r.exact.warnings) einvoice_log()->warn("{}: {}", file.filename().string(), w);
  return true;
}

void note_document_facts(NotesObject& notes, const ExactFields& exact) {
  if (exact.currency.value && to_upper(*exact.currency.value) != "EUR") notes["currency"] = *exact.currency.value;
  // reading_of_einvoice sets this only when it differs from the total, so no comparison is needed
  // here.
  if (exact.amount_due.value) notes["amount_due"] = exact.amount_due.value->to_string();
  if (exact.credit_note) notes["credit_note"] = true;
}

}  // namespace fenra
