// Outage tracking for the conformance gate: the per-user outage record
// (outage.json in the conformance state directory) counts gateway failures in
// a one-minute window and moves the gate to degraded on the third; once
// degraded, PreToolUse calls probe the gateway on a backed-off schedule and
// recover the gate when it answers. Also the evidence for the earned edges.
// A record that cannot be read or parsed reads as the zero record and is
// replaced by the next write; a failure that cannot be written down degrades
// the gate at once (fail closed), so that no damage to the record keeps the
// count from reaching the threshold.
#ifndef QUARN_CONFORMANCE_OUTAGE_H_
#define QUARN_CONFORMANCE_OUTAGE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/output.h"
#include "base/result.h"
#include "conformance/state.h"
#include "hook/verdict.h"

namespace quarn::conformance {

inline constexpr char kOutageVersion[] = "conformance-outage-v1";
inline constexpr char kOutageFile[] = "outage.json";
// The record is read only when it holds at most this many bytes.
inline constexpr size_t kOutageFileMaxBytes = 64 * 1024;
// Failures within the window that move the gate to degraded.
inline constexpr int kOutageThreshold = 3;
// The window, measured from the window's first failure.
inline constexpr std::chrono::seconds kOutageWindow{60};
// Time-out of the reachability probe.
inline constexpr std::chrono::seconds kProbeTimeout{5};
// The bound of the recovery a hook call makes once its probe is due: the
// probe, the rest of the evidence (the organisation lookup and the charter
// fetch) and the reports of the backlog and of the recovery's own
// transitions all go out within it, each request given at most the time left
// (its own time-out otherwise); the same bound holds a healthy call's
// reporting of what is left (ReportBacklog). Well under a gating time-out.
inline constexpr std::chrono::seconds kRecoveryBudget{3};

struct OutageTracker {
  int64_t consecutiveFailures = 0;  // consecutive_failures
  std::string firstFailureAt;       // first_failure_at (omitted when empty)
  std::string lastFailureAt;        // last_failure_at (omitted when empty)
  int64_t probeAttempts = 0;        // probe_attempts
  std::string nextProbeAt;          // next_probe_at (omitted when empty)
};

// The compact serialisation, version first.
std::string EncodeOutageTracker(const OutageTracker& tr);

// The record in `dir`; the zero record when missing, unreadable or unparsable.
OutageTracker ReadOutageTracker(const std::string& dir);
// Creates `dir` and replaces the record atomically (0600, not flushed). An
// entry in its way that a rename cannot replace (an empty directory) is
// removed first; when that fails, its removal's error is returned.
Status WriteOutageTracker(const std::string& dir, const OutageTracker& tr);
// Deletes the record; a missing one is no error.
Status ResetOutageTracker(const std::string& dir);
// Why the record cannot be written, found without writing: a directory that
// is not empty stands at its path (a rename replaces any other entry, and an
// empty directory is removed first). OK otherwise.
Status OutageRecordBlocked(const std::string& dir);

// Delay before the n-th recovery probe (n from 1): 15 s doubling to 300 s.
std::chrono::seconds ProbeBackoff(int64_t n);
// How durations appear in messages: "15s", "1m0s", "5m0s".
std::string OutageDuration(std::chrono::seconds d);

// Counts one failure at `now`; returns the count of the current window, or
// the error of a record that could not be written (the failure is not counted).
Result<int64_t> RecordGatewayFailure(const std::string& dir, WallTime now);
// Records `attempts` and the next probe time now + ProbeBackoff(attempts + 1).
Status ScheduleRecoveryProbe(const std::string& dir, WallTime now, int64_t attempts);

// The same operations on a gate's directory; writers hold a GateSection.
inline OutageTracker ReadOutageTracker(const ConformanceGate& g) {
  return ReadOutageTracker(g.dir);
}
inline Status ResetOutageTracker(const ConformanceGate& g) { return ResetOutageTracker(g.dir); }

// The governed path's hand-over when the gateway evaluation fails while the
// gate is active: counts the failure in registered or enforcing (degrading on
// the threshold) and returns the degraded handling's exit code. 0 without an
// active gate. Each of the gate operations below that writes runs in a
// GateSection and makes no request inside it.
int ConformanceOutage(const hook::PreInput& req);

// Whether a GET of gatewayURL + "/v1/orgs/me" can be built (the URL parses).
bool GatewayRequestConstructible(const std::string& gatewayURL);

enum LearningReceiptOutcome {
  kLearningReceiptPosted = 0,          // posted; the outage record was reset
  kLearningReceiptNotTracked = 1,      // gate neither registered nor enforcing
  kLearningReceiptLocalFault = 2,      // the gateway request cannot be built; counted, fails closed
  kLearningReceiptBelowThreshold = 3,  // a failure was counted, below the threshold
  kLearningReceiptDegraded = 4,        // threshold reached, degraded requested
};

LearningReceiptOutcome ClassifyLearningReceiptOutcome(ConformanceGate& g, bool posted);
// Learning mode after posting the receipt of a floor deny or step-up. True:
// the gate failed closed (its lock or its files), and its degraded handling
// must decide the call; what the outcome was otherwise changes nothing.
bool ConformanceLearningReceiptOutcome(bool posted);
// Learning mode after posting the receipt of an observed call. True: the
// gate's degraded handling must decide the call (the gate has just degraded,
// its gateway URL does not parse, another process has moved it out of
// registered and enforcing meanwhile, or it failed closed).
bool ConformanceLearningObserveOutcome(bool posted, const hook::PreInput& req);

// In degraded: probes when due and recovers within kRecoveryBudget. True
// when the gate has left degraded and the call must be dispatched again. A
// due probe is first scheduled as if it failed, under the lock; the requests
// go out without it. A schedule that cannot be written blocks recovery (no
// probe), and each call says which file and why. A gate whose state file
// could not be read never recovers by itself.
bool MaybeAutoRecover(ConformanceGate& g, WallTime now);
// With evidence `ev` that the gateway is reachable, and the reconcile turn:
// reconciliation by `deadline` (without the lock), then, under it and only if
// the gate is still degraded: degraded → registered, outage reset and, when
// the gate degraded from enforcing, registered → enforcing; then the
// reconciliation that reports those transitions in order, by the same
// deadline. receipts_reconciled records whether every receipt before the
// move was sent: what the deadline left, or another process holding the turn
// is reporting, later calls report. A reconciliation that failed (the
// gateway refused a receipt or gave no answer, the journal could not be
// read) refuses the move (UnreconciledRefusal).
Status RecoverFromDegraded(ConformanceGate& g, const std::string& gatewayURL,
                           const std::string& apiKey, TransitionEvidence ev,
                           const output::Sink& errOut, WallTime deadline);
// "conformance: transition degraded → registered refused; failed
// assertions: receipts_reconciled": leaving degraded after a reconciliation
// that failed.
Error UnreconciledRefusal();

// GET /v1/orgs/me with a 5 s time-out, or the time left until `deadline`
// when less (none: no request); reachable exactly on status 200.
bool ProbeReachabilityOnly(const std::string& gatewayURL, const std::string& apiKey,
                           WallTime deadline = WallTime::max());
// native_gate_disabled, gateway_reachable and, when reachable, posture_verified,
// policy_fetched and reachability_probe_round_trip; every request by
// `deadline` (each within its own time-out).
TransitionEvidence GatherEarnEvidence(const std::string& apiKey, const std::string& gatewayURL,
                                      WallTime deadline = WallTime::max());
// Whether this program's entry is among the PreToolUse hooks of the settings file.
bool QuarnHooksInstalled(const std::string& settingsPath);

}  // namespace quarn::conformance

#endif  // QUARN_CONFORMANCE_OUTAGE_H_
