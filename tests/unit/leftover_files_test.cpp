// The start-up sweep of temporary files left by a killed run, and the lock that tells running
// copies of the program apart.
#include "app/util/leftover_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support/test_app.hpp"

namespace fenra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LeftoverFilesTest : public ::testing::Test {
 protected:
  LeftoverFilesTest() {
    fs::create_directories(uploads_);
    fs::create_directories(temp_);
  }

  void make(const fs::path& path, std::chrono::minutes age) {
    std::ofstream(path) << "partial workbook";
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  }

  std::set<std::string> left() const {
    std::set<std::string> out;
    for (const auto& folder : {uploads_, temp_}) {
      for (const auto& e : fs::directory_iterator(folder)) {
        out.insert(folder.filename().string() + "/" + e.path().filename().string());
      }
    }
    return out;
  }

  testing::TempDir dir_;
  fs::path uploads_ = dir_.path() / "uploads";
  fs::path temp_ = dir_.path() / "tmp";
};

TEST_F(LeftoverFilesTest, RemovesOnlyItsOwnOldEnoughFiles) {
  // The program's own names, old and fresh.
  for (const char* name : {"temp_import_0a1b2c3d4e5f6071.xlsx", "temp_bank_x1y2.csv", "temp_sample_z9.xls"}) {
    make(uploads_ / name, 30min);
  }
  make(uploads_ / "temp_import_fresh.xlsx", 1min);
  make(temp_ / "fenra_export_Ab3dE9.xlsx", 30min);
  make(temp_ / "fenra_export_fresh1.xlsx", 1min);
  // Names that are not the program's temporary files, whatever their age.
  for (const char* name : {"temp_import.xlsx", "my_temp_import_1.xlsx", "factura.pdf", "temp_sample"}) {
    make(uploads_ / name, 30min);
  }
  make(temp_ / "fenra_export_Ab3dE9.xlsx.bak", 30min);
  make(temp_ / "other_export_1.xlsx", 30min);
  fs::create_directories(uploads_ / "temp_import_folder");
  fs::last_write_time(uploads_ / "temp_import_folder", fs::file_time_type::clock::now() - 30min);
  fs::create_symlink(temp_ / "other_export_1.xlsx", temp_ / "fenra_export_link00.xlsx");

  const SweepStats swept = sweep_leftover_files(uploads_, temp_, 10min);
  EXPECT_EQ(swept.removed, 4u);
  EXPECT_EQ(swept.bytes, 4u * std::string("partial workbook").size());
  const std::set<std::string> kept_whatever_their_age = {
      "uploads/temp_import.xlsx", "uploads/my_temp_import_1.xlsx", "uploads/factura.pdf",
      "uploads/temp_sample",      "uploads/temp_import_folder",    "tmp/fenra_export_Ab3dE9.xlsx.bak",
      "tmp/other_export_1.xlsx",  "tmp/fenra_export_link00.xlsx",
  };
  std::set<std::string> expected = kept_whatever_their_age;
  expected.insert({"uploads/temp_import_fresh.xlsx", "tmp/fenra_export_fresh1.xlsx"});
  EXPECT_EQ(left(), expected);

  // Alone, the program knows every such file is a leftover, however young.
  EXPECT_EQ(sweep_leftover_files(uploads_, temp_, 0s).removed, 2u);
  EXPECT_EQ(left(), kept_whatever_their_age);
}

TEST_F(LeftoverFilesTest, MissingFoldersAreNoError) {
  EXPECT_EQ(sweep_leftover_files(dir_.path() / "none", dir_.path() / "neither", 0s).removed, 0u);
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

}  // namespace
}  // namespace fenra
