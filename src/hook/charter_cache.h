// The charter entry, its per-account cache file and epoch file, and the
// validation every charter passes before it is used (issue time, expiry,
// policy-epoch downgrade).
#ifndef QUARN_HOOK_CHARTER_CACHE_H_
#define QUARN_HOOK_CHARTER_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quarn::hook {

// The charter in force. JSON members in field order; account_id omitted when empty.
struct CharterCacheEntry {
  std::string accountID;       // account_id
  std::string orgID;           // org_id: tenant id; "" for the built-in fallback
  std::string charterID;       // charter_id
  int64_t charterVersion = 0;  // charter_version
  int64_t policyEpoch = 0;     // policy_epoch
  std::string issuedAt;        // issued_at (RFC 3339; "" = unknown)
  std::string expiresAt;       // charter_expires_at (RFC 3339; "" = none)
  std::string schemaVersion;   // schema_version
  std::string rules;           // rules: raw JSON as received ("" = absent, written null)
  std::string defaultVerdict;  // default_verdict
  int64_t fetchedAt = 0;       // fetched_at (Unix seconds)
};

// The cache file is read only when it holds at most this many bytes; an
// entry that would be larger is not cached. The epoch file likewise.
inline constexpr size_t kCharterCacheMaxBytes = 64 << 20;
inline constexpr size_t kCharterEpochMaxBytes = 1024;

// Compact JSON of an entry (rules compacted, HTML-escaped).
std::string EncodeCharterCacheEntry(const CharterCacheEntry& e);
// Whole-document decode with lenient member matching; wrong types fail.
Result<CharterCacheEntry> DecodeCharterCacheEntry(std::string_view data);

// orgID = TenantID(accountID, orgID), then accountID = orgID.
void NormalizeCacheTenantID(CharterCacheEntry* e);

// The cached entry of `expectedOrgID` (blank: the process-wide account scope)
// when at most 300 s old and of that tenant; not validated.
std::optional<CharterCacheEntry> GetCachedCharter(std::string_view expectedOrgID);
// The cached entry of any age, validated (a failure prints
// "[QUARN] cached charter fallback failed validation: <cause>").
std::optional<CharterCacheEntry> GetAnyCachedCharter(std::string_view expectedOrgID);
// Stamps fetched_at, normalises the tenant and replaces the cache file of the
// entry's tenant atomically, flushed to disk; failures are ignored.
void SetCachedCharter(CharterCacheEntry* e);

// Issue time, expiry and epoch checks, then records the entry's epoch.
Status ValidateCharter(const CharterCacheEntry& e);

// The two halves of ValidateCharter. The lifecycle checks a fetched charter,
// compiles its rules and records its epoch only once it is accepted, so a
// newer charter that never became usable cannot shut out the last accepted one.
Status CheckCharter(const CharterCacheEntry& e);
void RecordCharterEpoch(const CharterCacheEntry& e);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_CHARTER_CACHE_H_
