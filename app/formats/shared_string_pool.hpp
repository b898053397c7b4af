#pragma once
// The shared strings of a workbook (XLSX and XLS alike), held within a memory budget; part of the
// readers, not of the spreadsheet interface. Not thread-safe; one pool belongs to one reading.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fenra::sheet_internal {

// The shared strings, packed end to end into blocks that never move. One growing buffer would
// be copied at each growth and so hold the strings twice for a moment; blocks cost at most one
// partly filled block. The budget counts what the pool holds: its blocks and its index.
class SharedStringPool {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  static constexpr std::size_t kIndexBytes = sizeof(std::uint64_t);  // per string

  explicit SharedStringPool(std::uint64_t budget) : budget_(budget) {}

  std::size_t size() const { return starts_.size(); }
  std::uint64_t bytes() const { return blocks_.size() * std::uint64_t{kBlock} + starts_.size() * kIndexBytes; }

  // False when the string would take the pool past its budget.
  bool add(std::string_view s) {
    const std::uint64_t end = used_ + s.size();
    const std::uint64_t blocks = (end + kBlock - 1) / kBlock;
    if (blocks * kBlock + (starts_.size() + 1) * kIndexBytes > budget_) {
      return false;
    }
    while (blocks_.size() < blocks) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    }
    starts_.push_back(used_);
    while (!s.empty()) {
      const std::size_t offset = used_ % kBlock;
      const std::size_t n = std::min<std::size_t>(s.size(), kBlock - offset);
      std::memcpy(blocks_[used_ / kBlock].get() + offset, s.data(), n);
      s.remove_prefix(n);
      used_ += n;
    }
    return true;
  }

  std::uint64_t length(std::size_t i) const { return (i + 1 < starts_.size() ? starts_[i + 1] : used_) - starts_[i]; }

  std::string get(std::size_t i) const {
    std::uint64_t at = starts_[i];
    std::uint64_t left = length(i);
    std::string out;
    out.reserve(left);
    while (left > 0) {
      const std::size_t offset = at % kBlock;
      const std::size_t n = std::min<std::uint64_t>(left, kBlock - offset);
      out.append(blocks_[at / kBlock].get() + offset, n);
      at += n;
      left -= n;
    }
    return out;
  }

 private:
  std::uint64_t budget_;
  std::uint64_t used_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::deque<std::uint64_t> starts_;  // string i begins at byte starts_[i] of the blocks taken as one
};

}  // namespace fenra::sheet_internal
