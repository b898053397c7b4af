#include "app/util/leftover_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "app/util/log.hpp"

namespace fenra {

namespace fs = std::filesystem;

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

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

template <typename Matches>
void sweep(const fs::path& folder, Matches matches, std::chrono::seconds min_age, SweepStats& stats) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!matches(name)) continue;
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec) || it->is_symlink(file_ec)) continue;
    const auto changed = fs::last_write_time(it->path(), file_ec);
    if (file_ec || now - changed < min_age) continue;
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    if (fs::remove(it->path(), file_ec)) {
      ++stats.removed;
      stats.bytes += size_ec ? 0 : size;
    }
  }
}

}  // namespace

SweepStats sweep_leftover_files(const fs::path& upload_folder, const fs::path& temp_folder,
                                std::chrono::seconds min_age) {
  SweepStats stats;
  sweep(
      upload_folder,
      [](std::string_view name) {
        return starts_with(name, "temp_import_") || starts_with(name, "temp_bank_") ||
               starts_with(name, "temp_sample_");
      },
      min_age, stats);
  sweep(
      temp_folder, [](std::string_view name) { return starts_with(name, "fenra_export_") && ends_with(name, ".xlsx"); },
      min_age, stats);
  if (stats.removed > 0) {
    logger("app")->info("Removed {} temporary files ({} bytes) left by an earlier run", stats.removed, stats.bytes);
  }
  return stats;
}

}  // namespace fenra
