// Signed charters: Ed25519 verification against the compiled-in key slots,
// binding of the verified payload to the expected tenant, and the signing
// marker that refuses unsigned charters once signing is established.
#ifndef QUARN_HOOK_CHARTER_VERIFY_H_
#define QUARN_HOOK_CHARTER_VERIFY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/result.h"

namespace quarn::hook {

struct SigningKey {
  std::string keyID;  // 16 lower-case hex digits
  crypto::PublicKey publicKey;
};

// The signed payload, decoded; after binding orgID holds the bound tenant and
// keyID the sidecar's key id.
struct VerifiedCharter {
  std::string orgID;                    // org_id
  std::string accountID;                // account_id
  int64_t canonicalContentVersion = 0;  // canonical_content_version
  std::string charterID;                // charter_id
  int64_t version = 0;                  // version
  std::string status;                   // status
  std::string rules;                    // rules (raw JSON as signed; "" when absent)
  std::string defaultVerdict;           // default_verdict
  int64_t policyEpoch = 0;              // policy_epoch
  std::string issuedAt;                 // issued_at
  std::string expiresAt;                // charter_expires_at
  std::string schemaVersion;            // schema_version
  std::string keyID;                    // key_id
};

// The usable compiled-in keys, current slot first; slots that yield no key are
// skipped. Parsed on every call.
std::vector<SigningKey> LoadSigningKeys();
// A key from PEM text (first block, any label, Ed25519 SPKI), or none.
std::optional<SigningKey> ParsePubKey(std::string_view pemData);
std::vector<std::string> KeyIDs(const std::vector<SigningKey>& keys);

// Verifies `signatureHex` over `canonical` with the key named `keyID`, then
// binds the payload to `expectedOrgID` at `now`.
Result<VerifiedCharter> VerifyCharterForOrg(std::string_view canonical,
                                            std::string_view signatureHex, std::string_view keyID,
                                            std::string_view expectedOrgID, WallTime now);
// Audience, expiry and status checks of a payload whose signature was verified.
Result<VerifiedCharter> BindVerifiedCharter(std::string_view canonical,
                                            std::string_view expectedOrgID, WallTime now);

// Writes "1" to SigningSeenPath() (directory 0700, file 0600); failures ignored.
void MarkSigningSeen();
// True when any entry exists at SigningSeenPath().
bool HasSeenSigning();
// The same for the account directory of a tenant id (blank: "unknown-account").
bool HasSeenSigningFor(std::string_view orgID);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_CHARTER_VERIFY_H_
