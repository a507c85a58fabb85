/*
 * Tests the session-origin rules, the fixed protected-path decision and how learning mode works
 * with a conformance gate. Each gate test runs its decision in a death-test child. The child
 * registers a gate and an escalate function that note their calls on standard error, and the
 * merged output must contain the expected texts in order.
 */
#include "learning/learning_mode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/output.h"
#include "hook/gate_hooks.h"
#include "learning/gate_seam.h"
#include "tests/support/charter_testenv.h"
#include "tests/support/stub_gateway.h"

namespace quarn::learning {
namespace {

using quarn::testing::Answer;
using quarn::testing::StateEnv;
using quarn::testing::StubGateway;

TEST(LearningSessionOriginTest, OriginFromTheEnvironment) {
  struct Case {
    const char* origin;   // QUARN_SESSION_ORIGIN, nullptr for unset
    const char* trigger;  // OPENCLAW_TRIGGER, nullptr for unset
    const char* want;
  };
  // E.g. origin "interactive" with trigger "cron" gives "autonomous": only an exact "autonomous"
  // origin decides on its own, anything else falls to the trigger, and "cron" is not an
  // interactive trigger.
  const Case cases[] = {
      {nullptr, nullptr, "interactive"},      {"autonomous", "user", "autonomous"},
      {"interactive", "cron", "autonomous"},  {" autonomous", nullptr, "interactive"},
      {"Autonomous", nullptr, "interactive"}, {nullptr, "   ", "interactive"},
      {nullptr, " manual ", "interactive"},   {nullptr, "interactive", "interactive"},
      {nullptr, "User", "autonomous"},        {nullptr, "heartbeat", "autonomous"},
  };
  StateEnv env;
  for (const Case& c : cases) {
    c.origin ? env.Set("QUARN_SESSION_ORIGIN", c.origin) : env.Unset("QUARN_SESSION_ORIGIN");
    c.trigger ? env.Set("OPENCLAW_TRIGGER", c.trigger) : env.Unset("OPENCLAW_TRIGGER");
    EXPECT_EQ(LearningSessionOrigin(), c.want)
        << (c.origin ? c.origin : "-") << " / " << (c.trigger ? c.trigger : "-");
  }
}

TEST(ProtectedPathDecisionTest, FixedStepUp) {
  policy::FloorDecision d = ProtectedPathDecision("low");
  EXPECT_EQ(d, (policy::FloorDecision{"escalate", "protected_path_step_up", "protected_path_access",
                                      "user-designated protected path requires step-up", true,
                                      false, "low"}));
}

// Calls made to the gate and the approval flow, written to standard error so
// that a death test can see them.
void Note(const std::string& s) { output::Err("<" + s + ">\n"); }

// Registers a gate in state `state` (active or not) whose learning operations
// note their calls; observeOutcome and receiptOutcome answer `degrade`.
void InstallGate(bool active, bool degrade) {
  hook::GateHooks hooks;
  // The hook layer's gate flag; the seam's operations below are reached only while this returns
  // true.
  hooks.active = [active] { return active; };
  hooks.stateName = [] { return std::string("enforcing"); };
  hook::SetGateHooks(std::move(hooks));
  LearningGateSeam seam;
  seam.receiptOutcome = [degrade](bool posted) {
    Note("receipt posted=" + std::to_string(posted));
    return degrade;
  };
  seam.observeOutcome = [degrade](bool posted, const hook::PreInput& req) {
    Note("observe posted=" + std::to_string(posted) + " tool=" + req.toolName);
    return degrade;
  };
  seam.degradedGate = [](const hook::PreInput& req) {
    Note("degraded tool=" + req.toolName);
    return 2;
  };
  SetLearningGateSeam(std::move(seam));
  SetLearningEscalateForTesting([](const hook::PreInput& req, const hook::EvaluateResponse& resp) {
    Note("escalate verdict=" + resp.verdict + " rule=" + resp.ruleID +
         " reason=" + resp.denialReason.value_or("(none)") + " action=" + resp.actionID +
         " record=" + std::to_string(resp.recordID.has_value()));
    // Returning 0 lets a test tell a step-up that reached this function (exit 0) from one the gate
    // decided (exit 2).
    return 0;
  });
}

// Runs one decision in the death-test child: the deny line (standard output)
// joins standard error, and the exit code is noted last.
[[noreturn]] void Decide(const std::string& input) {
  dup2(2, 1);
  int code = RunLearningPreWith(input);
  Note("exit=" + std::to_string(code));
  output::Finish(code);
}

// A literal for the death test's regular expression.
std::string Lit(const std::string& s) {
  std::string out;
  for (char c : s) {
    // Backslash-escapes regular-expression metacharacters, so "a.b" becomes "a\.b".
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// The given texts, in this order, anywhere in the output.
std::string InOrder(const std::vector<std::string>& parts) {
  std::string re;
  for (const std::string& p : parts) re += ".*" + Lit(p);
  return re + ".*";
}

const std::string kRmRoot =
    R"({"session_id":"s1","tool_name":"Bash","tool_input":{"command":"rm -rf /"}})";
const std::string kRead =
    R"({"session_id":"s1","tool_name":"Read","tool_input":{"file_path":"/a"}})";

class LearningGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Threadsafe style re-runs the whole test in the child, so SetUp, the environment and any
    // StubGateway are set up again there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    env_.Set("QUARN_AGENT_ID", "bot-7");
    env_.Set("QUARN_API_KEY", "k");
    // The tests expect posts to this address to fail to send, so receipts come out posted=0 with a
    // "receipt unavailable" line unless a test points this at a StubGateway.
    env_.Set("QUARN_GATEWAY_URL", "http://127.0.0.1:1");
    env_.Unset("QUARN_POLICY_PROFILE");
    env_.Unset("QUARN_PROTECTED_PATHS");
    env_.Unset("QUARN_SESSION_ORIGIN");
  }
  StateEnv env_;
};

TEST_F(LearningGateTest, NoKeyWithAnActiveGateDeniesFirst) {
  env_.Unset("QUARN_API_KEY");
  // Anchored at both ends: the deny line and the exit note must be the whole output, so no
  // receipt, floor decision or gate operation ran first.
  EXPECT_EXIT(
      {
        InstallGate(true, false);
        Decide(kRmRoot);
      },
      ::testing::ExitedWithCode(2),
      "^" +
          Lit(R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":)"
              R"("deny","permissionDecisionReason":"QUARN: no QUARN identity (API key) present )"
              "in enforcing state (conformance gate active \xE2\x80\x94 failing closed)\"}}\n"
              "<exit=2>\n") +
          "$");
}

TEST_F(LearningGateTest, ObservedCallDivertedWhenTheGateDegrades) {
  // Read passes the floor, so ObservePath tries the receipt and fails; the gate answers true and
  // its degraded handling gives exit 2 in place of the allow.
  EXPECT_EXIT(
      {
        InstallGate(true, true);
        Decide(kRead);
      },
      ::testing::ExitedWithCode(2),
      InOrder({"learning receipt unavailable", "<observe posted=0 tool=Read>",
               "<degraded tool=Read>\n<exit=2>"}));
}

TEST_F(LearningGateTest, ObservedCallProceedsBelowTheThreshold) {
  // Same call with the gate answering false: the call is noted, then the default allow rule is
  // logged and the exit is 0.
  EXPECT_EXIT(
      {
        InstallGate(true, false);
        Decide(kRead);
      },
      ::testing::ExitedWithCode(0),
      InOrder({"<observe posted=0 tool=Read>",
               "[QUARN] quarn-hook approve (learning mode) rule=agent.default.allow\n<exit=0>"}));
}

TEST_F(LearningGateTest, FloorDenyReportsTheReceiptAndStands) {
  // With trigger "cron" the origin is autonomous, and the expected output shows the floor denying
  // rm -rf / rather than stepping it up as the later tests without a trigger do.
  env_.Set("OPENCLAW_TRIGGER", "cron");
  // The gate sees the receipt and answers true, but a floor deny does not consult that answer, so
  // no degraded note appears.
  EXPECT_EXIT(
      {
        InstallGate(true, true);
        Decide(kRmRoot);
      },
      ::testing::ExitedWithCode(2),
      InOrder({"<receipt posted=0>",
               "QUARN: denied by agent.fs.catastrophic_rm (catastrophic floor, learning mode).",
               "rule=agent.fs.catastrophic_rm\n<exit=2>"}));
}

TEST_F(LearningGateTest, PostedStepUpReachesTheApprovalFlow) {
  StubGateway gw;  // in the death-test child, which re-runs this test
  // A 204 answer counts as accepted, so the gate is told posted=1.
  gw.On("POST", "/v1/learning/receipts", Answer{204, ""});
  env_.Set("QUARN_GATEWAY_URL", gw.Url());
  // In the expected escalate note, action is empty and record=0 because FloorPath sets only
  // verdict, rule and reason; exit 0 comes from the test's escalate function.
  EXPECT_EXIT(
      {
        InstallGate(true, false);
        Decide(kRmRoot);
      },
      ::testing::ExitedWithCode(0),
      InOrder({"<receipt posted=1>",
               "[QUARN] quarn-hook step-up (learning mode, catastrophic floor) "
               "rule=agent.fs.catastrophic_rm\n",
               "<escalate verdict=escalate rule=agent.fs.catastrophic_rm reason=Agent Policy low "
               "profile matched agent.fs.catastrophic_rm action= record=0>\n<exit=0>"}));
}

// A gate that failed closed on the receipt's outcome decides the step-up by
// its degraded handling; no approval is asked for.
TEST_F(LearningGateTest, StepUpGoesToTheGateThatFailedClosed) {
  // With the interactive origin this is a step-up; the unreachable gateway gives posted=0, the
  // gate answers true, and no escalate note appears.
  EXPECT_EXIT(
      {
        InstallGate(true, true);
        Decide(kRmRoot);
      },
      ::testing::ExitedWithCode(2),
      InOrder({"<receipt posted=0>", "<degraded tool=Bash>\n<exit=2>"}));
}

TEST_F(LearningGateTest, InactiveGateIsNotConsulted) {
  // The "^[^<]*" prefix allows no note before the final one, so neither observeOutcome nor
  // degradedGate ran, although both would answer true.
  EXPECT_EXIT(
      {
        InstallGate(false, true);
        Decide(kRead);
      },
      ::testing::ExitedWithCode(0), "^[^<]*" + Lit("rule=agent.default.allow\n<exit=0>\n") + "$");
}

}  // namespace
}  // namespace quarn::learning
