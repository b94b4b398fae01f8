// Secrets of the vault service: random identifiers and credentials, their SHA-256
// digests (the only form in which they are stored) and constant-time comparison.
//
// All functions may run on any thread and take no locks.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace oakhoard::server {

// `bytes` random bytes from the system's CSPRNG, written as lower-case hex.
Result<std::string> randomHex(std::size_t bytes);

// The raw 32-byte SHA-256 digest of `data`.
std::string sha256(std::string_view data);

// The SHA-256 digest of `data` as 64 lower-case hex characters.
std::string sha256Hex(std::string_view data);

// Equal lengths and equal bytes, in time that depends on the length only.
bool constantTimeEqual(std::string_view a, std::string_view b);

// A vault id: 24 lower-case hex characters. Every path built from a vault id is
// checked with this first.
bool isValidVaultID(std::string_view id);

// A new vault id (96 random bits).
Result<std::string> newVaultID();

// Vault keys carry their vault's id so that checking one is a lookup by id followed
// by a constant-time comparison of digests: "<vault id>_<64 hex characters>".
Result<std::string> newVaultKey(const std::string& vaultID);
// The vault id inside a vault key, or empty when the key is not of that form.
std::string vaultIDOfKey(std::string_view key);

// A new agent token: 256 random bits as 64 hex characters.
Result<std::string> newAgentToken();

}  // namespace oakhoard::server
