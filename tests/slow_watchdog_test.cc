// The escalation watchdog in real time (about two minutes): an approver who
// never decides and a gateway slow to answer polls leave the verdict to the
// watchdog, which denies exactly once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/runner.h"
#include "tests/support/stub_gateway.h"

namespace quarn::testing {
namespace {

TEST(SlowWatchdogTest, UndecidedEscalationIsDeniedAfter115Seconds) {
  HookRunner r;
  StubGateway gw;
  r.env["QUARN_API_KEY"] = "key-1";
  r.env["QUARN_GATEWAY_URL"] = gw.Url();
  r.env["QUARN_AGENT_ID"] = "deploy-bot-3";
  gw.On("GET", "/v1/orgs/me",
        Answer{200, R"({"org_id":"org-1","tier":"enterprise","evaluation_mode":"gateway"})"});
  gw.On("GET", "/v1/charters", Answer{404, ""});
  gw.On("POST", "/v1/tool/evaluate", Answer{200, R"({"verdict":"escalate"})"});
  gw.On("GET", "/v1/standing-approvals/check", Answer{200, "null"});
  gw.On("POST", "/v1/escalations", Answer{201, R"({"escalation_id":"esc-slow"})"});
  // 18 polls of 6 s sleep and 2 s answer each would take 144 s.
  gw.On("GET", "/v1/escalations/esc-slow",
        Answer{200, R"({"status":"pending"})", "application/json", std::chrono::seconds(2)});

  auto start = std::chrono::steady_clock::now();
  RunResult res = r.Run({"pre"}, R"({"tool_name":"Bash","tool_input":{"command":"sudo reboot"}})",
                        std::chrono::seconds(170));
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_FALSE(res.timedOut);
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out,
            R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
            R"("permissionDecisionReason":"QUARN: watchdog timeout. Failing closed."}})"
            "\n");
  EXPECT_GE(took, std::chrono::seconds(115));
  EXPECT_LT(took, std::chrono::seconds(140));
  EXPECT_NE(res.err.find("QUARN: poll 13/18 — status: pending\n"), std::string::npos) << res.err;
  EXPECT_EQ(res.err.find("QUARN: poll 18/18"), std::string::npos) << res.err;
  EXPECT_TRUE(gw.Requests("POST", "/v1/escalations/esc-slow/cancel").empty());
}

}  // namespace
}  // namespace quarn::testing
