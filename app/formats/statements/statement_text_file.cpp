#include "app/formats/statements/statement_text_file.hpp"

#include "app/formats/encoding.hpp"

namespace fenra::statement_text {

namespace {

constexpr std::size_t kChunk = 1 << 20;

}  // namespace

Encoding detect_encoding(std::ifstream& in) {
  in.clear();
  in.seekg(0);
  std::string chunk(kChunk, '\0');
  std::string carry;
  Encoding found = Encoding::utf8;
  for (;;) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    std::string piece = carry;
    piece.append(chunk, 0, got);
    // A character cut by the chunk's end is judged with the next chunk; at the end of the file
    // nothing completes it.
    const std::size_t keep = got == chunk.size() ? utf8_incomplete_tail(piece) : 0;
    carry.assign(piece, piece.size() - keep, keep);
    piece.resize(piece.size() - keep);
    if (!is_valid_utf8(piece)) {
      found = Encoding::windows1252;
      break;
    }
    if (got < chunk.size()) {
      if (!carry.empty()) {
        found = Encoding::windows1252;
      }
      break;
    }
  }
  in.clear();
  in.seekg(0);
  return found;
}

std::string decode(std::string_view bytes, Encoding encoding) {
  if (encoding == Encoding::utf8) {
    return to_valid_utf8(bytes);
  }
  return windows1252_to_utf8(bytes);
}

bool LineReader::fill() {
  if (eof_) {
    return false;
  }
  buffer_.erase(0, at_);
  at_ = 0;
  const std::size_t had = buffer_.size();
  buffer_.resize(had + kChunk);
  in_.read(buffer_.data() + had, static_cast<std::streamsize>(kChunk));
  const auto got = static_cast<std::size_t>(in_.gcount());
  buffer_.resize(had + got);
  if (got < kChunk) {
    eof_ = true;
  }
  if (!started_) {
    started_ = true;
    if (buffer_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
      buffer_.erase(0, 3);
    }
  }
  return got > 0;
}

bool LineReader::next(std::string& line) {
  line.clear();
  cut_ = false;
  bool any = false;
  for (;;) {
    if (at_ >= buffer_.size() && !fill()) {
      if (any) {
        ++line_number_;
      }
      return any;
    }
    if (after_cr_) {
      after_cr_ = false;
      if (buffer_[at_] == '\n') {
        ++at_;
        continue;
      }
    }
    // The line's end within what is buffered; only up to the bound is kept, so a file that is one
    // line costs no more than a file of short ones.
    std::size_t end = at_;
    while (end < buffer_.size() && buffer_[end] != '\n' && buffer_[end] != '\r') {
      ++end;
    }
    const std::size_t room = max_line_ > line.size() ? max_line_ - line.size() : 0;
    const std::size_t take = std::min(room, end - at_);
    line.append(buffer_, at_, take);
    cut_ = cut_ || take < end - at_;
    any = true;
    if (end < buffer_.size()) {
      after_cr_ = buffer_[end] == '\r';
      at_ = end + 1;
      ++line_number_;
      return true;
    }
    at_ = end;
  }
}

}  // namespace fenra::statement_text
