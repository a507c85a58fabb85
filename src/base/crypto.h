// SHA-256, hex, Ed25519 verification and random bytes over OpenSSL.
#ifndef QUARN_BASE_CRYPTO_H_
#define QUARN_BASE_CRYPTO_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quarn::crypto {

// 32 raw bytes.
std::string Sha256(std::string_view data);
// 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

std::string HexEncode(std::string_view bytes);
// The bytes hexadecimal text stands for, digits in either case; errors
// "encoding/hex: invalid byte: U+0067 'g'" (the first bad byte, checked pair by
// pair) and "encoding/hex: odd length hex string".
Result<std::string> HexDecode(std::string_view hex);

// An Ed25519 public key.
class PublicKey {
 public:
  // Parses the first PEM block (any label) as SubjectPublicKeyInfo DER; the
  // DER must be consumed exactly and the key must be Ed25519.
  static Result<PublicKey> FromPEM(std::string_view pem);

  // True only for a valid pure-Ed25519 signature of `message`.
  bool Verify(std::string_view message, std::string_view signature) const;
  // First 8 bytes of SHA-256 of the re-encoded SPKI DER, as 16 hex digits.
  std::string KeyID() const;
  // The SPKI DER re-encoding.
  std::string DER() const;

 private:
  std::shared_ptr<void> pkey_;  // EVP_PKEY
};

// Cryptographically secure random bytes; an error when the source fails.
Result<std::string> RandomBytes(size_t n);

}  // namespace quarn::crypto

#endif  // QUARN_BASE_CRYPTO_H_
