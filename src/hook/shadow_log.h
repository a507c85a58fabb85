// The shadow log: a per-user tally of the guard rules that governed calls
// would have matched, with a periodic summary upload.
#ifndef QUARN_HOOK_SHADOW_LOG_H_
#define QUARN_HOOK_SHADOW_LOG_H_

#include "hook/verdict.h"

namespace quarn::hook {

// Tallies one governed call; never affects the decision.
void shadowEvaluate(const preInput& req);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_SHADOW_LOG_H_
