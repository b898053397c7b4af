#pragma once
// The temporary files that a run of the program leaves behind when it is killed mid-job, where
// each copy of the program keeps its own, and the lock by which copies running at the same time
// on the same data know of each other, so that one never removes another's files in use.
#include <chrono>
#include <cstddef>
#include <filesystem>

namespace fenra {

// The folder where the copies of the program working on the data folder `base_dir` keep their
// temporary files (OCR page images, the export's workbook): <base_dir>/instance/tmp. Only copies
// working on that data folder write there or sweep it, unlike the system's temporary folder that
// every copy on the machine shares. Only names it; whoever writes there makes it when missing.
std::filesystem::path private_temp_folder(const std::filesystem::path& base_dir);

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
  std::size_t removed = 0;  // files and folders
  std::uintmax_t bytes = 0;
};

// Where a killed run may have left temporary files. An empty path is not looked at.
struct LeftoverPlaces {
  // The upload folder: temp_import_*, temp_bank_* and temp_sample_* (imports and samples).
  std::filesystem::path upload_folder;
  // The private temporary folder: everything in it (OCR working folders, exports).
  std::filesystem::path private_temp;
  // The PDF storage folder, in its <YYYY>/<MM> folders: *.upload_tmp and *.ocr_tmp (intake),
  // .ocr_tmp_* (the editor's searchable copies) and .bank_archive_*.part (statement archive).
  std::filesystem::path storage;
  // The system's temporary folder, where earlier versions kept fenra-ocr-* and fenra-region-*
  // folders and fenra_export_*.xlsx files: only this user's, and only a day after their last
  // change, since copies of such a version may still be running.
  std::filesystem::path system_temp;
};

enum class OtherCopies { kNone, kRunning };

// Removes what killed runs left in `places`. With no other copy running on the same data every
// leftover goes. With one running, its files in use must stay: in the upload and storage folders
// only files not changed for ten minutes go (those are written in one go and renamed at once),
// and the private folder is left alone (a long recognition keeps its pages there for longer).
// Removes only regular files and, in the private and system folders, folders; never follows a
// symbolic link. Never throws; what cannot be removed stays.
SweepStats sweep_leftover_files(const LeftoverPlaces& places, OtherCopies others);

}  // namespace fenra
