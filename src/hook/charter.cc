#include "hook/charter.h"

#include <chrono>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/http.h"
#include "base/json.h"
#include "base/output.h"
#include "base/text.h"
#include "hook/charter_verify.h"
#include "hook/gateway.h"
#include "hook/tenant.h"
#include "policy/gateway_request.h"

namespace quarn::hook {

namespace {

Status BindItem(const json::Value& v, CharterItem* it) {
  for (Status s :
       {json::BindCheckObject(v, "main.charterItem"),
        json::BindString(v, "charter_id", &it->charterID),
        json::BindString(v, "account_id", &it->accountID),
        json::BindString(v, "org_id", &it->orgID), json::BindInt64(v, "version", &it->version),
        json::BindString(v, "status", &it->status), json::BindRaw(v, "rules", &it->rules),
        json::BindString(v, "default_verdict", &it->defaultVerdict),
        json::BindInt64(v, "policy_epoch", &it->policyEpoch),
        json::BindString(v, "issued_at", &it->issuedAt),
        json::BindString(v, "charter_expires_at", &it->expiresAt),
        json::BindString(v, "schema_version", &it->schemaVersion),
        json::BindString(v, "signature", &it->signature),
        json::BindString(v, "signed_payload", &it->signedPayload),
        json::BindString(v, "key_id", &it->keyID), json::BindString(v, "name", &it->name)}) {
    if (!s.ok()) return s;
  }
  return Status::OK();
}

// One "items" member: null is the empty list.
Result<std::vector<CharterItem>> BindItems(const json::Value& list) {
  std::vector<CharterItem> items;
  if (list.IsNull()) return items;
  if (!list.IsArray()) {
    return Error("json: cannot unmarshal " + std::string(list.IsObject() ? "object" : "value") +
                 " into Go struct field .items of type []main.charterItem");
  }
  items.reserve(list.items.size());
  for (const json::Value& v : list.items) {
    CharterItem item;
    if (Status s = BindItem(v, &item); !s.ok()) return s.error();
    items.push_back(std::move(item));
  }
  return items;
}

// The charter list, or none when it cannot be had (nothing is printed).
std::optional<std::vector<CharterItem>> FetchCharterList(const std::string& apiKey,
                                                         const std::string& gatewayURL,
                                                         std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds(0)) return std::nullopt;
  http::Request req = policy::NewGatewayRequest(gatewayURL, apiKey, "GET", "/v1/charters", timeout);
  SetObservabilityHeaders(&req, "");
  http::Response resp = http::Send(req);
  if (!resp.ok() || resp.status != 200) return std::nullopt;
  Result<std::vector<CharterItem>> items = DecodeCharterList(resp.body);
  if (!items.ok()) return std::nullopt;
  return std::move(*items);
}

// Takes `entry` into force: its rules become the active ones.
std::optional<CharterCacheEntry> UseEntry(CharterCacheEntry entry,
                                          std::vector<policy::CompiledRule> rules) {
  ActiveCompiledRules() = std::move(rules);
  return entry;
}

// The last accepted charter of the expected tenant when it validates and its
// rules compile.
std::optional<CharterCacheEntry> LastGood(const std::string& expectedOrgID) {
  std::optional<CharterCacheEntry> last = GetAnyCachedCharter(expectedOrgID);
  if (!last) return std::nullopt;
  Result<std::vector<policy::CompiledRule>> rules = CompileCharterRules(*last);
  if (!rules.ok()) return std::nullopt;
  return UseEntry(std::move(*last), std::move(*rules));
}

// What stands in for a rejected charter: the last accepted one, else the
// built-in minimum-safe rules.
std::optional<CharterCacheEntry> RejectionFallback(const std::string& expectedOrgID) {
  if (std::optional<CharterCacheEntry> last = LastGood(expectedOrgID)) return last;
  output::Err(
      "[QUARN] FALLBACK: using bundled minimum-safe ruleset (sudo + self-protection, "
      "default=deny)\n");
  CharterCacheEntry bundled = ApplyBundledMinimumSafe();
  Result<std::vector<policy::CompiledRule>> rules = CompileCharterRules(bundled);
  return UseEntry(std::move(bundled), rules.ok() ? std::move(*rules)
                                                 : std::vector<policy::CompiledRule>{});
}

// Whether SetCachedCharter would write `entry` into the account directory
// whose epoch file and signing marker it was checked against, its own
// tenant's. It would not for a tenant-less entry while the lookup named an
// account: that goes to the named account's directory, over its last
// accepted charter. Such an entry serves this call only.
bool CachedWhereChecked(const CharterCacheEntry& entry) {
  return !text::TrimSpace(entry.orgID).empty() ||
         QuarnLocalStateDir() == QuarnLocalStateDirForAccount(entry.orgID);
}

// Validation, compilation and caching of a fetched charter. The policy epoch
// is recorded only once the rules have compiled: a newer charter that never
// came into force must not lock out the last accepted one by its epoch.
std::optional<CharterCacheEntry> AcceptFetched(CharterCacheEntry entry,
                                               const std::string& expectedOrgID, bool signedItem) {
  if (Status s = CheckCharter(entry); !s.ok()) {
    output::Err("[QUARN] charter rejected — validation failed: " + s.message() + "\n");
    return RejectionFallback(expectedOrgID);
  }
  Result<std::vector<policy::CompiledRule>> rules = CompileCharterRules(entry);
  if (!rules.ok()) {
    output::Err("[QUARN] charter rejected — invalid regex: " + rules.error().message() + "\n");
    std::optional<CharterCacheEntry> last = LastGood(expectedOrgID);
    if (signedItem) return last;
    if (last) {
      output::Err("[QUARN] using last-good cached charter (may be expired)\n");
    } else {
      output::Err("[QUARN] CRITICAL: no valid charter available\n");
    }
    return last;
  }
  RecordCharterEpoch(entry);
  ActiveCompiledRules() = std::move(*rules);
  if (CachedWhereChecked(entry)) SetCachedCharter(&entry);
  return entry;
}

std::optional<CharterCacheEntry> FromSignedItem(const CharterItem& item,
                                                const std::string& expectedOrgID) {
  if (item.signature.empty() || item.keyID.empty() || item.signedPayload.empty()) {
    output::Err("[QUARN] SECURITY: incomplete signing sidecar — treating as untrusted\n");
    return RejectionFallback(expectedOrgID);
  }
  Result<std::string> payload = crypto::HexDecode(item.signedPayload);
  if (!payload.ok() || payload->empty()) {
    std::string why = payload.ok() ? "empty payload" : payload.error().message();
    output::Err("[QUARN] SECURITY: signed_payload hex decode failed: " + why + " — rejecting\n");
    return RejectionFallback(expectedOrgID);
  }
  Result<VerifiedCharter> vc =
      VerifyCharterForOrg(*payload, item.signature, item.keyID, expectedOrgID, GetClock().Now());
  if (!vc.ok()) {
    output::Err("[QUARN] charter verification failed: " + vc.error().message() + "\n");
    return RejectionFallback(expectedOrgID);
  }
  output::Err("[QUARN] charter verified for org=" + vc->orgID + " (kid=" + item.keyID + ")\n");
  MarkSigningSeen();

  CharterCacheEntry entry;
  entry.orgID = vc->orgID;
  entry.charterID = vc->charterID;
  entry.charterVersion = vc->version;
  entry.policyEpoch = vc->policyEpoch;
  entry.issuedAt = vc->issuedAt;
  entry.expiresAt = vc->expiresAt;
  entry.schemaVersion = vc->schemaVersion;
  entry.rules = vc->rules;
  entry.defaultVerdict = vc->defaultVerdict.empty() ? "approve" : vc->defaultVerdict;
  return AcceptFetched(std::move(entry), expectedOrgID, /*signedItem=*/true);
}

std::optional<CharterCacheEntry> FromPlainItem(const CharterItem& item,
                                               const std::string& expectedOrgID) {
  const std::string tenant = TenantID(item.accountID, item.orgID);
  // Signing is established per account: a plain item is a downgrade for the
  // account it names as much as for the one the lookup named (none after a
  // failed lookup), and it is cached and its epoch recorded under the former.
  if (HasSeenSigning() || HasSeenSigningFor(tenant)) {
    output::Err(
        "[QUARN] SECURITY: plain charter received after signing was established — rejecting "
        "downgrade\n");
    return RejectionFallback(expectedOrgID);
  }
  CharterCacheEntry entry;
  entry.orgID = tenant;
  entry.charterID = item.charterID;
  entry.charterVersion = item.version;
  entry.policyEpoch = item.policyEpoch;
  entry.issuedAt = item.issuedAt;
  entry.expiresAt = item.expiresAt;
  entry.schemaVersion = item.schemaVersion;
  entry.rules = item.rules;
  entry.defaultVerdict = item.defaultVerdict.empty() ? "approve" : item.defaultVerdict;
  return AcceptFetched(std::move(entry), expectedOrgID, /*signedItem=*/false);
}

}  // namespace

