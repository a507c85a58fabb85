#include "hook/local_eval.h"

#include "base/output.h"
#include "hook/charter.h"

namespace quarn::hook {

ruleResult evaluateRulesLocally(const charterCacheEntry& charter, const preInput& req) {
  policy::EvalResult r =
      policy::EvaluateRules(activeCompiledRules(), req.ToolName, req.ToolInput, charter.DefaultVerdict);
  if (r.Matched && r.Rule) return ruleResult{true, std::move(r.Rule), std::move(r.Verdict)};
  return ruleResult{false, nullptr, std::move(r.Verdict)};
}

int applyOutageFallback(const charterCacheEntry& charter, const preInput& req) {
  ruleResult r = evaluateRulesLocally(charter, req);
  if (r.Matched) {
    std::string fallback = r.Rule->Fallback.empty() ? "deny" : r.Rule->Fallback;
    output::Err("[QUARN] Server unreachable — applying cached rule fallback: " + fallback + "\n");
    if (fallback == "approve") return 0;
    std::string reason =
        r.Rule->Reason.empty() ? "server unreachable, rule fallback: deny" : r.Rule->Reason;
    outputDeny("QUARN: " + reason);
    return 2;
  }
  std::string verdict = charter.DefaultVerdict.empty() ? "approve" : charter.DefaultVerdict;
  output::Err("[QUARN] Server unreachable — no matching rule, default_verdict: " + verdict + "\n");
  if (verdict == "deny") {
    outputDeny("QUARN: server unreachable, default policy: deny");
    return 2;
  }
  return 0;
}

}  // namespace quarn::hook
