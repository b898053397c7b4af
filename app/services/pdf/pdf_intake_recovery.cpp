/*
 * Reads the PDF of an invoice that already has a record once more, and brings the register and the
 * PDF storage folder back into step after an interrupted upload. A reading first fetches the
 * settings, record and file place in a short transaction, reads the PDF with no transaction open,
 * then fetches the record afresh under the intake lock and changes it in one commit. The check
 * after an interruption runs in a single write transaction: it flags unread records whose PDF is
 * gone, then gives records to numbered invoice files in the year and month folders that no record
 * points at.
 */
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>

#include "app/db/database.hpp"
#include "app/models/column_io.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/models/invoice.hpp"
#include "app/models/invoice_text.hpp"
#include "app/services/pdf/einvoice_intake.hpp"
#include "app/services/pdf/invoice_pdf.hpp"
#include "app/services/pdf/pdf_intake.hpp"
#include "app/services/pdf/pdf_intake_records.hpp"
#include "app/services/register/excel_importer.hpp"
#include "app/services/settings_service.hpp"
#include "app/util/log.hpp"
#include "app/util/platform.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace fs = std::filesystem;

using namespace pdf_intake;

namespace {

// Binary mode keeps the bytes as they are on disk, so the digest taken from them matches the
// content. A file that cannot be opened throws, which undoes the whole recovery run.
std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

}  // namespace

