// The organisation lookup (GET /v1/orgs/me): tenant id, plan and evaluation
// mode, cached for 60 seconds per API key in the temporary directory, with an
// enforcing fallback plan whenever the lookup fails.
#ifndef QUARN_HOOK_ORG_INFO_H_
#define QUARN_HOOK_ORG_INFO_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::hook {

// The plans under which the decision ladder enforces (exact comparison).
inline constexpr const char* kEnforcingPlans[] = {"team", "business", "enterprise", "regulated",
                                                  "sovereign"};
// The plan a failed lookup yields; one of kEnforcingPlans.
inline constexpr char kFallbackPlan[] = "enterprise";

struct OrgInfo {
  std::string orgID;           // tenant id; "" after a failed lookup
  std::string tier;            // plan name
  std::string evaluationMode;  // "local" when the gateway leaves it empty
};

// $TMPDIR (or /tmp) / "quarn-hook-tier-<16 hex of SHA-256(QUARN_API_KEY)>.json".
std::string TierCachePath();
// The cache file is read only when it holds at most this many bytes; an
// entry that would be larger (a gateway's giant organisation id) is not cached.
inline constexpr size_t kTierCacheMaxBytes = 64 * 1024;

// A fresh cache entry (at most 60 s old, not from the future), or none. The
// file is read only when it is a regular file (no link followed) owned by the
// current user and not writable by group or others.
std::optional<OrgInfo> GetCachedTier();

// Writes the cache entry stamped now (mode 0600, never through a link);
// failures are ignored.
void SetCachedTier(std::string_view tier, std::string_view evaluationMode, std::string_view orgID);

// Time-out of the lookup.
inline constexpr std::chrono::seconds kOrgLookupTimeout{5};

// The organisation of `apiKey` at `gatewayURL`, never none: a fresh cache
// entry, the gateway's answer, or the fallback plan with "local" and "".
// A caller with less time than kOrgLookupTimeout passes what it has; a
// lookup that runs out of it says nothing about the gateway, so its
// fallback is neither cached nor announced.
OrgInfo FetchOrgInfo(const std::string& apiKey, const std::string& gatewayURL,
                     std::chrono::milliseconds timeout = kOrgLookupTimeout);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_ORG_INFO_H_
