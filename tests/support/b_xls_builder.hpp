#pragma once
// Builds BIFF8 record streams and the compound file around them at test time, for workbooks that
// no writer program would produce: millions of tiny records, sheet positions that lead nowhere.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::testing {

// Little-endian fields as BIFF and the compound file write them.
std::string le16(std::uint16_t v);
std::string le32(std::uint32_t v);

// One record: type, length, data. Throws std::length_error for data longer than a record holds.
std::string biff_record(std::uint16_t type, std::string_view data);

// Common records of a BIFF8 workbook stream.
std::string biff_bof(std::uint16_t kind);  // 0x0005 workbook globals, 0x0010 worksheet
std::string biff_eof();
std::string biff_number(std::uint16_t row, std::uint16_t col, double value);
std::string biff_label_sst(std::uint16_t row, std::uint16_t col, std::uint32_t index);
// The shared strings, each of one-byte characters and shorter than a record, in a SST record
// and as many CONTINUE records as their bytes need.
std::string biff_sst(const std::vector<std::string>& strings);

// A compound file (version 3, 512-byte sectors) holding `stream` as "Workbook". Streams shorter
// than 4096 bytes are padded with zero bytes so that they live in regular sectors. Throws
// std::length_error past what one chain-table index reaches (about 7 MB).
std::string xls_file(std::string stream);

}  // namespace fenra::testing
