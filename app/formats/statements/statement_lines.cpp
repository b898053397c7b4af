#include "app/formats/statements/statement_lines.hpp"

#include "app/formats/encoding.hpp"
#include "app/util/text.hpp"

namespace fenra {

namespace {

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
  // The whole file is judged first: a single byte that is not UTF-8, even on the last line, makes
  // every line Windows-1252, so no line is decoded one way and the next another.
  windows1252_ = statement_text::detect_encoding(in_) == statement_text::Encoding::windows1252;
  if (in_.bad()) {
    failure_ = "The file cannot be read.";
    return;
  }
  rewind();
}

void StatementLines::rewind() {
  if (failure_) {
    return;
  }
  in_.clear();
  in_.seekg(0);
  reader_.emplace(in_, kMaxLineBytes);
}

bool StatementLines::next(std::string& line) {
  if (failure_ || !reader_) {
    return false;
  }
  if (!reader_->next(raw_)) {
    if (in_.bad()) {
      failure_ = "The file cannot be read after line " + std::to_string(reader_->line_number()) + ".";
    }
    return false;
  }
  line.clear();
  if (windows1252_) {
    append_windows1252(line, raw_);
  } else {
    // A line cut at the byte limit may end inside a character.
    raw_.resize(raw_.size() - (reader_->cut() ? utf8_incomplete_tail(raw_) : 0));
    line = raw_;
  }
  return true;
}

void append_reason_part(std::string& reason, std::string_view part) {
  const std::string text = trim(part);
  if (text.empty() || reason.find(text) != std::string::npos) {
    return;
  }
  if (!reason.empty()) {
    reason += " \u00B7 ";
  }
  reason += text;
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
