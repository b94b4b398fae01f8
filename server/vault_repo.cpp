/*
 * Drives the git command-line tool on bare repositories. Each call runs a git child through
 * runProcess with the environment from gitBaseEnv, treats a non-zero exit as an error and returns
 * standard output. createVaultRepo builds a repository in a temporary folder and renames it into
 * place. listRefs and newCommits find what a push added: the caller takes the references before
 * and after it, and rev-list is asked for the difference.
 */
#include "vault_repo.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "process.h"

namespace oakhoard::server {
namespace {

Result<std::string> git(const std::string& repoDir, std::vector<std::string> args, const std::string& input = {}) {
  std::vector<std::string> argv{"git", "--git-dir=" + repoDir};
  argv.insert(argv.end(), args.begin(), args.end());
  // args must not be empty, because its first element names the subcommand in error messages.
  OAK_TRY_ASSIGN(ProcessOutput out, "git " + args.front(), runProcess(argv, gitBaseEnv(repoDir), input));
  if (out.status != 0) return fail(fmt::format("git {}: exit status {}", args.front(), out.status));
  return std::move(out.out);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Empty lines are dropped, and a missing final newline is accepted: "a\n\nb" gives {"a", "b"}.
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::vector<std::string> gitBaseEnv(const std::string& home) {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path ? path : "/usr/local/bin:/usr/bin:/bin"),
          "HOME=" + home,
          "GIT_CONFIG_NOSYSTEM=1",
          "GIT_CONFIG_GLOBAL=/dev/null",
          "LC_ALL=C"};
}

Status createVaultRepo(const std::string& reposDir, const std::string& vaultID) {
  std::string target = reposDir + "/" + vaultID;
  std::string temp = reposDir + "/.new-" + vaultID;
  std::error_code ec;
  // Clears a folder left by an earlier failed attempt; an error here is ignored.
  std::filesystem::remove_all(temp, ec);
  OAK_TRY_ASSIGN(ProcessOutput init, "create repository",
                 runProcess({"git", "init", "--quiet", "--bare", "--initial-branch=master", temp},
                            gitBaseEnv(reposDir)));
  if (init.status != 0) return fail(fmt::format("create repository: git init: exit status {}", init.status));
  auto cleanup = [&] { std::filesystem::remove_all(temp, ec); };
  const std::pair<const char*, const char*> settings[] = {
      {"receive.denyNonFastForwards", "true"},
      {"receive.denyDeletes", "true"},
      {"http.receivepack", "true"},
      {"core.logAllRefUpdates", "true"},
  };
  for (const auto& [key, value] : settings) {
    if (auto r = git(temp, {"config", key, value}); !r) {
      cleanup();
      return fail(wrap("create repository", r.error()));
    }
  }
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    cleanup();
    return fail(fmt::format("create repository: rename {}: {}", target, ec.message()));
  }
  return {};
}

Result<RefMap> listRefs(const std::string& repoDir) {
  OAK_TRY_ASSIGN(std::string out, "", git(repoDir, {"for-each-ref", "--format=%(objectname) %(refname)"}));
  RefMap refs;
  for (const std::string& line : splitLines(out)) {
    std::size_t space = line.find(' ');
    // Only the first space splits the line, so the reference name is everything after it.
    if (space == std::string::npos) continue;
    refs[line.substr(space + 1)] = line.substr(0, space);
  }
  return refs;
}

Result<std::vector<std::string>> newCommits(const std::string& repoDir, const RefMap& before, const RefMap& after) {
  // The tips are the commits of references that are new or have moved; deleted references are not
  // looked at, and the set drops duplicate commits.
  std::set<std::string> tips;
  for (const auto& [name, sha] : after) {
    auto it = before.find(name);
    if (it == before.end() || it->second != sha) tips.insert(sha);
  }
  if (tips.empty()) return std::vector<std::string>{};
  std::string input;
  for (const std::string& sha : tips) input += sha + "\n";
  std::set<std::string> old;
  for (const auto& [name, sha] : before) old.insert(sha);
  // Example: before {master: A} and after {master: C, dev: D} send "C\nD\n^A\n", so rev-list lists
  // the commits reachable from C or D but not from A.
  for (const std::string& sha : old) input += "^" + sha + "\n";
  OAK_TRY_ASSIGN(std::string out, "", git(repoDir, {"rev-list", "--stdin"}, input));
  return splitLines(out);
}

}  // namespace oakhoard::server
