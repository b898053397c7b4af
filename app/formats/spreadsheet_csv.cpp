// CSV, streamed: the file is decoded to UTF-8 a chunk at a time and parsed by a state machine
// that keeps one line, so a statement of a million lines costs no more memory than one of ten.
#include <array>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/formats/encoding.hpp"
#include "app/formats/spreadsheet.hpp"

namespace fenra {

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kSniffBytes = 64 << 10;
constexpr std::size_t kSniffLines = 50;

enum class Encoding : std::uint8_t { utf8, windows1252, utf16le, utf16be };

// Reads the file a chunk at a time and hands out its text as UTF-8.
class Decoder {
 public:
  Decoder(std::ifstream& in, Encoding encoding, std::size_t skip) : in_(in), encoding_(encoding) {
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(skip));
  }
  // Appends the next piece of text to `out`; false at the end of the file.
  bool next(std::string& out) {
    if (done_) {
      return false;
    }
    std::string bytes = std::move(carry_);
    carry_.clear();
    const std::size_t had = bytes.size();
    bytes.resize(had + kChunk);
    in_.read(bytes.data() + had, static_cast<std::streamsize>(kChunk));
    const auto got = static_cast<std::size_t>(in_.gcount());
    bytes.resize(had + got);
    const bool last = got < kChunk;
    if (!last) {
      // Keep a character cut by the chunk's end for the next chunk.
      std::size_t keep = 0;
      if (encoding_ == Encoding::utf8) {
        keep = utf8_incomplete_tail(bytes);
      } else if (encoding_ == Encoding::utf16le || encoding_ == Encoding::utf16be) {
        keep = bytes.size() % 2;
        if (bytes.size() - keep >= 2) {
          const std::size_t at = bytes.size() - keep - 2;
          const auto high = static_cast<unsigned char>(bytes[at + (encoding_ == Encoding::utf16le ? 1 : 0)]);
          if (high >= 0xD8 && high <= 0xDB) {
            keep += 2;  // the first half of a surrogate pair
          }
        }
      }
      carry_.assign(bytes, bytes.size() - keep, keep);
      bytes.resize(bytes.size() - keep);
    }
    switch (encoding_) {
      case Encoding::utf8:
        out += to_valid_utf8(bytes);
        break;
      case Encoding::windows1252:
        append_windows1252(out, bytes);
        break;
      case Encoding::utf16le:
      case Encoding::utf16be:
        out += utf16_to_utf8(bytes, encoding_ == Encoding::utf16le);
        break;
    }
    done_ = last;
    return true;
  }

 private:
  std::ifstream& in_;
  Encoding encoding_;
  std::string carry_;
  bool done_ = false;
};

// Zero bytes in half of the positions of one parity are UTF-16 text without its mark.
std::optional<Encoding> utf16_by_zero_bytes(std::string_view head) {
  std::size_t even = 0, odd = 0;
  const std::size_t n = head.size() & ~std::size_t{1};
  for (std::size_t i = 0; i < n; i += 2) {
    even += head[i] == '\0';
    odd += head[i + 1] == '\0';
  }
  const std::size_t pairs = n / 2;
  if (pairs < 2) {
    return std::nullopt;
  }
  if (odd * 2 >= pairs && even * 8 < pairs) {
    return Encoding::utf16le;
  }
  if (even * 2 >= pairs && odd * 8 < pairs) {
    return Encoding::utf16be;
  }
  return std::nullopt;
}

struct EncodingChoice {
  Encoding encoding;
  std::size_t skip;  // the byte-order mark
};

