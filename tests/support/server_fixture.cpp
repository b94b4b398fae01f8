/*
 * Runs the built oakhoard-server and the openssl command-line tool as child processes for tests.
 * spawnWithPipe starts each child with its standard output on a pipe and its standard error
 * appended to a log file. readUntil drains that pipe under a deadline and waitUntil reaps the
 * child under another, so no single wait can hang a test. makeTestCA chains three openssl runs
 * into a CA and a server certificate; TestServer hands those to the server, learns the server's
 * port from its first line of output, runs create-vault against the same data folder, and on
 * destruction sends SIGTERM and then, past a bound, SIGKILL.
 */
#include "server_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#ifndef OAKHOARD_SERVER_BIN
#error "OAKHOARD_SERVER_BIN must name the built oakhoard-server"
#endif

extern char** environ;

namespace oakhoard::testing {
namespace {

// kStartTimeout bounds the wait for the server's first line and for create-vault's output;
// kStopTimeout bounds each single wait for a child to exit.
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(15);

// Starts `argv` with its standard output on a pipe (returned) and its standard error
// appended to `errFile`; -1 on failure.
pid_t spawnWithPipe(const std::vector<std::string>& argv, const std::string& errFile, int* outFd) {
  int fds[2];
  // O_CLOEXEC keeps the parent's copies of both pipe ends out of any other child; the dup2 actions
  // below give this child plain, inheritable descriptors 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  // An empty errFile sends standard error to /dev/null; if the open fails, the child keeps the
  // parent's standard error.
  int err = ::open(errFile.empty() ? "/dev/null" : errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&fa, err, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a usable path to the program; the args
  // pointers borrow from argv, which outlives the call.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  // The parent's write end and log descriptor are closed whether or not the spawn worked; with the
  // write end gone, readUntil sees EOF as soon as the child closes its standard output.
  if (err >= 0) ::close(err);
  if (rc != 0) {
    ::close(fds[0]);
    return -1;
  }
  *outFd = fds[0];
  return pid;
}

// Reads until `done` says the text is complete, EOF, or the deadline.
std::string readUntil(int fd, std::chrono::steady_clock::time_point deadline, bool (*done)(const std::string&)) {
  std::string text;
  char buf[4096];
  while (!done(text)) {
    // The time left is taken again each round, so a stream of small reads still ends at the
    // deadline; with 250 ms left, poll gets a 250 ms timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    // A signal interrupting poll or read retries instead of ending early; a timeout (0) or an
    // error ends the read with whatever text has come so far.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Waits for `pid` until the deadline; true when it was reaped.
bool waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, for example after running() has
    // already reaped it, so it counts as reaped.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polling every 20 ms with WNOHANG lets the loop overrun the deadline by at most about one
    // sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void runOpenssl(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  int out = -1;
  pid_t pid = spawnWithPipe(argv, log, &out);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start openssl";
    return;
  }
  // The predicate never reports done, so this drains openssl's output until EOF or 30 s, keeping
  // it from blocking on a full pipe before the waitpid below.
  readUntil(out, std::chrono::steady_clock::now() + std::chrono::seconds(30), [](const std::string&) { return false; });
  ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crash or nonzero exit fails the test but returns normally, so later steps still run; all
  // three steps append to the same log.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ADD_FAILURE() << "openssl " << args[0] << " failed; see " << log;
}

}  // namespace

std::string serverBinary() { return OAKHOARD_SERVER_BIN; }

TestCA makeTestCA(const std::string& dir) {
  // keyFile is the server's key; the CA's own key stays at dir/ca.key and is used only for
  // signing.
  TestCA ca{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string log = dir + "/openssl.log";
  const std::string ext = dir + "/server.ext";
  writeFile(ext,
            "basicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\n"
            "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  // Step one: a self-signed CA certificate with a new unencrypted P-256 key, valid for two days.
  runOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              dir + "/ca.key", "-out", ca.caFile, "-days", "2", "-subj", "/CN=Oakhoard Test CA", "-addext",
              "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
             log);
  // Step two: the server's key and a signing request for CN=localhost.
  runOpenssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca.keyFile,
              "-out", dir + "/server.csr", "-subj", "/CN=localhost"},
             log);
  // Step three: the CA signs the request with the extensions above; -CAcreateserial creates the
  // serial file. The order matters, since each step reads the previous one's files.
  runOpenssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", ca.caFile, "-CAkey", dir + "/ca.key",
              "-CAcreateserial", "-out", ca.certFile, "-days", "2", "-extfile", ext},
             log);
  return ca;
}

