// The host agent's user settings file (~/.claude/settings.json): reading it as
// one JSON object, and recognising this program's own hook entries in it.
// Nothing here writes the file.
#ifndef QUARN_HOOK_SETTINGS_H_
#define QUARN_HOOK_SETTINGS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quarn::hook {

// A settings document as read from disk. `doc` is always a JSON object; of
// duplicate member names the last one counts (json::Value::FindExact, and
// json::Writer::Generic when written back). Every `raw` span in `doc` is
// empty: the text it was parsed from is gone.
struct Settings {
  json::Value doc;
  bool existed = false;  // a file (possibly blank) was found at the path
};

// A settings file is read only when it holds at most this many bytes; a
// larger one is a read error.
inline constexpr size_t kSettingsFileMaxBytes = 16 << 20;

// Reads and parses the settings file at `path`.
// - No file: an empty object, existed false.
// - Any other read failure: the read error unchanged (it names the path).
// - Blank content (after trimming white space) or the literal null: an empty
//   object, existed true.
// - Anything but one JSON object: "settings.json is not valid JSON: <reason>".
Result<Settings> ReadSettings(const std::string& path);

// The list held by a JSON value: its elements when it is an array, else no
// elements (absent, null, object, string, number, bool). nullptr is absent.
const std::vector<json::Value>& HookGroups(const json::Value* v);
inline const std::vector<json::Value>& HookGroups(const json::Value& v) { return HookGroups(&v); }

// The quote-aware splitter of a hook command line: single or double quotes
// group (and are dropped), space, tab, LF and CR separate, nothing escapes.
std::vector<std::string> CommandFields(std::string_view cmd);

// Whether one command-line field names this program's executable, in any
// directory, any letter case, with or without ".exe".
bool IsQuarnHookProgram(std::string_view token);

// Whether the command line runs this program with "pre" or "post" as the
// argument right after the executable.
bool IsQuarnHookCommand(std::string_view cmd);

// Whether `h` is a hook entry (an object) whose string `command` passes
// IsQuarnHookCommand.
bool IsQuarnCommandHook(const json::Value& h);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_SETTINGS_H_
