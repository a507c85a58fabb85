/*
 * Exercises the conformance outage code end to end: the outage record's format and its windowed
 * failure count, the failure paths that degrade a registered or enforcing gate, the learning
 * receipt outcomes, and the backed-off recovery probe with the recovery that follows it.
 * OutageTest gives each test a freshly initialised gate in the directory ConformanceStateDir
 * resolves under StateEnv, and an injected clock. SetState writes a state file the way an earlier
 * process would. RecoveryTest adds a StubGateway and a settings file so that the earn evidence can
 * hold. Tests that call ActivateConformanceGate rely on TearDown to clear that global pointer
 * before the gate is destroyed.
 */
#include "conformance/outage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "conformance/gate.h"
#include "conformance/journal.h"
#include "conformance/state.h"
#include "tests/support/charter_signer.h"
#include "tests/support/charter_testenv.h"
#include "tests/support/journal_reader.h"
#include "tests/support/stub_gateway.h"

namespace quarn::conformance {
namespace {

using std::chrono::seconds;
using testing::Answer;
using testing::StateEnv;
using testing::StubGateway;

// The separator the production messages embed, kept as the same bytes so the expected texts below
// match exactly.
const std::string kDash = "\xE2\x80\x94";
// A port nothing listens on: connections are refused at once.
const char kDownURL[] = "http://127.0.0.1:1";

// Each receipt's kind, with the state a transition entered: "transition:degraded".
std::vector<std::string> JournalKinds(const ConformanceGate& g) {
  std::vector<std::string> kinds;
  for (const ConformanceReceipt& r : testing::ReadJournal(g)) {
    // A receipt with an empty `to` yields only its kind, so a deny reads "degraded_deny" and a
    // transition reads "transition:degraded".
    kinds.push_back(r.kind + (r.to.empty() ? "" : ":" + r.to));
  }
  return kinds;
}

// Each test gets its own gate object over the StateEnv directory, and the injected clock is
// reached through env_.clock().
class OutageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The agent id is set because probe requests carry it as a header, which
    // GateThatWasEnforcingComesBackThroughRegistered checks.
    env_.Set("QUARN_AGENT_ID", "agent-outage-1");
    dir_ = ConformanceStateDir();
    gate_ = std::make_unique<ConformanceGate>(dir_);
    // Every journal expectation below begins with "transition:bootstrap", the receipt present
    // before any test step runs.
    ASSERT_TRUE(gate_->Initialize().ok());
  }
  // Tests activate gate_ or a locally loaded gate through a global pointer, and clearing it keeps
  // the pointer from outliving the object.
  void TearDown() override { SetActiveConformanceGate(nullptr); }

  // Puts the gate into `state` directly (as a state file written by an
  // earlier process would).
  void SetState(const std::string& state, const std::string& previous = "",
                const std::string& posture = "") {
    gate_->state.state = state;
    gate_->state.previousState = previous;
    gate_->state.degradedPosture = posture;
    // Persisting the state matters because LoadConformanceGate and RereadState read the file, not
    // these in-memory fields.
    ASSERT_TRUE(gate_->PersistState(file::Flush::kNo).ok());
  }

  // A fixed instant on a whole second, so every stored RFC 3339 time in the expectations is T0
  // plus a whole-second offset.
  WallTime T0() const { return timefmt::FromUnixSeconds(1772366400); }  // 2026-03-01T12:00:00Z

  StateEnv env_;
  std::string dir_;
  std::unique_ptr<ConformanceGate> gate_;
};

