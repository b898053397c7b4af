/*
 * Copies an imported bank statement into a year and month folder under the storage folder, and
 * finds the number that its recorded name and its copy's name can share. free_statement_name and
 * _archive_to_folder both build names with numbered_name and archive_file_name and the folder with
 * archive_month_folder, so they look at the same places. The first only looks and reserves
 * nothing; the number it returns fits the first_number of the second. A name is taken only when
 * _archive_to_folder creates the file exclusively.
 */
#include "app/services/bank/statement_archive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "app/models/bank_transaction.hpp"
#include "app/services/bank/bank_importer.hpp"
#include "app/services/temp_upload.hpp"
#include "app/util/log.hpp"

namespace fenra {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() {
  return logger("bank_importer");
}

// Pads the month so that folder names sort in calendar order: 3 gives "03", 12 stays "12".
std::string two_digits(int v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

// "bank_" before the statement's name, unless it begins so already (in any letter case).
std::string archive_file_name(const std::string& statement_name) {
  std::string name = upload_base_name(statement_name);
  // The size test comes first so that the five indexed characters exist. OR with 0x20 turns an
  // ASCII capital into its small letter: "BANK_may.csv" stays as it is, "may.csv" becomes
  // "bank_may.csv".
  const bool prefixed = name.size() >= 5 && (name[0] | 0x20) == 'b' && (name[1] | 0x20) == 'a' &&
                        (name[2] | 0x20) == 'n' && (name[3] | 0x20) == 'k' && name[4] == '_';
  return prefixed ? name : "bank_" + name;
}

// An absent or empty path is refused before the disk is asked. With the error code, a path that
// cannot be examined counts as unusable instead of throwing.
bool usable_folder(const std::optional<fs::path>& folder) {
  std::error_code ec;
  return folder && !folder->empty() && fs::is_directory(*folder, ec);
}

}  // namespace

std::string numbered_name(const std::string& name, int n) {
  if (n <= 1) {
    return name;
  }
  const std::size_t dot = name.rfind('.');
  // The number goes before the last extension: "may.csv" with 2 gives "may (2).csv". A dot in
  // first place starts no extension, so ".csv" gives ".csv (2)".
  const std::size_t cut = dot == std::string::npos || dot == 0 ? name.size() : dot;
  return name.substr(0, cut) + " (" + std::to_string(n) + ")" + name.substr(cut);
}

// Goes by the local day of the call, not by the dates in the statement, and creates nothing.
fs::path archive_month_folder(const fs::path& storage_folder) {
  const Date today = Date::today_local();
  return storage_folder / std::to_string(today.year()) / two_digits(today.month());
}

namespace bank_import {

std::pair<std::string, int> free_statement_name(Session& session, const std::string& statement_name,
                                                const std::optional<fs::path>& storage_folder) {
  const std::optional<fs::path> folder =
      usable_folder(storage_folder) ? std::optional<fs::path>(archive_month_folder(*storage_folder)) : std::nullopt;
  // Ends at the first number free in both places. If "may.csv" is recorded and "bank_may (2).csv"
  // is in the folder, the result is "may (3).csv" with 3.
  for (int n = 1;; ++n) {
    const std::string candidate = numbered_name(statement_name, n);
    if (bank_transactions::batch_exists(session, candidate)) {
      continue;
    }
    std::error_code ec;
    if (folder && fs::exists(*folder / archive_file_name(candidate), ec)) {
      continue;
    }
    return {candidate, n};
  }
}

// Nothing returned means that the path is a directory; whether it can be written to is not tested.
std::optional<std::string> unusable_storage(const fs::path& folder) {
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  if (!fs::exists(status)) {
    return "the storage folder \"" + folder.string() + "\" does not exist";
  }
  if (!fs::is_directory(status)) {
    return "the storage folder \"" + folder.string() + "\" is not a folder";
  }
  return std::nullopt;
}

}  // namespace bank_import

// Gives nothing when there is no usable storage folder; a copy that fails later throws instead.
std::optional<fs::path> _archive_to_folder(const fs::path& filepath, const std::string& statement_name,
                                           const std::optional<fs::path>& storage_folder, int first_number) {
  if (!usable_folder(storage_folder)) {
    return std::nullopt;
  }
  const fs::path folder = archive_month_folder(*storage_folder);
  fs::create_directories(folder);
  // Copied beside the target first, so that a reader of the archive never sees half a file.
  TempUpload partial = TempUpload::create(folder, ".bank_archive_", ".part");
  fs::copy_file(filepath, partial.path(), fs::copy_options::overwrite_existing);
  // Set after the copy, because writing the content would change the time again.
  fs::last_write_time(partial.path(), fs::last_write_time(filepath));
  // The upload was private to the program; the archived statement is an ordinary file of the user's.
  fs::permissions(partial.path(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const std::string name = upload_base_name(statement_name);
  // Starts at the number the caller passes, or 1 if that is lower, and tries up to first_number +
  // 999.
  for (int n = std::max(first_number, 1); n < first_number + 1000; ++n) {
    const fs::path target = folder / archive_file_name(numbered_name(name, n));
    // The name is taken exclusively before the copy moves onto it: a statement archived at the
    // same moment under the same name takes the next number instead of replacing this one.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Only a taken name leads to the next number; another error, such as a missing permission,
      // ends the attempt.
      if (errno == EEXIST) {
        continue;
      }
      throw fs::filesystem_error("cannot create the archive copy", target,
                                 std::error_code(errno, std::generic_category()));
    }
    ::close(fd);
    std::error_code ec;
    // Both paths lie in one folder, so the rename replaces the empty placeholder in a single step.
    fs::rename(partial.path(), target, ec);
    if (ec) {
      std::error_code ignored;
      // Frees the name again; the separate error code keeps the cause of the failed rename in ec.
      fs::remove(target, ignored);
      throw fs::filesystem_error("cannot move the archive copy into place", partial.path(), target, ec);
    }
    log()->info("Bank file archived to: {}", target.string());
    return target;
  }
  throw std::runtime_error("every archive name for \"" + name + "\" in " + folder.string() + " is taken");
}

}  // namespace fenra
