// The governed decision path of a PreToolUse call: identity, host version
// and charter checks settled on the machine, the rest decided by the
// gateway's evaluation.
#ifndef QUARN_HOOK_LADDER_H_
#define QUARN_HOOK_LADDER_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quarn::hook {

// Decides one PreToolUse call from the hook input bytes. Returns 0 (allow)
// or 2 (deny line written); the approval flow may end the process itself.
// While a conformance gate is active every fail-open point fails closed.
int RunGovernedPreWith(std::string_view input);

// The lowest host version accepted.
inline constexpr char kMinClaudeCodeVersion[] = "2.1.104";
// How long the host's version report may take; a slower one is killed and
// counts as not runnable (no check).
inline constexpr std::chrono::seconds kClaudeVersionTimeout{10};

// Runs `claude --version` from the search path. Sets *version to the first
// field of its trimmed output; "" (and OK) when the tool cannot be run, fails,
// times out or prints nothing. An error when the version is below the minimum:
// "QUARN: Claude Code %s is below minimum %s. Run: claude update".
Status CheckClaudeCodeVersion(std::string* version);

// Compares dotted versions part by part as signed 64-bit decimals (a part
// that is not a number counts as 0, a missing part as 0): -1, 0 or 1.
int CompareVersions(std::string_view a, std::string_view b);

// True exactly when `plan` is one of the enforcing plans (kEnforcingPlans).
bool IsEnforceMode(std::string_view plan);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_LADDER_H_
