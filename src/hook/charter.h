// The charter lifecycle: the active charter of an account for one process,
// reused from the cache for five minutes, else fetched (GET /v1/charters),
// verified when signed or refused as a downgrade when plain after signing was
// established, validated, compiled and cached, with the last accepted charter
// or the built-in minimum-safe rules standing in for a rejected one.
#ifndef QUARN_HOOK_CHARTER_H_
#define QUARN_HOOK_CHARTER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hook/charter_cache.h"
#include "policy/rules.h"

namespace quarn::hook {

// One item of the GET /v1/charters answer.
struct CharterItem {
  std::string charterID;       // charter_id
  std::string accountID;       // account_id
  std::string orgID;           // org_id
  int64_t version = 0;         // version
  std::string status;          // status
  std::string rules;           // rules (raw JSON; "" when absent)
  std::string defaultVerdict;  // default_verdict
  int64_t policyEpoch = 0;     // policy_epoch
  std::string issuedAt;        // issued_at
  std::string expiresAt;       // charter_expires_at
  std::string schemaVersion;   // schema_version
  std::string signature;       // signature
  std::string signedPayload;   // signed_payload
  std::string keyID;           // key_id
  std::string name;            // name
};

// The answer's items, in order (whole-body decode; a member of the wrong JSON
// type anywhere makes the answer unusable).
Result<std::vector<CharterItem>> DecodeCharterList(std::string_view body);

// Schema tag of the built-in entry.
inline constexpr char kBundledMinimumSafeSchema[] = "bundled-minimum-safe";
// The built-in minimum-safe rules: a JSON array of five rules.
extern const char kBundledMinimumSafeRules[];
// The built-in entry: those rules, default verdict "deny", the schema tag above.
CharterCacheEntry ApplyBundledMinimumSafe();

// The process-wide compiled rules of the active charter (empty at start;
// written only by FetchActiveCharter).
std::vector<policy::CompiledRule>& ActiveCompiledRules();

// CompileCharterRules of the entry's rules.
Result<std::vector<policy::CompiledRule>> CompileCharterRules(const CharterCacheEntry& entry);

// What stands in for the active charter once one of its patterns, left for
// first use, turns out not to compile (`fault`, printed as the rejection
// line): a charter holding that pattern is rejected, so, as for a fetched
// charter whose rules do not compile, the last accepted charter of
// `expectedOrgID` takes over when every one of its patterns compiles (they
// are all compiled here), else there is no charter.
std::optional<CharterCacheEntry> StandInForFaultyCharter(const std::string& expectedOrgID,
                                                         const Status& fault);

// Time-out of the charter list's request.
inline constexpr std::chrono::seconds kCharterFetchTimeout{5};

// The active charter, or none (the ladder's no-charter case). Sets the
// process-wide account scope from `expectedOrgID` first. A caller with less
// time than kCharterFetchTimeout passes what it has (none: no request).
std::optional<CharterCacheEntry> FetchActiveCharter(
    const std::string& apiKey, const std::string& gatewayURL, const std::string& expectedOrgID,
    std::chrono::milliseconds timeout = kCharterFetchTimeout);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_CHARTER_H_
