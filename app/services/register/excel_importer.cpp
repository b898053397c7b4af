#include "app/services/register/excel_importer.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "app/db/database.hpp"
#include "app/services/register/register_rows.hpp"
#include "app/services/register/register_store.hpp"
#include "app/util/log.hpp"
#include "app/util/text.hpp"

namespace fenra {

const std::vector<RegisterColumn>& register_columns() {
  using K = RegisterKind;
  static const std::vector<RegisterColumn> kColumns = {
      {"SE IMPUTA A PROYECTO", "project_name", K::text},
      {"FECH. FACT", "invoice_date", K::date},
      {"FECHA PAGO", "payment_date", K::date},
      {"n\xC2\xBA pdf", "pdf_number", K::key},
      {"NUM.FACT", "invoice_number", K::text},
      {"EMPRESA", "company_name", K::text},
      {"CIF", "vat_number", K::text},
      {"BASE IMPONIBLE (\xE2\x82\xAC)", "amount_excl_vat", K::amount},
      {"IVA (\xE2\x82\xAC)", "vat_amount", K::amount},
      {"RETENCI\xC3\x93N IRPF (\xE2\x82\xAC)", "irpf_retention", K::amount},
      {"Total suplidos", "total_suplidos", K::amount},
      {"Suplemento", "supplement", K::amount},
      {"IMPORTE FACTURADO (\xE2\x82\xAC)", "total_amount", K::amount},
      {"DETALLE DEL PAGO", "payment_detail", K::text},
      {"Distribuci\xC3\xB3n en la cuenta de explotaci\xC3\xB3n", "expense_type", K::text},
      {"Tipo de pago puntual, mensual, anual", "payment_frequency", K::text},
      {"Fijo o variable", "fixed_or_variable", K::text},
  };
  return kColumns;
}

namespace {

using register_import::ParsedRow;
using register_import::RegisterStore;
using register_import::RowBatch;
using register_import::RowError;
using register_import::RowParser;
using register_import::Unreadable;

std::shared_ptr<spdlog::logger> log() {
  return logger("excel_importer");
}

// Batches from the reading thread to the writing one, a few at a time, so that memory stays
// bounded whatever the size of the sheet: by rows for an ordinary register, by bytes for one
// whose cells are long texts.
class RowQueue {
 public:
  static constexpr std::size_t kBatchRows = 512;
  static constexpr std::size_t kBatchBytes = std::size_t{2} << 20;

  // Blocks while the queue is full; false when the writer gave up (stop reading then).
  bool push(RowBatch batch) {
    std::unique_lock lock(mutex_);
    // An empty queue takes any batch, so one large batch never waits for ever.
    room_.wait(lock, [this] {
      return (batches_.size() < kMaxBatches && queued_bytes_ < kMaxQueuedBytes) || batches_.empty() || abandoned_;
    });
    if (abandoned_) {
      return false;
    }
    queued_bytes_ += batch.bytes;
    batches_.push_back(std::move(batch));
    ready_.notify_one();
    return true;
  }
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  void abandon() {
    const std::lock_guard lock(mutex_);
    abandoned_ = true;
    room_.notify_one();
  }
  // Blocks until a batch or the end; nothing once the reader closed the queue and it is empty.
  std::optional<RowBatch> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !batches_.empty() || closed_; });
    if (batches_.empty()) {
      return std::nullopt;
    }
    RowBatch batch = std::move(batches_.front());
    batches_.pop_front();
    queued_bytes_ -= batch.bytes;
    room_.notify_one();
    return batch;
  }

 private:
  static constexpr std::size_t kMaxBatches = 8;
  static constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<RowBatch> batches_;
  std::size_t queued_bytes_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
};

void note_unreadable(ImportStats& stats, std::int64_t row_number, Unreadable& cell) {
  ++stats.unreadable_count;
  if (stats.unreadable_cells.size() < kKeptUnreadableCells) {
    stats.unreadable_cells.push_back({row_number, register_columns()[cell.column].heading, std::move(cell.excerpt)});
  }
}

}  // namespace

