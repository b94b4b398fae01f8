// Vaults as the service sees them: creating one (database row and bare repository),
// exchanging a vault key for an agent token, and checking an agent token.
//
// May run on any thread; the Store serialises its own access.
#pragma once

#include <string>

#include "error.h"
#include "store.h"

namespace oakhoard::server {

// Where a server keeps its state: <data>/oakhoard.db and <data>/repos/<vault id>.
struct DataLayout {
  std::string dataDir;
  std::string dbPath() const { return dataDir + "/oakhoard.db"; }
  std::string reposDir() const { return dataDir + "/repos"; }
  std::string repoDir(const std::string& vaultID) const { return reposDir() + "/" + vaultID; }
};

// Creates the data folder's layout (mode 0700: it holds every vault) and opens the
// database.
Result<std::unique_ptr<Store>> openData(const DataLayout& layout);

struct NewVault {
  std::string vaultID;
  std::string vaultKey;  // shown once; only its digest is kept
};
Result<NewVault> createVault(Store& store, const DataLayout& layout);

// Why a credential was refused, kept apart from failures of the service itself.
enum class AuthOutcome { ok, refused };

struct Exchanged {
  AuthOutcome outcome = AuthOutcome::refused;
  std::string vaultID;
  std::string agentToken;
};
// A new agent token for the vault that `vaultKey` opens.
Result<Exchanged> exchangeToken(Store& store, const std::string& vaultKey);

// Whether `agentToken` is a token of vault `vaultID`.
Result<AuthOutcome> checkAgent(Store& store, const std::string& vaultID, const std::string& agentToken);

}  // namespace oakhoard::server
