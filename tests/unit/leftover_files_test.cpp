// The start-up sweep of temporary files left by a killed run, and the lock that tells running
// copies of the program apart.
#include "app/util/leftover_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "app/db/database.hpp"
#include "app/models/app_setting.hpp"
#include "app/services/leftover_sweep.hpp"
#include "support/test_app.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One file or folder of the tree a killed run may leave, and whether a sweep removes it when the
// program runs alone and when another copy runs on the same data.
struct Entry {
  std::string path;  // below the test's folder; a trailing slash makes a folder (with a file in it)
  std::chrono::minutes age;
  bool gone_alone;
  bool gone_beside_another;
};

const std::vector<Entry>& tree() {
  static const std::vector<Entry> entries = {
      // The upload folder: the imports' own names, fresh and old, and names that are not theirs.
      {"uploads/temp_import_0a1b2c3d4e5f6071.xlsx", 1min, true, false},
      {"uploads/temp_bank_x1y2.csv", 30min, true, true},
      {"uploads/temp_sample_z9.xls", 30min, true, true},
      {"uploads/temp_import.xlsx", 30min, false, false},
      {"uploads/my_temp_import_1.xlsx", 30min, false, false},
      {"uploads/factura.pdf", 30min, false, false},
      {"uploads/temp_import_folder/", 30min, false, false},
      // The private temporary folder: all of it is a killed run's, unless a copy runs beside.
      {"private/fenra-ocr-a1b2c3/", 1min, true, false},
      {"private/fenra_export_Q1w2E3.xlsx", 30min, true, false},
      // The storage folder's month folders: intake's, the editor's and the archive's partial files.
      {"storage/2024/05/41_a.pdf.upload_tmp", 1min, true, false},
      {"storage/2024/05/42_b.pdf.ocr_tmp", 30min, true, true},
      {"storage/2024/05/.ocr_tmp_Ab12Cd", 1min, true, false},
      {"storage/2025/01/.bank_archive_00ff.part", 30min, true, true},
      {"storage/2024/05/41_a.pdf", 30min, false, false},
      {"storage/2024/05/bank_statement.csv", 30min, false, false},
      {"storage/2024/05/.bank_archive_00ff", 30min, false, false},
      {"storage/2024/05/42_b.pdf.ocr_tmp.txt", 30min, false, false},
      {"storage/2024/43_c.pdf.upload_tmp", 30min, false, false},         // not in a month folder
      {"storage/2024/05/old/44_d.pdf.upload_tmp", 30min, false, false},  // below one
      // The shared temporary folder: an earlier version's, only once surely no copy of it uses them.
      {"system/fenra-ocr-old123/", 48 * 60min, true, true},
      {"system/fenra_export_old123.xlsx", 48 * 60min, true, true},
      {"system/fenra-region-new456/", 60min, false, false},
      {"system/fenra_export_new456.xlsx", 60min, false, false},
      {"system/fenra-other-old/", 48 * 60min, false, false},
      {"system/fenra_export_old123.xlsx.bak", 48 * 60min, false, false},
  };
  return entries;
}

class LeftoverFilesTest : public ::testing::Test {
 protected:
  void plant() {
    for (const Entry& e : tree()) {
      fs::path path = dir_.path() / e.path;
      const bool folder = e.path.back() == '/';
      if (folder) path = path.parent_path();
      fs::create_directories(folder ? path : path.parent_path());
      std::ofstream(folder ? path / "page-1.pgm" : path) << "partial work";
      fs::last_write_time(path, fs::file_time_type::clock::now() - e.age);
    }
    // A link under a leftover's name is not followed, nor removed.
    fs::create_symlink(dir_.path() / "uploads" / "factura.pdf", dir_.path() / "storage/2024/05/45_e.pdf.upload_tmp");
  }

  LeftoverPlaces places() const {
    return {dir_.path() / "uploads", dir_.path() / "private", dir_.path() / "storage", dir_.path() / "system"};
  }

