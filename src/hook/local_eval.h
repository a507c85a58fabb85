// Local rule evaluation against the process's active compiled rules, and the
// charter-based decision of a call whose gateway evaluation failed by outage.
#ifndef QUARN_HOOK_LOCAL_EVAL_H_
#define QUARN_HOOK_LOCAL_EVAL_H_

#include <memory>
#include <string>

#include "hook/charter_cache.h"
#include "hook/verdict.h"
#include "policy/rules.h"

namespace quarn::hook {

struct RuleResult {
  bool matched = false;
  // The matching rule: one of ActiveCompiledRules() (valid while those rules
  // stay in force) or a synthetic rule owned here; null when not matched.
  std::shared_ptr<const policy::CharterRule> rule;
  // The rule's verdict, or the engine's verdict for an unmatched call.
  std::string verdict;
  // Set when a pattern of the active rules failed to compile on first use
  // (EvalResult::error): nothing was decided, and the charter is to be
  // treated as one rejected for that pattern.
  Status error;
};

// EvaluateRules over ActiveCompiledRules() with the call's tool name and raw
// input and the charter's default verdict (only default_verdict is used).
RuleResult EvaluateRulesLocally(const CharterCacheEntry& charter, const PreInput& req);

// Decides a call during a gateway outage: 0 (allow) or 2 after the deny line
// was written with OutputDeny. Prints one "[QUARN] Server unreachable — ..." line.
// A fault of the rules denies the call.
int ApplyOutageFallback(const CharterCacheEntry& charter, const PreInput& req);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_LOCAL_EVAL_H_
