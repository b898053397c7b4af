#pragma once
// A bound on the spreadsheet imports that run at once. Reading one uploaded workbook may hold
// about a quarter of a gigabyte (the limits of app/formats/spreadsheet.hpp) and keeps a core busy,
// so a few uploads at the same moment could take the machine's memory. Every route that reads
// an uploaded spreadsheet (the register import, the bank statement import, the template sample
// preview) takes a slot of spreadsheet_import_slots() around its reading and writing, and lets
// it go when done; requests that find every slot taken wait their turn, first come first served.
// The waiting queue is bounded too: each waiter holds a request thread and a connection, and a
// queue that only grows helps nobody. Thread-safe.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace fenra {

class ImportSlots {
 public:
  // `running` imports at once (at least one); at most `waiting` more queue for a slot.
  ImportSlots(std::size_t running, std::size_t waiting);
  ImportSlots(const ImportSlots&) = delete;
  ImportSlots& operator=(const ImportSlots&) = delete;

  // A taken slot; destroying it (or release()) frees the slot for the next in line.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    void release();

   private:
    friend class ImportSlots;
    explicit Slot(ImportSlots* owner) : owner_(owner) {}
    ImportSlots* owner_;
  };

  // Waits until a slot is free and the callers that came earlier have theirs, then gives it.
  // Gives nothing, at once, when the waiting queue is already full: the caller then tells the
  // user to try again shortly. Never throws but for the exhaustion of resources.
  std::optional<Slot> acquire();

  // What is going on now, for tests and logs.
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  void free_one();

  const std::size_t capacity_;
  const std::size_t max_waiting_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t running_ = 0;
  std::uint64_t issued_ = 0;    // tickets handed to callers of acquire()
  std::uint64_t admitted_ = 0;  // tickets that got their slot, in ticket order
};

// The process's slots for spreadsheet imports: two run at once, sixteen more may wait (the server
// gives every connection a thread of its own, so waiting imports never hold up the pages).
inline constexpr std::size_t kSpreadsheetImportsRunning = 2;
inline constexpr std::size_t kSpreadsheetImportsWaiting = 16;
ImportSlots& spreadsheet_import_slots();

}  // namespace fenra
