/*
 * Starts programs directly through posix_spawnp with standard input and output on pipes, and can
 * drive them to completion. spawnChild sets up the child's descriptors and signal state and
 * returns a Child owning the pid and the parent's pipe ends; the Child then either waits for the
 * exit status or, when dropped, kills and reaps it. runProcess joins these with a poll loop that
 * feeds input and gathers output, and writeAll pushes a buffer through a non-blocking descriptor.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace oakhoard::server {
namespace {

// These holders destroy the spawn objects on every return path of spawnChild.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// Both ends are close-on-exec; the child still receives its ends on 0 and 1, because the
// duplicated descriptors do not carry that flag.
Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe", errno));
  return std::make_pair(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), in_(std::move(other.in_)), out_(std::move(other.out_)) {}

// Kills any child this object already owns before taking over the other's, so that process is
// still reaped.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    kill();
    pid_ = std::exchange(other.pid_, -1);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
  }
  return *this;
}

Child::~Child() { kill(); }

// Closes the pipes first, then kills and waits, retrying on EINTR so the process is collected; a
// pid of -1 after a wait or a move makes this a no-op.
void Child::kill() {
  in_.reset();
  out_.reset();
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Result<int> Child::wait() {
  // Closing our end of stdin first gives the child end-of-file, so a program reading until EOF can
  // finish instead of blocking.
  in_.reset();
  if (pid_ <= 0) return fail("wait: no child");
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Saved straight after waitpid so later calls cannot overwrite it.
  int err = errno;
  pid_ = -1;
  out_.reset();
  if (r < 0) return fail(sysError("waitpid", err));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by a signal maps to 128 plus its number: SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

Result<Child> spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& cwd, int errFd) {
  if (argv.empty()) return fail("spawn: no program");
  OAK_TRY_ASSIGN(auto inPipe, "spawn", makePipe());
  OAK_TRY_ASSIGN(auto outPipe, "spawn", makePipe());
  UniqueFd devNull;
  // Without an error descriptor, stderr goes to /dev/null; the opened descriptor only has to live
  // until the spawn has duplicated it.
  if (errFd < 0) {
    devNull.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!devNull.valid()) return fail(sysError("open", "/dev/null", errno));
    errFd = devNull.get();
  }

  FileActions actions;
  posix_spawn_file_actions_adddup2(&actions.fa, inPipe.first.get(), 0);
  posix_spawn_file_actions_adddup2(&actions.fa, outPipe.second.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.fa, errFd, 2);
  // Sockets of other connections must never leak into a child.
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions.fa, cwd.c_str());

  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no signals blocked and every disposition at default, whatever this
  // thread had blocked or ignored.
  posix_spawnattr_setsigmask(&attr.attr, &none);
  posix_spawnattr_setsigdefault(&attr.attr, &all);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  // The pointer arrays point into argv and env, which outlive the spawn call, and each ends with
  // the null pointer that exec requires.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Child child;
  int rc = posix_spawnp(&child.pid_, argv[0].c_str(), &actions.fa, &attr.attr, args.data(), envp.data());
  // posix_spawnp reports failure through its return value, not errno; pid_ goes back to -1 so the
  // Child's destructor kills nothing.
  if (rc != 0) {
    child.pid_ = -1;
    return fail(sysError("spawn", argv[0], rc));
  }
  // Only the parent ends move into the Child; the child's ends close when inPipe and outPipe leave
  // scope, so reads on out see end-of-file once the child exits.
  child.in_ = std::move(inPipe.second);
  child.out_ = std::move(outPipe.first);
  setNonBlocking(child.in_.get());
  setNonBlocking(child.out_.get());
  return child;
}

// Waits with poll whenever a write makes no progress (EAGAIN or zero bytes); the timeout restarts
// after each wait, so it bounds a stall, not the total time.
Status writeAll(int fd, const char* data, std::size_t size, int timeoutMs) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail(sysError("write", errno));
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r == 0) return fail("write: timed out");
    if (r < 0 && errno != EINTR) return fail(sysError("poll", errno));
  }
  return {};
}

Result<ProcessOutput> runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 const std::string& input, const std::string& cwd, std::size_t maxOutput) {
  OAK_TRY_ASSIGN(Child child, "", spawnChild(argv, env, cwd));
  ProcessOutput result;
  std::size_t written = 0;
  // With nothing to send, stdin closes at once and the child sees EOF immediately.
  if (input.empty()) child.in().reset();
  char buf[65536];
  while (child.out().valid()) {
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {child.out().get(), POLLIN, 0};
    if (child.in().valid()) fds[n++] = {child.in().get(), POLLOUT, 0};
    // A minute with no readiness on either pipe fails the run; the early return destroys child,
    // which kills it.
    int r = ::poll(fds, n, 60000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return fail(fmt::format("{}: {}", argv[0], r == 0 ? "timed out" : "poll failed"));
    // POLLERR or POLLHUP also lead to a write, whose error then closes stdin, so a child that
    // stopped reading does not keep the loop polling a dead pipe.
    if (n == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(child.in().get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) child.in().reset();
    }
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t got = ::read(child.out().get(), buf, sizeof buf);
      if (got > 0) {
        result.out.append(buf, static_cast<std::size_t>(got));
        // Checked after each append: with the default limit of 64 << 20 = 67108864 bytes, the run
        // fails as soon as the gathered output passes that size.
        if (result.out.size() > maxOutput) return fail(fmt::format("{}: output too large", argv[0]));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        // End-of-file or a hard read error closes out, which ends the loop so the exit status is
        // collected.
        child.out().reset();
      }
    }
  }
  OAK_TRY_ASSIGN(result.status, "", child.wait());
  return result;
}

}  // namespace oakhoard::server
