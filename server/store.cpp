#include "store.h"

#include <fmt/format.h>

#include "secrets.h"

namespace oakhoard::server {
namespace {

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

Error dbError(sqlite3* db, std::string_view step) {
  return makeError(fmt::format("database: {}: {}", step, sqlite3_errmsg(db)));
}

// A length of -1 makes SQLite read sql up to its terminating NUL, and the null tail pointer means
// only the first statement in sql is prepared.
Result<Stmt> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return fail(dbError(db, "prepare"));
  return Stmt(raw);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, so the string may be destroyed before
// the statement is stepped; the same holds in bindBlob.
void bindText(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void bindBlob(sqlite3_stmt* s, int index, const std::string& blob) {
  sqlite3_bind_blob(s, index, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
}

// A NULL column and a zero-length blob both give an empty string, which vaultKeyDigest's callers
// read as absent.
std::string columnBytes(sqlite3_stmt* s, int col) {
  const void* data = sqlite3_column_blob(s, col);
  int n = sqlite3_column_bytes(s, col);
  if (!data || n <= 0) return {};
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(n));
}

Status stepDone(sqlite3* db, sqlite3_stmt* s, std::string_view what) {
  if (sqlite3_step(s) != SQLITE_DONE) return fail(dbError(db, what));
  return {};
}

// Every statement uses IF NOT EXISTS, so running this on each open leaves an existing database as
// it is. The snapshots primary key (vault_id, commit_sha) lets a commit appear at most once per
// vault, which recordPush relies on.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS vaults (
  id TEXT PRIMARY KEY,
  key_digest BLOB NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS agent_tokens (
  token_digest BLOB PRIMARY KEY,
  vault_id TEXT NOT NULL REFERENCES vaults(id),
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS agent_tokens_by_vault ON agent_tokens(vault_id);
CREATE TABLE IF NOT EXISTS pushes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  vault_id TEXT NOT NULL REFERENCES vaults(id),
  pushed_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS snapshots (
  vault_id TEXT NOT NULL REFERENCES vaults(id),
  commit_sha TEXT NOT NULL,
  push_id INTEGER NOT NULL REFERENCES pushes(id),
  position INTEGER NOT NULL,
  PRIMARY KEY (vault_id, commit_sha)
);
CREATE INDEX IF NOT EXISTS snapshots_by_push ON snapshots(vault_id, push_id, position);
)sql";

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // The Store owns the handle before rc is checked, because sqlite3_open_v2 can return a handle
  // even when it fails; the Closer then closes it when the error is returned.
  std::unique_ptr<Store> store(new Store(raw));
  if (rc != SQLITE_OK) {
    return fail(fmt::format("database: open {}: {}", path, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  // The argument is in milliseconds: a statement waits up to 10 seconds for another process's lock
  // before it reports busy.
  sqlite3_busy_timeout(raw, 10000);
  OAK_TRY("", store->exec("PRAGMA journal_mode=WAL"));
  // foreign_keys applies per connection, so it is set on every open; with it, agent_tokens, pushes
  // and snapshots rows must name an existing vault.
  OAK_TRY("", store->exec("PRAGMA foreign_keys=ON"));
  OAK_TRY("", store->exec("PRAGMA synchronous=NORMAL"));
  OAK_TRY("", store->exec(kSchema));
  return store;
}

// Takes no lock. open calls it before the Store is shared, and recordPush calls it while already
// holding mutex_, which a second lock on the non-recursive std::mutex would deadlock. sqlite3_exec
// runs every statement in sql, which kSchema needs.
Status Store::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db_.get());
    sqlite3_free(message);
    return fail("database: " + text);
  }
  return {};
}

Status Store::addVault(const std::string& vaultID, const std::string& keyDigest, std::int64_t now) {
  std::lock_guard lock(mutex_);
  OAK_TRY_ASSIGN(Stmt s, "",
                 prepare(db_.get(), "INSERT INTO vaults(id, key_digest, created_at) VALUES(?, ?, ?)"));
  bindText(s.get(), 1, vaultID);
  bindBlob(s.get(), 2, keyDigest);
  sqlite3_bind_int64(s.get(), 3, now);
  return stepDone(db_.get(), s.get(), "add vault");
}

Result<bool> Store::hasVault(const std::string& vaultID) {
  // Holds no lock itself, because vaultKeyDigest takes mutex_; an empty digest stands for no row.
  OAK_TRY_ASSIGN(std::string digest, "", vaultKeyDigest(vaultID));
  return !digest.empty();
}

Result<std::string> Store::vaultKeyDigest(const std::string& vaultID) {
  std::lock_guard lock(mutex_);
  OAK_TRY_ASSIGN(Stmt s, "", prepare(db_.get(), "SELECT key_digest FROM vaults WHERE id = ?"));
  bindText(s.get(), 1, vaultID);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) return columnBytes(s.get(), 0);
  if (rc == SQLITE_DONE) return std::string();
  return fail(dbError(db_.get(), "look up vault"));
}

Status Store::addAgentToken(const std::string& vaultID, const std::string& tokenDigest,
                            std::int64_t now) {
  std::lock_guard lock(mutex_);
  OAK_TRY_ASSIGN(Stmt s, "",
                 prepare(db_.get(),
                         "INSERT INTO agent_tokens(token_digest, vault_id, created_at) VALUES(?, ?, ?)"));
  bindBlob(s.get(), 1, tokenDigest);
  bindText(s.get(), 2, vaultID);
  sqlite3_bind_int64(s.get(), 3, now);
  return stepDone(db_.get(), s.get(), "add agent token");
}

Result<bool> Store::checkAgentToken(const std::string& vaultID, const std::string& tokenDigest) {
  std::lock_guard lock(mutex_);
  OAK_TRY_ASSIGN(Stmt s, "", prepare(db_.get(), "SELECT token_digest FROM agent_tokens WHERE vault_id = ?"));
  bindText(s.get(), 1, vaultID);
  bool found = false;
  for (;;) {
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(dbError(db_.get(), "look up agent tokens"));
    // No early exit: the time taken does not depend on which token matched.
    if (constantTimeEqual(columnBytes(s.get(), 0), tokenDigest)) found = true;
  }
  return found;
}

Status Store::recordPush(const std::string& vaultID, const std::vector<std::string>& commits,
                         std::int64_t pushedAt) {
  if (commits.empty()) return {};
  std::lock_guard lock(mutex_);
  // IMMEDIATE takes the write lock at the start, so a competing writer is waited for here, within
  // the busy timeout, rather than partway through the inserts.
  OAK_TRY("", exec("BEGIN IMMEDIATE"));
  auto body = [&]() -> Status {
    OAK_TRY_ASSIGN(Stmt push, "", prepare(db_.get(), "INSERT INTO pushes(vault_id, pushed_at) VALUES(?, ?)"));
    bindText(push.get(), 1, vaultID);
    sqlite3_bind_int64(push.get(), 2, pushedAt);
    OAK_TRY("", stepDone(db_.get(), push.get(), "record push"));
    // This is the id of the pushes row just inserted; mutex_ keeps other threads off this
    // connection between that insert and this call.
    std::int64_t pushID = sqlite3_last_insert_rowid(db_.get());
    // OR IGNORE keeps a commit that the vault already has with its first push and position,
    // instead of failing the whole transaction.
    OAK_TRY_ASSIGN(Stmt add, "",
                   prepare(db_.get(),
                           "INSERT OR IGNORE INTO snapshots(vault_id, commit_sha, push_id, position) "
                           "VALUES(?, ?, ?, ?)"));
    // Positions count from 0 in the order given, newest first. Example: commits {c3, c2, c1} get
    // 0, 1, 2; if c2 came with an earlier push it keeps that row, so this push holds only
    // positions 0 and 2.
    std::int64_t position = 0;
    for (const std::string& sha : commits) {
      sqlite3_reset(add.get());
      bindText(add.get(), 1, vaultID);
      bindText(add.get(), 2, sha);
      sqlite3_bind_int64(add.get(), 3, pushID);
      sqlite3_bind_int64(add.get(), 4, position++);
      OAK_TRY("", stepDone(db_.get(), add.get(), "record commit"));
    }
    return {};
  };
  if (Status st = body(); !st) {
    // The rollback's own error is discarded, so the caller sees the failure that caused it.
    consumeError(exec("ROLLBACK"));
    return st;
  }
  return exec("COMMIT");
}

Result<std::vector<SnapshotRow>> Store::listSnapshots(const std::string& vaultID) {
  std::lock_guard lock(mutex_);
  // push_id descending puts the newest push first, since AUTOINCREMENT ids only grow. position
  // ascending keeps each push's commits newest first, as recorded.
  OAK_TRY_ASSIGN(Stmt s, "",
                 prepare(db_.get(),
                         "SELECT s.commit_sha, p.pushed_at FROM snapshots s JOIN pushes p ON p.id = s.push_id "
                         "WHERE s.vault_id = ? ORDER BY s.push_id DESC, s.position ASC"));
  bindText(s.get(), 1, vaultID);
  std::vector<SnapshotRow> rows;
  for (;;) {
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(dbError(db_.get(), "list snapshots"));
    rows.push_back({columnBytes(s.get(), 0), sqlite3_column_int64(s.get(), 1)});
  }
  return rows;
}

}  // namespace oakhoard::server
