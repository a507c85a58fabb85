// Local rule evaluation against the process's active compiled rules, and the
// charter-based decision of a call whose gateway evaluation failed by outage.
#ifndef QUARN_HOOK_LOCAL_EVAL_H_
#define QUARN_HOOK_LOCAL_EVAL_H_

#include "hook/charter_cache.h"
#include "hook/verdict.h"
#include "policy/rules.h"

namespace quarn::hook {

// EvaluateRules over ActiveCompiledRules() with the call's tool name and raw
// input and the charter's default verdict (only default_verdict is used). A
// matched rule is one of ActiveCompiledRules() (valid while those rules stay
// in force) or a synthetic rule the result owns. With `error` set a pattern
// of the active rules failed to compile on first use: nothing was decided,
// and the charter is to be treated as one rejected for that pattern.
policy::EvalResult EvaluateRulesLocally(const CharterCacheEntry& charter, const PreInput& req);

// Decides a call during a gateway outage: 0 (allow) or 2 after the deny line
// was written with OutputDeny. Prints one "[QUARN] Server unreachable — ..." line.
// A fault of the rules denies the call.
int ApplyOutageFallback(const CharterCacheEntry& charter, const PreInput& req);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_LOCAL_EVAL_H_
