// The governed decision path of a PreToolUse call.
#ifndef QUARN_HOOK_LADDER_H_
#define QUARN_HOOK_LADDER_H_

#include <string_view>

namespace quarn::hook {

// Decides one PreToolUse call from the hook input bytes. Returns 0 (allow)
// or 2 (deny line written); the approval flow may end the process itself.
int runGovernedPreWith(std::string_view input);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_LADDER_H_
