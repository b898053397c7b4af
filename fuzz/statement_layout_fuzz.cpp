// A statement table's layout told from rows that an upload holds: the input is cut into rows at
// line ends and into cells at semicolons (an empty cell is a missing one, as the table readers
// deliver it), fed to the analyser, and every row read by the layout it finds. Each cell is also
// read as an amount in every decimal mark and as a date in every order.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services/bank/statement_layout.hpp"
#include "app/util/text.hpp"

namespace bi = fenra::bank_import;

namespace {

std::vector<std::vector<fenra::RawCell>> rows_of(std::string_view bytes) {
  std::vector<std::vector<fenra::RawCell>> rows;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    std::vector<fenra::RawCell> cells;
    while (true) {
      const std::size_t semi = line.find(';');
      const std::string_view cell = line.substr(0, semi);
      cells.push_back(cell.empty() ? fenra::RawCell() : fenra::RawCell(std::string(cell)));
      if (semi == std::string_view::npos) break;
      line.remove_prefix(semi + 1);
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

void expect(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto rows = rows_of(bytes);

  bi::LayoutAnalyser analyser;
  for (std::size_t i = 0; i < rows.size(); ++i) analyser.row(static_cast<std::uint32_t>(i), rows[i]);
  const bi::StatementLayout layout = analyser.finish();
  for (const auto& s : layout.understood) expect(fenra::is_valid_utf8(s), "understood sentences are UTF-8");
  for (const auto& s : layout.doubts) expect(fenra::is_valid_utf8(s), "doubts are UTF-8");
  if (layout.usable) {
    const std::size_t first = layout.heading_row ? *layout.heading_row + 1 : 0;
    for (std::size_t i = first; i < rows.size(); ++i) {
      const bi::LineReading line = bi::read_line(layout, rows[i]);
      if (line.skip) continue;
      for (const auto& p : line.problems) expect(fenra::is_valid_utf8(p), "problems are UTF-8");
    }
  }

  // The cells on their own, the readers of single values being used outside the analyser too.
  std::size_t cells = 0;
  for (const auto& row : rows) {
    for (const auto& cell : row) {
      if (!cell || ++cells > 64) continue;
      for (char mark : {'.', ',', '\0'}) {
        if (auto amount = bi::read_amount_in(*cell, mark)) (void)amount->to_string();
      }
      for (auto order : {bi::DateOrder::day_first, bi::DateOrder::month_first, bi::DateOrder::year_first}) {
        if (auto day = bi::read_date_in(*cell, order))
          expect(fenra::Date::from_ymd(day->year(), day->month(), day->day()).has_value(), "a date read is a real day");
      }
    }
  }
  return 0;
}