const char kBundledMinimumSafeRules[] = R"JSON([
  {"tool":"Bash","pattern":"sudo .*","verdict":"escalate","fallback":"deny","rule_id":"sudo_commands"},
  {"tool":"Write","pattern":".*(quarn-hook|/\\.local/bin/quarn-hook)$","verdict":"escalate","fallback":"deny","rule_id":"selfprot_write_binary"},
  {"tool":"Bash","pattern":".*(rm|mv|chmod)\\s+.*quarn-hook","verdict":"escalate","fallback":"deny","rule_id":"selfprot_bash_binary"},
  {"tool":"Write","pattern":".*(/\\.claude/settings\\.json|/\\.claude/settings\\.local\\.json)$","verdict":"escalate","fallback":"deny","rule_id":"selfprot_write_claude_settings"},
  {"tool":"Write","pattern":".*(/\\.config/quarn/|/\\.quarn/).*","verdict":"escalate","fallback":"deny","rule_id":"selfprot_write_quarn_config"}
])JSON";

CharterCacheEntry ApplyBundledMinimumSafe() {
  CharterCacheEntry e;
  e.rules = kBundledMinimumSafeRules;
  e.defaultVerdict = "deny";
  e.schemaVersion = kBundledMinimumSafeSchema;
  return e;
}

