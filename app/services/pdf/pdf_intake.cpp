#include "app/services/pdf/pdf_intake.hpp"

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poppler-document.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "app/db/database.hpp"
#include "app/models/app_setting.hpp"
#include "app/models/column_io.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/models/invoice.hpp"
#include "app/models/invoice_text.hpp"
#include "app/services/pdf/einvoice_intake.hpp"
#include "app/services/pdf/invoice_pdf.hpp"
#include "app/services/pdf/pdf_intake_records.hpp"
#include "app/services/pdf/qr_reader.hpp"
#include "app/services/register/excel_importer.hpp"
#include "app/services/settings_service.hpp"
#include "app/util/log.hpp"
#include "app/util/platform.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace fs = std::filesystem;

using namespace pdf_intake;

namespace {

constexpr std::string_view kUploadTmpSuffix = ".upload_tmp";
// Room left in a 255-byte file name for "<number>_" in front and a temporary suffix behind.
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxExtensionBytes = 16;

// ------------------------------------------------------------------ recognition slots

// Intake's recognisers across the process: one per core. A scan of several pages takes a slot
// per page it can recognise at once (up to all of them); waiting scans are served in arrival order,
// so a long one is never starved by a stream of one-page scans.
class RecognitionSlots {
 public:
  explicit RecognitionSlots(int total) : total_(std::max(1, total)), free_(total_) {}

  int total() const { return total_; }

  void acquire(int n) {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    changed_.wait(lock, [&] { return ticket == serving_ && free_ >= n; });
    free_ -= n;
    ++serving_;
    changed_.notify_all();
  }

  void release(int n) {
    {
      std::lock_guard lock(mutex_);
      free_ += n;
    }
    changed_.notify_all();
  }

 private:
  const int total_;
  int free_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
};

RecognitionSlots& recognition_slots() {
  static RecognitionSlots slots(static_cast<int>(std::thread::hardware_concurrency()));
  return slots;
}

class SlotLease {
 public:
  SlotLease(RecognitionSlots& slots, int n) : slots_(slots), n_(n) { slots_.acquire(n_); }
  ~SlotLease() { slots_.release(n_); }
  SlotLease(const SlotLease&) = delete;
  SlotLease& operator=(const SlotLease&) = delete;

 private:
  RecognitionSlots& slots_;
  int n_;
};

int page_count(const fs::path& filepath) {
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(filepath.string()));
  return doc && !doc->is_locked() ? std::max(0, doc->pages()) : 0;
}

// ------------------------------------------------------------------ names and files

