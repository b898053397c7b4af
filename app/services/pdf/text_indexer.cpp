/*
 * Walks the invoices in id order, a batch at a time, and stores the text layers of their PDFs. A
 * batch is read in one session, its PDFs are opened after that session ends, and a second session
 * writes the texts together with the new position. TextIndexer repeats this on one thread until a
 * batch comes back empty or the destructor asks it to stop. The mutex guards the stop flag and the
 * thread object, while the progress figures are atomics.
 */
#include "app/services/pdf/text_indexer.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

#include "app/db/database.hpp"
#include "app/models/extraction_notes.hpp"
#include "app/models/invoice_text.hpp"
#include "app/services/pdf/invoice_pdf.hpp"
#include "app/services/pdf/pdf_extractor.hpp"
#include "app/services/settings_service.hpp"
#include "app/util/log.hpp"

namespace fs = std::filesystem;

namespace fenra {

namespace {

auto indexer_log() { return logger("text_index"); }

// A pause between batches leaves the write lock and the cores to requests and uploads.
constexpr auto kPause = std::chrono::milliseconds(20);
constexpr std::size_t kBatch = 16;

// Without a progress row the position is 0, so the first run begins at the lowest positive id.
std::int64_t committed_position(Session& s) {
  SQLite::Statement st(s.read(), "SELECT last_id FROM invoice_text_progress WHERE id = 1");
  return st.executeStep() ? st.getColumn(0).getInt64() : 0;
}

struct Pending {
  std::int64_t id = 0;
  std::optional<std::string> filename;
  std::optional<std::string> notes;
  bool has_text = false;
};

// The path in the notes wins if a regular file is there now; otherwise the file name is looked up
// among the files found in storage. A path that cannot be checked counts as absent and does not
// throw.
std::optional<fs::path> pdf_of(const Pending& p, const std::map<std::string, fs::path>& storage_files) {
  std::error_code ec;
  if (auto notes = read_notes(p.notes)) {
    if (notes->is_object()) {
      const auto it = notes->find("storage_path");
      if (it != notes->end() && it->is_string() && !it->get<std::string>().empty()) {
        fs::path stored(it->get<std::string>());
        if (fs::is_regular_file(stored, ec)) return stored;
      }
    }
  }
  if (p.filename && is_plain_file_name(*p.filename)) {
    if (const auto it = storage_files.find(*p.filename); it != storage_files.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace

std::map<std::string, fs::path> storage_files_by_name(const fs::path& root) {
  std::map<std::string, fs::path> out;
  std::error_code ec;
  if (root.empty() || !fs::is_directory(root, ec)) return out;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // A failing step ends the walk and keeps what was found so far; an entry whose type cannot be
  // read is merely skipped, as it has its own error code. Directory order is unspecified, so which
  // of two files with the same name is kept is not fixed.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code file_ec;
    if (it->is_regular_file(file_ec)) out.emplace(it->path().filename().string(), it->path());
  }
  return out;
}

std::size_t index_invoice_texts(Database& db, std::size_t batch, const std::map<std::string, fs::path>& storage_files) {
  std::vector<Pending> pending;
  {
    // The rows are copied out so that this session ends with the block, before the slow PDF
    // reading.
    Session s = db.session();
    SQLite::Statement st(s.read(),
                         "SELECT i.id, i.pdf_filename, i.extraction_notes, "
                         "EXISTS (SELECT 1 FROM invoice_texts t WHERE t.rowid = i.id) "
                         "FROM invoices i WHERE i.id > ? ORDER BY i.id LIMIT ?");
    st.bind(1, committed_position(s));
    st.bind(2, static_cast<std::int64_t>(batch));
    while (st.executeStep()) {
      Pending p;
      p.id = st.getColumn(0).getInt64();
      if (!st.getColumn(1).isNull()) p.filename = st.getColumn(1).getString();
      if (!st.getColumn(2).isNull()) p.notes = st.getColumn(2).getString();
      p.has_text = st.getColumn(3).getInt() != 0;
      pending.push_back(std::move(p));
    }
  }
  if (pending.empty()) return 0;

  // The files are read with no transaction open.
  std::vector<std::pair<std::int64_t, std::string>> texts;
  for (const Pending& p : pending) {
    if (p.has_text) continue;
    const auto path = pdf_of(p, storage_files);
    if (!path) continue;
    TextLayerReading reading = read_text_layer(*path);
    // An invoice with no text is not tried again by later batches, since the position moves past
    // it all the same.
    if (!reading.text.empty()) texts.emplace_back(p.id, std::move(reading.text));
  }

  Session s = db.session(SessionIntent::kWrite);
  for (const auto& [id, text] : texts) {
    // Intake may have read the invoice again meanwhile, or it may be gone: neither is undone.
    SQLite::Statement still(s.write(),
                            "SELECT 1 FROM invoices i WHERE i.id = ?1 "
                            "AND NOT EXISTS (SELECT 1 FROM invoice_texts t WHERE t.rowid = ?1)");
    still.bind(1, id);
    if (still.executeStep()) invoice_texts::put(s, id, text);
  }
  SQLite::Statement pos(s.write(),
                        "INSERT INTO invoice_text_progress (id, last_id) VALUES (1, ?) "
                        "ON CONFLICT (id) DO UPDATE SET last_id = excluded.last_id");
  // The last id of the batch, not of the last text, so invoices without a PDF are passed too.
  // Committed with the texts, it never runs ahead of them.
  pos.bind(1, pending.back().id);
  pos.exec();
  s.commit();
  return pending.size();
}

TextIndexProgress invoice_text_progress(Database& db) {
  Session s = db.session();
  TextIndexProgress p;
  // Each comparison counts as 1 or 0: with ids 1, 2, 5, 9 and position 5, total is 4 and done 3.
  // SUM over an empty table is NULL, hence the COALESCE.
  SQLite::Statement st(s.read(), "SELECT COUNT(*), COALESCE(SUM(id <= ?), 0) FROM invoices");
  st.bind(1, committed_position(s));
  if (st.executeStep()) {
    p.total = st.getColumn(0).getInt64();
    p.done = st.getColumn(1).getInt64();
  }
  return p;
}

TextIndexer::TextIndexer(Database& db) : db_(db) {}

TextIndexer::~TextIndexer() {
  {
    // Set under the mutex so the worker cannot miss the wake-up between testing the flag and
    // sleeping. The lock is released before join, as the worker needs it to wake.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void TextIndexer::start() {
  std::lock_guard lock(mutex_);
  // A worker that has finished stays joinable, so a second call starts no new run.
  if (worker_.joinable() || stopping_) return;
  running_ = true;
  worker_ = std::thread([this] { run(); });
}

TextIndexProgress TextIndexer::progress() {
  {
    // Without a worker nothing moves: the database's own figures.
    std::lock_guard lock(mutex_);
    if (!worker_.joinable()) return invoice_text_progress(db_);
  }
  TextIndexProgress p;
  p.done = done_;
  // The worker raises done_ before total_, so a reader in between could otherwise see more done
  // than there are.
  p.total = std::max<std::int64_t>(total_, done_);
  p.running = running_;
  return p;
}

void TextIndexer::run() {
  try {
    const TextIndexProgress at_start = invoice_text_progress(db_);
    done_ = at_start.done;
    total_ = at_start.total;
    if (at_start.done < at_start.total) {
      std::string storage;
      {
        Session s = db_.session();
        storage = read_setting(s, "pdf_storage_folder").value_or("");
      }
      // Walked once per run; a file stored later is found only through the path in its invoice's
      // notes.
      const auto storage_files = storage_files_by_name(storage);
      indexer_log()->info("Indexing invoice texts from {} of {}", at_start.done, at_start.total);
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          // True only when stopping; a timeout gives false and the next batch runs, with the mutex
          // already released.
          if (wake_.wait_for(lock, kPause, [this] { return stopping_; })) break;
        }
        const std::size_t passed = index_invoice_texts(db_, kBatch, storage_files);
        if (passed == 0) break;
        done_ += static_cast<std::int64_t>(passed);
        // Invoices added meanwhile are passed too; the total grows with them.
        if (done_ > total_) total_ = done_.load();
      }
    }
  } catch (const std::exception& e) {
    // An exception leaving the thread's function would end the whole process. Batches already
    // committed keep their position.
    indexer_log()->error("Indexing invoice texts stopped: {}", e.what());
  }
  running_ = false;
}

}  // namespace fenra
