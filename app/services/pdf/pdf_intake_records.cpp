#include "app/services/pdf/pdf_intake_records.hpp"

#include <SQLiteCpp/Statement.h>

#include <iterator>
#include <limits>
#include <stdexcept>

#include "app/db/database.hpp"
#include "app/models/app_setting.hpp"
#include "app/services/pdf/company_rules.hpp"
#include "app/services/pdf/einvoice_intake.hpp"
#include "app/services/pdf/exact_sources.hpp"
#include "app/services/pdf/invoice_pdf.hpp"
#include "app/services/pdf/pdf_extractor.hpp"
#include "app/services/register/excel_importer.hpp"
#include "app/services/settings_service.hpp"
#include "app/util/log.hpp"
#include "app/util/text.hpp"

namespace fenra::pdf_intake {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> intake_log() {
  return logger("pdf_intake");
}

void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove(p, ignored);
}

// The number of a stored name "<number>_<rest>", without the warning of the name parser: most
// names of a storage tree scan are not numbered.
std::optional<std::int64_t> parse_number_prefix(const std::string& name) {
  const auto cut = name.find('_');
  if (cut == std::string::npos || cut == 0 || cut > 18) return std::nullopt;
  for (std::size_t i = 0; i < cut; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
  }
  return std::stoll(name.substr(0, cut));
}

std::int64_t read_counter(Session& s) {
  const auto stored = read_setting(s, "next_pdf_id");
  if (!stored) throw std::runtime_error("next_pdf_id is not set");
  const auto plain = plain_whole_number(trim(*stored));
  if (!plain) throw std::runtime_error("next_pdf_id is not a whole number: " + *stored);
  const std::int64_t n = std::stoll(*plain);
  if (n == std::numeric_limits<std::int64_t>::max()) throw std::runtime_error("next_pdf_id has reached its limit");
  return n;
}

bool number_in_use(Session& s, std::int64_t n) {
  SQLite::Statement st(s.write(), "SELECT 1 FROM invoices WHERE pdf_number = ?");
  st.bind(1, static_cast<std::int64_t>(n));
  return st.executeStep();
}

// The first number from `from` on (never below 1) that no invoice holds and `refused` lets pass.
std::int64_t first_free_number(Session& s, std::int64_t from, const std::function<bool(std::int64_t)>& refused) {
  std::int64_t n = std::max<std::int64_t>(from, 1);
  while (number_in_use(s, n) || (refused && refused(n))) {
    if (n == std::numeric_limits<std::int64_t>::max()) {
      throw std::runtime_error("no PDF number is free from " + std::to_string(from));
    }
    ++n;
  }
  return n;
}

// Moves the counter past a number given out, in either numbering mode, and never back. Left to
// the caller's commit.
void move_counter_past(Session& s, std::int64_t counter, std::int64_t given) {
  if (given < counter) return;
  if (given == std::numeric_limits<std::int64_t>::max()) throw std::runtime_error("next_pdf_id has reached its limit");
  AppSetting::put(s, "next_pdf_id", std::to_string(given + 1));
}

// The earlier invoice that this one seems to repeat: the first with the same file content, else
// the first with the same VAT number, invoice number and total; nothing when there is none.
std::optional<DuplicateRef> find_duplicate(Session& s, std::int64_t self, const std::string& digest,
                                           const Invoice* fields) {
  std::optional<DuplicateRef> best;
  auto consider = [&best](std::int64_t id, const std::optional<std::int64_t>& number) {
    if (!best || id < best->id) best = DuplicateRef{id, number};
  };
  if (!digest.empty()) {
    // The digest is long and random enough that text search finds only its own notes; they are
    // read back to be sure.
    SQLite::Statement st(s.write(),
                         "SELECT id, pdf_number, extraction_notes FROM invoices WHERE id != ? AND "
                         "extraction_notes LIKE ? ORDER BY id LIMIT 20");
    st.bind(1, static_cast<std::int64_t>(self));
    st.bind(2, "%" + digest + "%");
    while (st.executeStep()) {
      const auto notes = read_notes(st.getColumn(2).getString());
      if (!notes) continue;
      const auto it = notes->find(kDigestKey);
      if (it == notes->end() || !it->is_string() || it->get<std::string>() != digest) continue;
      consider(st.getColumn(0).getInt64(),
               st.getColumn(1).isNull() ? std::nullopt : std::optional<std::int64_t>(st.getColumn(1).getInt64()));
    }
  }
  if (!best && fields && fields->vat_number && fields->invoice_number && fields->total_amount &&
      !trim(*fields->vat_number).empty() && !trim(*fields->invoice_number).empty() &&
      !fields->total_amount->is_zero()) {
    SQLite::Statement st(s.write(),
                         "SELECT id, pdf_number FROM invoices WHERE id != ? AND total_amount = ? AND "
                         "TRIM(invoice_number) = ? AND UPPER(TRIM(vat_number)) = ? ORDER BY id LIMIT 1");
    st.bind(1, static_cast<std::int64_t>(self));
    st.bind(2, static_cast<std::int64_t>(fields->total_amount->cents()));
    st.bind(3, trim(*fields->invoice_number));
    st.bind(4, to_upper(trim(*fields->vat_number)));
    if (st.executeStep()) {
      consider(st.getColumn(0).getInt64(),
               st.getColumn(1).isNull() ? std::nullopt : std::optional<std::int64_t>(st.getColumn(1).getInt64()));
    }
  }
  return best;
}

