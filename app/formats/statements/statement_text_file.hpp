#pragma once
// The raw side of the text statement formats: a file read one line at a time in bounded memory,
// and its text decoded as UTF-8 when the whole file is valid UTF-8, as Windows-1252 otherwise
// (what European banks' exports are written in when they are not UTF-8).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace fenra::statement_text {

enum class Encoding : std::uint8_t { utf8, windows1252 };

// One pass over the stream in chunks; the stream is left at its start. A byte-order mark counts as
// UTF-8.
Encoding detect_encoding(std::ifstream& in);

// The bytes as valid UTF-8.
std::string decode(std::string_view bytes, Encoding encoding);

// The lines of a file without their line ends (LF, CR LF or a lone CR), a leading UTF-8 byte-order
// mark dropped. A line longer than `max_line` bytes keeps its first `max_line` bytes and says so.
class LineReader {
 public:
  LineReader(std::ifstream& in, std::size_t max_line) : in_(in), max_line_(max_line) {}

  // False at the end of the file.
  bool next(std::string& line);
  // 1 for the first line.
  std::int64_t line_number() const { return line_number_; }
  // Whether the last line returned was longer than the bound.
  bool cut() const { return cut_; }

 private:
  bool fill();

  std::ifstream& in_;
  std::size_t max_line_;
  std::string buffer_;
  std::size_t at_ = 0;
  bool eof_ = false;
  bool started_ = false;
  bool after_cr_ = false;
  std::int64_t line_number_ = 0;
  bool cut_ = false;
};

}  // namespace fenra::statement_text
