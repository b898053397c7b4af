#pragma once
// Builds small zip archives and XLSX workbooks at test time, for files that no writer program
// would produce: damaged, encrypted, bombs, huge sparse sheets.
#include <string>
#include <utility>
#include <vector>

#include "support/test_app.hpp"

namespace fenra::testing {

struct ZipEntry {
  std::string name;
  std::string content;
};

enum class ZipEncryption { none, aes256 };

// Writes the entries, deflated, to `path`. Throws std::runtime_error when libzip fails.
void write_zip(const std::string& path, const std::vector<ZipEntry>& entries,
               ZipEncryption encryption = ZipEncryption::none);

// The parts of a one-sheet workbook around the given sheet XML (the whole <worksheet> document),
// with optional shared strings and styles parts (whole documents too; empty leaves them out).
std::vector<ZipEntry> workbook_parts(std::string sheet_xml, std::string shared_strings_xml = {},
                                     std::string styles_xml = {}, bool date1904 = false);

// A <worksheet> document around the given <sheetData> content.
std::string sheet_with_rows(const std::string& rows_xml);

}  // namespace fenra::testing