std::vector<policy::CompiledRule>& ActiveCompiledRules() {
  static auto* rules = new std::vector<policy::CompiledRule>();
  return *rules;
}

Result<std::vector<policy::CompiledRule>> CompileCharterRules(const CharterCacheEntry& entry) {
  return policy::CompileCharterRules(entry.rules);
}

Result<std::vector<CharterItem>> DecodeCharterList(std::string_view body) {
  Result<json::Value> doc = json::ParseWhole(body);
  if (!doc.ok()) return doc.error();
  if (Status s = json::BindCheckObject(*doc, "main.charterListResponse"); !s.ok()) return s.error();
  // Repeated "items" members apply in order like any record field: the last
  // one stands (null empties the list), and a wrong type in any of them makes
  // the answer unusable.
  std::vector<CharterItem> items;
  Status first;
  for (const json::Value* list : doc->FindAll("items")) {
    Result<std::vector<CharterItem>> these = BindItems(*list);
    if (!these.ok()) {
      if (first.ok()) first = these.error();
      continue;
    }
    items = std::move(*these);
  }
  if (!first.ok()) return first.error();
  return items;
}

std::optional<CharterCacheEntry> StandInForFaultyCharter(const std::string& expectedOrgID,
                                                         const Status& fault) {
  output::Err("[QUARN] charter rejected — invalid regex: " + fault.message() + "\n");
  std::optional<CharterCacheEntry> last = GetAnyCachedCharter(expectedOrgID);
  if (!last) return std::nullopt;
  Result<std::vector<policy::CompiledRule>> rules = CompileCharterRules(*last);
  if (!rules.ok() || !policy::CompileDeferredPatterns(*rules).ok()) return std::nullopt;
  return UseEntry(std::move(*last), std::move(*rules));
}

std::optional<CharterCacheEntry> FetchActiveCharter(const std::string& apiKey,
                                                    const std::string& gatewayURL,
                                                    const std::string& expectedOrgID,
                                                    std::chrono::milliseconds timeout) {
  SetQuarnAccountScope(expectedOrgID);

  if (std::optional<CharterCacheEntry> cached = GetCachedCharter(expectedOrgID)) {
    if (Status s = CheckCharter(*cached); !s.ok()) {
      output::Err("[QUARN] cached charter failed validation: " + s.message() + "\n");
    } else if (!ActiveCompiledRules().empty()) {
      RecordCharterEpoch(*cached);
      return cached;
    } else {
      Result<std::vector<policy::CompiledRule>> rules = CompileCharterRules(*cached);
      if (!rules.ok()) {
        output::Err("[QUARN] cached charter has invalid rules: " + rules.error().message() + "\n");
      } else {
        RecordCharterEpoch(*cached);
        return UseEntry(std::move(*cached), std::move(*rules));
      }
    }
  }

  std::optional<std::vector<CharterItem>> items = FetchCharterList(apiKey, gatewayURL, timeout);
  if (!items) return std::nullopt;
  const CharterItem* active = nullptr;
  for (const CharterItem& it : *items) {
    if (it.status == "active") {
      active = &it;
      break;
    }
  }
  if (active == nullptr) return std::nullopt;
  if (!active->signature.empty() || !active->keyID.empty()) {
    return FromSignedItem(*active, expectedOrgID);
  }
  return FromPlainItem(*active, expectedOrgID);
}

}  // namespace quarn::hook
