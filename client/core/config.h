// The settings file: the `config` record, where config.json lives, its exact written
// form, and the operations through which everything else reads or changes it.
//
// There is no cache: every operation reads or rewrites the file itself. Saves are
// atomic (a new file renamed over the old one, permission 0600) and serialised by one
// process-wide lock around each read-change-write, so overlapping saves from several
// threads lose neither change. Any function may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace oakhoard {

// The settings record. An empty text means "not set"; the three vault fields are set
// and cleared together.
struct config {
  std::string WoWFolder;   // "wow_folder": the game folder holding WTF and Interface
  std::string VaultID;     // "vault_id": the vault, also the git user name
  std::string GitURL;      // "git_url": the vault's git remote
  std::string AgentToken;  // "agent_token": the git password and snapshot-list credential

  bool operator==(const config&) const = default;
};

// The data folder: the user's configuration folder, then "oakhoard". On Linux the
// configuration folder is $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config; on macOS $HOME/Library/Application Support. Fails without HOME.
Result<std::string> dataDir();

// The settings file: dataDir() + "/config.json".
Result<std::string> configPath();

// Reads and parses the file. A missing file is an error like any other.
Result<config> loadConfig();

// Writes the whole record atomically, creating the data folder (0755) when needed.
Status saveConfig(const config& cfg);

// The configured game folder; "no WoW folder configured" when it is empty; the
// loadConfig error unchanged when the file cannot be read.
Result<std::string> loadFolder();

// Sets the game folder, keeping the vault fields of a readable file; an unreadable or
// invalid file counts as an empty record.
Status saveFolder(std::string_view folder);

// Sets the three vault fields, keeping the game folder of a readable file; three empty
// texts clear the vault.
Status saveVaultSetup(std::string_view vaultID, std::string_view gitURL, std::string_view agentToken);

// The file's exact text for a record: "{", one two-space-indented member per line,
// empty vault keys left out, "}" with no line break after it.
std::string encodeConfig(const config& cfg);

// Parses file text: keys matched without regard to letter case, null and unknown keys
// ignored, any other non-string value an error.
Result<config> decodeConfig(std::string_view text);

// A JSON string literal with the quotes: the standard escapes, "<" ">" "&" U+2028
// U+2029 as \u escapes, other non-ASCII as it is, invalid UTF-8 as U+FFFD.
std::string quoteJson(std::string_view text);

}  // namespace oakhoard
