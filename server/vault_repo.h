// The vaults' bare git repositories under <data>/repos: creating one, and finding the
// commits that a push delivered by comparing the references before and after it.
//
// May run on any thread; takes no locks (the git endpoint serialises pushes per vault).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "error.h"

namespace oakhoard::server {

// The environment every git child runs with: PATH of this process, no system or
// global git configuration, HOME set to `home`.
std::vector<std::string> gitBaseEnv(const std::string& home);

// Creates the bare repository <reposDir>/<vaultID> (first in a hidden folder beside
// it, then renamed, so a crash never leaves a half-made repository under a vault id):
// branch master, new branches and fast-forwards accepted, non-fast-forward updates and
// deletions refused, pushes over smart HTTP allowed.
Status createVaultRepo(const std::string& reposDir, const std::string& vaultID);

// Reference name → commit id of every reference in the repository.
using RefMap = std::map<std::string, std::string>;
Result<RefMap> listRefs(const std::string& repoDir);

// The commits reachable from the references of `after` that no reference of `before`
// reached, newest first.
Result<std::vector<std::string>> newCommits(const std::string& repoDir, const RefMap& before,
                                            const RefMap& after);

}  // namespace oakhoard::server
