#include "app/db/database.hpp"

#include "app/db/schema.hpp"
#include "app/util/log.hpp"

namespace fenra {

namespace {
constexpr int kBusyTimeoutMs = 60000;
constexpr std::size_t kMaxIdleConnections = 8;
}  // namespace

Database::Database(std::filesystem::path file) : file_(std::move(file)) {
  // Open once here so a database that cannot be opened fails at start, not at the first request.
  release(open_connection());
}

Database::~Database() = default;

std::unique_ptr<SQLite::Database> Database::open_connection() const {
  auto conn = std::make_unique<SQLite::Database>(file_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE |
                                                                     SQLite::OPEN_FULLMUTEX);
  conn->setBusyTimeout(kBusyTimeoutMs);
  conn->exec("PRAGMA journal_mode=WAL");
  // FULL: a committed invoice survives a power cut, not just a crash of the program.
  conn->exec("PRAGMA synchronous=FULL");
  conn->exec("PRAGMA foreign_keys=ON");
  return conn;
}

void Database::create_all() {
  auto conn = acquire();
  create_missing_tables(*conn);
  release(std::move(conn));
}

Session Database::session(SessionIntent intent) { return Session(*this, intent); }

std::unique_ptr<SQLite::Database> Database::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
  }
  return open_connection();
}

void Database::release(std::unique_ptr<SQLite::Database> conn) {
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(conn));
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
  conn_->exec(state == State::kWrite ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  state_ = state;
}

SQLite::Database& Session::read() {
  if (state_ == State::kNone) begin(intent_ == SessionIntent::kWrite ? State::kWrite : State::kRead);
  return *conn_;
}

SQLite::Database& Session::write() {
  if (state_ == State::kRead) {
    // A deferred reader cannot safely become a writer under WAL (its snapshot may be stale and
    // the upgrade fails at once with SQLITE_BUSY). Nothing was written yet, so end it.
    conn_->exec("COMMIT");
    state_ = State::kNone;
  }
  if (state_ == State::kNone) begin(State::kWrite);
  return *conn_;
}

void Session::commit() {
  if (state_ == State::kNone) return;
  conn_->exec("COMMIT");
  state_ = State::kNone;
}

void Session::rollback() noexcept {
  if (state_ == State::kNone) return;
  try {
    conn_->exec("ROLLBACK");
  } catch (const std::exception& e) {
    logger("db")->error("rollback failed: {}", e.what());
  }
  state_ = State::kNone;
}

}  // namespace fenra
