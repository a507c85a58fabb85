// The canonical event model of an agent session, independent of the agent
// host: the origin event of a session, the pre-tool-call event of one call and
// the session state kept for it, and the adapter that builds them from what
// the Claude Code host and the process environment offer.
#ifndef QUARN_POLICY_CANONICAL_EVENTS_H_
#define QUARN_POLICY_CANONICAL_EVENTS_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace quarn::policy {

class SessionStateStore;

// The acting agent. Empty displayName, runtime and adapterID are omitted from
// the written form.
struct Actor {
  std::string id;           // id
  std::string kind;         // kind
  std::string displayName;  // display_name
  std::string runtime;      // runtime
  std::string adapterID;    // adapter_id (never filled by this adapter)
};

// Where a session came from.
struct Origin {
  std::string cls;                              // class
  std::string source;                           // source
  std::map<std::string, std::string> platform;  // platform: free-form, written in key order
  std::string capturedAt;                       // captured_at
  std::string capturedBy;                       // captured_by
};

// What the session's policy applies to.
struct AppliesTo {
  std::string agentName;              // agent_name
  std::string runtime;                // runtime
  std::vector<std::string> channels;  // channels
  std::string environment;            // environment
};

// The origin event of a session. The lineage member is always null.
struct OriginCaptured {
  std::string event;          // event: "origin_captured"
  std::string schemaVersion;  // schema_version: "1.0"
  std::string sessionID;      // session_id
  std::string framework;      // framework: "claude_code"
  std::string capturedAt;     // captured_at
  std::string capturedBy;     // captured_by
  Origin origin;              // origin
  Actor actorRoot;            // actor_root
  Actor actorLeaf;            // actor_leaf
  AppliesTo appliesTo;        // applies_to
};

// The pre-tool-call event's view of the input.
struct ToolInput {
  std::string command;                     // command: the redacted preview
  std::map<std::string, std::string> raw;  // raw: the receipt-safe copy
};

// The pre-tool-call event of one call. The lineage member is always null.
struct ToolCallPre {
  std::string event;          // event: "tool_call_pre"
  std::string schemaVersion;  // schema_version: "1.0"
  std::string sessionID;      // session_id
  std::string actionID;       // action_id
  std::string toolName;       // tool_name
  ToolInput toolInput;        // tool_input
  Actor actorRoot;            // actor_root
  Actor actorLeaf;            // actor_leaf
  std::string requestedAt;    // requested_at
};

// One session as kept in the store; never serialised. Lineage is always none.
struct SessionState {
  std::string sessionID;
  std::string framework;
  Origin origin;
  std::shared_ptr<const Actor> actorRoot;
  std::shared_ptr<const Actor> actorLeaf;
  AppliesTo appliesTo;
  WallTime capturedAt;
  WallTime expiresAt;  // written by the store when the state is put
};

// The written form of an origin event: compact JSON, members in the order above.
std::string EncodeOriginCaptured(const OriginCaptured& event);

// Builds canonical events for the Claude Code host and keeps the session
// states in `store`. Safe for concurrent use as far as the store is.
class ClaudeCodeAdapter {
 public:
  ClaudeCodeAdapter(SessionStateStore* store, std::string hookVersion)
      : store_(store), version_(std::move(hookVersion)) {}

  // The origin event of `sessionID`; its session state replaces any earlier
  // one in the store. Never fails.
  OriginCaptured SynthesizeOrigin(const std::string& sessionID);

  // The pre-tool-call event of one call; `toolInput` is the raw JSON text of
  // the hook's tool input. Synthesises the session's state (sending nothing)
  // when the store holds none. Never fails.
  ToolCallPre TranslateToolCall(const std::string& sessionID, const std::string& toolName,
                                std::string_view toolInput, const std::string& actionID);

  const std::string& version() const { return version_; }

 private:
  SessionStateStore* store_;  // not owned
  std::string version_;       // reported as hook_version
};

// The command preview of a call.
std::string ExtractCommandString(std::string_view toolName, std::string_view toolInput);

// SHA-256 over seed + "-" + the local date, first 16 bytes in lower-case hex.
std::string GenerateStableID(std::string_view seed);

}  // namespace quarn::policy

#endif  // QUARN_POLICY_CANONICAL_EVENTS_H_
