// A real oakhoard-server for tests: a throw-away certificate authority, and the built
// server binary started on 127.0.0.1 with a port of its own choosing and a fresh data
// folder, stopped again on destruction.
//
// Use from the test's thread. Every wait is bounded: a server that does not come up
// fails the test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "test_support.h"

namespace oakhoard::testing {

// A CA and a server certificate for "localhost" (and 127.0.0.1), made with the openssl
// CLI into `dir`.
struct TestCA {
  std::string caFile, certFile, keyFile;
};
TestCA makeTestCA(const std::string& dir);

struct ServerOptions {
  bool tls = false;
  bool openRegistration = false;
  std::string releasesDir;
};

// Starts the built oakhoard-server on 127.0.0.1 port 0 with a fresh temp data folder;
// ADD_FAILUREs if it can't start.
class TestServer {
 public:
  explicit TestServer(ServerOptions options = {});
  ~TestServer();  // SIGTERM, then wait; SIGKILL after a bound
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // "http://127.0.0.1:PORT" or, with tls, "https://localhost:PORT".
  std::string baseURL() const;
  // The test CA (tls only).
  const std::string& caFile() const;
  const std::string& dataDir() const;

  struct Vault {
    std::string id, key;
  };
  // Through the server's command-line subcommand.
  Vault createVault();

  // Beyond the shared interface: the port, the server's process id, its log so far,
  // and whether it is still running.
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string logText() const;
  bool running() const;

 private:
  ServerOptions options_;
  std::unique_ptr<TempDir> dir_;
  std::string dataDir_, logFile_;
  TestCA ca_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The path of the built oakhoard-server binary.
std::string serverBinary();

}  // namespace oakhoard::testing
