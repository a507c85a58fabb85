// Slow black-box tests of the conformance gate against a failing disk and a
// slow gateway. Every command that writes the gate's files is run with each of
// its file operations in the gate's directory failing in turn (open, write,
// flush, close, rename; with EIO and with ENOSPC, the preloaded shim), then
// once more without a fault: after each run the journal verifies as one
// chain, no state file stands without the gate's "initialized", status names
// the state of the journal's last transition, and the exit code and message
// agree with what the journal holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/file.h"
#include "tests/gate_files_fixture.h"

namespace quarn::testing {
namespace {

const std::string kInitialized = "conformance: initialized (state=bootstrap)\n";
const std::string kStates[] = {"bootstrap", "registered", "enforcing", "degraded", "break_glass"};
// The receipts that stand for an allowed call.
const std::set<std::string> kAllowKinds = {"bootstrap_allow", "degraded_allowlist_use",
                                           "degraded_observe"};

// One command run against a gate in a given state.
struct Scenario {
  std::string name;
  std::function<void()> setup;  // once: the gate directory it leaves is restored before each run
  std::vector<std::string> args = {"pre"};  // or the conformance command's
  std::string input = "";                   // a pre call's
  std::function<void()> prepare = nullptr;  // before each run (files only)
  std::map<std::string, std::string> env = {};
  // A state the gate was put in by hand (no transition leads to
  // break_glass): status names it rather than the journal's.
  std::string handSet = "";
};

class GateFaultSweepTest : public GateFilesTest {
 protected:
  std::string Snapshot() const { return r_.home() + "/../gate-snapshot"; }
  void Sh(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }

  // Runs `s` once per failing step and error, then once without a fault.
  void Sweep(const Scenario& s) {
    Fresh();
    if (s.setup) s.setup();
    Sh("rm -rf '" + Snapshot() + "' && mkdir -p '" + Abs(kDir) + "' && cp -a '" + Abs(kDir) +
       "' '" + Snapshot() + "'");
    const std::map<std::string, std::string> env = r_.env;
    for (const auto& [k, v] : s.env) r_.env[k] = v;
    EXPECT_GT(Steps(s, "EIO") + Steps(s, "ENOSPC"), 8) << s.name;
    r_.env = env;
  }

  // The runs of `s` with each step failing with `err` in turn; how many.
  int Steps(const Scenario& s, const char* err) {
    int step = 1;
    for (; !HasFailure(); ++step) {
      SCOPED_TRACE(s.name + ", " + err + " at step " + std::to_string(step));
      Sh("rm -rf '" + Abs(kDir) + "' && cp -a '" + Snapshot() + "' '" + Abs(kDir) + "'");
      if (s.prepare) s.prepare();
      Chain before = Journal();
      std::string failed;
      RunResult r = Failing(
          {"", "", step, err}, [&] { return Run(s); }, &failed);
      if (failed.empty()) break;  // every step taken
      Check(s, before, r, failed);
      before = Journal();
      Check(s, before, Run(s), "(none)\n");
    }
    return step - 1;
  }

  RunResult Run(const Scenario& s) const {
    return s.args == std::vector<std::string>{"pre"} ? Pre(s.input) : r_.Run(s.args);
  }