TestServer::TestServer(ServerOptions options) : options_(std::move(options)), dir_(std::make_unique<TempDir>()) {
  dataDir_ = *dir_ / "data";
  logFile_ = *dir_ / "server.log";
  // Port 0 lets the server choose a free port, which it then reports in its first line of output.
  std::vector<std::string> argv{serverBinary(), "serve", "--address", "127.0.0.1", "--port", "0", "--data-dir",
                                dataDir_, "--threads", "96"};
  if (options_.tls) {
    std::string caDir = *dir_ / "ca";
    std::filesystem::create_directories(caDir);
    ca_ = makeTestCA(caDir);
    argv.insert(argv.end(), {"--tls-cert", ca_.certFile, "--tls-key", ca_.keyFile});
  }
  if (options_.openRegistration) argv.push_back("--open-registration");
  if (!options_.releasesDir.empty()) argv.insert(argv.end(), {"--releases-dir", options_.releasesDir});

  int out = -1;
  pid_ = spawnWithPipe(argv, logFile_, &out);
  // On failure pid_ stays -1, so running() returns false and the destructor does nothing.
  if (pid_ < 0) {
    ADD_FAILURE() << "cannot start " << serverBinary();
    return;
  }
  // Only the first line is awaited; the server keeps running after it.
  std::string line = readUntil(out, std::chrono::steady_clock::now() + kStartTimeout,
                               [](const std::string& t) { return t.find('\n') != std::string::npos; });
  ::close(out);
  const std::string prefix = "oakhoard-server: listening on ";
  std::size_t colon = line.rfind(':');
  if (line.rfind(prefix, 0) != 0 || colon == std::string::npos) {
    ADD_FAILURE() << "oakhoard-server did not start; its log:\n" << logText();
    return;
  }
  port_ = std::atoi(line.c_str() + colon + 1);
  // atoi gives 0 for text that is not a number, which is caught here; the running server is still
  // stopped on destruction.
  if (port_ <= 0) ADD_FAILURE() << "oakhoard-server reported no port: " << line;
}

TestServer::~TestServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // A server that ignores SIGTERM is killed and reaped, so destruction waits at most about twice
  // kStopTimeout.
  if (!waitUntil(pid_, std::chrono::steady_clock::now() + kStopTimeout)) {
    ADD_FAILURE() << "oakhoard-server did not stop on SIGTERM";
    ::kill(pid_, SIGKILL);
    waitUntil(pid_, std::chrono::steady_clock::now() + kStopTimeout);
  }
}

std::string TestServer::baseURL() const {
  // The TLS URL uses the name localhost, which the certificate's subjectAltName carries.
  return (options_.tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

const std::string& TestServer::caFile() const { return ca_.caFile; }
const std::string& TestServer::dataDir() const { return dataDir_; }

std::string TestServer::logText() const {
  std::error_code ec;
  // A server that never started may have left no log, and readWholeFile would fail the test on a
  // missing file.
  if (!std::filesystem::exists(logFile_, ec)) return {};
  return readWholeFile(logFile_);
}

bool TestServer::running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  // waitpid returns 0 while the child lives; once it has exited this call reaps it, and later
  // calls fail with ECHILD, so the answer stays false.
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

TestServer::Vault TestServer::createVault() {
  int out = -1;
  // create-vault runs as its own process on the running server's data folder and appends its
  // standard error to the server's log.
  pid_t pid = spawnWithPipe({serverBinary(), "create-vault", "--data-dir", dataDir_}, logFile_, &out);
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << serverBinary() << " create-vault";
    return {};
  }
  std::string text = readUntil(out, std::chrono::steady_clock::now() + kStartTimeout,
                               [](const std::string&) { return false; });
  ::close(out);
  if (!waitUntil(pid, std::chrono::steady_clock::now() + kStopTimeout)) {
    ::kill(pid, SIGKILL);
    waitUntil(pid, std::chrono::steady_clock::now() + kStopTimeout);
  }
  Vault vault;
  auto field = [&](const std::string& name) {
    // field("vault_id") finds "vault_id: " and returns the rest of that line: for "vault_id:
    // v7\nvault_key: k9\n" it gives "v7". A missing name gives an empty string, and a value
    // without a closing newline runs to the end, since substr clamps the length.
    std::size_t at = text.find(name + ": ");
    if (at == std::string::npos) return std::string();
    std::size_t start = at + name.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
  };
  vault.id = field("vault_id");
  vault.key = field("vault_key");
  if (vault.id.empty() || vault.key.empty()) ADD_FAILURE() << "create-vault printed: " << text << "\n" << logText();
  return vault;
}

}  // namespace oakhoard::testing
