#include "app/services/pdf/pdf_intake.hpp"

#include <SQLiteCpp/Statement.h>
#include <fcntl.h>
#include <poppler-document.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "app/db/database.hpp"
#include "app/models/app_setting.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/models/invoice.hpp"
#include "app/services/register/excel_importer.hpp"
#include "app/services/pdf/qr_reader.hpp"
#include "app/services/settings_service.hpp"
#include "app/util/log.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> intake_log() {
  return logger("pdf_intake");
}

constexpr std::string_view kUploadTmpSuffix = ".upload_tmp";
constexpr std::string_view kOcrTmpSuffix = ".ocr_tmp";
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

void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove(p, ignored);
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

// ------------------------------------------------------------------ records

std::int64_t read_counter(Session& s) {
  const auto stored = read_setting(s, "next_pdf_id");
  if (!stored) throw std::runtime_error("next_pdf_id is not set");
  const auto plain = plain_whole_number(trim(*stored));
  if (!plain) throw std::runtime_error("next_pdf_id is not a whole number: " + *stored);
  const std::int64_t n = std::stoll(*plain);
  if (n == std::numeric_limits<std::int64_t>::max()) throw std::runtime_error("next_pdf_id has reached its limit");
  return n;
}

std::int64_t next_free_number(Session& s) {
  SQLite::Statement st(s.write(), "SELECT MAX(pdf_number) FROM invoices");
  if (!st.executeStep() || st.getColumn(0).isNull()) return 1;
  const std::int64_t highest = st.getColumn(0).getInt64();
  if (highest == std::numeric_limits<std::int64_t>::max()) {
    throw std::runtime_error("no PDF number is free above " + std::to_string(highest));
  }
  return std::max<std::int64_t>(highest + 1, 1);
}