nlohmann::ordered_json duplicate_json(const DuplicateRef& d) {
  nlohmann::ordered_json j;
  j["id"] = d.id;
  j["pdf_number"] = d.pdf_number ? nlohmann::ordered_json(*d.pdf_number) : nlohmann::ordered_json(nullptr);
  return j;
}

// The record an upload gets before its file is stored: the name-given fields, everything to
// check, and the reason it has not been read, which the reading removes.
Invoice placeholder_invoice(std::int64_t number, const std::string& stored_name, const fs::path& stored_path,
                            const std::string& digest, const std::optional<DuplicateRef>& duplicate,
                            std::string_view reason) {
  Invoice inv;
  inv.pdf_number = number;
  inv.pdf_filename = stored_name;
  inv.pdf_company_hint = parse_company_from_filename(stored_name);
  inv.company_name = inv.pdf_company_hint;
  inv.extraction_source = "heuristic";
  inv.validated = false;
  inv.is_searchable_checked = false;
  NotesObject notes = NotesObject::object();
  notes["low_confidence_fields"] = std::vector<std::string>(std::begin(kFiveFields), std::end(kFiveFields));
  notes["ocr_used"] = false;
  notes["storage_path"] = stored_path.string();
  NotesObject sources = NotesObject::object();
  if (inv.company_name && !inv.company_name->empty()) sources["company_name"] = "file_name";
  notes["field_sources"] = sources;
  notes[kNotReadKey] = std::string(reason);
  notes[kDigestKey] = digest;
  if (duplicate) notes[kDuplicateKey] = duplicate_json(*duplicate);
  inv.extraction_notes = dump_notes(notes);
  return inv;
}

// Writes one entry of an invoice's notes (readable ones only) and the record; no commit.
void set_note(Session& s, Invoice& inv, const char* key, const nlohmann::ordered_json& value) {
  auto notes = read_notes(inv.extraction_notes);
  if (!notes) return;
  (*notes)[key] = value;
  inv.extraction_notes = dump_notes(*notes);
  invoices::update(s, inv);
}

