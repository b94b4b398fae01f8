// The command line of oakhoard-server: the subcommand and its flags, and the help text.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "error.h"

namespace oakhoard::server {

// What a `serve` run needs.
struct ServerConfig {
  std::string address = "127.0.0.1";
  int port = 8470;
  std::string dataDir;    // default: $XDG_DATA_HOME/oakhoard-server or ~/.local/share/oakhoard-server
  std::string publicURL;  // default: derived from the scheme, address and bound port
  std::string tlsCert, tlsKey;
  bool openRegistration = false;
  std::string releasesDir;
  int threads = 64;
};

enum class Command { serve, createVault, publishRelease, help };

struct CommandLine {
  Command command = Command::serve;
  ServerConfig config;
  std::string version;                 // publish-release
  std::vector<std::string> arguments;  // publish-release: the archives
};

Result<CommandLine> parseCommandLine(const std::vector<std::string>& args);

std::string helpText();

// The public base URL when none was configured: scheme://host:port, where a loopback
// or wildcard address is named "localhost" under TLS (certificates name hosts) and a
// wildcard address is named "localhost" without it.
std::string defaultPublicURL(const ServerConfig& config, int boundPort);

}  // namespace oakhoard::server
