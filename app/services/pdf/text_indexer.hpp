#pragma once
// Fills the full-text index (invoice_texts) for invoices that came before it: a worker reads the
// text layer of each stored PDF that has no text kept yet, in order of the invoices' ids, a few at
// a time. Intake keeps the texts of new and re-read invoices itself; this only catches up.
//
// Resumable: the last id passed is committed with each batch (table invoice_text_progress), so a
// restart goes on where the previous run stopped. Never runs OCR: a scan without a text layer is
// passed over (its text comes when it is read again). Reads PDFs outside any transaction; each
// batch writes in one short transaction, so requests wait at most for one batch's inserts.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace fenra {

class Database;

struct TextIndexProgress {
  std::int64_t done = 0;   // invoices passed (read, or found needing nothing)
  std::int64_t total = 0;  // invoices when the run began, plus those passed since
  bool running = false;
};

// The stored PDFs by file name, for invoices whose notes do not say where their file is: the
// first of each name in a walk of the storage folder. Never throws (but std::bad_alloc).
std::map<std::string, std::filesystem::path> storage_files_by_name(const std::filesystem::path& root);

// Indexes the next `batch` invoices after the committed position and commits the new position.
// Gives how many invoices it passed (0 when none remained). Thread-safe against requests;
// throws only what the database throws.
std::size_t index_invoice_texts(Database& db, std::size_t batch,
                                const std::map<std::string, std::filesystem::path>& storage_files);

// The committed position and the number of invoices at or before it, and of all invoices.
TextIndexProgress invoice_text_progress(Database& db);

class TextIndexer {
 public:
  explicit TextIndexer(Database& db);
  // Stops the worker and waits for its current batch.
  ~TextIndexer();
  TextIndexer(const TextIndexer&) = delete;
  TextIndexer& operator=(const TextIndexer&) = delete;

  // Starts the worker once; it ends by itself when every invoice has been passed. Thread-safe.
  void start();
  // Where the worker stands; without a worker, what the database says. Thread-safe.
  TextIndexProgress progress();

 private:
  void run();

  Database& db_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread worker_;
  std::atomic<bool> running_{false};
  std::atomic<std::int64_t> done_{0};
  std::atomic<std::int64_t> total_{0};
};

}  // namespace fenra
