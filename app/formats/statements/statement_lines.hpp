#pragma once
// The lines of a statement that the bank writes as plain text, decoded to UTF-8 one chunk of the
// file at a time, so a long statement costs one line of memory and a file of one endless line
// costs no more than the longest line kept.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "app/formats/statements/statement_entry.hpp"
#include "app/formats/statements/statement_text_file.hpp"

namespace fenra {

class StatementLines {
 public:
  // Larger files are refused whole: a year of movements of a busy account stays far below it.
  static constexpr std::uint64_t kMaxFileBytes = 64ULL << 20;
  // A line is kept up to this many bytes; the rest of it is passed over and line_cut() says so.
  static constexpr std::size_t kMaxLineBytes = 64 << 10;

  // Opens the file and decides its encoding: UTF-8 when every byte of it is valid UTF-8 (a
  // byte-order mark is dropped), Windows-1252 otherwise, as European banks' programs write.
  explicit StatementLines(const std::filesystem::path& path);

  // Why the file cannot be read at all, as a sentence for the user.
  const std::optional<std::string>& failure() const { return failure_; }
  bool windows1252() const { return windows1252_; }

  // The next line without its end (LF, CRLF or a lone CR), as valid UTF-8; false at the end of
  // the file or when it cannot be read further (failure() then says why).
  bool next(std::string& line);
  // The number of the line last given, from 1.
  std::int64_t line_number() const { return reader_ ? reader_->line_number() : 0; }
  // Whether the line last given was longer than kMaxLineBytes and is only its beginning.
  bool line_cut() const { return reader_ && reader_->cut(); }

  // Back to the first line, for a reader that must see the whole file before it reads it.
  void rewind();

 private:
  std::ifstream in_;
  std::optional<std::string> failure_;
  bool windows1252_ = false;
  std::optional<statement_text::LineReader> reader_;
  std::string raw_;
};

// Adds a part of a movement's description after " · ", trimmed, unless it is empty or the
// description holds it already (a name the remittance text repeats).
void append_reason_part(std::string& reason, std::string_view part);

// A problem or a note for the result: all are counted, the first 20 are kept.
void add_problem(StatementReadResult& result, std::string text);
void add_note(StatementReadResult& result, std::string text);

}  // namespace fenra
