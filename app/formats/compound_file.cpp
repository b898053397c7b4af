/*
 * Checks a compound file held in memory and copies named streams out of it. open() does the
 * structural work once, in a fixed order: header, chain table, directory, then the table and
 * container of the small streams, as each step reads through what the earlier ones filled. chain()
 * turns a start sector into a list of checked indices and sector() maps one index to its bytes.
 * read_stream() then works on the finished object alone, choosing the small or the regular table
 * by the stream's size.
 */
#include "app/formats/compound_file.hpp"

#include <cstring>
#include <deque>

namespace fenra::cfb {

namespace {

// Chain values from here up are markers, not sector numbers, so chain() takes them as the end of a
// chain.
constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFA;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

// Little-endian. The caller makes sure that at + 1 lies inside b; the unsigned char casts keep a
// byte such as 0xE1 from being sign-extended.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

char16_t fold(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool same_name(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The header fills the first sector-sized block, so sector 0 starts at byte 512, or at 4096 with
// large sectors. The index must be below sector_count_, and the view lasts only while bytes_ stays
// unchanged.
std::string_view CompoundFile::sector(std::uint32_t index) const {
  return std::string_view(bytes_).substr((static_cast<std::size_t>(index) + 1) * std::size_t{sector_size_}, sector_size_);
}

// Follows a chain through `table`; false when it leaves the table or loops.
bool CompoundFile::chain(std::uint32_t start, const std::vector<std::uint32_t>& table, std::size_t limit,
                         std::vector<std::uint32_t>& out) const {
  out.clear();
  std::uint32_t at = start;
  while (at < kMaxRegularSector) {
    // A chain without repeats cannot hold more entries than the table, so reaching that count
    // proves a loop. limit is tested apart because the table may describe more sectors than the
    // file has.
    if (at >= table.size() || at >= limit || out.size() >= table.size()) {
      return false;
    }
    out.push_back(at);
    at = table[at];
  }
  // A start that is itself a marker ends here at once, with true and an empty list. open() refuses
  // that for the directory, while an empty stream relies on it.
  return true;
}

std::optional<CompoundFile> CompoundFile::open(std::string bytes, std::string& error) {
  if (bytes.size() < 512 || std::memcmp(bytes.data(), kSignature, 8) != 0) {
    error = "it is not a compound file";
    return std::nullopt;
  }
  CompoundFile f;
  const std::uint16_t shift = u16(bytes, 30);
  const std::uint16_t mini_shift = u16(bytes, 32);
  if ((shift != 9 && shift != 12) || mini_shift != 6) {
    error = "its header names an impossible sector size";
    return std::nullopt;
  }
  f.sector_size_ = 1u << shift;
  f.mini_sector_size_ = 1u << mini_shift;
  f.mini_cutoff_ = u32(bytes, 56);
  // A last sector cut short by the writer reads as if padded with zeros.
  const std::size_t body = bytes.size() > f.sector_size_ ? bytes.size() - f.sector_size_ : 0;
  // Rounds up: 1512 bytes with 512-byte sectors leave a body of 1000, hence 2 sectors, and the
  // resize pads the file to 1536. From then on sector() yields a full sector for each index below
  // the count, which the u32 reads depend on.
  f.sector_count_ = static_cast<std::uint32_t>((body + f.sector_size_ - 1) / f.sector_size_);
  bytes.resize((static_cast<std::size_t>(f.sector_count_) + 1) * f.sector_size_, '\0');
  f.bytes_ = std::move(bytes);
  const std::string_view b = f.bytes_;

  const std::uint32_t fat_sectors = u32(b, 44);
  const std::uint32_t per_sector = f.sector_size_ / 4;
  // Bounds the loops and the reserve below by the real file size instead of a number from the
  // header.
  if (fat_sectors > f.sector_count_) {
    error = "its chain table is larger than the file";
    return std::nullopt;
  }
  std::vector<std::uint32_t> fat_index;
  for (std::uint32_t i = 0; i < 109 && fat_index.size() < fat_sectors; ++i) {
    fat_index.push_back(u32(b, 76 + 4 * i));
  }
  std::uint32_t difat = u32(b, 68);
  std::uint32_t difat_seen = 0;
  while (fat_index.size() < fat_sectors && difat < kMaxRegularSector) {
    if (difat >= f.sector_count_ || ++difat_seen > f.sector_count_) {
      error = "its chain table index is damaged";
      return std::nullopt;
    }
    const std::string_view s = f.sector(difat);
    // The last slot of an index sector links to the next one, so a 512-byte sector has 127 usable
    // entries out of 128.
    for (std::uint32_t i = 0; i + 1 < per_sector && fat_index.size() < fat_sectors; ++i) {
      fat_index.push_back(u32(s, std::size_t{4} * i));
    }
    difat = u32(s, std::size_t{4} * (per_sector - 1));
  }
  if (fat_index.size() < fat_sectors) {
    error = "its chain table index is cut short";
    return std::nullopt;
  }
  f.fat_.reserve(static_cast<std::size_t>(fat_sectors) * per_sector);
  for (std::uint32_t index : fat_index) {
    if (index >= f.sector_count_) {
      error = "its chain table lies outside the file";
      return std::nullopt;
    }
    const std::string_view s = f.sector(index);
    for (std::uint32_t i = 0; i < per_sector; ++i) {
      f.fat_.push_back(u32(s, std::size_t{4} * i));
    }
  }

  std::vector<std::uint32_t> sectors;
  if (!f.chain(u32(b, 48), f.fat_, f.sector_count_, sectors) || sectors.empty()) {
    error = "its directory is damaged";
    return std::nullopt;
  }
  const bool version4 = shift == 12;
  for (std::uint32_t index : sectors) {
    const std::string_view s = f.sector(index);
    for (std::size_t at = 0; at + 128 <= s.size(); at += 128) {
      const std::string_view raw = s.substr(at, 128);
      Entry e;
      e.type = static_cast<std::uint8_t>(raw[66]);
      const std::uint16_t name_bytes = u16(raw, 64);
      for (std::size_t k = 0; k + 1 < name_bytes && k + 1 < 64; k += 2) {
        const char16_t c = u16(raw, k);
        if (c == 0) {
          break;
        }
        e.name.push_back(c);
      }
      e.left = u32(raw, 68);
      e.right = u32(raw, 72);
      e.child = u32(raw, 76);
      e.start = u32(raw, 116);
      // The upper half of the size is read only with 4096-byte sectors.
      e.size = version4 ? (static_cast<std::uint64_t>(u32(raw, 124)) << 32 | u32(raw, 120)) : u32(raw, 120);
      f.entries_.push_back(std::move(e));
    }
  }
  if (f.entries_.empty() || f.entries_[0].type != 5) {
    error = "its directory has no root";
    return std::nullopt;
  }

  const std::uint32_t mini_fat_start = u32(b, 60);
  if (mini_fat_start < kMaxRegularSector) {
    if (!f.chain(mini_fat_start, f.fat_, f.sector_count_, sectors)) {
      error = "its small-stream table is damaged";
      return std::nullopt;
    }
    for (std::uint32_t index : sectors) {
      const std::string_view s = f.sector(index);
      for (std::uint32_t i = 0; i < per_sector; ++i) {
        f.mini_fat_.push_back(u32(s, std::size_t{4} * i));
      }
    }
  }
  const Entry& root = f.entries_[0];
  // The root entry's start and size describe the container that the small streams share. It is
  // copied out in one piece so that read_stream() can reach a small sector by its offset.
  if (root.size > 0 && root.start < kMaxRegularSector) {
    if (!f.chain(root.start, f.fat_, f.sector_count_, sectors) ||
        static_cast<std::uint64_t>(sectors.size()) * f.sector_size_ < root.size) {
      error = "its small-stream container is damaged";
      return std::nullopt;
    }
    f.mini_stream_.reserve(sectors.size() * f.sector_size_);
    for (std::uint32_t index : sectors) {
      f.mini_stream_.append(f.sector(index));
    }
  }
  return f;
}

// Scans the flat entry list, so a stream in a nested storage counts too, whereas read_stream()
// visits the root's direct children only.
bool CompoundFile::has_stream(std::u16string_view name) const {
  for (const Entry& e : entries_) {
    if (e.type == 2 && same_name(e.name, name)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> CompoundFile::read_stream(std::u16string_view name, std::uint64_t max_bytes,
                                                     std::string& error) const {
  // The children of a storage form a tree through left and right; walk the root's first.
  const Entry* found = nullptr;
  std::vector<bool> seen(entries_.size(), false);
  std::deque<std::uint32_t> pending;
  if (entries_[0].child < entries_.size()) {
    pending.push_back(entries_[0].child);
  }
  while (!pending.empty() && found == nullptr) {
    const std::uint32_t at = pending.front();
    pending.pop_front();
    if (at >= entries_.size() || seen[at]) {
      continue;
    }
    seen[at] = true;
    const Entry& e = entries_[at];
    if (e.type == 2 && same_name(e.name, name)) {
      found = &e;
      break;
    }
    for (std::uint32_t next : {e.left, e.right}) {
      if (next != kNoStream && next < entries_.size()) {
        pending.push_back(next);
      }
    }
  }
  // error stays untouched here, so a caller that cleared it beforehand can tell a missing stream
  // from a damaged one.
  if (found == nullptr) {
    return std::nullopt;
  }
  if (found->size > max_bytes) {
    error = "a stream is larger than the size limit";
    return std::nullopt;
  }
  const auto size = static_cast<std::size_t>(found->size);
  std::string out;
  std::vector<std::uint32_t> sectors;
  if (found->size < mini_cutoff_) {
    // A container of 512 bytes holds 8 small sectors of 64, so chain() accepts the indices 0 to 7.
    const std::size_t mini_count = mini_stream_.size() / mini_sector_size_;
    if (!chain(found->start, mini_fat_, mini_count, sectors) || sectors.size() * mini_sector_size_ < size) {
      error = "a small stream's chain is damaged";
      return std::nullopt;
    }
    out.reserve(sectors.size() * mini_sector_size_);
    for (std::uint32_t index : sectors) {
      out.append(mini_stream_, static_cast<std::size_t>(index) * mini_sector_size_, mini_sector_size_);
    }
  } else {
    if (!chain(found->start, fat_, sector_count_, sectors) ||
        static_cast<std::uint64_t>(sectors.size()) * sector_size_ < size) {
      error = "a stream's chain is damaged";
      return std::nullopt;
    }
    out.reserve(sectors.size() * sector_size_);
    for (std::uint32_t index : sectors) {
      out.append(sector(index));
    }
  }
  // Cuts the padding of the last sector: a 100-byte stream takes two small sectors, 128 bytes, of
  // which 100 remain.
  out.resize(size);
  return out;
}

}  // namespace fenra::cfb
