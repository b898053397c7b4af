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
#include "app/services/pdf/invoice_pdf.hpp"
#include "app/services/pdf/qr_reader.hpp"
#include "app/services/register/excel_importer.hpp"
#include "app/services/settings_service.hpp"
#include "app/util/log.hpp"
#include "app/util/platform.hpp"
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

constexpr const char* kNotReadKey = "not_read";
constexpr const char* kMissingKey = "file_missing";
constexpr const char* kDuplicateKey = "duplicate_of";
constexpr const char* kDigestKey = "content_sha256";
constexpr std::string_view kInterruptedReason = "Its intake was interrupted before the PDF was read.";
constexpr std::string_view kCouldNotRead = "Could not read the PDF: ";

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

bool number_in_use(Session& s, std::int64_t n) {
  SQLite::Statement st(s.write(), "SELECT 1 FROM invoices WHERE pdf_number = ?");
  st.bind(1, static_cast<std::int64_t>(n));
  return st.executeStep();
}

// The first number from `from` on (never below 1) that no invoice holds and `refused` lets pass.
std::int64_t first_free_number(Session& s, std::int64_t from, const std::function<bool(std::int64_t)>& refused = {}) {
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

constexpr const char* kFiveFields[] = {"company_name", "total_amount", "vat_number", "invoice_date", "invoice_number"};

// The record an upload gets before its file is stored: the name-given fields, everything to
// check, and the reason it has not been read, which the reading removes.
Invoice placeholder_invoice(std::int64_t number, const std::string& stored_name, const fs::path& stored_path,
                            const std::string& digest, const std::optional<DuplicateRef>& duplicate,
                            std::string_view reason = kInterruptedReason) {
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

// Which fields a reading may write: every one on a first reading; on a later one, none that the
// user has corrected.
using MayWrite = std::function<bool(std::string_view field)>;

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
    } else if (text && f.invoice_date_raw) {
      inv.invoice_date = invoice_date;
      if (invoice_date) {
        sources["invoice_date"] = kSourceText;
        filled.emplace_back("invoice_date");
      }
    }
  }
  take(inv.invoice_number, x.invoice_number, f.invoice_number, "invoice_number");
  const std::optional<Money> no_guess;
  take(inv.amount_excl_vat, x.amount_excl_vat, no_guess, "amount_excl_vat");
  take(inv.vat_amount, x.vat_amount, no_guess, "vat_amount");
}