std::string last_component(std::string_view name) {
  const auto cut = name.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

bool only_dots_and_space(std::string_view s) {
  for (char32_t c : to_code_points(s)) {
    if (c != U'.' && !is_space(c)) return false;
  }
  return true;
}

// The longest prefix of UTF-8 text within `bytes`, never splitting a character.
std::string utf8_prefix(const std::string& s, std::size_t bytes) {
  if (s.size() <= bytes) return s;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string month_folder_name(int value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, value);
  return buf;
}

std::string errno_text(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

void fsync_path(const fs::path& path, bool directory) {
  const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(errno_text("cannot open", path));
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (rc != 0) throw std::runtime_error(errno_text("cannot flush", path));
}

// Writes the bytes under a temporary name beside `target` and renames them into place, so that
// the target name only ever holds a whole file, also after a crash or a power cut.
void store_whole(std::string_view content, const fs::path& target) {
  const fs::path tmp = target.string() + std::string(kUploadTmpSuffix);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) throw std::runtime_error(errno_text("cannot write", tmp));
  auto fail = [&](const std::string& what) {
    const std::string message = errno_text(what, tmp);
    ::close(fd);
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::runtime_error(message);
  };
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail("cannot flush");
  if (::close(fd) != 0) {
    const std::string message = errno_text("cannot write", tmp);
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::runtime_error(message);
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::runtime_error("cannot store " + target.string() + ": " + ec.message());
  }
  fsync_path(target.parent_path(), true);
}

bool name_taken(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// With numbering off the stored name is the uploaded one; a file of that name already there may
// belong to another invoice (scanners name every file alike), so the new one takes "name (2).pdf".
std::string free_name_in(const fs::path& folder, const std::string& name) {
  if (!name_taken(folder / name)) return name;
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? name.substr(0, dot) : name;
  const std::string ext = has_ext ? name.substr(dot) : std::string();
  for (int n = 2; n < 10000; ++n) {
    const std::string candidate = stem + " (" + std::to_string(n) + ")" + ext;
    if (!name_taken(folder / candidate)) return candidate;
  }
  throw std::runtime_error("no free file name for " + name + " in " + folder.string());
}

struct IntakeSettings {
  fs::path storage;
  bool numbering = true;
};

}  // namespace

// ------------------------------------------------------------------ extraction

bool InvoiceExtraction::has_text() const {
  return !trim_view(raw_text).empty();
}

InvoiceExtraction extract_invoice(const fs::path& filepath, const ExtractionOptions& options) {
  InvoiceExtraction r;
  const std::string name =
      options.name_for_hints.empty() ? filepath.filename().string() : last_component(options.name_for_hints);
  r.filename = name;
  r.pdf_number = parse_pdf_number_from_filename(name);
  r.company_hint = parse_company_from_filename(name);

  std::error_code ec;
  if (!fs::exists(filepath, ec)) {
    intake_log()->error("File not found: {}", filepath.string());
    r.read_error = "file not found: " + filepath.string();
    return r;
  }
  if (read_einvoice_file(filepath, options.ignore_vat, r)) return r;
  const std::string file_name = filepath.filename().string();
  std::vector<ExactReading> qr_readings;
  r.is_searchable = is_searchable_pdf(filepath);
  if (r.is_searchable) {
    TextLayerReading layer = read_text_layer(filepath);
    r.raw_text = std::move(layer.text);
    r.phrases = std::move(layer.phrases);
    // Pages read before a failure still feed the heuristics; only nothing at all is a failure.
    if (!layer.error.empty() && !r.has_text()) r.read_error = layer.error;
    if (text_announces_tax_code(r.raw_text)) {
      qr_readings = tax_readings(read_qr_codes_on_pdf_pages(filepath, {1, pdf_page_count(filepath)}));
    }
  } else {
    intake_log()->info("Scanned PDF — attempting OCR: {}", file_name);
    RecognitionSlots& slots = recognition_slots();
    int want = std::max(1, std::min(page_count(filepath), slots.total()));
    if (options.ocr.workers > 0) want = std::min(want, options.ocr.workers);
    SlotLease lease(slots, want);
    OcrOptions ocr = options.ocr;
    ocr.workers = want;
    // The codes of the first and last page, read from the images rendered for recognition.
    std::mutex codes_mutex;
    std::map<int, std::vector<std::string>> codes_by_page;
    auto read_codes = [&](int page, int pages, const fs::path& image) {
      if (page != 1 && page != pages) return;
      auto codes = read_qr_codes_in_pnm(image, QrEffort::kScanned);
      std::lock_guard lock(codes_mutex);
      codes_by_page[page] = std::move(codes);
    };
    ScanReading scan = ocr_pdf_with_searchable_copy(filepath, options.searchable_copy, ocr, read_codes);
    r.raw_text = std::move(scan.text);
    r.searchable_copy_written = scan.copy_written;
    r.ocr_used = true;
    if (scan.failed) r.read_error = scan.error;
    std::vector<std::string> codes;
    for (auto& [page, found] : codes_by_page) codes.insert(codes.end(), found.begin(), found.end());
    qr_readings = tax_readings(codes);
  }
  std::vector<ExactReading> readings = std::move(qr_readings);
  std::vector<std::string> unmatched;
  std::vector<ExactReading> attached = read_embedded_invoices(filepath, options.ocr);
  // Only a digital page's own text can show that an attachment may describe another document.
  if (r.is_searchable) check_readings_against_text(attached, r.raw_text, unmatched);
  for (auto& xml : attached) readings.push_back(std::move(xml));
  r.exact = merge_exact_readings(readings, options.ignore_vat);
  r.exact.warnings.insert(r.exact.warnings.end(), unmatched.begin(), unmatched.end());
  for (const auto& w : r.exact.warnings) intake_log()->warn("{}: {}", file_name, w);

  if (r.raw_text.empty()) {
    if (!r.read_error) intake_log()->warn("No text extracted (digital or OCR) for: {}", file_name);
    return r;
  }
  r.extracted = read_invoice_fields(r.raw_text, options.ignore_vat);
  // The hint's match runs first; a name the hint cannot vouch for, or a line that holds more
  // than a name, gives way to the phrase that the hint, a legal form or a seller's label points at.
  CompanyClues clues;
  clues.hint = r.company_hint;
  clues.text = r.raw_text;
  clues.phrases = r.phrases;
  clues.own_names = options.own_names;
  CompanyReading company = read_company_name(clues);
  if (company.name) {
    r.company_name_fuzzy = std::move(company.name);
    r.company_name_confidence = company.confidence;
    r.company_name_how = std::move(company.how);
  }
  return r;
}

std::vector<std::string> review_fields(const InvoiceExtraction& ex, bool invoice_date_parsed) {
  constexpr double kFieldThreshold = 0.85;
  constexpr double kCompanyThreshold = 0.7;
  auto weak = [](const auto& value, const std::optional<double>& confidence, double threshold) {
    return !value || !confidence || *confidence < threshold;
  };
  const ExactFields& x = ex.exact;
  // An exact value settles its field; a disagreement of the exact sources reopens it.
  auto listed = [](const auto& exact, bool guess_weak) {
    return exact.conflict || exact.doubtful || (!exact.value && guess_weak);
  };
  std::vector<std::string> review;
  if (listed(x.company_name, weak(ex.company_name_fuzzy, ex.company_name_confidence, kCompanyThreshold))) {
    review.emplace_back("company_name");
  }
  const bool text = ex.has_text();
  const HeuristicFields& f = ex.extracted;
  // A structured invoice that states no value for a field it normally carries leaves the text's
  // guess in doubt: the page may print it for another party, or under another name.
  const bool exact_read = x.any();
  auto text_field = [&](const auto& exact, bool guess_weak) { return listed(exact, guess_weak || exact_read); };
  if (text_field(x.total_amount, !text || weak(f.total_amount, f.total_amount_confidence, kFieldThreshold))) {
    review.emplace_back("total_amount");
  }
  if (text_field(x.vat_number, !text || weak(f.vat_number, f.vat_confidence, kFieldThreshold))) {
    review.emplace_back("vat_number");
  }
  const bool date_weak = f.invoice_date_confidence && *f.invoice_date_confidence < kFieldThreshold;
  const bool no_date = !f.invoice_date_raw && !f.invoice_date;
  if (text_field(x.invoice_date, !text || no_date || !invoice_date_parsed || date_weak)) {
    review.emplace_back("invoice_date");
  }
  if (text_field(x.invoice_number, !text || weak(f.invoice_number, f.invoice_number_confidence, kFieldThreshold))) {
    review.emplace_back("invoice_number");
  }
  if (x.amount_excl_vat.conflict) review.emplace_back("amount_excl_vat");
  if (x.vat_amount.conflict) review.emplace_back("vat_amount");
  return review;
}

std::string safe_upload_name(std::string_view uploaded) {
  CodePoints cps = to_code_points(last_component(uploaded));
  for (char32_t& c : cps) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U'_';
  }
  std::string name = to_utf8(cps);

  const auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  if (ext.size() > kMaxExtensionBytes) {
    stem = name;
    ext.clear();
  }
  if (only_dots_and_space(stem)) {
    return only_dots_and_space(ext) || ext.size() > kMaxExtensionBytes ? "upload.pdf" : "upload" + ext;
  }
  if (stem.size() + ext.size() > kMaxNameBytes) stem = utf8_prefix(stem, kMaxNameBytes - ext.size());
  return stem + ext;
}

