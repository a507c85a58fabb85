/*
 * Resolves the caller's tenant, plan and evaluation mode, first from a per-key JSON file in the
 * temporary directory, then from a gateway GET, and otherwise from the fallback plan. FetchOrgInfo
 * drives the path: GetCachedTier answers while an entry is at most kTierCacheSeconds old.
 * Otherwise the gateway is asked, and its answer, or the fallback after a gateway failure, is
 * stored through SetCachedTier at the path TierCachePath gives. A request that cannot be built, or
 * a time-out within a budget shorter than kOrgLookupTimeout, returns the fallback without writing
 * the file, so the next call asks again.
 */
#include "hook/org_info.h"

#include <chrono>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json.h"
#include "base/output.h"
#include "hook/gateway.h"
#include "hook/tenant.h"
#include "policy/gateway_request.h"

namespace quarn::hook {

namespace {

// An entry stamped 1000 serves calls up to now 1060; at 1061 its age is 61 and the gateway is
// asked again.
constexpr int64_t kTierCacheSeconds = 60;

OrgInfo FallbackOrgInfo() { return OrgInfo{"", kFallbackPlan, "local"}; }

// Caching the fallback with an empty org id lets later calls within the window skip the gateway
// instead of retrying it.
void CacheFallback() { SetCachedTier(kFallbackPlan, "local", ""); }

}  // namespace

std::string TierCachePath() {
  std::string name = "quarn-hook-tier-";
  // Only the first 16 hex digits of the key's digest name the file, so each key gets its own entry
  // and the raw key never appears in the path.
  name += crypto::Sha256Hex(env::Get("QUARN_API_KEY")).substr(0, 16);
  name += ".json";
  return file::Join({file::TempDir(), name});
}

std::optional<OrgInfo> GetCachedTier() {
  // Any read failure, including an absent file, means no entry.
  Result<std::string> data = file::ReadPrivateFile(TierCachePath(), kTierCacheMaxBytes);
  if (!data.ok()) return std::nullopt;
  Result<json::Value> doc = json::ParseWhole(*data);
  if (!doc.ok()) return std::nullopt;
  std::string tier, mode, org;
  int64_t fetchedAt = 0;
  // One mistyped field discards the whole entry rather than using part of it.
  if (!json::BindCheckObject(*doc, "main.tierCache").ok() ||
      !json::BindString(*doc, "tier", &tier).ok() ||
      !json::BindString(*doc, "evaluation_mode", &mode).ok() ||
      !json::BindString(*doc, "org_id", &org).ok() ||
      !json::BindInt64(*doc, "fetched_at", &fetchedAt).ok()) {
    return std::nullopt;
  }
  // Age is now minus the stamp in seconds: stamp 1000 at now 1060 gives 60 (kept), at 1061 gives
  // 61 (stale).
  int64_t age = timefmt::SecondsSince(GetClock().Now(), fetchedAt);
  // Another local user cannot write this file, but a stamp from the future
  // would keep any entry alive; it counts as stale.
  if (age > kTierCacheSeconds || age < 0) return std::nullopt;
  // An entry with an empty mode reads as local, the same default FetchOrgInfo applies to the
  // gateway's answer.
  if (mode.empty()) mode = "local";
  return OrgInfo{org, tier, mode};
}

void SetCachedTier(std::string_view tier, std::string_view evaluationMode, std::string_view orgID) {
  json::Writer w;
  w.BeginObject();
  w.Key("tier").String(tier);
  w.Key("evaluation_mode").String(evaluationMode);
  w.Key("org_id").String(orgID);
  w.Key("fetched_at").Int(timefmt::UnixSeconds(GetClock().Now()));
  w.EndObject();
  // An oversized entry is not written, since GetCachedTier would refuse to read it back.
  if (w.str().size() > kTierCacheMaxBytes) return;
  (void)file::WriteNoFollow(TierCachePath(), w.str(), file::Flush::kNo);
}

OrgInfo FetchOrgInfo(const std::string& apiKey, const std::string& gatewayURL,
                     std::chrono::milliseconds timeout) {
  // A cached fallback also answers here, which keeps an unreachable gateway from being asked more
  // than once per window.
  if (std::optional<OrgInfo> cached = GetCachedTier()) return *cached;
  if (timeout <= std::chrono::milliseconds(0)) return FallbackOrgInfo();

  http::Request req = policy::NewGatewayRequest(gatewayURL, apiKey, "GET", "/v1/orgs/me", timeout);
  SetObservabilityHeaders(&req, "");
  http::Response resp = http::Send(req);
  if (resp.failure == http::Failure::kBuild) return FallbackOrgInfo();
  // A time-out within a budget smaller than the lookup's own limit says nothing about the gateway,
  // so the fallback is returned uncached and unannounced.
  if (resp.timedOut && timeout < kOrgLookupTimeout) return FallbackOrgInfo();
  // Only a send failure is announced; because it is also cached, later calls within the window
  // answer from the file without printing.
  if (resp.failure == http::Failure::kSend) {
    output::Err("[QUARN] governance API unreachable — enforcing fallback plan with local evaluation\n");
    CacheFallback();
    return FallbackOrgInfo();
  }
  if (resp.status != 200 || resp.failure != http::Failure::kNone) {
    CacheFallback();
    return FallbackOrgInfo();
  }

  Result<json::Value> doc = json::ParseWhole(resp.body);
  std::string accountID, orgID, tier, mode;
  // A non-object body, trailing text, a mistyped field or an empty tier all fall back like a bad
  // status.
  if (!doc.ok() || !json::BindCheckObject(*doc, "main.orgResponse").ok() ||
      !json::BindString(*doc, "account_id", &accountID).ok() ||
      !json::BindString(*doc, "org_id", &orgID).ok() ||
      !json::BindString(*doc, "tier", &tier).ok() ||
      !json::BindString(*doc, "evaluation_mode", &mode).ok() || tier.empty()) {
    CacheFallback();
    return FallbackOrgInfo();
  }
  if (mode.empty()) mode = "local";
  std::string tenant = TenantID(accountID, orgID);
  // The derived tenant is cached rather than the raw ids, so a cached read returns the same
  // OrgInfo as this answer.
  SetCachedTier(tier, mode, tenant);
  return OrgInfo{tenant, tier, mode};
}

}  // namespace quarn::hook