ReadAgainOutcome read_invoice_again(Session& s, const PdfIntakeContext& context, std::int64_t invoice_id) {
  ReadAgainOutcome out;
  auto inv = invoices::get(s, invoice_id);
  if (!inv) {
    s.commit();
    out.error = "No such invoice";
    return out;
  }
  const std::string storage = read_setting(s, "pdf_storage_folder").value_or("");
  auto ignore = ignore_vat_set(read_setting(s, "ignore_vat_list").value_or(""));
  auto own_names = own_names_list(read_setting(s, "own_company_names").value_or(""));
  const PdfLookup found = locate_invoice_pdf(s, *inv, context.ocr);
  // Ends the transaction before the PDF is read, as text recognition can take long; what the
  // reading needs from the settings and the record is in locals by now.
  s.commit();
  if (found.status != PdfLookupStatus::kFound) {
    out.file_missing = true;
    out.error =
        found.status == PdfLookupStatus::kNoFilename ? "No PDF linked to this invoice" : "PDF file not found on disk";
    // The intake lock comes before the write transaction, here and after the reading. Keep that
    // order: two threads taking them in opposite orders could block each other.
    std::lock_guard lock(context.intake_lock);
    s.write();
    if (auto current = invoices::get(s, invoice_id)) {
      const auto notes = read_notes(current->extraction_notes);
      // Only an invoice still flagged as not read gets the missing mark. One that was read before
      // keeps its notes, and the caller learns of the missing file from the outcome alone.
      if (notes && not_read_reason(*notes)) set_note(s, *current, kMissingKey, true);
    }
    s.commit();
    return out;
  }

  // Only a file of the storage tree is replaced by its searchable copy; a scan elsewhere is the
  // user's own and stays as it is.
  const bool in_storage = !storage.empty() && platform::lies_within(found.path, storage);
  const fs::path copy_path = in_storage ? fs::path(found.path.string() + std::string(kOcrTmpSuffix)) : fs::path();
  if (!copy_path.empty()) remove_quietly(copy_path);
  ExtractionOptions options;
  options.ocr = context.ocr;
  options.ignore_vat = std::move(ignore);
  options.own_names = std::move(own_names);
  options.searchable_copy = copy_path;
  options.name_for_hints = inv->pdf_filename.value_or(found.path.filename().string());
  const InvoiceExtraction ex = extract_invoice(found.path, options);
  if (!copy_path.empty()) {
    // The copy replaces the scan only when the reading succeeded, the PDF was not searchable
    // already, text came out and the copy was written. A failed rename is just logged: the scan
    // stays and the reading still counts.
    if (!ex.read_error && !ex.is_searchable && !ex.raw_text.empty() && ex.searchable_copy_written) {
      std::error_code ec;
      fs::rename(copy_path, found.path, ec);
      if (ec) intake_log()->warn("Searchable copy of {} not put in place: {}", found.path.string(), ec.message());
    }
    remove_quietly(copy_path);
  }

  std::lock_guard lock(context.intake_lock);
  s.write();
  // Fetched again because the invoice may have been edited or deleted during the reading; saving
  // the first copy would undo such edits.
  auto current = invoices::get(s, invoice_id);
  if (!current) {
    s.commit();
    out.error = "The invoice was deleted while its PDF was being read";
    return out;
  }
  if (ex.read_error) {
    // A failed reading changes the note alone; fields, sources and the stored text stay as they
    // were.
    set_note(s, *current, kNotReadKey, std::string(kCouldNotRead) + *ex.read_error);
    s.commit();
    out.error = std::string(kCouldNotRead) + *ex.read_error;
    return out;
  }

  NotesObject notes = read_notes(current->extraction_notes).value_or(NotesObject::object());
  NotesObject sources = NotesObject::object();
  if (auto it = notes.find("field_sources"); it != notes.end() && it->is_object()) sources = *it;
  // The user's: corrected in the editor, or filled with no reading behind it (a register row,
  // also one imported over an invoice that was read before).
  const bool from_register = current->extraction_source == "excel";
  // For a register row a filled field is the user's whatever source is noted. Otherwise the noted
  // source decides: a total noted as "manual" is kept, one with another source may be overwritten.
  // With no source noted, a filled field is the user's and an empty one is open.
  auto users = [&](std::string_view field) {
    if (from_register && current->is_filled(field)) return true;
    const auto it = sources.find(std::string(field));
    if (it != sources.end()) return it->is_string() && it->get<std::string>() == "manual";
    return current->is_filled(field);
  };
  const std::optional<Date> invoice_date = text_invoice_date(ex);
  write_found_fields(
      *current, ex, invoice_date, sources, [&](std::string_view f) { return !users(f); }, out.filled);
  // Runs after the found fields are written, because the remembered name is looked up by the VAT
  // number, which this reading may just have supplied.
  const bool remembered = !users("company_name") && apply_remembered_company(s, *current, sources);
  for (const char* f : kFiveFields) {
    if (users(f)) out.kept.emplace_back(f);
  }
  for (auto& name : review_fields(ex, invoice_date.has_value())) {
    if (!users(name) && !(remembered && name == "company_name")) out.review.push_back(std::move(name));
  }
  // Has to come before the not-read note is erased below: hint and source are set only when this
  // is the first reading to succeed.
  if (not_read_reason(notes)) {
    current->pdf_company_hint = ex.company_hint;
    current->extraction_source = std::string(ex.exact.any() ? kExactSource : std::string_view("heuristic"));
  }
  current->is_searchable_checked = true;
  notes["low_confidence_fields"] = out.review;
  notes["ocr_used"] = ex.ocr_used;
  if (in_storage) notes["storage_path"] = found.path.string();
  notes["field_sources"] = sources;
  write_reading_notes(notes, ex);
  notes.erase(kNotReadKey);
  notes.erase(kMissingKey);
  std::string digest;
  // The digest is the one noted earlier, not one of the file, whose bytes change once a searchable
  // copy replaces it. Without a note it stays empty.
  if (auto it = notes.find(kDigestKey); it != notes.end() && it->is_string()) digest = it->get<std::string>();
  if (const auto duplicate = find_duplicate(s, current->id, digest, &*current)) {
    notes[kDuplicateKey] = duplicate_json(*duplicate);
  } else {
    notes.erase(kDuplicateKey);
  }
  current->extraction_notes = dump_notes(notes);
  invoices::update(s, *current);
  // The text is stored in the same transaction as the record, so the two cannot disagree after a
  // failure.
  invoice_texts::put(s, current->id, ex.raw_text);
  s.commit();
  out.ok = true;
  out.has_text = ex.has_text();
  return out;
}

