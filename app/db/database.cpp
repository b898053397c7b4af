#include "app/db/database.hpp"

#include <sqlite3.h>

#include <cstring>

#include "app/db/schema.hpp"
#include "app/util/log.hpp"

namespace fenra {

namespace {
constexpr int kBusyTimeoutMs = 60000;
constexpr std::size_t kMaxIdleConnections = 8;

unsigned char ascii_lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// contains_ci(needle, text1, text2, ...): whether any of the texts holds needle, letters A to Z
// compared without case, every other byte exactly. For a needle without "%" or "_" this is what
// `text1 LIKE '%needle%' OR text2 LIKE ...` answers in a WHERE clause, without the pattern
// machinery and with one call per row instead of one per column: the dashboard's search runs it
// over five columns of every row. NULL texts match nothing.
bool holds(const unsigned char* hay, int hay_len, const unsigned char* needle, int needle_len) {
  if (needle_len == 0) return true;
  const unsigned char first = ascii_lower(needle[0]);
  for (int i = 0; i + needle_len <= hay_len; ++i) {
    if (ascii_lower(hay[i]) != first) continue;
    int k = 1;
    while (k < needle_len && ascii_lower(hay[i + k]) == ascii_lower(needle[k])) ++k;
    if (k == needle_len) return true;
  }
  return false;
}

void contains_ci(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* needle = sqlite3_value_text(argv[0]);
  const int needle_len = sqlite3_value_bytes(argv[0]);
  for (int i = 1; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
    const auto* hay = sqlite3_value_text(argv[i]);
    if (holds(hay, sqlite3_value_bytes(argv[i]), needle, needle_len)) {
      sqlite3_result_int(ctx, 1);
      return;
    }
  }
  sqlite3_result_int(ctx, 0);
}

}  // namespace

Database::Database(std::filesystem::path file) : file_(std::move(file)) {
  // Open once here so a database that cannot be opened fails at start, not at the first request.
  release(acquire());
}

Database::~Database() = default;

std::unique_ptr<SQLite::Database> Database::open_connection() const {
  // A connection belongs to one session, and a session to one thread at a time (the pool hands
  // it over under its own lock), so SQLite's per-call mutexes would only cost time.
  auto conn = std::make_unique<SQLite::Database>(file_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE |
                                                                     SQLite::OPEN_NOMUTEX);
  conn->setBusyTimeout(kBusyTimeoutMs);
  conn->exec("PRAGMA journal_mode=WAL");
  // FULL: a committed invoice survives a power cut, not just a crash of the program.
  conn->exec("PRAGMA synchronous=FULL");
  conn->exec("PRAGMA foreign_keys=ON");
  sqlite3_create_function(conn->getHandle(), "contains_ci", -1,
                          SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, contains_ci, nullptr,
                          nullptr);
  return conn;
}

void Database::create_all() {
  auto conn = acquire();
  create_missing_tables(*conn->db);
  release(std::move(conn));
}

Session Database::session(SessionIntent intent) { return Session(*this, intent); }

std::unique_ptr<Database::Connection> Database::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  auto conn = std::make_unique<Connection>();
  conn->db = open_connection();
  return conn;
}

void Database::release(std::unique_ptr<Connection> conn) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(conn));
}

void Database::release_memory() {
  std::lock_guard lock(mutex_);
  for (const auto& conn : idle_) sqlite3_db_release_memory(conn->db->getHandle());
}

Session::Session(Database& db, SessionIntent intent) : db_(&db), conn_(db.acquire()), intent_(intent) {}

Session::Session(Session&& other) noexcept
    : db_(other.db_), conn_(std::move(other.conn_)), intent_(other.intent_), state_(other.state_) {
  other.state_ = State::kNone;
}

Session::~Session() {
  if (!conn_) return;
  rollback();
  db_->release(std::move(conn_));
}

void Session::begin(State state) {
  conn_->db->exec(state == State::kWrite ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  state_ = state;
}

SQLite::Database& Session::read() {
  if (state_ == State::kNone) begin(intent_ == SessionIntent::kWrite ? State::kWrite : State::kRead);
  return *conn_->db;
}

SQLite::Database& Session::write() {
  if (state_ == State::kRead) {
    // A deferred reader cannot safely become a writer under WAL (its snapshot may be stale and
    // the upgrade fails at once with SQLITE_BUSY). Nothing was written yet, so end it.
    conn_->db->exec("COMMIT");
    state_ = State::kNone;
  }
  if (state_ == State::kNone) begin(State::kWrite);
  return *conn_->db;
}

void Session::commit() {
  if (state_ == State::kNone) return;
  conn_->db->exec("COMMIT");
  state_ = State::kNone;
}

void Session::rollback() noexcept {
  if (state_ == State::kNone) return;
  try {
    conn_->db->exec("ROLLBACK");
  } catch (const std::exception& e) {
    logger("db")->error("rollback failed: {}", e.what());
  }
  state_ = State::kNone;
}

SnapshotMemo* Session::memo() {
  if (state_ == State::kWrite || (state_ == State::kNone && intent_ == SessionIntent::kWrite)) return nullptr;
  SQLite::Database& conn = read();
  // A deferred transaction takes its snapshot at its first read; this is one. The pager's data
  // version, unlike the pragma's, also moves with this connection's own commits.
  conn.exec("PRAGMA data_version");
  unsigned int version = 0;
  if (sqlite3_file_control(conn.getHandle(), "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) {
    return nullptr;
  }
  SnapshotMemo& memo = conn_->memo;
  if (!memo.known_ || memo.version_ != version) {
    memo.values_.clear();
    memo.version_ = version;
    memo.known_ = true;
  }
  return &memo;
}

}  // namespace fenra