// ProbeBackoff's loop starts at i = 2, so every n up to 1 gives 15 s. n = 5 gives 15·2⁴ = 240 s,
// and n = 6 would give 480 s, which the cap cuts to 300 s.
TEST(ProbeBackoffTest, DoublesFromFifteenSecondsToFiveMinutes) {
  const struct {
    int64_t n;
    int64_t secs;
    const char* text;
  } cases[] = {{-3, 15, "15s"},  {0, 15, "15s"},        {1, 15, "15s"},   {2, 30, "30s"},
               {3, 60, "1m0s"},  {4, 120, "2m0s"},      {5, 240, "4m0s"}, {6, 300, "5m0s"},
               {7, 300, "5m0s"}, {1000000, 300, "5m0s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ProbeBackoff(c.n), seconds(c.secs)) << c.n;
    EXPECT_EQ(OutageDuration(ProbeBackoff(c.n)), c.text) << c.n;
  }
  // This is the window text that every "within" message in the outage paths embeds.
  EXPECT_EQ(OutageDuration(kOutageWindow), "1m0s");
}

TEST_F(OutageTest, RecordFormatAndZeroRecordOnBadFiles) {
  OutageTracker tr;
  // The zero record omits the three empty time strings but always writes both counters, with the
  // version first.
  EXPECT_EQ(EncodeOutageTracker(tr),
            R"({"version":"conformance-outage-v1","consecutive_failures":0,"probe_attempts":0})");
  tr.consecutiveFailures = 2;
  tr.firstFailureAt = "2026-03-01T12:00:00Z";
  tr.lastFailureAt = "2026-03-01T12:00:20Z";
  tr.probeAttempts = 1;
  tr.nextProbeAt = "2026-03-01T12:01:00Z";
  ASSERT_TRUE(WriteOutageTracker(dir_, tr).ok());
  EXPECT_EQ(StateEnv::Read(gate_->Path(kOutageFile)),
            R"({"version":"conformance-outage-v1","consecutive_failures":2,)"
            R"("first_failure_at":"2026-03-01T12:00:00Z","last_failure_at":"2026-03-01T12:00:20Z",)"
            R"("probe_attempts":1,"next_probe_at":"2026-03-01T12:01:00Z"})");
  OutageTracker back = ReadOutageTracker(dir_);
  EXPECT_EQ(back.consecutiveFailures, 2);
  EXPECT_EQ(back.nextProbeAt, tr.nextProbeAt);

  // Each of these fails one step of ReadOutageTracker: the parse of the whole input, the object
  // check, or a typed bind (a string where an int64 is bound). Each then reads as the zero record.
  for (const char* bad : {"", "{", "[]", R"({"consecutive_failures":"2"})", "null x"}) {
    StateEnv::Write(gate_->Path(kOutageFile), bad);
    OutageTracker z = ReadOutageTracker(dir_);
    EXPECT_EQ(z.consecutiveFailures, 0) << bad;
    EXPECT_EQ(z.probeAttempts, 0) << bad;
    EXPECT_TRUE(z.firstFailureAt.empty()) << bad;
  }
  // Reset deletes the file rather than writing a zero record, so a later read finds it absent.
  ASSERT_TRUE(ResetOutageTracker(dir_).ok());
  EXPECT_FALSE(StateEnv::Exists(gate_->Path(kOutageFile)));
  EXPECT_TRUE(ResetOutageTracker(dir_).ok());  // a missing record is not an error
}

// A failure continues the window only while now − 60 s is not later than the stored first failure.
// At 61 s that gives 1 > 0, so the count restarts at 1. At 60 s it gives 0 > 0, which is false, so
// the count goes on.
TEST_F(OutageTest, FailuresCountWithinOneMinuteOfTheFirst) {
  const struct {
    std::vector<int> at;  // seconds after T0
    std::vector<int64_t> counts;
  } cases[] = {
      {{0, 20, 50}, {1, 2, 3}},
      {{0, 30, 61}, {1, 2, 1}},
      {{0, 60, 60}, {1, 2, 3}},  // exactly 60 s is still inside
      {{0, 59, 121}, {1, 2, 1}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ResetOutageTracker(dir_).ok());
    for (size_t i = 0; i < c.at.size(); ++i) {
      EXPECT_EQ(*RecordGatewayFailure(dir_, T0() + seconds(c.at[i])), c.counts[i])
          << "failure " << i << " at " << c.at[i];
    }
  }
  // The distance runs from the stored whole second at full precision.
  ASSERT_TRUE(ResetOutageTracker(dir_).ok());
  (void)RecordGatewayFailure(dir_, T0() + std::chrono::milliseconds(900));
  // At T0 + 60 s, now − 60 s equals the stored T0 and is not later, so this failure is the second
  // of the window.
  EXPECT_EQ(*RecordGatewayFailure(dir_, T0() + seconds(60)), 2);
  // One microsecond more makes now − 60 s later than T0, so a fresh window starts at 1.
  EXPECT_EQ(*RecordGatewayFailure(dir_, T0() + seconds(60) + std::chrono::nanoseconds(1000)), 1);
}

// A record with a positive count but an unparsable first failure counts as a fresh window, and a
// fresh window replaces the whole record, probe schedule included.
TEST_F(OutageTest, NewWindowClearsTheProbeScheduleAndUnparsableStartRestarts) {
  OutageTracker tr;
  tr.consecutiveFailures = 5;
  tr.firstFailureAt = "garbage";
  tr.probeAttempts = 4;
  tr.nextProbeAt = "2026-03-01T12:05:00Z";
  ASSERT_TRUE(WriteOutageTracker(dir_, tr).ok());
  EXPECT_EQ(*RecordGatewayFailure(dir_, T0()), 1);
  OutageTracker after = ReadOutageTracker(dir_);
  EXPECT_EQ(after.firstFailureAt, "2026-03-01T12:00:00Z");
  EXPECT_EQ(after.lastFailureAt, "2026-03-01T12:00:00Z");
  EXPECT_EQ(after.probeAttempts, 0);
  EXPECT_TRUE(after.nextProbeAt.empty());

  // Attempts 2 means the next delay is ProbeBackoff(3) = 15·2·2 = 60 s, measured from T0 + 5 s.
  ASSERT_TRUE(ScheduleRecoveryProbe(dir_, T0() + seconds(5), 2).ok());
  after = ReadOutageTracker(dir_);
  EXPECT_EQ(after.consecutiveFailures, 1);  // failure members kept
  EXPECT_EQ(after.probeAttempts, 2);
  EXPECT_EQ(after.nextProbeAt, "2026-03-01T12:01:05Z");  // 5 s + 60 s
}

// Three governed failures at 0, 20 and 50 s fall in one window, and the third reaches
// kOutageThreshold.
TEST_F(OutageTest, ThirdGovernedFailureDegradesARegisteredGate) {
  SetState(kStateRegistered);
  ActivateConformanceGate(*gate_);
  const hook::PreInput edit{"Edit", R"({"file_path":"/w/a.go"})", "s1"};
  const int at[] = {0, 20, 50};
  std::vector<std::string> errs;
  for (int s : at) {
    env_.clock().Set(T0() + seconds(s));
    ::testing::internal::CaptureStderr();
    // Every call returns DegradedGate's exit code, whether the gate stayed registered or has just
    // degraded, because the action fails closed either way.
    EXPECT_EQ(ConformanceOutage(edit), 2);
    errs.push_back(::testing::internal::GetCapturedStderr());
  }
  EXPECT_NE(errs[0].find("[QUARN] conformance: gateway failure 1/3 within 1m0s " + kDash +
                         " action fails closed; state remains registered (no flap on a blip)\n"),
            std::string::npos)
      << errs[0];
  EXPECT_NE(errs[1].find("gateway failure 2/3 within 1m0s"), std::string::npos) << errs[1];
  // The third call prints the transition's own message instead of the below-threshold line, since
  // Degrade takes the other branch.
  EXPECT_NE(errs[2].find("[QUARN] conformance: registered \xE2\x86\x92 degraded (gateway "
                         "unreachable during governed evaluation: 3 consecutive failures "
                         "within 1m0s)\n"),
            std::string::npos)
      << errs[2];
  EXPECT_EQ(gate_->state.state, kStateDegraded);
  // QUARN_MODE is unset here. The learning test below expects the learning posture when it
  // degrades.
  EXPECT_EQ(gate_->state.degradedPosture, kPostureEnforce);
  // Entering degraded scheduled probe attempt 0 for 15 s later.
  OutageTracker tr = ReadOutageTracker(dir_);
  EXPECT_EQ(tr.probeAttempts, 0);
  // The third failure came at T0 + 50 s, and ProbeBackoff(1) = 15 s puts the first probe at T0 +
  // 65 s.
  EXPECT_EQ(tr.nextProbeAt, "2026-03-01T12:01:05Z");
  // Scheduling the probe reads the record first, so the window's count of 3 survives alongside the
  // schedule.
  EXPECT_EQ(tr.consecutiveFailures, 3);
  // Two denies below the threshold (the registered state's degraded handling),
  // the transition, and the deny in degraded.
  EXPECT_EQ(JournalKinds(*gate_),
            (std::vector<std::string>{"transition:bootstrap", "degraded_deny", "degraded_deny",
                                      "transition:degraded", "degraded_deny"}));

  // Degraded (and bootstrap) count nothing.
  env_.clock().Set(T0() + seconds(55));
  // Tracked is false in degraded, so RecordGatewayFailure is skipped and the count stays 3, while
  // DegradedGate still decides the call.
  EXPECT_EQ(ConformanceOutage(edit), 2);
  EXPECT_EQ(ReadOutageTracker(dir_).consecutiveFailures, 3);
}

// Whatever is at the record, failures are counted or the gate degrades at
// once: an entry a rename cannot replace (an empty directory) is removed,
// one that cannot be removed makes the failure uncountable, which fails
// closed; a record past its bound reads as the zero record and is replaced.
TEST_F(OutageTest, RecordInTheWayIsReplacedOrTheGateDegradesAtOnce) {
  const hook::PreInput edit{"Edit", R"({"file_path":"/w/a.go"})", "s1"};
  const std::string path = gate_->Path(kOutageFile);
  struct Case {
    const char* name;
    std::function<void()> plant;
    int degradesAt;  // the failure that degrades the gate
  };
  // An empty directory fails the atomic write, is removed, and the write is retried, so counting
  // proceeds 1, 2, 3. A directory with an entry cannot be removed, so the first failure is
  // uncountable and Degrade runs at once.
  const Case cases[] = {
      {"empty directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, 3},
      {"sparse giant",
       [&] {
         StateEnv::Write(path, R"({"consecutive_failures":2})");
         // off_t{2} << 30 is 2 GiB, far beyond kOutageFileMaxBytes, so the record holding count 2
         // reads as the zero record. The first failure therefore counts 1 and a regular-file
         // rename replaces it.
         ASSERT_EQ(truncate(path.c_str(), off_t{2} << 30), 0);
       },
       3},
      {"directory with an entry", [&] { ASSERT_TRUE(file::MkdirAll(path + "/inner").ok()); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restarts from registered because the previous case ended with the gate degraded.
    SetState(kStateRegistered);
    ActivateConformanceGate(*gate_);
    c.plant();
    for (int n = 1; n <= c.degradesAt; ++n) {
      env_.clock().Set(T0() + seconds(n));
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(ConformanceOutage(edit), 2);
      const std::string err = ::testing::internal::GetCapturedStderr();
      // Below the case's degrading failure the state stays registered and the count equals n. On
      // that failure the state is degraded.
      EXPECT_EQ(gate_->state.state, n < c.degradesAt ? kStateRegistered : kStateDegraded) << n;
      if (n < c.degradesAt) {
        EXPECT_EQ(ReadOutageTracker(dir_).consecutiveFailures, n);
      } else if (c.degradesAt == 1) {
        // The removal's error text is carried through FailuresCounted into the degrade reason.
        EXPECT_NE(err.find("(gateway unreachable during governed evaluation: outage record "
                           "unusable (remove " +
                           path + ": directory not empty)"),
                  std::string::npos)
            << err;
      }
    }
    // The planted entry, which may still be a directory, is cleared so the next case plants onto
    // an empty path.
    ASSERT_EQ(system(("rm -rf '" + path + "'").c_str()), 0);
  }
}

// The outage record cannot be reset after the gateway answered or a learning
// receipt was posted (a directory with an entry stands at it): the call fails
// closed, degraded in memory with nothing more written, and the gate's
// degraded handling decides it.
TEST_F(OutageTest, RecordThatCannotBeResetFailsTheCallClosed) {
  const std::string path = gate_->Path(kOutageFile);
  const hook::PreInput edit{"Edit", R"({"file_path":"/w/a.go"})", "s1"};
  struct Case {
    const char* name;
    std::function<bool()> call;  // true: the degraded handling decides
  };
  const Case cases[] = {
      {"gateway answered", [&] { return ConformanceGatewayOK(edit) == std::optional<int>(2); }},
      {"learning receipt posted", [] { return ConformanceLearningReceiptOutcome(true); }},
      {"learning observation posted",
       [&] { return ConformanceLearningObserveOutcome(true, edit); }},
  };
  SetState(kStateEnforcing);
  // A directory with an entry at the record's path makes ResetOutageTracker fail on every success
  // path.
  ASSERT_TRUE(file::MkdirAll(path + "/inner").ok());
  // This snapshot lets the test show that the fail-closed handling writes no state file.
  const std::string stateFile = StateEnv::Read(gate_->Path(kStateFileName));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A gate loaded afresh per case still reads enforcing from disk, because the previous case's
    // degrade stayed in memory.
    std::unique_ptr<ConformanceGate> g = LoadConformanceGate();
    ASSERT_NE(g, nullptr);
    ActivateConformanceGate(*g);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Each entry point reports that the degraded handling decides the call once the reset has
    // failed.
    EXPECT_TRUE(c.call());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find("[QUARN] conformance: gate files unwritable (remove " + path +
                       ": directory not empty) " + kDash +
                       " treating state as degraded (fail closed)\n"),
              std::string::npos)
        << err;
    // The gate is degraded in memory only. The journal still holds just the bootstrap receipt and
    // the state file is byte-for-byte unchanged.
    EXPECT_EQ(g->state.state, kStateDegraded);
    EXPECT_EQ(JournalKinds(*g), (std::vector<std::string>{"transition:bootstrap"}));
    EXPECT_EQ(StateEnv::Read(gate_->Path(kStateFileName)), stateFile);
    // The pointer is cleared before the loop's unique_ptr destroys this gate.
    SetActiveConformanceGate(nullptr);
  }
}

TEST_F(OutageTest, OutageWithoutAnActiveGateIsZero) {
  SetActiveConformanceGate(nullptr);
  // With no active gate both entry points return before touching the record, so no outage file
  // appears.
  EXPECT_EQ(ConformanceOutage(hook::PreInput{"Edit", "{}", ""}), 0);
  EXPECT_FALSE(ConformanceLearningObserveOutcome(false, hook::PreInput{"Edit", "{}", ""}));
  EXPECT_FALSE(StateEnv::Exists(gate_->Path(kOutageFile)));
}

TEST_F(OutageTest, LearningReceiptOutcomes) {
  SetState(kStateBootstrap);
  // Bootstrap is neither registered nor enforcing, so the failure is not counted and nothing is
  // written.
  EXPECT_EQ(ClassifyLearningReceiptOutcome(*gate_, false), kLearningReceiptNotTracked);
  EXPECT_FALSE(StateEnv::Exists(gate_->Path(kOutageFile)));

  // A URL that does not parse is counted like an unreachable gateway.
  SetState(kStateRegistered);
  // ":no-scheme" fails the URL parse, so the failure is flagged as local. It is still counted (1
  // of 3), and the outcome is LocalFault rather than BelowThreshold.
  env_.Set("QUARN_GATEWAY_URL", ":no-scheme");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ClassifyLearningReceiptOutcome(*gate_, false), kLearningReceiptLocalFault);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[QUARN] conformance: learning receipt post failed on a LOCAL fault (cannot construct "
            "gateway request " +
                kDash +
                " check QUARN_GATEWAY_URL); counted as a gateway failure, failing closed\n"
                "[QUARN] conformance: learning receipt post failure 1/3 within 1m0s " +
                kDash + " state remains registered\n");
  EXPECT_EQ(ReadOutageTracker(dir_).consecutiveFailures, 1);

  // The down URL parses, so this second failure in the same window is an ordinary below-threshold
  // one.
  env_.Set("QUARN_GATEWAY_URL", kDownURL);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ClassifyLearningReceiptOutcome(*gate_, false), kLearningReceiptBelowThreshold);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[QUARN] conformance: learning receipt post failure 2/3 within 1m0s " + kDash +
                " state remains registered\n");
  // A posted receipt resets the record by deleting it, which clears the two counted failures.
  EXPECT_EQ(ClassifyLearningReceiptOutcome(*gate_, true), kLearningReceiptPosted);
  EXPECT_FALSE(StateEnv::Exists(gate_->Path(kOutageFile)));  // a posted receipt resets
}

