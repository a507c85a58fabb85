/*
 * Decides each PreToolUse call from the conformance gate's state, and supplies the callbacks that
 * the governed ladder and learning mode use while a gate is active. RunConformancePreWith
 * activates the gate and parses the input. Registered and enforcing calls are then handed on
 * without the lock. Otherwise it takes the gate's section to read the state other processes left,
 * and sends bootstrap calls to BootstrapGate and degraded or break_glass calls to DegradedGate.
 * The registered callbacks look up ActiveConformanceGate when they run, so they act on whichever
 * gate was activated last. Allows need a written receipt; denies stand even when their receipt
 * fails.
 */
#include "conformance/gate.h"

#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/env.h"
#include "base/file.h"
#include "base/output.h"
#include "base/text.h"
#include "conformance/journal.h"
#include "conformance/outage.h"
#include "hook/gate_hooks.h"
#include "hook/identity.h"
#include "hook/ladder.h"
#include "hook/summary.h"
#include "learning/gate_seam.h"
#include "learning/learning_mode.h"
#include "policy/agent_policy_floor.h"
#include "policy/protected_paths.h"
#include "policy/recovery_safe_allowlist.h"

namespace quarn::conformance {

namespace {

using text::kDash;

const char kReasonUnreadable[] =
    "QUARN: conformance gate active but hook input unreadable \xE2\x80\x94 failing closed.";
const char kReasonUnparseable[] =
    "QUARN: conformance gate active but tool call unparseable \xE2\x80\x94 failing closed.";
const char kReasonBootstrapNotReceipted[] =
    "QUARN: bootstrap action could not be receipted locally \xE2\x80\x94 failing closed "
    "(ADR-0011 amendment 5).";
const char kReasonBootstrapDeny[] =
    "QUARN: this agent is in bootstrap state \xE2\x80\x94 governed tools are blocked until "
    "registration completes. Only registration/identity/reachability/policy-fetch actions are "
    "allowed (run `quarn-hook conformance advance` after setup).";
const char kReasonAllowlistNotReceipted[] =
    "QUARN: recovery-safe action could not be receipted locally \xE2\x80\x94 failing closed "
    "(ADR-0011 amendment 5).";
const char kReasonObserveNotReceipted[] =
    "QUARN: degraded observe action could not be receipted locally \xE2\x80\x94 failing closed "
    "(ADR-0011 amendment 5).";
const char kReasonProvisioning[] =
    "QUARN: no applicable policy for this agent \xE2\x80\x94 provisioning error, failing closed. "
    "QUARN is reachable, so this is not an outage: fix provisioning (org/bootstrap charter) or "
    "re-run `quarn-hook conformance advance` once policy exists.";
const char kProvisioningReceiptReason[] =
    "no applicable policy for registered agent (provisioning error, not outage \xE2\x80\x94 "
    "gateway reachable)";
const char kCannotConstruct[] =
    "cannot construct governance request \xE2\x80\x94 check QUARN_GATEWAY_URL";

std::string UnknownStateReason(const std::string& state) {
  return "QUARN: conformance state " + text::Quote(state) + " unknown " + kDash +
         " failing closed.";
}

// The floor's rule ID is spliced in as given; DegradedGate passes it even when only a protected
// path caused the deny.
std::string LearningPostureReason(const std::string& rule) {
  return std::string("QUARN: agent is in degraded state (learning posture) ") + kDash +
         " QUARN is unreachable, so catastrophic-floor and protected-path actions fail closed "
         "(rule " +
         rule +
         "). Break-glass (`sudo quarn disable/uninstall`) remains available and never requires "
         "QUARN.";
}

// Names the allowlist version, so the line shows which frozen list was in force; used for the
// enforce posture and for break_glass.
std::string DegradedReason(const std::string& state) {
  return "QUARN: agent is in " + state + " state " + kDash +
         " QUARN is not currently the live approval authority, so governed actions fail closed. "
         "Only the frozen recovery-safe allowlist (" +
         policy::RecoverySafeAllowlistVersion() +
         ") may proceed. Break-glass (`sudo quarn disable/uninstall`) remains available and never "
         "requires QUARN.";
}

// Each block this file decides itself exits with 2 and each allow with 0; the reason goes out
// through the hook's deny output unchanged.
int Deny(std::string_view reason) {
  hook::OutputDeny(reason);
  return 2;
}

// A receipt of the governed path's own denies: an action receipt that
// carries the deny reason.
ConformanceReceipt GovernedReceipt(std::string_view kind, std::string_view reason,
                                   const hook::PreInput& req) {
  // The action receipt takes its fields from the request (the tests see the session ID and a
  // sha256: input hash); only the reason text is added.
  ConformanceReceipt r = ActionReceipt(kind, req);
  r.reason = std::string(reason);
  return r;
}

std::unique_ptr<ConformanceGate>& LoadedGate() {
  // The holder is allocated once and never freed, so the loaded gate and this reference stay valid
  // even while other static objects are destroyed at exit.
  static std::unique_ptr<ConformanceGate>& g = *new std::unique_ptr<ConformanceGate>;
  return g;
}

}  // namespace

// Runs on every pass of the dispatch loop, each time installing fresh hooks and seam. No lambda
// captures `g`: each resolves the active gate when called, so clearing or replacing the active
// gate changes what they act on.
void ActivateConformanceGate(ConformanceGate& g) {
  SetActiveConformanceGate(&g);
  hook::GateHooks hooks;
  hooks.active = [] { return ActiveConformanceGate() != nullptr; };
  hooks.stateName = [] {
    ConformanceGate* a = ActiveConformanceGate();
    return a == nullptr ? std::string() : a->state.state;
  };
  hooks.deny = [](std::string_view reason) { ConformanceDeny(reason); };
  hooks.noCharter = [](const hook::PreInput& req, const std::string& apiKey,
                       const std::string& gatewayURL) {
    return ConformanceNoCharter(req, apiKey, gatewayURL);
  };
  hooks.localDeny = [](const hook::PreInput& req, std::string_view reason) {
    return ConformanceLocalDeny(req, reason);
  };
  hooks.outage = [](const hook::PreInput& req) { return ConformanceOutage(req); };
  hooks.gatewayOK = [](const hook::PreInput& req) { return ConformanceGatewayOK(req); };
  hook::SetGateHooks(std::move(hooks));

  learning::LearningGateSeam seam;
  seam.receiptOutcome = [](bool posted) { return ConformanceLearningReceiptOutcome(posted); };
  seam.observeOutcome = [](bool posted, const hook::PreInput& req) {
    return ConformanceLearningObserveOutcome(posted, req);
  };
  // If the active gate was cleared after activation, the degraded path still blocks, by GateDeny
  // and 2, rather than allowing.
  seam.degradedGate = [](const hook::PreInput& req) {
    ConformanceGate* a = ActiveConformanceGate();
    if (a == nullptr) {
      hook::GateDeny("degraded handling unavailable");
      return 2;
    }
    return DegradedGate(*a, req);
  };
  learning::SetLearningGateSeam(std::move(seam));
}

int RunConformancePre(ConformanceGate& g) {
  // Activation precedes the read, so even unreadable input is denied with the gate already
  // registered.
  ActivateConformanceGate(g);
  Result<std::string> input = file::ReadStdin();
  if (!input.ok()) return Deny(kReasonUnreadable);
  return RunConformancePreWith(g, *input);
}

int RunConformancePreWith(ConformanceGate& g, std::string_view input) {
  bool probed = false;  // at most one recovery attempt per call
  // The loop decides again when a recovery changes the state, or when the state read under the
  // lock differs from the one seen without it; `probed` allows one probe, so a gate still degraded
  // on the second pass falls to DegradedGate.
  for (;;) {
    ActivateConformanceGate(g);
    // Parsing comes before any state check: malformed input is denied without a receipt in every
    // state, an unknown one included.
    Result<hook::PreInput> req = hook::DecodePreInput(input);
    if (!req.ok()) return Deny(kReasonUnparseable);
    // The probe and the recovery's requests go out without the lock.
    if (g.state.state == kStateDegraded && !probed) {
      probed = true;
      // A successful recovery restarts the loop, so the call is decided by the state the recovery
      // left.
      if (MaybeAutoRecover(g, GetClock().Now())) continue;
    }
    // Registered and enforcing hand the call on, reading only: no lock here;
    // the gate operations they call back take it themselves. What an earlier
    // call left unreported goes first, within the bound a recovery has (and
    // not after one: a call makes one or the other).
    if (g.state.state == kStateRegistered || g.state.state == kStateEnforcing) {
      if (!probed) ReportBacklog(g, GetClock().Now() + kRecoveryBudget);
      // Only a mode that normalizes to exactly "learning" picks learning mode; any other
      // QUARN_MODE goes to the governed ladder.
      if (hook::NormalizeQuarnMode(env::Get("QUARN_MODE")) == "learning") {
        return learning::RunLearningPreWith(input);
      }
      return hook::RunGovernedPreWith(input);
    }
    GateSection section(g);  // the state as the other processes left it
    const std::string state = g.state.state;
    // Another process moved the gate to degraded after the unlocked check. `continue` ends the
    // loop body and with it the section, so the next pass probes without the lock.
    if (state == kStateDegraded && !probed) continue;
    // Another process advanced the gate: the next pass takes the unlocked hand-off.
    if (state == kStateRegistered || state == kStateEnforcing) continue;
    if (state == kStateBootstrap) return BootstrapGate(g, *req);
    // A degraded state reaches this line only after its one probe, with `probed` already true.
    if (state == kStateDegraded || state == kStateBreakGlass) return DegradedGate(g, *req);
    // State names match exactly; anything else, an empty name included, is denied without a
    // receipt.
    return Deny(UnknownStateReason(state));
  }
}

// A matched bootstrap or break-glass action is permitted only once its receipt is written, and a
// failed write turns it into a deny. The deny path writes a bootstrap_deny receipt but denies even
// if that write fails.
int BootstrapGate(ConformanceGate& g, const hook::PreInput& req) {
  GateSection section(g);
  std::optional<policy::RecoverySafeMatch> match =
      policy::MatchBootstrapAction(req.toolName, req.toolInput);
  if (match) {
    if (!AppendActionReceipt(g, kKindBootstrapAllow, req, match).ok()) {
      return Deny(kReasonBootstrapNotReceipted);
    }
    output::Err("[QUARN] conformance bootstrap: " + req.toolName + " permitted (" + match->entryID +
                ", receipted)\n");
    return 0;
  }
  (void)AppendActionReceipt(g, kKindBootstrapDeny, req, std::nullopt);
  return Deny(kReasonBootstrapDeny);
}

int DegradedGate(ConformanceGate& g, const hook::PreInput& req) {
  GateSection section(g);
  // The allowlist never admits a call that touches a protected path.
  const std::string protectedDir =
      policy::MatchingProtectedPath(req.toolName, req.toolInput, req.cwd,
                                    policy::ParseProtectedPaths(env::Get("QUARN_PROTECTED_PATHS")));
  std::optional<policy::RecoverySafeMatch> match;
  // With a protected path matched, `match` stays empty and the call falls through to the posture
  // checks below.
  if (protectedDir.empty()) match = policy::MatchRecoverySafeAction(req.toolName, req.toolInput);
  if (match) {
    if (!AppendActionReceipt(g, kKindDegradedAllowlistUse, req, match).ok()) {
      return Deny(kReasonAllowlistNotReceipted);
    }
    output::Err("[QUARN] conformance " + g.state.state + ": recovery-safe allowlist " +
                match->entryID + " permitted (receipted)\n");
    return 0;
  }
  // The learning posture applies only in degraded. break_glass, and degraded with any other
  // posture or with none, take the enforce deny at the end.
  if (g.state.state == kStateDegraded && g.state.degradedPosture == kPostureLearning) {
    policy::FloorDecision floor = policy::EvaluateCatastrophicFloor(
        req.toolName, req.toolInput, learning::LearningSessionOrigin());
    // Deny and escalate both block, and a protected path blocks even when the floor's verdict
    // allows; the rule ID is then whatever the floor returned.
    if (floor.verdict == "deny" || floor.verdict == "escalate" || !protectedDir.empty()) {
      (void)AppendActionReceipt(g, kKindDegradedDeny, req, std::nullopt);
      return Deny(LearningPostureReason(floor.ruleID));
    }
    // An observed call proceeds only when its receipt is written; an observation that cannot be
    // recorded is refused.
    if (!AppendActionReceipt(g, kKindDegradedObserve, req, std::nullopt).ok()) {
      return Deny(kReasonObserveNotReceipted);
    }
    output::Err("[QUARN] conformance degraded (learning posture): " + req.toolName +
                " observed (local receipt)\n");
    return 0;
  }
  (void)AppendActionReceipt(g, kKindDegradedDeny, req, std::nullopt);
  return Deny(DegradedReason(g.state.state));
}

bool ConformanceGateActive() { return ActiveConformanceGate() != nullptr; }

// Unlike Deny, this wraps the reason in the gate's prefix and suffix and returns nothing; callers
// choose the exit code.
void ConformanceDeny(std::string_view reason) {
  std::string line = "QUARN: ";
  line += reason;
  line += " (conformance gate active ";
  line += kDash;
  line += " failing closed)";
  hook::OutputDeny(line);
}

// Called when the gateway answered: any outage count is cleared under the lock, and a failed reset
// marks the gate failed closed. A Blocked gate then sends the call to DegradedGate; without an
// active gate, or when not blocked, nullopt leaves the decision to the caller.
std::optional<int> ConformanceGatewayOK(const hook::PreInput& req) {
  ConformanceGate* g = ActiveConformanceGate();
  if (g == nullptr) return std::nullopt;
  {
    GateSection section(*g);
    if (section.ok()) {
      if (Status s = ResetOutageTracker(*g); !s.ok()) g->FailClosed(kGateFilesUnwritable, s);
    }
  }
  if (!g->Blocked()) return std::nullopt;
  return DegradedGate(*g, req);
}

// Sorts a missing charter into three cases. A URL that cannot form a request is a local fault
// (governed_deny), and an unreachable gateway is an outage that ConformanceOutage counts and
// decides. A reachable gateway means a provisioning error; only that case resets the outage
// record, because the probe just succeeded.
int ConformanceNoCharter(const hook::PreInput& req, const std::string& apiKey,
                         const std::string& gatewayURL) {
  ConformanceGate* g = ActiveConformanceGate();
  if (g == nullptr) return 0;
  if (!GatewayRequestConstructible(gatewayURL)) return ConformanceLocalDeny(req, kCannotConstruct);
  if (!ProbeReachabilityOnly(gatewayURL, apiKey)) return ConformanceOutage(req);
  {
    GateSection section(*g);
    if (section.ok()) (void)ResetOutageTracker(*g);
    Result<ConformanceReceipt> r =
        AppendReceipt(*g, GovernedReceipt(kKindProvisioningDeny, kProvisioningReceiptReason, req));
    // The state file's chain head is updated, unflushed, only when the append succeeded; the deny
    // below stands either way.
    if (r.ok()) g->PersistAfterAppend(file::Flush::kNo);
  }
  return Deny(kReasonProvisioning);
}

// Always 2. Without an active gate no receipt is attempted, and a receipt write that fails is
// reported on standard error without changing the deny.
int ConformanceLocalDeny(const hook::PreInput& req, std::string_view reason) {
  ConformanceGate* g = ActiveConformanceGate();
  if (g != nullptr) {
    GateSection section(*g);
    Result<ConformanceReceipt> r =
        AppendReceipt(*g, GovernedReceipt(kKindGovernedDeny, reason, req));
    if (!r.ok()) {
      output::Err(
          "[QUARN] conformance: governed_deny receipt write failed: " + r.error().message() + "\n");
    } else {
      g->PersistAfterAppend(file::Flush::kNo);
    }
  }
  ConformanceDeny(reason);
  return 2;
}

// A failed load leaves the holder empty, so the next call tries LoadConformanceGate again; once
// loaded, the same gate is kept for the process.
bool ConformanceGateConfigured() {
  std::unique_ptr<ConformanceGate>& g = LoadedGate();
  if (!g) g = LoadConformanceGate();
  return g != nullptr;
}

// Expects ConformanceGateConfigured to have run earlier in the process; otherwise nothing is
// loaded and the call is denied with 2.
int RunConfiguredConformancePre() {
  std::unique_ptr<ConformanceGate>& g = LoadedGate();
  if (!g) {
    ConformanceDeny("conformance gate not loaded");
    return 2;
  }
  return RunConformancePre(*g);
}

}  // namespace quarn::conformance
