/*
 * Decides one PreToolUse call in learning mode and returns its exit code. RunLearningPreWith
 * checks the agent id, decodes the input and, with an active gate, demands an API key. It then
 * evaluates the catastrophic floor, lets a protected path turn any non-deny result into a step-up,
 * and hands deny and escalate verdicts to FloorPath and all else to ObservePath. Both paths post a
 * receipt first when a key is set, and either may hand the decision to an active gate through
 * GateDegraded.
 */
#include "learning/learning_mode.h"

#include <utility>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/output.h"
#include "base/text.h"
#include "hook/escalation.h"
#include "hook/gate_hooks.h"
#include "hook/gateway.h"
#include "hook/identity.h"
#include "learning/gate_seam.h"
#include "learning/learning_receipt.h"
#include "policy/protected_paths.h"

namespace quarn::learning {

namespace {

using text::kDash;

// Never deleted, so the function outlives static destruction; its default forwards the request and
// response to hook::HandleEscalation.
LearningEscalateFn& EscalateSlot() {
  static LearningEscalateFn& fn = *new LearningEscalateFn(
      [](const hook::PreInput& req, const hook::EvaluateResponse& resp) -> int {
        hook::HandleEscalation(req, resp);
      });
  return fn;
}

std::string MissingKeyStepUpReason() {
  return "QUARN: missing API key for catastrophic-floor step-up. Failing closed. Re-run the "
         "QUARN installer from https://quarn.dev/install to restore the API key.";
}

// A catastrophic-floor deny or step-up, the receipt posted first when a key is set.
int FloorPath(const hook::PreInput& req, const std::string& apiKey, const std::string& gatewayURL,
              const std::string& agent, const std::string& profile,
              const policy::FloorDecision& floor) {
  // Set only after a receipt attempt, which needs a key; without a key the gate is not consulted
  // on this path.
  bool gateDecides = false;
  if (!apiKey.empty()) {
    const bool posted =
        PostLearningReceiptBestEffort(gatewayURL, apiKey, agent, req, profile, floor);
    // The gate hears the post's result either way, but only the step-up branch below uses its
    // answer, so a floor deny stands even when the gate fails closed.
    gateDecides = hook::GateActive() && GateReceiptOutcome(posted);
  }
  if (floor.verdict == "deny") {
    hook::OutputDeny("QUARN: denied by " + floor.ruleID + " (catastrophic floor, learning mode).");
    output::Err("[QUARN] quarn-hook deny (learning mode, catastrophic floor) rule=" + floor.ruleID +
                "\n");
    return 2;
  }
  // Only step-ups get here: a step-up cannot go to approval without a key, so it fails closed with
  // exit 2.
  if (apiKey.empty()) {
    hook::OutputDeny(MissingKeyStepUpReason());
    output::Err("[QUARN] quarn-hook learning: missing API key for floor step-up; fail-closed\n");
    return 2;
  }
  // A gate that failed closed decides the step-up as its degraded handling does.
  if (gateDecides) return GateDegraded(req);
  output::Err(
      "[QUARN] quarn-hook step-up (learning mode, catastrophic floor) rule=" + floor.ruleID + "\n");
  hook::EvaluateResponse resp;
  resp.verdict = "escalate";
  resp.ruleID = floor.ruleID;
  resp.denialReason = floor.reason;
  return LearningEscalate()(req, resp);
}

// Everything else: recorded with the decision at the configured profile, and allowed.
int ObservePath(const hook::PreInput& req, const std::string& apiKey, const std::string& gatewayURL,
                const std::string& agent, const std::string& profile, const std::string& origin) {
  // Unlike the floor, this evaluates the full Agent Policy at the configured profile; its verdict
  // is recorded and logged, but the call is allowed whatever it says.
  const policy::FloorDecision decision =
      policy::EvaluateAgentPolicy(req.toolName, req.toolInput, profile, origin);
  if (!apiKey.empty()) {
    const bool posted =
        PostLearningReceiptBestEffort(gatewayURL, apiKey, agent, req, profile, decision);
    if (hook::GateActive() && GateObserveOutcome(posted, req)) {
      return GateDegraded(req);
    }
  } else {
    // Reached only with no active gate, since RunLearningPreWith already denied a keyless call
    // when one is active.
    output::Err("[QUARN] quarn-hook learning: missing API key; observing without receipt\n");
  }
  output::Err("[QUARN] quarn-hook " + decision.verdict +
              " (learning mode) rule=" + decision.ruleID + "\n");
  return 0;
}

}  // namespace

const LearningEscalateFn& LearningEscalate() { return EscalateSlot(); }

void SetLearningEscalateForTesting(LearningEscalateFn fn) { EscalateSlot() = std::move(fn); }

std::string LearningSessionOrigin() {
  // Compared exactly, untrimmed and case-sensitive: " autonomous" or "Autonomous" fall through to
  // the trigger.
  if (env::Get("QUARN_SESSION_ORIGIN") == "autonomous") return "autonomous";
  std::string trigger(text::TrimSpace(env::Get("OPENCLAW_TRIGGER")));
  // E.g. trigger " manual " trims to "manual" and gives "interactive", while "User" or "cron" give
  // "autonomous".
  if (trigger.empty() || trigger == "user" || trigger == "manual" || trigger == "interactive") {
    return "interactive";
  }
  return "autonomous";
}

policy::FloorDecision ProtectedPathDecision(std::string_view profile) {
  policy::FloorDecision d;
  d.verdict = "escalate";
  d.ruleID = "protected_path_step_up";
  d.canonicalRiskID = "protected_path_access";
  d.reason = "user-designated protected path requires step-up";
  d.wouldStepUp = true;
  d.wouldDeny = false;
  d.policyProfile = std::string(profile);
  return d;
}

int RunLearningPre() {
  Result<std::string> input = file::ReadStdin();
  if (!input.ok()) {
    output::Err("[QUARN] quarn-hook learning: cannot read hook input (fail-open): " +
                input.error().message() + "\n");
    return 0;
  }
  return RunLearningPreWith(*input);
}

int RunLearningPreWith(std::string_view input) {
  const std::string agent = hook::AgentID();
  // Checked before the input is even decoded, so a generic agent id is denied whatever the call.
  if (hook::IsForbiddenGenericAgentID(agent)) {
    hook::OutputDeny("QUARN: invalid agent identity. Generic adapter-family agent identity " +
                     text::Quote(agent) +
                     " is not allowed for a learning/enforce install; set QUARN_AGENT_ID to this "
                     "agent instance name.");
    output::Err("[QUARN] quarn-hook learning invalid identity (fail-closed): " + agent + "\n");
    return 2;
  }

  Result<hook::PreInput> decoded = hook::DecodePreInput(input);
  if (!decoded.ok()) {
    output::Err("[QUARN] quarn-hook learning: unparseable hook input (fail-open)\n");
    return 0;
  }
  const hook::PreInput& req = *decoded;

  const std::string apiKey = env::Get("QUARN_API_KEY");
  // Runs before the floor, so with an active gate a keyless call is denied here even when the
  // floor would deny or step up anyway.
  if (apiKey.empty() && hook::GateActive()) {
    hook::OutputDeny("QUARN: no QUARN identity (API key) present in " + hook::GateStateName() +
                     " state (conformance gate active " + kDash + " failing closed)");
    return 2;
  }

  const std::string gatewayURL = hook::GatewayBaseURL();
  const std::string origin = LearningSessionOrigin();
  const std::string profile = policy::NormalizeAgentPolicyProfile(env::Get("QUARN_POLICY_PROFILE"));
  const std::vector<std::string> protectedPaths =
      policy::ParseProtectedPaths(env::Get("QUARN_PROTECTED_PATHS"));

  const std::string protectedDir =
      policy::MatchingProtectedPath(req.toolName, req.toolInput, req.cwd, protectedPaths);
  policy::FloorDecision floor =
      policy::EvaluateCatastrophicFloor(req.toolName, req.toolInput, origin);
  // A floor deny wins over a protected path; any other floor result, a step-up included, is
  // replaced by the fixed protected-path step-up, whose profile is always "low".
  if (floor.verdict != "deny" && !protectedDir.empty()) floor = ProtectedPathDecision("low");

  if (floor.verdict == "deny" || floor.verdict == "escalate") {
    return FloorPath(req, apiKey, gatewayURL, agent, profile, floor);
  }
  return ObservePath(req, apiKey, gatewayURL, agent, profile, origin);
}

}  // namespace quarn::learning
