// Shared test fixtures: a temporary folder per test, environment overrides that are
// undone afterwards, and a capture of the process-wide log.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oakhoard::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets or unsets environment variables and restores the old values on destruction.
class EnvGuard {
 public:
  EnvGuard() = default;
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Captures the lines written to the process-wide log while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, time stamps included.
  std::string text() const;
  // The logged lines with their time stamps ("2026/12/16 21:05:03 ") removed.
  std::vector<std::string> lines() const;

 private:
  std::string file_;
  int fd_ = -1;
  int previous_ = -1;
};

// A test fixture with a temporary folder that is also HOME and whose "config" child is
// XDG_CONFIG_HOME, so the settings file lives at dir/config/oakhoard/config.json.
class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override;

  TempDir dir;
  EnvGuard env;
};

// Writes a file, creating missing parent folders; fails the test on an error.
void writeFile(const std::string& path, const std::string& data);
// Reads a whole file; fails the test on an error.
std::string readWholeFile(const std::string& path);
// Runs a shell command and gives back its standard output and exit status.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult runCommand(const std::string& command);

// True when the test process has root's rights, under which file permissions do not
// stop anything; permission tests skip themselves then:
//   if (runningAsRoot()) GTEST_SKIP() << "root ignores file permissions";
bool runningAsRoot();

}  // namespace oakhoard::testing