TEST_F(OutageTest, ObservedLearningCallsJournalUntilTheGateDegrades) {
  SetState(kStateRegistered);
  env_.Set("QUARN_MODE", "learning");
  env_.Set("QUARN_GATEWAY_URL", kDownURL);
  ActivateConformanceGate(*gate_);
  const hook::PreInput edit{"Edit", R"({"file_path":"/w/a.go"})", "s9"};
  // Failures at T0 and T0 + 10 s stay below the threshold. Each one appends a
  // learning_observe_unrecorded receipt and lets the action proceed.
  for (int i = 0; i < 2; ++i) {
    env_.clock().Set(T0() + seconds(10 * i));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(ConformanceLearningObserveOutcome(false, edit));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[QUARN] conformance: learning observation could not be posted (below "
                       "outage threshold) " +
                       kDash + " journaled to local chain; action proceeds (gov#1105)\n"),
              std::string::npos)
        << err;
  }
  env_.clock().Set(T0() + seconds(30));
  // The third failure at T0 + 30 s degrades the gate. The switch returns before
  // AppendActionReceipt, so no unrecorded receipt follows the transition.
  EXPECT_TRUE(ConformanceLearningObserveOutcome(false, edit));
  EXPECT_EQ(gate_->state.state, kStateDegraded);
  EXPECT_EQ(gate_->state.degradedPosture, kPostureLearning);
  EXPECT_EQ(JournalKinds(*gate_),
            (std::vector<std::string>{"transition:bootstrap", "learning_observe_unrecorded",
                                      "learning_observe_unrecorded", "transition:degraded"}));
  // A floor-path outcome is counted the same way but changes nothing else.
  SetState(kStateRegistered);
  ASSERT_TRUE(ResetOutageTracker(dir_).ok());
  // The floor path counts a failure (1 after the reset) but returns only g->Blocked(), which is
  // false for a gate that has not failed closed.
  EXPECT_FALSE(ConformanceLearningReceiptOutcome(false));
  EXPECT_EQ(ReadOutageTracker(dir_).consecutiveFailures, 1);
}