// Writes the fields one reading found, in the fixed order of the fields: an exact field wins, the
// heuristics fill the rest, and `sources` (the notes' field_sources) says which. The company name
// falls back to the file-name hint. Fields `may_write` refuses are left as they are; the names of
// those written go to `filled`.
void write_found_fields(Invoice& inv, const InvoiceExtraction& ex, const std::optional<Date>& invoice_date,
                        NotesObject& sources, const MayWrite& may_write, std::vector<std::string>& filled) {
  const ExactFields& x = ex.exact;
  auto allowed = [&](const char* name) { return !may_write || may_write(name); };
  if (allowed("company_name")) {
    if (x.company_name.value) {
      inv.company_name = x.company_name.value;
      sources["company_name"] = x.company_name.source;
    } else {
      inv.company_name = ex.company_name_fuzzy ? ex.company_name_fuzzy : ex.company_hint;
      if (ex.company_name_fuzzy) {
        sources["company_name"] = kSourceText;
      } else if (ex.company_hint && !ex.company_hint->empty()) {
        sources["company_name"] = "file_name";
      } else {
        sources.erase("company_name");
      }
    }
    if (inv.company_name && !inv.company_name->empty()) filled.emplace_back("company_name");
  }
  const bool text = ex.has_text();
  const HeuristicFields& f = ex.extracted;
  auto take = [&](auto& field, const auto& exact, const auto& guessed, const char* name) {
    if (!allowed(name)) return;
    if (exact.value) {
      field = exact.value;
      sources[name] = exact.source;
      filled.emplace_back(name);
    } else if (text && guessed) {
      field = guessed;
      sources[name] = kSourceText;
      filled.emplace_back(name);
    }
  };
  take(inv.total_amount, x.total_amount, f.total_amount, "total_amount");
  take(inv.vat_number, x.vat_number, f.vat_number, "vat_number");
  if (allowed("invoice_date")) {
    if (x.invoice_date.value) {
      inv.invoice_date = x.invoice_date.value;
      sources["invoice_date"] = x.invoice_date.source;
      filled.emplace_back("invoice_date");
    } else if (text && (f.invoice_date_raw || f.invoice_date)) {
      inv.invoice_date = invoice_date;
      if (invoice_date) {
        sources["invoice_date"] = kSourceText;
        filled.emplace_back("invoice_date");
      }
    }
  }
  take(inv.invoice_number, x.invoice_number, f.invoice_number, "invoice_number");
  // The text's breakdown only comes with a total it adds up to; it is not mixed with an exact
  // total it may not fit.
  const bool text_total = !x.total_amount.value && !x.total_amount.conflict && text && f.total_amount;
  const std::optional<Money> no_guess;
  take(inv.amount_excl_vat, x.amount_excl_vat, text_total ? f.amount_excl_vat : no_guess, "amount_excl_vat");
  take(inv.vat_amount, x.vat_amount, text_total ? f.vat_amount : no_guess, "vat_amount");
  // Stored as the register keeps it: the amount withheld, subtracted by computed_total.
  take(inv.irpf_retention, x.irpf_retention, text_total && !x.amount_excl_vat.value ? f.irpf_retention : no_guess,
       "irpf_retention");
  take(inv.due_date, x.due_date, f.due_date, "due_date");
}

std::optional<Date> text_invoice_date(const InvoiceExtraction& ex) {
  if (!ex.has_text()) return std::nullopt;
  if (ex.extracted.invoice_date) return ex.extracted.invoice_date;
  if (ex.extracted.invoice_date_raw) return parse_date(*ex.extracted.invoice_date_raw);
  return std::nullopt;
}

void write_reading_notes(NotesObject& notes, const InvoiceExtraction& ex) {
  const ExactFields& x = ex.exact;
  const HeuristicFields& f = ex.extracted;
  const bool text = ex.has_text();
  // The register has no column for these; kept where the editor, an export and the matching of
  // bank movements can still find them.
  if (x.due_date.value) {
    notes["due_date"] = x.due_date.value->iso();
  } else if (text && f.due_date) {
    notes["due_date"] = f.due_date->iso();
  } else {
    notes.erase("due_date");
  }
  const bool text_total = !x.total_amount.value && text && f.total_amount;
  if (text_total && f.amount_due) {
    notes["amount_due"] = f.amount_due->to_string();
  } else {
    notes.erase("amount_due");
  }
  if (text_total && f.credit_note) {
    notes["credit_note"] = true;
  } else {
    notes.erase("credit_note");
  }
  if (text && f.currency && !notes.contains("currency")) notes["currency"] = *f.currency;
  // What an e-invoice states outweighs what the page's text suggested.
  note_document_facts(notes, x);
  if (!x.warnings.empty()) notes["warnings"] = x.warnings;
}

bool apply_remembered_company(Session& s, Invoice& inv, NotesObject& sources) {
  if (!inv.vat_number) return false;
  auto name = company_rules::name_for_vat(s, *inv.vat_number);
  if (!name) return false;
  inv.company_name = std::move(name);
  sources["company_name"] = std::string(kSourceRemembered);
  return true;
}

// The notes after a reading: the review list, how the text was had, where the file is, where
// each field came from, what the exact sources add, and the upload's digest and duplicate.
NotesObject reading_notes(const InvoiceExtraction& ex, const std::vector<std::string>& review,
                          const fs::path& stored_path, const NotesObject& sources, const std::string& digest,
                          const std::optional<DuplicateRef>& duplicate) {
  NotesObject notes = NotesObject::object();
  notes["low_confidence_fields"] = review;
  notes["ocr_used"] = ex.ocr_used;
  notes["storage_path"] = stored_path.string();
  notes["field_sources"] = sources;
  write_reading_notes(notes, ex);
  if (!digest.empty()) notes[kDigestKey] = digest;
  if (duplicate) notes[kDuplicateKey] = duplicate_json(*duplicate);
  return notes;
}

}  // namespace fenra::pdf_intake
