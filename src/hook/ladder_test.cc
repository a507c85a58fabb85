#include "hook/ladder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hook/banner.h"
#include "hook/charter.h"
#include "hook/org_info.h"
#include "hook/verdict.h"
#include "tests/support/gateway_fixture.h"
#include "tests/support/run_in_child.h"

namespace quarn::hook {
namespace {

using quarn::testing::Answer;
using quarn::testing::ChildRun;
using quarn::testing::RunInChild;
using quarn::testing::StateEnv;

TEST(CompareVersionsTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const std::vector<Case> cases = {
      {"2.1.104", "2.1.104", 0},
      {"2.1", "2.1.0", 0},
      {"2.1.0.0", "2.1", 0},
      {"", "0", 0},
      {"", "", 0},
      {"2.1.99", "2.1.104", -1},
      {"2.1.104", "2.1.99", 1},
      {"2.2", "2.1.104", 1},
      {"2.1.104.1", "2.1.104", 1},
      {"2.1", "2.1.104", -1},
      {"v2.1.200", "2.1.104", -1},  // "v2" counts as 0
      {"10.0.0", "9.99.99", 1},
      {"2.1.104-beta", "2.1.104", -1},  // not a number: 0
      {"+2.1.104", "2.1.104", 0},
      {"-1", "0", -1},
      {"2..104", "2.0.104", 0},
      {"99999999999999999999", "9223372036854775807", 0},  // clamped to the range's end
      {"-99999999999999999999", "-9223372036854775808", 0},
      {"3", "2.99999999999999999999", 1},
      {" 2.1.104", "2.1.104", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want);
  }
}

TEST(IsEnforceModeTest, ExactPlanNames) {
  int enforcing = 0;
  for (const char* plan : kEnforcingPlans) {
    SCOPED_TRACE(plan);
    EXPECT_TRUE(IsEnforceMode(plan));
    EXPECT_FALSE(IsEnforceMode(std::string(plan) + " "));
    std::string upper(plan);
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    EXPECT_FALSE(IsEnforceMode(upper));
    ++enforcing;
  }
  EXPECT_EQ(enforcing, 5);
  // A failed organisation lookup must leave the ladder enforcing.
  EXPECT_TRUE(IsEnforceMode(kFallbackPlan));
  for (const char* plan : {"", "free", "starter", "pro", "advisory"}) {
    EXPECT_FALSE(IsEnforceMode(plan)) << plan;
  }
}

// A rule left for first use whose pattern then fails to compile: the call is
// decided as under a charter rejected for that pattern, by the last accepted
// charter when all of its patterns compile, else as with no charter at all.
class FaultyRuleTest : public quarn::testing::GatewayFixture {
 protected:
  void SetUp() override {
    SignIn("key-f", "agent-f");
    env_.Set("PATH", env_.tmpdir());  // no claude: the version check is skipped
    StateEnv::Write(BannerMarkerPath(), "1", 0644);
    gw_.On("GET", "/v1/orgs/me",
           Answer{200, R"({"org_id":"org-1","tier":"team","evaluation_mode":"local"})"});
    gw_.On("POST", "/v1/sessions/state", Answer{204, ""});
  }
  void TearDown() override { ActiveCompiledRules().clear(); }

  // A fresh cached charter of org-1 with `rules` (default "deny"), while this
  // process holds, as an earlier call left them, rules whose one Bash rule
  // was left for first use and is refused by the engine.
  void Prepare(const std::string& rules) {
    CharterCacheEntry e;
    e.orgID = "org-1";
    e.charterID = "cached";
    e.rules = rules;
    e.defaultVerdict = "deny";
    SetCachedCharter(&e);
    policy::CharterRule bad;
    bad.tool = "Bash";
    bad.pattern = "rm(?=x)";
    bad.verdict = "approve";
    bad.ruleID = "bad";
    ActiveCompiledRules() = {policy::CompiledRule(bad, nullptr)};
  }
  ChildRun Pre(const std::string& command) {
    gw_.Settle();
    std::string call = R"({"session_id":"s-1","tool_name":"Bash","tool_input":{"command":)" +
                       json::Quote(command) + "}}";
    return RunInChild([&] { return RunGovernedPreWith(call); });
  }
};

TEST_F(FaultyRuleTest, DecidedAsUnderACharterRejectedForThePattern) {
  const std::string rejected =
      "[QUARN] charter rejected — invalid regex: rule \"bad\" has invalid regex \"rm(?=x)\": ";
  const std::string noCharter =
      "QUARN: no valid charter available — all tool calls denied until charter is restored";
  struct Case {
    const char* cachedRules;
    const char* command;
    int code;
    std::string deny;    // the deny reason; "" = allowed
    std::string line;    // a line of standard error after the rejection line
  };
  const Case cases[] = {
      // The last accepted charter compiles whole: it decides.
      {R"([{"tool":"Bash","pattern":"^ls","verdict":"approve","rule_id":"r-ls"}])", "ls -la", 0, "",
       "[QUARN] rule matched: Bash ^ls — verdict: approve\n"},
      {R"([{"tool":"Bash","pattern":"^ls","verdict":"approve","rule_id":"r-ls"}])", "pwd", 2,
       "QUARN: default policy deny", "[QUARN] default policy deny: Bash\n"},
      // The last accepted charter is the one holding the pattern: no charter.
      {R"j([{"tool":"Bash","pattern":"rm(?=x)","verdict":"approve","rule_id":"bad"}])j", "ls -la",
       2, noCharter,
       "[QUARN] FAIL CLOSED: no valid charter available, denying all tool calls\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cachedRules) + " / " + c.command);
    Prepare(c.cachedRules);
    ChildRun r = Pre(c.command);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.deny.empty() ? "" : DenyLine(c.deny));
    size_t at = r.err.find(rejected);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.line, at), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace quarn::hook
