/*
 * Decides whether a signed charter may be used. It checks an Ed25519 signature against the
 * compiled-in keys, binds the decoded payload to the expected tenant, then checks expiry and
 * status. VerifyCharterForOrg runs the signature and key checks and then hands the same canonical
 * text to BindVerifiedCharter. The caller's key id replaces the payload's own key_id. Separately,
 * a per-account marker file records that signing has been seen; MarkSigningSeen writes it and the
 * HasSeenSigning functions test for any entry at its path.
 */
#include "hook/charter_verify.h"

#include "base/build_info.h"
#include "base/file.h"
#include "base/json.h"
#include "base/output.h"
#include "base/text.h"
#include "hook/tenant.h"

namespace quarn::hook {

namespace {

// Every Bind call in the braced list runs, left to right, before the loop looks at any result. The
// loop then returns the first failure in list order, so a non-object input reports the object
// check's error rather than a field's.
Status BindPayload(const json::Value& v, VerifiedCharter* c) {
  for (Status s :
       {json::BindCheckObject(v, "main.VerifiedCharter"), json::BindString(v, "org_id", &c->orgID),
        json::BindString(v, "account_id", &c->accountID),
        json::BindInt64(v, "canonical_content_version", &c->canonicalContentVersion),
        json::BindString(v, "charter_id", &c->charterID),
        json::BindInt64(v, "version", &c->version), json::BindString(v, "status", &c->status),
        json::BindRaw(v, "rules", &c->rules),
        json::BindString(v, "default_verdict", &c->defaultVerdict),
        json::BindInt64(v, "policy_epoch", &c->policyEpoch),
        json::BindString(v, "issued_at", &c->issuedAt),
        json::BindString(v, "charter_expires_at", &c->expiresAt),
        json::BindString(v, "schema_version", &c->schemaVersion),
        json::BindString(v, "key_id", &c->keyID)}) {
    if (!s.ok()) return s;
  }
  return Status::OK();
}

// Any entry at the marker path counts; an unknown home directory has none.
bool MarkerExists(const std::string& path) { return !path.empty() && file::Exists(path); }

}  // namespace

// Empty text is refused before parsing, and a parse failure also gives nullopt rather than an
// error, so callers cannot tell why a slot produced no key.
std::optional<SigningKey> ParsePubKey(std::string_view pemData) {
  if (pemData.empty()) return std::nullopt;
  Result<crypto::PublicKey> key = crypto::PublicKey::FromPEM(pemData);
  if (!key.ok()) return std::nullopt;
  return SigningKey{key->KeyID(), std::move(*key)};
}

std::vector<SigningKey> LoadSigningKeys() {
  std::vector<SigningKey> keys;
  // Slot order fixes result order, current before next. A slot whose PEM is empty or unparsable is
  // dropped without error.
  for (const char* pem : {kSigningKeyCurrentPEM, kSigningKeyNextPEM}) {
    if (std::optional<SigningKey> k = ParsePubKey(pem)) keys.push_back(std::move(*k));
  }
  return keys;
}

std::vector<std::string> KeyIDs(const std::vector<SigningKey>& keys) {
  std::vector<std::string> ids;
  ids.reserve(keys.size());
  for (const SigningKey& k : keys) ids.push_back(k.keyID);
  return ids;
}

Result<VerifiedCharter> VerifyCharterForOrg(std::string_view canonical,
                                            std::string_view signatureHex, std::string_view keyID,
                                            std::string_view expectedOrgID, WallTime now) {
  // An empty signature and the literal key id "unsigned" are both refused before any decoding, so
  // this message takes precedence over every other failure.
  if (signatureHex.empty() || keyID == "unsigned") return Error("charter is unsigned");
  Result<std::string> sig = crypto::HexDecode(signatureHex);
  if (!sig.ok()) return sig.error().Wrap("invalid signature encoding");
  // Keys are reparsed on each verification; the pointer found below is valid only while this local
  // vector lives.
  std::vector<SigningKey> keys = LoadSigningKeys();
  if (keys.empty()) return Error("no embedded signing keys");
  const SigningKey* key = nullptr;
  // Key ids match exactly and case-sensitively, and only the named key is tried: a valid signature
  // made with the other slot's key under this id still fails verification.
  for (const SigningKey& k : keys) {
    if (k.keyID == keyID) {
      key = &k;
      break;
    }
  }
  if (key == nullptr) {
    return Error("unknown key_id=" + std::string(keyID) + " (known: [" +
                 text::Join(KeyIDs(keys), " ") + "])");
  }
  if (!key->publicKey.Verify(canonical, *sig)) {
    return Error("signature verification failed for key_id=" + std::string(keyID));
  }
  // Binding runs only after the signature holds; the caller's key id then overwrites whatever
  // key_id the payload carried.
  Result<VerifiedCharter> bound = BindVerifiedCharter(canonical, expectedOrgID, now);
  if (!bound.ok()) return bound;
  bound->keyID = std::string(keyID);
  return bound;
}

Result<VerifiedCharter> BindVerifiedCharter(std::string_view canonical,
                                            std::string_view expectedOrgID, WallTime now) {
  Result<json::Value> doc = json::ParseWhole(canonical);
  if (!doc.ok()) return doc.error().Wrap("cannot parse signed charter");
  VerifiedCharter c;
  if (Status s = BindPayload(*doc, &c); !s.ok()) return s.error().Wrap("cannot parse signed charter");
  // A null payload decodes to an empty record and an empty member map.
  bool hasOrg = doc->FindExact("org_id") != nullptr;
  bool hasAccount = doc->FindExact("account_id") != nullptr;

  std::string signedTenant;
  // A missing canonical_content_version binds as 0 and takes the legacy path. Presence is a key
  // lookup, so a field with a null value still counts: account_id:null in version 1 is rejected as
  // mixed content.
  if (c.canonicalContentVersion == 0 || c.canonicalContentVersion == 1) {
    if (hasAccount) {
      return Error("legacy charter content (version " + std::to_string(c.canonicalContentVersion) +
                   ") must not carry account_id — mixed content rejected");
    }
    if (!hasOrg) return Error("legacy charter content missing org_id audience field");
    signedTenant = c.orgID;
  } else if (c.canonicalContentVersion == 2) {
    if (hasOrg) return Error("charter content version 2 must not carry org_id — mixed content rejected");
    if (!hasAccount) return Error("charter content version 2 missing account_id audience field");
    signedTenant = c.accountID;
  } else {
    return Error("unknown charter canonical_content_version " +
                 std::to_string(c.canonicalContentVersion) + " — rejecting");
  }

  // Exact byte comparison with no trimming or case folding, so a signed " org-1" does not match an
  // expected "org-1".
  if (signedTenant != expectedOrgID) {
    output::Err("[QUARN] SECURITY: charter audience mismatch: signed=" + signedTenant +
                " expected=" + std::string(expectedOrgID) + "\n");
    return Error("audience mismatch: charter tenant=" + signedTenant +
                 " does not match expected=" + std::string(expectedOrgID));
  }
  // For version 2 this copies the account id into orgID, so callers read the bound tenant from one
  // field whatever the content version.
  c.orgID = signedTenant;

  // An empty expiry skips the check. Only a time strictly before now rejects; a charter that
  // expired one second before now fails.
  if (!c.expiresAt.empty()) {
    Result<WallTime> expires = timefmt::ParseRFC3339(c.expiresAt);
    if (expires.ok() && *expires < now) {
      output::Err("[QUARN] SECURITY: charter expired at " + c.expiresAt + "\n");
      return Error("charter expired at " + c.expiresAt);
    }
  }
  // Status is checked last and case-sensitively, so "Active" or a missing status fails only after
  // the audience and expiry checks pass.
  if (c.status != "active") return Error("charter status=" + c.status + ", expected active");
  return c;
}

void MarkSigningSeen() {
  std::string path = SigningSeenPath();
  if (path.empty()) return;
  if (!file::MkdirAll(QuarnLocalStateDir()).ok()) return;
  (void)file::WriteFile(path, "1", file::Flush::kYes);
}

bool HasSeenSigning() { return MarkerExists(SigningSeenPath()); }

bool HasSeenSigningFor(std::string_view orgID) {
  return MarkerExists(SigningSeenPathForOrg(orgID));
}

}  // namespace quarn::hook
