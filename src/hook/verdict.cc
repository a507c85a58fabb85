#include "hook/verdict.h"

#include "base/json.h"
#include "base/output.h"

namespace quarn::hook {

Result<PreInput> DecodePreInput(std::string_view input) {
  Result<json::Value> parsed = json::ParseWholeAnyDepth(input);
  if (!parsed.ok()) return parsed.error();
  const json::Value& v = *parsed;

  PreInput in;
  Status s = json::BindCheckObject(v, "main.preInput");
  if (s.ok()) s = json::BindString(v, "tool_name", &in.toolName);
  if (s.ok()) s = json::BindRaw(v, "tool_input", &in.toolInput);
  if (s.ok()) s = json::BindString(v, "session_id", &in.sessionID);
  if (!s.ok()) return s.error();
  if (const json::Value* cwd = v.Find("cwd"); cwd != nullptr && cwd->IsString()) in.cwd = cwd->str;
  return in;
}

std::string DenyLine(std::string_view reason) {
  json::Writer w(/*escapeHTML=*/true);
  w.BeginObject()
      .Key("hookSpecificOutput")
      .BeginObject()
      .Key("hookEventName")
      .String("PreToolUse")
      .Key("permissionDecision")
      .String("deny")
      .Key("permissionDecisionReason")
      .String(reason)
      .EndObject()
      .EndObject();
  std::string line = w.Take();
  line += '\n';
  return line;
}

void OutputDeny(std::string_view reason) {
  // Built before the claim: once a thread owns the verdict nothing it does
  // before the write may fail.
  const std::string line = DenyLine(reason);
  // The escalation watchdog and the main flow may both reach here; only the
  // first to claim the verdict writes.
  if (!output::ClaimVerdict()) return;
  output::Out(line);
}

}  // namespace quarn::hook
