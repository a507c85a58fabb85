/*
 * Tests the conformance gate's dispatch and its registered callbacks against a real state
 * directory under a test environment. Each test starts from a freshly initialized gate whose
 * journal holds one receipt. It sets a state by rewriting the state file, runs
 * RunConformancePreWith on hook JSON, and checks the exit code, captured standard error and the
 * journal's last receipt. TearDown clears the process-wide active gate, the ladder's hooks and
 * learning mode's seam, so no test sees another's registration. A stub gateway, or an address no
 * gateway answers, decides reachability where it matters.
 */
#include "conformance/gate.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "conformance/journal.h"
#include "conformance/outage.h"
#include "conformance/state.h"
#include "hook/gate_hooks.h"
#include "learning/gate_seam.h"
#include "tests/support/charter_testenv.h"
#include "tests/support/journal_reader.h"
#include "tests/support/stub_gateway.h"

namespace quarn::conformance {
namespace {

using testing::Answer;
using testing::ReadJournal;
using testing::StateEnv;
using testing::StubGateway;

// No gateway is expected to answer at this address, so reachability probes through it fail and
// count as outages.
const char kDownURL[] = "http://127.0.0.1:1";

// inputJSON is inserted unescaped as tool_input, so callers pass it as valid JSON; the session
// defaults to the one the receipts are checked against.
std::string Call(const std::string& tool, const std::string& inputJSON,
                 const std::string& session = "sess-g") {
  return R"({"session_id":")" + session + R"(","tool_name":")" + tool + R"(","tool_input":)" +
         inputJSON + "}";
}
std::string Bash(const std::string& command) {
  // json::Quote escapes the command, so quotes and backslashes inside it stay one JSON string.
  return Call("Bash", R"({"command":)" + json::Quote(command) + "}");
}

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("QUARN_AGENT_ID", "agent-gate-1");
    gate_ = std::make_unique<ConformanceGate>(ConformanceStateDir());
    // Initialize writes the gate's first receipt, so the journal holds one entry before any call;
    // the receipt counts below start from that one.
    ASSERT_TRUE(gate_->Initialize().ok());
  }
  void TearDown() override {
    // The active gate, hooks and seam are process-wide; resetting them keeps a later test from
    // seeing this test's registration.
    SetActiveConformanceGate(nullptr);
    hook::SetGateHooks(hook::GateHooks{});
    learning::SetLearningGateSeam(learning::LearningGateSeam{});
  }

  // Changes the state only through the state file, with no receipt or transition, so tests can
  // reach any name, including ones the gate does not know.
  void SetState(const std::string& state, const std::string& posture = "") {
    gate_->state.state = state;
    gate_->state.degradedPosture = posture;
    ASSERT_TRUE(gate_->PersistState(file::Flush::kNo).ok());
  }

  // Runs the dispatch; returns the exit code and captures standard error.
  int Run(const std::string& input) {
    ::testing::internal::CaptureStderr();
    int code = RunConformancePreWith(*gate_, input);
    err_ = ::testing::internal::GetCapturedStderr();
    return code;
  }

  // The returned reference points into journal_ and becomes invalid at the next call to Last.
  const ConformanceReceipt& Last() {
    journal_ = ReadJournal(*gate_);
    return journal_.back();
  }

  StateEnv env_;
  std::unique_ptr<ConformanceGate> gate_;
  std::string err_;
  std::vector<ConformanceReceipt> journal_;
};

TEST_F(GateTest, UnparsableInputIsDeniedInEveryState) {
  for (const char* state : {kStateBootstrap, kStateRegistered, kStateEnforcing, kStateDegraded,
                            kStateBreakGlass, "paused"}) {
    SetState(state);
    for (const char* input : {"", "   ", "[]", "{\"tool_name\":3}", "{} x"}) {
      EXPECT_EQ(Run(input), 2) << state << " / " << input;
    }
    // SetState adds no receipt, so the count stays at the initializer's one: parse failures leave
    // no receipt, and degraded makes no probe because parsing comes first.
    EXPECT_EQ(ReadJournal(*gate_).size(), 1u) << state;  // no receipt for a parse failure
  }
}

