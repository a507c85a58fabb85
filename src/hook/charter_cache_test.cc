/*
 * Tests the cache file and epoch file through their public calls, using a StateEnv that isolates
 * state files and supplies a settable clock. Each test clears the process-wide account scope
 * before and after, because a blank tenant resolves through it. The cases pin the exact encoded
 * bytes and file modes, the 300 s freshness edge, extreme fetched_at stamps, tenant normalisation
 * on read, unusable files, the issue and expiry rules, and the rise-only epoch with checking and
 * recording taken apart.
 */
#include "hook/charter_cache.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "hook/tenant.h"
#include "tests/support/charter_testenv.h"

namespace quarn::hook {
namespace {

using quarn::testing::StateEnv;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A valid entry at the test clock's start: issued an hour earlier, expiring later, epoch 5; its
// rules contain a '<' and extra spaces to show escaping and compaction on write.
CharterCacheEntry SampleEntry(const std::string& tenant) {
  CharterCacheEntry e;
  e.orgID = tenant;
  e.charterID = "ch-1";
  e.charterVersion = 3;
  e.policyEpoch = 5;
  e.issuedAt = "2026-03-01T11:00:00Z";
  e.expiresAt = "2026-04-01T00:00:00Z";
  e.schemaVersion = "v2";
  e.rules = "[ {\"tool\": \"Bash\", \"pattern\": \"a<b\"} ]";
  e.defaultVerdict = "approve";
  return e;
}

class CharterCacheTest : public ::testing::Test {
 protected:
  // The account scope is process-wide state, so leftovers from another test would change where
  // blank-tenant files go.
  void SetUp() override { SetQuarnAccountScope(""); }
  void TearDown() override { SetQuarnAccountScope(""); }
  StateEnv env_;
};

TEST_F(CharterCacheTest, WrittenCompactInMemberOrderUnderTheTenant) {
  // Spaces around the tenant show that normalisation trims it and that SetCachedCharter updates
  // the caller's entry.
  CharterCacheEntry e = SampleEntry(" org-1 ");
  SetCachedCharter(&e);
  EXPECT_EQ(e.orgID, "org-1");
  EXPECT_EQ(e.accountID, "org-1");
  // The unadvanced start of the test clock.
  EXPECT_EQ(e.fetchedAt, 1772366400);
  std::string path = CharterCachePathForOrg("org-1");
  EXPECT_EQ(StateEnv::Read(path),
            R"({"account_id":"org-1","org_id":"org-1","charter_id":"ch-1","charter_version":3,)"
            R"("policy_epoch":5,"issued_at":"2026-03-01T11:00:00Z",)"
            R"("charter_expires_at":"2026-04-01T00:00:00Z","schema_version":"v2",)"
            R"("rules":[{"tool":"Bash","pattern":"a\u003cb"}],"default_verdict":"approve",)"
            R"("fetched_at":1772366400})");
  // The file is owner read-write only, its directory owner-only, and the atomic write leaves no
  // .tmp file behind.
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(QuarnLocalStateDirForAccount("org-1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(StateEnv::Exists(path + ".tmp"));

  // Decoding and re-encoding must reproduce the file byte for byte.
  Result<CharterCacheEntry> back = DecodeCharterCacheEntry(StateEnv::Read(path));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(EncodeCharterCacheEntry(*back), StateEnv::Read(path));
}

TEST_F(CharterCacheTest, EmptyTenantGoesToProcessScopeWithoutAccountID) {
  // With a blank tenant the write goes to the process-scope path, here scoped by acct-9.
  SetQuarnAccountScope("acct-9");
  CharterCacheEntry e = SampleEntry("");
  e.rules = "";
  SetCachedCharter(&e);
  std::string data = StateEnv::Read(CharterCachePath());
  EXPECT_EQ(data.find("account_id"), std::string::npos) << data;
  // org_id leads because account_id, empty after normalisation, is left out.
  EXPECT_EQ(data.rfind(R"({"org_id":"",)", 0), 0u) << data;
  // Empty rules come out as JSON null.
  EXPECT_NE(data.find(R"("rules":null,)"), std::string::npos) << data;
  EXPECT_TRUE(GetCachedCharter("").has_value());
}

TEST_F(CharterCacheTest, FreshFor300SecondsThenOnlyLastGood) {
  CharterCacheEntry e = SampleEntry("org-1");
  SetCachedCharter(&e);
  // 300 s old is still fresh since the age test is strictly greater-than; one second more is
  // stale.
  env_.clock().Advance(std::chrono::seconds(300));
  EXPECT_TRUE(GetCachedCharter("org-1").has_value());
  env_.clock().Advance(std::chrono::seconds(1));
  EXPECT_FALSE(GetCachedCharter("org-1").has_value());
  // A stale entry stays reachable, unchanged, through GetAnyCachedCharter.
  std::optional<CharterCacheEntry> last = GetAnyCachedCharter("org-1");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->charterID, "ch-1");
  EXPECT_EQ(last->fetchedAt, 1772366400);
}

// A stamp of either extreme is an age like any other: the earliest is as
// stale as can be, the latest lies in the future and is fresh.
TEST_F(CharterCacheTest, ExtremeStampsAreAgesLikeAnyOther) {
  CharterCacheEntry e = SampleEntry("org-1");
  SetCachedCharter(&e);
  const std::string path = CharterCachePathForOrg("org-1");
  const std::string written = StateEnv::Read(path);
  const struct {
    const char* stamp;
    bool fresh;
  } cases[] = {
      {"-9223372036854775808", false},
      {"-9223372036854775807", false},
      {"9223372036854775807", true},
  };
  // The clock is set to the usual start and to just below zero, checking that ages stay ordered
  // when now itself is negative.
  for (int64_t now : {int64_t{1772366400}, int64_t{-1}, int64_t{-2}}) {
    env_.clock().Set(timefmt::FromUnixSeconds(now));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(now) + " " + c.stamp);
      std::string data = written;
      // Replaces the fetched_at value, the last occurrence of the ten-digit stamp in the written
      // file.
      data.replace(data.rfind("1772366400"), 10, c.stamp);
      StateEnv::Write(path, data);
      EXPECT_EQ(GetCachedCharter("org-1").has_value(), c.fresh);
    }
  }
}

TEST_F(CharterCacheTest, AccountIDNamesTheTenantOfACachedFile) {
  // account_id acct-a overrides org_id org-b when normalised, so the file fails as org-b's under
  // either reader and is accepted as acct-a's.
  std::string file = R"({"account_id":"acct-a","org_id":"org-b","charter_id":"c","fetched_at":1772366400})";
  StateEnv::Write(CharterCachePathForOrg("org-b"), file);
  EXPECT_FALSE(GetCachedCharter("org-b").has_value());
  EXPECT_FALSE(GetAnyCachedCharter("org-b").has_value());
  StateEnv::Write(CharterCachePathForOrg("acct-a"), file);
  std::optional<CharterCacheEntry> e = GetCachedCharter("acct-a");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->orgID, "acct-a");
  EXPECT_EQ(e->accountID, "acct-a");
}

