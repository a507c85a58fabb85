/*
 * Decides whether a tool call runs a shell command: any listed tool but Monitor counts outright,
 * and Monitor only when its JSON input is an object holding a non-empty string command.
 */
#include "policy/shell_tools.h"

#include <algorithm>
#include <iterator>

#include "base/json.h"

namespace quarn::policy {

bool IsShellToolCall(std::string_view toolName, std::string_view toolInput) {
  if (std::find(std::begin(kShellToolNames), std::end(kShellToolNames), toolName) ==
      std::end(kShellToolNames)) {
    return false;
  }
  if (toolName != "Monitor") return true;
  Result<json::Value> parsed = json::ParseWholeAnyDepth(toolInput);
  // Unparsable or non-object input counts as no shell command.
  if (!parsed.ok() || !parsed->IsObject()) return false;
  const json::Value* command = parsed->FindExact("command");
  return command != nullptr && command->IsString() && !command->str.empty();
}

}  // namespace quarn::policy