EncodingChoice choose_encoding(std::ifstream& in, CsvDialect dialect) {
  std::string head(4096, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  in.clear();
  in.seekg(0);
  if (head.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    return {Encoding::utf8, 3};
  }
  if (dialect == CsvDialect::comma_utf8) {
    return {Encoding::utf8, 0};
  }
  if (head.compare(0, 2, "\xFF\xFE") == 0) {
    return {Encoding::utf16le, 2};
  }
  if (head.compare(0, 2, "\xFE\xFF") == 0) {
    return {Encoding::utf16be, 2};
  }
  if (auto utf16 = utf16_by_zero_bytes(head)) {
    return {*utf16, 0};
  }
  // One pass over the whole file: a single invalid sequence anywhere makes it Windows-1252.
  std::string chunk(kChunk, '\0');
  std::string carry;
  for (;;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) {
      // A file that is a whole number of chunks long ends here: the bytes held back for a
      // character that the next chunk would complete are all there is, and they complete none.
      if (!carry.empty()) {
        in.clear();
        in.seekg(0);
        return {Encoding::windows1252, 0};
      }
      break;
    }
    std::string piece = carry + chunk.substr(0, got);
    const std::size_t keep = got == chunk.size() ? utf8_incomplete_tail(piece) : 0;
    carry = piece.substr(piece.size() - keep);
    piece.resize(piece.size() - keep);
    if (!is_valid_utf8(piece)) {
      in.clear();
      in.seekg(0);
      return {Encoding::windows1252, 0};
    }
    if (got < chunk.size()) {
      break;
    }
  }
  in.clear();
  in.seekg(0);
  return {Encoding::utf8, 0};
}

// The delimiter on which the first lines agree best: for each candidate, the number of lines
// that share the most common count of it (and that count), quotes respected.
char sniff_delimiter(std::string_view text) {
  static constexpr char kCandidates[] = {',', ';', '\t'};
  std::vector<std::array<std::size_t, 3>> lines;
  std::array<std::size_t, 3> counts{};
  bool quoted = false;
  bool any = false;
  for (std::size_t i = 0; i < text.size() && i < kSniffBytes && lines.size() < kSniffLines; ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == '\n' || c == '\r')) {
      if (any) {
        lines.push_back(counts);
      }
      counts = {};
      any = false;
    } else {
      any = true;
      if (!quoted) {
        for (int k = 0; k < 3; ++k) {
          counts[k] += c == kCandidates[k];
        }
      }
    }
  }
  if (any && lines.size() < kSniffLines) {
    lines.push_back(counts);
  }
  std::pair<std::size_t, std::size_t> best{0, 0};  // lines agreeing, delimiters per line
  char chosen = ',';
  for (int k = 0; k < 3; ++k) {
    std::map<std::size_t, std::size_t> histogram;
    for (const auto& line : lines) {
      if (line[k] > 0) {
        ++histogram[line[k]];
      }
    }
    std::pair<std::size_t, std::size_t> score{0, 0};
    for (const auto& [count, frequency] : histogram) {
      score = std::max(score, std::pair<std::size_t, std::size_t>{frequency, count});
    }
    if (score > best) {
      best = score;
      chosen = kCandidates[k];
    }
  }
  return chosen;
}

// Every line is delivered with the fields it has: a line is never padded to another line's width
// nor dropped for being longer, so what its fields hold stays where the line put it and a caller
// can tell a line whose fields do not fit its headings.
class CsvParser {
 public:
  CsvParser(char delimiter, const RawRowSink& sink, const ReadLimits& limits)
      : delimiter_(delimiter), sink_(sink), limits_(limits) {}

  // False when reading must end: the sink said stop, or a limit was passed (see error()).
  bool feed(std::string_view text) {
    for (const char c : text) {
      if (c == '\n') {
        ++line_;
      }
      if (quoted_) {
        if (quote_pending_) {
          quote_pending_ = false;
          if (c == '"') {
            if (!add(c)) {
              return false;
            }
            continue;
          }
          quoted_ = false;  // the closing quote; this character is read as outside quotes
        } else if (c == '"') {
          quote_pending_ = true;
          continue;
        } else {
          if (!add(c)) {
            return false;
          }
          continue;
        }
      }
      if (c == '"' && at_field_start_) {
        quoted_ = true;
        at_field_start_ = false;
        field_started_ = true;
        continue;
      }
      if (c == delimiter_) {
        if (!end_field()) {
          return false;
        }
        at_field_start_ = true;
        field_started_ = true;
        continue;
      }
      if (c == '\r' || c == '\n') {
        if (field_started_ && (!end_field() || !end_record())) {
          return false;
        }
        field_started_ = false;
        at_field_start_ = true;
        continue;
      }
      if (!add(c)) {
        return false;
      }
      at_field_start_ = false;
      field_started_ = true;
    }
    return true;
  }

