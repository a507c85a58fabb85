#include "setup/whoami.h"

#include <gtest/gtest.h>

#include <string>

#include "base/build_info.h"
#include "tests/support/charter_testenv.h"
#include "tests/support/stub_gateway.h"

namespace quarn::setup {
namespace {

using ::quarn::testing::Answer;
using ::quarn::testing::StateEnv;
using ::quarn::testing::StubGateway;

TEST(KeyPrefixTest, NeverTheWholeKey) {
  struct Case {
    const char* key;
    const char* prefix;
  } cases[] = {
      {"qk_live_0123456789abcdef0123456789", "qk_live_0123"},
      {"abcdefghijklmnopqrstuvwx", "abcdefghijkl"},  // 24 bytes: the full 12
      {"abcdefghijklmnop", "abcdefgh"},
      {"12345678", "1234"},
      {"x", ""},
      {" ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyPrefix(c.key), c.prefix) << c.key;
}

class WhoamiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("QUARN_API_KEY", kKey);
    env_.Set("QUARN_GATEWAY_URL", gw_.Url());
    env_.Set("QUARN_AGENT_ID", "agent-w");
    gw_.On("GET", "/v1/orgs/me",
           Answer{200, R"({"org_id":"org-1","org_name":"Acme Corp","tier":"team"})"});
  }
  int Run() {
    err_.clear();
    return RunWhoamiTo(output::BufferSink(&err_));
  }
  std::string Report(const std::string& charter) const {
    return std::string("QUARN Hook ") + kBuildVersion + " (" + kBuildCommit + ")\n" +
           "Authenticated as: Acme Corp\nTier: team\nCharter: " + charter +
           "\nEndpoint: " + gw_.Url() +
           "\nCredential source: QUARN_API_KEY env var\nKey prefix: qk-whoami-te...\n";
  }

  static constexpr char kKey[] = "qk-whoami-test-0123456789";
  StateEnv env_;
  StubGateway gw_;
  std::string err_;
};

TEST_F(WhoamiTest, ActiveCharterAndRuleCount) {
  struct Case {
    std::string body;
    std::string charter;
  } cases[] = {
      {R"({"items":[{"status":"draft","name":"old","rules":[{},{}]},)"
       R"({"status":"active","name":"prod","rules":[{"tool":"Bash","pattern":"sudo"}]},)"
       R"({"status":"active","name":"later","rules":[]}]})",
       "prod (1 rule)"},
      {R"({"items":[{"status":"active","name":"empty","rules":[]}]})", "empty (0 rules)"},
      {R"({"items":[{"status":"active","name":"three","rules":[1,2,3]}]})", "three (3 rules)"},
      {R"({"items":[{"status":"active","name":"odd","rules":{"a":1}}]})", "odd (0 rules)"},
      {R"({"items":[{"status":"active","name":"none"}]})", "none (0 rules)"},
      {R"({"items":[{"status":"Active","name":"case","rules":[1]}]})", "(none) (0 rules)"},
      {R"({"items":[]})", "(none) (0 rules)"},
      {"not json", "(none) (0 rules)"},
      {R"({"items":[{"status":"active","name":7,"rules":[1]}]})", "(none) (0 rules)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    gw_.On("GET", "/v1/charters", Answer{200, c.body});
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(err_, Report(c.charter));
  }
}

TEST_F(WhoamiTest, CharterRequestFailuresAreNotReported) {
  for (Answer a : {Answer{404, "{}"}, Answer{500, R"({"items":[{"status":"active","name":"x"}]})"},
                   Answer{200, "", "application/json", {}, true}}) {
    gw_.On("GET", "/v1/charters", a);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(err_, Report("(none) (0 rules)"));
  }
}

TEST_F(WhoamiTest, RequestsCarryKeyAndIdentity) {
  gw_.On("GET", "/v1/charters", Answer{200, R"({"items":[]})"});
  ASSERT_EQ(Run(), 0);
  auto reqs = gw_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/v1/orgs/me");
  EXPECT_EQ(reqs[1].path, "/v1/charters");
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.Header("X-Quarn-Api-Key"), kKey);
    EXPECT_EQ(q.Header("X-Quarn-Agent-Id"), "agent-w");
    EXPECT_TRUE(q.HasHeader("X-Quarn-Adapter"));
    EXPECT_FALSE(q.HasHeader("X-Quarn-Session-Id"));
  }
}

TEST_F(WhoamiTest, OrganisationFailures) {
  const std::string version =
      std::string("quarn-hook v") + kBuildVersion + " (" + kBuildCommit + ")\n";

  gw_.On("GET", "/v1/orgs/me", Answer{401, R"({"error":"bad key"})"});
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(err_, version + "Error: /v1/orgs/me returned HTTP 401\nKey prefix: qk-whoami-te...\n");
  EXPECT_EQ(gw_.Requests("GET", "/v1/charters").size(), 0u);

  // An undecodable organisation answer is not an error: the fields stay empty.
  gw_.On("GET", "/v1/orgs/me", Answer{200, "<html>"});
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(err_.find("\nAuthenticated as: \nTier: \n") != std::string::npos) << err_;

  env_.Set("QUARN_GATEWAY_URL", "http://[::1");
  EXPECT_EQ(Run(), 1);
  EXPECT_TRUE(err_.starts_with(version + "Error: invalid gateway URL http://[::1: ")) << err_;
  EXPECT_EQ(err_.find('\n', version.size()), err_.size() - 1) << err_;
}

TEST_F(WhoamiTest, NoKey) {
  env_.Set("QUARN_API_KEY", "");
  gw_.ClearRequests();
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(err_, "QUARN_API_KEY not set. Governance is disabled.\n");
  EXPECT_TRUE(gw_.Requests().empty());
}

}  // namespace
}  // namespace quarn::setup