// All changes stand or fall together: an exception rolls back, is logged and returns zeroed
// counts, so the caller never sees counts of work that was undone.
RecoveryStats recover_interrupted_intake(Database& db) {
  RecoveryStats stats;
  Session s = db.session(SessionIntent::kWrite);
  try {
    s.write();
    const std::string storage = read_setting(s, "pdf_storage_folder").value_or("");
    std::set<std::string> pointed_names;
    std::set<std::string> pointed_paths;
    std::vector<std::int64_t> gone;
    {
      // The ids are gathered first and the records changed later, so no row is updated while this
      // statement is still stepping through the table.
      SQLite::Statement st(s.write(),
                           "SELECT id, pdf_filename, extraction_notes FROM invoices "
                           "WHERE pdf_filename IS NOT NULL OR extraction_notes IS NOT NULL");
      while (st.executeStep()) {
        // The name is taken before the notes are looked at, so a record with unreadable notes
        // still protects its file from being adopted.
        if (!st.getColumn(1).isNull()) pointed_names.insert(st.getColumn(1).getString());
        const auto notes = read_notes(column_io::text(st.getColumn(2)));
        if (!notes) continue;
        const auto path = storage_path(*notes);
        if (path) pointed_paths.insert(fs::path(*path).lexically_normal().string());
        std::error_code ec;
        // Passes over invoices that were read, those already marked missing and those whose file
        // is at the noted path, so a second run does not count the same loss again.
        if (!not_read_reason(*notes) || file_missing(*notes) || (path && fs::is_regular_file(*path, ec))) continue;
        // A storage folder moved to another drive keeps its files: they are found by name.
        const auto name = column_io::text(st.getColumn(1));
        if (!storage.empty() && name && is_plain_file_name(*name) && find_in_storage(storage, *name)) continue;
        gone.push_back(st.getColumn(0).getInt64());
      }
    }
    for (const std::int64_t id : gone) {
      auto inv = invoices::get(s, id);
      if (!inv) continue;
      auto notes = read_notes(inv->extraction_notes);
      (*notes)[kNotReadKey] = "Its upload was interrupted before the PDF was stored: upload the file again.";
      (*notes)[kMissingKey] = true;
      inv->extraction_notes = dump_notes(*notes);
      invoices::update(s, *inv);
      ++stats.missing;
      intake_log()->warn("Invoice #{} has no PDF: its upload was interrupted", inv->pdf_number.value_or(0));
    }

    std::error_code ec;
    if (!storage.empty() && fs::is_directory(storage, ec)) {
      std::int64_t counter = 1;
      try {
        counter = read_counter(s);
      } catch (const std::exception&) {
        // An unreadable counter is set again past the numbers taken here.
      }
      auto all_digits = [](const std::string& t, std::size_t n) {
        return t.size() == n && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
      };
      // Links are left out, so the walk stays inside the storage tree. A folder that cannot be
      // opened gives an empty list.
      auto subfolders = [](const fs::path& folder) {
        std::vector<fs::path> out;
        std::error_code it_ec;
        for (const auto& entry : fs::directory_iterator(folder, it_ec)) {
          std::error_code e;
          if (entry.is_directory(e) && !entry.is_symlink(e)) out.push_back(entry.path());
        }
        std::sort(out.begin(), out.end());
        return out;
      };
      std::vector<fs::path> orphans;
      for (const auto& year : subfolders(storage)) {
        if (!all_digits(year.filename().string(), 4)) continue;
        for (const auto& month : subfolders(year)) {
          if (!all_digits(month.filename().string(), 2)) continue;
          std::error_code it_ec;
          for (const auto& entry : fs::directory_iterator(month, it_ec)) {
            std::error_code e;
            if (!entry.is_regular_file(e) || entry.is_symlink(e)) continue;
            const std::string name = entry.path().filename().string();
            // bank_ archives and temporary files are no invoices
            if (!to_lower(name).ends_with(".pdf") && !is_einvoice_file_name(name)) continue;
            const auto number = parse_number_prefix(name);
            if (!number) continue;
            // Brought to the same normal form as the noted paths, since the two are compared as
            // plain text.
            const fs::path full = fs::absolute(entry.path()).lexically_normal();
            if (pointed_names.count(name) != 0 || pointed_paths.count(full.string()) != 0) continue;
            orphans.push_back(full);
          }
        }
      }
      // Sorting makes the numbering independent of the order in which the file system lists files.
      // It is text order: "10_a.pdf" comes before "9_b.pdf".
      std::sort(orphans.begin(), orphans.end());
      for (const auto& path : orphans) {
        const std::string name = path.filename().string();
        const auto wanted = parse_number_prefix(name);
        // A file keeps the number in its name if that is free. With 12 taken and the counter at
        // 20, "12_a.pdf" gets the first free number from 20 on. Records inserted earlier in this
        // loop count as taken.
        const std::int64_t number =
            *wanted >= 1 && !number_in_use(s, *wanted) ? *wanted : first_free_number(s, counter);
        move_counter_past(s, counter, number);
        // Never goes back: after 10 the counter is at least 11, and adopting 9 next leaves it
        // there.
        counter = std::max(counter, number + 1);
        const std::string digest = content_digest(read_whole_file(path));
        // No fields have been read yet, so only the same content can make this a duplicate. The
        // record has no id so far, hence the 0.
        Invoice inv = placeholder_invoice(number, name, path, digest, find_duplicate(s, 0, digest, nullptr),
                                          "Found in the PDF storage folder with no invoice (an interrupted upload); "
                                          "not read yet.");
        invoices::insert(s, inv);
        pointed_names.insert(name);
        ++stats.adopted;
        intake_log()->warn("A PDF with no invoice was taken into the register as #{}: {}", number, path.string());
      }
    }
    s.commit();
  } catch (const std::exception& e) {
    s.rollback();
    stats = RecoveryStats{};
    intake_log()->error("Could not check the register against the PDF storage folder: {}", e.what());
  }
  return stats;
}

}  // namespace fenra
