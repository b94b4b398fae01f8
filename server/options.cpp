/*
 * Turns the server's argument list into a CommandLine and fills the defaults the flags leave open.
 * parseCommandLine reads an optional leading subcommand, then flags as "--flag value" or
 * "--flag=value", filling the ServerConfig, and finally checks how the flags combine and fills the
 * data folder. defaultPublicURL is called later, once the listening port is known, to name the
 * server when no --public-url was given.
 */
#include "options.h"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

namespace oakhoard::server {
namespace {

// Tries $XDG_DATA_HOME, then $HOME, skipping a variable that is unset or empty; with neither, the
// result is a relative folder under the current working directory.
std::string defaultDataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/oakhoard-server";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/share/oakhoard-server";
  return "oakhoard-server-data";
}

bool isLoopback(const std::string& address) {
  return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

}  // namespace

std::string helpText() {
  return R"(oakhoard-server: a self-hostable Oakhoard vault service.

Usage:
  oakhoard-server [serve] [flags]          run the service
  oakhoard-server create-vault [flags]     create a vault, print its id and key (once)
  oakhoard-server publish-release --releases-dir DIR --version V ARCHIVE...
                                           publish client archives named
                                           oakhoard_<V>_<os>_<arch>.tar.gz (or .zip)

Flags:
  --address ADDR        address to listen on (default 127.0.0.1; 0.0.0.0 for all)
  --port N              port to listen on (default 8470; 0 picks a free port)
  --data-dir DIR        folder for the database and the vaults' repositories
                        (default $XDG_DATA_HOME/oakhoard-server, else
                        ~/.local/share/oakhoard-server)
  --public-url URL      base URL clients reach this server at, used in the git and
                        download addresses it hands out (default scheme://ADDR:PORT)
  --tls-cert FILE       serve HTTPS with this certificate chain (PEM) ...
  --tls-key FILE        ... and this private key (PEM)
  --open-registration   let anyone create a vault with the Register call
  --releases-dir DIR    folder of published client releases (serves
                        /api/latest-client and /releases/)
  --threads N           worker threads (default 64)
  --help                show this text

On start the server prints one line to standard output:
  oakhoard-server: listening on <scheme>://<address>:<port>
Log lines go to standard error. SIGINT or SIGTERM stop it cleanly.
)";
}

Result<CommandLine> parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  std::size_t i = 0;
  // A first argument not starting with "-" is the subcommand; otherwise the command stays serve
  // and flag parsing starts at index 0.
  if (!args.empty() && !args[0].starts_with("-")) {
    const std::string& sub = args[0];
    if (sub == "serve") cl.command = Command::serve;
    else if (sub == "create-vault") cl.command = Command::createVault;
    else if (sub == "publish-release") cl.command = Command::publishRelease;
    else if (sub == "help") cl.command = Command::help;
    else return fail(fmt::format("unknown command \"{}\" (see --help)", sub));
    i = 1;
  }
  for (; i < args.size(); ++i) {
    std::string flag = args[i];
    std::string value;
    bool hasValue = false;
    // Only "--" flags may carry an inline value, split at the first '=': "--port=9000" gives flag
    // "--port" and value "9000", and later '=' characters stay in the value.
    if (std::size_t eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      hasValue = true;
    }
    // Gives the inline value if there was one, else consumes the next argument by advancing i so
    // the loop skips it; a flag in last position with no value is an error.
    auto take = [&]() -> Result<std::string> {
      if (hasValue) return value;
      if (i + 1 >= args.size()) return fail(fmt::format("{} needs a value", flag));
      return args[++i];
    };
    if (flag == "--help" || flag == "-h") {
      cl.command = Command::help;
    } else if (flag == "--open-registration") {
      cl.config.openRegistration = true;
    } else if (flag == "--port" || flag == "--threads") {
      OAK_TRY_ASSIGN(std::string v, "", take());
      int n = 0;
      // The whole text must parse and lie in range: ports 0..65535, threads 1..1024, so "80x", an
      // empty value or "-1" for --threads are refused.
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      int max = flag == "--port" ? 65535 : 1024;
      int min = flag == "--port" ? 0 : 1;
      if (ec != std::errc() || end != v.data() + v.size() || n < min || n > max)
        return fail(fmt::format("{}: invalid value \"{}\"", flag, v));
      (flag == "--port" ? cl.config.port : cl.config.threads) = n;
    } else if (flag == "--address") {
      OAK_TRY_ASSIGN(cl.config.address, "", take());
    } else if (flag == "--data-dir") {
      OAK_TRY_ASSIGN(cl.config.dataDir, "", take());
    } else if (flag == "--public-url") {
      OAK_TRY_ASSIGN(cl.config.publicURL, "", take());
      while (cl.config.publicURL.ends_with("/")) cl.config.publicURL.pop_back();
    } else if (flag == "--tls-cert") {
      OAK_TRY_ASSIGN(cl.config.tlsCert, "", take());
    } else if (flag == "--tls-key") {
      OAK_TRY_ASSIGN(cl.config.tlsKey, "", take());
    } else if (flag == "--releases-dir") {
      OAK_TRY_ASSIGN(cl.config.releasesDir, "", take());
    } else if (flag == "--version" && cl.command == Command::publishRelease) {
      // --version is recognised only under publish-release, which is already set when flags are
      // read because the subcommand comes first; elsewhere it reaches the unknown-flag error.
      OAK_TRY_ASSIGN(cl.version, "", take());
    } else if (!flag.starts_with("-") && cl.command == Command::publishRelease) {
      // Under publish-release any argument not starting with "-" is an archive path.
      cl.arguments.push_back(flag);
    } else {
      return fail(fmt::format("unknown flag \"{}\" (see --help)", flag));
    }
  }
  // Comparing the two emptiness tests rejects exactly one of certificate and key being given.
  if (cl.config.tlsCert.empty() != cl.config.tlsKey.empty())
    return fail("--tls-cert and --tls-key go together");
  // Applied after the loop so an explicit --data-dir wins wherever it appears.
  if (cl.config.dataDir.empty()) cl.config.dataDir = defaultDataDir();
  // Checked after the loop because flags may come in any order; a --help flag has already changed
  // the command to help, which skips this check.
  if (cl.command == Command::publishRelease && (cl.config.releasesDir.empty() || cl.version.empty()))
    return fail("publish-release needs --releases-dir and --version");
  return cl;
}

std::string defaultPublicURL(const ServerConfig& config, int boundPort) {
  bool tls = !config.tlsCert.empty();
  std::string host = config.address;
  bool wildcard = host == "0.0.0.0" || host == "::" || host.empty();
  if (wildcard || (tls && isLoopback(host))) host = "localhost";
  else if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}://{}:{}", tls ? "https" : "http", host, boundPort);
}

}  // namespace oakhoard::server
