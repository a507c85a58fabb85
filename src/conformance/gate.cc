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

constexpr char kDash[] = "\xE2\x80\x94";  // —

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

std::string LearningPostureReason(const std::string& rule) {
  return std::string("QUARN: agent is in degraded state (learning posture) ") + kDash +
         " QUARN is unreachable, so catastrophic-floor and protected-path actions fail closed "
         "(rule " +
         rule +
         "). Break-glass (`sudo quarn disable/uninstall`) remains available and never requires "
         "QUARN.";
}

std::string DegradedReason(const std::string& state) {
  return "QUARN: agent is in " + state + " state " + kDash +
         " QUARN is not currently the live approval authority, so governed actions fail closed. "
         "Only the frozen recovery-safe allowlist (" +
         policy::RecoverySafeAllowlistVersion() +
         ") may proceed. Break-glass (`sudo quarn disable/uninstall`) remains available and never "
         "requires QUARN.";
}

int Deny(std::string_view reason) {
  hook::outputDeny(reason);
  return 2;
}

// A receipt of the governed path's own denies, built here rather than by the
// action-receipt helper because it carries the deny reason.
ConformanceReceipt GovernedReceipt(std::string_view kind, std::string_view reason,
                                   const hook::PreInput& req) {
  ConformanceReceipt r;
  r.Kind = std::string(kind);
  r.Reason = std::string(reason);
  r.Tool = req.ToolName;
  r.InputHash = hook::hashInput(req.ToolInput);
  r.Summary = hook::summarize(req.ToolName, req.ToolInput);
  r.AgentID = hook::agentID();
  r.SessionID = req.SessionID;
  return r;
}

std::unique_ptr<ConformanceGate>& LoadedGate() {
  static std::unique_ptr<ConformanceGate>& g = *new std::unique_ptr<ConformanceGate>;
  return g;
}

}  // namespace

void activateConformanceGate(ConformanceGate& g) {
  setActiveConformanceGate(&g);
  hook::GateHooks hooks;
  hooks.active = [] { return activeConformanceGate() != nullptr; };
  hooks.stateName = [] {
    ConformanceGate* a = activeConformanceGate();
    return a == nullptr ? std::string() : a->state.State;
  };
  hooks.deny = [](std::string_view reason) { conformance::conformanceDeny(reason); };
  hooks.noCharter = [](const hook::PreInput& req, const std::string& apiKey,
                       const std::string& gatewayURL) {
    return conformance::conformanceNoCharter(req, apiKey, gatewayURL);
  };
  hooks.localDeny = [](const hook::PreInput& req, std::string_view reason) {
    return conformance::conformanceLocalDeny(req, reason);
  };
  hooks.outage = [](const hook::PreInput& req) { return conformance::conformanceOutage(req); };
  hooks.gatewayOK = [] { conformance::conformanceGatewayOK(); };
  hook::setGateHooks(std::move(hooks));

  learning::LearningGateSeam seam;
  seam.receiptOutcome = [](bool posted) { conformance::conformanceLearningReceiptOutcome(posted); };
  seam.observeOutcome = [](bool posted, const hook::PreInput& req) {
    return conformance::conformanceLearningObserveOutcome(posted, req);
  };
  seam.degradedGate = [](const hook::PreInput& req) {
    ConformanceGate* a = activeConformanceGate();
    if (a == nullptr) {
      hook::conformanceDeny("degraded handling unavailable");
      return 2;
    }
    return degradedGate(*a, req);
  };
  learning::setLearningGateSeam(std::move(seam));
}

int runConformancePre(ConformanceGate& g) {
  activateConformanceGate(g);
  Result<std::string> input = file::ReadStdin();
  if (!input.ok()) return Deny(kReasonUnreadable);
  return runConformancePreWith(g, *input);
}

int runConformancePreWith(ConformanceGate& g, std::string_view input) {
  bool probed = false;  // at most one recovery attempt per call
  for (;;) {
    activateConformanceGate(g);
    Result<hook::PreInput> req = hook::decodePreInput(input);
    if (!req.ok()) return Deny(kReasonUnparseable);
    // The probe and the recovery's requests go out without the lock.
    if (g.state.State == kStateDegraded && !probed) {
      probed = true;
      if (maybeAutoRecover(g, GetClock().Now())) continue;
    }
    // Registered and enforcing hand the call on, reading only: no lock here;
    // the gate operations they call back take it themselves.
    if (g.state.State == kStateRegistered || g.state.State == kStateEnforcing) {
      if (hook::normalizeQuarnMode(env::Get("QUARN_MODE")) == "learning") {
        return learning::runLearningPreWith(input);
      }
      return hook::runGovernedPreWith(input);
    }
    GateSection section(g);  // the state as the other processes left it
    const std::string state = g.state.State;
    if (state == kStateDegraded && !probed) continue;
    if (state == kStateRegistered || state == kStateEnforcing) continue;
    if (state == kStateBootstrap) return bootstrapGate(g, *req);
    if (state == kStateDegraded || state == kStateBreakGlass) return degradedGate(g, *req);
    return Deny(UnknownStateReason(state));
  }
}

