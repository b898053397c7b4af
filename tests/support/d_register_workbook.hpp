#pragma once
// Register workbooks made at test time, and an independent reading of a workbook's cells and
// styles through openpyxl (Debian's python3-openpyxl under /usr/bin/python3).
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "app/models/date.hpp"

namespace fenra::testing {

// One cell to write: empty, text, number or date.
using WorkbookValue = std::variant<std::monostate, std::string, double, Date>;
using WorkbookRow = std::vector<WorkbookValue>;

// Writes a one-sheet workbook with these rows from row 1 on (libxlsxwriter, shared strings,
// dates with a date format). Throws std::runtime_error when it cannot.
void write_workbook(const std::string& path, const std::vector<WorkbookRow>& rows);

// The register's seventeen headings as a row.
WorkbookRow register_heading_row();

// A data row of the register: a value per heading, looked up by heading; the rest empty.
WorkbookRow register_row(const std::vector<std::pair<std::string, WorkbookValue>>& values);

// The first sheet of `path` as openpyxl sees it: {"title", "sheets", "row1_height",
// "widths": {"A": …}, "rows": [[{"value", "type", "bold", "font_color", "fill_type", "fill_color",
// "halign", "wrap", "number_format"} …] …]}. Throws std::runtime_error (with the reason) when
// /usr/bin/python3 or openpyxl is missing: a test that needs it must fail, not skip.
nlohmann::json read_with_openpyxl(const std::string& path);

}  // namespace fenra::testing