TEST_F(OutageTest, ProbesBackOffWhileTheGatewayStaysDown) {
  SetState(kStateDegraded, kStateRegistered, kPostureEnforce);
  env_.Set("QUARN_API_KEY", "qk-outage");
  env_.Set("QUARN_GATEWAY_URL", kDownURL);

  // Without a schedule the first call only schedules attempt 0.
  EXPECT_FALSE(MaybeAutoRecover(*gate_, T0()));
  EXPECT_EQ(ReadOutageTracker(dir_).nextProbeAt, "2026-03-01T12:00:15Z");
  // T0 + 10 s is before the stored T0 + 15 s, so the call returns before counting an attempt.
  EXPECT_FALSE(MaybeAutoRecover(*gate_, T0() + seconds(10)));  // not due: no probe
  EXPECT_EQ(ReadOutageTracker(dir_).probeAttempts, 0);

  WallTime now = T0() + seconds(20);
  const char* next[] = {"30s", "1m0s", "2m0s", "4m0s", "5m0s", "5m0s"};
  // Attempt k is written as failed before its request, with the next probe at now + ProbeBackoff(k
  // + 1). Attempt 1 at T0 + 20 s therefore waits 30 s, and attempt 6 waits the 300 s cap.
  for (int attempt = 1; attempt <= 6; ++attempt) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(MaybeAutoRecover(*gate_, now));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[QUARN] conformance degraded: recovery probe failed (attempt " +
                  std::to_string(attempt) + "); next probe in " + next[attempt - 1] + "\n");
    OutageTracker tr = ReadOutageTracker(dir_);
    EXPECT_EQ(tr.probeAttempts, attempt);
    EXPECT_EQ(tr.nextProbeAt, timefmt::RFC3339(now + ProbeBackoff(attempt + 1)));
    // MaybeAutoRecover returns early only when now is before the stored time, so a call exactly at
    // the stored second is due.
    now += ProbeBackoff(attempt + 1);  // the stored second itself is due
  }
  EXPECT_EQ(gate_->state.state, kStateDegraded);

  // Without a key no probe is made, and the attempt still counts.
  env_.Unset("QUARN_API_KEY");
  StubGateway gw;
  gw.On("GET", "/v1/orgs/me", Answer{200, R"({"org_id":"org-1"})"});
  env_.Set("QUARN_GATEWAY_URL", gw.Url());
  // Without a key GatherEarnEvidence is skipped. Reading ev.assertions["gateway_reachable"] on the
  // empty map gives false, so the probe counts as failed. Attempt 7 was already recorded under the
  // lock, and the stub sees no request.
  EXPECT_FALSE(MaybeAutoRecover(*gate_, now));
  EXPECT_EQ(ReadOutageTracker(dir_).probeAttempts, 7);
  EXPECT_TRUE(gw.Requests().empty());
}

