/*
 * Tests charter verification against the keys built into the binary, using test signers whose
 * private keys match the two embedded slots. The fixture skips every test when the build's key ids
 * differ from those signers', so results depend on how the build was made. Table-driven cases
 * drive VerifyCharterForOrg and BindVerifiedCharter and compare exact error messages, bound fields
 * and captured stderr. The marker test checks file contents, permissions and per-account scoping.
 */
#include "hook/charter_verify.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/build_info.h"
#include "hook/tenant.h"
#include "tests/support/charter_signer.h"
#include "tests/support/charter_testenv.h"

namespace quarn::hook {
namespace {

using quarn::testing::CharterSigner;
using quarn::testing::StateEnv;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A legacy payload: it has no canonical_content_version, so it binds by org_id. Its status is
// active, it expires a month after Now(), and it carries a key_id that verification must
// overwrite.
const char kPayload[] =
    R"({"org_id":"org-1","charter_id":"ch-1","version":4,"status":"active",)"
    R"("rules":[{"tool":"Bash","pattern":"sudo"}],"default_verdict":"deny","policy_epoch":3,)"
    R"("issued_at":"2026-03-01T11:00:00Z","charter_expires_at":"2026-04-01T00:00:00Z",)"
    R"("schema_version":"v2","key_id":"payload-kid"})";

WallTime Now() { return WallTime(std::chrono::seconds(1772366400)); }  // 2026-03-01T12:00:00Z

class CharterVerifyTest : public ::testing::Test {
 protected:
  // Compares the compiled-in ids, in slot order, with the two signers' ids; any difference skips
  // the test rather than failing it.
  void SetUp() override {
    std::vector<std::string> ids = KeyIDs(LoadSigningKeys());
    if (ids != std::vector<std::string>{current_.KeyID(), next_.KeyID()}) {
      GTEST_SKIP() << "built without the test signing keys in both slots";
    }
  }
  StateEnv env_;
  CharterSigner current_ = CharterSigner::FromTestKey("test-signing-private.pem");
  CharterSigner next_ = CharterSigner::FromTestKey("test-next-private.pem");
};

TEST_F(CharterVerifyTest, KeysComeFromTheCompiledInSlots) {
  std::vector<SigningKey> keys = LoadSigningKeys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(KeyIDs(keys), (std::vector<std::string>{current_.KeyID(), next_.KeyID()}));
  // Nothing at run time changes the keys.
  env_.Set("QUARN_SIGNING_KEY_PEM", StateEnv::Read(std::string(QUARN_TESTDATA_DIR) +
                                                   "/keys/test-next-public.pem"));
  EXPECT_EQ(KeyIDs(LoadSigningKeys()), KeyIDs(keys));
}

TEST_F(CharterVerifyTest, ParsePubKeyAcceptsOnlyEd25519PublicKeys) {
  std::string pub = StateEnv::Read(std::string(QUARN_TESTDATA_DIR) + "/keys/test-signing-public.pem");
  std::optional<SigningKey> k = ParsePubKey(pub);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->keyID, current_.KeyID());
  EXPECT_EQ(k->keyID.size(), 16u);

  std::string relabelled = pub;
  // Replaces every occurrence, so both the BEGIN and the END line carry the new label.
  for (std::string from : {"PUBLIC KEY"}) {
    size_t at;
    while ((at = relabelled.find(from)) != std::string::npos) relabelled.replace(at, from.size(), "CHARTER KEY");
  }
  EXPECT_TRUE(ParsePubKey(relabelled).has_value()) << "the block label is not checked";

  std::string priv =
      StateEnv::Read(std::string(QUARN_TESTDATA_DIR) + "/keys/test-signing-private.pem");
  // Empty text, text with no PEM block, and a private-key PEM all yield no key, so only public key
  // material parses.
  for (const std::string& bad : {std::string(), std::string("no pem here"), priv}) {
    EXPECT_FALSE(ParsePubKey(bad).has_value()) << bad;
  }
}

TEST_F(CharterVerifyTest, SignedPayloadVerifiesWithEitherSlot) {
  // Each signer signs with its own key and names its own id, covering the current and the next
  // slot in turn.
  for (const CharterSigner* s : {&current_, &next_}) {
    Result<VerifiedCharter> c =
        VerifyCharterForOrg(kPayload, s->SignHex(kPayload), s->KeyID(), "org-1", Now());
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c->orgID, "org-1");
    EXPECT_EQ(c->keyID, s->KeyID()) << "the payload's own key id is replaced";
    EXPECT_EQ(c->charterID, "ch-1");
    EXPECT_EQ(c->version, 4);
    EXPECT_EQ(c->policyEpoch, 3);
    // rules comes back as the raw JSON text of the array, exactly as it was signed.
    EXPECT_EQ(c->rules, R"([{"tool":"Bash","pattern":"sudo"}])");
    EXPECT_EQ(c->defaultVerdict, "deny");
    EXPECT_EQ(c->schemaVersion, "v2");
  }
}

