/*
 * Takes the running lock, gathers the folders to look through and hands them to
 * sweep_leftover_files. The lock comes first because its alone() decides how much the sweep may
 * remove. The caller gets the lock at the end and has to keep it.
 */
#include "app/services/leftover_sweep.hpp"

#include <exception>
#include <string>
#include <system_error>

#include "app/db/database.hpp"
#include "app/services/settings_service.hpp"
#include "app/util/log.hpp"

namespace fenra {

namespace fs = std::filesystem;

std::unique_ptr<RunningCopyLock> sweep_leftovers_at_start_up(Database& db, const fs::path& base_dir,
                                                             const fs::path& upload_folder) {
  auto running = std::make_unique<RunningCopyLock>(base_dir / "instance" / "running.lock");
  LeftoverPlaces places;
  places.upload_folder = upload_folder;
  places.private_temp = private_temp_folder(base_dir);
  try {
    Session s = db.session(SessionIntent::kRead);
    places.storage = read_setting(s, "pdf_storage_folder").value_or("");
  } catch (const std::exception& e) {
    // A new database has no settings table before its tables are made; nothing is stored yet.
    logger("app")->debug("No storage folder to sweep: {}", e.what());
  }
  // With the error code, a system without a temporary folder yields an empty path here instead of
  // an exception.
  std::error_code ec;
  places.system_temp = fs::temp_directory_path(ec);
  sweep_leftover_files(places, running->alone() ? OtherCopies::kNone : OtherCopies::kRunning);
  return running;
}

}  // namespace fenra
