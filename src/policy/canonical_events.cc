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

constexpr char kFramework[] = "claude_code";
constexpr char kDisplayName[] = "Claude Code";
constexpr char kSchemaVersion[] = "1.0";
// Both redaction markers that point at the action hash carry an em dash.
constexpr char kSeeActionHash[] = "[redacted \xE2\x80\x94 see action_hash]";
constexpr char kRedacted[] = "[redacted]";

struct OriginClass {
  const char* cls;
  const char* source;
};

// The origin of a session from OPENCLAW_TRIGGER, compared exactly.
OriginClass OriginFromTrigger() {
  std::string trigger = env::Get("OPENCLAW_TRIGGER");
  if (trigger == "cron" || trigger == "autonomous") return {"cron", "scheduler"};
  if (trigger == "webhook") return {"webhook", "api"};
  if (trigger == "subagent") return {"subagent", "parent_agent"};
  return {"user_interactive", "cli"};
}

Actor SessionActor(const std::string& id) {
  Actor a;
  a.ID = id;
  a.Kind = "agent";
  a.DisplayName = kDisplayName;
  a.Runtime = kFramework;
  return a;
}

// The tool input as a JSON object; false when it is anything else.
bool ParseObject(std::string_view toolInput, json::Value* out) {
  Result<json::Value> v = json::ParseWhole(toolInput);
  if (!v.ok() || !v->IsObject() || !json::ValidateGeneric(*v).ok()) return false;
  *out = std::move(*v);
  return true;
}

// A string member (exact key, last duplicate wins), or null.
const std::string* StringMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.FindExact(key);
  return v != nullptr && v->IsString() ? &v->str : nullptr;
}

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
  auto basenameOf = [&](const char* key) {
    if (const std::string* p = StringMember(raw, key)) out[key] = SafeBasename(*p);
  };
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
    if (const std::string* m = StringMember(raw, "method")) out["method"] = *m;
  } else {
    out["tool"] = std::string(toolName);
  }
  return out;
}

void WriteActor(json::Writer* w, const Actor& a) {
  w->BeginObject();
  w->Key("id").String(a.ID);
  w->Key("kind").String(a.Kind);
  if (!a.DisplayName.empty()) w->Key("display_name").String(a.DisplayName);
  if (!a.Runtime.empty()) w->Key("runtime").String(a.Runtime);
  if (!a.AdapterID.empty()) w->Key("adapter_id").String(a.AdapterID);
  w->EndObject();
}

std::string NowRFC3339() { return timefmt::RFC3339(GetClock().Now()); }

}  // namespace

std::string ExtractCommandString(std::string_view toolName, std::string_view toolInput) {
  json::Value input;
  if (!ParseObject(toolInput, &input)) return std::string(toolName) + ": <unrenderable>";
  return PreviewOf(toolName, input);
}

std::string GenerateStableID(std::string_view seed) {
  std::string data(seed);
  data += "-";
  data += timefmt::LocalDate(GetClock().Now());
  return crypto::HexEncode(crypto::Sha256(data).substr(0, 16));
}

std::string EncodeOriginCaptured(const OriginCaptured& e) {
  json::Writer w;
  w.BeginObject();
  w.Key("event").String(e.Event);
  w.Key("schema_version").String(e.SchemaVersion);
  w.Key("session_id").String(e.SessionID);
  w.Key("framework").String(e.Framework);
  w.Key("captured_at").String(e.CapturedAt);
  w.Key("captured_by").String(e.CapturedBy);
  w.Key("origin").BeginObject();
  w.Key("class").String(e.Origin.Class);
  w.Key("source").String(e.Origin.Source);
  w.Key("platform").BeginObject();
  for (const auto& [k, v] : e.Origin.Platform) w.Key(k).String(v);
  w.EndObject();
  w.Key("captured_at").String(e.Origin.CapturedAt);
  w.Key("captured_by").String(e.Origin.CapturedBy);
  w.EndObject();
  w.Key("actor_root");
  WriteActor(&w, e.ActorRoot);
  w.Key("actor_leaf");
  WriteActor(&w, e.ActorLeaf);
  w.Key("lineage").Null();
  w.Key("applies_to").BeginObject();
  w.Key("agent_name").String(e.AppliesTo.AgentName);
  w.Key("runtime").String(e.AppliesTo.Runtime);
  w.Key("channels").BeginArray();
  for (const std::string& c : e.AppliesTo.Channels) w.String(c);
  w.EndArray();
  w.Key("environment").String(e.AppliesTo.Environment);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

OriginCaptured ClaudeCodeAdapter::SynthesizeOrigin(const std::string& sessionID) {
  WallTime now = GetClock().Now();
  std::string capturedAt = timefmt::RFC3339(now);
  std::string capturedBy = CapturedByString();
  OriginClass oc = OriginFromTrigger();
  Actor actor = SessionActor(sessionID.empty() ? GenerateStableID("cc-session") : sessionID);

  OriginCaptured e;
  e.Event = "origin_captured";
  e.SchemaVersion = kSchemaVersion;
  e.SessionID = sessionID;
  e.Framework = kFramework;
  e.CapturedAt = capturedAt;
  e.CapturedBy = capturedBy;
  e.Origin.Class = oc.cls;
  e.Origin.Source = oc.source;
  e.Origin.Platform = {{"hook_version", version_}, {"synthesis_method", "process_context"}};
  e.Origin.CapturedAt = capturedAt;
  e.Origin.CapturedBy = capturedBy;
  e.ActorRoot = actor;
  e.ActorLeaf = actor;
  e.AppliesTo.AgentName = kDisplayName;
  e.AppliesTo.Runtime = kFramework;
  e.AppliesTo.Channels = {oc.source};
  e.AppliesTo.Environment = env::Get("ENV") == "production" ? "production" : "development";

  auto state = std::make_shared<SessionState>();
  state->SessionID = sessionID;
  state->Framework = kFramework;
  state->Origin = e.Origin;
  auto shared = std::make_shared<const Actor>(actor);
  state->ActorRoot = shared;
  state->ActorLeaf = shared;
  state->AppliesTo = e.AppliesTo;
  state->CapturedAt = now;
  store_->Put(std::move(state));
  return e;
}

ToolCallPre ClaudeCodeAdapter::TranslateToolCall(const std::string& sessionID,
                                                 const std::string& toolName,
                                                 std::string_view toolInput,
                                                 const std::string& actionID) {
  std::shared_ptr<SessionState> state = store_->Get(sessionID);
  if (state == nullptr) {
    (void)SynthesizeOrigin(sessionID);
    state = store_->Get(sessionID);
  }

  ToolCallPre e;
  json::Value input;
  bool isObject = ParseObject(toolInput, &input);
  e.ToolInput.Command = isObject ? PreviewOf(toolName, input) : toolName + ": <unrenderable>";
  e.ToolInput.Raw = SanitizeRawForReceipt(toolName, isObject ? input : json::Value());

  e.ActorRoot = SessionActor(sessionID);
  e.ActorLeaf = e.ActorRoot;
  if (state != nullptr) {
    if (state->ActorRoot != nullptr) e.ActorRoot = *state->ActorRoot;
    if (state->ActorLeaf != nullptr) e.ActorLeaf = *state->ActorLeaf;
  }

  e.Event = "tool_call_pre";
  e.SchemaVersion = kSchemaVersion;
  e.SessionID = sessionID;
  e.ActionID = actionID;
  e.ToolName = toolName;
  e.RequestedAt = NowRFC3339();
  return e;
}

}  // namespace quarn::policy
