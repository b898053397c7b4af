#pragma once
// The shared database handle and the per-request session.
//
// Every request works in one Session: its own SQLite connection and transaction. Readers run
// in deferred transactions (WAL gives each a stable snapshot); a writer holds the write lock
// from its first write to its commit, taken with BEGIN IMMEDIATE so that concurrent writers wait
// on the busy timeout instead of failing with "database is locked". Whatever a session has not
// committed is rolled back when it ends.
#include <any>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

namespace fenra {

class Session;

enum class SessionIntent { kRead, kWrite };

// Values worked out from the data (counts, sums) kept with one pooled connection for as long as
// that connection reads the same data: emptied as soon as it sees the database changed, whether by
// its own commits, by another connection of this process or by another process. Keys are the
// callers' own; a value of another type under the same key is not found.
class SnapshotMemo {
 public:
  template <class T>
  const T* find(const std::string& key) const {
    const auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  void put(const std::string& key, T value) {
    // Few filters repeat; a flood of distinct ones only costs their recomputation.
    if (values_.size() >= kMaxValues) values_.clear();
    values_.insert_or_assign(key, std::any(std::move(value)));
  }

 private:
  friend class Session;
  static constexpr std::size_t kMaxValues = 256;
  bool known_ = false;
  std::uint32_t version_ = 0;
  std::unordered_map<std::string, std::any> values_;
};

class Database {
 public:
  // Opens (and creates when missing) the file; folders must exist. Throws on failure.
  explicit Database(std::filesystem::path file);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Creates every table and index that does not exist yet; existing ones are never altered.
  void create_all();

  // A new session; kWrite takes the write lock at the start of each transaction.
  // Thread-safe: sessions come from a pool of connections.
  Session session(SessionIntent intent = SessionIntent::kRead);

  const std::filesystem::path& file() const { return file_; }

  // Frees what the idle pooled connections keep cached (a large import fills a connection's page
  // cache). Thread-safe; sessions in use are not touched.
  void release_memory();

 private:
  friend class Session;
  struct Connection {
    std::unique_ptr<SQLite::Database> db;
    SnapshotMemo memo;
  };
  std::unique_ptr<SQLite::Database> open_connection() const;
  std::unique_ptr<Connection> acquire();
  void release(std::unique_ptr<Connection> conn);

  std::filesystem::path file_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

class Session {
 public:
  Session(Database& db, SessionIntent intent);
  ~Session();
  Session(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session& operator=(Session&&) = delete;

  // The connection inside a transaction fit for reading (begun on first use).
  SQLite::Database& read();
  // The connection inside a transaction that holds the write lock. A read-only transaction
  // in progress is ended first, so the writer sees the newest committed data from here on.
  SQLite::Database& write();

  // Commits the open transaction, if any. Throws SQLite::Exception on failure; the caller
  // then calls rollback() and reports it.
  void commit();
  // Discards what is not committed. Never throws.
  void rollback() noexcept;
  bool in_transaction() const { return state_ != State::kNone; }

  // The memo of what this connection's current read snapshot holds, opening the snapshot (a read
  // transaction) when none is open; values put in it must come from this same transaction.
  // Nothing while the session holds the write lock: its own uncommitted writes are not seen as
  // a change.
  SnapshotMemo* memo();

 private:
  enum class State { kNone, kRead, kWrite };
  void begin(State state);

  Database* db_;
  std::unique_ptr<Database::Connection> conn_;
  SessionIntent intent_;
  State state_ = State::kNone;
};

}  // namespace fenra
