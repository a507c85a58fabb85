// The shadow log: a per-user tally of the guard rules that governed calls
// would have matched, kept in ~/.quarn/shadow-log.json under an advisory lock,
// with a summary uploaded once a day or whenever 100 calls have gathered.
#ifndef QUARN_HOOK_SHADOW_LOG_H_
#define QUARN_HOOK_SHADOW_LOG_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/result.h"
#include "hook/verdict.h"

namespace quarn::hook {

// One guard rule as the tally reads it.
struct ShadowRule {
  std::string ruleID;   // rule_id
  std::string tool;     // tool ("*" for any)
  std::string pattern;  // pattern
  std::string verdict;  // verdict (read, not used by the tally)
};

// The compiled-in guard-rule catalog: a JSON array of fifteen rules.
extern const char kGuardRulesJSON[];

// Decodes a catalog (whole-body JSON array of rules).
Result<std::vector<ShadowRule>> DecodeGuardRules(std::string_view json);

// The catalog, decoded once per process on first use. Empty when it failed to
// decode; the failure is reported once on standard error.
const std::vector<ShadowRule>& LoadGuardRules();

// The tally file's contents.
struct ShadowState {
  std::map<std::string, int64_t> counts;  // counts, by rule id
  std::string periodStart;                // period_start
  std::string lastUpdated;                // last_updated
  int64_t totalEvents = 0;                // total_events
};

// ~/.quarn/shadow-log.json; "" when the home directory is unknown.
std::string ShadowLogPath();
// The tally file is read only when it holds at most this many bytes (a real
// one holds well under one KiB); a larger one counts as undecodable.
inline constexpr size_t kShadowLogMaxBytes = 64 * 1024;
// The log path with ".lock" appended ("" as above).
std::string ShadowLockPath();
// <temporary directory>/quarn-shadow-upload-<local date>.
std::string ShadowSentinelPath();

// A fresh state: empty counts, period_start now, no events.
ShadowState FreshShadowState();
// Compact JSON: counts, period_start, last_updated, total_events.
std::string EncodeShadowState(const ShadowState& state);
// The stored state, or a fresh one when the file is unreadable or undecodable.
ShadowState ReadShadowState();
// Stamps last_updated and replaces the file atomically, unflushed (it is
// written on every call); failures are ignored.
void WriteShadowState(ShadowState& state);

// Whether the tally that produced `state` should upload a summary.
bool ShouldUploadShadow(const ShadowState& state);
// The POST /v1/shadow-log/summary body for `state`, stamped now.
std::string ShadowSummaryBody(const ShadowState& state);
// Sends the summary; on a 2xx answer resets and writes the state and writes
// today's upload marker. Best effort.
void UploadShadowLog(ShadowState& state);

// Whether `pattern` finds a match anywhere in `input` (a pattern that does not
// compile matches nothing).
bool MatchShadowRule(const std::string& pattern, std::string_view input);

// Exclusive, non-blocking flock of an open lock file, and its release.
bool TryShadowFileLock(file::FileLock* lock);
void ShadowFileUnlock(file::FileLock* lock);
// Runs `fn` holding the shadow-log lock. Skips it when another process holds
// the lock; runs it unlocked when the lock file cannot be opened.
void WithShadowLock(const std::function<void()>& fn);

// Tallies one governed call; never affects the decision.
void ShadowEvaluate(const PreInput& req);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_SHADOW_LOG_H_
