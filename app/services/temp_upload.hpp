#pragma once
// A temporary file of one upload's own in the upload folder, so that uploads running at the same
// moment never share a name. The name is <prefix><16 hex digits><extension>; the start-up sweep
// knows the prefixes and removes what a crash left behind.
#include <filesystem>
#include <string>
#include <string_view>

namespace fenra {

class TempUpload {
 public:
  // Creates the empty file exclusively (never opening one that exists), making the folder first
  // when it is missing. Throws std::runtime_error, with the reason in words, when it cannot.
  static TempUpload create(const std::filesystem::path& folder, std::string_view prefix, std::string_view extension);

  // Removes the file, whatever happened to it; never throws.
  ~TempUpload();
  TempUpload(TempUpload&& other) noexcept;
  TempUpload(const TempUpload&) = delete;
  TempUpload& operator=(const TempUpload&) = delete;
  TempUpload& operator=(TempUpload&&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempUpload(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The extension of an uploaded name, in lower case with its dot (".csv"), or empty text when the
// name has none or one that is no plain extension (letters and digits, ten at most), so that a
// browser's name can never carry a path or odd characters into a file name of ours.
std::string upload_extension(std::string_view filename);

// The last component of an uploaded name: the part after the last slash or backslash.
std::string upload_base_name(std::string_view filename);

}  // namespace fenra
