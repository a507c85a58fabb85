// The hook verdict protocol: the PreToolUse input record and the deny line.
#ifndef QUARN_HOOK_VERDICT_H_
#define QUARN_HOOK_VERDICT_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace quarn::hook {

struct PreInput {
  std::string toolName;
  std::string toolInput;  // raw JSON bytes of tool_input; "" when absent, "null" when null
  std::string sessionID;
  // The directory the host runs the call in; "" when absent or not a string
  // (it only widens what the protected-path check sees, so a malformed one
  // never fails the decoding).
  std::string cwd{};
};

// The one decoding rule for hook input (whole body, lenient member matching,
// null gives an empty record). Values nest to any depth, as the host writes
// them: depth alone never makes an input undecodable.
Result<PreInput> DecodePreInput(std::string_view input);

// The deny line: {"hookSpecificOutput":{...}} plus "\n".
std::string DenyLine(std::string_view reason);

// Claims the process verdict (output::ClaimVerdict) and, when this call won
// it, writes the deny line to standard output in a single write (errors
// ignored). The caller then ends the run with exit code 2 (output::Finish from
// the same thread). A caller that lost the claim writes nothing.
void OutputDeny(std::string_view reason);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_VERDICT_H_