  // The checks after one run; `failed` names the call that failed.
  void Check(const Scenario& s, Chain before, const RunResult& r, const std::string& failed) {
    SCOPED_TRACE("failed: " + failed + "exit " + std::to_string(r.exitCode) + "\nout: " + r.out +
                 "err: " + r.err);
    ASSERT_FALSE(r.timedOut);
    Chain c = file::Exists(Abs(kJournalRel)) ? Journal() : Chain{};
    ASSERT_EQ(c.error, "");
    if (!s.handSet.empty()) c.state = s.handSet;
    const bool stateFile = file::Exists(Abs(kStateRel));
    if (stateFile) {
      EXPECT_EQ(c.initialized, 1) << "a state file without its \"initialized\"";
    }
    EXPECT_TRUE(c.kinds.empty() || c.initialized == 1) << "receipts without the \"initialized\"";
    RunResult status = Cmd({"status"});
    if (stateFile) {
      EXPECT_TRUE(status.out.starts_with("state: " + c.state + "\n")) << status.out;
      EXPECT_NE(status.out.find("\nreceipt_seq: " + std::to_string(c.seq) + "\n"),
                std::string::npos)
          << status.out;
    } else {
      EXPECT_TRUE(status.out.starts_with("conformance: inactive")) << status.out;
    }

    std::vector<std::string> added(c.kinds.begin() + std::min(before.kinds.size(), c.kinds.size()),
                                   c.kinds.end());
    const bool allowReceipt = std::any_of(
        added.begin(), added.end(), [](const std::string& k) { return kAllowKinds.count(k); });
    const bool newTransition = std::count(added.begin(), added.end(), "transition") > 0;
    const std::string& sub = s.args.size() > 1 ? s.args[1] : s.args[0];
    if (!s.handSet.empty()) before.state = s.handSet;
    if (sub == "pre") {
      if (r.exitCode == 0) {
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(allowReceipt || c.state == "registered" || c.state == "enforcing")
            << "allowed in " << c.state << " without an allow receipt";
        return;
      }
      ASSERT_EQ(r.exitCode, 2);
      EXPECT_EQ(Lines(r.out).size(), 1u);
      EXPECT_FALSE(allowReceipt) << "denied, yet the journal records an allow";
      for (const std::string& named : kStates) {
        if (r.out != DenyLine(DegradedDeny(named))) continue;
        const bool failedClosed = r.err.find("(fail closed)") != std::string::npos;
        EXPECT_TRUE(named == c.state || (named == "degraded" && failedClosed))
            << "denied as " << named << " with the journal in " << c.state;
      }
      if (r.out == DenyLine(kBootstrapDeny)) {
        EXPECT_EQ(c.state, "bootstrap");
      }
    } else if (sub == "advance") {
      const std::string from = before.state;
      if (r.exitCode == 0 && from == "enforcing") {
        EXPECT_EQ(r.out, "conformance: already enforcing\n");
        EXPECT_FALSE(newTransition);
      } else if (r.exitCode == 0) {
        EXPECT_NE(c.state, from);
        EXPECT_TRUE(newTransition);
        EXPECT_NE(r.out.find("conformance: advanced " + from + " " + kArrow + " " + c.state),
                  std::string::npos);
      } else {
        EXPECT_TRUE(r.exitCode == 1 || r.exitCode == 78);
        EXPECT_EQ(c.state, from);
        EXPECT_FALSE(newTransition);
        EXPECT_NE(r.err, "");
      }
    } else if (sub == "reconcile") {
      EXPECT_TRUE(added.empty());
      if (r.exitCode == 0) {
        EXPECT_TRUE(r.out.starts_with("reconcile: ") && r.out.ends_with(" reported\n"));
      } else {
        EXPECT_TRUE(r.exitCode == 1 || r.exitCode == 78);
        EXPECT_NE(r.err, "");
      }
    } else if (sub == "init") {
      if (r.exitCode == 0) {
        EXPECT_TRUE(stateFile);
        EXPECT_TRUE(r.out == kInitialized ||
                    r.out == "conformance: already active (state=bootstrap)\n");
      } else {
        EXPECT_EQ(r.exitCode, 78);
        EXPECT_TRUE(r.err.starts_with("BLOCKED conformance init failed: ")) << r.err;
      }
    }
  }

  // A gateway that serves the charter, approves every evaluation and takes
  // every receipt.
  void HealthyGateway() {
    RecoverableGateway();
    gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  }

