/*
 * Writes register workbooks with libxlsxwriter and reads workbooks back through a Python script,
 * so that the check does not depend on the library that wrote them. Heading and data rows are both
 * built from the importer's column list, so they follow its order. The rows then go to the writer,
 * which places each value by its indexes.
 */
#include "support/d_register_workbook.hpp"

#include <sys/wait.h>
#include <xlsxwriter.h>

#include <array>
#include <cstdio>
#include <stdexcept>

#include "app/services/register/excel_importer.hpp"

namespace fenra::testing {

void write_workbook(const std::string& path, const std::vector<WorkbookRow>& rows) {
  lxw_workbook* wb = workbook_new(path.c_str());
  if (wb == nullptr) {
    throw std::runtime_error("cannot create " + path);
  }
  lxw_worksheet* ws = workbook_add_worksheet(wb, "Registro");
  lxw_format* date = workbook_add_format(wb);
  format_set_num_format(date, "dd/mm/yyyy");
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      const auto row = static_cast<lxw_row_t>(r);
      const auto col = static_cast<lxw_col_t>(c);
      const WorkbookValue& v = rows[r][c];
      // An empty value matches none of the branches below, so its cell is left unwritten and this
      // initial value counts as success.
      lxw_error err = LXW_NO_ERROR;
      if (const auto* s = std::get_if<std::string>(&v)) {
        err = worksheet_write_string(ws, row, col, s->c_str(), nullptr);
      } else if (const auto* n = std::get_if<double>(&v)) {
        err = worksheet_write_number(ws, row, col, *n, nullptr);
      } else if (const auto* d = std::get_if<Date>(&v)) {
        lxw_datetime dt{d->year(), d->month(), d->day(), 0, 0, 0};
        err = worksheet_write_datetime(ws, row, col, &dt, date);
      }
      if (err != LXW_NO_ERROR) {
        // Closing is also what frees the workbook and its formats, so it must happen before the
        // throw.
        workbook_close(wb);
        throw std::runtime_error(std::string("cannot write a cell: ") + lxw_strerror(err));
      }
    }
  }
  // The file is put together only on closing, so a bad path is normally reported here and not by
  // workbook_new.
  if (workbook_close(wb) != LXW_NO_ERROR) {
    throw std::runtime_error("cannot write " + path);
  }
}

WorkbookRow register_heading_row() {
  WorkbookRow row;
  for (const auto& c : register_columns()) {
    row.emplace_back(std::string(c.heading));
  }
  return row;
}

WorkbookRow register_row(const std::vector<std::pair<std::string, WorkbookValue>>& values) {
  const auto& columns = register_columns();
  // Each cell starts as std::monostate, the variant's first alternative, so headings that are not
  // named stay empty.
  WorkbookRow row(columns.size());
  for (const auto& [heading, value] : values) {
    bool found = false;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (heading == columns[i].heading) {
        row[i] = value;
        found = true;
      }
    }
    // A misspelt heading would otherwise leave an empty cell and a test that checks something
    // else. If a heading is given twice, the later value wins.
    if (!found) {
      throw std::invalid_argument("no register heading " + heading);
    }
  }
  return row;
}

nlohmann::json read_with_openpyxl(const std::string& path) {
  const std::string script = std::string(FENRA_FIXTURES_DIR) + "/../support/d_read_workbook.py";
  // The single quotes keep spaces in paths intact, but a path must not itself hold a single quote.
  // Error output is merged so that the exception can show it, which means a successful run must
  // print nothing but JSON.
  const std::string command = "/usr/bin/python3 '" + script + "' '" + path + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    throw std::runtime_error("cannot start /usr/bin/python3");
  }
  std::string out;
  std::array<char, 65536> buf{};
  // Reads to the end before pclose, since a script with more output than the pipe holds would
  // block while this process waited for it.
  while (const std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) {
    out.append(buf.data(), n);
  }
  const int status = ::pclose(pipe);
  if (status != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(
        "reading the workbook with openpyxl failed (is python3-openpyxl installed? "
        "scripts/install-deps --test installs it):\n" +
        out);
  }
  return nlohmann::json::parse(out);
}

}  // namespace fenra::testing