// Fills an invoice, new or refilled, from one extraction, in the fixed order of the fields. An
// exact field wins; the heuristics fill the rest; `field_sources` of the notes says which.
void fill_invoice(Invoice& inv, const std::string& stored_name, const InvoiceExtraction& ex,
                  const std::optional<Date>& invoice_date, const std::vector<std::string>& review,
                  const fs::path& stored_path) {
  const ExactFields& x = ex.exact;
  NotesObject sources = NotesObject::object();
  inv.pdf_filename = stored_name;
  inv.pdf_company_hint = ex.company_hint;
  inv.extraction_source = std::string(x.any() ? kExactSource : std::string_view("heuristic"));
  inv.validated = false;
  inv.is_searchable_checked = true;
  if (x.company_name.value) {
    inv.company_name = x.company_name.value;
    sources["company_name"] = x.company_name.source;
  } else {
    inv.company_name = ex.company_name_fuzzy ? ex.company_name_fuzzy : ex.company_hint;
    if (ex.company_name_fuzzy) {
      sources["company_name"] = kSourceText;
    } else if (ex.company_hint && !ex.company_hint->empty()) {
      sources["company_name"] = "file_name";
    }
  }
  const bool text = ex.has_text();
  const HeuristicFields& f = ex.extracted;
  auto take = [&](auto& field, const auto& exact, const auto& guessed, const char* name) {
    if (exact.value) {
      field = exact.value;
      sources[name] = exact.source;
    } else if (text && guessed) {
      field = guessed;
      sources[name] = kSourceText;
    }
  };
  take(inv.total_amount, x.total_amount, f.total_amount, "total_amount");
  take(inv.vat_number, x.vat_number, f.vat_number, "vat_number");
  if (x.invoice_date.value) {
    inv.invoice_date = x.invoice_date.value;
    sources["invoice_date"] = x.invoice_date.source;
  } else if (text && f.invoice_date_raw) {
    inv.invoice_date = invoice_date;
    if (invoice_date) sources["invoice_date"] = kSourceText;
  }
  take(inv.invoice_number, x.invoice_number, f.invoice_number, "invoice_number");
  const std::optional<Money> no_guess;
  take(inv.amount_excl_vat, x.amount_excl_vat, no_guess, "amount_excl_vat");
  take(inv.vat_amount, x.vat_amount, no_guess, "vat_amount");

  NotesObject notes = NotesObject::object();
  notes["low_confidence_fields"] = review;
  notes["ocr_used"] = ex.ocr_used;
  notes["storage_path"] = stored_path.string();
  notes["field_sources"] = sources;
  // The register has no column for it; kept where the editor and an export can still find it.
  if (x.due_date.value) notes["due_date"] = x.due_date.value->iso();
  if (!x.warnings.empty()) notes["warnings"] = x.warnings;
  inv.extraction_notes = dump_notes(notes);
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
    return r;
  }
  const std::string file_name = filepath.filename().string();
  std::vector<ExactReading> qr_readings;
  r.is_searchable = is_searchable_pdf(filepath);
  if (r.is_searchable) {
    r.raw_text = extract_text_from_pdf(filepath);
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
    std::vector<std::string> codes;
    for (auto& [page, found] : codes_by_page) codes.insert(codes.end(), found.begin(), found.end());
    qr_readings = tax_readings(codes);
  }
  std::vector<ExactReading> readings = std::move(qr_readings);
  for (auto& xml : read_embedded_invoices(filepath)) readings.push_back(std::move(xml));
  r.exact = merge_exact_readings(readings, options.ignore_vat);
  for (const auto& w : r.exact.warnings) intake_log()->warn("{}: {}", file_name, w);

  if (r.raw_text.empty()) {
    intake_log()->warn("No text extracted (digital or OCR) for: {}", file_name);
    return r;
  }
  r.extracted = extract_fields_heuristic(r.raw_text, options.ignore_vat);
  if (r.company_hint && !r.company_hint->empty()) {
    auto [company, confidence] = fuzzy_match_company_in_text(*r.company_hint, r.raw_text);
    if (company) {
      r.company_name_fuzzy = std::move(company);
      r.company_name_confidence = confidence;
    }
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
  auto listed = [](const auto& exact, bool guess_weak) { return exact.conflict || (!exact.value && guess_weak); };
  std::vector<std::string> review;
  if (listed(x.company_name, weak(ex.company_name_fuzzy, ex.company_name_confidence, kCompanyThreshold))) {
    review.emplace_back("company_name");
  }
  const bool text = ex.has_text();
  const HeuristicFields& f = ex.extracted;
  if (listed(x.total_amount, !text || weak(f.total_amount, f.total_amount_confidence, kFieldThreshold))) {
    review.emplace_back("total_amount");
  }
  if (listed(x.vat_number, !text || weak(f.vat_number, f.vat_confidence, kFieldThreshold))) {
    review.emplace_back("vat_number");
  }
  if (listed(x.invoice_date, !text || !f.invoice_date_raw || !invoice_date_parsed)) review.emplace_back("invoice_date");
  if (listed(x.invoice_number, !text || weak(f.invoice_number, f.invoice_number_confidence, kFieldThreshold))) {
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

nlohmann::ordered_json take_one_pdf(Session& s, const PdfIntakeContext& context, const IntakeSettings& settings,
                                    const UploadedFile& file) {
  nlohmann::ordered_json record;
  record["original_name"] = file.filename;
  record["type"] = "pdf";
  record["status"] = "pending";

  const std::string safe_name = safe_upload_name(file.filename);
  std::optional<std::int64_t> number;
  std::string stored_name;
  fs::path stored_path;
  std::set<std::string> ignore;
  try {
    {
      // Numbering and storing: the counter is advanced and committed before the file is touched,
      // and with numbering off the free name is chosen and taken under the same lock.
      std::lock_guard lock(context.intake_lock);
      s.write();
      ignore = ignore_vat_set(read_setting(s, "ignore_vat_list").value_or(""));
      if (settings.numbering) {
        number = read_counter(s);
        AppSetting::set(s, "next_pdf_id", std::to_string(*number + 1));
        stored_name = std::to_string(*number) + "_" + safe_name;
        record["filename"] = stored_name;
        record["pdf_number"] = *number;
      }
      s.commit();
      stage(context, IntakeStage::kNumbered, file.filename);

      const Date today = Date::today_local();
      const fs::path folder =
          settings.storage / month_folder_name(today.year(), 4) / month_folder_name(today.month(), 2);
      fs::create_directories(folder);
      if (!settings.numbering) {
        stored_name = free_name_in(folder, safe_name);
        record["filename"] = stored_name;
        record["pdf_number"] = nullptr;
      }
      stored_path = fs::absolute(folder / stored_name);
      store_whole(file.content, stored_path);
    }
    stage(context, IntakeStage::kStored, file.filename);

    // Reading runs unlocked: other uploads are numbered, stored and recorded meanwhile.
    const fs::path copy_path = stored_path.string() + std::string(kOcrTmpSuffix);
    remove_quietly(copy_path);
    ExtractionOptions options;
    options.ocr = context.ocr;
    options.ignore_vat = std::move(ignore);
    options.searchable_copy = copy_path;
    // Hints come from the name as numbered, never from the " (2)" of a name already taken.
    options.name_for_hints = settings.numbering ? stored_name : safe_name;
    const InvoiceExtraction ex = extract_invoice(stored_path, options);
    if (!ex.is_searchable && !ex.raw_text.empty() && ex.searchable_copy_written) {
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
    std::optional<Date> invoice_date;
    if (has_text && ex.extracted.invoice_date_raw) invoice_date = parse_date(*ex.extracted.invoice_date_raw);
    const std::vector<std::string> review = review_fields(ex, invoice_date.has_value());

    Invoice inv;
    {
      std::lock_guard lock(context.intake_lock);
      s.write();
      const std::int64_t key = number ? *number : ex.pdf_number ? *ex.pdf_number : next_free_number(s);
      auto existing = invoices::find_by_pdf_number(s, key);
      if (existing) {
        inv = std::move(*existing);
      } else {
        inv.pdf_number = key;
      }
      fill_invoice(inv, stored_name, ex, invoice_date, review, stored_path);
      if (existing) {
        invoices::update(s, inv);
      } else {
        invoices::insert(s, inv);
      }
      stage(context, IntakeStage::kRecordWritten, file.filename);
      s.commit();
    }

    record["status"] = has_text ? "ok" : "not_searchable";
    record["total_amount"] = inv.total_amount && !inv.total_amount->is_zero()
                                 ? nlohmann::ordered_json(inv.total_amount->to_string())
                                 : nlohmann::ordered_json(nullptr);
    record["company"] = inv.company_name ? nlohmann::ordered_json(*inv.company_name) : nlohmann::ordered_json(nullptr);
    record["stored_at"] = stored_path.string();
    record["review"] = review;
    record["invoice_id"] = inv.id;
  } catch (const std::exception& e) {
    s.rollback();
    record["status"] = "error";
    record["message"] = e.what();
    intake_log()->error("Upload error for {}: {}", file.filename, e.what());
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
    for (const auto& f : files) results.push_back(refusal(f, kStorageNotConfigured));
    return results;
  }
  settings.storage = storage;
  for (const auto& f : files) results.push_back(take_one_pdf(s, context, settings, f));
  return results;
}

}  // namespace fenra
