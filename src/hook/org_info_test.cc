/*
 * Tests FetchOrgInfo and its tier cache against a stub gateway, with the environment, clock and
 * directories supplied by env_. They check the cache file's name and exact content, the 60-second
 * reuse boundary, which answers are cached as the fallback plan, and that an unreachable gateway
 * is reported once per window. They also check that lookups cut short by the caller are neither
 * cached nor reported. A file at the cache name is used only when it is a private, fresh, regular
 * file of the current user.
 */
#include "hook/org_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "tests/support/charter_testenv.h"
#include "tests/support/stub_gateway.h"

namespace quarn::hook {
namespace {

using quarn::testing::Answer;
using quarn::testing::StateEnv;
using quarn::testing::StubGateway;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Each test starts with the key and agent id set, so the observability headers and the cache path
// have known inputs.
class OrgInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("QUARN_API_KEY", "key-1");
    env_.Set("QUARN_AGENT_ID", "agent-7");
  }
  // Counting the stub's org lookups tells cache hits from gateway calls.
  size_t Lookups() const { return gw_.Requests("GET", "/v1/orgs/me").size(); }
  // The cache path follows the current QUARN_API_KEY, so changing the key in a test changes the
  // file read here.
  std::string CacheFile() const { return StateEnv::Read(TierCachePath()); }

  StateEnv env_;
  StubGateway gw_;
};

// The key is hashed exactly as given, without trimming: an empty key and one padded with spaces
// each get their own file name.
TEST_F(OrgInfoTest, CachePathUsesDigestOfRawKey) {
  env_.Set("QUARN_API_KEY", "");
  EXPECT_EQ(TierCachePath(), env_.tmpdir() + "/quarn-hook-tier-" +
                                 crypto::Sha256Hex("").substr(0, 16) + ".json");
  env_.Set("QUARN_API_KEY", " k ");
  EXPECT_EQ(TierCachePath(), env_.tmpdir() + "/quarn-hook-tier-" +
                                 crypto::Sha256Hex(" k ").substr(0, 16) + ".json");
}

