/*
 * Builds, merges, removes and writes this program's hook entries in a host settings document.
 * QuarnHooksConfig makes one PreToolUse group with a timeout of 120 and one PostToolUse group
 * without a timeout. MergeQuarnHooks strips every entry hook::IsQuarnCommandHook recognizes and
 * then appends fresh groups, while RemoveQuarnHooks only strips. ApplyInstall and ApplyUninstall
 * read the file and change the document. They refuse it if the host would not load its guard
 * events, copy any existing file to a timestamped backup, and only then write atomically.
 */
#include "setup/settings_merge.h"

#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "hook/settings.h"
#include "setup/settings_check.h"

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

// The number is kept as its literal text in str, the same field strings use, so Number("120")
// writes 120.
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

// Searches from the end, so when a name repeats it returns the member that counts.
json::Value* FindMember(json::Value* obj, std::string_view key) {
  for (auto it = obj->members.rbegin(); it != obj->members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

// Member order here does not affect the written file, since IndentedJSON sorts keys. The empty
// matcher applies the group to every tool.
json::Value Group(std::string_view command, bool withTimeout) {
  json::Value entry = Object();
  SetMember(&entry, "type", String("command"));
  SetMember(&entry, "command", String(command));
  if (withTimeout) SetMember(&entry, "timeout", Number("120"));
  json::Value group = Object();
  SetMember(&group, "matcher", String(""));
  SetMember(&group, "hooks", Array({std::move(entry)}));
  return group;
}

// Indented JSON with keys in byte order at every level.
std::string IndentedJSON(const json::Value& v, bool escapeHTML) {
  json::Writer w(escapeHTML);
  w.Generic(v);
  return json::Indent(w.str());
}

// A document the host would refuse is never written.
Status CheckHostLoads(const json::Value& settings) {
  Status st = CheckHostLoadsGuardHooks(settings);
  if (st.ok()) return st;
  return st.error().Wrap("the host would refuse this settings file, so it was not written");
}

}  // namespace

Result<std::string> NormalizeHookPath(std::string_view hookPath) {
  // An empty path falls back to the bare name quarn-hook. A path with a space, line break, tab or
  // double quote is refused, because the command is the path followed directly by " pre" or "
  // post".
  if (hookPath.empty()) return std::string("quarn-hook");
  if (hookPath.find_first_of(" \n\r\t\"") != std::string_view::npos) {
    return Error("path contains unsupported whitespace/control/quote characters");
  }
  return std::string(hookPath);
}

json::Value QuarnHooksConfig(std::string_view hookPath) {
  json::Value hooks = Object();
  std::string path(hookPath);
  SetMember(&hooks, kPreToolUse, Array({Group(path + " pre", true)}));
  SetMember(&hooks, kPostToolUse, Array({Group(path + " post", false)}));
  return hooks;
}

std::string SettingsFragment(std::string_view hookPath, std::string_view gatewayURL) {
  json::Value doc = Object();
  SetMember(&doc, "hooks", QuarnHooksConfig(hookPath));
  std::string out = IndentedJSON(doc, /*escapeHTML=*/false);
  out +=
      "\n\nNote: quarn-hook reads QUARN_API_KEY and QUARN_GATEWAY_URL from the inherited "
      "process environment. Gateway default: ";
  out += gatewayURL;
  return out;
}

json::Value* HooksMap(json::Value* settings) {
  // A hooks member that is not an object is replaced by an empty object, and its content is lost.
  // The pointer is looked up again because SetMember erased and appended members.
  json::Value* hooks = FindMember(settings, "hooks");
  if (hooks != nullptr && hooks->IsObject()) return hooks;
  SetMember(settings, "hooks", Object());
  return FindMember(settings, "hooks");
}

// Returns false when the group should be dropped because its hooks array is empty after removal,
// which includes one that was already empty. A group that is not an object, or whose hooks is
// missing or not an array, is kept untouched.
bool RemoveQuarnHooksFromGroup(json::Value* group) {
  if (!group->IsObject()) return true;
  json::Value* entries = FindMember(group, "hooks");
  if (entries == nullptr || !entries->IsArray()) return true;
  std::erase_if(entries->items, [](const json::Value& e) { return hook::IsQuarnCommandHook(e); });
  if (entries->items.empty()) return false;
  // Only the last of duplicate "hooks" members counts; keep just that one.
  json::Value kept = std::move(*entries);
  // The value is moved out first because SetMember erases every member named hooks, including the
  // one entries points at.
  SetMember(group, "hooks", std::move(kept));
  return true;
}

void RemoveQuarnHooksFrom(json::Value* hooks) {
  for (const char* event : {kPreToolUse, kPostToolUse}) {
    json::Value* groups = FindMember(hooks, event);
    // A missing or non-array event is erased outright, so install replaces a malformed event with
    // a fresh array.
    if (groups == nullptr || !groups->IsArray()) {
      EraseMember(hooks, event);
      continue;
    }
    std::vector<json::Value>& items = groups->items;
    size_t keptCount = 0;
    // Compacts in place and keeps order. For example, with groups A (ours only), B and C, A is
    // dropped, B moves to 0, C to 1, and the size becomes 2.
    for (size_t i = 0; i < items.size(); ++i) {
      if (!RemoveQuarnHooksFromGroup(&items[i])) continue;
      if (keptCount != i) items[keptCount] = std::move(items[i]);
      ++keptCount;
    }
    items.resize(keptCount, json::Value());
    // An emptied event is erased rather than left as an empty array. Otherwise it is set again, so
    // only one member of that name remains.
    if (groups->items.empty()) {
      EraseMember(hooks, event);
    } else {
      json::Value kept = std::move(*groups);
      SetMember(hooks, event, std::move(kept));
    }
  }
}

void RemoveQuarnHooks(json::Value* settings) {
  json::Value* hooks = FindMember(settings, "hooks");
  if (hooks != nullptr && hooks->IsObject()) RemoveQuarnHooksFrom(hooks);
}

// Foreign groups and other events stay where they are, and our groups go after any kept ones.
// Because old entries are stripped first, repeated installs leave a single copy.
void MergeQuarnHooks(json::Value* settings, std::string_view hookPath) {
  json::Value* hooks = HooksMap(settings);
  RemoveQuarnHooksFrom(hooks);
  json::Value ours = QuarnHooksConfig(hookPath);
  for (const char* event : {kPreToolUse, kPostToolUse}) {
    json::Value* groups = FindMember(hooks, event);
    if (groups == nullptr) {
      SetMember(hooks, event, Array({}));
      groups = FindMember(hooks, event);
    }
    // After the removal an event that is still there is a non-empty list.
    for (json::Value& g : FindMember(&ours, event)->items) groups->items.push_back(std::move(g));
  }
}

// Drops '-' and ':' from the RFC 3339 time, so the file name suffix contains no colons.
std::string BackupPath(const std::string& path) {
  std::string stamp;
  for (char c : timefmt::RFC3339(GetClock().Now())) {
    if (c != '-' && c != ':') stamp.push_back(c);
  }
  return path + ".quarn-backup-" + stamp;
}

Result<std::string> BackupFile(const std::string& path) {
  // The backup holds the bytes as read, under the same size limit the settings reader uses.
  Result<std::string> data = file::ReadUserFile(path, hook::kSettingsFileMaxBytes);
  if (!data.ok()) return data.error();
  std::string name = BackupPath(path);
  if (Status st = file::WriteFileAtomic(name, *data, file::Flush::kYes); !st.ok()) {
    return st.error();
  }
  return name;
}

Status WriteSettings(const std::string& path, const json::Value& settings) {
  // The limit applies to the exact bytes written, trailing line feed included, and parent
  // directories are created before the atomic write.
  std::string data = IndentedJSON(settings, /*escapeHTML=*/true) + "\n";
  // Never a file that the settings reader would refuse.
  if (data.size() > hook::kSettingsFileMaxBytes) {
    return Error("write " + path + ": settings would take " + std::to_string(data.size()) +
                 " bytes, more than " + std::to_string(hook::kSettingsFileMaxBytes));
  }
  if (Status st = file::MkdirAll(file::Dir(path)); !st.ok()) return st;
  return file::WriteFileAtomic(path, data, file::Flush::kYes);
}

Result<std::string> ApplyInstall(const std::string& settingsPath, std::string_view hookPath) {
  Result<hook::Settings> s = hook::ReadSettings(settingsPath);
  if (!s.ok()) return s.error();
  MergeQuarnHooks(&s->doc, hookPath);
  // Checking before the backup and the write means a refused document leaves the disk unchanged.
  if (Status st = CheckHostLoads(s->doc); !st.ok()) return st.error();
  std::string backup;
  // A file that did not exist has nothing to back up, so the returned backup path is then empty.
  if (s->existed) {
    Result<std::string> b = BackupFile(settingsPath);
    if (!b.ok()) return b.error();
    backup = *b;
  }
  if (Status st = WriteSettings(settingsPath, s->doc); !st.ok()) return st.error();
  return backup;
}

Result<std::string> ApplyUninstall(const std::string& settingsPath) {
  Result<hook::Settings> s = hook::ReadSettings(settingsPath);
  if (!s.ok()) return s.error();
  // With no settings file there is nothing to remove: nothing is written, and an empty string is
  // returned.
  if (!s->existed) return std::string();
  RemoveQuarnHooks(&s->doc);
  if (Status st = CheckHostLoads(s->doc); !st.ok()) return st.error();
  Result<std::string> backup = BackupFile(settingsPath);
  if (!backup.ok()) return backup.error();
  if (Status st = WriteSettings(settingsPath, s->doc); !st.ok()) return st.error();
  return *backup;
}

}  // namespace quarn::setup
