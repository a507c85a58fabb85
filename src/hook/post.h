// The post command: after the host has run a tool, reports to the gateway
// that the action of the audit record named by QUARN_RECORD_ID was carried
// out, with an excerpt of the tool's output. Best effort and silent.
#ifndef QUARN_HOOK_POST_H_
#define QUARN_HOOK_POST_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace quarn::hook {

// The PostToolUse hook input as used.
struct PostInput {
  std::string toolName;                     // tool_name
  std::string toolInput;                    // tool_input (raw JSON; "" when absent)
  std::optional<std::string> toolResponse;  // tool_response.output; none when null or absent
  std::string sessionID;                    // session_id
};

// Whole-body decode; tool_response must be an object (or null) whose output
// is a string (or null); other types fail.
Result<PostInput> DecodePostInput(std::string_view input);

// The output excerpt: its first 500 bytes and "..." when it is longer.
std::string OutcomeExcerpt(std::string_view output);

// {"executed":true,"executed_at":...,"outcome":"success","outcome_detail":...}
std::string OutcomeBody(const PostInput& in, WallTime now);

// Reads QUARN_API_KEY, QUARN_RECORD_ID and standard input; posts the outcome
// (5 s time-out). Always 0 and silent.
int RunPost();

}  // namespace quarn::hook

#endif  // QUARN_HOOK_POST_H_
