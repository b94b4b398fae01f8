// The test programs' entry point. Run as root (as CI does), a process ignores file
// permissions, and tests of unreadable files and read-only folders would prove nothing;
// so a root test process gives up its rights and runs as "nobody", the way a user runs
// the product. OAKHOARD_TESTS_AS_ROOT=1 keeps root; tests whose point is a permission
// check skip themselves under root (testing::runningAsRoot()).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool reachableAs(uid_t uid, gid_t gid, const char* self) {
  if (::setegid(gid) != 0 || ::seteuid(uid) != 0) return false;
  const char* tmp = std::getenv("TMPDIR");
  bool ok = ::access(self, R_OK | X_OK) == 0 && ::access(tmp && *tmp ? tmp : "/tmp", W_OK | X_OK) == 0;
  if (::seteuid(0) != 0 || ::setegid(0) != 0) {
    std::perror("tests: cannot regain root");
    std::exit(2);
  }
  return ok;
}

void dropRoot(const char* self) {
  if (::geteuid() != 0) return;
  const char* keep = std::getenv("OAKHOARD_TESTS_AS_ROOT");
  if (keep && std::strcmp(keep, "1") == 0) return;
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNoGroup = 65534;
  // The build tree and the temp folder must stay reachable, or fixtures are lost; when
  // they are not, stay root and let permission tests skip themselves.
  if (!reachableAs(kNobody, kNoGroup, self)) {
    std::fprintf(stderr, "tests: build tree not reachable as nobody; running as root\n");
    return;
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) {
    std::perror("tests: cannot drop root");
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  dropRoot(argv[0]);
  ::umask(022);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