std::vector<std::string> own_names_list(std::string_view stored_names) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (begin <= stored_names.size()) {
    auto end = stored_names.find_first_of(";\n", begin);
    if (end == std::string_view::npos) end = stored_names.size();
    std::string piece = trim(stored_names.substr(begin, end - begin));
    if (!piece.empty()) out.push_back(std::move(piece));
    begin = end + 1;
  }
  return out;
}

std::set<std::string> ignore_vat_set(std::string_view stored_list) {
  std::set<std::string> out;
  std::size_t begin = 0;
  while (begin <= stored_list.size()) {
    auto end = stored_list.find(',', begin);
    if (end == std::string_view::npos) end = stored_list.size();
    std::string piece = to_upper(trim(stored_list.substr(begin, end - begin)));
    if (!piece.empty()) out.insert(std::move(piece));
    begin = end + 1;
  }
  return out;
}

// ------------------------------------------------------------------ intake

std::string storage_not_found_message(const fs::path& folder) {
  return "PDF storage folder not found: " + folder.string() +
         ". Reconnect the drive or choose another folder in Settings.";
}

std::string content_digest(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot compute the digest of an upload");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

namespace {

nlohmann::ordered_json refusal(const UploadedFile& file, std::string_view message) {
  nlohmann::ordered_json r;
  r["filename"] = file.filename;
  r["status"] = "error";
  r["message"] = message;
  return r;
}

void stage(const PdfIntakeContext& context, IntakeStage at, const std::string& name) {
  if (context.on_stage) context.on_stage(at, name);
}

// The facts of an invoice that every result record with a stored file carries.
void describe_invoice(nlohmann::ordered_json& record, const Invoice& inv, const fs::path& stored_path,
                      const std::vector<std::string>& review) {
  record["total_amount"] = inv.total_amount && !inv.total_amount->is_zero()
                               ? nlohmann::ordered_json(inv.total_amount->to_string())
                               : nlohmann::ordered_json(nullptr);
  record["company"] = inv.company_name ? nlohmann::ordered_json(*inv.company_name) : nlohmann::ordered_json(nullptr);
  record["stored_at"] = stored_path.string();
  record["review"] = review;
  record["invoice_id"] = inv.id;
  if (const auto notes = read_notes(inv.extraction_notes)) {
    if (const auto duplicate = duplicate_of(*notes)) record["duplicate_of"] = duplicate_json(*duplicate);
  }
}

nlohmann::ordered_json take_one_pdf(Session& s, const PdfIntakeContext& context, const IntakeSettings& settings,
                                    const UploadedFile& file) {
  nlohmann::ordered_json record;
  // An e-invoice sent as a file of its own goes the same road as a PDF, under a name that says it is XML.
  const bool xml = looks_like_xml(file.content.substr(0, 4096));
  record["original_name"] = file.filename;
  record["type"] = xml ? "xml" : "pdf";
  record["status"] = "pending";

  const std::string safe_name =
      xml ? einvoice_stored_name(safe_upload_name(file.filename)) : safe_upload_name(file.filename);
  std::string digest;
  std::int64_t invoice_id = 0;
  bool stored = false;
  std::string stored_name;
  fs::path stored_path;
  std::set<std::string> ignore;
  std::vector<std::string> own_names;
  try {
    digest = content_digest(file.content);
    {
      // Numbering, the record and storing: the advanced counter is committed first, then the
      // invoice, flagged as not read, and only then does the file get its final name.
      std::lock_guard lock(context.intake_lock);
      s.write();
      ignore = ignore_vat_set(read_setting(s, "ignore_vat_list").value_or(""));
      own_names = own_names_list(read_setting(s, "own_company_names").value_or(""));
      const std::int64_t counter = read_counter(s);
      const Date today = Date::today_local();
      const fs::path folder =
          settings.storage / month_folder_name(today.year(), 4) / month_folder_name(today.month(), 2);
      std::int64_t number = 0;
      if (settings.numbering) {
        // A file of the stored name left by an earlier run is never replaced: its number is skipped.
        number = first_free_number(
            s, counter, [&](std::int64_t n) { return name_taken(folder / (std::to_string(n) + "_" + safe_name)); });
        stored_name = std::to_string(number) + "_" + safe_name;
      } else {
        const auto from_name = parse_pdf_number_from_filename(safe_name);
        number =
            from_name && *from_name >= 1 && !number_in_use(s, *from_name) ? *from_name : first_free_number(s, counter);
      }
      // The number is spent even if nothing more comes of it: a failure later never gives it back.
      move_counter_past(s, counter, number);
      s.commit();
      s.write();
      fs::create_directories(folder);
      if (!settings.numbering) stored_name = free_name_in(folder, safe_name);
      stored_path = fs::absolute(folder / stored_name);
      record["filename"] = stored_name;
      record["pdf_number"] = settings.numbering ? nlohmann::ordered_json(number) : nlohmann::ordered_json(nullptr);

      Invoice placeholder =
          placeholder_invoice(number, stored_name, stored_path, digest, find_duplicate(s, 0, digest, nullptr));
      invoices::insert(s, placeholder);
      invoice_id = placeholder.id;
      s.commit();
      stage(context, IntakeStage::kNumbered, file.filename);
      store_whole(file.content, stored_path);
      stored = true;
    }
    stage(context, IntakeStage::kStored, file.filename);

    // Reading runs unlocked: other uploads are numbered, stored and recorded meanwhile.
    const fs::path copy_path = stored_path.string() + std::string(kOcrTmpSuffix);
    remove_quietly(copy_path);
    ExtractionOptions options;
    options.ocr = context.ocr;
    options.ignore_vat = std::move(ignore);
    options.own_names = std::move(own_names);
    options.searchable_copy = copy_path;
    // Hints come from the name as numbered, never from the " (2)" of a name already taken.
    options.name_for_hints = settings.numbering ? stored_name : safe_name;
    const InvoiceExtraction ex = extract_invoice(stored_path, options);
    if (!ex.read_error && !ex.is_searchable && !ex.raw_text.empty() && ex.searchable_copy_written) {
      try {
        fsync_path(copy_path, false);
        fs::rename(copy_path, stored_path);
        fsync_path(stored_path.parent_path(), true);
      } catch (...) {
        remove_quietly(copy_path);
        throw;
      }
      record["ocr_applied"] = true;
    } else {
      remove_quietly(copy_path);
    }
    stage(context, IntakeStage::kExtracted, file.filename);

    const bool has_text = ex.has_text();
    const std::optional<Date> invoice_date = text_invoice_date(ex);
    std::vector<std::string> review = review_fields(ex, invoice_date.has_value());

    Invoice inv;
    {
      std::lock_guard lock(context.intake_lock);
      s.write();
      auto existing = invoices::get(s, invoice_id);
      if (!existing) throw std::runtime_error("its invoice was deleted while the PDF was being read");
      inv = std::move(*existing);
      if (ex.read_error) {
        // Not read is not "no text": the invoice keeps its flag, with the reason, to be read again.
        set_note(s, inv, kNotReadKey, std::string(kCouldNotRead) + *ex.read_error);
        review = low_confidence_fields(*read_notes(inv.extraction_notes)).value_or(std::vector<std::string>{});
      } else {
        inv.pdf_company_hint = ex.company_hint;
        inv.extraction_source = std::string(ex.exact.any() ? kExactSource : std::string_view("heuristic"));
        inv.validated = false;
        inv.is_searchable_checked = true;
        NotesObject sources = NotesObject::object();
        std::vector<std::string> filled;
        write_found_fields(inv, ex, invoice_date, sources, {}, filled);
        if (apply_remembered_company(s, inv, sources)) std::erase(review, std::string("company_name"));
        const auto duplicate = find_duplicate(s, inv.id, digest, &inv);
        inv.extraction_notes = dump_notes(reading_notes(ex, review, stored_path, sources, digest, duplicate));
        invoices::update(s, inv);
        invoice_texts::put(s, inv.id, ex.raw_text);
      }
      stage(context, IntakeStage::kRecordWritten, file.filename);
      s.commit();
    }

    if (ex.read_error) {
      record["status"] = "not_read";
      record["message"] = std::string(kCouldNotRead) + *ex.read_error;
      intake_log()->error("Upload of {} not read: {}", file.filename, *ex.read_error);
    } else {
      record["status"] = has_text ? "ok" : "not_searchable";
    }
    describe_invoice(record, inv, stored_path, review);
  } catch (const std::exception& e) {
    s.rollback();
    const std::string reason = e.what();
    intake_log()->error("Upload error for {}: {}", file.filename, reason);
    record["status"] = "error";
    record["message"] = reason;
    if (invoice_id != 0) {
      // The record made for this upload: without its file it goes (the number stays used); with
      // its file it stays, saying why it was not read.
      try {
        std::lock_guard lock(context.intake_lock);
        s.write();
        if (auto inv = invoices::get(s, invoice_id)) {
          if (!stored) {
            SQLite::Statement del(s.write(), "DELETE FROM invoices WHERE id = ?");
            del.bind(1, static_cast<std::int64_t>(invoice_id));
            del.exec();
          } else {
            set_note(s, *inv, kNotReadKey, std::string(kCouldNotRead) + reason);
            record["status"] = "not_read";
            record["message"] = std::string(kCouldNotRead) + reason;
            describe_invoice(
                record, *inv, stored_path,
                low_confidence_fields(*read_notes(inv->extraction_notes)).value_or(std::vector<std::string>{}));
          }
        }
        s.commit();
      } catch (const std::exception& again) {
        s.rollback();
        intake_log()->error("Could not note the failure of {} on its invoice: {}", file.filename, again.what());
      }
    }
  }
  return record;
}

}  // namespace

std::vector<nlohmann::ordered_json> _handle_pdf_uploads(Session& s, const PdfIntakeContext& context,
                                                        const std::vector<UploadedFile>& files) {
  std::vector<nlohmann::ordered_json> results;
  if (files.empty()) return results;
  IntakeSettings settings;
  const std::string storage = read_setting(s, "pdf_storage_folder").value_or("");
  settings.numbering = setting_flag_on(read_setting(s, "use_pdf_id"));
  // Nothing may stay open while this thread waits for the intake lock: the holder of the lock
  // may itself be waiting for the database.
  s.commit();

  std::error_code ec;
  if (storage.empty() || !fs::is_directory(storage, ec)) {
    const std::string message =
        storage.empty() ? std::string(kStorageNotConfigured) : storage_not_found_message(storage);
    for (const auto& f : files) results.push_back(refusal(f, message));
    return results;
  }
  settings.storage = storage;
  for (const auto& f : files) results.push_back(take_one_pdf(s, context, settings, f));
  return results;
}

}  // namespace fenra
