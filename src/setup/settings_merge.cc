#include "setup/settings_merge.h"

#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "hook/settings.h"

namespace quarn::setup {
namespace {

constexpr char kPreToolUse[] = "PreToolUse";
constexpr char kPostToolUse[] = "PostToolUse";

json::Value Object() {
  json::Value v;
  v.type = json::Type::kObject;
  return v;
}

json::Value Array(std::vector<json::Value> items) {
  json::Value v;
  v.type = json::Type::kArray;
  v.items = std::move(items);
  return v;
}

json::Value String(std::string_view s) {
  json::Value v;
  v.type = json::Type::kString;
  v.str = std::string(s);
  return v;
}

json::Value Number(std::string_view literal) {
  json::Value v;
  v.type = json::Type::kNumber;
  v.str = std::string(literal);
  return v;
}

// Objects are read as maps: the last member of a name is the one that counts,
// so setting or deleting a member replaces every member of that name.
void EraseMember(json::Value* obj, std::string_view key) {
  std::erase_if(obj->members, [key](const auto& m) { return m.first == key; });
}

void SetMember(json::Value* obj, std::string_view key, json::Value value) {
  EraseMember(obj, key);
  obj->members.emplace_back(std::string(key), std::move(value));
}

json::Value* FindMember(json::Value* obj, std::string_view key) {
  for (auto it = obj->members.rbegin(); it != obj->members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

json::Value Group(std::string_view command, bool with_timeout) {
  json::Value entry = Object();
  SetMember(&entry, "type", String("command"));
  SetMember(&entry, "command", String(command));
  if (with_timeout) SetMember(&entry, "timeout", Number("120"));
  json::Value group = Object();
  SetMember(&group, "matcher", String(""));
  SetMember(&group, "hooks", Array({std::move(entry)}));
  return group;
}

// Indented JSON with keys in byte order at every level.
std::string IndentedJSON(const json::Value& v, bool escape_html) {
  json::Writer w(escape_html);
  w.Generic(v);
  return json::Indent(w.str());
}

// Go filepath.Dir.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return file::Clean(std::string_view(path).substr(0, slash + 1));
}

}  // namespace

Result<std::string> normalizeHookPath(std::string_view hookPath) {
  if (hookPath.empty()) return std::string("quarn-hook");
  if (hookPath.find_first_of(" \n\r\t\"") != std::string_view::npos) {
    return Error("path contains unsupported whitespace/control/quote characters");
  }
  return std::string(hookPath);
}

json::Value quarnHooksConfig(std::string_view hookPath) {
  json::Value hooks = Object();
  std::string path(hookPath);
  SetMember(&hooks, kPreToolUse, Array({Group(path + " pre", true)}));
  SetMember(&hooks, kPostToolUse, Array({Group(path + " post", false)}));
  return hooks;
}

std::string settingsFragment(std::string_view hookPath, std::string_view gatewayURL) {
  json::Value doc = Object();
  SetMember(&doc, "hooks", quarnHooksConfig(hookPath));
  std::string out = IndentedJSON(doc, /*escape_html=*/false);
  out += "\n\nNote: quarn-hook reads QUARN_API_KEY and QUARN_GATEWAY_URL from the inherited "
         "process environment. Gateway default: ";
  out += gatewayURL;
  return out;
}

json::Value hooksMap(const json::Value& settings) {
  const json::Value* hooks = settings.FindExact("hooks");
  if (hooks != nullptr && hooks->is_object()) return *hooks;
  return Object();
}

json::Value removeQuarnHooksFromGroup(const json::Value& group, bool* keep) {
  *keep = true;
  if (!group.is_object()) return group;
  const json::Value* entries = group.FindExact("hooks");
  if (entries == nullptr || !entries->is_array()) return group;
  std::vector<json::Value> kept;
  for (const json::Value& entry : entries->items) {
    if (!hook::isQuarnCommandHook(entry)) kept.push_back(entry);
  }
  if (kept.empty()) {
    *keep = false;
    return json::Value();
  }
  json::Value out = group;
  SetMember(&out, "hooks", Array(std::move(kept)));
  return out;
}

void removeQuarnHooksFrom(json::Value* hooks) {
  for (const char* event : {kPreToolUse, kPostToolUse}) {
    std::vector<json::Value> kept;
    for (const json::Value& group : hook::hookGroups(hooks->FindExact(event))) {
      bool keep = false;
      json::Value g = removeQuarnHooksFromGroup(group, &keep);
      if (keep) kept.push_back(std::move(g));
    }
    if (kept.empty()) {
      EraseMember(hooks, event);
    } else {
      SetMember(hooks, event, Array(std::move(kept)));
    }
  }
}

void removeQuarnHooks(json::Value* settings) {
  json::Value* hooks = FindMember(settings, "hooks");
  if (hooks != nullptr && hooks->is_object()) removeQuarnHooksFrom(hooks);
}

void mergeQuarnHooks(json::Value* settings, std::string_view hookPath) {
  json::Value hooks = hooksMap(*settings);
  removeQuarnHooksFrom(&hooks);
  json::Value ours = quarnHooksConfig(hookPath);
  for (const char* event : {kPreToolUse, kPostToolUse}) {
    std::vector<json::Value> groups = hook::hookGroups(hooks.FindExact(event));
    for (const json::Value& g : hook::hookGroups(ours.FindExact(event))) groups.push_back(g);
    SetMember(&hooks, event, Array(std::move(groups)));
  }
  SetMember(settings, "hooks", std::move(hooks));
}

std::string backupPath(const std::string& path) {
  std::string stamp;
  for (char c : timefmt::RFC3339(GetClock().Now())) {
    if (c != '-' && c != ':') stamp.push_back(c);
  }
  return path + ".quarn-backup-" + stamp;
}

Result<std::string> backupFile(const std::string& path) {
  Result<std::string> data = file::ReadFile(path);
  if (!data.ok()) return data.error();
  std::string name = backupPath(path);
  if (Status st = file::WriteFile(name, *data); !st.ok()) return st.error();
  return name;
}

Status writeSettings(const std::string& path, const json::Value& settings) {
  std::string data = IndentedJSON(settings, /*escape_html=*/true) + "\n";
  if (Status st = file::MkdirAll(DirOf(path)); !st.ok()) return st;
  std::string tmp = path + ".tmp";
  if (Status st = file::WriteFile(tmp, data); !st.ok()) return st;
  return file::Rename(tmp, path);
}

Result<std::string> applyInstall(const std::string& settingsPath, std::string_view hookPath) {
  Result<hook::Settings> s = hook::readSettings(settingsPath);
  if (!s.ok()) return s.error();
  std::string backup;
  if (s->existed) {
    Result<std::string> b = backupFile(settingsPath);
    if (!b.ok()) return b.error();
    backup = *b;
  }
  mergeQuarnHooks(&s->doc, hookPath);
  if (Status st = writeSettings(settingsPath, s->doc); !st.ok()) return st.error();
  return backup;
}

Result<std::string> applyUninstall(const std::string& settingsPath) {
  Result<hook::Settings> s = hook::readSettings(settingsPath);
  if (!s.ok()) return s.error();
  if (!s->existed) return std::string();
  Result<std::string> backup = backupFile(settingsPath);
  if (!backup.ok()) return backup.error();
  removeQuarnHooks(&s->doc);
  if (Status st = writeSettings(settingsPath, s->doc); !st.ok()) return st.error();
  return *backup;
}

}  // namespace quarn::setup
