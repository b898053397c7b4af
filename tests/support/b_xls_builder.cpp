/*
 * Serialises BIFF records as byte strings and wraps a finished record stream in a compound file.
 * Callers concatenate the record helpers' results in stream order and pass the whole to the file
 * builder. That one lays out a header, the stream's sectors, the chain table and one directory
 * sector, in this order, and each sector number it writes is derived from that layout.
 */
#include "support/b_xls_builder.hpp"

#include <cstring>
#include <stdexcept>

namespace fenra::testing {

namespace {

// These stand in the chain table in place of a next-sector number: the end of a chain, a sector of
// the table itself, an unused sector. In directory entries kFree also means no sibling or child.
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFatSector = 0xFFFFFFFD;
constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::size_t kSector = 512;

// A directory entry of 128 bytes.
std::string dir_entry(std::u16string_view name, std::uint8_t type, std::uint32_t child, std::uint32_t start,
                      std::uint32_t size) {
  std::string e(128, '\0');
  // The name field is 64 bytes of UTF-16 with a terminator, so a name may have at most 31 units
  // before it runs into the length field.
  for (std::size_t i = 0; i < name.size(); ++i) {
    e.replace(2 * i, 2, le16(name[i]));
  }
  // The length is in bytes and includes the terminator: "Workbook" gives (8 + 1) * 2 = 18. An
  // unused entry has 0.
  e.replace(64, 2, le16(name.empty() ? 0 : static_cast<std::uint16_t>((name.size() + 1) * 2)));
  e[66] = static_cast<char>(type);
  e[67] = 1;  // black
  e.replace(68, 4, le32(kFree));
  e.replace(72, 4, le32(kFree));
  e.replace(76, 4, le32(child));
  e.replace(116, 4, le32(start));
  e.replace(120, 4, le32(size));
  return e;
}

}  // namespace

std::string le16(std::uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

std::string le32(std::uint32_t v) {
  return le16(static_cast<std::uint16_t>(v & 0xFFFF)) + le16(static_cast<std::uint16_t>(v >> 16));
}

std::string biff_record(std::uint16_t type, std::string_view data) {
  if (data.size() > 0xFFFF) {
    throw std::length_error("a record holds at most 65535 bytes");
  }
  return le16(type) + le16(static_cast<std::uint16_t>(data.size())) + std::string(data);
}

std::string biff_bof(std::uint16_t kind) {
  return biff_record(0x0809, le16(0x0600) + le16(kind) + std::string(12, '\0'));
}

std::string biff_eof() {
  return biff_record(0x000A, {});
}

std::string biff_number(std::uint16_t row, std::uint16_t col, double value) {
  std::string bits(8, '\0');
  // Copies the double in the host's byte order, which is the file's order on a little-endian
  // machine.
  std::memcpy(bits.data(), &value, 8);
  return biff_record(0x0203, le16(row) + le16(col) + le16(0) + bits);
}

std::string biff_label_sst(std::uint16_t row, std::uint16_t col, std::uint32_t index) {
  return biff_record(0x00FD, le16(row) + le16(col) + le16(0) + le32(index));
}

std::string biff_sst(const std::vector<std::string>& strings) {
  // Each part ends at a string's end, so that no string's characters need a repeated option byte.
  constexpr std::size_t kPart = 8224;
  std::string out;
  std::uint16_t type = 0x00FC;
  // The total and the distinct count are both the list's size, since duplicates are kept as
  // separate entries. That way an index in a label cell is simply the position in this list.
  std::string part =
      le32(static_cast<std::uint32_t>(strings.size())) + le32(static_cast<std::uint32_t>(strings.size()));
  for (const auto& s : strings) {
    std::string entry = le16(static_cast<std::uint16_t>(s.size())) + std::string(1, '\0') + s;
    // Strings of 97 characters make entries of 100 bytes. After the 8 bytes of counts, 82 fit
    // (8208), and the 83rd would reach 8308, so it opens a CONTINUE record.
    if (part.size() + entry.size() > kPart) {
      out += biff_record(type, part);
      type = 0x003C;
      part.clear();
    }
    part += entry;
  }
  return out + biff_record(type, part);
}

std::string xls_file(std::string stream) {
  if (stream.size() < 4096) {
    stream.resize(4096, '\0');
  }
  // Taken after the padding to 4096 but before the rounding to sectors, for the directory entry: a
  // stream of 5000 bytes fills 10 sectors (5120 bytes) yet is recorded as 5000.
  const std::size_t size = stream.size();
  stream.resize((size + kSector - 1) / kSector * kSector, '\0');
  const std::size_t data_sectors = stream.size() / kSector;
  std::size_t fat_sectors = 1;
  // A table sector holds 128 entries and must also cover the table's own sectors and the
  // directory. With 126 data sectors one is enough (128 entries); with 127 there are 129 to cover,
  // so a second is added.
  while (fat_sectors * (kSector / 4) < data_sectors + fat_sectors + 1) {
    ++fat_sectors;
  }
  if (fat_sectors > 109) {
    throw std::length_error("the stream needs more chain-table sectors than the header indexes");
  }
  // Sector numbers leave out the header, so the stream starts at sector 0.
  const auto dir_sector = static_cast<std::uint32_t>(data_sectors + fat_sectors);

  std::string fat;
  for (std::size_t i = 0; i < data_sectors; ++i) {
    fat += le32(i + 1 == data_sectors ? kEndOfChain : static_cast<std::uint32_t>(i + 1));
  }
  for (std::size_t i = 0; i < fat_sectors; ++i) {
    fat += le32(kFatSector);
  }
  fat += le32(kEndOfChain);  // the directory
  while (fat.size() < fat_sectors * kSector) {
    fat += le32(kFree);
  }

  std::string header(kSector, '\0');
  const unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(header.data(), signature, 8);
  header.replace(24, 2, le16(0x003E));
  header.replace(26, 2, le16(3));
  header.replace(28, 2, le16(0xFFFE));
  // Sizes are stored as powers of two: 2^9 is the 512 of kSector, so the two must change together.
  header.replace(30, 2, le16(9));
  header.replace(32, 2, le16(6));
  header.replace(44, 4, le32(static_cast<std::uint32_t>(fat_sectors)));
  header.replace(48, 4, le32(dir_sector));
  header.replace(56, 4, le32(4096));
  // There is no short-stream table and no further index sector, so both chains are empty. This is
  // why short streams are padded above.
  header.replace(60, 4, le32(kEndOfChain));
  header.replace(68, 4, le32(kEndOfChain));
  for (std::size_t i = 0; i < 109; ++i) {
    header.replace(76 + 4 * i, 4, le32(i < fat_sectors ? static_cast<std::uint32_t>(data_sectors + i) : kFree));
  }

  // Four entries of 128 bytes fill exactly one sector. The root's child 1 is the Workbook entry's
  // position here, and that entry's start 0 is the first data sector.
  std::string directory = dir_entry(u"Root Entry", 5, 1, kEndOfChain, 0) +
                          dir_entry(u"Workbook", 2, kFree, 0, static_cast<std::uint32_t>(size)) +
                          dir_entry(u"", 0, kFree, kFree, 0) + dir_entry(u"", 0, kFree, kFree, 0);
  return header + stream + fat + directory;
}

}  // namespace fenra::testing
