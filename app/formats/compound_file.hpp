#pragma once
// The compound file (the container of XLS workbooks and of password-protected XLSX packages):
// a small file system of sectors, a chain table and a directory of named streams. Only reading.
// Every index and chain is checked against the file, so a damaged or crafted file gives an error,
// never a read outside the bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::cfb {

class CompoundFile {
 public:
  // Reads the structure of `bytes` (the whole file, which the object keeps a copy of). Gives an
  // error text when the header, the chain table or the directory is damaged.
  static std::optional<CompoundFile> open(std::string bytes, std::string& error);

  // Whether a stream of that name exists anywhere in the directory (names compare without case).
  bool has_stream(std::u16string_view name) const;
  // The content of the first stream with that name, found breadth-first from the root storage.
  // Nothing when there is none; an error text when its chain is damaged or it is larger than
  // `max_bytes`.
  std::optional<std::string> read_stream(std::u16string_view name, std::uint64_t max_bytes, std::string& error) const;

 private:
  struct Entry {
    std::u16string name;
    std::uint8_t type = 0;  // 1 storage, 2 stream, 5 root
    std::uint32_t left = 0, right = 0, child = 0;
    std::uint32_t start = 0;
    std::uint64_t size = 0;
  };
  bool chain(std::uint32_t start, const std::vector<std::uint32_t>& table, std::size_t limit,
             std::vector<std::uint32_t>& out) const;
  std::string_view sector(std::uint32_t index) const;

  std::string bytes_;
  std::uint32_t sector_size_ = 512;
  std::uint32_t mini_sector_size_ = 64;
  std::uint32_t mini_cutoff_ = 4096;
  std::uint32_t sector_count_ = 0;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  std::vector<Entry> entries_;
  std::string mini_stream_;
};

}  // namespace fenra::cfb