TEST_F(OrgInfoTest, AnswerIsReturnedCachedAndReusedFor60Seconds) {
  // A blank account id with a padded org id yields the trimmed org id as the tenant; the missing
  // evaluation_mode becomes local, and org_name is ignored.
  gw_.On("GET", "/v1/orgs/me",
         Answer{200, R"({"account_id":"  ","org_id":" org-1 ","tier":"team","org_name":"X"})"});
  CaptureStderr();
  OrgInfo info = FetchOrgInfo("key-1", gw_.Url());
  EXPECT_EQ(info.orgID, "org-1");
  EXPECT_EQ(info.tier, "team");
  EXPECT_EQ(info.evaluationMode, "local");
  // Fields appear in write order, stamped with the test clock's starting time in Unix seconds.
  EXPECT_EQ(CacheFile(),
            R"({"tier":"team","evaluation_mode":"local","org_id":"org-1","fetched_at":1772366400})");

  ASSERT_EQ(Lookups(), 1u);
  auto req = gw_.Requests("GET", "/v1/orgs/me")[0];
  // The request carries the key and agent id; with an empty session argument no session header is
  // sent.
  EXPECT_EQ(req.Header("X-Quarn-Api-Key"), "key-1");
  EXPECT_EQ(req.Header("X-Quarn-Agent-Id"), "agent-7");
  EXPECT_FALSE(req.HasHeader("X-Quarn-Session-Id"));
  EXPECT_TRUE(req.HasHeader("X-Quarn-Adapter"));

  // Exactly 60 seconds old is still fresh, since only an age above 60 is stale.
  env_.clock().Advance(std::chrono::seconds(60));
  info = FetchOrgInfo("key-1", gw_.Url());
  EXPECT_EQ(info.orgID, "org-1");
  EXPECT_EQ(Lookups(), 1u) << "an entry 60 s old is still used";

  env_.clock().Advance(std::chrono::seconds(1));
  // This answer has no org_id, so the tenant becomes the account id.
  gw_.On("GET", "/v1/orgs/me", Answer{200, R"({"account_id":"acct-2","tier":"pro","evaluation_mode":"remote"})"});
  info = FetchOrgInfo("key-1", gw_.Url());
  EXPECT_EQ(Lookups(), 2u) << "an entry 61 s old is not";
  EXPECT_EQ(info.orgID, "acct-2");
  EXPECT_EQ(info.tier, "pro");
  EXPECT_EQ(info.evaluationMode, "remote");
  // Neither the successful lookup nor the cache hit prints anything.
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(OrgInfoTest, FailedAnswersYieldAndCacheTheFallbackPlan) {
  // Each answer is a gateway failure: error statuses, an empty or non-string tier, unparseable or
  // trailing text, and a non-object body.
  const Answer answers[] = {
      {500, R"({"tier":"team"})"},
      {404, ""},
      {200, R"({"tier":""})"},
      {200, R"({"tier":5})"},
      {200, "not json"},
      {200, R"({"tier":"team"} x)"},
      {200, "[]"},
  };
  for (const Answer& a : answers) {
    gw_.On("GET", "/v1/orgs/me", a);
    // Moving 120 seconds past the previous iteration's cached fallback forces a fresh lookup for
    // each answer.
    env_.clock().Advance(std::chrono::seconds(120));
    CaptureStderr();
    OrgInfo info = FetchOrgInfo("key-1", gw_.Url());
    EXPECT_EQ(GetCapturedStderr(), "") << a.body;
    EXPECT_EQ(info.tier, kFallbackPlan) << a.status << " " << a.body;
    EXPECT_EQ(info.evaluationMode, "local");
    EXPECT_EQ(info.orgID, "");
    // Only the prefix is compared because fetched_at moves with the clock.
    EXPECT_NE(CacheFile().find(R"({"tier":"enterprise","evaluation_mode":"local","org_id":"",)"),
              std::string::npos)
        << CacheFile();
  }
  bool enforcing = false;
  // The fallback plan must be one of the enforcing plans, so a failed lookup does not relax
  // enforcement.
  for (const char* plan : kEnforcingPlans) enforcing |= std::string(plan) == kFallbackPlan;
  EXPECT_TRUE(enforcing);
}

TEST_F(OrgInfoTest, UnreachableGatewayIsAskedOncePer60Seconds) {
  std::string url;
  {
    // The stub goes away at the end of this block, leaving a URL with nothing behind it.
    StubGateway closed;
    url = closed.Url();
  }
  CaptureStderr();
  OrgInfo a = FetchOrgInfo("key-1", url);
  // The second call answers from the cached fallback, so the message may appear only once.
  OrgInfo b = FetchOrgInfo("key-1", url);
  std::string err = GetCapturedStderr();
  // find equals rfind only when the text occurs at most once; the next check makes it exactly
  // once.
  EXPECT_EQ(err.find("governance API unreachable"), err.rfind("governance API unreachable"));
  EXPECT_NE(err.find("[QUARN] governance API unreachable"), std::string::npos);
  // A single newline in all of standard error means nothing else was written.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  for (const OrgInfo& o : {a, b}) {
    EXPECT_EQ(o.tier, kFallbackPlan);
    EXPECT_EQ(o.evaluationMode, "local");
    EXPECT_EQ(o.orgID, "");
  }
}

// A caller that has less time than the lookup's own time-out: a lookup that
// runs out of it is not the gateway's failure, so neither its fallback is
// cached nor the gateway called unreachable; with no time left nothing is
// asked.
TEST_F(OrgInfoTest, LookupCutShortByItsCallerIsNeitherCachedNorAnnounced) {
  // The stub answers after 500 ms, longer than the 100 ms budget below.
  gw_.On("GET", "/v1/orgs/me",
         Answer{200, R"({"org_id":"org-1","tier":"team"})", "application/json",
                std::chrono::milliseconds(500)});
  CaptureStderr();
  OrgInfo cut = FetchOrgInfo("key-1", gw_.Url(), std::chrono::milliseconds(100));
  // A zero budget returns before sending anything, which is why only one lookup is counted.
  OrgInfo none = FetchOrgInfo("key-1", gw_.Url(), std::chrono::milliseconds(0));
  EXPECT_EQ(GetCapturedStderr(), "");
  for (const OrgInfo& o : {cut, none}) {
    EXPECT_EQ(o.tier, kFallbackPlan);
    EXPECT_EQ(o.orgID, "");
  }
  EXPECT_FALSE(StateEnv::Exists(TierCachePath()));
  EXPECT_EQ(Lookups(), 1u);
  // With nothing cached, a call with the full time-out reaches the gateway and gets its real
  // answer.
  EXPECT_EQ(FetchOrgInfo("key-1", gw_.Url()).orgID, "org-1");
}

TEST_F(OrgInfoTest, UnbuildableURLYieldsFallbackWithoutCaching) {
  CaptureStderr();
  // The control byte in the URL keeps the request from being built; that failure is neither
  // reported nor cached.
  OrgInfo info = FetchOrgInfo("key-1", "http://127.0.0.1:1/\x01");
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(info.tier, kFallbackPlan);
  EXPECT_FALSE(StateEnv::Exists(TierCachePath()));
}

