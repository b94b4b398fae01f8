/*
 * Table-driven checks of ignored(), which decides from a relative path whether a file is left out
 * of the mirror, and of toLowerUnicode(), which the case-insensitive name rules depend on. The
 * cases fix which matches are exact in letter case and which are folded, and which rules apply
 * only under the WTF/ prefix.
 */
#include <gtest/gtest.h>

#include "ignore.h"

namespace oakhoard {
namespace {

TEST(Ignore, Rules) {
  struct Case {
    const char* name;
    const char* rel;
    bool want;
  };
  // The account-cache rule is a suffix match. "-cache-account.txt" is 18 characters, so the
  // 17-character "cache-account.txt" fails, while the bare suffix and any longer name ending in it
  // pass.
  const Case cases[] = {
      {".DS_Store is ignored in WTF", "WTF/Account/.DS_Store", true},
      {".DS_Store is ignored in Interface", "Interface/AddOns/A/.DS_Store", true},
      {".DS_Store is case-sensitive", "Interface/AddOns/A/.ds_store", false},
      {".BAK in capitals", "Interface/AddOns/A/Addon.lua.BAK", true},
      {".Old mixed case", "WTF/x.Old", true},
      {".md5", "Interface/AddOns/A/files.md5", true},
      {"a name that is only the extension", "Interface/.tmp", true},
      {"the extension is only the last one", "Interface/AddOns/A/Addon.bak.lua", false},
      {"config-cache.wtf inside WTF", "WTF/Account/NAME/config-cache.wtf", true},
      {"cache name in other letter case", "WTF/Config-Cache.WTF", true},
      {"chat frontend cache", "WTF/Account/NAME/chat-frontend-cache.txt", true},
      {"WTF rules do not apply to Interface", "Interface/AddOns/Addon/config-cache.wtf", false},
      {"the WTF/ prefix is case-sensitive", "wtf/config-cache.wtf", false},
      {"exactly the account-cache suffix", "WTF/Account/-cache-account.txt", true},
      {"a longer account-cache name in capitals", "WTF/Account/NAME/BAGS-CACHE-ACCOUNT.TXT", true},
      {"17 characters are too short", "WTF/Account/cache-account.txt", false},
      {"macros-cache.txt is kept", "WTF/Account/NAME/macros-cache.txt", false},
      {"macros-cache.txt in capitals is kept", "WTF/Account/NAME/MACROS-CACHE.TXT", false},
      {"an ordinary saved variable", "WTF/Account/NAME/SavedVariables/Addon.lua", false},
      {"a folder", "WTF/Account/NAME", false},
      {"Unicode lower-casing: dotted capital I", "WTF/CONF\xc4\xb0G-CACHE.WTF", true},
  };
  // Each case carries its name as a trace and prints its path on failure, and EXPECT keeps going,
  // so one wrong rule does not hide the others.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ignored(c.rel), c.want) << c.rel;
  }
}

TEST(Ignore, UnicodeLowerCase) {
  // ΣΑΣ lowers to σασ, so the last sigma does not take a final form.
  EXPECT_EQ(toLowerUnicode("ÄÖÜ ΣΑΣ Ǆ"), "äöü σασ ǆ");
  EXPECT_EQ(toLowerUnicode("A\xff" "B"), "a\xff" "b");  // invalid bytes pass through
}

}  // namespace
}  // namespace oakhoard
