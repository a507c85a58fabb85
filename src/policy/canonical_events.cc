/*
 * Builds the canonical session events for the Claude Code host. SynthesizeOrigin reads
 * OPENCLAW_TRIGGER, ENV and the clock to build an origin event, then puts a matching SessionState
 * into the adapter's store. TranslateToolCall looks that state up and synthesises it first when it
 * is absent. It then builds a pre-tool-call event whose command preview and receipt copy are both
 * redacted, with the actors taken from the stored state. EncodeOriginCaptured writes an origin
 * event as compact JSON in a fixed member order.
 */
#include "policy/canonical_events.h"

#include "base/crypto.h"
#include "base/env.h"
#include "base/json.h"
#include "base/text.h"
#include "policy/adapter_version.h"
#include "policy/redaction.h"
#include "policy/session_store.h"

namespace quarn::policy {

namespace {

// kFramework serves as both the framework value and every runtime value, and kDisplayName serves
// as both the actor display name and the applies-to agent_name.
constexpr char kFramework[] = "claude_code";
constexpr char kDisplayName[] = "Claude Code";
constexpr char kSchemaVersion[] = "1.0";
// Both redaction markers that point at the action hash carry an em dash.
constexpr char kSeeActionHash[] = "[redacted \xE2\x80\x94 see action_hash]";
constexpr char kRedacted[] = "[redacted]";

// The source half also becomes the single applies-to channel.
struct OriginClass {
  const char* cls;
  const char* source;
};

// The origin of a session from OPENCLAW_TRIGGER, compared exactly.
OriginClass OriginFromTrigger() {
  std::string trigger = env::Get("OPENCLAW_TRIGGER");
  // "autonomous" is folded into the cron class.
  if (trigger == "cron" || trigger == "autonomous") return {"cron", "scheduler"};
  if (trigger == "webhook") return {"webhook", "api"};
  if (trigger == "subagent") return {"subagent", "parent_agent"};
  // Unset, empty or differently spelled values, such as " cron" or "Cron", fall back to an
  // interactive CLI origin.
  return {"user_interactive", "cli"};
}

// adapterID stays empty, so WriteActor leaves adapter_id out of the written form.
Actor SessionActor(const std::string& id) {
  Actor a;
  a.id = id;
  a.kind = "agent";
  a.displayName = kDisplayName;
  a.runtime = kFramework;
  return a;
}

// The tool input as a JSON object; false when it is anything else.
bool ParseObject(std::string_view toolInput, json::Value* out) {
  Result<json::Value> v = json::ParseWholeAnyDepth(toolInput);
  // A parse failure, a non-object top level or a failed generic validation each return false and
  // leave *out untouched, so callers must not read it then.
  if (!v.ok() || !v->IsObject() || !json::ValidateGeneric(*v).ok()) return false;
  *out = std::move(*v);
  return true;
}

using json::StringMember;

// Tool names are matched case-sensitively, so "bash" takes the generic branch. Bash needs a string
// "command" with some non-whitespace text, and a number or a differently cased key gives [command
// unavailable]. Glob, Grep and WebFetch never echo any of their input.
std::string PreviewOf(std::string_view toolName, const json::Value& input) {
  std::string name(toolName);
  if (toolName == "Bash") {
    const std::string* cmd = StringMember(input, "command");
    if (cmd != nullptr && !text::TrimSpace(*cmd).empty()) {
      return "Bash: " + SummarizeBashCommand(*cmd);
    }
    return "Bash: [command unavailable]";
  }
  if (toolName == "Read" || toolName == "Write" || toolName == "Edit") {
    const std::string* path = StringMember(input, "file_path");
    // A file_path that is not a string yields the generic <structured> form instead.
    if (path != nullptr) return name + ": " + SafeBasename(*path);
    return name + ": <structured>";
  }
  if (toolName == "Glob") return "Glob: [pattern redacted]";
  if (toolName == "Grep") return "Grep: [pattern redacted]";
  if (toolName == "WebFetch") return "WebFetch: [url redacted \xE2\x80\x94 see action_hash]";
  return name + ": <structured>";
}

// The receipt-safe copy: only the members listed per tool, never the input's
// own text except a WebFetch method.
std::map<std::string, std::string> SanitizeRawForReceipt(std::string_view toolName,
                                                         const json::Value& raw) {
  std::map<std::string, std::string> out;
  // A member is added only when the input holds it as a string, so a number or null leaves the key
  // out entirely.
  auto basenameOf = [&](const char* key) {
    if (const std::string* p = StringMember(raw, key)) out[key] = SafeBasename(*p);
  };
  // The Bash markers are set without reading the input, so they appear even when the input was not
  // an object.
  if (toolName == "Bash") {
    out["command"] = kSeeActionHash;
    out["description"] = kRedacted;
  } else if (toolName == "Write") {
    basenameOf("file_path");
    out["content"] = kRedacted;
  } else if (toolName == "Edit") {
    basenameOf("file_path");
    out["old_string"] = kRedacted;
    out["new_string"] = kRedacted;
  } else if (toolName == "Read") {
    basenameOf("file_path");
  } else if (toolName == "Glob") {
    out["pattern"] = kRedacted;
  } else if (toolName == "Grep") {
    out["pattern"] = kRedacted;
    basenameOf("path");
  } else if (toolName == "WebFetch") {
    out["url"] = kSeeActionHash;
    // The method is the only input text that is copied verbatim, and only when it is a string.
    if (const std::string* m = StringMember(raw, "method")) out["method"] = *m;
  } else {
    // Unknown tools record nothing but their own name.
    out["tool"] = std::string(toolName);
  }
  return out;
}

// id and kind are always written, even when empty.
void WriteActor(json::Writer* w, const Actor& a) {
  w->BeginObject();
  w->Key("id").String(a.id);
  w->Key("kind").String(a.kind);
  if (!a.displayName.empty()) w->Key("display_name").String(a.displayName);
  if (!a.runtime.empty()) w->Key("runtime").String(a.runtime);
  if (!a.adapterID.empty()) w->Key("adapter_id").String(a.adapterID);
  w->EndObject();
}

std::string NowRFC3339() { return timefmt::RFC3339(GetClock().Now()); }

}  // namespace

// Gives the same preview that TranslateToolCall puts into toolInput.command, including the
// unrenderable form for input that is not an object.
std::string ExtractCommandString(std::string_view toolName, std::string_view toolInput) {
  json::Value input;
  if (!ParseObject(toolInput, &input)) return std::string(toolName) + ": <unrenderable>";
  return PreviewOf(toolName, input);
}

std::string GenerateStableID(std::string_view seed) {
  std::string data(seed);
  data += "-";
  data += timefmt::LocalDate(GetClock().Now());
  // The first 16 raw digest bytes become 32 hex characters. Because the local date is part of the
  // hashed data, one seed gives one ID per local day.
  return crypto::HexEncode(crypto::Sha256(data).substr(0, 16));
}

// Member order is fixed, and platform entries come out in map key order. lineage is always null.
std::string EncodeOriginCaptured(const OriginCaptured& e) {
  json::Writer w;
  w.BeginObject();
  w.Key("event").String(e.event);
  w.Key("schema_version").String(e.schemaVersion);
  w.Key("session_id").String(e.sessionID);
  w.Key("framework").String(e.framework);
  w.Key("captured_at").String(e.capturedAt);
  w.Key("captured_by").String(e.capturedBy);
  w.Key("origin").BeginObject();
  w.Key("class").String(e.origin.cls);
  w.Key("source").String(e.origin.source);
  w.Key("platform").BeginObject();
  for (const auto& [k, v] : e.origin.platform) w.Key(k).String(v);
  w.EndObject();
  w.Key("captured_at").String(e.origin.capturedAt);
  w.Key("captured_by").String(e.origin.capturedBy);
  w.EndObject();
  w.Key("actor_root");
  WriteActor(&w, e.actorRoot);
  w.Key("actor_leaf");
  WriteActor(&w, e.actorLeaf);
  w.Key("lineage").Null();
  w.Key("applies_to").BeginObject();
  w.Key("agent_name").String(e.appliesTo.agentName);
  w.Key("runtime").String(e.appliesTo.runtime);
  w.Key("channels").BeginArray();
  for (const std::string& c : e.appliesTo.channels) w.String(c);
  w.EndArray();
  w.Key("environment").String(e.appliesTo.environment);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

OriginCaptured ClaudeCodeAdapter::SynthesizeOrigin(const std::string& sessionID) {
  // A single clock read feeds both captured_at values and the state's capturedAt, so all three
  // always agree.
  WallTime now = GetClock().Now();
  std::string capturedAt = timefmt::RFC3339(now);
  std::string capturedBy = CapturedByString();
  OriginClass oc = OriginFromTrigger();
  // An empty session ID gives the actor a stable per-day ID, while the event's session_id and the
  // store key both stay empty.
  Actor actor = SessionActor(sessionID.empty() ? GenerateStableID("cc-session") : sessionID);

  OriginCaptured e;
  e.event = "origin_captured";
  e.schemaVersion = kSchemaVersion;
  e.sessionID = sessionID;
  e.framework = kFramework;
  e.capturedAt = capturedAt;
  e.capturedBy = capturedBy;
  e.origin.cls = oc.cls;
  e.origin.source = oc.source;
  e.origin.platform = {{"hook_version", version_}, {"synthesis_method", "process_context"}};
  e.origin.capturedAt = capturedAt;
  e.origin.capturedBy = capturedBy;
  e.actorRoot = actor;
  e.actorLeaf = actor;
  e.appliesTo.agentName = kDisplayName;
  e.appliesTo.runtime = kFramework;
  e.appliesTo.channels = {oc.source};
  // Only the exact value "production" counts. "Production" or " production" give development.
  e.appliesTo.environment = env::Get("ENV") == "production" ? "production" : "development";

  auto state = std::make_shared<SessionState>();
  state->sessionID = sessionID;
  state->framework = kFramework;
  state->origin = e.origin;
  auto shared = std::make_shared<const Actor>(actor);
  state->actorRoot = shared;
  state->actorLeaf = shared;
  state->appliesTo = e.appliesTo;
  state->capturedAt = now;
  // Put replaces any earlier state for this ID. The shared Actor makes root and leaf one object.
  store_->Put(std::move(state));
  return e;
}

ToolCallPre ClaudeCodeAdapter::TranslateToolCall(const std::string& sessionID,
                                                 const std::string& toolName,
                                                 std::string_view toolInput,
                                                 const std::string& actionID) {
  std::shared_ptr<SessionState> state = store_->Get(sessionID);
  // The synthesised event is thrown away and only its stored state is used. The state is read
  // again because Put took ownership of it.
  if (state == nullptr) {
    (void)SynthesizeOrigin(sessionID);
    state = store_->Get(sessionID);
  }

  ToolCallPre e;
  json::Value input;
  bool isObject = ParseObject(toolInput, &input);
  e.toolInput.command = isObject ? PreviewOf(toolName, input) : toolName + ": <unrenderable>";
  // A non-object input is replaced by an empty Value, so the receipt copy holds only the fixed
  // markers.
  e.toolInput.raw = SanitizeRawForReceipt(toolName, isObject ? input : json::Value());

  // These defaults are used only when there is no state. Otherwise the stored actors replace them
  // whole, which is how an empty session ID ends up with the stable per-day actor ID.
  e.actorRoot = SessionActor(sessionID);
  e.actorLeaf = e.actorRoot;
  if (state != nullptr) {
    if (state->actorRoot != nullptr) e.actorRoot = *state->actorRoot;
    if (state->actorLeaf != nullptr) e.actorLeaf = *state->actorLeaf;
  }

  e.event = "tool_call_pre";
  e.schemaVersion = kSchemaVersion;
  e.sessionID = sessionID;
  e.actionID = actionID;
  e.toolName = toolName;
  // requested_at comes from its own clock read, not from the state's capturedAt.
  e.requestedAt = NowRFC3339();
  return e;
}

}  // namespace quarn::policy
