/*
 * Reads the host agent's settings file as one JSON object and recognises this program's own hook
 * entries in it. ReadSettings maps a missing, blank or null file to an empty object and wraps
 * every parse or shape failure under one message. Recognition builds up in steps: a command line
 * is split into fields, each field is tested as this program's path, and an entry qualifies when
 * its command has such a field followed by pre or post.
 */
#include "hook/settings.h"

#include <utility>

#include "base/file.h"
#include "base/text.h"

namespace quarn::hook {
namespace {

constexpr char kInvalidJSON[] = "settings.json is not valid JSON";

// The parsed text does not outlive the read: drop every span into it.
void ClearRawSpans(json::Value* root) {
  // Uses an explicit stack instead of recursion, so deep nesting cannot exhaust the call stack.
  std::vector<json::Value*> pending{root};
  while (!pending.empty()) {
    json::Value* v = pending.back();
    pending.pop_back();
    v->raw = {};
    for (json::Value& item : v->items) pending.push_back(&item);
    for (auto& m : v->members) pending.push_back(&m.second);
  }
}

json::Value EmptyObject() {
  json::Value v;
  v.type = json::Type::kObject;
  return v;
}

}  // namespace

Result<Settings> ReadSettings(const std::string& path) {
  Result<std::string> data = file::ReadUserFile(path, kSettingsFileMaxBytes);
  if (!data.ok()) {
    if (file::IsNotExist(data.error())) return Settings{EmptyObject(), false};
    return data.error();
  }
  // Both content and the raw spans of the parsed tree point into *data, which is freed on return;
  // that is why ClearRawSpans runs before the tree is moved out.
  std::string_view content = text::TrimSpace(*data);
  if (content.empty()) return Settings{EmptyObject(), true};

  Result<json::Value> parsed = json::ParseWhole(content);
  if (!parsed.ok()) return parsed.error().Wrap(kInvalidJSON);
  json::Value& doc = *parsed;
  // Null is tested before the object check, so a file holding only null becomes an empty object
  // rather than a type error.
  if (doc.IsNull()) return Settings{EmptyObject(), true};
  if (!doc.IsObject()) {
    return json::UnmarshalTypeError(json::TypeName(doc.type), "map[string]interface {}")
        .Wrap(kInvalidJSON);
  }
  if (Status st = json::ValidateGeneric(doc); !st.ok()) {
    return st.error().Wrap(kInvalidJSON);
  }
  ClearRawSpans(&doc);
  return Settings{std::move(doc), true};
}

const std::vector<json::Value>& HookGroups(const json::Value* v) {
  // Heap-allocated and never freed, so the returned empty list stays valid for the whole process.
  // Any other result refers into v and lives only as long as v.
  static const auto& kNone = *new std::vector<json::Value>();
  if (v == nullptr || !v->IsArray()) return kNone;
  return v->items;
}

std::vector<std::string> CommandFields(std::string_view cmd) {
  std::vector<std::string> fields;
  std::string_view s = text::TrimSpace(cmd);
  std::string current;
  char quote = 0;
  for (char c : s) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        current.push_back(c);
      }
      continue;
    }
    switch (c) {
      case '\'':
      case '"':
        quote = c;
        break;
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        // Quotes only group, and an empty field is never pushed. Example: "a b"c gives the single
        // field a bc, and x "" y gives x and y.
        if (!current.empty()) fields.push_back(std::move(current));
        current.clear();
        break;
      default:
        current.push_back(c);
    }
  }
  if (!current.empty()) fields.push_back(std::move(current));
  return fields;
}

bool IsQuarnHookProgram(std::string_view token) {
  std::string_view t = text::TrimSpace(token);
  while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  // Example: D:\Tools\QUARN-HOOK.EXE becomes D:/Tools/QUARN-HOOK.EXE, then QUARN-HOOK.EXE, then
  // quarn-hook.exe, and finally quarn-hook. Only one .exe is removed, so quarn-hook.exe.exe fails.
  std::string name = text::ReplaceAll(t, "\\", "/");
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  name = text::ToLower(name);
  if (text::HasSuffix(name, ".exe")) name.resize(name.size() - 4);
  return name == "quarn-hook";
}

bool IsQuarnHookCommand(std::string_view cmd) {
  std::vector<std::string> fields = CommandFields(cmd);
  // The bound i + 1 < size also handles zero or one field without unsigned underflow. The program
  // may sit at any position, as in env A=1 quarn-hook pre.
  for (size_t i = 0; i + 1 < fields.size(); ++i) {
    if (!IsQuarnHookProgram(fields[i])) continue;
    if (fields[i + 1] == "pre" || fields[i + 1] == "post") return true;
  }
  return false;
}

bool IsQuarnCommandHook(const json::Value& h) {
  if (!h.IsObject()) return false;
  const json::Value* cmd = h.FindExact("command");
  if (cmd == nullptr || !cmd->IsString()) return false;
  return IsQuarnHookCommand(cmd->str);
}

}  // namespace quarn::hook
