// Black-box tests of the conformance gate: the conformance command and the
// pre hook with a gate in each state, against the stub gateway.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "tests/conformance_fixture.h"

namespace quarn::testing {
namespace {

// Subcommand names are matched case-sensitively, so "Status" is rejected with exit 64 just as an
// empty argument list is, and neither writes anything to stdout.
TEST_F(ConformanceTest, UsageAndUnknownSubcommands) {
  RunResult r = Cmd({});
  EXPECT_EQ(r.exitCode, 64);
  EXPECT_EQ(r.err, "usage: quarn-hook conformance <status|init|advance|reconcile>\n");
  EXPECT_EQ(r.out, "");

  r = Cmd({"Status"});
  EXPECT_EQ(r.exitCode, 64);
  EXPECT_EQ(r.err, "unknown conformance subcommand: Status\n");

  // An empty HOME counts as unresolvable; the gate's directory is built from it, as the state_dir
  // lines in the next test show, so status blocks with 78 instead.
  r_.env["HOME"] = "";
  r = Cmd({"status"});
  EXPECT_EQ(r.exitCode, 78);
  EXPECT_EQ(r.err, "BLOCKED cannot resolve home directory\n");
}

// Status before init reports the gate inactive and creates no state file; init creates it in
// bootstrap, and a second init leaves the file byte-identical.
TEST_F(ConformanceTest, StatusInitAndInitAgain) {
  r_.env["QUARN_CONFORMANCE"] = "1";  // the command never reads it
  RunResult r = Cmd({"status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "conformance: inactive (no state file; legacy behavior)\nstate_dir: " +
                       r_.home() + "/" + kDir + "\n");
  EXPECT_FALSE(r_.HomeFileExists(kStateRel));

  // Init runs without a key, so nothing is reported, yet the journal still receives its first
  // receipt: the transition into bootstrap.
  r_.env.erase("QUARN_API_KEY");
  r = Cmd({"init"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "conformance: initialized (state=bootstrap)\n");
  const std::string stateFile = r_.ReadHomeFile(kStateRel);
  r = Cmd({"init"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "conformance: already active (state=bootstrap)\n");
  EXPECT_EQ(r_.ReadHomeFile(kStateRel), stateFile);  // nothing written

  r = Cmd({"status"});
  EXPECT_EQ(r.exitCode, 0);
  const std::string hash = Member(Lines(r_.ReadHomeFile(kJournalRel))[0], "hash");
  ASSERT_EQ(hash.size(), 64u);
  EXPECT_EQ(r.out, "state: bootstrap\nentered_at: " + Member(stateFile, "entered_at") +
                       "\nreceipt_seq: 1\nreceipt_chain_head: " + hash.substr(0, 8) +
                       "\nallowlist_version: recovery-safe-v1\nstate_dir: " + r_.home() + "/" +
                       kDir + "\n");
}

// A degraded gate's status adds a degraded_posture line, and once the outage file holds a next
// probe time it adds next_recovery_probe_at too, growing the output from 7 to 8 lines.
TEST_F(ConformanceTest, StatusOfADegradedGate) {
  Gate("degraded");
  RunResult r = Cmd({"status"});
  std::vector<std::string> lines = Lines(r.out);
  // Seven lines: state, entered_at, posture, then receipt_seq, chain head, allowlist version and
  // state_dir.
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[0], "state: degraded");
  EXPECT_EQ(lines[2], "degraded_posture: enforce");  // no posture reads as enforce
  EXPECT_EQ(lines[3], "receipt_seq: 1");

  // Calling Gate again re-runs init, which leaves an active gate untouched, and then rewrites
  // state, previous_state and posture in the same file.
  Gate("degraded", "registered", "learning");
  r_.WriteHomeFile(kOutageRel, R"({"version":"conformance-outage-v1","consecutive_failures":3,)"
                               R"("probe_attempts":2,"next_probe_at":"2026-03-01T12:01:00Z"})");
  lines = Lines(Cmd({"status"}).out);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[2], "degraded_posture: learning");
  // The probe time is copied verbatim from the outage file and sits after the posture and before
  // receipt_seq.
  EXPECT_EQ(lines[3], "next_recovery_probe_at: 2026-03-01T12:01:00Z");
}

// A state file whose state is empty counts as no gate at all: status says inactive, advance and
// reconcile block with 78, and init replaces it with a fresh bootstrap gate.
TEST_F(ConformanceTest, UnusableStateFileIsNotInitialised) {
  r_.WriteHomeFile(kStateRel, R"({"state":""})");
  RunResult r = Cmd({"status"});
  // rfind starting at position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(r.out.rfind("conformance: inactive", 0), 0u);
  r = Cmd({"advance"});
  EXPECT_EQ(r.exitCode, 78);
  EXPECT_EQ(r.err,
            "BLOCKED conformance not initialized; run `quarn-hook conformance init` first\n");
  r = Cmd({"reconcile"});
  EXPECT_EQ(r.exitCode, 78);
  EXPECT_EQ(r.err, "BLOCKED conformance not initialized\n");
  r = Cmd({"init"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(State(), "bootstrap");
}

// Leaving bootstrap needs three assertions: identity_present, gateway_reachable and
// policy_fetched. A refusal names every one that failed, and the state stays put.
TEST_F(ConformanceTest, AdvanceFromBootstrap) {
  Gate("bootstrap");
  // No key and no gateway: every assertion fails.
  r_.env.erase("QUARN_API_KEY");
  r_.env["QUARN_GATEWAY_URL"] = kDownURL;
  RunResult r = Cmd({"advance"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "conformance: transition bootstrap " + kArrow +
                       " registered refused; failed assertions: identity_present, "
                       "gateway_reachable, policy_fetched\n");
  EXPECT_EQ(State(), "bootstrap");

  // Without a key the probe still goes out, with an empty key header.
  r_.env["QUARN_GATEWAY_URL"] = gw_.Url();
  // ServeCharter makes the gateway reachable and the policy fetchable, so the missing key is the
  // only assertion left failing.
  ServeCharter();
  r = Cmd({"advance"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "conformance: transition bootstrap " + kArrow +
                       " registered refused; failed assertions: identity_present\n");
  ASSERT_FALSE(gw_.Requests("GET", "/v1/orgs/me").empty());
  // HasHeader tells an empty header apart from an absent one.
  EXPECT_TRUE(gw_.Requests("GET", "/v1/orgs/me")[0].HasHeader("X-Quarn-Api-Key"));
  EXPECT_EQ(gw_.Requests("GET", "/v1/orgs/me")[0].Header("X-Quarn-Api-Key"), "");

  r_.env["QUARN_API_KEY"] = kKey;
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  r = Cmd({"advance"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "conformance: advanced bootstrap " + kArrow + " registered\n");
  EXPECT_EQ(r.err,
            "[QUARN] conformance: bootstrap " + kArrow + " registered (bootstrap assertions)\n");
  EXPECT_EQ(State(), "registered");
  // The transition out of bootstrap is reported at once.
  EXPECT_EQ(gw_.Requests("POST", "/v1/learning/receipts").size(), 1u);
  // A successful advance leaves no outage file behind.
  EXPECT_FALSE(r_.HomeFileExists(kOutageRel));
}

// Here native_gate_disabled is the only failing assertion; it passes once InstallHook writes
// settings whose PreToolUse hook runs quarn-hook pre for every tool.
TEST_F(ConformanceTest, AdvanceFromRegistered) {
  Gate("registered");
  ServeCharter();
  RunResult r = Cmd({"advance"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "conformance: transition registered " + kArrow +
                       " enforcing refused; failed assertions: native_gate_disabled\n");

  // Learning mode earns the posture without a charter.
  InstallHook();
  gw_.On("GET", "/v1/charters", Answer{200, CharterList({})});
  r_.env["QUARN_MODE"] = "learning";
  // A stale outage count is planted first, to show that reaching enforcing deletes the outage
  // file.
  r_.WriteHomeFile(kOutageRel, R"({"consecutive_failures":1})");
  r = Cmd({"advance"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "conformance: advanced registered " + kArrow + " enforcing (earned)\n");
  EXPECT_EQ(State(), "enforcing");
  EXPECT_FALSE(r_.HomeFileExists(kOutageRel));

  // Advancing a gate that is already enforcing changes nothing and still exits 0.
  r = Cmd({"advance"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "conformance: already enforcing\n");
}

// Leaving degraded reports the journal backlog before the transition, and the gate lands in
// registered even though previous_state was enforcing.
TEST_F(ConformanceTest, AdvanceFromDegradedReconcilesFirst) {
  Gate("degraded", "enforcing");
  ServeCharter();
  InstallHook();
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  r_.WriteHomeFile(kOutageRel, R"({"consecutive_failures":3})");
  RunResult r = Cmd({"advance"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "reconcile: 1 receipt(s) reported\nconformance: advanced degraded " + kArrow +
                       " registered\n");
  EXPECT_EQ(State(), "registered");  // never straight to enforcing
  EXPECT_FALSE(r_.HomeFileExists(kOutageRel));

  // The transition out of degraded (2), which the journal leaves to
  // reconciliation, was reported after the backlog (1), each once.
  EXPECT_EQ(gw_.Requests("POST", "/v1/learning/receipts").size(), 2u);
  // report_cursor holds the sequence number of the last receipt reported: the backlog receipt 1,
  // then the transition receipt 2.
  EXPECT_EQ(r_.ReadHomeFile(kDir + "/report_cursor"), "2");

  // A refused reconciliation refuses the edge: here of a receipt appended in
  // degraded (3).
  Gate("degraded");
  ASSERT_EQ(Pre(ReadCall()).exitCode, 0);
  gw_.On("POST", "/v1/learning/receipts", Answer{500, ""});
  r = Cmd({"advance"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "reconcile before recovery failed: gateway rejected receipt seq 3; 0 "
            "reconciled\nconformance: transition degraded " +
                kArrow + " registered refused; failed assertions: receipts_reconciled\n");
}

// No advance leads out of break_glass. An unknown state is echoed JSON-quoted, so the quote that
// Gate wrote into the name appears escaped.
TEST_F(ConformanceTest, AdvanceRefusesBreakGlassAndUnknownStates) {
  Gate("break_glass");
  RunResult r = Cmd({"advance"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "conformance: break_glass " + kDash +
                       " reinstall required (quarn-hook install) before re-entering bootstrap\n");
  Gate("pa\"used");
  r = Cmd({"advance"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "conformance: unknown state \"pa\\\"used\"\n");
}

// Reconcile needs a key and sends nothing without one. A rejected receipt stops the run with exit
// 1, and because the next run reports 1, the failed run did not move the cursor. A run with
// nothing new reports 0.
TEST_F(ConformanceTest, Reconcile) {
  Gate("bootstrap");
  r_.env.erase("QUARN_API_KEY");
  RunResult r = Cmd({"reconcile"});
  EXPECT_EQ(r.exitCode, 78);
  EXPECT_EQ(r.err, "BLOCKED no QUARN_API_KEY for reconciliation\n");
  EXPECT_TRUE(gw_.Requests().empty());

  r_.env["QUARN_API_KEY"] = kKey;
  // The first post gets 503 and the later one 200, as the two runs below show.
  gw_.On("POST", "/v1/learning/receipts", std::vector<Answer>{Answer{503, ""}, Answer{200, "{}"}});
  r = Cmd({"reconcile"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "reconcile: gateway rejected receipt seq 1; 0 reconciled\n");
  r = Cmd({"reconcile"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "reconcile: 1 receipt(s) reported\n");
  r = Cmd({"reconcile"});
  EXPECT_EQ(r.out, "reconcile: 0 receipt(s) reported\n");
}

// In bootstrap an ordinary Read is denied with exit 2, while a Bash call that installs the hook
// passes with exit 0 and is receipted.
TEST_F(ConformanceTest, PreInBootstrap) {
  Gate("bootstrap");
  RunResult r = Pre(ReadCall());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, DenyLine(kBootstrapDeny));

  r = Pre(BashCall("quarn-hook install --apply"));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "[QUARN] conformance bootstrap: Bash permitted (bootstrap.quarn_hook.install, "
            "receipted)\n");
  // The deny is receipted too: the journal holds init's transition, then the deny, then the allow.
  EXPECT_EQ(JournalKinds(),
            (std::vector<std::string>{"transition", "bootstrap_deny", "bootstrap_allow"}));

  // Empty input names no tool, and an active gate denies it rather than letting it through.
  r = r_.Run({"pre"}, "");
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, DenyLine("QUARN: conformance gate active but tool call unparseable " + kDash +
                            " failing closed."));
}

// With no state file, the padded, mixed-case value " On " still switches the gate on; the pre hook
// creates a bootstrap gate and decides this very call in it.
TEST_F(ConformanceTest, EnvironmentCreatesTheGateOnTheFirstCall) {
  r_.env["QUARN_CONFORMANCE"] = " On ";
  RunResult r = Pre(ReadCall());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, DenyLine(kBootstrapDeny));
  EXPECT_EQ(State(), "bootstrap");
}

// In degraded a Read is on the recovery-safe allowlist and passes, while an Edit is denied with
// the degraded message.
TEST_F(ConformanceTest, PreInDegradedAndBreakGlass) {
  Gate("degraded");
  RunResult r = Pre(ReadCall());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err,
            "[QUARN] conformance degraded: recovery-safe allowlist tool:Read permitted "
            "(receipted)\n");
  // The first call only scheduled a probe; none was made.
  EXPECT_TRUE(gw_.Requests().empty());
  EXPECT_NE(r_.ReadHomeFile(kOutageRel).find(R"("probe_attempts":0,"next_probe_at")"),
            std::string::npos);
  r = Pre(EditCall());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, DenyLine(DegradedDeny("degraded")));

  // In break_glass even an overdue probe time sends no request, and the deny message names
  // break_glass as the state.
  Gate("break_glass");
  r_.WriteHomeFile(kOutageRel, R"({"probe_attempts":0,"next_probe_at":"2000-01-01T00:00:00Z"})");
  r = Pre(EditCall());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, DenyLine(DegradedDeny("break_glass")));
  EXPECT_TRUE(gw_.Requests().empty());  // no recovery probe in break_glass
}

// The recovery-safe allowlist admits no call that touches a protected path:
// the learning posture fails it closed as it does the floor, the enforce
// posture as anything else it does not admit. Every shell tool meets the floor.
TEST_F(ConformanceTest, DegradedHandlingSeesWhatTheCallReaches) {
  // The vault is the only protected path; the project directory is not protected.
  const std::string project = r_.home() + "/project";
  const std::string vault = r_.home() + "/vault";
  r_.env["QUARN_PROTECTED_PATHS"] = vault;
  auto learningDeny = [](const std::string& rule) {
    return DenyLine("QUARN: agent is in degraded state (learning posture) " + kDash +
                    " QUARN is unreachable, so catastrophic-floor and protected-path actions fail "
                    "closed (rule " +
                    rule +
                    "). Break-glass (`sudo quarn disable/uninstall`) remains available and never "
                    "requires QUARN.");
  };
  // readKey names a file inside the vault; statusInVault passes the vault as HostCall's last
  // argument while its command names no path; readNotes stays in the project; monitorRm carries a
  // catastrophic rm through Monitor.
  const std::string readKey =
      HostCall("Read", R"({"file_path":)" + json::Quote(vault + "/key.pem") + "}", project);
  const std::string statusInVault =
      HostCall("Bash", R"({"command":"git status","description":"Status"})", vault);
  const std::string readNotes =
      HostCall("Read", R"({"file_path":)" + json::Quote(project + "/notes.md") + "}", project);
  const std::string monitorRm = HostCall("Monitor", MonitorInput("rm -rf /"), project);
  struct Case {
    std::string posture, call, out;
  };
  // In learning posture, protected-path calls fall to rule agent.default.allow and the Monitor rm
  // to agent.fs.catastrophic_rm. Enforce posture gives the general degraded deny, and the project
  // read passes in both postures.
  const Case cases[] = {
      {"learning", readKey, learningDeny("agent.default.allow")},
      {"learning", statusInVault, learningDeny("agent.default.allow")},
      {"learning", monitorRm, learningDeny("agent.fs.catastrophic_rm")},
      {"enforce", readKey, DenyLine(DegradedDeny("degraded"))},
      {"enforce", statusInVault, DenyLine(DegradedDeny("degraded"))},
      {"learning", readNotes, ""},
      {"enforce", readNotes, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.posture + " " + c.call);
    // Each case resets the gate to degraded from registered with that posture; the journal keeps
    // growing across cases, so only its last kind is checked.
    Gate("degraded", "registered", c.posture);
    RunResult r = Pre(c.call);
    EXPECT_EQ(r.exitCode, c.out.empty() ? 0 : 2) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(JournalKinds().back(), c.out.empty() ? "degraded_allowlist_use" : "degraded_deny");
  }
  EXPECT_TRUE(gw_.Requests().empty());
}

// State names are case-sensitive: "Degraded" is unknown, and the call fails closed.
TEST_F(ConformanceTest, PreWithAnUnknownStateIsDenied) {
  Gate("Degraded");
  RunResult r = Pre(ReadCall());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, DenyLine("QUARN: conformance state \"Degraded\" unknown " + kDash +
                            " failing closed."));
}

// With no key and no agent id, a registered gate denies through the ladder's missing-identity
// case. " Learning " still selects learning mode, which fails instead on the missing agent
// identity.
TEST_F(ConformanceTest, RegisteredGoesToLearningModeOrTheLadder) {
  Gate("registered");
  r_.env.erase("QUARN_API_KEY");
  r_.env.erase("QUARN_AGENT_ID");
  RunResult ladder = Pre(EditCall());
  EXPECT_EQ(ladder.exitCode, 2);
  EXPECT_EQ(ladder.out, DenyLine("QUARN: no QUARN identity (API key) present in registered state "
                                 "(conformance gate active " +
                                 kDash + " failing closed)"));
  r_.env["QUARN_MODE"] = " Learning ";
  RunResult learning = Pre(EditCall());
  EXPECT_EQ(learning.exitCode, 2);
  EXPECT_NE(learning.out.find("invalid agent identity"), std::string::npos) << learning.out;
}

// Only the third consecutive gateway failure within a minute degrades the gate. The first two deny
// with the registered-state message and keep the state, so one failed call does not flip it.
TEST_F(ConformanceTest, GatewayOutageDegradesARegisteredGateOnTheThirdFailure) {
  Gate("registered");
  ServeCharter();
  Evaluate(Answer{502, "bad gateway"});
  std::vector<RunResult> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(Pre(EditCall()));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(runs[i].exitCode, 2);
    EXPECT_EQ(runs[i].out, DenyLine(DegradedDeny("registered")));
    // i + 1 produces the counts 1/3 and 2/3.
    EXPECT_NE(runs[i].err.find("[QUARN] conformance: gateway failure " + std::to_string(i + 1) +
                               "/3 within 1m0s " + kDash +
                               " action fails closed; state remains registered (no flap on a "
                               "blip)\n"),
              std::string::npos)
        << runs[i].err;
  }
  EXPECT_EQ(runs[2].exitCode, 2);
  EXPECT_EQ(runs[2].out, DenyLine(DegradedDeny("degraded")));
  EXPECT_NE(runs[2].err.find("[QUARN] conformance: registered " + kArrow +
                             " degraded (gateway unreachable during governed evaluation: 3 "
                             "consecutive failures within 1m0s)\n"),
            std::string::npos)
      << runs[2].err;
  EXPECT_EQ(State(), "degraded");
  // A gate degraded by an outage takes the enforce posture.
  EXPECT_EQ(Member(r_.ReadHomeFile(kStateRel), "degraded_posture"), "enforce");
  EXPECT_NE(r_.ReadHomeFile(kOutageRel).find(R"("consecutive_failures":3,)"), std::string::npos);

  // A gateway that answers again resets the count.
  Gate("registered");
  Evaluate(Answer{200, R"({"verdict":"approved"})"});
  RunResult ok = Pre(EditCall());
  EXPECT_EQ(ok.exitCode, 0) << ok.out;
  EXPECT_FALSE(r_.HomeFileExists(kOutageRel));
}

// The year-2000 probe time is already due, so the probe runs inside this call. Reconciliation
// reports init's one receipt, the gate returns to its previous state of enforcing, and the Edit is
// then decided there.
TEST_F(ConformanceTest, DueProbeRecoversAndTheCallIsDecidedInTheNewState) {
  Gate("degraded", "enforcing");
  ServeCharter();
  InstallHook();
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  Evaluate(Answer{200, R"({"verdict":"approved"})"});
  r_.WriteHomeFile(kOutageRel, R"({"version":"conformance-outage-v1","consecutive_failures":3,)"
                               R"("probe_attempts":0,"next_probe_at":"2000-01-01T00:00:00Z"})");
  RunResult r = Pre(EditCall());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("[QUARN] conformance recovery: 1 receipt(s) reconciled\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(State(), "enforcing");
  EXPECT_FALSE(r_.HomeFileExists(kOutageRel));
  // Init's transition is followed by two recovery transitions; Gate's edits add no receipts.
  EXPECT_EQ(JournalKinds(), (std::vector<std::string>{"transition", "transition", "transition"}));
  // The call itself is evaluated exactly once, after recovery.
  EXPECT_EQ(gw_.Requests("POST", "/v1/tool/evaluate").size(), 1u);
}

// A failed probe raises probe_attempts from 2 to 3 and schedules the next probe 2m0s away, while
// the call is still denied.
TEST_F(ConformanceTest, DueProbeWithTheGatewayDownBacksOff) {
  Gate("degraded", "registered");
  r_.env["QUARN_GATEWAY_URL"] = kDownURL;
  r_.WriteHomeFile(kOutageRel, R"({"probe_attempts":2,"next_probe_at":"2000-01-01T00:00:00Z"})");
  RunResult r = Pre(EditCall());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("[QUARN] conformance degraded: recovery probe failed (attempt 3); next "
                       "probe in 2m0s\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r_.ReadHomeFile(kOutageRel).find(R"("probe_attempts":3,)"), std::string::npos);
}

}  // namespace
}  // namespace quarn::testing
