// The host's tools that run a shell command. Every check that judges a shell
// command (the Agent Policy floor's shell rules, the charter's spawn and
// delete classifiers, the learning action taxonomy, the protected paths' view
// of the directory a call acts in) judges a call of any of them as it judges
// a Bash call. The approvals that come ahead of the floor
// (sanctioned recovery, the recovery-safe and bootstrap allowlists) keep to
// "Bash" and "exec".
#ifndef QUARN_POLICY_SHELL_TOOLS_H_
#define QUARN_POLICY_SHELL_TOOLS_H_

#include <string_view>

namespace quarn::policy {

// Tool names compared exactly. "Monitor" runs its `command` as a shell script
// (each output line an event); without one it watches a socket instead.
inline constexpr std::string_view kShellToolNames[] = {"Bash", "exec", "Monitor"};

// Whether the call runs a shell command: a tool of kShellToolNames, and for
// "Monitor" only when its raw JSON input is an object whose `command` member
// is a non-empty string. Parses the input for "Monitor" alone.
bool IsShellToolCall(std::string_view toolName, std::string_view toolInput);

}  // namespace quarn::policy

#endif  // QUARN_POLICY_SHELL_TOOLS_H_
