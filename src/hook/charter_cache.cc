/*
 * Keeps one charter entry per tenant in a JSON cache file and one policy epoch per tenant in a
 * small text file, and checks entries before use. ReadCachedCharter is the shared read path: it
 * picks the tenant's file (or the process-scope file for a blank tenant), decodes it, rewrites the
 * tenant through NormalizeCacheTenantID, optionally applies the 300 s freshness limit, then checks
 * the tenant. SetCachedCharter stamps and normalises before encoding, so a file read back names
 * the tenant it was stored under. ValidateCharter is CheckCharter followed by RecordCharterEpoch;
 * keeping them apart lets a caller record the epoch only once a charter is accepted.
 */
#include "hook/charter_cache.h"

#include <chrono>

#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "base/output.h"
#include "base/text.h"
#include "hook/tenant.h"

namespace quarn::hook {

namespace {

// Age limit for GetCachedCharter; an entry exactly 300 s old still counts as fresh because the
// comparison below is strictly greater-than.
constexpr int64_t kFreshCharterSeconds = 300;
// Allowance for clock difference on issued_at: with now at 12:00:00, 12:00:30 is accepted and
// 12:00:40 is refused.
constexpr std::chrono::seconds kIssueSkew{30};

// The cache file to read for an expected tenant.
std::string CachePathToRead(std::string_view expectedOrgID) {
  // A blank or all-space tenant reads the process-scope file; a non-blank one is passed on
  // untrimmed.
  if (!text::TrimSpace(expectedOrgID).empty()) return CharterCachePathForOrg(expectedOrgID);
  return CharterCachePath();
}

// Steps shared by both readers: read, decode, normalise, tenant check.
std::optional<CharterCacheEntry> ReadCachedCharter(std::string_view expectedOrgID,
                                                   bool checkAge) {
  std::string path = CachePathToRead(expectedOrgID);
  // An empty path is a miss: nothing is read.
  if (path.empty()) return std::nullopt;
  Result<std::string> data = file::ReadFile(path, kCharterCacheMaxBytes);
  // A missing file, a read error or a file over kCharterCacheMaxBytes all count as no entry.
  if (!data.ok()) return std::nullopt;
  Result<CharterCacheEntry> entry = DecodeCharterCacheEntry(*data);
  if (!entry.ok()) return std::nullopt;
  // Normalised before the tenant check, so the tenant compared is the one TenantID derives from
  // account_id and org_id, not org_id as written; the tests show account_id acct-a overriding
  // org_id org-b.
  NormalizeCacheTenantID(&*entry);
  if (checkAge) {
    // Age runs from fetched_at to the clock's now; per the tests a stamp in the future is fresh
    // and the most negative stamp is stale.
    if (timefmt::SecondsSince(GetClock().Now(), entry->fetchedAt) > kFreshCharterSeconds) {
      return std::nullopt;
    }
  }
  // A blank expected tenant accepts whatever tenant the process-scope file holds; otherwise the
  // normalised id must equal the expected one exactly.
  if (!text::TrimSpace(expectedOrgID).empty() && entry->orgID != expectedOrgID) {
    return std::nullopt;
  }
  return std::move(*entry);
}

}  // namespace

// Members go out in a fixed order, with account_id only when non-empty; rules pass through Raw, so
// the header's note applies: an empty string is written as null and JSON text is compacted and
// HTML-escaped.
std::string EncodeCharterCacheEntry(const CharterCacheEntry& e) {
  json::Writer w;
  w.BeginObject();
  if (!e.accountID.empty()) w.Key("account_id").String(e.accountID);
  w.Key("org_id").String(e.orgID);
  w.Key("charter_id").String(e.charterID);
  w.Key("charter_version").Int(e.charterVersion);
  w.Key("policy_epoch").Int(e.policyEpoch);
  w.Key("issued_at").String(e.issuedAt);
  w.Key("charter_expires_at").String(e.expiresAt);
  w.Key("schema_version").String(e.schemaVersion);
  w.Key("rules").Raw(e.rules);
  w.Key("default_verdict").String(e.defaultVerdict);
  w.Key("fetched_at").Int(e.fetchedAt);
  w.EndObject();
  return w.Take();
}

// All binders are evaluated while the initializer list is built, and the first failing status in
// list order is returned; the tests show a document lacking most members still decodes.
Result<CharterCacheEntry> DecodeCharterCacheEntry(std::string_view data) {
  Result<json::Value> doc = json::ParseWhole(data);
  if (!doc.ok()) return doc.error();
  const json::Value& v = *doc;
  CharterCacheEntry e;
  for (Status s :
       {json::BindCheckObject(v, "main.charterCacheEntry"),
        json::BindString(v, "account_id", &e.accountID), json::BindString(v, "org_id", &e.orgID),
        json::BindString(v, "charter_id", &e.charterID),
        json::BindInt64(v, "charter_version", &e.charterVersion),
        json::BindInt64(v, "policy_epoch", &e.policyEpoch),
        json::BindString(v, "issued_at", &e.issuedAt),
        json::BindString(v, "charter_expires_at", &e.expiresAt),
        json::BindString(v, "schema_version", &e.schemaVersion),
        json::BindRaw(v, "rules", &e.rules),
        json::BindString(v, "default_verdict", &e.defaultVerdict),
        json::BindInt64(v, "fetched_at", &e.fetchedAt)}) {
    // The object check is listed first, so a non-object document such as [] reports that failure
    // ahead of any member error.
    if (!s.ok()) return s.error();
  }
  return e;
}

// Afterwards accountID and orgID always hold the same value.
void NormalizeCacheTenantID(CharterCacheEntry* e) {
  e->orgID = TenantID(e->accountID, e->orgID);
  e->accountID = e->orgID;
}

// No validation here: the caller must validate a fresh entry before use.
std::optional<CharterCacheEntry> GetCachedCharter(std::string_view expectedOrgID) {
  return ReadCachedCharter(expectedOrgID, /*checkAge=*/true);
}

std::optional<CharterCacheEntry> GetAnyCachedCharter(std::string_view expectedOrgID) {
  std::optional<CharterCacheEntry> entry = ReadCachedCharter(expectedOrgID, /*checkAge=*/false);
  if (!entry) return std::nullopt;
  // On success ValidateCharter also records this entry's epoch, so falling back to a last-good
  // entry can raise the stored epoch to its value.
  if (Status s = ValidateCharter(*entry); !s.ok()) {
    output::Err("[QUARN] cached charter fallback failed validation: " + s.message() + "\n");
    return std::nullopt;
  }
  return entry;
}

void SetCachedCharter(CharterCacheEntry* e) {
  // The caller's entry is changed in place, so it comes back with the new fetched_at and the
  // normalised tenant.
  e->fetchedAt = timefmt::UnixSeconds(GetClock().Now());
  NormalizeCacheTenantID(e);
  // The directory follows the normalised tenant: a blank one writes into the process-scope state
  // directory, which is where a blank-tenant read looks.
  std::string dir = text::TrimSpace(e->orgID).empty() ? QuarnLocalStateDir()
                                                      : QuarnLocalStateDirForAccount(e->orgID);
  if (dir.empty()) return;
  std::string data = EncodeCharterCacheEntry(*e);
  // An entry over the size limit is not written at all, since a reader would refuse the file
  // anyway.
  if (data.size() > kCharterCacheMaxBytes || !file::MkdirAll(dir).ok()) return;
  (void)file::WriteFileAtomic(file::Join({dir, "charter_cache.json"}), data, file::Flush::kYes);
}

// Only issue time, expiry and epoch are checked, never the rules; a timestamp that does not parse
// is skipped, so issued_at "tomorrow" passes.
Status CheckCharter(const CharterCacheEntry& e) {
  WallTime now = GetClock().Now();
  if (!e.issuedAt.empty()) {
    Result<WallTime> issued = timefmt::ParseRFC3339(e.issuedAt);
    // Checked before expiry, so an entry both issued in the future and expired reports the
    // issue-time error.
    if (issued.ok() && *issued > now + kIssueSkew) {
      return Error("charter issued_at is in the future");
    }
  }
  if (!e.expiresAt.empty()) {
    Result<WallTime> expires = timefmt::ParseRFC3339(e.expiresAt);
    // Strictly before now: an expiry equal to now still passes.
    if (expires.ok() && *expires < now) return Error("charter has expired");
  }
  std::string path = CharterEpochPathForOrg(e.orgID);
  // With no epoch path there is nothing to compare against, so the entry passes.
  if (path.empty()) return Status::OK();
  Result<std::string> storedText = file::ReadFile(path, kCharterEpochMaxBytes);
  // A missing epoch file means no epoch seen yet, so any epoch passes.
  if (storedText.ok()) {
    int64_t stored = 0;
    (void)text::ParseInt64(text::TrimSpace(*storedText), &stored);
    // Equal epochs pass; only a strictly lower one counts as a downgrade.
    if (e.policyEpoch < stored) {
      return Error("policy epoch " + std::to_string(e.policyEpoch) + " < previously seen " +
                   std::to_string(stored) + " (downgrade)");
    }
  }
  return Status::OK();
}

void RecordCharterEpoch(const CharterCacheEntry& e) {
  // Always the per-account directory, unlike SetCachedCharter; per the tests a blank tenant's
  // epoch lands under "unknown-account".
  std::string dir = QuarnLocalStateDirForAccount(e.orgID);
  if (dir.empty()) return;
  std::string path = file::Join({dir, "charter_epoch"});
  std::string epoch = std::to_string(e.policyEpoch);
  // Every call of a warm process re-validates the same charter: leave a file
  // that already holds exactly this text alone.
  if (Result<std::string> stored = file::ReadFile(path, kCharterEpochMaxBytes);
      stored.ok() && *stored == epoch) {
    return;
  }
  // Any epoch given is written, lower or higher; only CheckCharter refuses a downgrade, so a
  // caller must check before recording.
  if (!file::MkdirAll(dir).ok()) return;
  (void)file::WriteFile(path, epoch, file::Flush::kYes);
}

Status ValidateCharter(const CharterCacheEntry& e) {
  if (Status s = CheckCharter(e); !s.ok()) return s;
  // Recording only after a passing check means a refused charter never moves the stored epoch.
  RecordCharterEpoch(e);
  return Status::OK();
}

}  // namespace quarn::hook
