#include "app/util/leftover_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/util/log.hpp"

namespace fenra {

namespace fs = std::filesystem;

fs::path private_temp_folder(const fs::path& base_dir) {
  return base_dir / "instance" / "tmp";
}

RunningCopyLock::RunningCopyLock(const fs::path& lock_file) {
  fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  // An exclusive lock succeeds only while no other copy holds its shared one. Taken and turned
  // into a shared one at once, so that two copies starting together cannot both think they are
  // alone.
  alone_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  while (::flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
  }
}

RunningCopyLock::~RunningCopyLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Files in use by a copy running beside this one are younger than this.
constexpr std::chrono::seconds kBusyAge = std::chrono::minutes(10);
// An earlier version's files in the shared temporary folder: older than any job of a copy of it.
constexpr std::chrono::seconds kEarlierVersionAge = std::chrono::hours(24);

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

enum class Kind { kFile, kFileOrFolder };

// Removes the entries of `folder` that `matches` names, of the kind allowed, unchanged for at
// least `min_age`, and (with `own_only`) belonging to this user.
template <typename Matches>
void sweep(const fs::path& folder, Matches matches, Kind kind, std::chrono::seconds min_age, bool own_only,
           SweepStats& stats) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const auto now = std::chrono::system_clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!matches(name)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const bool folder_entry = S_ISDIR(st.st_mode);
    if (!S_ISREG(st.st_mode) && !(folder_entry && kind == Kind::kFileOrFolder)) continue;
    if (own_only && st.st_uid != ::geteuid()) continue;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (min_age.count() > 0 && now - changed < min_age) continue;
    std::uintmax_t bytes = 0;
    std::error_code entry_ec;
    if (folder_entry) {
      for (fs::recursive_directory_iterator inner(it->path(), entry_ec), end; !entry_ec && inner != end;
           inner.increment(entry_ec)) {
        std::error_code size_ec;
        if (inner->is_regular_file(size_ec) && !inner->is_symlink(size_ec)) bytes += inner->file_size(size_ec);
      }
      entry_ec.clear();
      if (fs::remove_all(it->path(), entry_ec) == static_cast<std::uintmax_t>(-1) || entry_ec) continue;
    } else {
      bytes = static_cast<std::uintmax_t>(st.st_size);
      if (!fs::remove(it->path(), entry_ec)) continue;
    }
    ++stats.removed;
    stats.bytes += bytes;
  }
}

// The <YYYY>/<MM> folders below the storage folder, as intake and the statement archive make them.
template <typename Visit>
void for_each_month_folder(const fs::path& storage, Visit visit) {
  auto subfolders = [](const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) out.push_back(it->path());
    }
    return out;
  };
  for (const auto& year : subfolders(storage)) {
    for (const auto& month : subfolders(year)) visit(month);
  }
}

}  // namespace

SweepStats sweep_leftover_files(const LeftoverPlaces& places, OtherCopies others) {
  SweepStats stats;
  const bool alone = others == OtherCopies::kNone;
  const std::chrono::seconds busy_age = alone ? std::chrono::seconds(0) : kBusyAge;
  sweep(
      places.upload_folder,
      [](std::string_view name) {
        return starts_with(name, "temp_import_") || starts_with(name, "temp_bank_") ||
               starts_with(name, "temp_sample_");
      },
      Kind::kFile, busy_age, false, stats);
  if (alone) {
    sweep(
        places.private_temp, [](std::string_view) { return true; }, Kind::kFileOrFolder, std::chrono::seconds(0), false,
        stats);
  }
  if (!places.storage.empty()) {
    for_each_month_folder(places.storage, [&](const fs::path& month) {
      sweep(
          month,
          [](std::string_view name) {
            return ends_with(name, ".upload_tmp") || ends_with(name, ".ocr_tmp") || starts_with(name, ".ocr_tmp_") ||
                   (starts_with(name, ".bank_archive_") && ends_with(name, ".part"));
          },
          Kind::kFile, busy_age, false, stats);
    });
  }
  sweep(
      places.system_temp,
      [](std::string_view name) {
        return starts_with(name, "fenra-ocr-") || starts_with(name, "fenra-region-") ||
               (starts_with(name, "fenra_export_") && ends_with(name, ".xlsx"));
      },
      Kind::kFileOrFolder, kEarlierVersionAge, true, stats);
  if (stats.removed > 0) {
    logger("app")->info("Removed {} temporary files and folders ({} bytes) left by earlier runs", stats.removed,
                        stats.bytes);
  }
  return stats;
}

}  // namespace fenra
