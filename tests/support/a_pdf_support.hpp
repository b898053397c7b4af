#pragma once
// Helpers of the PDF-reading tests: fixture paths, a log catcher, child-process and temporary-file
// checks, and a writer of large image-only PDFs made at test time.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace fenra::testing {

std::filesystem::path pdf_fixture(const std::string& name);

// Catches every line of one module's logger, at every level, while it lives.
class LogCapture {
 public:
  explicit LogCapture(const std::string& module);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Whether a line of the level holds the text.
  bool has(spdlog::level::level_enum level, const std::string& text) const;
  std::string dump() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True when this process has no child that has ended without being waited for, nor any running.
bool no_children_left();

// Number of entries below a folder (recursively); 0 for a missing folder.
std::size_t entries_below(const std::filesystem::path& dir);

// A PDF file's bytes made of the given objects (numbered from 1, object 1 the catalog) with their
// cross-reference table and trailer.
std::string pdf_of_objects(const std::vector<std::string>& objects);

// An image-only PDF of `pages` small blank pages (one inch square), like a long scan.
void write_blank_scan_pdf(const std::filesystem::path& path, int pages);

// A fresh, empty folder under the system temporary directory, removed at the end of the test.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace fenra::testing