TEST_F(CharterCacheTest, UnusableFilesYieldNone) {
  // Empty, truncated, non-object, a string where an integer belongs, and trailing text after the
  // object: each fails the whole decode.
  for (const char* data : {"", "{", "[]", R"({"policy_epoch":"7"})", R"({"rules":1} x)"}) {
    StateEnv::Write(CharterCachePathForOrg("org-1"), data);
    EXPECT_FALSE(GetCachedCharter("org-1").has_value()) << data;
  }
}

// The clock reads 12:00:00Z: issued_at passes up to 12:00:30Z inclusive (30.5 s is past), offsets
// are honoured, unparseable times are skipped, and expiry must not lie before now; when both fail,
// the issue error is reported.
TEST_F(CharterCacheTest, IssueAndExpiryChecks) {
  struct Case {
    const char* issued;
    const char* expires;
    const char* error;  // "" = valid
  } cases[] = {
      {"2026-03-01T12:00:20Z", "", ""},
      {"2026-03-01T12:00:30Z", "", ""},
      {"2026-03-01T12:00:40Z", "", "charter issued_at is in the future"},
      {"2026-03-01T13:00:20+01:00", "", ""},
      {"2026-03-01T13:00:40+01:00", "", "charter issued_at is in the future"},
      {"2026-03-01T12:00:30.5Z", "", "charter issued_at is in the future"},
      {"tomorrow", "", ""},
      {"", "2026-03-01T11:59:59Z", "charter has expired"},
      {"", "2026-03-01T12:00:01Z", ""},
      {"", "not a time", ""},
      {"2026-03-01T12:00:40Z", "2020-01-01T00:00:00Z", "charter issued_at is in the future"},
  };
  for (const Case& c : cases) {
    CharterCacheEntry e = SampleEntry("org-1");
    e.issuedAt = c.issued;
    e.expiresAt = c.expires;
    Status s = ValidateCharter(e);
    if (*c.error == '\0') {
      EXPECT_TRUE(s.ok()) << c.issued << " " << c.expires << ": " << s.message();
    } else {
      EXPECT_EQ(s.message(), c.error) << c.issued << " " << c.expires;
    }
  }
}

