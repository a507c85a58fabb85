// Putting this program's PreToolUse and PostToolUse hooks into the host's
// settings file and taking them out again. The host's other settings, events
// and hooks survive; only entries recognised as ours (hook/settings.h) are
// ever removed. Every rewrite is preceded by a byte-exact backup and replaces
// the file atomically (a temporary file beside it renamed over it). The
// settings file is read through a link; the rewrite replaces the link.
#ifndef QUARN_SETUP_SETTINGS_MERGE_H_
#define QUARN_SETUP_SETTINGS_MERGE_H_

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace quarn::setup {

// The hook path as written into the entries: "" becomes "quarn-hook"; a path
// with a space, LF, CR, tab or double quote is refused with "path contains
// unsupported whitespace/control/quote characters"; anything else is kept as
// typed.
Result<std::string> NormalizeHookPath(std::string_view hookPath);

// {"PreToolUse":[group], "PostToolUse":[group]} for `hookPath` (already
// normalised): each group has matcher "" and one command entry, the
// PreToolUse one with timeout 120.
json::Value QuarnHooksConfig(std::string_view hookPath);

// The fragment install prints: {"hooks": QuarnHooksConfig} as indented JSON
// (no HTML escaping), an empty line and the note naming `gatewayURL`. No
// final line break.
std::string SettingsFragment(std::string_view hookPath, std::string_view gatewayURL);

// `settings.hooks`, made an object first when it is anything else (its
// content is then lost).
json::Value* HooksMap(json::Value* settings);

// Removes our entries from one group, in place. A group that is not an
// object, or whose `hooks` is not an array, stays unchanged and is kept.
// Returns false when the group is left without entries and is to be dropped.
bool RemoveQuarnHooksFromGroup(json::Value* group);

// Removes our entries from the PreToolUse and PostToolUse events of a hooks
// object; an event left without groups (or not an array) is deleted.
void RemoveQuarnHooksFrom(json::Value* hooks);

// RemoveQuarnHooksFrom on `settings.hooks` when it is an object; else nothing.
void RemoveQuarnHooks(json::Value* settings);

// Makes `settings.hooks` an object (HooksMap), removes our old entries and
// appends one group of ours to each of the two events. Everything is edited
// in place: nothing of the user's document is copied.
void MergeQuarnHooks(json::Value* settings, std::string_view hookPath);

// "<path>.quarn-backup-YYYYMMDDTHHMMSSZ" for the process clock's current UTC
// second.
std::string BackupPath(const std::string& path);

// Copies the file byte for byte to BackupPath(path) (mode 0600, replacing a
// backup of the same second, flushed to disk); returns the backup's path.
Result<std::string> BackupFile(const std::string& path);

// Writes the settings as indented JSON (keys in byte order, HTML-escaped
// strings) plus a line break: directory created 0700 if missing, then the
// file replaced atomically with mode 0600, flushed to disk. Text longer than
// hook::kSettingsFileMaxBytes, which the settings reader would refuse, is not
// written.
Status WriteSettings(const std::string& path, const json::Value& settings);

// Read, merge, check that the host would load the result
// (CheckHostLoadsGuardHooks), back up (when a file existed), write. The
// backup's path, or "" when no settings file existed. A refused result leaves
// no backup and the file untouched.
Result<std::string> ApplyInstall(const std::string& settingsPath, std::string_view hookPath);

// Read, remove, check as for install, back up, write. With no settings file
// nothing is written and the result is "".
Result<std::string> ApplyUninstall(const std::string& settingsPath);

}  // namespace quarn::setup

#endif  // QUARN_SETUP_SETTINGS_MERGE_H_
