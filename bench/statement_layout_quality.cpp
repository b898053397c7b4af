// How well statement layouts are understood on real exports: every CSV and workbook of the shared
// corpus (when it is present beside the repository) is analysed and read line by line, and the
// movements are compared with the corpus's truth: dates and amounts exactly, descriptions loosely
// (most words of the true description found in the one read). Prints one verdict per file.
//
//   statement_layout_quality [corpus/bank folder] [-v]
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "app/services/bank/bank_importer.hpp"
#include "app/services/bank/statement_layout.hpp"
#include "app/util/text.hpp"

namespace fs = std::filesystem;
using namespace fenra;
using namespace fenra::bank_import;

namespace {

// Splits into a set of distinct lower-case words. Bytes from 0x80 up count as letters, which keeps
// accented UTF-8 letters whole. The cast matters because isalnum is undefined for negative char
// values.
std::set<std::string> words(std::string_view text) {
  std::set<std::string> out;
  std::string w;
  for (char c : to_lower(text)) {
    if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80) {
      w.push_back(c);
    } else if (!w.empty()) {
      out.insert(std::move(w));
      // A moved-from string has no guaranteed content, so it is emptied before the next word
      // starts.
      w.clear();
    }
  }
  if (!w.empty()) {
    out.insert(w);
  }
  return out;
}

bool loosely_same(std::string_view truth, std::string_view read) {
  const auto t = words(truth);
  const auto r = words(read);
  std::size_t found = 0;
  for (const auto& w : t) {
    found += r.count(w);
  }
  // At least four fifths of the true words must appear, in whole numbers: 5 words need 4, but 3
  // words need all 3, since 2 * 5 is less than 3 * 4. Extra words in the reading do no harm, and
  // an empty truth accepts anything.
  return t.empty() || found * 5 >= t.size() * 4;
}

// One movement as read. A missing date is kept as "-" and a missing amount as an empty optional,
// so both show up as differences from the truth.
struct Movement {
  std::string date;
  std::optional<std::int64_t> cents;
  std::string text;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = fs::path(FENRA_SOURCE_ROOT) / ".." / "shared" / "corpus" / "bank";
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "-v") {
      verbose = true;
    } else {
      folder = argv[i];
    }
  }
  std::ifstream in(folder / "truth.json");
  if (!in) {
    std::cerr << "No corpus at " << folder << "\n";
    // A missing corpus is not a failure, so the exit code stays 0. Wrong verdicts do not change it
    // either; they are only printed.
    return 0;
  }
  const auto truth = nlohmann::json::parse(in);
  int right = 0, wrong = 0, refused = 0;
  for (const auto& [name, expected] : truth.items()) {
    if (!expected.contains("movements")) {
      continue;  // structured formats have their own readers
    }
    const fs::path path = folder / name;
    LayoutAnalyser analyser;
    // First of two passes over the file: the analyser sees the rows in order and gives its layout
    // once they have all gone by. The comma expression drops its result and returns true to read
    // on.
    const auto read = read_statement_rows(
        path, [&](std::uint32_t i, std::span<const RawCell> cells) { return analyser.row(i, cells), true; });
    if (!read) {
      std::cout << name << ": cannot be read: " << read.error().message << "\n";
      ++refused;
      continue;
    }
    const StatementLayout layout = analyser.finish();
    const std::string note = expected.value("note", "");
    std::ostringstream report;
    if (!layout.usable) {
      report << "refused (" << layout.refusal << ")";
    }
    std::vector<Movement> got;
    std::vector<std::string> problems;
    if (layout.usable) {
      // Second pass, now that the layout is known: the rows are read again from the file and
      // turned into movements.
      read_statement_rows(path, [&](std::uint32_t i, std::span<const RawCell> cells) {
        // Row numbers start at 0, so with a heading in row 4 the rows 0 to 4 are passed over and
        // row 5 is the first one read. Without a heading no row is passed over.
        if (layout.heading_row && i <= *layout.heading_row) {
          return true;
        }
        const LineReading line = read_line(layout, cells);
        for (const auto& p : line.problems) {
          problems.push_back("row " + std::to_string(i + 1) + ": " + p);
        }
        if (!line.skip) {
          // The value date is preferred and the booking date stands in when there is none.
          const auto& d = line.value_date ? line.value_date : line.booking_date;
          got.push_back({d ? d->iso() : "-",
                         line.amount ? std::optional(line.amount->to_money().cents()) : std::nullopt, line.reason});
        }
        return true;
      });
    }
    const auto& want = expected["movements"];
    std::vector<std::string> faults;
    if (layout.usable) {
      if (got.size() != want.size()) {
        faults.push_back(std::to_string(got.size()) + " movements read, " + std::to_string(want.size()) + " true");
      }
      // Lines are compared by position, up to the shorter list. One movement missed early on
      // therefore shifts the rest and can bring a fault for many later lines.
      for (std::size_t k = 0; k < got.size() && k < want.size(); ++k) {
        const std::string date = want[k][0];
        const auto cents = Decimal::parse(want[k][1].get<std::string>())->to_money().cents();
        const std::string text = want[k][2];
        const Movement& m = got[k];
        if (m.date != date) {
          faults.push_back("line " + std::to_string(k + 1) + " date " + m.date + " not " + date);
        }
        // An empty optional is unequal to any number, so a line without an amount counts as a
        // fault.
        if (m.cents != cents) {
          faults.push_back("line " + std::to_string(k + 1) + " amount " +
                           (m.cents ? Money::from_cents(*m.cents).to_string() : std::string("-")) + " not " +
                           Money::from_cents(cents).to_string());
        }
        if (!loosely_same(text, m.text)) {
          faults.push_back("line " + std::to_string(k + 1) + " description \"" + m.text + "\" not \"" + text + "\"");
        }
      }
      report << (faults.empty() ? "right" : "wrong");
      for (const auto& f : faults) {
        report << "; " << f;
      }
      report << (layout.needs_confirmation() ? " [asks the user]" : " [no question]");
    }
    // The note is tested first, so a readable file that is not a statement adds to none of the
    // three totals, whatever the layout made of it.
    if (!note.empty()) {
      report << "  -- not a statement (" << note << ")";
    } else if (!layout.usable) {
      ++refused;
    } else if (faults.empty()) {
      ++right;
    } else {
      ++wrong;
    }
    std::cout << name << ": " << report.str() << "\n";
    if (verbose || !faults.empty() || !note.empty()) {
      for (const auto& u : layout.understood) {
        std::cout << "    . " << u << "\n";
      }
      for (const auto& d : layout.doubts) {
        std::cout << "    ? " << d << "\n";
      }
      // At most five line problems are shown per file, enough to see the pattern.
      for (std::size_t k = 0; k < problems.size() && k < 5; ++k) {
        std::cout << "    ! " << problems[k] << "\n";
      }
      if (verbose) {
        std::cout << "    signature " << layout.signature << "\n";
      }
    }
  }
  std::cout << "\nstatements: " << right << " right, " << wrong << " wrong, " << refused << " refused\n";
  return 0;
}