// The notes after a reading: the review list, how the text was had, where the file is, where
// each field came from, what the exact sources add, and the upload's digest and duplicate.
NotesObject reading_notes(const InvoiceExtraction& ex, const std::vector<std::string>& review,
                          const fs::path& stored_path, const NotesObject& sources, const std::string& digest,
                          const std::optional<DuplicateRef>& duplicate) {
  const ExactFields& x = ex.exact;
  NotesObject notes = NotesObject::object();
  notes["low_confidence_fields"] = review;
  notes["ocr_used"] = ex.ocr_used;
  notes["storage_path"] = stored_path.string();
  notes["field_sources"] = sources;
  // The register has no column for it; kept where the editor and an export can still find it.
  if (x.due_date.value) notes["due_date"] = x.due_date.value->iso();
  if (!x.warnings.empty()) notes["warnings"] = x.warnings;
  if (!digest.empty()) notes[kDigestKey] = digest;
  if (duplicate) notes[kDuplicateKey] = duplicate_json(*duplicate);
  return notes;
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
  const std::string file_name = filepath.filename().string();
  std::vector<ExactReading> qr_readings;
  r.is_searchable = is_searchable_pdf(filepath);
  if (r.is_searchable) {
    TextLayerReading layer = read_text_layer(filepath);
    r.raw_text = std::move(layer.text);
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
  for (auto& xml : read_embedded_invoices(filepath, options.ocr)) readings.push_back(std::move(xml));
  r.exact = merge_exact_readings(readings, options.ignore_vat);
  for (const auto& w : r.exact.warnings) intake_log()->warn("{}: {}", file_name, w);

  if (r.raw_text.empty()) {
    if (!r.read_error) intake_log()->warn("No text extracted (digital or OCR) for: {}", file_name);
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
  record["original_name"] = file.filename;
  record["type"] = "pdf";
  record["status"] = "pending";

  const std::string safe_name = safe_upload_name(file.filename);
  std::string digest;
  std::int64_t invoice_id = 0;
  bool stored = false;
  std::string stored_name;
  fs::path stored_path;
  std::set<std::string> ignore;
  try {
    digest = content_digest(file.content);
    {
      // Numbering, the record and storing: the advanced counter is committed first, then the
      // invoice, flagged as not read, and only then does the file get its final name.
      std::lock_guard lock(context.intake_lock);
      s.write();
      ignore = ignore_vat_set(read_setting(s, "ignore_vat_list").value_or(""));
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
    std::optional<Date> invoice_date;
    if (has_text && ex.extracted.invoice_date_raw) invoice_date = parse_date(*ex.extracted.invoice_date_raw);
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
        const auto duplicate = find_duplicate(s, inv.id, digest, &inv);
        inv.extraction_notes = dump_notes(reading_notes(ex, review, stored_path, sources, digest, duplicate));
        invoices::update(s, inv);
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

namespace {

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
  const PdfLookup found = locate_invoice_pdf(s, *inv, context.ocr);
  s.commit();
  if (found.status != PdfLookupStatus::kFound) {
    out.file_missing = true;
    out.error =
        found.status == PdfLookupStatus::kNoFilename ? "No PDF linked to this invoice" : "PDF file not found on disk";
    std::lock_guard lock(context.intake_lock);
    s.write();
    if (auto current = invoices::get(s, invoice_id)) {
      const auto notes = read_notes(current->extraction_notes);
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
  options.searchable_copy = copy_path;
  options.name_for_hints = inv->pdf_filename.value_or(found.path.filename().string());
  const InvoiceExtraction ex = extract_invoice(found.path, options);
  if (!copy_path.empty()) {
    if (!ex.read_error && !ex.is_searchable && !ex.raw_text.empty() && ex.searchable_copy_written) {
      std::error_code ec;
      fs::rename(copy_path, found.path, ec);
      if (ec) intake_log()->warn("Searchable copy of {} not put in place: {}", found.path.string(), ec.message());
    }
    remove_quietly(copy_path);
  }

  std::lock_guard lock(context.intake_lock);
  s.write();
  auto current = invoices::get(s, invoice_id);
  if (!current) {
    s.commit();
    out.error = "The invoice was deleted while its PDF was being read";
    return out;
  }
  if (ex.read_error) {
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
  auto users = [&](std::string_view field) {
    if (from_register && current->is_filled(field)) return true;
    const auto it = sources.find(std::string(field));
    if (it != sources.end()) return it->is_string() && it->get<std::string>() == "manual";
    return current->is_filled(field);
  };
  std::optional<Date> invoice_date;
  if (ex.has_text() && ex.extracted.invoice_date_raw) invoice_date = parse_date(*ex.extracted.invoice_date_raw);
  write_found_fields(
      *current, ex, invoice_date, sources, [&](std::string_view f) { return !users(f); }, out.filled);
  for (const char* f : kFiveFields) {
    if (users(f)) out.kept.emplace_back(f);
  }
  for (auto& name : review_fields(ex, invoice_date.has_value())) {
    if (!users(name)) out.review.push_back(std::move(name));
  }
  if (not_read_reason(notes)) {
    current->pdf_company_hint = ex.company_hint;
    current->extraction_source = std::string(ex.exact.any() ? kExactSource : std::string_view("heuristic"));
  }
  current->is_searchable_checked = true;
  notes["low_confidence_fields"] = out.review;
  notes["ocr_used"] = ex.ocr_used;
  if (in_storage) notes["storage_path"] = found.path.string();
  notes["field_sources"] = sources;
  if (ex.exact.due_date.value) notes["due_date"] = ex.exact.due_date.value->iso();
  if (!ex.exact.warnings.empty()) notes["warnings"] = ex.exact.warnings;
  notes.erase(kNotReadKey);
  notes.erase(kMissingKey);
  std::string digest;
  if (auto it = notes.find(kDigestKey); it != notes.end() && it->is_string()) digest = it->get<std::string>();
  if (const auto duplicate = find_duplicate(s, current->id, digest, &*current)) {
    notes[kDuplicateKey] = duplicate_json(*duplicate);
  } else {
    notes.erase(kDuplicateKey);
  }
  current->extraction_notes = dump_notes(notes);
  invoices::update(s, *current);
  s.commit();
  out.ok = true;
  out.has_text = ex.has_text();
  return out;
}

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
      SQLite::Statement st(s.write(),
                           "SELECT id, pdf_filename, extraction_notes FROM invoices "
                           "WHERE pdf_filename IS NOT NULL OR extraction_notes IS NOT NULL");
      while (st.executeStep()) {
        if (!st.getColumn(1).isNull()) pointed_names.insert(st.getColumn(1).getString());
        const auto notes = read_notes(column_io::text(st.getColumn(2)));
        if (!notes) continue;
        const auto path = storage_path(*notes);
        if (path) pointed_paths.insert(fs::path(*path).lexically_normal().string());
        std::error_code ec;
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
            if (!to_lower(name).ends_with(".pdf")) continue;  // bank_ archives, temporary files
            const auto number = parse_number_prefix(name);
            if (!number) continue;
            const fs::path full = fs::absolute(entry.path()).lexically_normal();
            if (pointed_names.count(name) != 0 || pointed_paths.count(full.string()) != 0) continue;
            orphans.push_back(full);
          }
        }
      }
      std::sort(orphans.begin(), orphans.end());
      for (const auto& path : orphans) {
        const std::string name = path.filename().string();
        const auto wanted = parse_number_prefix(name);
        const std::int64_t number =
            *wanted >= 1 && !number_in_use(s, *wanted) ? *wanted : first_free_number(s, counter);
        move_counter_past(s, counter, number);
        counter = std::max(counter, number + 1);
        const std::string digest = content_digest(read_whole_file(path));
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
