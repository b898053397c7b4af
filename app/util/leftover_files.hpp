#pragma once
// The temporary files that a run of the program leaves behind when it is killed mid-job, and the
// lock by which copies running at the same time know of each other, so that one never removes
// another's files in use.
#include <chrono>
#include <cstddef>
#include <filesystem>

namespace fenra {

// Held by every running copy of the program for its whole life: a shared lock on one file.
// Never throws; when the lock file cannot be opened, alone() is false (the careful answer).
class RunningCopyLock {
 public:
  explicit RunningCopyLock(const std::filesystem::path& lock_file);
  ~RunningCopyLock();
  RunningCopyLock(const RunningCopyLock&) = delete;
  RunningCopyLock& operator=(const RunningCopyLock&) = delete;

  // Whether no other copy held the lock when this one took it.
  bool alone() const { return alone_; }

 private:
  int fd_ = -1;
  bool alone_ = false;
};

struct SweepStats {
  std::size_t removed = 0;
  std::uintmax_t bytes = 0;
};

// Removes the program's own temporary files that were last changed at least `min_age` ago: in
// `upload_folder` those named temp_import_*, temp_bank_* and temp_sample_*, in `temp_folder` those
// named fenra_export_*.xlsx. Only regular files directly in those folders; nothing else is
// touched. Never throws; a file that cannot be removed stays.
SweepStats sweep_leftover_files(const std::filesystem::path& upload_folder, const std::filesystem::path& temp_folder,
                                std::chrono::seconds min_age);

}  // namespace fenra
