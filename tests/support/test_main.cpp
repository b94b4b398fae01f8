// The test programs' entry point. Run as root (as CI does), a process ignores file
// permissions, and tests of unreadable files and read-only folders would prove nothing;
// so a root test process gives up its rights and runs as "nobody", the way a user runs
// the product. OAKHOARD_TESTS_AS_ROOT=1 keeps root.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void dropRoot(const char* self) {
  if (::geteuid() != 0) return;
  const char* keep = std::getenv("OAKHOARD_TESTS_AS_ROOT");
  if (keep && std::strcmp(keep, "1") == 0) return;
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kNoGroup = 65534;
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) {
    std::perror("tests: cannot drop root");
    std::exit(2);
  }
  // The build tree must stay reachable, or fixtures beside the binary are lost.
  if (::access(self, R_OK) != 0) {
    std::fprintf(stderr, "tests: %s is not readable as nobody; make its folders world-readable\n", self);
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
