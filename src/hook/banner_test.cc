/*
 * Tests the daily banner against a stub gateway and a test environment whose clock and temporary
 * directory the fixture controls. Show runs PrintBannerOnce and captures standard error. The
 * marker file named by BannerMarkerPath records that the banner was shown for a local date. The
 * tests check when the banner appears, which requests it makes and when the marker is written.
 * They also check how BannerLine, DecodeBannerOrg and ActiveCharterName handle odd answers.
 */
#include "hook/banner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/charter_testenv.h"
#include "tests/support/stub_gateway.h"

namespace quarn::hook {
namespace {

using quarn::testing::Answer;
using quarn::testing::StateEnv;
using quarn::testing::StubGateway;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

const std::string kDot = "\xC2\xB7";  // ·

class BannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("TZ", "UTC");  // the clock stands at 2026-03-01T12:00:00Z
    // The environment key differs from the "arg-key" that Show passes by default, so the header
    // checks below prove the requests use the argument and not QUARN_API_KEY.
    env_.Set("QUARN_API_KEY", "env-key");
    env_.Set("QUARN_AGENT_ID", "agent-b");
    env_.Set("QUARN_GATEWAY_URL", gw_.Url());
  }
  std::string Marker(const std::string& date = "2026-03-01") const {
    return env_.tmpdir() + "/quarn-hook-banner-" + date;
  }
  // Runs the banner and returns what it wrote on standard error.
  std::string Show(const std::string& key = "arg-key") {
    CaptureStderr();
    PrintBannerOnce(key);
    return GetCapturedStderr();
  }
  void Org(const std::string& body, int status = 200) {
    gw_.On("GET", "/v1/orgs/me", Answer{status, body});
  }
  size_t OrgLookups() const { return gw_.Requests("GET", "/v1/orgs/me").size(); }

  StateEnv env_;
  StubGateway gw_;
};

// The umask can only be read by setting it, so it is set to 0 and at once restored to the value
// that call returned.
mode_t CurrentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

TEST_F(BannerTest, ShownOnceADayWithOrganisationPlanAndActiveCharter) {
  Org(R"({"org_name":"Acme","tier":"team","org_id":"o-1"})");
  gw_.On("GET", "/v1/charters",
         Answer{200, R"({"items":[{"name":"Old","status":"draft","version":1},)"
                     R"({"name":"Main rules","status":"active","version":2}]})"});
  EXPECT_EQ(Show(), "[QUARN] Acme " + kDot + " team " + kDot + " Main rules\n");
  EXPECT_EQ(StateEnv::Read(Marker()), "1");
  struct stat st;
  ASSERT_EQ(stat(Marker().c_str(), &st), 0);
  // The marker is created with mode 0644 less the process umask: with umask 022 it stays 0644,
  // with 077 it becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~CurrentUmask());

  // Both requests carry the caller's key and the observability headers, no session.
  ASSERT_EQ(gw_.Requests().size(), 2u);
  for (const auto& q : gw_.Requests()) {
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.Header("X-Quarn-Api-Key"), "arg-key");
    EXPECT_EQ(q.Header("X-Quarn-Agent-Id"), "agent-b");
    EXPECT_TRUE(q.HasHeader("X-Quarn-Adapter"));
    EXPECT_FALSE(q.HasHeader("X-Quarn-Session-Id"));
  }
  EXPECT_EQ(gw_.Requests()[0].path, "/v1/orgs/me");
  EXPECT_EQ(gw_.Requests()[1].path, "/v1/charters");

  // Later the same day: nothing, and no request.
  env_.clock().Advance(std::chrono::hours(11));
  EXPECT_EQ(Show(), "");
  EXPECT_EQ(gw_.Requests().size(), 2u);

  // After local midnight the marker changes name.
  env_.clock().Advance(std::chrono::hours(1));
  EXPECT_EQ(Show(), "[QUARN] Acme " + kDot + " team " + kDot + " Main rules\n");
  EXPECT_EQ(StateEnv::Read(Marker("2026-03-02")), "1");
}

