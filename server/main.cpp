// oakhoard-server's entry point: parses the command line and runs the service or one
// of its administrative subcommands.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "http_server.h"
#include "log.h"
#include "options.h"
#include "releases.h"
#include "vaults.h"

namespace oakhoard::server {
namespace {

int serve(const ServerConfig& config) {
  // SIGINT and SIGTERM are taken by one thread with sigwait, so the blocked mask is set
  // before any other thread exists and is inherited by all of them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto server = HttpServer::create(config);
  if (!server) {
    logLine("oakhoard-server: " + server.error().text);
    return 1;
  }
  HttpServer& http = **server;

  std::thread signalThread([&http, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (sig == SIGINT || sig == SIGTERM) logf("oakhoard-server: signal {}, stopping", sig);
    http.stop();
  });

  logf("oakhoard-server: listening on {} (public URL {}, data {})", http.listenURL(), http.publicURL(),
       config.dataDir);
  std::printf("oakhoard-server: listening on %s\n", http.listenURL().c_str());
  std::fflush(stdout);

  Status result = http.run();
  // Wakes the signal thread when the server ended on its own.
  pthread_kill(signalThread.native_handle(), SIGTERM);
  signalThread.join();
  if (!result) {
    logLine("oakhoard-server: " + result.error().text);
    return 1;
  }
  logLine("oakhoard-server: stopped");
  return 0;
}

int createVaultCommand(const ServerConfig& config) {
  DataLayout layout{config.dataDir};
  auto store = openData(layout);
  if (!store) {
    logLine("create-vault: " + store.error().text);
    return 1;
  }
  auto vault = createVault(**store, layout);
  if (!vault) {
    logLine("create-vault: " + vault.error().text);
    return 1;
  }
  // The key is shown here once; the server keeps only its digest.
  std::printf("vault_id: %s\nvault_key: %s\n", vault->vaultID.c_str(), vault->vaultKey.c_str());
  if (!config.publicURL.empty())
    std::printf("git_url: %s\n", gitURL(config.publicURL, vault->vaultID).c_str());
  std::fflush(stdout);
  return 0;
}

int publishCommand(const CommandLine& cl) {
  if (Status st = publishRelease(cl.config.releasesDir, cl.version, cl.arguments); !st) {
    logLine(st.error().text);
    return 1;
  }
  std::printf("published oakhoard %s in %s\n", cl.version.c_str(), cl.config.releasesDir.c_str());
  return 0;
}

}  // namespace
}  // namespace oakhoard::server

int main(int argc, char** argv) {
  using namespace oakhoard::server;
  // Peers that go away must not kill the process; children get SIGPIPE back.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto cl = parseCommandLine(args);
  if (!cl) {
    std::fprintf(stderr, "oakhoard-server: %s\n", cl.error().text.c_str());
    return 2;
  }
  switch (cl->command) {
    case Command::help:
      std::fputs(helpText().c_str(), stdout);
      return 0;
    case Command::createVault:
      return createVaultCommand(cl->config);
    case Command::publishRelease:
      return publishCommand(*cl);
    case Command::serve:
      return serve(cl->config);
  }
  return 2;
}