TEST_F(GateTest, BootstrapAdmitsOnlyBootstrapAndBreakGlassCommands) {
  struct Case {
    std::string input;
    int code;
    std::string kind, entry;
  };
  // A compound command is denied even when its first part is allowlisted. "null" parses but
  // matches nothing, so it gets a bootstrap_deny receipt instead of the parse-failure deny.
  const Case cases[] = {
      {Bash("quarn-hook install --apply"), 0, kKindBootstrapAllow, "bootstrap.quarn_hook.install"},
      {Bash("quarn-hook conformance advance"), 0, kKindBootstrapAllow,
       "bootstrap.quarn_hook.conformance"},
      {Bash("sudo quarn uninstall"), 0, kKindBootstrapAllow, "break_glass.sudo.quarn.uninstall"},
      {Call("Read", R"({"file_path":"/etc/hosts"})"), 2, kKindBootstrapDeny, ""},
      {Bash("git status"), 2, kKindBootstrapDeny, ""},
      {Bash("quarn-hook install --apply && rm -rf /tmp/x"), 2, kKindBootstrapDeny, ""},
      {"null", 2, kKindBootstrapDeny, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.input), c.code) << c.input;
    const ConformanceReceipt& r = Last();
    EXPECT_EQ(r.kind, c.kind) << c.input;
    EXPECT_EQ(r.state, kStateBootstrap);
    EXPECT_EQ(r.allowlistEntryID, c.entry) << c.input;
    EXPECT_EQ(r.allowlistVersion, c.entry.empty() ? "" : "recovery-safe-v1") << c.input;
    EXPECT_EQ(r.agentID, "agent-gate-1");
    // The "null" input carries no session, so its receipt's session ID is not checked.
    if (c.input != "null") {
      EXPECT_EQ(r.sessionID, "sess-g");
    }
    if (c.code == 0) {
      EXPECT_EQ(err_,
                "[QUARN] conformance bootstrap: Bash permitted (" + c.entry + ", receipted)\n");
    }
  }
  // Every decision persisted the chain head.
  Result<ConformanceStateFile> st =
      DecodeConformanceState(StateEnv::Read(gate_->Path(kStateFileName)));
  ASSERT_TRUE(st.ok());
  // Seven cases plus the initializer's receipt give a sequence of 8; each decision, allow or deny,
  // advanced the persisted chain.
  EXPECT_EQ(st->receiptSeq, 1u + std::size(cases));
  EXPECT_EQ(st->lastReceiptHash, Last().hash);
}

TEST_F(GateTest, AllowThatCannotBeReceiptedIsDenied) {
  // A directory where the journal should be: every append fails.
  ASSERT_TRUE(file::Remove(gate_->Path(kJournalFileName)).ok());
  ASSERT_TRUE(file::MkdirAll(gate_->Path(kJournalFileName)).ok());
  // A matched bootstrap install whose append fails is denied.
  EXPECT_EQ(Run(Bash("quarn-hook install")), 2);
  SetState(kStateDegraded, kPostureEnforce);
  ASSERT_TRUE(ScheduleRecoveryProbe(gate_->dir, GetClock().Now(), 0).ok());  // no probe due
  // The Read is allowlisted, but without a written receipt it is denied.
  EXPECT_EQ(Run(Call("Read", R"({"file_path":"/x"})")), 2);
  SetState(kStateDegraded, kPostureLearning);
  // Under the learning posture the Edit would be observed, but the observe receipt cannot be
  // written.
  EXPECT_EQ(Run(Call("Edit", R"({"file_path":"/w/a.go"})")), 2);
  // Denies stand whether or not their receipt was written.
  EXPECT_EQ(Run(Call("Edit", R"({"file_path":"/w/a.go"})")), 2);
  SetState(kStateBreakGlass);
  // break_glass denies the Edit whether or not the journal can be written.
  EXPECT_EQ(Run(Call("Edit", R"({"file_path":"/w/a.go"})")), 2);
}