// The cache lives in a shared directory: only a private regular file of ours
// counts, links are never followed, and a stamp from the future is stale.
TEST_F(OrgInfoTest, SharedCacheFileIsTrustedOnlyWhenPrivate) {
  gw_.On("GET", "/v1/orgs/me", Answer{200, R"({"org_id":"org-1","tier":"team"})"});
  // planted is stamped at the test clock's starting time, so it is fresh whenever its file is
  // accepted; future is 100 seconds ahead.
  const std::string planted =
      R"({"tier":"free","evaluation_mode":"remote","org_id":"evil","fetched_at":1772366400})";
  const std::string future =
      R"({"tier":"free","evaluation_mode":"remote","org_id":"evil","fetched_at":1772366500})";

  // World-writable file.
  StateEnv::Write(TierCachePath(), planted, 0666);
  EXPECT_EQ(FetchOrgInfo("key-1", gw_.Url()).tier, "team");
  EXPECT_EQ(Lookups(), 1u);

  // Group-writable file.
  StateEnv::Write(TierCachePath(), planted, 0620);
  EXPECT_EQ(FetchOrgInfo("key-1", gw_.Url()).tier, "team");
  EXPECT_EQ(Lookups(), 2u);

  // Private but stamped in the future.
  unlink(TierCachePath().c_str());
  StateEnv::Write(TierCachePath(), future, 0600);
  EXPECT_EQ(FetchOrgInfo("key-1", gw_.Url()).tier, "team");
  EXPECT_EQ(Lookups(), 3u);

  // A private, fresh file of ours is used.
  StateEnv::Write(TierCachePath(), planted, 0600);
  // Only this private, fresh entry is believed: its planted plan is returned and no lookup is
  // made.
  EXPECT_EQ(FetchOrgInfo("key-1", gw_.Url()).tier, "free");
  EXPECT_EQ(Lookups(), 3u);
}

// Stamps at either extreme are ages like any other, and both are stale.
TEST_F(OrgInfoTest, ExtremeCacheStampsAreStale) {
  gw_.On("GET", "/v1/orgs/me", Answer{200, R"({"org_id":"org-1","tier":"team"})"});
  size_t asked = 0;
  // Both a normal clock and one before the epoch meet stamps at both int64 limits; each pair must
  // count as stale, so the gateway is asked every time.
  for (int64_t now : {int64_t{1772366400}, int64_t{-2}}) {
    env_.clock().Set(timefmt::FromUnixSeconds(now));
    for (const char* stamp : {"-9223372036854775808", "9223372036854775807"}) {
      SCOPED_TRACE(std::to_string(now) + " " + stamp);
      StateEnv::Write(TierCachePath(),
                      R"({"tier":"free","evaluation_mode":"remote","org_id":"evil","fetched_at":)" +
                          std::string(stamp) + "}",
                      0600);
      EXPECT_EQ(FetchOrgInfo("key-1", gw_.Url()).tier, "team");
      EXPECT_EQ(Lookups(), ++asked);
    }
  }
}

TEST_F(OrgInfoTest, SymlinkAtCacheNameIsNeitherReadNorWrittenThrough) {
  gw_.On("GET", "/v1/orgs/me", Answer{200, R"({"org_id":"org-1","tier":"team"})"});
  std::string victim = env_.home() + "/victim.json";
  const std::string content =
      R"({"tier":"free","evaluation_mode":"remote","org_id":"evil","fetched_at":1772366400})";
  StateEnv::Write(victim, content, 0600);
  // A link at the cache name points into home; it must be neither read through nor written
  // through.
  ASSERT_EQ(symlink(victim.c_str(), TierCachePath().c_str()), 0);

  EXPECT_EQ(FetchOrgInfo("key-1", gw_.Url()).tier, "team");
  // After the lookup the target is unchanged and the cache name is still a link.
  EXPECT_EQ(StateEnv::Read(victim), content);
  struct stat st;
  ASSERT_EQ(lstat(TierCachePath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(OrgInfoTest, CacheOwnedByAnotherUserIsIgnored) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  gw_.On("GET", "/v1/orgs/me", Answer{200, R"({"org_id":"org-1","tier":"team"})"});
  StateEnv::Write(TierCachePath(),
                  R"({"tier":"free","evaluation_mode":"remote","org_id":"evil","fetched_at":1772366400})",
                  0644);
  // Giving the file to a different uid and gid needs root, hence the skip above.
  ASSERT_EQ(chown(TierCachePath().c_str(), 65534, 65534), 0);
  // A fresh 0644 file owned by someone else is ignored and the gateway answers.
  EXPECT_EQ(FetchOrgInfo("key-1", gw_.Url()).tier, "team");
}

}  // namespace
}  // namespace quarn::hook
