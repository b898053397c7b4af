// The banks' statement formats read from whatever bytes an upload holds: the recognisers on the
// head, then the reader of the format the file is told to be. Every entry is checked against
// what the readers promise their callers, so a reader that delivers broken text fails here too.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "app/formats/statements/camt.hpp"
#include "app/formats/statements/mt940.hpp"
#include "app/formats/statements/norma43.hpp"
#include "app/formats/statements/ofx.hpp"
#include "app/formats/statements/qif.hpp"
#include "app/formats/statements/structured_statement.hpp"
#include "app/util/text.hpp"

namespace {

// The readers take a path, so each input goes to one file in memory-backed storage, rewritten
// for every run; the process id keeps parallel jobs apart.
const std::filesystem::path& input_path() {
  static const std::filesystem::path path = [] {
    std::filesystem::path dir = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                    : std::filesystem::temp_directory_path();
    return dir / ("fenra-statement-fuzz-" + std::to_string(::getpid()));
  }();
  return path;
}

void remove_input() {
  std::filesystem::remove(input_path());
}

void expect(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
  }
}

void check_text(const std::string& text, const char* what) {
  expect(fenra::is_valid_utf8(text), what);
  expect(fenra::trim_view(text).size() == text.size(), what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool cleanup_registered = (std::atexit(remove_input), true);
  (void)cleanup_registered;

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view head = bytes.substr(0, fenra::kStatementHeadBytes);
  (void)fenra::looks_like_camt(head);
  (void)fenra::looks_like_ofx(head);
  (void)fenra::looks_like_mt940(head);
  (void)fenra::looks_like_norma43(head);
  (void)fenra::looks_like_qif(head);
  const auto by_head = fenra::statement_format_of_head(head);

  {
    std::ofstream out(input_path(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const auto format = fenra::statement_format_of_file(input_path());
  if (!fenra::is_zip_head(head)) expect(format == by_head, "a file's format is that of its head");
  if (!format) return 0;

  std::int64_t delivered = 0;
  const auto result = fenra::read_structured_statement(*format, input_path(), [&](const fenra::StatementEntry& e) {
    ++delivered;
    check_text(e.currency, "currency is trimmed UTF-8");
    check_text(e.reason, "reason is trimmed UTF-8");
    check_text(e.movement_type, "movement type is trimmed UTF-8");
    check_text(e.account, "account is trimmed UTF-8");
    check_text(e.statement_id, "statement id is trimmed UTF-8");
    (void)e.amount.to_string();
    return true;
  });
  expect(result.entries == delivered, "the count is that of the entries delivered");
  expect(result.problems.size() <= 20 && result.notes.size() <= 20, "at most 20 problems and notes kept");
  expect(result.problem_count >= static_cast<std::int64_t>(result.problems.size()), "problems are all counted");
  for (const auto& p : result.problems) expect(fenra::is_valid_utf8(p), "problems are UTF-8");
  for (const auto& n : result.notes) expect(fenra::is_valid_utf8(n), "notes are UTF-8");
  if (result.failure) expect(fenra::is_valid_utf8(*result.failure), "the failure is UTF-8");
  return 0;
}