  // A gate brought into `state` by the system's own transitions, so that its
  // journal holds them: initialised, advanced, and degraded from `previous`
  // by a third gateway failure (in learning mode when asked).
  void Chained(const std::string& state, const std::string& previous = "registered",
               bool learning = false) {
    ASSERT_EQ(Cmd({"init"}).exitCode, 0);
    const bool enforcing = state == "enforcing" || previous == "enforcing";
    for (int i = 0; state != "bootstrap" && i < (enforcing ? 2 : 1); ++i) {
      RunResult r = Cmd({"advance"});
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    if (state == "degraded") {
      r_.env["QUARN_GATEWAY_URL"] = kDownURL;
      if (learning) r_.env["QUARN_MODE"] = "learning";
      TwoFailures();
      (void)Pre(EditCall());
      r_.env["QUARN_GATEWAY_URL"] = gw_.Url();
      r_.env.erase("QUARN_MODE");
    }
    ASSERT_EQ(StatusState(), state);
    ASSERT_EQ(Journal().state, state);
  }
};

TEST_F(GateFaultSweepTest, Initialisation) {
  Sweep({.name = "init", .setup = nullptr, .args = {"conformance", "init"}});
  Sweep({.name = "first call",
         .setup = nullptr,
         .input = kInstall,
         .env = {{"QUARN_CONFORMANCE", "1"}}});
}

TEST_F(GateFaultSweepTest, CallsInBootstrapAndBreakGlass) {
  HealthyGateway();
  auto bootstrap = [&] { Chained("bootstrap"); };
  Sweep({.name = "bootstrap, allowed", .setup = bootstrap, .input = kInstall});
  Sweep({.name = "bootstrap, denied", .setup = bootstrap, .input = ReadCall()});
  Sweep({.name = "break_glass",
         .setup = [&] { Gate("break_glass"); },
         .input = EditCall(),
         .handSet = "break_glass"});
}

TEST_F(GateFaultSweepTest, CallsInRegisteredAndEnforcing) {
  HealthyGateway();
  auto registered = [&] { Chained("registered"); };
  auto enforcing = [&] { Chained("enforcing"); };
  auto twoFailures = [&] { TwoFailures(); };
  std::map<std::string, std::string> down = {{"QUARN_GATEWAY_URL", kDownURL}};
  Sweep({.name = "registered", .setup = registered, .input = EditCall()});
  Sweep({.name = "enforcing", .setup = enforcing, .input = EditCall()});
  Sweep({.name = "registered, degrading",
         .setup = registered,
         .input = EditCall(),
         .prepare = twoFailures,
         .env = down});
  Sweep({.name = "enforcing, degrading",
         .setup = enforcing,
         .input = EditCall(),
         .prepare = twoFailures,
         .env = down});
  down["QUARN_MODE"] = "learning";
  Sweep({.name = "registered, learning, degrading",
         .setup = registered,
         .input = EditCall(),
         .prepare = twoFailures,
         .env = down});
}

TEST_F(GateFaultSweepTest, CallsInDegradedAndRecovery) {
  HealthyGateway();
  auto degraded = [&] { Chained("degraded"); };
  Sweep({.name = "degraded, allowlisted", .setup = degraded, .input = ReadCall()});
  Sweep({.name = "degraded, denied", .setup = degraded, .input = EditCall()});
  Sweep({.name = "degraded, learning posture",
         .setup = [&] { Chained("degraded", "registered", true); },
         .input = EditCall()});
  Sweep({.name = "recovery",
         .setup =
             [&] {
               Chained("degraded", "enforcing");
               Backlog(2);
             },
         .input = EditCall(),
         .prepare = [&] { ProbeDue(); }});
}

TEST_F(GateFaultSweepTest, AdvanceAndReconcile) {
  HealthyGateway();
  auto withBacklog = [&] {
    Chained("degraded");
    Backlog(2);
  };
  const std::vector<std::string> advance = {"conformance", "advance"};
  Sweep(
      {.name = "advance from bootstrap", .setup = [&] { Chained("bootstrap"); }, .args = advance});
  Sweep({.name = "advance from registered",
         .setup = [&] { Chained("registered"); },
         .args = advance});
  Sweep({.name = "advance from degraded", .setup = withBacklog, .args = advance});
  Sweep({.name = "reconcile", .setup = withBacklog, .args = {"conformance", "reconcile"}});
}

// A degraded gate with five unreported receipts against a gateway that takes
// 0.7 s over every request, a probe due before each call: a call recovers
// once the evidence holds, whatever is left of the backlog is reported by
// the calls after it, and every call's recovery stays within its bound.
TEST_F(GateFaultSweepTest, RecoveryAgainstASlowGateway) {
  Gate("degraded", "registered");
  RecoverableGateway();
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  Backlog(4);  // with the gate's first receipt, five unreported
  gw_.DelayEvery(std::chrono::milliseconds(700));
  int registeredAt = 0;
  for (int call = 1; call <= 6 && registeredAt == 0; ++call) {
    SCOPED_TRACE(call);
    ProbeDue();
    RunResult r = Pre(EditCall());
    if (StatusState() == "registered") registeredAt = call;
  }
  ASSERT_NE(registeredAt, 0) << "still degraded after six calls";
  Chain c = Journal();
  ASSERT_EQ(c.error, "");
  std::multiset<uint64_t> seen;
  for (int call = 1; call <= 4; ++call) {
    RunResult r = Pre(EditCall());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    seen = ReportedSeqs();
    c = Journal();
    if (std::all_of(c.seqs.begin(), c.seqs.end(), [&](uint64_t s) { return seen.count(s) > 0; })) {
      break;
    }
  }
  for (uint64_t seq : c.seqs) EXPECT_GE(seen.count(seq), 1u) << seq;
}

// Every request taking 4.5 s: the degraded call whose probe is due answers
// within 6 s.
TEST_F(GateFaultSweepTest, RecoveryAgainstAGatewayThatTakesLongerThanItsBound) {
  Gate("degraded", "registered");
  ServeCharter();
  InstallHook();
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  Backlog(2);
  gw_.DelayEvery(std::chrono::milliseconds(4500));
  ProbeDue();
  const auto start = std::chrono::steady_clock::now();
  RunResult r = r_.Run({"pre"}, EditCall(), std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(6));
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(r.out, DenyLine(DegradedDeny("degraded")));
}

}  // namespace
}  // namespace quarn::testing