int bootstrapGate(ConformanceGate& g, const hook::PreInput& req) {
  GateSection section(g);
  std::optional<policy::RecoverySafeMatch> match =
      policy::MatchBootstrapAction(req.ToolName, req.ToolInput);
  if (match) {
    if (!appendActionReceipt(g, kKindBootstrapAllow, req, match).ok()) {
      return Deny(kReasonBootstrapNotReceipted);
    }
    output::Err("[QUARN] conformance bootstrap: " + req.ToolName + " permitted (" + match->EntryID +
                ", receipted)\n");
    return 0;
  }
  (void)appendActionReceipt(g, kKindBootstrapDeny, req, std::nullopt);
  return Deny(kReasonBootstrapDeny);
}

int degradedGate(ConformanceGate& g, const hook::PreInput& req) {
  GateSection section(g);
  std::optional<policy::RecoverySafeMatch> match =
      policy::MatchRecoverySafeAction(req.ToolName, req.ToolInput);
  if (match) {
    if (!appendActionReceipt(g, kKindDegradedAllowlistUse, req, match).ok()) {
      return Deny(kReasonAllowlistNotReceipted);
    }
    output::Err("[QUARN] conformance " + g.state.State + ": recovery-safe allowlist " +
                match->EntryID + " permitted (receipted)\n");
    return 0;
  }
  if (g.state.State == kStateDegraded && g.state.DegradedPosture == kPostureLearning) {
    policy::FloorDecision floor = policy::EvaluateCatastrophicFloor(
        req.ToolName, req.ToolInput, learning::learningSessionOrigin());
    std::string protectedDir = policy::MatchingProtectedPath(
        req.ToolInput, policy::ParseProtectedPaths(env::Get("QUARN_PROTECTED_PATHS")));
    if (floor.Verdict == "deny" || floor.Verdict == "escalate" || !protectedDir.empty()) {
      (void)appendActionReceipt(g, kKindDegradedDeny, req, std::nullopt);
      return Deny(LearningPostureReason(floor.RuleID));
    }
    if (!appendActionReceipt(g, kKindDegradedObserve, req, std::nullopt).ok()) {
      return Deny(kReasonObserveNotReceipted);
    }
    output::Err("[QUARN] conformance degraded (learning posture): " + req.ToolName +
                " observed (local receipt)\n");
    return 0;
  }
  (void)appendActionReceipt(g, kKindDegradedDeny, req, std::nullopt);
  return Deny(DegradedReason(g.state.State));
}

bool conformanceGateActive() { return activeConformanceGate() != nullptr; }

void conformanceDeny(std::string_view reason) {
  std::string line = "QUARN: ";
  line += reason;
  line += " (conformance gate active ";
  line += kDash;
  line += " failing closed)";
  hook::outputDeny(line);
}

void conformanceGatewayOK() {
  ConformanceGate* g = activeConformanceGate();
  if (g == nullptr) return;
  GateSection section(*g);
  if (section.ok()) resetOutageTracker(g->dir);
}

int conformanceNoCharter(const hook::PreInput& req, const std::string& apiKey,
                         const std::string& gatewayURL) {
  ConformanceGate* g = activeConformanceGate();
  if (g == nullptr) return 0;
  if (!gatewayRequestConstructible(gatewayURL))
    return conformance::conformanceLocalDeny(req, kCannotConstruct);
  if (!probeReachabilityOnly(gatewayURL, apiKey)) return conformance::conformanceOutage(req);
  {
    GateSection section(*g);
    if (section.ok()) resetOutageTracker(g->dir);
    Result<ConformanceReceipt> r =
        appendReceipt(*g, GovernedReceipt(kKindProvisioningDeny, kProvisioningReceiptReason, req));
    if (r.ok()) (void)g->persistState();
  }
  return Deny(kReasonProvisioning);
}

int conformanceLocalDeny(const hook::PreInput& req, std::string_view reason) {
  ConformanceGate* g = activeConformanceGate();
  if (g != nullptr) {
    GateSection section(*g);
    Result<ConformanceReceipt> r =
        appendReceipt(*g, GovernedReceipt(kKindGovernedDeny, reason, req));
    if (!r.ok()) {
      output::Err(
          "[QUARN] conformance: governed_deny receipt write failed: " + r.error().message() + "\n");
    } else if (Status st = g->persistState(); !st.ok()) {
      output::Err("[QUARN] conformance: state persist failed: " + st.message() + "\n");
    }
  }
  conformanceDeny(reason);
  return 2;
}

bool conformanceGateConfigured() {
  std::unique_ptr<ConformanceGate>& g = LoadedGate();
  if (!g) g = loadConformanceGate();
  return g != nullptr;
}

int runConfiguredConformancePre() {
  std::unique_ptr<ConformanceGate>& g = LoadedGate();
  if (!g) {
    conformanceDeny("conformance gate not loaded");
    return 2;
  }
  return runConformancePre(*g);
}

}  // namespace quarn::conformance
