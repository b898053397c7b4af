#pragma once
// The start-up sweep: what runs that were killed mid-job left on the data folder, the upload
// folder and the PDF storage folder goes before this run begins to serve.
#include <filesystem>
#include <memory>

#include "app/util/leftover_files.hpp"

namespace fenra {

class Database;

// Takes this copy's place among the copies running on the data folder `base_dir` (a lock in its
// instance folder) and removes the leftovers of killed runs: those of the upload folder, of the
// private temporary folder of `base_dir` and of the storage folder named by the settings store,
// all of them when no other copy runs on the same data and only those surely not in use when one
// does (see sweep_leftover_files), and an earlier version's in the system's temporary folder.
// A database without its tables yet has no storage folder. Keep the lock for the program's whole
// life: while it is held, copies started later know this one runs. Never throws.
std::unique_ptr<RunningCopyLock> sweep_leftovers_at_start_up(Database& db, const std::filesystem::path& base_dir,
                                                             const std::filesystem::path& upload_folder);

}  // namespace fenra
