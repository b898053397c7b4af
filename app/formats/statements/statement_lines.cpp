#include "app/formats/statements/statement_lines.hpp"

#include "app/formats/encoding.hpp"

namespace fenra {

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kKeptMessages = 20;

}  // namespace

StatementLines::StatementLines(const std::filesystem::path& path) : in_(path, std::ios::binary) {
  if (!in_) {
    failure_ = "The file cannot be opened.";
    return;
  }
  in_.seekg(0, std::ios::end);
  const auto size = static_cast<std::uint64_t>(in_.tellg());
  if (size > kMaxFileBytes) {
    failure_ = "The file is larger than " + std::to_string(kMaxFileBytes >> 20) +
               " MiB, more than a bank statement holds; it was not read.";
    return;
  }
  in_.seekg(0);
  // One pass over the whole file first: a single byte that is not UTF-8, even on the last line,
  // makes every line Windows-1252, so no line is decoded one way and the next another.
  std::string bytes(kChunk, '\0');
  std::string carry;
  bool first = true;
  for (;;) {
    in_.read(bytes.data(), static_cast<std::streamsize>(kChunk));
    const auto got = static_cast<std::size_t>(in_.gcount());
    std::string piece = carry;
    piece.append(bytes, 0, got);
    if (first && piece.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      start_ = 3;
    }
    first = false;
    const bool last = got < kChunk;
    const std::size_t keep = last ? 0 : utf8_incomplete_tail(piece);
    carry.assign(piece, piece.size() - keep, keep);
    piece.resize(piece.size() - keep);
    if (!is_valid_utf8(piece)) {
      windows1252_ = true;
      start_ = 0;
      break;
    }
    if (last) {
      break;
    }
  }
  if (in_.bad()) {
    failure_ = "The file cannot be read.";
    return;
  }
  rewind();
}

void StatementLines::rewind() {
  in_.clear();
  in_.seekg(start_);
  chunk_.clear();
  pos_ = 0;
  after_cr_ = false;
  cut_ = false;
  line_number_ = 0;
}

bool StatementLines::fill() {
  if (failure_ || in_.eof()) {
    return false;
  }
  chunk_.resize(kChunk);
  in_.read(chunk_.data(), static_cast<std::streamsize>(kChunk));
  chunk_.resize(static_cast<std::size_t>(in_.gcount()));
  pos_ = 0;
  if (in_.bad()) {
    failure_ = "The file cannot be read after line " + std::to_string(line_number_) + ".";
    return false;
  }
  return !chunk_.empty();
}

void StatementLines::finish_line(std::string& line) {
  ++line_number_;
  line.clear();
  if (windows1252_) {
    append_windows1252(line, raw_);
  } else {
    // A line cut at the byte limit may end inside a character.
    raw_.resize(raw_.size() - (cut_ ? utf8_incomplete_tail(raw_) : 0));
    line = raw_;
  }
}

bool StatementLines::next(std::string& line) {
  raw_.clear();
  cut_ = false;
  bool any = false;
  for (;;) {
    if (pos_ >= chunk_.size() && !fill()) {
      break;
    }
    if (after_cr_) {
      after_cr_ = false;
      if (chunk_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    const std::size_t end = chunk_.find_first_of("\r\n", pos_);
    const std::size_t stop = end == std::string::npos ? chunk_.size() : end;
    const std::size_t room = kMaxLineBytes - raw_.size();
    if (stop - pos_ > room) {
      cut_ = true;
    }
    raw_.append(chunk_, pos_, std::min(stop - pos_, room));
    any = any || stop > pos_;
    if (end != std::string::npos) {
      after_cr_ = chunk_[end] == '\r';
      pos_ = end + 1;
      finish_line(line);
      return true;
    }
    pos_ = stop;
  }
  if (!any || failure_) {
    return false;
  }
  finish_line(line);
  return true;
}

void add_problem(StatementReadResult& result, std::string text) {
  ++result.problem_count;
  if (result.problems.size() < kKeptMessages) {
    result.problems.push_back(std::move(text));
  }
}

void add_note(StatementReadResult& result, std::string text) {
  if (result.notes.size() < kKeptMessages) {
    result.notes.push_back(std::move(text));
  }
}

}  // namespace fenra