TEST_F(GateTest, DegradedHandlingByPosture) {
  env_.Set("QUARN_PROTECTED_PATHS", "/vault");
  struct Case {
    std::string state, posture, input;
    int code;
    std::string kind;
  };
  const std::string read = Call("Read", R"({"file_path":"/w/a.go"})");
  const std::string edit = Call("Edit", R"({"file_path":"/w/a.go"})");
  const std::string vault = Call("Edit", R"({"file_path":"/vault/keys.txt"})");
  const std::string rm = Bash("rm -rf /");
  // The allowlist admits no call that touches a protected path.
  const std::string readVault = Call("Read", R"({"file_path":"/vault/key.pem"})");
  const std::string statusInVault =
      R"({"session_id":"s","cwd":"/vault","tool_name":"Bash","tool_input":{"command":"git status"}})";
  // Each case sets its own state and posture. The first four show a protected path overriding the
  // allowlist, whether the path is in the tool input or is the working directory.
  const Case cases[] = {
      {kStateDegraded, kPostureEnforce, readVault, 2, kKindDegradedDeny},
      {kStateDegraded, kPostureLearning, readVault, 2, kKindDegradedDeny},
      {kStateDegraded, kPostureLearning, statusInVault, 2, kKindDegradedDeny},
      {kStateBreakGlass, "", readVault, 2, kKindDegradedDeny},
      {kStateDegraded, kPostureEnforce, read, 0, kKindDegradedAllowlistUse},
      {kStateDegraded, kPostureEnforce, edit, 2, kKindDegradedDeny},
      {kStateDegraded, "", edit, 2, kKindDegradedDeny},  // no posture: enforce
      {kStateDegraded, "", Bash("git status"), 0, kKindDegradedAllowlistUse},
      {kStateDegraded, kPostureLearning, edit, 0, kKindDegradedObserve},
      {kStateDegraded, kPostureLearning, read, 0, kKindDegradedAllowlistUse},
      {kStateDegraded, kPostureLearning, vault, 2, kKindDegradedDeny},
      {kStateDegraded, kPostureLearning, rm, 2, kKindDegradedDeny},
      {kStateBreakGlass, "", read, 0, kKindDegradedAllowlistUse},
      {kStateBreakGlass, kPostureLearning, edit, 2, kKindDegradedDeny},  // posture ignored
  };
  for (const Case& c : cases) {
    SetState(c.state, c.posture);
    if (c.state == kStateDegraded) {
      // With a schedule in place, the probe step finds nothing due and makes no request, so only
      // the degraded handling decides.
      ASSERT_TRUE(ScheduleRecoveryProbe(gate_->dir, GetClock().Now(), 0).ok());
    }
    EXPECT_EQ(Run(c.input), c.code) << c.state << "/" << c.posture << " " << c.input;
    const ConformanceReceipt& r = Last();
    EXPECT_EQ(r.kind, c.kind) << c.state << "/" << c.posture << " " << c.input;
    EXPECT_EQ(r.state, c.state);
    if (c.kind == kKindDegradedAllowlistUse) {
      EXPECT_EQ(r.allowlistVersion, "recovery-safe-v1");
      EXPECT_EQ(err_, "[QUARN] conformance " + c.state + ": recovery-safe allowlist " +
                          r.allowlistEntryID + " permitted (receipted)\n");
    }
    if (c.kind == kKindDegradedObserve) {
      EXPECT_EQ(err_,
                "[QUARN] conformance degraded (learning posture): Edit observed (local "
                "receipt)\n");
    }
  }
  // break_glass never schedules or makes a recovery probe.
  ASSERT_TRUE(ResetOutageTracker(*gate_).ok());
  SetState(kStateBreakGlass);
  Run(edit);
  // The reset removes the outage file, and the break_glass call must not bring it back.
  EXPECT_FALSE(StateEnv::Exists(gate_->Path(kOutageFile)));
}

// With no outage record, the first degraded call only schedules a probe 15 seconds on and sends
// the gateway nothing; the enforce posture then denies the Edit.
TEST_F(GateTest, DegradedWithoutScheduleSchedulesAndDoesNotProbe) {
  StubGateway gw;
  gw.On("GET", "/v1/orgs/me", Answer{200, "{}"});
  env_.Set("QUARN_API_KEY", "qk-g");
  env_.Set("QUARN_GATEWAY_URL", gw.Url());
  SetState(kStateDegraded, kPostureEnforce);
  EXPECT_EQ(Run(Call("Edit", "{}")), 2);
  EXPECT_TRUE(gw.Requests().empty());
  EXPECT_EQ(ReadOutageTracker(*gate_).nextProbeAt,
            timefmt::RFC3339(GetClock().Now() + std::chrono::seconds(15)));
}

TEST_F(GateTest, UnknownStateIsDeniedWithoutReceipt) {
  // Names match exactly: a capitalized, empty or space-padded state is unknown and denied, with
  // the journal still at its one receipt.
  for (const char* state : {"Degraded", "paused", "", "enforcing "}) {
    SetState(state);
    EXPECT_EQ(Run(Call("Read", "{}")), 2) << state;
  }
  EXPECT_EQ(ReadJournal(*gate_).size(), 1u);
}

