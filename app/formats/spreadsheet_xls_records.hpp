#pragma once
// The record stream of an XLS workbook (BIFF5 and BIFF8): record types, little-endian fields, and
// records read with the CONTINUE records that carry their data on. Part of the XLS reader, not of
// the spreadsheet interface. Every length comes from the file and is checked before use.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "app/formats/encoding.hpp"

namespace fenra::sheet_internal {

enum : std::uint16_t {
  kFormula = 0x0006,
  kEof = 0x000A,
  kDateMode = 0x0022,
  kFilePass = 0x002F,
  kContinue = 0x003C,
  kCodePage = 0x0042,
  kBoundSheet = 0x0085,
  kMulRk = 0x00BD,
  kMulBlank = 0x00BE,
  kRString = 0x00D6,
  kXf = 0x00E0,
  kInterfaceHdr = 0x00E1,
  kSst = 0x00FC,
  kLabelSst = 0x00FD,
  kRrdHead = 0x0138,
  kUsrExcl = 0x0194,
  kFileLock = 0x0195,
  kRrdInfo = 0x0196,
  kBlank = 0x0201,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRk = 0x027E,
  kFormat = 0x041E,
  kBof = 0x0809,
};

inline std::uint16_t get16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
inline std::uint32_t get32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(get16(b, at)) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}
inline double get_double(std::string_view b, std::size_t at) {
  std::uint64_t bits = static_cast<std::uint64_t>(get32(b, at)) | static_cast<std::uint64_t>(get32(b, at + 4)) << 32;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The data of a CONTINUE record standing whole at `pos`, if one does.
inline std::optional<std::string_view> continue_at(std::string_view stream, std::size_t pos) {
  if (pos + 4 > stream.size() || get16(stream, pos) != kContinue) {
    return std::nullopt;
  }
  const std::size_t len = get16(stream, pos + 2);
  if (pos + 4 + len > stream.size()) {
    return std::nullopt;
  }
  return stream.substr(pos + 4, len);
}

// One record; the CONTINUE records that carry its data on are walked in the stream when read,
// never gathered, so a run of millions of empty ones costs no memory.
struct Record {
  std::uint16_t type = 0;
  std::size_t offset = 0;  // of the header in the stream
  std::string_view stream;
  std::string_view own;       // the record's own data
  std::size_t continued = 0;  // bytes of data in its CONTINUE records
  std::string_view data() const { return own; }
  std::size_t size() const { return own.size() + continued; }
};

class RecordReader {
 public:
  explicit RecordReader(std::string_view stream) : s_(stream) {}
  void seek(std::size_t pos) { pos_ = pos; }
  bool at_end() const { return pos_ + 4 > s_.size(); }
  // False at the end of the stream; sets `broken` when a record runs past it.
  bool next(Record& r) {
    if (at_end()) {
      return false;
    }
    r.offset = pos_;
    r.type = get16(s_, pos_);
    r.stream = s_;
    if (!one(r.own)) {
      return false;
    }
    r.continued = 0;
    while (pos_ + 4 <= s_.size() && get16(s_, pos_) == kContinue) {
      std::string_view part;
      if (!one(part)) {
        return false;
      }
      r.continued += part.size();
    }
    return true;
  }
  bool broken = false;

 private:
  bool one(std::string_view& data) {
    const std::size_t len = get16(s_, pos_ + 2);
    if (pos_ + 4 + len > s_.size()) {
      broken = true;
      return false;
    }
    data = s_.substr(pos_ + 4, len);
    pos_ += 4 + len;
    return true;
  }
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Reads across a record and its CONTINUE records as one sequence of bytes, except inside the
// characters of a string, where each new part starts with a fresh option byte.
class Cursor {
 public:
  explicit Cursor(const Record& r)
      : stream_(r.stream),
        part_(r.own),
        next_(static_cast<std::size_t>(r.own.data() - r.stream.data()) + r.own.size()) {}
  bool ok() const { return ok_; }
  std::uint8_t u8() {
    if (!ensure()) {
      return 0;
    }
    return static_cast<std::uint8_t>(part_[at_++]);
  }
  std::uint16_t u16() {
    const std::uint16_t lo = u8();
    return static_cast<std::uint16_t>(lo | u8() << 8);
  }
  std::uint32_t u32() {
    const std::uint32_t lo = u16();
    return lo | static_cast<std::uint32_t>(u16()) << 16;
  }
  void skip(std::size_t n) {
    while (n > 0 && ensure()) {
      const std::size_t take = std::min(n, part_.size() - at_);
      at_ += take;
      n -= take;
    }
    if (n > 0) {
      ok_ = false;
    }
  }
  // `count` characters, compressed (one byte, Latin-1) or not (UTF-16LE) as the flag says.
  void chars(std::size_t count, bool high_byte, std::string& out) {
    while (count > 0) {
      if (at_ == part_.size()) {
        if (!advance()) {
          ok_ = false;
          return;
        }
        high_byte = (u8() & 1) != 0;  // the option byte that a split string repeats
        if (!ok_) {
          return;
        }
        continue;
      }
      const std::size_t width = high_byte ? 2 : 1;
      const std::size_t available = (part_.size() - at_) / width;
      if (available == 0) {
        ok_ = false;
        return;
      }
      const std::size_t take = std::min(count, available);
      const std::string_view bytes = part_.substr(at_, take * width);
      if (high_byte) {
        append_utf16le(out, bytes);
      } else {
        append_latin1(out, bytes);
      }
      at_ += take * width;
      count -= take;
    }
  }

 private:
  // To the next CONTINUE part; false when the record has no more.
  bool advance() {
    const auto part = continue_at(stream_, next_);
    if (!part) {
      return false;
    }
    part_ = *part;
    at_ = 0;
    next_ = static_cast<std::size_t>(part->data() - stream_.data()) + part->size();
    return true;
  }
  bool ensure() {
    while (at_ == part_.size() && advance()) {
    }
    if (at_ >= part_.size()) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::string_view stream_;
  std::string_view part_;
  std::size_t next_;  // where the header of the next CONTINUE record would stand
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace fenra::sheet_internal
