// The hook verdict protocol: the PreToolUse input record and the deny line.
#ifndef QUARN_HOOK_VERDICT_H_
#define QUARN_HOOK_VERDICT_H_

#include <string>
#include <string_view>

#include "base/result.h"

namespace quarn::hook {

struct preInput {
  std::string ToolName;
  std::string ToolInput;  // raw JSON bytes of tool_input; "" when absent, "null" when null
  std::string SessionID;
};

// The one decoding rule for hook input (whole body, lenient member matching,
// null gives an empty record).
Result<preInput> decodePreInput(std::string_view input);

// The deny line: {"hookSpecificOutput":{...}} plus "\n".
std::string denyLine(std::string_view reason);

// Writes the deny line to standard output in a single write (errors ignored).
// The caller then exits with code 2. At most one deny line per process: once
// written, later calls write nothing.
void outputDeny(std::string_view reason);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_VERDICT_H_