TEST_F(GateTest, TakingTheCallRegistersTheGateWithTheLowerLayers) {
  SetState(kStateEnforcing);
  EXPECT_FALSE(hook::GateActive());
  // The empty input fails to parse, yet activation runs first, so the gate's hooks are registered
  // anyway.
  Run("");
  EXPECT_TRUE(ConformanceGateActive());
  EXPECT_TRUE(hook::GateActive());
  EXPECT_EQ(hook::GateStateName(), kStateEnforcing);

  // The ladder's outage goes to the gate's counting.
  env_.Set("QUARN_GATEWAY_URL", kDownURL);
  // Through the hook, an outage counts one consecutive failure and blocks. The gateway-OK hook
  // then clears the record, deleting its file, and returns nullopt to leave the decision to the
  // ladder.
  EXPECT_EQ(hook::GateOutage(hook::PreInput{"Edit", "{}", ""}), 2);
  EXPECT_EQ(ReadOutageTracker(*gate_).consecutiveFailures, 1);
  EXPECT_EQ(hook::GateGatewayOK(hook::PreInput{"Edit", "{}", ""}), std::nullopt);
  EXPECT_FALSE(StateEnv::Exists(gate_->Path(kOutageFile)));
  // Learning mode's below-threshold observation journals and proceeds.
  EXPECT_FALSE(learning::GateObserveOutcome(false, hook::PreInput{"Edit", "{}", ""}));
  EXPECT_EQ(Last().kind, kKindLearningObserveUnrecorded);
  // The degraded seam applies the allowlist even while the state is enforcing, and receipts the
  // Read as allowlist use.
  EXPECT_EQ(learning::GateDegraded(hook::PreInput{"Read", "{}", ""}), 0);
  EXPECT_EQ(Last().kind, kKindDegradedAllowlistUse);
}

TEST_F(GateTest, NoCharterDecidesByReachability) {
  SetState(kStateRegistered);
  ActivateConformanceGate(*gate_);
  const hook::PreInput req{"Edit", R"({"file_path":"/w/a.go"})", "sess-n"};

  // The URL cannot form a request: a local fault, not an outage.
  EXPECT_EQ(conformance::ConformanceNoCharter(req, "k", ":no-scheme"), 2);
  EXPECT_EQ(Last().kind, kKindGovernedDeny);
  EXPECT_EQ(Last().reason,
            "cannot construct governance request \xE2\x80\x94 check QUARN_GATEWAY_URL");
  EXPECT_EQ(Last().sessionID, "sess-n");
  EXPECT_EQ(Last().inputHash.rfind("sha256:", 0), 0u);
  EXPECT_FALSE(StateEnv::Exists(gate_->Path(kOutageFile)));

  // Unreachable: an outage is counted and the degraded handling decides.
  EXPECT_EQ(conformance::ConformanceNoCharter(req, "k", kDownURL), 2);
  EXPECT_EQ(ReadOutageTracker(*gate_).consecutiveFailures, 1);
  EXPECT_EQ(Last().kind, kKindDegradedDeny);

  // Reachable: a provisioning error; the outage record is reset.
  StubGateway gw;
  gw.On("GET", "/v1/orgs/me", Answer{200, "{}"});
  EXPECT_EQ(conformance::ConformanceNoCharter(req, "k", gw.Url()), 2);
  EXPECT_EQ(Last().kind, kKindProvisioningDeny);
  EXPECT_EQ(Last().reason,
            "no applicable policy for registered agent (provisioning error, not outage "
            "\xE2\x80\x94 gateway reachable)");
  EXPECT_FALSE(StateEnv::Exists(gate_->Path(kOutageFile)));
  Result<ConformanceStateFile> st =
      DecodeConformanceState(StateEnv::Read(gate_->Path(kStateFileName)));
  ASSERT_TRUE(st.ok());
  // The provisioning receipt's hash is the persisted chain head, so the state file was updated
  // after the append.
  EXPECT_EQ(st->lastReceiptHash, Last().hash);

  // Without an active gate nothing is decided here.
  SetActiveConformanceGate(nullptr);
  EXPECT_EQ(conformance::ConformanceNoCharter(req, "k", kDownURL), 0);
}

// A directory in place of the journal makes the append fail; the failure goes to standard error
// and the exit is still 2.
TEST_F(GateTest, LocalDenyReportsAFailedReceiptAndStillDenies) {
  SetState(kStateEnforcing);
  ActivateConformanceGate(*gate_);
  ASSERT_TRUE(file::Remove(gate_->Path(kJournalFileName)).ok());
  ASSERT_TRUE(file::MkdirAll(gate_->Path(kJournalFileName)).ok());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(conformance::ConformanceLocalDeny(hook::PreInput{"Edit", "{}", ""}, "x"), 2);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("[QUARN] conformance: governed_deny receipt write failed: ", 0), 0u) << err;
}

}  // namespace
}  // namespace quarn::conformance