// Records edited by hand or left by another build: times at the ends of the
// calendar and counters at the ends of their range are decided, never
// overflowed.
TEST_F(OutageTest, StoredRecordsAtTheLimits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    const char* first;
    int64_t count;
    int64_t want;  // the count RecordGatewayFailure returns at T0
  } failures[] = {
      {"0001-01-01T00:00:00Z", 2, 1},  // long past: a new window
      {"9999-12-31T23:59:59Z", 2, 3},  // in the future: still inside
      {"2026-03-01T11:59:30Z", kMax, std::numeric_limits<int64_t>::min()},  // wraps
  };
  for (const auto& c : failures) {
    OutageTracker tr;
    tr.consecutiveFailures = c.count;
    tr.firstFailureAt = c.first;
    ASSERT_TRUE(WriteOutageTracker(dir_, tr).ok());
    EXPECT_EQ(*RecordGatewayFailure(dir_, T0()), c.want) << c.first;
  }
  // The wrapped count is ≤ 0, which RecordGatewayFailure treats as fresh, so counting restarts at
  // 1.
  EXPECT_EQ(*RecordGatewayFailure(dir_, T0()), 1);  // a wrapped count starts over

  SetState(kStateDegraded, kStateRegistered, kPostureEnforce);
  const struct {
    const char* next;  // next_probe_at as stored
    int64_t attempts;  // probe_attempts as stored
    int64_t wantAttempts;
    const char* wantStderr;
  } probes[] = {
      {"", kMax, kMax, ""},  // only scheduled
      {"2026-03-01T11:00:00Z", kMax, std::numeric_limits<int64_t>::min(),
       "[QUARN] conformance degraded: recovery probe failed (attempt -9223372036854775808); "
       "next probe in 15s\n"},
  };
  for (const auto& c : probes) {
    OutageTracker tr;
    tr.probeAttempts = c.attempts;
    tr.nextProbeAt = c.next;
    ASSERT_TRUE(WriteOutageTracker(dir_, tr).ok());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(MaybeAutoRecover(*gate_, T0()));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.wantStderr) << c.next;
    OutageTracker after = ReadOutageTracker(dir_);
    EXPECT_EQ(after.probeAttempts, c.wantAttempts) << c.next;
    EXPECT_EQ(after.nextProbeAt, "2026-03-01T12:00:15Z") << c.next;
  }
}

TEST_F(OutageTest, BreakGlassAndOtherStatesNeverProbe) {
  // Every state other than degraded returns before the outage record is read or written.
  for (const char* state : {kStateBreakGlass, kStateRegistered, kStateEnforcing}) {
    SetState(state);
    EXPECT_FALSE(MaybeAutoRecover(*gate_, T0())) << state;
    EXPECT_FALSE(StateEnv::Exists(gate_->Path(kOutageFile))) << state;
  }
}

// The host settings file with this program's PreToolUse entry.
const char kInstalledSettings[] =
    R"({"hooks":{"PreToolUse":[{"matcher":"*","hooks":[{"type":"command","command":"/usr/local/bin/quarn-hook pre","timeout":30}]}]}})";

