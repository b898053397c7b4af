#pragma once
// One file of a multipart upload as the services see it: the name the browser sent and a way to
// store its bytes. Routes make it from the request; services never see HTTP types.
#include <filesystem>
#include <string>
#include <string_view>

namespace fenra {

struct UploadedFile {
  std::string filename;      // as the browser sent it; may hold a path, "..", or nothing usable
  std::string_view content;  // the bytes; the request outlives every use

  // Writes the bytes to `path`, replacing a file there. Throws std::runtime_error (with the
  // reason in words) when the file cannot be written.
  void save(const std::filesystem::path& path) const;
};

}  // namespace fenra
