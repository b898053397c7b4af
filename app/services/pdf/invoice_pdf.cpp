#include "app/services/pdf/invoice_pdf.hpp"

#include <SQLiteCpp/Statement.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "app/db/database.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/models/invoice.hpp"
#include "app/services/settings_service.hpp"
#include "app/util/log.hpp"

namespace fenra {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
  return logger("invoice_pdf");
}

bool is_regular_file_at(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<fs::path> find_in_storage(const fs::path& root, std::string_view filename) {
  if (!is_plain_file_name(filename)) return std::nullopt;
  // An explicit stack instead of recursion: a deep tree cannot exhaust the thread's stack.
  std::vector<std::string> pending{root.string()};
  std::vector<std::string> subfolders;
  while (!pending.empty()) {
    std::string folder = std::move(pending.back());
    pending.pop_back();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
      log()->debug("storage search skips {}: {}", folder, std::strerror(errno));
      continue;
    }
    if (!folder.empty() && folder.back() != '/') folder.push_back('/');
    subfolders.clear();
    std::optional<fs::path> found;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      if (type == DT_UNKNOWN) {
        // Some file systems do not fill the type in; ask without following links.
        struct stat st {};
        if (::lstat((folder + entry->d_name).c_str(), &st) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        subfolders.emplace_back(name);
      } else if (name == filename) {
        const std::string path = folder + entry->d_name;
        if (type == DT_REG || (type == DT_LNK && is_regular_file_at(path))) {
          found = path;
          break;
        }
      }
    }
    ::closedir(dir);
    if (found) return found;
    // Ascending order on the way down, so the smallest name is taken from the stack first.
    std::sort(subfolders.begin(), subfolders.end(), std::greater<>());
    for (auto& sub : subfolders) pending.push_back(folder + sub);
  }
  return std::nullopt;
}

namespace {

// One lock per copy being made, so that two first requests for the same scan make it once; the
// entries go when nobody holds them.
std::shared_ptr<std::mutex> copy_lock(const std::string& destination) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard guard(registry_mutex);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  auto& slot = registry[destination];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

// Records the copy in the invoice's notes under the write lock, from the notes as they are now.
// Notes that are not JSON make way for a fresh object. A failure is logged, not raised: the copy
// is in the storage tree, where the next request finds it anyway.
void record_copy(Session& s, std::int64_t invoice_id, const fs::path& copy) {
  try {
    SQLite::Statement get(s.write(), "SELECT extraction_notes FROM invoices WHERE id = ?");
    get.bind(1, static_cast<std::int64_t>(invoice_id));
    if (!get.executeStep()) {
      s.rollback();
      return;
    }
    std::optional<std::string> text;
    if (!get.getColumn(0).isNull()) text = get.getColumn(0).getString();
    get.reset();
    NotesObject notes = read_notes(text).value_or(NotesObject::object());
    if (storage_path(notes) == copy.string() && ocr_used(notes)) {
      s.rollback();
      return;
    }
    notes["storage_path"] = copy.string();
    notes["ocr_used"] = true;
    SQLite::Statement up(s.write(), "UPDATE invoices SET extraction_notes = ?, updated_at = ? WHERE id = ?");
    up.bind(1, dump_notes(notes));
    up.bind(2, utc_timestamp_now());
    up.bind(3, static_cast<std::int64_t>(invoice_id));
    up.exec();
    s.commit();
  } catch (const SQLite::Exception& e) {
    s.rollback();
    log()->error("Could not record the searchable copy {} for invoice {}: {}", copy.string(), invoice_id, e.what());
  }
}

// Makes the searchable copy of `scan` at `destination`; gives the path when the copy is there.
std::optional<fs::path> searchable_copy(Session& s, std::int64_t invoice_id, const fs::path& scan,
                                        const fs::path& destination, const OcrOptions& ocr) {
  const fs::path folder = destination.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    log()->error("make_searchable_pdf failed for {}: cannot create {}: {}", scan.string(), folder.string(),
                 ec.message());
    return std::nullopt;
  }
  const auto lock = copy_lock(destination.string());
  std::lock_guard hold(*lock);
  if (is_regular_file_at(destination.string())) {
    // Another request made it while this one waited.
    record_copy(s, invoice_id, destination);
    return destination;
  }

  // Written under a temporary name and renamed: the real name never holds half a PDF.
  std::string temp = (folder / ".ocr_tmp_XXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    log()->error("make_searchable_pdf failed for {}: cannot create a temporary file in {}: {}", scan.string(),
                 folder.string(), std::strerror(errno));
    return std::nullopt;
  }
  ::close(fd);
  auto discard = [&temp] { ::unlink(temp.c_str()); };
  if (!make_searchable_pdf(scan, temp, ocr)) {
    discard();
    return std::nullopt;
  }
  // On the disk before it takes the real name, so a power cut cannot leave an empty file there.
  const int sync_fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = sync_fd >= 0 && ::fsync(sync_fd) == 0;
  if (sync_fd >= 0) ::close(sync_fd);
  if (!synced || ::rename(temp.c_str(), destination.c_str()) != 0) {
    log()->error("make_searchable_pdf failed for {}: cannot move the copy to {}: {}", scan.string(),
                 destination.string(), std::strerror(errno));
    discard();
    return std::nullopt;
  }
  ::chmod(destination.c_str(), 0644);
  record_copy(s, invoice_id, destination);
  return destination;
}

