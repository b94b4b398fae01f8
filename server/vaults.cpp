/*
 * Joins the Store to the vault repositories and the credentials. Vault keys and agent tokens are
 * generated here, only their sha256 digests reach the Store, and the plain values are returned
 * once to the caller.
 */
#include "vaults.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "fsutil.h"
#include "secrets.h"
#include "vault_repo.h"

namespace oakhoard::server {

Result<std::unique_ptr<Store>> openData(const DataLayout& layout) {
  OAK_TRY("data folder", makeDirs(layout.dataDir, 0700));
  OAK_TRY("data folder", makeDirs(layout.reposDir(), 0700));
  return Store::open(layout.dbPath());
}

Result<NewVault> createVault(Store& store, const DataLayout& layout) {
  NewVault vault;
  OAK_TRY_ASSIGN(vault.vaultID, "create vault", newVaultID());
  OAK_TRY_ASSIGN(vault.vaultKey, "create vault", newVaultKey(vault.vaultID));
  // The repository is made before the database row and removed again if the row cannot be added,
  // so a vault row never exists without its repository.
  OAK_TRY("create vault", createVaultRepo(layout.reposDir(), vault.vaultID));
  if (Status st = store.addVault(vault.vaultID, sha256(vault.vaultKey), std::time(nullptr)); !st) {
    std::error_code ec;
    std::filesystem::remove_all(layout.repoDir(vault.vaultID), ec);
    return fail(wrap("create vault", st.error()));
  }
  return vault;
}

Result<Exchanged> exchangeToken(Store& store, const std::string& vaultKey) {
  Exchanged result;
  std::string vaultID = vaultIDOfKey(vaultKey);
  // A key with no vault id inside is refused without a database lookup.
  if (vaultID.empty()) return result;
  OAK_TRY_ASSIGN(std::string stored, "", store.vaultKeyDigest(vaultID));
  // An unknown vault is compared against a digest of the same length, so both
  // refusals take the same path.
  if (stored.empty()) stored.assign(32, '\0');
  if (!constantTimeEqual(stored, sha256(vaultKey))) return result;
  OAK_TRY_ASSIGN(std::string token, "", newAgentToken());
  // Only the token's digest is stored; the plain token exists only in the returned result.
  OAK_TRY("", store.addAgentToken(vaultID, sha256(token), std::time(nullptr)));
  result.outcome = AuthOutcome::ok;
  result.vaultID = vaultID;
  result.agentToken = std::move(token);
  return result;
}

Result<AuthOutcome> checkAgent(Store& store, const std::string& vaultID, const std::string& agentToken) {
  // A malformed id or an empty token is refused before any hashing or query.
  if (!isValidVaultID(vaultID) || agentToken.empty()) return AuthOutcome::refused;
  OAK_TRY_ASSIGN(bool ok, "", store.checkAgentToken(vaultID, sha256(agentToken)));
  return ok ? AuthOutcome::ok : AuthOutcome::refused;
}

}  // namespace oakhoard::server