  void expect_swept(bool alone) const {
    for (const Entry& e : tree()) {
      SCOPED_TRACE(e.path);
      const bool gone = alone ? e.gone_alone : e.gone_beside_another;
      EXPECT_EQ(fs::exists(dir_.path() / e.path), !gone);
    }
    EXPECT_TRUE(fs::is_symlink(dir_.path() / "storage/2024/05/45_e.pdf.upload_tmp"));
  }

  testing::TempDir dir_;
};

TEST_F(LeftoverFilesTest, AloneEveryLeftoverGoesAndNothingElse) {
  plant();
  const SweepStats swept = sweep_leftover_files(places(), OtherCopies::kNone);
  expect_swept(true);
  const auto gone = std::count_if(tree().begin(), tree().end(), [](const Entry& e) { return e.gone_alone; });
  EXPECT_EQ(swept.removed, static_cast<std::size_t>(gone));
  EXPECT_EQ(swept.bytes, swept.removed * std::string("partial work").size());
}

TEST_F(LeftoverFilesTest, BesideARunningCopyOnlyWhatIsSurelyNotInUseGoes) {
  plant();
  sweep_leftover_files(places(), OtherCopies::kRunning);
  expect_swept(false);
}

TEST_F(LeftoverFilesTest, MissingFoldersAreNoError) {
  const fs::path none = dir_.path() / "none";
  EXPECT_EQ(sweep_leftover_files({none / "a", none / "b", none / "c", none / "d"}, OtherCopies::kNone).removed, 0u);
  EXPECT_EQ(sweep_leftover_files({}, OtherCopies::kNone).removed, 0u);
}

TEST_F(LeftoverFilesTest, RunningCopiesSeeEachOther) {
  const fs::path lock = dir_.path() / "running.lock";
  auto first = std::make_unique<RunningCopyLock>(lock);
  EXPECT_TRUE(first->alone());
  {
    const RunningCopyLock second(lock);
    EXPECT_FALSE(second.alone());
    first.reset();
    const RunningCopyLock third(lock);
    EXPECT_FALSE(third.alone());  // the second still runs
  }
  EXPECT_TRUE(RunningCopyLock(lock).alone());
  EXPECT_FALSE(RunningCopyLock(dir_.path() / "no" / "such" / "folder.lock").alone());
}

// At start-up the storage folder comes from the settings store, and the lock taken decides how
// much goes: a copy started while another runs on the same data leaves that one's files alone.
TEST_F(LeftoverFilesTest, StartUpSweepFindsTheStorageFolderInTheSettings) {
  const fs::path base = dir_.path() / "data";
  const fs::path storage = dir_.path() / "Facturas";
  const fs::path month = storage / "2024" / "05";
  const fs::path uploads = base / "uploads" / "invoices";
  fs::create_directories(base / "instance");
  fs::create_directories(month);
  fs::create_directories(uploads);
  Database db(base / "instance" / "fenra.db");

  // A database without tables yet: nothing is known of a storage folder, and nothing fails.
  EXPECT_TRUE(sweep_leftovers_at_start_up(db, base, uploads)->alone());

  db.create_all();
  {
    Session s = db.session(SessionIntent::kWrite);
    AppSetting::set(s, "pdf_storage_folder", storage.string());
  }
  auto plant = [&] {
    for (const fs::path& p : {month / "41_a.pdf.upload_tmp", month / ".bank_archive_1.part",
                              uploads / "temp_bank_1.csv", private_temp_folder(base) / "fenra-ocr-1" / "page-1.pgm"}) {
      fs::create_directories(p.parent_path());
      std::ofstream(p) << "partial";
    }
  };
  auto left = [&] {
    return fs::exists(month / "41_a.pdf.upload_tmp") + fs::exists(month / ".bank_archive_1.part") +
           fs::exists(uploads / "temp_bank_1.csv") + fs::exists(private_temp_folder(base) / "fenra-ocr-1");
  };
  plant();
  const auto first = sweep_leftovers_at_start_up(db, base, uploads);
  EXPECT_TRUE(first->alone());
  EXPECT_EQ(left(), 0);

  plant();
  const auto second = sweep_leftovers_at_start_up(db, base, uploads);
  EXPECT_FALSE(second->alone());
  EXPECT_EQ(left(), 4);  // all fresh: the first copy may be writing them
}

}  // namespace
}  // namespace fenra