TEST_F(BannerTest, AnyEntryAtTheMarkerPathCountsAsShown) {
  Org(R"({"org_name":"Acme","tier":"team"})");
  const std::vector<std::string> entries = {"file", "dir", "link"};
  for (const std::string& kind : entries) {
    std::string path = Marker();
    if (kind == "file") {
      StateEnv::Write(path, "anything");
    } else if (kind == "dir") {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else {
      // A dangling link counts too, so the check looks at the entry itself and does not need its
      // target to exist.
      ASSERT_EQ(symlink("/nonexistent/target", path.c_str()), 0);
    }
    EXPECT_EQ(Show(), "") << kind;
    EXPECT_EQ(OrgLookups(), 0u) << kind;
    if (kind == "dir") {
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
}

TEST_F(BannerTest, FailedOrganisationLookupLeavesTheBannerPending) {
  // A 401 answer prints nothing and writes no marker, so the next call tries again.
  Org(R"({"org_name":"Acme","tier":"team"})", 401);
  EXPECT_EQ(Show(), "");
  EXPECT_FALSE(StateEnv::Exists(Marker()));
  EXPECT_EQ(gw_.Requests().size(), 1u) << "no charter request after a failed lookup";

  // With the lookup answering 200, the banner shows without the charter part, because the stub
  // answers the unscripted charter list with 404.
  Org(R"({"org_name":"Acme","tier":"team"})");
  EXPECT_EQ(Show(), "[QUARN] Acme " + kDot + " team\n") << "unscripted charters answer 404";
  EXPECT_EQ(OrgLookups(), 2u);
  EXPECT_TRUE(StateEnv::Exists(Marker()));
}

TEST_F(BannerTest, UnreachableOrUnbuildableGatewayPrintsNothing) {
  // One URL points at a local port the test expects to be unreachable; the other has an unclosed
  // bracket and cannot be built. Neither prints anything or writes a marker.
  for (const std::string url : {"http://127.0.0.1:1", "http://[::1"}) {
    env_.Set("QUARN_GATEWAY_URL", url);
    EXPECT_EQ(Show(), "") << url;
    EXPECT_FALSE(StateEnv::Exists(Marker())) << url;
  }
}

TEST_F(BannerTest, CharterListFailureDropsOnlyTheCharterName) {
  Org(R"({"org_name":"Acme","tier":"business"})");
  // Only a 200 answer is used, so the active item in this 500 body is ignored; the marker is still
  // written.
  gw_.On("GET", "/v1/charters", Answer{500, R"({"items":[{"name":"X","status":"active"}]})"});
  EXPECT_EQ(Show(), "[QUARN] Acme " + kDot + " business\n");
  EXPECT_EQ(StateEnv::Read(Marker()), "1");
}

TEST_F(BannerTest, UndecodableOrganisationAnswerPrintsEmptyFields) {
  Org("<html>not json</html>");
  EXPECT_EQ(Show(), "[QUARN]  " + kDot + " \n");
}

TEST_F(BannerTest, OrganisationMembersDecodeAsFarAsTheyCan) {
  struct Case {
    std::string body, org, tier;
  } cases[] = {
      {R"({"org_name":"A","tier":"team"} trailing garbage)", "A", "team"},
      {R"({"org_name":7,"tier":"team"})", "", "team"},
      {R"({"ORG_NAME":"A","Tier":"t"})", "A", "t"},
      {R"(["A","team"])", "", ""},
      {R"({"org_name":"A")", "", ""},
      {"", "", ""},
  };
  // Only the first JSON value is read and keys match regardless of case. A wrong-typed member
  // leaves just that field empty, and a non-object or truncated body yields nothing.
  for (const Case& c : cases) {
    std::string org, tier;
    DecodeBannerOrg(c.body, &org, &tier);
    EXPECT_EQ(org, c.org) << c.body;
    EXPECT_EQ(tier, c.tier) << c.body;
  }
}

// The first item whose status is exactly "active" decides, even when its name is empty; non-object
// items are passed over. Repeated "items" keys match regardless of case: a later list replaces an
// earlier one, null empties it, and a wrong-typed one leaves the earlier list standing.
TEST(ActiveCharterNameTest, FirstActiveItemInListOrder) {
  struct Case {
    std::string body, name;
  } cases[] = {
      {R"({"items":[{"name":"A","status":"active"},{"name":"B","status":"active"}]})", "A"},
      {R"({"items":[{"name":"","status":"active"},{"name":"B","status":"active"}]})", ""},
      {R"({"items":[{"name":"A","status":"Active"},{"name":"B","status":"active "}]})", ""},
      {R"({"items":[{"name":"A","status":"draft"}]})", ""},
      {R"({"items":[]})", ""},
      {R"({"items":null})", ""},
      {R"({"items":{"name":"A","status":"active"}})", ""},
      {R"({"items":[3,{"name":"B","status":"active","version":"x","rules":7}]})", "B"},
      {R"({"items":[{"name":"A","status":"active"}]} {)", "A"},
      {R"({"items":[{"name":"A","status":"active"}],"ITEMS":"x"})", "A"},
      {R"({"items":[{"name":"A","status":"active"}],"items":null})", ""},
      {R"({"items":[{"name":"A","status":"active"}],"Items":[{"name":"B","status":"active"}]})",
       "B"},
      {"not json", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ActiveCharterName(c.body), c.name) << c.body;
}

TEST_F(BannerTest, EmptyTmpdirPutsTheMarkerInTmp) {
  // An empty TMPDIR falls back to /tmp and not to the test environment's temporary directory.
  env_.Set("TMPDIR", "");
  EXPECT_EQ(BannerMarkerPath(), "/tmp/quarn-hook-banner-2026-03-01");
}

TEST(BannerLineTest, Layout) {
  EXPECT_EQ(BannerLine("O", "p", ""), "[QUARN] O " + kDot + " p\n");
  EXPECT_EQ(BannerLine("O", "p", "C"), "[QUARN] O " + kDot + " p " + kDot + " C\n");
}

}  // namespace
}  // namespace quarn::hook
