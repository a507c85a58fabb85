// The last rung of the governed path: the gateway's evaluation of a call
// (POST /v1/tool/evaluate), the routing of every way it can fail, and the
// hook verdict made from the gateway's answer.
#ifndef QUARN_HOOK_GATEWAY_EVAL_H_
#define QUARN_HOOK_GATEWAY_EVAL_H_

#include <optional>
#include <string>

#include "hook/charter_cache.h"
#include "hook/verdict.h"

namespace quarn::hook {

// {"session_id":...,"tool_input":...,"tool_name":...}: the tool input compact
// and HTML-escaped, null when the call has none.
std::string EvaluateRequestBody(const PreInput& req);

// The exit code of the call (0, or 2 with the deny line written). A verdict
// "escalate" in enforce mode goes to the approval flow, which ends the
// process. `charter` is the active charter, the outage fallback in enforce
// mode; the conformance gate, when active, takes every failure instead.
int EvaluateWithGateway(const PreInput& req, const std::string& apiKey,
                        const std::string& gatewayURL, bool enforce,
                        const std::optional<CharterCacheEntry>& charter);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_GATEWAY_EVAL_H_
