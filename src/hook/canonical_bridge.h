// The bridge from the governed path to the policy core's canonical events:
// the process-wide session store, session-state writer and adapter, the
// pre-tool-call event of a call, and the debug record of a local decision.
#ifndef QUARN_HOOK_CANONICAL_BRIDGE_H_
#define QUARN_HOOK_CANONICAL_BRIDGE_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hook/verdict.h"

namespace quarn::policy {
struct ToolCallPre;  // the canonical pre-tool-call event
}  // namespace quarn::policy

namespace quarn::hook {

// The canonical event of one call; null when there is none.
using CanonicalEvent = std::shared_ptr<const policy::ToolCallPre>;

// The record of one local decision of the governed path. Verdicts are
// "allow", "deny" or "escalate"; empty optionals are written null.
struct InternalDecision {
  std::optional<std::string> rootVerdict;                      // root_verdict
  std::optional<std::string> leafVerdict;                      // leaf_verdict
  std::string winningResolution;                               // winning_resolution
  std::string winningSource;                                   // winning_source
  std::optional<std::vector<std::string>> rootMatchedRuleIDs;  // root_matched_rule_ids
  std::optional<std::vector<std::string>> leafMatchedRuleIDs;  // leaf_matched_rule_ids
  std::optional<std::string> standingApprovalRuleID;           // standing_approval_rule_id
  bool standingApprovalApplied = false;                        // standing_approval_applied
};

// The record as compact JSON, members in the order above.
std::string EncodeInternalDecision(const InternalDecision& d);

// Builds the store, writer and adapter once per process; later calls do nothing.
void InitCanonical(const std::string& apiKey, const std::string& gatewayURL);

// The call's pre-tool-call event; null before InitCanonical.
CanonicalEvent CanonicalPreHook(const PreInput& req);

// Records a local decision (and prints "[QUARN] decision: <record>" on
// standard error when QUARN_DEBUG is exactly "1"); none without an event.
// `leafVerdict` is empty on the governed path; no rule ids are written null.
std::optional<InternalDecision> CanonicalPostDecision(
    const CanonicalEvent& event, const std::string& rootVerdict,
    const std::optional<std::string>& leafVerdict, const std::string& effectiveVerdict,
    const std::string& source, const std::vector<std::string>& matchedRuleIDs);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_CANONICAL_BRIDGE_H_