// RecoveryTest's gateway answers the org lookup and accepts receipt posts. The settings file
// carries the PreToolUse entry, so native_gate_disabled holds.
class RecoveryTest : public OutageTest {
 protected:
  void SetUp() override {
    OutageTest::SetUp();
    env_.Set("QUARN_API_KEY", "qk-recover");
    env_.Set("QUARN_GATEWAY_URL", gw_.Url());
    gw_.On("GET", "/v1/orgs/me",
           Answer{200, R"({"org_id":"org-1","tier":"team","evaluation_mode":"local"})"});
    gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
    ASSERT_TRUE(file::MkdirAll(file::Join({env_.home(), ".claude"})).ok());
    StateEnv::Write(file::Join({env_.home(), ".claude", "settings.json"}), kInstalledSettings);
  }
  // An active charter for org-1, the org the lookup returns, so that policy_fetched and
  // posture_verified hold.
  void Charter() {
    gw_.On(
        "GET", "/v1/charters",
        Answer{200, testing::CharterList(
                        {R"({"org_id":"org-1","charter_id":"ch-1","version":3,"status":"active",)"
                         R"("rules":[],"policy_epoch":1,"default_verdict":"allow",)"
                         R"("issued_at":"2020-01-01T00:00:00Z","schema_version":"v2"})"})});
  }
  // Degraded with a probe due now.
  void DueDegraded(const std::string& previous) {
    SetState(kStateDegraded, previous, kPostureEnforce);
    // A schedule with attempts 0 written 60 s before T0 puts the next probe at T0 − 60 + 15 = T0 −
    // 45 s, already due at T0.
    ASSERT_TRUE(ScheduleRecoveryProbe(dir_, T0() - seconds(60), 0).ok());
  }
  // The seqs of the receipts posted, in order.
  std::vector<uint64_t> PostedSeqs() const {
    std::vector<uint64_t> seqs;
    for (const testing::Received& q : gw_.Requests("POST", "/v1/learning/receipts")) {
      const std::string id = "\"receipt_id\":\"conformance_";
      // The seq is the number right after "conformance_" in receipt_id. stoull stops at the first
      // non-digit.
      seqs.push_back(std::stoull(q.body.substr(q.body.find(id) + id.size())));
    }
    return seqs;
  }
  StubGateway gw_;
};

TEST_F(RecoveryTest, GateThatWasEnforcingComesBackThroughRegistered) {
  Charter();
  DueDegraded(kStateEnforcing);
  ::testing::internal::CaptureStderr();
  // True because the gate has left degraded, and the caller must dispatch the call again.
  EXPECT_TRUE(MaybeAutoRecover(*gate_, T0()));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(gate_->state.state, kStateEnforcing);
  EXPECT_EQ(gate_->state.previousState, kStateRegistered);
  EXPECT_TRUE(gate_->state.degradedPosture.empty());
  EXPECT_FALSE(StateEnv::Exists(gate_->Path(kOutageFile)));
  // The one receipt reconciled is the bootstrap transition, the only backlog before the move.
  EXPECT_NE(err.find("[QUARN] conformance recovery: 1 receipt(s) reconciled\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("degraded \xE2\x86\x92 registered (automatic recovery: outage cleared)"),
            std::string::npos);
  EXPECT_NE(err.find("registered \xE2\x86\x92 enforcing (automatic recovery: re-earning "
                     "enforcing after outage)"),
            std::string::npos);
  EXPECT_EQ(JournalKinds(*gate_),
            (std::vector<std::string>{"transition:bootstrap", "transition:registered",
                                      "transition:enforcing"}));
  // The backlog, then the two transitions in order, each once: the cursor is
  // at the head, so what follows is reported at once with nothing ahead of it.
  EXPECT_EQ(PostedSeqs(), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(ReadReportCursor(*gate_), 3u);
  // The probe, which is the evidence's, and the organisation lookup.
  EXPECT_EQ(gw_.Requests("GET", "/v1/orgs/me").size(), 2u);
  const testing::Received probe = gw_.Requests("GET", "/v1/orgs/me")[0];
  EXPECT_EQ(probe.Header("X-Quarn-Api-Key"), "qk-recover");
  EXPECT_EQ(probe.Header("X-Quarn-Agent-Id"), "agent-outage-1");
  // The probe sets observability headers with an empty session, and no session header goes out.
  EXPECT_FALSE(probe.HasHeader("X-Quarn-Session-Id"));
}

// A backlog longer than the recovery's bound: the call whose probe is due
// recovers once its evidence holds, reports what fits (each post here takes
// 500 ms of the injected clock) and records that not every receipt was sent;
// the calls after it report the rest, each within the same bound. Every
// receipt is posted once, in order.
TEST_F(RecoveryTest, RecoveryBeyondItsBoundMovesAndLeavesTheRestToLaterCalls) {
  Charter();
  DueDegraded(kStateEnforcing);
  // Twenty denies plus the bootstrap make 21 receipts before the move. The two recovery
  // transitions bring the journal to 23.
  for (int i = 0; i < 20; ++i) {
    ConformanceReceipt r;
    r.kind = kKindDegradedDeny;
    ASSERT_TRUE(AppendReceipt(*gate_, r).ok());
  }
  ASSERT_TRUE(gate_->PersistState(file::Flush::kNo).ok());
  // The fixed answers are cleared so that the prefix handler answers every post. Each post
  // advances the injected clock by 500 ms.
  gw_.On("POST", "/v1/learning/receipts", std::vector<Answer>{});  // the computed answer below
  gw_.OnPrefix("POST", "/v1/learning/receipts", [&](const testing::Received&) {
    env_.clock().Advance(std::chrono::milliseconds(500));
    return Answer{200, "{}"};
  });
  env_.clock().Set(T0());
  ::testing::internal::CaptureStderr();
  // The deadline is Now + 3 s, so six posts of 500 ms spend it. The reconciliation ends unfinished
  // with 6 reported, and receipts_reconciled is false on both transitions.
  EXPECT_TRUE(MaybeAutoRecover(*gate_, env_.clock().Now()));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "[QUARN] conformance recovery: 6 receipt(s) reconciled; the rest left to later "
                "calls (time budget spent)\n"),
            std::string::npos);
  EXPECT_EQ(gate_->state.state, kStateEnforcing);
  EXPECT_EQ(ReadReportCursor(*gate_), 6u);
  std::vector<ConformanceReceipt> journal = testing::ReadJournal(*gate_);
  ASSERT_EQ(journal.size(), 23u);
  for (size_t i : {21, 22}) {
    EXPECT_EQ(journal[i].kind, kKindTransition);
    EXPECT_EQ(journal[i].assertions.at("receipts_reconciled"), false);
  }
  // Each ReportBacklog gets a fresh 3 s, so it posts six more (6 → 12 → 18). The last one posts
  // only the 5 that remain (→ 23).
  for (uint64_t cursor : {12u, 18u, 23u}) {
    ReportBacklog(*gate_, env_.clock().Now() + kRecoveryBudget);
    EXPECT_EQ(ReadReportCursor(*gate_), cursor);
  }
  std::vector<uint64_t> all;
  for (uint64_t seq = 1; seq <= 23; ++seq) all.push_back(seq);
  EXPECT_EQ(PostedSeqs(), all);
}