  bool finish() {
    quoted_ = false;
    if (field_started_) {
      return end_field() && end_record();
    }
    return true;
  }

  const std::optional<SheetError>& error() const { return error_; }
  std::uint32_t delivered() const { return delivered_; }

 private:
  bool add(char c) {
    if (field_.size() >= limits_.max_cell_text_bytes) {
      return fail("line " + std::to_string(record_line_) + " has a field longer than " +
                  size_text(limits_.max_cell_text_bytes));
    }
    if (!field_started_) {
      record_line_ = line_;
    }
    field_ += c;
    return true;
  }
  bool end_field() {
    if (record_.empty() && !field_started_) {
      record_line_ = line_;
    }
    if (record_.size() >= limits_.max_columns) {
      return fail("line " + std::to_string(record_line_) + " has more than " + std::to_string(limits_.max_columns) +
                  " fields");
    }
    if (field_.empty()) {
      record_.emplace_back();
    } else {
      record_.emplace_back(std::move(field_));
      field_.clear();
    }
    return true;
  }
  bool end_record() {
    if (delivered_ >= limits_.max_rows) {
      return fail("it has more than " + std::to_string(limits_.max_rows) + " lines");
    }
    if (!sink_(delivered_++, record_)) {
      error_ = SheetError{SheetErrorKind::stopped, "reading was stopped"};
      return false;
    }
    record_.clear();
    record_line_ = line_;
    return true;
  }
  bool fail(const std::string& what) {
    error_ = SheetError{SheetErrorKind::too_large, "the CSV file is too large to read: " + what};
    return false;
  }
  static std::string size_text(std::uint64_t bytes) {
    if (bytes % (1 << 20) == 0) {
      return std::to_string(bytes >> 20) + " MiB";
    }
    if (bytes % (1 << 10) == 0) {
      return std::to_string(bytes >> 10) + " KiB";
    }
    return std::to_string(bytes) + " bytes";
  }

  char delimiter_;
  const RawRowSink& sink_;
  const ReadLimits& limits_;
  std::optional<SheetError> error_;
  std::vector<RawCell> record_;
  std::string field_;
  std::uint32_t delivered_ = 0;
  std::uint64_t line_ = 1;
  std::uint64_t record_line_ = 1;
  bool quoted_ = false;
  bool quote_pending_ = false;
  bool at_field_start_ = true;
  bool field_started_ = false;
};

}  // namespace

SheetResult<std::uint32_t> read_csv_rows(const std::string& path, const RawRowSink& sink, const ReadLimits& limits,
                                         CsvDialect dialect) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return SheetError{SheetErrorKind::cannot_open, "the file cannot be opened"};
  }
  in.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in.tellg());
  if (size > limits.max_part_bytes) {
    return SheetError{SheetErrorKind::too_large, "the CSV file is larger than the size limit"};
  }
  in.seekg(0);
  const EncodingChoice choice = choose_encoding(in, dialect);
  Decoder decoder(in, choice.encoding, choice.skip);
  std::string text;
  bool more = decoder.next(text);
  char delimiter = ',';
  if (dialect == CsvDialect::detect) {
    // The first chunk holds the first lines; more text is only needed for a longer first line.
    while (more && text.size() < kSniffBytes) {
      more = decoder.next(text);
    }
    delimiter = sniff_delimiter(text);
  }
  CsvParser parser(delimiter, sink, limits);
  for (;;) {
    if (!parser.feed(text)) {
      return *parser.error();
    }
    text.clear();
    if (!more || !decoder.next(text)) {
      break;
    }
  }
  if (in.bad()) {
    return SheetError{SheetErrorKind::cannot_open, "the file cannot be read"};
  }
  if (!parser.finish()) {
    return *parser.error();
  }
  return parser.delivered();
}

SheetResult<RawTable> read_csv_raw_table(const std::string& path, const ReadLimits& limits, CsvDialect dialect) {
  RawTable table;
  auto result = read_csv_rows(
      path,
      [&table](std::uint32_t, std::span<const RawCell> cells) {
        table.emplace_back(cells.begin(), cells.end());
        return true;
      },
      limits, dialect);
  if (!result) {
    return result.error();
  }
  return table;
}

}  // namespace fenra
