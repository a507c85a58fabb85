/*
 * Loads or generates an Ed25519 key and turns payloads into hex signatures and the charter-list
 * JSON a gateway would send. The key sits behind a type-erased shared_ptr, so copies of a signer
 * share one key. SignedItem combines SignHex, ToHex and KeyID. Every OpenSSL failure goes through
 * Die, so callers never see an error value.
 */
#include "tests/support/charter_signer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

namespace quarn::testing {

namespace {

// Aborts rather than failing an assertion, so a broken key setup stops the whole test binary with
// its message on stderr.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "charter_signer: %s\n", what.c_str());
  std::abort();
}

// The deleter calls EVP_PKEY_free, so the header needs no OpenSSL type, and the key is freed when
// the last copy of the signer is destroyed.
std::shared_ptr<void> Own(EVP_PKEY* k) {
  return std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

}  // namespace

// Two digits per byte, high nibble first: byte 0xA7 gives "a7".
std::string ToHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

CharterSigner CharterSigner::FromTestKey(const std::string& name) {
  std::string path = std::string(QUARN_TESTDATA_DIR) + "/keys/" + name;
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) Die("cannot open " + path);
  EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (k == nullptr) Die("cannot read private key " + path);
  CharterSigner s;
  s.pkey_ = Own(k);
  return s;
}

CharterSigner CharterSigner::Generate() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (k == nullptr) Die("cannot generate a key");
  CharterSigner s;
  s.pkey_ = Own(k);
  return s;
}

std::string CharterSigner::SignHex(std::string_view payload) const {
  EVP_PKEY* k = static_cast<EVP_PKEY*>(pkey_.get());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // 64 bytes is the Ed25519 signature size; len comes back as the number of bytes written.
  unsigned char sig[64];
  size_t len = sizeof(sig);
  // A null digest with the one-shot EVP_DigestSign is the form OpenSSL uses for Ed25519 keys.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(payload.data()),
                           payload.size()) == 1;
  // The context is freed whether or not signing succeeded, before any abort.
  EVP_MD_CTX_free(ctx);
  if (!ok) Die("signing failed");
  return ToHex(std::string_view(reinterpret_cast<const char*>(sig), len));
}

std::string CharterSigner::KeyID() const {
  EVP_PKEY* k = static_cast<EVP_PKEY*>(pkey_.get());
  unsigned char* der = nullptr;
  // Passing a null pointer makes i2d_PUBKEY allocate der, which OPENSSL_free releases below.
  int n = i2d_PUBKEY(k, &der);
  if (n <= 0) Die("cannot encode public key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(n), digest);
  OPENSSL_free(der);
  // Only 8 of the 32 digest bytes are kept, giving 16 hex digits.
  return ToHex(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

std::string CharterSigner::SignedItem(std::string_view payload) const {
  // The payload travels hex-encoded, so quotes or raw bytes in it need no JSON escaping. The
  // signature covers the raw payload, not its hex form.
  return R"({"status":"active","signature":")" + SignHex(payload) + R"(","signed_payload":")" +
         ToHex(payload) + R"(","key_id":")" + KeyID() + R"("})";
}

// Items are joined verbatim with commas; an empty vector gives {"items":[]}.
std::string CharterList(const std::vector<std::string>& items) {
  std::string out = R"({"items":[)";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += items[i];
  }
  out += "]}";
  return out;
}

}  // namespace quarn::testing
