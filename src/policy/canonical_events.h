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

// The acting agent. Empty DisplayName, Runtime and AdapterID are omitted from
// the written form.
struct Actor {
  std::string ID;           // id
  std::string Kind;         // kind
  std::string DisplayName;  // display_name
  std::string Runtime;      // runtime
  std::string AdapterID;    // adapter_id (never filled by this adapter)
};

// Where a session came from.
struct Origin {
  std::string Class;                            // class
  std::string Source;                           // source
  std::map<std::string, std::string> Platform;  // platform: free-form, written in key order
  std::string CapturedAt;                       // captured_at
  std::string CapturedBy;                       // captured_by
};

// What the session's policy applies to.
struct AppliesTo {
  std::string AgentName;              // agent_name
  std::string Runtime;                // runtime
  std::vector<std::string> Channels;  // channels
  std::string Environment;            // environment
};

// The origin event of a session. The lineage member is always null.
struct OriginCaptured {
  std::string Event;           // event: "origin_captured"
  std::string SchemaVersion;   // schema_version: "1.0"
  std::string SessionID;       // session_id
  std::string Framework;       // framework: "claude_code"
  std::string CapturedAt;      // captured_at
  std::string CapturedBy;      // captured_by
  struct Origin Origin;        // origin
  Actor ActorRoot;             // actor_root
  Actor ActorLeaf;             // actor_leaf
  struct AppliesTo AppliesTo;  // applies_to
};

// The pre-tool-call event's view of the input.
struct ToolInput {
  std::string Command;                     // command: the redacted preview
  std::map<std::string, std::string> Raw;  // raw: the receipt-safe copy
};

// The pre-tool-call event of one call. The lineage member is always null.
struct ToolCallPre {
  std::string Event;           // event: "tool_call_pre"
  std::string SchemaVersion;   // schema_version: "1.0"
  std::string SessionID;       // session_id
  std::string ActionID;        // action_id
  std::string ToolName;        // tool_name
  struct ToolInput ToolInput;  // tool_input
  Actor ActorRoot;             // actor_root
  Actor ActorLeaf;             // actor_leaf
  std::string RequestedAt;     // requested_at
};

// One session as kept in the store; never serialised. Lineage is always none.
struct SessionState {
  std::string SessionID;
  std::string Framework;
  struct Origin Origin;
  std::shared_ptr<const Actor> ActorRoot;
  std::shared_ptr<const Actor> ActorLeaf;
  struct AppliesTo AppliesTo;
  WallTime CapturedAt;
  WallTime ExpiresAt;  // written by the store when the state is put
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
