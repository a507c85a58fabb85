// Test-only Ed25519 signing of charter payloads with the key pairs under
// tests/testdata/keys, and the charter-list JSON the gateway would send.
#ifndef QUARN_TESTS_SUPPORT_CHARTER_SIGNER_H_
#define QUARN_TESTS_SUPPORT_CHARTER_SIGNER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::testing {

class CharterSigner {
 public:
  // Loads a PEM private key from tests/testdata/keys/<name> (e.g.
  // "test-signing-private.pem"); aborts the test binary when it cannot.
  static CharterSigner FromTestKey(const std::string& name);
  // A freshly generated key pair that no build trusts.
  static CharterSigner Generate();

  // 128 lower-case hex digits of the Ed25519 signature of `payload`.
  std::string SignHex(std::string_view payload) const;
  // Key id of the public half: first 8 bytes of SHA-256 of its SPKI DER, hex.
  std::string KeyID() const;

  // A charter-list item carrying `payload` signed by this key:
  // {"status":"active","signature":...,"signed_payload":...,"key_id":...}.
  std::string SignedItem(std::string_view payload) const;

 private:
  std::shared_ptr<void> pkey_;  // EVP_PKEY
};

// Lower-case hex of arbitrary bytes.
std::string ToHex(std::string_view bytes);

// {"items":[item,...]}
std::string CharterList(const std::vector<std::string>& items);

}  // namespace quarn::testing

#endif  // QUARN_TESTS_SUPPORT_CHARTER_SIGNER_H_
