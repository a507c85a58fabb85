#include "policy/agent_policy_floor.h"

namespace quarn::policy {

std::string_view agentPolicyRulesJSON() { return "[]"; }

Result<std::vector<compiledAgentPolicyRule>> compileAgentPolicyRules(std::string_view) {
  return std::vector<compiledAgentPolicyRule>{};
}

Result<const std::vector<compiledAgentPolicyRule>*> AgentPolicyCatalogOnce::Load() {
  std::call_once(once_, [this] {
    ++loads_;
    auto r = compileAgentPolicyRules(document_);
    if (r.ok()) rules_ = std::move(r.value());
    else err_ = r.error();
  });
  if (err_) return *err_;
  return &*rules_;
}

Result<const std::vector<compiledAgentPolicyRule>*> loadAgentPolicyRules() {
  static AgentPolicyCatalogOnce* once = new AgentPolicyCatalogOnce(agentPolicyRulesJSON());
  return once->Load();
}

std::string NormalizeAgentPolicyProfile(std::string_view) { return "medium"; }
std::string AgentPolicyCatalogHash() { return ""; }
std::string agentPolicyEvidence(std::string_view, std::string_view) { return ""; }
bool matchesCatastrophicRmFloor(std::string_view) { return false; }

FloorDecision evaluateAgentPolicyWith(AgentPolicyCatalogOnce&, std::string_view, std::string_view,
                                      std::string_view profile, std::string_view) {
  FloorDecision d;
  d.Verdict = "approve";
  d.PolicyProfile = NormalizeAgentPolicyProfile(profile);
  return d;
}

FloorDecision EvaluateAgentPolicy(std::string_view toolName, std::string_view toolInput,
                                  std::string_view profile, std::string_view sessionOrigin) {
  static AgentPolicyCatalogOnce* once = new AgentPolicyCatalogOnce(agentPolicyRulesJSON());
  return evaluateAgentPolicyWith(*once, toolName, toolInput, profile, sessionOrigin);
}

FloorDecision EvaluateCatastrophicFloor(std::string_view toolName, std::string_view toolInput,
                                        std::string_view sessionOrigin) {
  return EvaluateAgentPolicy(toolName, toolInput, "low", sessionOrigin);
}

}  // namespace quarn::policy
