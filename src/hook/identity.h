// Agent identity, the generic identities that are refused, and the hook mode.
#ifndef QUARN_HOOK_IDENTITY_H_
#define QUARN_HOOK_IDENTITY_H_

#include <string>
#include <string_view>
#include <utility>

namespace quarn::hook {

// First non-blank (trimmed) of QUARN_AGENT_ID, QUARN_AGENT_NAME, OPENCLAW_AGENT_NAME,
// HERMES_AGENT_NAME, OPENCLAW_TRIGGER, QUARN_ADAPTER_ID, QUARN_ADAPTER; else "unknown-agent".
std::string AgentID();

bool IsForbiddenGenericAgentID(std::string_view id);

// The strict identity check: writes the deny line and the stderr line for a
// generic identity. Returns {2, true} when denied, {0, false} otherwise.
std::pair<int, bool> DenyIfUnattributedAgent();

// "learning", "enforce", "shadow" or "".
std::string NormalizeQuarnMode(std::string_view value);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_IDENTITY_H_