TEST_F(CharterCacheTest, EpochOnlyRises) {
  std::string epochFile = CharterEpochPathForOrg("org-1");
  // Stored 7: epoch 6 is refused and leaves the file, 7 passes without rewriting it, 9 passes and
  // replaces it.
  StateEnv::Write(epochFile, "7");
  CharterCacheEntry e = SampleEntry("org-1");
  e.policyEpoch = 6;
  EXPECT_EQ(ValidateCharter(e).message(), "policy epoch 6 < previously seen 7 (downgrade)");
  EXPECT_EQ(StateEnv::Read(epochFile), "7");
  e.policyEpoch = 7;
  EXPECT_TRUE(ValidateCharter(e).ok());
  EXPECT_EQ(StateEnv::Read(epochFile), "7");
  e.policyEpoch = 9;
  EXPECT_TRUE(ValidateCharter(e).ok());
  EXPECT_EQ(StateEnv::Read(epochFile), "9");
  // Repeating 9 goes through the path that leaves an already-equal file alone.
  EXPECT_TRUE(ValidateCharter(e).ok());

  // Unreadable numbers count as 0, out-of-range ones as the nearest limit.
  StateEnv::Write(epochFile, " seven \n");
  // " seven " reads as 0, so -1 is a downgrade while 0 is not.
  e.policyEpoch = -1;
  EXPECT_EQ(ValidateCharter(e).message(), "policy epoch -1 < previously seen 0 (downgrade)");
  e.policyEpoch = 0;
  EXPECT_TRUE(ValidateCharter(e).ok());
  // Twenty-three digits exceed int64 and read as its maximum, shutting out 5.
  StateEnv::Write(epochFile, "\t99999999999999999999999\n");
  e.policyEpoch = 5;
  EXPECT_EQ(ValidateCharter(e).message(),
            "policy epoch 5 < previously seen 9223372036854775807 (downgrade)");

  // A blank tenant's epoch lives under "unknown-account".
  CharterCacheEntry blank = SampleEntry(" ");
  blank.policyEpoch = 4;
  EXPECT_TRUE(ValidateCharter(blank).ok());
  EXPECT_EQ(StateEnv::Read(CharterEpochPathForOrg("")), "4");
  struct stat st;
  ASSERT_EQ(stat(CharterEpochPathForOrg("").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// CheckCharter leaves no epoch file behind; only RecordCharterEpoch writes one.
TEST_F(CharterCacheTest, CheckDoesNotRecordTheEpoch) {
  CharterCacheEntry e = SampleEntry("org-1");
  e.policyEpoch = 12;
  EXPECT_TRUE(CheckCharter(e).ok());
  EXPECT_FALSE(StateEnv::Exists(CharterEpochPathForOrg("org-1")));
  RecordCharterEpoch(e);
  EXPECT_EQ(StateEnv::Read(CharterEpochPathForOrg("org-1")), "12");
}

TEST_F(CharterCacheTest, ExpiredLastGoodIsRefusedWithALine) {
  CharterCacheEntry e = SampleEntry("org-1");
  // Expires ten minutes after the start; eleven minutes later the stale entry fails validation in
  // GetAnyCachedCharter, which prints the cause.
  e.expiresAt = "2026-03-01T12:10:00Z";
  SetCachedCharter(&e);
  env_.clock().Advance(std::chrono::minutes(11));
  CaptureStderr();
  EXPECT_FALSE(GetAnyCachedCharter("org-1").has_value());
  EXPECT_EQ(GetCapturedStderr(),
            "[QUARN] cached charter fallback failed validation: charter has expired\n");
}

}  // namespace
}  // namespace quarn::hook
