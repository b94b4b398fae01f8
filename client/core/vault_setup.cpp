/*
 * Runs the vault key exchange: a masked prompt, one ExchangeToken call under vaultSetupTimeout,
 * then the returned id, git address and agent token saved through config.h. The other two
 * functions read or clear the same stored setup.
 */
#include "vault_setup.h"

#include "config.h"
#include "dialogs.h"
#include "log.h"
#include "rpc.h"

namespace oakhoard {

void setupVault() {
  auto key = enterText("Oakhoard — Vault setup", "Enter your Vault Key:", textEntry::masked);
  // A cancelled or empty result returns before the failure check, so it logs nothing.
  if (key.cancelled() || key.value.empty()) return;
  if (key.failed()) {
    logLine("setup: vault key prompt: " + key.error.text);
    return;
  }

  const callContext ctx = withTimeout(vaultSetupTimeout);
  v1::ExchangeTokenRequest request;
  request.set_vault_key(key.value);
  auto reply = rpcClient()->ExchangeToken(ctx, request);
  if (!reply) {
    logLine("setup: ExchangeToken: " + reply.error().text);
    // The log line above already tells what went wrong; a failing box has nowhere to go.
    showError("Oakhoard — Setup failed", "Could not connect to the server. Check your vault key.");
    return;
  }

  std::string gitURL = reply->git_url();
  // When the service sends no git address, one is built from the server address and the vault id,
  // as in "<server>/git/<vault id>".
  if (gitURL.empty()) gitURL = serverURL() + "/git/" + reply->vault_id();
  if (auto saved = saveVaultSetup(reply->vault_id(), gitURL, reply->agent_token()); !saved) {
    logLine("setup: save: " + saved.error().text);
    return;
  }
  logf("setup: vault configured vault={}", reply->vault_id());
}

bool isVaultConfigured() {
  auto cfg = loadConfig();
  return cfg && !cfg->VaultID.empty();
}

Status resetVault() { return saveVaultSetup("", "", ""); }

}  // namespace oakhoard