ImportStats import_excel(Session& session, const std::string& filepath) {
  ImportStats stats;
  RowQueue queue;
  std::optional<SheetResult<std::uint32_t>> read;
  std::exception_ptr reader_failure;

  // The sheet is read and its cells parsed on a thread of its own while this one writes the
  // rows already parsed: the two halves cost about the same, so a large register takes half
  // the time.
  std::thread reader([&] {
    try {
      RowParser parser;
      RowBatch batch;
      bool writer_gone = false;
      read = read_first_sheet(filepath, [&](std::uint32_t row_index, std::span<const Cell> cells) {
        ParsedRow row;
        const std::size_t texts_before = batch.texts.size();
        if (parser.parse(row_index, cells, row, batch.texts)) {
          batch.bytes += row.bytes() + (batch.texts.size() - texts_before);
          batch.rows.push_back(std::move(row));
        }
        if (batch.rows.size() >= RowQueue::kBatchRows || batch.bytes >= RowQueue::kBatchBytes) {
          writer_gone = !queue.push(std::exchange(batch, {}));
        }
        return !writer_gone;
      });
      if (!batch.rows.empty()) {
        queue.push(std::move(batch));
      }
    } catch (...) {
      reader_failure = std::current_exception();
    }
    queue.close();
  });

  std::optional<RegisterStore> store;
  try {
    while (auto batch = queue.pop()) {
      for (ParsedRow& row : batch->rows) {
        if (row.kind == ParsedRow::Kind::skipped) {
          ++stats.skipped;
          continue;
        }
        try {
          if (row.kind == ParsedRow::Kind::failed) {
            throw RowError(row.error);
          }
          if (!store) {
            store.emplace(session.write());
          }
          if (const auto id = store->find(row.pdf_number)) {
            store->update(*id, row.values, row.row_number, batch->texts);
            ++stats.updated;
          } else {
            store->insert(row.pdf_number, row.values, row.row_number, batch->texts);
            ++stats.created;
          }
          for (auto& cell : row.unreadable) {
            note_unreadable(stats, row.row_number, cell);
          }
        } catch (const std::exception& e) {
          const std::string n = std::to_string(row.row_number);
          const std::string reason = to_valid_utf8(e.what());
          stats.errors.push_back("Row " + n + ": " + reason);
          log()->error("Error importing row {}: {}", n, reason);
        }
      }
    }
  } catch (...) {
    queue.abandon();
    reader.join();
    store.reset();
    session.rollback();
    throw;  // out of memory and the like: the request's error boundary reports it
  }
  reader.join();
  store.reset();

  std::string unreadable;
  if (reader_failure) {
    try {
      std::rethrow_exception(reader_failure);
    } catch (const std::exception& e) {
      unreadable = e.what();
    } catch (...) {
      unreadable = "unknown failure";
    }
  } else if (!read || !read->ok()) {
    unreadable = read ? read->error().message : "the file was not read";
  }
  if (!unreadable.empty()) {
    // Rows read before a damaged part was reached are not kept: the file counts as unreadable.
    session.rollback();
    stats = ImportStats{};
    unreadable = to_valid_utf8(unreadable);
    stats.errors.push_back("Could not read Excel: " + unreadable);
    log()->error("Could not read Excel: {}", unreadable);
    return stats;
  }
  try {
    session.commit();
  } catch (const std::exception& e) {
    session.rollback();
    // Nothing of the file was stored: the stats count none of its rows, they only say why.
    stats.created = 0;
    stats.updated = 0;
    stats.skipped = 0;
    stats.unreadable_cells.clear();
    stats.unreadable_count = 0;
    stats.errors.push_back("DB commit failed: " + to_valid_utf8(e.what()));
    stats.failed = stats.errors.back();
    log()->error("DB commit failed: {}", e.what());
  }
  return stats;
}

}  // namespace fenra
