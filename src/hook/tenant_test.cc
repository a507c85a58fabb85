/*
 * Tests tenant id choice, segment cleaning, the process-wide account scope, the key scope and the
 * state layout under a StateEnv home. Tests that set the account scope clear it again at the end,
 * because the scope is shared by the whole process. The hostile-id test checks that every id stays
 * one component below the key-scope directory.
 */
#include "hook/tenant.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/file.h"
#include "tests/support/charter_testenv.h"

namespace quarn::hook {
namespace {

using quarn::testing::StateEnv;

TEST(TenantIDTest, AccountFirstThenOrganisationTrimmed) {
  struct Case {
    const char* account;
    const char* org;
    const char* want;
  } cases[] = {
      {"  acct-1 \t", "org-9", "acct-1"},
      {"", " org-9 ", "org-9"},
      {" \n ", "\u00a0org-9", "org-9"},
      {" ", " ", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TenantID(c.account, c.org), c.want) << c.account << "|" << c.org;
  }
}

// Only an exact "." or ".." is rewritten, so "..." stays as it is and "../etc" becomes ".._etc"
// with no slash.
TEST(SafeStateScopeSegmentTest, OneSafeSegment) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "unknown-account"},
      {" \t ", "unknown-account"},
      {"Org-1_a.b", "Org-1_a.b"},
      {"a b/\xc3\xa9", "a_b__"},        // space, slash and a two-byte letter
      {"\xe2\x82\x41", "__A"},          // each invalid byte is one '_'
      {"\xf0\x9f\x98\x80x", "_x"},      // a four-byte character is one '_'
      {" acct ", "acct"},
      {".", "_"},
      {"..", "__"},
      {" .. ", "__"},
      {"...", "..."},
      {"../etc", ".._etc"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeStateScopeSegment(c.in), c.want) << c.in;
}

TEST(AccountScopeTest, SetFromTenant) {
  SetQuarnAccountScope("  ");
  EXPECT_EQ(QuarnAccountScopeID(), "unknown-account");
  SetQuarnAccountScope("org/1");
  EXPECT_EQ(QuarnAccountScopeID(), "org_1");
  SetQuarnAccountScope("..");
  EXPECT_EQ(QuarnAccountScopeID(), "__");
  SetQuarnAccountScope("");
  EXPECT_EQ(QuarnAccountScopeID(), "unknown-account");
}

TEST(KeyScopeTest, DigestOfUntrimmedKeyOrDefault) {
  StateEnv env;
  EXPECT_EQ(QuarnKeyScope(), "default");
  env.Set("QUARN_API_KEY", "");
  EXPECT_EQ(QuarnKeyScope(), "default");
  env.Set("QUARN_API_KEY", " key ");
  // The key is hashed with its spaces, so the trimmed key gives a different scope.
  EXPECT_EQ(QuarnKeyScope(), crypto::Sha256Hex(" key ").substr(0, 16));
  EXPECT_NE(QuarnKeyScope(), crypto::Sha256Hex("key").substr(0, 16));
}

TEST(StateDirTest, LayoutUnderHome) {
  StateEnv env;
  env.Set("QUARN_API_KEY", "k1");
  std::string scope = crypto::Sha256Hex("k1").substr(0, 16);
  // The base directory is HOME/.config/quarn followed by the first 16 hex digits of the key's
  // digest.
  std::string base = env.home() + "/.config/quarn/" + scope;
  EXPECT_EQ(QuarnLocalStateDirForAccount("org 1"), base + "/org_1");
  EXPECT_EQ(CharterCachePathForOrg("org-1"), base + "/org-1/charter_cache.json");
  // An empty org id maps to the unknown-account directory.
  EXPECT_EQ(CharterEpochPathForOrg(""), base + "/unknown-account/charter_epoch");
  SetQuarnAccountScope("acct-7");
  EXPECT_EQ(QuarnLocalStateDir(), base + "/acct-7");
  EXPECT_EQ(CharterCachePath(), base + "/acct-7/charter_cache.json");
  EXPECT_EQ(SigningSeenPath(), base + "/acct-7/signing_seen");
  // Resets the process-wide scope so later tests see unknown-account.
  SetQuarnAccountScope("");
}

// A gateway-supplied id can never name the key-scope directory, its parent or
// anything outside it.
TEST(StateDirTest, HostileIdsStayInTheirOwnDirectory) {
  StateEnv env;
  std::string base = env.home() + "/.config/quarn/default/";
  // Each hostile id must yield exactly one non-empty component below base, never "." or "..".
  for (const char* id : {".", "..", "../..", "/", "a/../../b", " . ", "./x"}) {
    std::string dir = QuarnLocalStateDirForAccount(id);
    ASSERT_EQ(dir.rfind(base, 0), 0u) << id << " -> " << dir;
    std::string rest = dir.substr(base.size());
    EXPECT_FALSE(rest.empty()) << id;
    EXPECT_EQ(rest.find('/'), std::string::npos) << id << " -> " << dir;
    EXPECT_NE(rest, ".");
    EXPECT_NE(rest, "..");
  }
}

// Without HOME the home directory comes from the password database, never the
// working directory.
TEST(StateDirTest, NoHomeVariableUsesPasswordDatabase) {
  StateEnv env;
  for (bool unset : {true, false}) {
    if (unset) {
      env.Unset("HOME");
    } else {
      env.Set("HOME", "");
    }
    std::string dir = QuarnLocalStateDirForAccount("acct");
    std::string home = file::HomeDir();
    // The outcome depends on the host: with no password entry both paths are empty, otherwise the
    // directory is absolute.
    if (home.empty()) {
      EXPECT_EQ(dir, "");
      EXPECT_EQ(CharterCachePath(), "");
    } else {
      EXPECT_EQ(dir, file::Join({home, ".config/quarn/default/acct"}));
      EXPECT_EQ(dir[0], '/');
    }
  }
}

}  // namespace
}  // namespace quarn::hook
