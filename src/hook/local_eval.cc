#include "hook/local_eval.h"

#include "base/output.h"
#include "hook/charter.h"

namespace quarn::hook {

policy::EvalResult EvaluateRulesLocally(const CharterCacheEntry& charter, const PreInput& req) {
  return policy::EvaluateRules(ActiveCompiledRules(), req.toolName, req.toolInput,
                               charter.defaultVerdict);
}

int ApplyOutageFallback(const CharterCacheEntry& charter, const PreInput& req) {
  policy::EvalResult r = EvaluateRulesLocally(charter, req);
  if (!r.error.ok()) {
    // The ladder evaluates the same call against the same rules before it
    // asks the gateway and handles a fault there, so this is not reached;
    // should it be, nothing the charter says can be relied on.
    output::Err("[QUARN] charter rejected — invalid regex: " + r.error.message() + "\n");
    OutputDeny("QUARN: no valid charter available — all tool calls denied until charter is restored");
    return 2;
  }
  if (r.matched) {
    std::string fallback = r.rule->fallback.empty() ? "deny" : r.rule->fallback;
    output::Err("[QUARN] Server unreachable — applying cached rule fallback: " + fallback + "\n");
    if (fallback == "approve") return 0;
    std::string reason =
        r.rule->reason.empty() ? "server unreachable, rule fallback: deny" : r.rule->reason;
    OutputDeny("QUARN: " + reason);
    return 2;
  }
  std::string verdict = charter.defaultVerdict.empty() ? "approve" : charter.defaultVerdict;
  output::Err("[QUARN] Server unreachable — no matching rule, default_verdict: " + verdict + "\n");
  if (verdict == "deny") {
    OutputDeny("QUARN: server unreachable, default policy: deny");
    return 2;
  }
  return 0;
}

}  // namespace quarn::hook
