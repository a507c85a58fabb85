/*
 * Checks the two guard events of a settings document in the shape the host requires, walking
 * event, group and entry in turn and stopping at the first problem. Each level extends a dotted
 * path such as hooks.PreToolUse.0.hooks.1 and passes it down. Refused turns that path, the
 * expected shape and the actual JSON type into the error, with "nothing" for an absent member.
 */
#include "setup/settings_check.h"

#include <string>
#include <string_view>

namespace quarn::setup {
namespace {

// Matching against this list is exact and case-sensitive, so "Command" is refused.
constexpr std::string_view kHookTypes[] = {"command", "prompt", "agent", "http", "mcp_tool"};

Error Refused(const std::string& where, std::string_view expected, const json::Value* got) {
  std::string what = got == nullptr ? "nothing" : std::string(json::TypeName(got->type));
  return Error(where + ": expected " + std::string(expected) + ", got " + what);
}

// A member that, when present (null included), must be a string.
Status OptionalString(const json::Value& obj, std::string_view key, const std::string& where) {
  const json::Value* v = obj.FindExact(key);
  // A present null is refused as "got null"; only an absent member passes.
  if (v != nullptr && !v->IsString())
    return Refused(where + "." + std::string(key), "a string", v);
  return Status::OK();
}

Status RequiredString(const json::Value& obj, std::string_view key, const std::string& where) {
  const json::Value* v = obj.FindExact(key);
  if (v == nullptr || !v->IsString())
    return Refused(where + "." + std::string(key), "a string", v);
  return Status::OK();
}

Status CheckEntry(const json::Value& entry, const std::string& where) {
  if (!entry.IsObject()) return Refused(where, "a hook entry object", &entry);
  const json::Value* type = entry.FindExact("type");
  bool known = false;
  if (type != nullptr && type->IsString()) {
    for (std::string_view t : kHookTypes) known = known || type->str == t;
  }
  if (!known) {
    return Error(where + ".type: expected one of command, prompt, agent, http, mcp_tool");
  }
  // Only command and prompt entries have a required string member. Agent, http and mcp_tool
  // entries pass with just their type.
  if (type->str == "command") {
    if (Status st = RequiredString(entry, "command", where); !st.ok()) return st;
  } else if (type->str == "prompt") {
    if (Status st = RequiredString(entry, "prompt", where); !st.ok()) return st;
  }
  if (const json::Value* timeout = entry.FindExact("timeout"); timeout != nullptr) {
    bool positive = false;
    // A numeric string such as "9" is refused. Zero and negatives fail the test above zero, while
    // 0.5 passes.
    if (timeout->type == json::Type::kNumber) {
      Result<double> seconds = json::ToDouble(*timeout);
      positive = seconds.ok() && *seconds > 0;
    }
    if (!positive) return Refused(where + ".timeout", "a number above 0", timeout);
  }
  return Status::OK();
}

Status CheckGroup(const json::Value& group, const std::string& where) {
  if (!group.IsObject()) return Refused(where, "a hook group object", &group);
  if (Status st = OptionalString(group, "matcher", where); !st.ok()) return st;
  const json::Value* entries = group.FindExact("hooks");
  if (entries == nullptr || !entries->IsArray()) {
    return Refused(where + ".hooks", "an array of hook entries", entries);
  }
  for (size_t i = 0; i < entries->items.size(); ++i) {
    if (Status st = CheckEntry(entries->items[i], where + ".hooks." + std::to_string(i)); !st.ok())
      return st;
  }
  return Status::OK();
}

}  // namespace

Status CheckHostLoadsGuardHooks(const json::Value& settings) {
  const json::Value* hooks = settings.FindExact("hooks");
  // A missing or non-object hooks member passes, as does an absent event. Events other than these
  // two are never examined.
  if (hooks == nullptr || !hooks->IsObject()) return Status::OK();
  for (std::string_view event : {"PreToolUse", "PermissionRequest"}) {
    const json::Value* groups = hooks->FindExact(event);
    if (groups == nullptr) continue;
    const std::string where = "hooks." + std::string(event);
    if (!groups->IsArray()) return Refused(where, "an array of hook groups", groups);
    for (size_t i = 0; i < groups->items.size(); ++i) {
      if (Status st = CheckGroup(groups->items[i], where + "." + std::to_string(i)); !st.ok())
        return st;
    }
  }
  return Status::OK();
}

}  // namespace quarn::setup
