/*
 * Reads and writes the settings record as a small JSON file. encodeConfig walks the kMembers table
 * to produce a fixed, ordered text through quoteJson, and decodeConfig parses with nlohmann's
 * ordered_json and maps keys back through the same table. Every write goes through
 * writeConfigLocked, which creates the folder and writes atomically with mode 0600. saveFolder and
 * saveVaultSetup hold saveMutex from their loadConfig to their write, so a concurrent save cannot
 * land between the read and the rewrite. That mutex is the only state the file keeps.
 */
#include "config.h"

#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "fsutil.h"
#include "utf8.h"

namespace oakhoard {
namespace {

// Held around every read-change-write of the file.
std::mutex& saveMutex() {
  // A function-local static is built on first use, so it exists before any caller can lock it.
  static std::mutex m;
  return m;
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Maps a JSON key to a config field through a pointer to member. Only wow_folder is written when
// empty, so an empty record encodes as {"wow_folder": ""}.
struct Member {
  std::string_view key;
  std::string config::*field;
  bool writtenWhenEmpty;
};

// The record's fields in file order.
constexpr Member kMembers[] = {
    {"wow_folder", &config::WoWFolder, true},
    {"vault_id", &config::VaultID, false},
    {"git_url", &config::GitURL, false},
    {"agent_token", &config::AgentToken, false},
};

// Folds ASCII letters only and compares other bytes exactly, so "WoW_Folder" matches "wow_folder".
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the rest is the
// useful part.
std::string jsonMessage(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

// The caller must hold saveMutex. The path is read from the environment on each call.
Status writeConfigLocked(const config& cfg) {
  OAK_TRY_ASSIGN(std::string path, "", configPath());
  OAK_TRY("", makeDirs(parentPath(path), 0755));
  return writeFileAtomic(path, encodeConfig(cfg), 0600);
}

}  // namespace

Result<std::string> dataDir() {
#ifdef __APPLE__
  std::string home = envOrEmpty("HOME");
  if (home.empty()) return fail("$HOME is not defined");
  return home + "/Library/Application Support/oakhoard";
#else
  std::string xdg = envOrEmpty("XDG_CONFIG_HOME");
  // Relative values are invalid by the XDG base directory rules and are ignored.
  if (!xdg.empty() && xdg.front() == '/') return xdg + "/oakhoard";
  std::string home = envOrEmpty("HOME");
  if (home.empty()) return fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return home + "/.config/oakhoard";
#endif
}

Result<std::string> configPath() {
  OAK_TRY_ASSIGN(std::string dir, "", dataDir());
  return dir + "/config.json";
}

// utf8::decode moves pos past one code point. Valid characters are copied as their original bytes
// rather than re-encoded.
std::string quoteJson(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t c = utf8::decode(text, pos);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '<': case '>': case '&': case 0x2028: case 0x2029: break;
      default:
        if (c >= 0x20 && c != utf8::kReplacement) {
          out.append(text.substr(start, pos - start));
          continue;
        }
        if (c == utf8::kReplacement) {
          utf8::append(out, utf8::kReplacement);  // invalid byte, or a real U+FFFD
          continue;
        }
    }
    // Control characters and the characters that are unsafe inside HTML or JavaScript.
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(c >> shift) & 0xF]);
  }
  out.push_back('"');
  return out;
}

// For example, a folder of "/g" with vault_id "v" and the other fields empty encodes as {\n
// "wow_folder": "/g",\n  "vault_id": "v"\n}.
std::string encodeConfig(const config& cfg) {
  std::string out = "{";
  bool first = true;
  for (const Member& m : kMembers) {
    const std::string& value = cfg.*m.field;
    if (value.empty() && !m.writtenWhenEmpty) continue;
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += quoteJson(m.key);
    out += ": ";
    out += quoteJson(value);
  }
  out += "\n}";
  return out;
}

Result<config> decodeConfig(std::string_view text) {
  nlohmann::ordered_json doc;
  try {
    // Invalid UTF-8 inside strings reads as U+FFFD rather than failing the read.
    doc = nlohmann::ordered_json::parse(utf8::sanitize(text));
  } catch (const nlohmann::json::exception& e) {
    return fail(jsonMessage(e));
  }
  if (!doc.is_object()) return fail(std::string("settings are a JSON ") + doc.type_name() + ", not an object");
  config cfg;
  // Keys are visited in file order, so when two keys (say "vault_id" and "VAULT_ID") map to one
  // member, the later key in the file is kept.
  for (const auto& [key, value] : doc.items()) {
    // An exact match wins over a match that ignores letter case.
    const Member* match = nullptr;
    for (const Member& m : kMembers)
      if (m.key == key) match = &m;
    if (!match)
      for (const Member& m : kMembers)
        if (equalsIgnoringCase(m.key, key)) match = &m;
    // Unknown keys and null values leave the field empty; they are not errors.
    if (!match || value.is_null()) continue;
    if (!value.is_string())
      return fail("value of \"" + std::string(match->key) + "\" is a " + value.type_name() + ", not a string");
    cfg.*match->field = value.get_ref<const std::string&>();
  }
  return cfg;
}

Result<config> loadConfig() {
  OAK_TRY_ASSIGN(std::string path, "", configPath());
  OAK_TRY_ASSIGN(std::string text, "", readFile(path));
  OAK_TRY_ASSIGN(config cfg, "parse " + path, decodeConfig(text));
  return cfg;
}

Status saveConfig(const config& cfg) {
  std::lock_guard lock(saveMutex());
  return writeConfigLocked(cfg);
}

Result<std::string> loadFolder() {
  OAK_TRY_ASSIGN(config cfg, "", loadConfig());
  if (cfg.WoWFolder.empty()) return fail("no WoW folder configured");
  return cfg.WoWFolder;
}

Status saveFolder(std::string_view folder) {
  std::lock_guard lock(saveMutex());
  // Any load failure, including a missing or corrupt file, starts from an empty record. The lock
  // is already held, so no other save can change the file between this read and the write.
  config cfg = loadConfig().value_or(config{});
  cfg.WoWFolder = folder;
  return writeConfigLocked(cfg);
}

Status saveVaultSetup(std::string_view vaultID, std::string_view gitURL, std::string_view agentToken) {
  std::lock_guard lock(saveMutex());
  config cfg = loadConfig().value_or(config{});
  cfg.VaultID = vaultID;
  cfg.GitURL = gitURL;
  cfg.AgentToken = agentToken;
  return writeConfigLocked(cfg);
}

}  // namespace oakhoard
