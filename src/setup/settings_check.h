// Whether the host would load a settings document we are about to write.
//
// The host refuses the whole settings file when one hook of PreToolUse or
// PermissionRequest cannot be loaded (a guard it cannot run might be what
// protects everything beside it), and then runs none of its hooks, ours
// included. A broken entry of any other event is only skipped. So a file
// whose guard events hold a malformed group or entry must never be written:
// the install would report success while every tool call runs ungoverned.
#ifndef QUARN_SETUP_SETTINGS_CHECK_H_
#define QUARN_SETUP_SETTINGS_CHECK_H_

#include "base/json.h"
#include "base/result.h"

namespace quarn::setup {

// Checks the shape of `settings.hooks.PreToolUse` and
// `settings.hooks.PermissionRequest` as the host loads them:
// - the event is an array of groups;
// - a group is an object whose `matcher`, when present, is a string and
//   whose `hooks` is an array of entries;
// - an entry is an object with a known `type` ("command", "prompt",
//   "agent", "http", "mcp_tool"); a command entry has a string `command`, a
//   prompt entry a string `prompt`; a `timeout`, when present, is a number
//   above 0.
// A `hooks` member that is not an object is ignored by the host, not
// refused, and so passes. The error names the offending place the way the
// host does ("hooks.PreToolUse.0.hooks.1.timeout: ...").
Status CheckHostLoadsGuardHooks(const json::Value& settings);

}  // namespace quarn::setup

#endif  // QUARN_SETUP_SETTINGS_CHECK_H_
