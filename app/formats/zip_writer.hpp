#pragma once
// Writing a zip archive front to back, for workbooks: small parts deflated whole, and one large
// part streamed. The streamed part is deflated on a thread of its own while the caller goes on
// producing it, so making the content and compressing it overlap; memory stays at a few chunks
// whatever the part's size.
//
// The streamed part may start with a head that is only known once the rest is written (a
// worksheet's column widths come before its rows): its size is reserved when the part begins,
// and it is written into that place, uncompressed, when the part ends. Archives stay below
// 4 GiB (no zip64); beyond that writing fails.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fenra {

class ZipWriter {
 public:
  // Creates (or truncates) the file. Throws std::runtime_error when it cannot.
  explicit ZipWriter(const std::string& path);
  // An archive not finished is left incomplete on disk; the caller removes it.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // One whole part, deflated. Not while a streamed part is open.
  void add(const std::string& name, std::string_view content);

  // Opens the streamed part, keeping `head_bytes` (at most 65,535) for its head.
  void begin_stream(const std::string& name, std::size_t head_bytes);
  // Appends to the streamed part. Throws std::runtime_error once writing the file has failed.
  void write(std::string_view data);
  // Closes the streamed part: `head` (exactly the reserved size) goes before everything
  // written, `tail` (at most 65,535 bytes) after it.
  void end_stream(std::string_view head, std::string_view tail);

  // Writes the directory and closes the file. Throws std::runtime_error on failure.
  void finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };
  class Deflater;

  void write_local_header(const Entry& entry);
  void put(const void* data, std::size_t size);
  std::uint64_t position() const;

  std::string path_;
  std::FILE* file_ = nullptr;
  std::vector<Entry> entries_;
  std::uint16_t dos_time_ = 0;
  std::uint16_t dos_date_ = 0;
  // The streamed part while it is open.
  std::unique_ptr<Deflater> deflater_;
  std::string pending_;
  std::uint64_t head_at_ = 0;
  std::size_t head_bytes_ = 0;
};

}  // namespace fenra
