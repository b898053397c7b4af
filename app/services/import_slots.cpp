/*
 * Lets callers through in order of arrival: acquire() draws a ticket from issued_ and sleeps until
 * admitted_ reaches it and a place is free, and the returned Slot gives the place back through
 * free_one(). The counters are read and changed under mutex_. A change wakes all waiters, since
 * just one ticket among them may go on.
 */
#include "app/services/import_slots.hpp"

#include <algorithm>

namespace fenra {

ImportSlots::ImportSlots(std::size_t running, std::size_t waiting)
    : capacity_(std::max<std::size_t>(running, 1)), max_waiting_(waiting) {}

std::optional<ImportSlots::Slot> ImportSlots::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = issued_;
  // With 5 tickets issued and 3 admitted, 2 callers queue; a newcomer waits behind them even if a
  // slot is free.
  const std::uint64_t queued = issued_ - admitted_;
  const bool must_wait = queued > 0 || running_ >= capacity_;
  if (must_wait && queued >= max_waiting_) {
    return std::nullopt;
  }
  ++issued_;
  changed_.wait(lock, [&] { return admitted_ == ticket && running_ < capacity_; });
  ++admitted_;
  ++running_;
  // The next in line may find a slot free too.
  changed_.notify_all();
  return Slot(this);
}

void ImportSlots::free_one() {
  {
    const std::lock_guard lock(mutex_);
    --running_;
  }
  changed_.notify_all();
}

void ImportSlots::Slot::release() {
  if (owner_ != nullptr) {
    // The owner is cleared first, so a second release() or the destructor afterwards frees nothing
    // twice.
    std::exchange(owner_, nullptr)->free_one();
  }
}

std::size_t ImportSlots::running() const {
  const std::lock_guard lock(mutex_);
  return running_;
}

std::size_t ImportSlots::waiting() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(issued_ - admitted_);
}

ImportSlots& spreadsheet_import_slots() {
  static ImportSlots slots(kSpreadsheetImportsRunning, kSpreadsheetImportsWaiting);
  return slots;
}

}  // namespace fenra
