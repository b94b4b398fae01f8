// Connecting the application to the user's vault and disconnecting it: the vault key is
// asked for, exchanged with the service for the vault's id, agent token and git address,
// and those three are stored in the settings. The key itself is never stored or logged.
//
// `setupVault` runs on a background thread of its own (it shows dialogs and waits for
// the network); the other two may run on any thread. All take the settings file's save
// lock only through config.h.
#pragma once

#include <chrono>

#include "error.h"

namespace oakhoard {

// How long the key exchange may take.
inline constexpr std::chrono::seconds vaultSetupTimeout{15};

// Asks for the vault key and stores what the service gives for it. Reports only
// through log lines and dialogs; a cancelled prompt or an empty key leaves no trace.
void setupVault();

// True when the settings load and name a vault.
bool isVaultConfigured();

// Clears the vault id, git address and agent token, keeping the game folder.
Status resetVault();

}  // namespace oakhoard
