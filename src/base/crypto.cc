// The direct SHA-256 routines are deprecated in OpenSSL 3 but kept for speed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "base/crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace quarn::crypto {

namespace {

// Lower-case digits, indexed by a nibble value from 0 to 15.
const char kHexDigits[] = "0123456789abcdef";
// A non-null pointer for empty input. A default string_view has a null data(), so OpenSSL gets
// this buffer with length 0 instead.
const unsigned char kEmpty[1] = {0};

const unsigned char* Bytes(std::string_view s) {
  return s.data() ? reinterpret_cast<const unsigned char*>(s.data()) : kEmpty;
}

// A bad byte as "U+0067 'g'": its code, then the character when printable.
Error InvalidByte(unsigned char c) {
  // Room for "U+", four hex digits and the terminator; a single byte never needs more.
  char buf[16];
  snprintf(buf, sizeof buf, "U+%04X", c);
  std::string m = "encoding/hex: invalid byte: ";
  m += buf;
  // Printable means ASCII 0x20-0x7E, or 0xA1 and up except 0xAD. Control bytes, 0x7F-0xA0 and 0xAD
  // get only their code.
  bool printable = (c >= 0x20 && c <= 0x7E) || (c >= 0xA1 && c != 0xAD);
  if (printable) {
    m += " '";
    if (c < 0x80) {
      m.push_back(static_cast<char>(c));
    } else {
      // A byte of 0x80 or more is shown as the character with that code point, written as two
      // UTF-8 bytes: 0xC3 becomes 0xC3 0x83, and 0xFF becomes 0xC3 0xBF.
      m.push_back(static_cast<char>(0xC0 | (c >> 6)));
      m.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    m += "'";
  }
  return Error(std::move(m));
}

// Recovers the EVP_PKEY held type-erased in pkey_; the header names no OpenSSL type.
EVP_PKEY* Key(const std::shared_ptr<void>& p) { return static_cast<EVP_PKEY*>(p.get()); }

}  // namespace

// The one-shot digest API fetches the algorithm from a provider and loads the
// library's configuration on first use, close to a millisecond per process;
// the direct SHA-256 routines cost microseconds, and a hook process hashes on
// every call.
std::string Sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(out, &ctx);
  // Returns the raw digest bytes, not hex; Sha256Hex encodes them.
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HexEncode(std::string_view bytes) {
  std::string out;
  // Each input byte becomes exactly two digits, high nibble first, so the output is sized once up
  // front.
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[c >> 4];
    out[2 * i + 1] = kHexDigits[c & 0xF];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  // j indexes the second digit of each pair, so the loop sees only complete pairs. The first digit
  // of a pair is tested before the second, so "zy" reports 'z'.
  size_t j = 1;
  for (; j < hex.size(); j += 2) {
    unsigned char p = static_cast<unsigned char>(hex[j - 1]);
    unsigned char q = static_cast<unsigned char>(hex[j]);
    int a = text::HexValue(p);
    int b = text::HexValue(q);
    if (a < 0) return InvalidByte(p);
    if (b < 0) return InvalidByte(q);
    out.push_back(static_cast<char>((a << 4) | b));
  }
  // An odd length leaves one unpaired digit at hex[j - 1], since the loop stopped with j == size.
  // For "000", the pair is 0-1, then j = 3 and the tail is hex[2]. A bad tail is reported before
  // the length error.
  if (hex.size() % 2 == 1) {
    unsigned char last = static_cast<unsigned char>(hex[j - 1]);
    if (text::HexValue(last) < 0) return InvalidByte(last);
    return Error("encoding/hex: odd length hex string");
  }
  // Empty input passes both checks and yields an empty string.
  return out;
}

Result<PublicKey> PublicKey::FromPEM(std::string_view pem) {
  if (pem.empty()) return Error("no PEM data");
  // A read-only memory BIO over the caller's text; the size is narrowed to the int the BIO call
  // takes.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    ERR_clear_error();
    return Error("no PEM data");
  }
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // PEM_read_bio takes the first block whatever its label, skipping any text before it. It
  // allocates name, header and the decoded body, which are freed below.
  int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  BIO_free(bio);
  if (ok != 1) {
    // Failures clear OpenSSL's error queue so that no stale error is left for later calls.
    ERR_clear_error();
    return Error("no PEM data");
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  const unsigned char* p = data;
  // d2i_PUBKEY advances p past what it parsed, so comparing p with the body's end detects trailing
  // bytes.
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, len);
  // This is computed before `data` is freed, while the body it compares against is still
  // allocated.
  bool consumed = key != nullptr && p == data + len;
  OPENSSL_free(data);
  if (key == nullptr) {
    ERR_clear_error();
    return Error("invalid public key");
  }
  if (!consumed) {
    EVP_PKEY_free(key);
    return Error("invalid public key: trailing data");
  }
  // SPKI parsing accepts other algorithms too, X25519 among them, so the key type is checked
  // separately.
  if (EVP_PKEY_is_a(key, "ED25519") != 1) {
    EVP_PKEY_free(key);
    ERR_clear_error();
    return Error("public key is not Ed25519");
  }
  PublicKey k;
  // The deleter frees the key once the last PublicKey copy sharing it is gone.
  k.pkey_ = std::shared_ptr<void>(key, [](void* v) { EVP_PKEY_free(static_cast<EVP_PKEY*>(v)); });
  return k;
}

bool PublicKey::Verify(std::string_view message, std::string_view signature) const {
  // An empty pkey_, as in a default-constructed key, verifies nothing.
  if (!pkey_) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) {
    ERR_clear_error();
    return false;
  }
  bool valid = false;
  // Ed25519 hashes internally, so no digest is named, and the one-shot EVP_DigestVerify runs over
  // the whole message.
  if (EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, Key(pkey_)) == 1) {
    valid = EVP_DigestVerify(ctx, Bytes(signature), signature.size(), Bytes(message), message.size()) == 1;
  }
  // A rejected signature can leave entries in the error queue; they are cleared so that nothing is
  // left behind.
  if (!valid) ERR_clear_error();
  EVP_MD_CTX_free(ctx);
  return valid;
}

std::string PublicKey::DER() const {
  if (!pkey_) return "";
  // This takes two passes. With a null output, the first call only measures the encoding; the
  // second writes it and advances p.
  int len = i2d_PUBKEY(Key(pkey_), nullptr);
  if (len <= 0) {
    ERR_clear_error();
    return "";
  }
  std::string out(static_cast<size_t>(len), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  // A written length different from the measured one counts as failure.
  if (i2d_PUBKEY(Key(pkey_), &p) != len) {
    ERR_clear_error();
    return "";
  }
  return out;
}

// Sixteen hex digits from the first 8 digest bytes of the re-encoded DER, so the ID follows the
// key, not the way its PEM was written.
std::string PublicKey::KeyID() const { return HexEncode(Sha256(DER()).substr(0, 8)); }

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Zero bytes succeeds without touching the random source.
  if (n == 0) return out;
  // RAND_bytes takes an int count, so a larger request is reported as a failure.
  if (n > static_cast<size_t>(INT32_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    ERR_clear_error();
    return Error("random source failed");
  }
  return out;
}

}  // namespace quarn::crypto