TEST_F(CharterVerifyTest, SignatureFailures) {
  std::string sig = current_.SignHex(kPayload);
  std::string kid = current_.KeyID();
  std::string tampered = kPayload;
  // Changing one byte of the signed text ("deny" to "Deny") must fail verification while the key
  // id is still known.
  tampered[tampered.find("deny")] = 'D';
  std::string upperKid = kid;
  // An upper-cased key id is unknown, because key ids match case-sensitively.
  for (char& ch : upperKid) ch = static_cast<char>(toupper(ch));
  std::string known = "(known: [" + current_.KeyID() + " " + next_.KeyID() + "])";
  // A freshly generated key is not compiled in, so even its valid signature fails at key lookup,
  // with both known ids listed.
  CharterSigner stranger = CharterSigner::Generate();

  // Dropping one hex digit gives an odd length and fails decoding. Keeping 126 of the 128 digits
  // of a 64-byte signature decodes to 63 bytes, so that case fails only at verification. The last
  // row signs with the next key but names the current one.
  struct Case {
    std::string payload, sig, kid, want;
  } cases[] = {
      {kPayload, "", kid, "charter is unsigned"},
      {kPayload, sig, "unsigned", "charter is unsigned"},
      {kPayload, sig.substr(1), kid, "invalid signature encoding: encoding/hex: odd length hex string"},
      {kPayload, "zz" + sig.substr(2), kid, "invalid signature encoding: encoding/hex: invalid byte: U+007A 'z'"},
      {tampered, sig, kid, "signature verification failed for key_id=" + kid},
      {kPayload, sig.substr(0, 126), kid, "signature verification failed for key_id=" + kid},
      {kPayload, sig, upperKid, "unknown key_id=" + upperKid + " " + known},
      {kPayload, stranger.SignHex(kPayload), stranger.KeyID(),
       "unknown key_id=" + stranger.KeyID() + " " + known},
      {kPayload, next_.SignHex(kPayload), kid, "signature verification failed for key_id=" + kid},
  };
  for (const Case& c : cases) {
    Result<VerifiedCharter> r = VerifyCharterForOrg(c.payload, c.sig, c.kid, "org-1", Now());
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Upper-case signature digits are fine.
  std::string upperSig = sig;
  for (char& ch : upperSig) ch = static_cast<char>(toupper(ch));
  EXPECT_TRUE(VerifyCharterForOrg(kPayload, upperSig, kid, "org-1", Now()).ok());
}

TEST_F(CharterVerifyTest, BindingAudienceAndContentVersions) {
  // Notable rows: upper-case ORG_ID does not count as org_id; a leading space in org_id is a
  // mismatch; versions 3 and -1 are both unknown; "null" takes the legacy path and fails for lack
  // of org_id. Only the audience and expiry rows expect stderr output.
  struct Case {
    const char* payload;
    const char* expected;
    const char* wantError;  // "" = bound
    const char* wantTenant;
    const char* wantStderr;
  } cases[] = {
      {R"({"org_id":"org-1","status":"active"})", "org-1", "", "org-1", ""},
      {R"({"canonical_content_version":1,"org_id":"","status":"active"})", "", "", "", ""},
      {R"({"status":"active"})", "org-1", "legacy charter content missing org_id audience field", "", ""},
      {R"({"ORG_ID":"org-1","status":"active"})", "org-1",
       "legacy charter content missing org_id audience field", "", ""},
      {R"({"canonical_content_version":1,"org_id":"org-1","account_id":null,"status":"active"})",
       "org-1", "legacy charter content (version 1) must not carry account_id — mixed content rejected", "", ""},
      {R"({"canonical_content_version":2,"account_id":"acct-1","status":"active"})", "acct-1", "",
       "acct-1", ""},
      {R"({"canonical_content_version":2,"account_id":"acct-1","org_id":"acct-1","status":"active"})",
       "acct-1", "charter content version 2 must not carry org_id — mixed content rejected", "", ""},
      {R"({"canonical_content_version":2,"status":"active"})", "acct-1",
       "charter content version 2 missing account_id audience field", "", ""},
      {R"({"canonical_content_version":3,"org_id":"org-1"})", "org-1",
       "unknown charter canonical_content_version 3 — rejecting", "", ""},
      {R"({"canonical_content_version":-1,"org_id":"org-1"})", "org-1",
       "unknown charter canonical_content_version -1 — rejecting", "", ""},
      {R"({"org_id":"org-2","status":"active"})", "org-1",
       "audience mismatch: charter tenant=org-2 does not match expected=org-1", "",
       "[QUARN] SECURITY: charter audience mismatch: signed=org-2 expected=org-1\n"},
      {R"({"org_id":" org-1","status":"active"})", "org-1",
       "audience mismatch: charter tenant= org-1 does not match expected=org-1", "",
       "[QUARN] SECURITY: charter audience mismatch: signed= org-1 expected=org-1\n"},
      {R"({"org_id":"org-1","status":"active","charter_expires_at":"2026-03-01T11:59:59Z"})", "org-1",
       "charter expired at 2026-03-01T11:59:59Z", "",
       "[QUARN] SECURITY: charter expired at 2026-03-01T11:59:59Z\n"},
      {R"({"org_id":"org-1","status":"active","charter_expires_at":"soon"})", "org-1", "", "org-1", ""},
      {R"({"org_id":"org-1","status":"Active"})", "org-1", "charter status=Active, expected active", "", ""},
      {R"({"org_id":"org-1"})", "org-1", "charter status=, expected active", "", ""},
      {"null", "org-1", "legacy charter content missing org_id audience field", "", ""},
  };
  // Stderr is captured around each single call, so output from one case cannot leak into another
  // case's expectation.
  for (const Case& c : cases) {
    CaptureStderr();
    Result<VerifiedCharter> r = BindVerifiedCharter(c.payload, c.expected, Now());
    EXPECT_EQ(GetCapturedStderr(), c.wantStderr) << c.payload;
    if (*c.wantError == '\0') {
      ASSERT_TRUE(r.ok()) << c.payload << ": " << r.error().message();
      EXPECT_EQ(r->orgID, c.wantTenant);
    } else {
      ASSERT_FALSE(r.ok()) << c.payload;
      EXPECT_EQ(r.error().message(), c.wantError);
    }
  }
  // Each input fails before any audience check: empty text, a top-level array, a version given as
  // a string, and trailing text after the object. Only the shared message prefix is compared.
  for (const char* bad : {"", "[]", R"({"version":"4"})", "{} x"}) {
    Result<VerifiedCharter> r = BindVerifiedCharter(bad, "org-1", Now());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("cannot parse signed charter: ", 0), 0u) << bad;
  }
}

TEST_F(CharterVerifyTest, SigningMarker) {
  // The account scope selects the path SigningSeenPath returns, as the switch to acct-2 below
  // shows.
  SetQuarnAccountScope("acct-1");
  EXPECT_FALSE(HasSeenSigning());
  MarkSigningSeen();
  EXPECT_TRUE(HasSeenSigning());
  EXPECT_EQ(StateEnv::Read(SigningSeenPath()), "1");
  struct stat st;
  ASSERT_EQ(stat(SigningSeenPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SetQuarnAccountScope("acct-2");
  EXPECT_FALSE(HasSeenSigning()) << "the marker belongs to one account";
  // Creating the state directory and then a directory at the marker path is enough for
  // HasSeenSigning to report true.
  ASSERT_EQ(mkdir(QuarnLocalStateDir().c_str(), 0700), 0);
  ASSERT_EQ(mkdir(SigningSeenPath().c_str(), 0700), 0);
  EXPECT_TRUE(HasSeenSigning()) << "any entry of that name counts";
  // Clearing the scope keeps acct-2 from carrying over into later tests.
  SetQuarnAccountScope("");
}

}  // namespace
}  // namespace quarn::hook