// While another process reconciles, a recovery whose evidence holds still
// moves the gate and leaves the reporting to that process.
TEST_F(RecoveryTest, AnotherReconcilerIsLeftTheReporting) {
  Charter();
  DueDegraded(kStateRegistered);
  // Holding the turn here makes the recovery's ReconcileTurn busy, so it skips reconciling and
  // records receipts_reconciled as false.
  ReconcileTurn other(*gate_);
  ASSERT_TRUE(other.held()) << other.status().message();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(MaybeAutoRecover(*gate_, T0()));
  // The previous state was registered, so only one transition follows the busy-turn message, and
  // no receipt count is printed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[QUARN] conformance recovery: another process is reconciling; reporting left to "
            "it\n[QUARN] conformance: degraded \xE2\x86\x92 registered (automatic recovery: "
            "outage cleared)\n");
  EXPECT_EQ(gate_->state.state, kStateRegistered);
  EXPECT_TRUE(gw_.Requests("POST", "/v1/learning/receipts").empty());
  EXPECT_EQ(testing::ReadJournal(*gate_).back().assertions.at("receipts_reconciled"), false);
  EXPECT_FALSE(StateEnv::Exists(gate_->Path(kOutageFile)));
}

// A directory with an entry at the outage record: no probe can be scheduled,
// so none is made; the gate stays degraded and every call says which file is
// in the way and why. An empty directory is no obstacle.
TEST_F(RecoveryTest, OutageRecordThatCannotBeReplacedBlocksRecoveryAndSaysWhy) {
  Charter();
  SetState(kStateDegraded, kStateRegistered, kPostureEnforce);
  const std::string path = gate_->Path(kOutageFile);
  ASSERT_TRUE(file::MkdirAll(path + "/inner").ok());
  // OutageRecordBlocked finds the obstacle without attempting a write.
  EXPECT_EQ(OutageRecordBlocked(dir_).message(),
            path + " is a directory that is not empty, so the probe schedule cannot be written");
  for (int call = 0; call < 2; ++call) {
    ::testing::internal::CaptureStderr();
    // The record at the directory reads as the zero record, so every call tries to schedule
    // attempt 0. The write fails because the directory cannot be removed, and ProbeScheduled
    // prints why. Even 600 s later no probe is made.
    EXPECT_FALSE(MaybeAutoRecover(*gate_, T0() + seconds(600 * call)));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[QUARN] conformance degraded: recovery blocked, the probe schedule cannot be "
              "written (remove " +
                  path + ": directory not empty); staying degraded\n");
  }
  EXPECT_TRUE(gw_.Requests().empty());
  EXPECT_EQ(gate_->state.state, kStateDegraded);

  // An empty directory remains, which WriteOutageTracker removes before writing, so scheduling
  // succeeds again.
  ASSERT_EQ(rmdir((path + "/inner").c_str()), 0);
  EXPECT_TRUE(OutageRecordBlocked(dir_).ok());
  EXPECT_FALSE(MaybeAutoRecover(*gate_, T0()));  // schedules attempt 0
  EXPECT_EQ(ReadOutageTracker(dir_).nextProbeAt, "2026-03-01T12:00:15Z");
}

TEST_F(RecoveryTest, GateWithoutPreviousStateComesBackToRegistered) {
  Charter();
  // Only a previous state of enforcing triggers the second transition, so both an empty previous
  // state and registered end in registered.
  for (const char* previous : {"", kStateRegistered}) {
    DueDegraded(previous);
    EXPECT_TRUE(MaybeAutoRecover(*gate_, T0())) << previous;
    EXPECT_EQ(gate_->state.state, kStateRegistered) << previous;
  }
}

