// Child processes without a shell: spawning a program with pipes for its standard
// input and output, and running one to completion with its output captured.
//
// May run on any thread; takes no locks. Children start with an empty signal mask and
// default signal dispositions, and inherit no descriptor of ours beyond 0, 1 and 2.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "error.h"
#include "fsutil.h"

namespace oakhoard::server {

// A running child. The parent ends of its pipes are non-blocking. Destroying a Child
// that was not waited for kills it (SIGKILL) and reaps it.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  UniqueFd& in() { return in_; }
  UniqueFd& out() { return out_; }

  // Waits for the child to end and gives its exit status (128 + signal number when
  // it was killed).
  Result<int> wait();
  // Kills and reaps the child if it still runs.
  void kill();

 private:
  friend Result<Child> spawnChild(const std::vector<std::string>&, const std::vector<std::string>&,
                                  const std::string&, int);
  pid_t pid_ = -1;
  UniqueFd in_, out_;
};

// Starts `argv[0]` (an absolute path, or a name searched on this process's PATH) with
// exactly the environment `env` ("NAME=value" entries) in folder `cwd` (empty: ours).
// Its standard error goes to `errFd` (-1: the null device).
Result<Child> spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& cwd = {}, int errFd = -1);

struct ProcessOutput {
  int status = -1;
  std::string out;
};

// Runs a program to its end, feeding it `input` and collecting its standard output
// (at most `maxOutput` bytes; more is an error).
Result<ProcessOutput> runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                 const std::string& input = {}, const std::string& cwd = {},
                                 std::size_t maxOutput = 64u << 20);

// Writes all of `data` to a non-blocking descriptor, waiting for it to drain at most
// `timeoutMs` between progress.
Status writeAll(int fd, const char* data, std::size_t size, int timeoutMs);

}  // namespace oakhoard::server
