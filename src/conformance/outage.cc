#include "conformance/outage.h"

#include <algorithm>

#include <optional>
#include <string>

#include "base/env.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/output.h"
#include "conformance/gate.h"
#include "conformance/journal.h"
#include "hook/charter.h"
#include "hook/gateway.h"
#include "hook/identity.h"
#include "hook/org_info.h"
#include "hook/settings.h"
#include "policy/gateway_request.h"

namespace quarn::conformance {

namespace {

constexpr std::chrono::seconds kFirstBackoff{15};
constexpr std::chrono::seconds kMaxBackoff{300};

std::string OutagePath(const std::string& dir) { return file::Join({dir, kOutageFile}); }

bool Tracked(const ConformanceGate& g) {
  return g.state.state == kStateRegistered || g.state.state == kStateEnforcing;
}

std::string Window() { return OutageDuration(kOutageWindow); }

// Counters come from a file anyone can edit: add with two's-complement
// wrap-around rather than overflow.
int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// "<n> <what> within 1m0s", or why the failures cannot be counted.
std::string FailuresCounted(const Result<int64_t>& n, std::string_view what) {
  if (!n.ok()) return "outage record unusable (" + n.error().message() + ")";
  return std::to_string(*n) + " " + std::string(what) + " within " + Window();
}

// A probe schedule that cannot be written keeps the gate degraded: each call
// says which file is in the way and why. False on failure.
bool ProbeScheduled(const Status& s) {
  if (s.ok()) return true;
  output::Err("[QUARN] conformance degraded: recovery blocked, the probe schedule cannot be written (" +
              s.message() + "); staying degraded\n");
  return false;
}

// Requests degraded after the threshold was reached, or when a failure could
// not be counted; a refusal is reported and the caller fails closed anyway.
void Degrade(ConformanceGate& g, const std::string& reason) {
  TransitionEvidence ev;
  ev.reason = reason;
  ev.assertions["quarn_unreachable"] = true;
  Status st = g.Transition(kStateDegraded, ev);
  if (!st.ok()) {
    output::Err("[QUARN] conformance: degrade transition failed (" + st.message() +
                ") \xE2\x80\x94 failing closed anyway\n");
  }
}

}  // namespace

std::string EncodeOutageTracker(const OutageTracker& tr) {
  json::Writer w;
  w.BeginObject();
  w.Key("version").String(kOutageVersion);
  w.Key("consecutive_failures").Int(tr.consecutiveFailures);
  if (!tr.firstFailureAt.empty()) w.Key("first_failure_at").String(tr.firstFailureAt);
  if (!tr.lastFailureAt.empty()) w.Key("last_failure_at").String(tr.lastFailureAt);
  w.Key("probe_attempts").Int(tr.probeAttempts);
  if (!tr.nextProbeAt.empty()) w.Key("next_probe_at").String(tr.nextProbeAt);
  w.EndObject();
  return w.Take();
}

OutageTracker ReadOutageTracker(const std::string& dir) {
  GateFileRead rd = ReadGateFile(OutagePath(dir), kOutageFileMaxBytes);
  if (rd.absent || !rd.error.ok()) return {};
  Result<json::Value> v = json::ParseWhole(rd.data);
  if (!v.ok()) return {};
  OutageTracker tr;
  std::string version;
  Status st = json::BindCheckObject(*v, "outageTracker");
  if (st.ok()) st = json::BindString(*v, "version", &version);
  if (st.ok()) st = json::BindInt64(*v, "consecutive_failures", &tr.consecutiveFailures);
  if (st.ok()) st = json::BindString(*v, "first_failure_at", &tr.firstFailureAt);
  if (st.ok()) st = json::BindString(*v, "last_failure_at", &tr.lastFailureAt);
  if (st.ok()) st = json::BindInt64(*v, "probe_attempts", &tr.probeAttempts);
  if (st.ok()) st = json::BindString(*v, "next_probe_at", &tr.nextProbeAt);
  if (!st.ok()) return {};
  return tr;
}

Status WriteOutageTracker(const std::string& dir, const OutageTracker& tr) {
  if (Status s = file::MkdirAll(dir); !s.ok()) return s;
  const std::string path = OutagePath(dir);
  const std::string data = EncodeOutageTracker(tr);
  Status s = file::WriteFileAtomic(path, data, file::Flush::kNo);
  if (s.ok() || !file::Exists(path) || file::RegularFileExists(path)) return s;
  // A rename replaces anything but a directory; what cannot be removed
  // either is what blocks the record.
  if (Status removed = file::Remove(path); !removed.ok()) return removed;
  return file::WriteFileAtomic(path, data, file::Flush::kNo);
}

Status ResetOutageTracker(const std::string& dir) {
  Status s = file::Remove(OutagePath(dir));
  if (!s.ok() && file::IsNotExist(s.error())) return Status::OK();
  return s;
}

Status OutageRecordBlocked(const std::string& dir) {
  const std::string path = OutagePath(dir);
  if (!file::NonEmptyDirectory(path)) return Status::OK();
  return Error(path + " is a directory that is not empty, so the probe schedule cannot be written");
}

std::chrono::seconds ProbeBackoff(int64_t n) {
  std::chrono::seconds d = kFirstBackoff;
  for (int64_t i = 2; i <= n; ++i) {
    d *= 2;
    if (d >= kMaxBackoff) return kMaxBackoff;
  }
  return d;
}

std::string OutageDuration(std::chrono::seconds d) { return timefmt::Duration(d); }

Result<int64_t> RecordGatewayFailure(const std::string& dir, WallTime now) {
  OutageTracker tr = ReadOutageTracker(dir);
  bool fresh = tr.consecutiveFailures <= 0;
  if (!fresh) {
    Result<WallTime> first = timefmt::ParseRFC3339(tr.firstFailureAt);
    // now - window cannot overflow where now - first could (a first failure
    // in year 1 reads as the clock's minimum).
    fresh = !first.ok() || now - kOutageWindow > *first;
  }
  if (fresh) {
    tr = OutageTracker{};
    tr.consecutiveFailures = 1;
    tr.firstFailureAt = timefmt::RFC3339(now);
  } else {
    tr.consecutiveFailures = WrappingAdd(tr.consecutiveFailures, 1);
  }
  tr.lastFailureAt = timefmt::RFC3339(now);
  if (Status s = WriteOutageTracker(dir, tr); !s.ok()) return s.error();
  return tr.consecutiveFailures;
}

Status ScheduleRecoveryProbe(const std::string& dir, WallTime now, int64_t attempts) {
  OutageTracker tr = ReadOutageTracker(dir);  // the failure members are kept
  tr.probeAttempts = attempts;
  tr.nextProbeAt = timefmt::RFC3339(now + ProbeBackoff(WrappingAdd(attempts, 1)));
  return WriteOutageTracker(dir, tr);
}

int ConformanceOutage(const hook::PreInput& req) {
  ConformanceGate* g = ActiveConformanceGate();
  if (g == nullptr) return 0;
  GateSection section(*g);
  if (section.ok() && Tracked(*g)) {
    Result<int64_t> n = RecordGatewayFailure(g->dir, GetClock().Now());
    if (!n.ok() || *n >= kOutageThreshold) {
      Degrade(*g, "gateway unreachable during governed evaluation: " +
                      FailuresCounted(n, "consecutive failures"));
    } else {
      output::Err("[QUARN] conformance: gateway failure " + std::to_string(*n) + "/" +
                  std::to_string(kOutageThreshold) + " within " + Window() +
                  " \xE2\x80\x94 action fails closed; state remains " + g->state.state +
                  " (no flap on a blip)\n");
    }
  }
  // After a transition whose write left unknown whether the journal holds
  // it, the degraded handling's own section reads the journal afresh.
  if (!g->journalHeadError.ok()) section.Release();
  return DegradedGate(*g, req);
}

bool GatewayRequestConstructible(const std::string& gatewayURL) {
  return http::URLParses(gatewayURL + "/v1/orgs/me");
}

// A gateway URL that does not parse leaves every call without a receipt the
// gateway could see, so under an active gate it counts like an unreachable
// gateway, and the call it happened on fails closed.
LearningReceiptOutcome ClassifyLearningReceiptOutcome(ConformanceGate& g, bool posted) {
  GateSection section(g);
  if (posted) {
    if (!section.ok()) return kLearningReceiptNotTracked;  // failed closed
    if (Status s = ResetOutageTracker(g); !s.ok()) {
      g.FailClosed(kGateFilesUnwritable, s);
      return kLearningReceiptNotTracked;
    }
    return kLearningReceiptPosted;
  }
  if (!section.ok() || !Tracked(g)) return kLearningReceiptNotTracked;
  const bool localFault = !GatewayRequestConstructible(hook::GatewayBaseURL());
  if (localFault) {
    output::Err(
        "[QUARN] conformance: learning receipt post failed on a LOCAL fault (cannot construct "
        "gateway request \xE2\x80\x94 check QUARN_GATEWAY_URL); counted as a gateway failure, "
        "failing closed\n");
  }
  Result<int64_t> n = RecordGatewayFailure(g.dir, GetClock().Now());
  if (!n.ok() || *n >= kOutageThreshold) {
    Degrade(g, "gateway unreachable during learning observation: " +
                   FailuresCounted(n, "consecutive receipt-post failures"));
    return kLearningReceiptDegraded;
  }
  output::Err("[QUARN] conformance: learning receipt post failure " + std::to_string(*n) + "/" +
              std::to_string(kOutageThreshold) + " within " + Window() +
              " \xE2\x80\x94 state remains " + g.state.state + "\n");
  return localFault ? kLearningReceiptLocalFault : kLearningReceiptBelowThreshold;
}

bool ConformanceLearningReceiptOutcome(bool posted) {
  ConformanceGate* g = ActiveConformanceGate();
  if (g == nullptr) return false;
  (void)ClassifyLearningReceiptOutcome(*g, posted);
  return g->Blocked();
}

bool ConformanceLearningObserveOutcome(bool posted, const hook::PreInput& req) {
  ConformanceGate* g = ActiveConformanceGate();
  if (g == nullptr) return false;
  GateSection section(*g);
  switch (ClassifyLearningReceiptOutcome(*g, posted)) {
    case kLearningReceiptPosted:
      return false;
    case kLearningReceiptBelowThreshold:
      break;
    case kLearningReceiptNotTracked:  // moved on by another process, or failed closed
    case kLearningReceiptLocalFault:
    case kLearningReceiptDegraded:
      return true;
  }
  Status st = AppendActionReceipt(*g, kKindLearningObserveUnrecorded, req, std::nullopt);
  if (!st.ok()) {
    output::Err("[QUARN] conformance: learning_observe_unrecorded journal write failed: " +
                st.message() + "\n");
    g->FailClosed(kGateFilesUnwritable, st);
    return true;
  }
  output::Err(
      "[QUARN] conformance: learning observation could not be posted (below outage "
      "threshold) \xE2\x80\x94 journaled to local chain; action proceeds (gov#1105)\n");
  return false;
}

bool MaybeAutoRecover(ConformanceGate& g, WallTime now) {
  int64_t attempts = 0;  // with this probe
  {
    GateSection section(g);
    if (!section.ok() || g.state.state != kStateDegraded) return false;
    // Recovering would replace a state file this process could not read.
    if (g.stateUnreadable) return false;
    OutageTracker tr = ReadOutageTracker(g.dir);
    Result<WallTime> next = timefmt::ParseRFC3339(tr.nextProbeAt);
    if (tr.nextProbeAt.empty() || !next.ok()) {
      (void)ProbeScheduled(ScheduleRecoveryProbe(g.dir, now, tr.probeAttempts));
      return false;
    }
    if (now < *next) return false;
    // The probe is due. It is scheduled as failed before the lock is let go
    // for the requests, so that the calls arriving meanwhile do not probe too.
    attempts = WrappingAdd(tr.probeAttempts, 1);
    if (!ProbeScheduled(ScheduleRecoveryProbe(g.dir, now, attempts))) return false;
  }

  const std::string apiKey = env::Get("QUARN_API_KEY");
  const std::string gatewayURL = hook::GatewayBaseURL();
  const WallTime deadline = GetClock().Now() + kRecoveryBudget;
  TransitionEvidence ev;
  if (!apiKey.empty()) ev = GatherEarnEvidence(apiKey, gatewayURL, deadline);
  if (!ev.assertions["gateway_reachable"]) {
    output::Err("[QUARN] conformance degraded: recovery probe failed (attempt " +
                std::to_string(attempts) + "); next probe in " +
                OutageDuration(ProbeBackoff(WrappingAdd(attempts, 1))) + "\n");
    return false;
  }
  Status st = RecoverFromDegraded(g, gatewayURL, apiKey, std::move(ev), output::Err, deadline);
  if (!st.ok()) {
    // A transition whose write failed in a way that left unknown whether the
    // journal holds it is known to the next read: the journal decides.
    if (!g.journalHeadError.ok() && RereadState(g) && g.state.state != kStateDegraded) {
      output::Err("[QUARN] conformance recovery: " + st.message() + "; the journal shows state " +
                  g.state.state + "\n");
      return true;
    }
    output::Err("[QUARN] conformance degraded: recovery refused (" + st.message() +
                "); staying degraded\n");
    return false;
  }
  return g.state.state != kStateDegraded;
}

namespace {

// Degraded → registered, the outage reset and, when the gate degraded from
// enforcing, registered → enforcing; their receipts left to the
// reconciliation that follows.
Status LeaveDegraded(ConformanceGate& g, const TransitionEvidence& ev,
                     const output::Sink& errOut) {
  const bool wasEnforcing = g.state.previousState == kStateEnforcing;
  TransitionEvidence toRegistered = ev;
  toRegistered.reason = "automatic recovery: outage cleared";
  Status st = g.Transition(kStateRegistered, toRegistered);
  if (!st.ok()) return st;
  (void)ResetOutageTracker(g);
  if (wasEnforcing) {
    TransitionEvidence toEnforcing = ev;
    toEnforcing.reason = "automatic recovery: re-earning enforcing after outage";
    Status est = g.Transition(kStateEnforcing, toEnforcing);
    // A write that left unknown whether the journal holds the move is
    // decided by the next read, which the message does not foretell.
    if (!est.ok() && !g.journalHeadError.ok()) {
      errOut("[QUARN] conformance recovery: " + est.message() + "\n");
    } else if (!est.ok()) {
      errOut("[QUARN] conformance recovery: enforcing not re-earned (" + est.message() +
             ") \xE2\x80\x94 staying registered\n");
    }
  }
  return Status::OK();
}

}  // namespace

Error UnreconciledRefusal() {
  return TransitionRefused(kStateDegraded, kStateRegistered, {"receipts_reconciled"});
}

Status RecoverFromDegraded(ConformanceGate& g, const std::string& gatewayURL,
                           const std::string& apiKey, TransitionEvidence ev,
                           const output::Sink& errOut, WallTime deadline) {
  ReconcileTurn turn(g);
  bool reconciled = false;
  if (turn.busy()) {
    errOut("[QUARN] conformance recovery: " + turn.status().message() + "; reporting left to it\n");
  } else {
    ReconcileResult rec = ReconcileConformanceReceipts(g, turn, gatewayURL, apiKey, deadline);
    if (rec.skipped > 0) {
      errOut("[QUARN] conformance recovery: " + SkippedLinesNote(rec) + "\n");
    }
    if (!rec.error.ok()) {
      errOut("[QUARN] conformance recovery: reconcile before recovery failed: " +
             rec.error.message() + "\n");
      return UnreconciledRefusal();
    }
    errOut("[QUARN] conformance recovery: " + std::to_string(rec.reported) +
           " receipt(s) reconciled" +
           (rec.unfinished ? "; the rest left to later calls (time budget spent)" : "") + "\n");
    reconciled = !rec.unfinished;
  }
  ev.assertions["receipts_reconciled"] = reconciled;
  {
    GateSection section(g);
    if (!section.ok()) return section.status();
    // Another process may have recovered the gate while this one asked.
    if (g.state.state != kStateDegraded) return Status::OK();
    g.deferReports = true;
    Status st = LeaveDegraded(g, ev, errOut);
    g.deferReports = false;
    if (!st.ok()) return st;
  }
  // The transitions' receipts, after the backlog and in order, within the
  // same bound; what is left is reported by the calls that follow.
  if (turn.held()) (void)ReconcileConformanceReceipts(g, turn, gatewayURL, apiKey, deadline);
  return Status::OK();
}

bool ProbeReachabilityOnly(const std::string& gatewayURL, const std::string& apiKey,
                           WallTime deadline) {
  const std::chrono::milliseconds timeout = TimeLeft(deadline, kProbeTimeout);
  if (timeout.count() == 0) return false;
  http::Request req = policy::NewGatewayRequest(gatewayURL, apiKey, "GET", "/v1/orgs/me", timeout);
  hook::SetObservabilityHeaders(&req, "");
  http::Response resp = http::Send(req);
  return resp.failure != http::Failure::kBuild && resp.failure != http::Failure::kSend &&
         resp.status == 200;
}

TransitionEvidence GatherEarnEvidence(const std::string& apiKey, const std::string& gatewayURL,
                                      WallTime deadline) {
  TransitionEvidence ev;
  ev.reason = "enforcing earn assertions";
  ev.assertions["native_gate_disabled"] =
      QuarnHooksInstalled(file::Join({file::HomeDir(), ".claude", "settings.json"}));
  const bool reachable = ProbeReachabilityOnly(gatewayURL, apiKey, deadline);
  ev.assertions["gateway_reachable"] = reachable;
  if (reachable) {
    hook::OrgInfo org =
        hook::FetchOrgInfo(apiKey, gatewayURL, TimeLeft(deadline, hook::kOrgLookupTimeout));
    const bool fetched = hook::FetchActiveCharter(apiKey, gatewayURL, org.orgID,
                                                  TimeLeft(deadline, hook::kCharterFetchTimeout))
                             .has_value();
    ev.assertions["posture_verified"] =
        fetched || hook::NormalizeQuarnMode(env::Get("QUARN_MODE")) == "learning";
    ev.assertions["policy_fetched"] = fetched;
    ev.assertions["reachability_probe_round_trip"] = true;
  }
  return ev;
}

bool QuarnHooksInstalled(const std::string& settingsPath) {
  Result<hook::Settings> s = hook::ReadSettings(settingsPath);
  if (!s.ok() || !s->existed) return false;
  const json::Value* hooks = s->doc.FindExact("hooks");
  if (hooks == nullptr || !hooks->IsObject()) return false;
  for (const json::Value& group : hook::HookGroups(hooks->FindExact("PreToolUse"))) {
    if (!group.IsObject()) continue;
    for (const json::Value& entry : hook::HookGroups(group.FindExact("hooks"))) {
      if (hook::IsQuarnCommandHook(entry)) return true;
    }
  }
  return false;
}

}  // namespace quarn::conformance