TEST_F(RecoveryTest, RecoveryWithoutACharterIsRefusedAndBacksOff) {
  gw_.On("GET", "/v1/charters", Answer{200, testing::CharterList({})});
  DueDegraded(kStateRegistered);
  ::testing::internal::CaptureStderr();
  // The probe succeeds, but the empty charter list leaves policy_fetched false, so the transition
  // is refused. The attempt was already scheduled as failed: 0 + 1 = 1, with the next probe at T0
  // + ProbeBackoff(2) = T0 + 30 s.
  EXPECT_FALSE(MaybeAutoRecover(*gate_, T0()));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[QUARN] conformance degraded: recovery refused (conformance: transition "
                     "degraded \xE2\x86\x92 registered refused; failed assertions: "
                     "policy_fetched); staying degraded\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(gate_->state.state, kStateDegraded);
  OutageTracker tr = ReadOutageTracker(dir_);
  EXPECT_EQ(tr.probeAttempts, 1);
  EXPECT_EQ(tr.nextProbeAt, "2026-03-01T12:00:30Z");
}

TEST_F(RecoveryTest, FailedReconciliationRefusesRecovery) {
  Charter();
  gw_.On("POST", "/v1/learning/receipts", Answer{503, ""});
  DueDegraded(kStateRegistered);
  std::string err;
  // Calling RecoverFromDegraded directly skips the probe schedule. The 503 on the first receipt
  // makes rec.error fail, and the move is refused with UnreconciledRefusal.
  Status st = RecoverFromDegraded(*gate_, gw_.Url(), "qk-recover",
                                  GatherEarnEvidence("qk-recover", gw_.Url()),
                                  output::BufferSink(&err), WallTime::max());
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("failed assertions: receipts_reconciled"), std::string::npos)
      << st.message();
  EXPECT_EQ(err,
            "[QUARN] conformance recovery: reconcile before recovery failed: gateway rejected "
            "receipt seq 1; 0 reconciled\n");
}

TEST_F(RecoveryTest, EarnEvidence) {
  // Learning mode earns posture without a charter; policy_fetched stays false.
  gw_.On("GET", "/v1/charters", Answer{200, testing::CharterList({})});
  env_.Set("QUARN_MODE", "learning");
  // In learning mode posture_verified holds without a charter, while policy_fetched reports the
  // empty list as false.
  TransitionEvidence ev = GatherEarnEvidence("qk-recover", gw_.Url());
  EXPECT_EQ(ev.reason, "enforcing earn assertions");
  EXPECT_EQ(ev.assertions, (std::map<std::string, bool>{{"native_gate_disabled", true},
                                                        {"gateway_reachable", true},
                                                        {"posture_verified", true},
                                                        {"policy_fetched", false},
                                                        {"reachability_probe_round_trip", true}}));
  // Unreachable: only the first two names.
  ev = GatherEarnEvidence("qk-recover", kDownURL);
  EXPECT_EQ(ev.assertions, (std::map<std::string, bool>{{"native_gate_disabled", true},
                                                        {"gateway_reachable", false}}));
  // Once the deadline has come nothing is asked.
  gw_.ClearRequests();
  // A deadline of now leaves TimeLeft at zero, so ProbeReachabilityOnly returns false without a
  // request, and no other request follows.
  ev = GatherEarnEvidence("qk-recover", gw_.Url(), env_.clock().Now());
  EXPECT_EQ(ev.assertions, (std::map<std::string, bool>{{"native_gate_disabled", true},
                                                        {"gateway_reachable", false}}));
  EXPECT_TRUE(gw_.Requests().empty());
}

TEST_F(RecoveryTest, ReachabilityIsStatus200Only) {
  gw_.On("GET", "/v1/orgs/me",
         std::vector<Answer>{Answer{200, "not json"}, Answer{204, ""}, Answer{401, ""}});
  // A 200 with a body that is not JSON still counts, since only the status is checked. 204 and 401
  // do not count. A refused connection and a URL that cannot be built fail before any status
  // exists.
  EXPECT_TRUE(ProbeReachabilityOnly(gw_.Url(), ""));
  EXPECT_FALSE(ProbeReachabilityOnly(gw_.Url(), ""));
  EXPECT_FALSE(ProbeReachabilityOnly(gw_.Url(), ""));
  EXPECT_FALSE(ProbeReachabilityOnly(kDownURL, "k"));
  EXPECT_FALSE(ProbeReachabilityOnly(":no-scheme", "k"));
  // The key header goes out even when empty.
  EXPECT_TRUE(gw_.Requests()[0].HasHeader("X-Quarn-Api-Key"));
  EXPECT_EQ(gw_.Requests()[0].Header("X-Quarn-Api-Key"), "");
}

TEST(GatewayRequestConstructibleTest, ParsesOnly) {
  EXPECT_TRUE(GatewayRequestConstructible("https://gateway.example"));
  // Only parsing is checked, so a URL with another scheme passes here, and its failure is later
  // counted as an outage.
  EXPECT_TRUE(GatewayRequestConstructible("ftp://nowhere.invalid"));  // leads nowhere: an outage
  EXPECT_FALSE(GatewayRequestConstructible(":no-scheme"));
  EXPECT_FALSE(GatewayRequestConstructible("http://[::1"));
}

TEST_F(OutageTest, HooksInstalledLooksOnlyAtPreToolUseEntries) {
  const std::string path = file::Join({env_.home(), ".claude", "settings.json"});
  EXPECT_FALSE(QuarnHooksInstalled(path));  // no file
  ASSERT_TRUE(file::MkdirAll(file::Join({env_.home(), ".claude"})).ok());
  const struct {
    const char* doc;
    bool want;
  } cases[] = {
      {kInstalledSettings, true},
      {R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"echo"},{"command":"env A=1 quarn-hook pre"}]}]}})",
       true},
      {R"({"hooks":{"PostToolUse":[{"hooks":[{"command":"quarn-hook post"}]}]}})", false},
      {R"({"hooks":{"PreToolUse":[[{"command":"quarn-hook pre"}]]}})", false},
      {R"({"hooks":{"PreToolUse":[{"hooks":{"command":"quarn-hook pre"}}]}})", false},
      {R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"quarn-hook test"}]}]}})", false},
      {R"({"hooks":[]})", false},
      {R"({"hooks":"x"})", false},
      {"null", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    StateEnv::Write(path, c.doc);
    EXPECT_EQ(QuarnHooksInstalled(path), c.want) << c.doc;
  }
}

}  // namespace
}  // namespace quarn::conformance