std::string month_folder(int value, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*d", width, value);
  return buf;
}

}  // namespace

PdfLookup locate_invoice_pdf(Session& s, const Invoice& invoice, const OcrOptions& ocr) {
  PdfLookup out;
  if (!invoice.pdf_filename || invoice.pdf_filename->empty()) {
    out.status = PdfLookupStatus::kNoFilename;
    return out;
  }
  const std::string& name = *invoice.pdf_filename;

  if (const auto notes = read_notes(invoice.extraction_notes)) {
    if (const auto stored = storage_path(*notes); stored && !stored->empty() && is_regular_file_at(*stored)) {
      out.status = PdfLookupStatus::kFound;
      out.path = *stored;
      return out;
    }
  }

  const std::string storage = read_setting(s, "pdf_storage_folder").value_or("");
  const std::string scans = read_setting(s, "pdf_folder").value_or("");
  // The search and a possible OCR run take long; no snapshot is held open meanwhile.
  s.commit();

  if (!storage.empty()) {
    if (auto found = find_in_storage(storage, name)) {
      out.status = PdfLookupStatus::kFound;
      out.path = std::move(*found);
      return out;
    }
  }

  if (!scans.empty() && is_plain_file_name(name)) {
    const fs::path scan = fs::path(scans) / name;
    if (is_regular_file_at(scan.string())) {
      out.status = PdfLookupStatus::kFound;
      out.path = scan;
      if (!storage.empty() && !is_searchable_pdf(scan)) {
        const Date today = Date::today_utc();
        const fs::path destination =
            fs::path(storage) / month_folder(today.year(), 4) / month_folder(today.month(), 2) / name;
        if (auto copy = searchable_copy(s, invoice.id, scan, destination, ocr)) out.path = std::move(*copy);
      }
      return out;
    }
  }

  out.status = PdfLookupStatus::kNotFound;
  return out;
}

nlohmann::ordered_json pdf_lookup_report(Session& s, const Invoice& invoice) {
  using J = nlohmann::ordered_json;
  const auto scans = read_setting(s, "pdf_folder");
  const auto storage = read_setting(s, "pdf_storage_folder");
  const std::string name = invoice.pdf_filename.value_or("");

  J paths = J::array();
  const std::string notes_text = invoice.extraction_notes.value_or("");
  if (!notes_text.empty()) {
    J entry = J::object();
    try {
      const J notes = J::parse(notes_text);
      if (!notes.is_object()) {
        entry["storage_path_error"] = std::string("the notes are JSON but not an object (") + notes.type_name() + ")";
      } else {
        const auto it = notes.find("storage_path");
        const J stored = it == notes.end() ? J(nullptr) : *it;
        std::error_code ec;
        const bool exists = stored.is_string() && !stored.get<std::string>().empty() &&
                            fs::exists(fs::path(stored.get<std::string>()), ec);
        entry["storage_path"] = stored;
        entry["exists"] = exists;
      }
    } catch (const J::exception& e) {
      entry["storage_path_error"] = e.what();
    }
    paths.push_back(std::move(entry));
  }
  if (storage && !storage->empty() && !name.empty()) {
    if (const auto found = find_in_storage(*storage, name)) {
      paths.push_back(J{{"walk_found", found->string()}, {"exists", true}});
    } else {
      paths.push_back(J{{"walk_found", nullptr}});
    }
  }
  if (scans && !scans->empty() && !name.empty()) {
    // Shown joined as text: a stored name with a separator is reported, never looked up.
    std::string joined = *scans;
    if (joined.back() != '/') joined.push_back('/');
    joined += name;
    std::error_code ec;
    const bool exists = is_plain_file_name(name) && fs::exists(fs::path(*scans) / name, ec);
    paths.push_back(J{{"scan_folder", joined}, {"exists", exists}});
  }

  J report = J::object();
  report["pdf_filename"] = invoice.pdf_filename ? J(*invoice.pdf_filename) : J(nullptr);
  report["extraction_notes"] = invoice.extraction_notes ? J(*invoice.extraction_notes) : J(nullptr);
  report["pdf_folder"] = scans ? J(*scans) : J(nullptr);
  report["storage_folder"] = storage ? J(*storage) : J(nullptr);
  report["paths_checked"] = std::move(paths);
  return report;
}

}  // namespace fenra
