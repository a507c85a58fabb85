/*
 * Tests the crypto helpers against fixed vectors and against key files under
 * QUARN_TESTDATA_DIR/keys. Signatures are made here with the test private key through OpenSSL's
 * EVP signing calls. PEM text is rebuilt from the parsed key's DER with Base64 and PEMBlock, so
 * parsing can be tried with other labels, leading text, trailing or truncated DER, and wrong key
 * types. Several tests also assert that no OpenSSL error is left queued after a failure.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quarn::crypto {
namespace {

// Reads a test key file whole; a missing file yields an empty string, which the fixture asserts
// against.
std::string ReadKeyFile(const std::string& name) {
  std::ifstream in(std::string(QUARN_TESTDATA_DIR) + "/keys/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Signs with the test private key; only tests sign.
std::string Sign(const std::string& privatePem, std::string_view message) {
  BIO* bio = BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // An Ed25519 signature is 64 bytes; EVP_DigestSign sets len to the count it wrote.
  std::string sig(64, '\0');
  size_t len = sig.size();
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  // An empty result stands for any failure; the Verify test catches it through its size check.
  return ok ? sig.substr(0, len) : "";
}

std::string Base64(std::string_view der) {
  // EVP_EncodeBlock writes 4 characters per 3 input bytes, rounded up, plus a terminating NUL: 44
  // DER bytes need 4 * 15 + 1 = 61. The returned count excludes the NUL, which the resize drops.
  std::string out(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  out.resize(n);
  return out;
}

std::string PEMBlock(const std::string& label, std::string_view der) {
  std::string b64 = Base64(der);
  std::string out = "-----BEGIN " + label + "-----\n";
  // Lines of at most 64 Base64 characters.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += "-----END " + label + "-----\n";
  return out;
}

TEST(CryptoTest, Sha256) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The raw digest is 32 bytes, and hex-encoding it gives the Sha256Hex text.
  EXPECT_EQ(Sha256("abc").size(), 32u);
  EXPECT_EQ(HexEncode(Sha256("abc")), Sha256Hex("abc"));
}

TEST(CryptoTest, HexRoundTrip) {
  std::string all;
  // Every byte value from 0 to 255 appears once, so the round trip covers every digit pair.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string hex = HexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  auto back = HexDecode(hex);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, all);
  // Upper and mixed case decode like lower case, and empty input decodes to empty output.
  auto upper = HexDecode("ABcdEf09");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*upper, "\xAB\xCD\xEF\x09");
  auto empty = HexDecode("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

// Pins the error text and its order. The first digit of a pair is checked before the second,
// complete pairs before the odd tail, and the tail's digit before the length error. Only printable
// bytes are quoted, those from 0x80 up in their two-byte UTF-8 form.
TEST(CryptoTest, HexDecodeErrors) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"g0", "encoding/hex: invalid byte: U+0067 'g'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"zy", "encoding/hex: invalid byte: U+007A 'z'"},  // first of the pair first
      {"0", "encoding/hex: odd length hex string"},
      {"000", "encoding/hex: odd length hex string"},
      {"0g0", "encoding/hex: invalid byte: U+0067 'g'"},  // pairs before the length
      {"00g", "encoding/hex: invalid byte: U+0067 'g'"},  // odd tail checked first
      {" 0", "encoding/hex: invalid byte: U+0020 ' '"},
      {"0\n", "encoding/hex: invalid byte: U+000A"},
      {std::string("\x00" "0", 2), "encoding/hex: invalid byte: U+0000"},
      {"\x7f" "0", "encoding/hex: invalid byte: U+007F"},
      {"\x85" "0", "encoding/hex: invalid byte: U+0085"},
      {"\xA0" "0", "encoding/hex: invalid byte: U+00A0"},
      {"\xAD" "0", "encoding/hex: invalid byte: U+00AD"},
      {"\xA1" "0", "encoding/hex: invalid byte: U+00A1 '\xC2\xA1'"},
      {"\xC3\xA9", "encoding/hex: invalid byte: U+00C3 '\xC3\x83'"},
      {"\xFF", "encoding/hex: invalid byte: U+00FF '\xC3\xBF'"},
  };
  for (const auto& c : cases) {
    auto r = HexDecode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

class PublicKeyTest : public ::testing::Test {
 protected:
  // Loads both test keys and keeps the public key's DER so that tests can wrap it in PEM blocks of
  // their own.
  void SetUp() override {
    publicPem_ = ReadKeyFile("test-signing-public.pem");
    privatePem_ = ReadKeyFile("test-signing-private.pem");
    ASSERT_FALSE(publicPem_.empty());
    ASSERT_FALSE(privatePem_.empty());
    auto k = PublicKey::FromPEM(publicPem_);
    ASSERT_TRUE(k.ok()) << k.error().message();
    der_ = k->DER();
  }
  std::string publicPem_;
  std::string privatePem_;
  std::string der_;
};

TEST_F(PublicKeyTest, KeyID) {
  // The DER for this key is 44 bytes; each of the two test public keys has a fixed key ID.
  EXPECT_EQ(der_.size(), 44u);
  EXPECT_EQ(PublicKey::FromPEM(publicPem_)->KeyID(), "32a13d8dcb08374f");
  auto next = PublicKey::FromPEM(ReadKeyFile("test-next-public.pem"));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->KeyID(), "d03cc54c2acbe931");
}

TEST_F(PublicKeyTest, Verify) {
  auto key = PublicKey::FromPEM(publicPem_);
  ASSERT_TRUE(key.ok());
  const std::string message = R"({"org_id":"org_1","status":"active"})";
  std::string sig = Sign(privatePem_, message);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(key->Verify(message, sig));

  std::string changed = message;
  // Flipping the low bit of one message byte, or bit 0x40 of one signature byte, must each break
  // verification.
  changed[3] ^= 1;
  EXPECT_FALSE(key->Verify(changed, sig));
  std::string badSig = sig;
  badSig[10] ^= 0x40;
  EXPECT_FALSE(key->Verify(message, badSig));
  // A signature one byte short, one byte long, or empty is rejected.
  EXPECT_FALSE(key->Verify(message, sig.substr(0, 63)));
  EXPECT_FALSE(key->Verify(message, sig + "x"));
  EXPECT_FALSE(key->Verify(message, ""));

  std::string emptySig = Sign(privatePem_, "");
  EXPECT_TRUE(key->Verify("", emptySig));
  // A default string_view has a null data pointer and must verify like the empty string.
  EXPECT_TRUE(key->Verify(std::string_view(), emptySig));

  auto other = PublicKey::FromPEM(ReadKeyFile("test-next-public.pem"));
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->Verify(message, sig));
  // The failed verifications above must leave no OpenSSL error queued.
  EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left behind";
}

TEST_F(PublicKeyTest, AnyLabelAndLeadingText) {
  // An unusual label and text before the block are both accepted and give the same key ID.
  for (const std::string& pem : {PEMBlock("SOMETHING ELSE", der_), "comment line\n" + PEMBlock("PUBLIC KEY", der_)}) {
    auto k = PublicKey::FromPEM(pem);
    ASSERT_TRUE(k.ok()) << pem;
    EXPECT_EQ(k->KeyID(), "32a13d8dcb08374f");
  }
  // Only the first block counts.
  auto two = PublicKey::FromPEM(PEMBlock("PUBLIC KEY", der_) + ReadKeyFile("test-next-public.pem"));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->KeyID(), "32a13d8dcb08374f");
}

TEST_F(PublicKeyTest, Rejections) {
  // An X25519 key is a valid public key but not a signing key.
  EVP_PKEY* x = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  ASSERT_NE(x, nullptr);
  // The X25519 public key is written as PEM into a memory BIO and copied out before the BIO is
  // freed, because `data` points into the BIO's buffer.
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string xPem(data, n);
  BIO_free(bio);
  EVP_PKEY_free(x);

  // Each case must fail with a non-empty message and leave the error queue empty. The cases are:
  // no data, text with no PEM block, DER one byte long or one byte short, a body that is not DER,
  // a private-key PEM, and a key of the wrong type.
  const std::string cases[] = {
      "",
      "not a key",
      PEMBlock("PUBLIC KEY", der_ + std::string(1, '\0')),  // trailing DER data
      PEMBlock("PUBLIC KEY", der_.substr(0, 43)),           // truncated
      PEMBlock("PUBLIC KEY", "garbage bytes"),
      ReadKeyFile("test-signing-private.pem"),  // a private key is not SPKI
      xPem,
  };
  for (const auto& pem : cases) {
    auto k = PublicKey::FromPEM(pem);
    EXPECT_FALSE(k.ok()) << pem;
    if (!k.ok()) {
      EXPECT_FALSE(k.error().message().empty());
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "error queue left behind";
  }
}

TEST(CryptoTest, RandomBytes) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws are expected to differ.
  EXPECT_NE(*a, *b);
  auto none = RandomBytes(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace quarn::crypto
