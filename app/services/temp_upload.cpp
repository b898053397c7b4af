/*
 * Gives an upload a temporary file with a random name and removes it when its owner goes away, and
 * reduces browser-sent names to a base name or a plain extension. A TempUpload owns the path it
 * holds: moving hands the path over, and an empty path means there is nothing to remove.
 */
#include "app/services/temp_upload.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace fenra {

TempUpload TempUpload::create(const std::filesystem::path& folder, std::string_view prefix,
                              std::string_view extension) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    throw std::runtime_error("cannot create the upload folder " + folder.string() + ": " + ec.message());
  }
  std::random_device random;
  int last_error = 0;
  // A name already taken is worth another draw, 16 at most; a different error ends the loop at
  // once, and the message carries the last errno.
  for (int attempt = 0; attempt < 16; ++attempt) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08x%08x", random(), random());
    std::filesystem::path path = folder / (std::string(prefix) + hex + std::string(extension));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return TempUpload(std::move(path));
    }
    last_error = errno;
    if (last_error != EEXIST) {
      break;
    }
  }
  throw std::runtime_error("cannot create a temporary file in " + folder.string() + ": " + std::strerror(last_error));
}

TempUpload::~TempUpload() {
  if (!path_.empty()) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

TempUpload::TempUpload(TempUpload&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from path has unspecified content, so it is cleared; otherwise the old object's
  // destructor could delete the file.
  other.path_.clear();
}

std::string upload_base_name(std::string_view filename) {
  const std::size_t cut = filename.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? filename : filename.substr(cut + 1));
}

std::string upload_extension(std::string_view filename) {
  const std::string base = upload_base_name(filename);
  const std::size_t dot = base.rfind('.');
  // The last dot counts: "a.tar.GZ" gives ".gz", while "report." gives nothing.
  if (dot == std::string::npos || dot + 1 == base.size() || base.size() - dot - 1 > 10) {
    return {};
  }
  std::string out = ".";
  for (std::size_t i = dot + 1; i < base.size(); ++i) {
    char c = base[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return {};
    }
    out += c;
  }
  return out;
}

}  // namespace fenra
