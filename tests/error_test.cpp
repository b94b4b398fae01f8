/*
 * Tests Result and Status propagation. OAK_TRY and OAK_TRY_ASSIGN return early with the error
 * wrapped in a prefix, keeping the inner error as cause and keeping its code. sysError turns an
 * errno into text.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "error.h"

namespace oakhoard {
namespace {

Result<int> parsePositive(int v) {
  if (v <= 0) return fail("not positive", std::error_code(EINVAL, std::generic_category()));
  return v;
}

Result<int> doubled(int v) {
  OAK_TRY_ASSIGN(int x, "parse", parsePositive(v));
  return 2 * x;
}

Status outer(int v) {
  OAK_TRY("outer", doubled(v));
  OAK_TRY("", doubled(v));  // passes the error up unchanged
  return {};
}

TEST(Error, WrapReadsPrefixColonCauseAndKeepsTheChain) {
  auto r = outer(-1);
  ASSERT_FALSE(r);
  // Two wraps read outer: parse: not positive. The EINVAL code survives both, root() walks the
  // cause chain to the innermost error, and hasErrno tests that code.
  EXPECT_EQ(r.error().text, "outer: parse: not positive");
  EXPECT_EQ(r.error().code, std::error_code(EINVAL, std::generic_category()));
  ASSERT_TRUE(r.error().cause);
  EXPECT_EQ(r.error().cause->text, "parse: not positive");
  EXPECT_EQ(r.error().root().text, "not positive");
  EXPECT_TRUE(hasErrno(r.error(), EINVAL));
  EXPECT_FALSE(hasErrno(r.error(), ENOENT));
}

TEST(Error, SuccessPassesValuesThrough) {
  auto r = doubled(21);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(outer(3));
}

TEST(Error, SystemErrorsUseTheSystemsWording) {
  // The text is the operation, then the path if given, then the system's message for the errno.
  Error e = sysError("lstat", "/games/wow/WTF/x", EACCES);
  EXPECT_EQ(e.text, "lstat /games/wow/WTF/x: Permission denied");
  EXPECT_TRUE(hasErrno(e, EACCES));
  EXPECT_EQ(sysError("watch", ENOSPC).text, "watch: No space left on device");
}

}  // namespace
}  // namespace oakhoard
