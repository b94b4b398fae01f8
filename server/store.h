// The service's SQLite database: vaults with the digests of their keys, agent
// tokens (digests only), and the commits that pushes delivered to each vault.
//
// A Store may be used from any thread; every operation takes the store's own mutex.
// The database runs in WAL mode with a busy timeout, so that the command-line
// subcommands can write while a server process has it open.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "error.h"

namespace oakhoard::server {

struct SnapshotRow {
  std::string commitSha;
  std::int64_t pushedAt = 0;
};

class Store {
 public:
  // Opens (creating when missing) the database file at `path`.
  static Result<std::unique_ptr<Store>> open(const std::string& path);

  Status addVault(const std::string& vaultID, const std::string& keyDigest, std::int64_t now);
  // Whether the vault exists.
  Result<bool> hasVault(const std::string& vaultID);
  // The stored key digest of a vault; empty when the vault does not exist.
  Result<std::string> vaultKeyDigest(const std::string& vaultID);

  Status addAgentToken(const std::string& vaultID, const std::string& tokenDigest, std::int64_t now);
  // Whether `tokenDigest` is one of the vault's agent tokens; every candidate is
  // compared in constant time.
  Result<bool> checkAgentToken(const std::string& vaultID, const std::string& tokenDigest);

  // Records one push: `commits` newest first; commits already recorded for the
  // vault are kept with their first push.
  Status recordPush(const std::string& vaultID, const std::vector<std::string>& commits,
                    std::int64_t pushedAt);
  // Every recorded commit, newest push first, each push's commits newest first.
  Result<std::vector<SnapshotRow>> listSnapshots(const std::string& vaultID);

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  explicit Store(sqlite3* db) : db_(db) {}
  Status exec(const char* sql);

  std::mutex mutex_;
  std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace oakhoard::server
