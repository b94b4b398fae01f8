/*
 * Makes and checks the server's secrets: random hex from OpenSSL, SHA-256 digests, comparison in
 * constant time, and the shapes of vault IDs and keys. A vault ID is 24 lowercase hex characters;
 * a key is that ID, '_', and 64 more hex characters, so vaultIDOfKey recovers the ID from the
 * key's shape alone.
 */
#include "secrets.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <vector>

namespace oakhoard::server {
namespace {

std::string toHex(const unsigned char* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // High nibble first: byte 0xa7 becomes "a7".
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 0xf]);
  }
  return out;
}

bool isLowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

constexpr std::size_t kVaultIDLength = 24;
constexpr std::size_t kKeySecretLength = 64;

}  // namespace

Result<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  // On failure the first entry in OpenSSL's error queue becomes the message.
  if (RAND_bytes(buf.data(), static_cast<int>(bytes)) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return fail(std::string("random: ") + text);
  }
  return toHex(buf.data(), buf.size());
}

std::string sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The result is the raw 32-byte digest, not hex.
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string sha256Hex(std::string_view data) {
  std::string raw = sha256(data);
  return toHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are compared openly; only the contents are compared in time that does not depend on
  // where they differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isValidVaultID(std::string_view id) { return id.size() == kVaultIDLength && isLowerHex(id); }

// 12 random bytes give 24 hex characters, the length isValidVaultID demands.
Result<std::string> newVaultID() { return randomHex(kVaultIDLength / 2); }

Result<std::string> newVaultKey(const std::string& vaultID) {
  OAK_TRY_ASSIGN(std::string secret, "", randomHex(kKeySecretLength / 2));
  return vaultID + "_" + secret;
}

std::string vaultIDOfKey(std::string_view key) {
  // Anything not exactly 89 characters (24 + 1 + 64) with '_' at index 24 and lowercase hex on
  // both sides gives an empty string.
  if (key.size() != kVaultIDLength + 1 + kKeySecretLength || key[kVaultIDLength] != '_') return {};
  std::string_view id = key.substr(0, kVaultIDLength);
  if (!isValidVaultID(id) || !isLowerHex(key.substr(kVaultIDLength + 1))) return {};
  return std::string(id);
}

// 32 random bytes, 64 hex characters.
Result<std::string> newAgentToken() { return randomHex(32); }

}  // namespace oakhoard::server
