/*
 * Drives FetchActiveCharter end to end against a stub gateway serving GET /v1/charters, a test
 * signer whose key must be the first built-in signing key, and a StateEnv with a settable clock.
 * Payload and PlainItem build signed and plain items; Fetch captures standard error so tests can
 * check the exact lines printed. Each parameterised rejection runs twice: with a last accepted
 * charter, which must stand in with its epoch untouched, and without one, where the bundled
 * minimum-safe rules stand in. Further tests cover freshness reuse, uncompilable rules, tenant
 * handling, list decoding and the bundled rules.
 */
#include "hook/charter.h"

#include <functional>

#include <gtest/gtest.h>

#include "base/file.h"
#include "hook/charter_verify.h"
#include "hook/tenant.h"
#include "tests/support/charter_signer.h"
#include "tests/support/charter_testenv.h"
#include "tests/support/stub_gateway.h"

namespace quarn::hook {
namespace {

using quarn::testing::Answer;
using quarn::testing::CharterList;
using quarn::testing::CharterSigner;
using quarn::testing::StateEnv;
using quarn::testing::StubGateway;
using quarn::testing::ToHex;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Compiles; a single deny rule named r0.
const char kGoodRules[] = R"([{"tool":"Bash","pattern":"rm -rf","verdict":"deny","rule_id":"r0"}])";
// The lookahead "(?=x)" does not compile, which gives the "invalid regex" rejection naming r1.
const char kBadRules[] = R"JSON([{"tool":"Bash","pattern":"(?=x)","verdict":"deny","rule_id":"r1"}])JSON";

// A signed payload for `tenant` (content version 0).
std::string Payload(const std::string& charterID, int epoch, const std::string& extra = "",
                    const std::string& tenant = "org-1", const std::string& rules = kGoodRules) {
  // extra is spliced just before the closing brace; the payload carries no default_verdict, and
  // the tests show such a signed charter comes out with "approve".
  return R"({"org_id":")" + tenant + R"(","charter_id":")" + charterID +
         R"(","version":2,"status":"active","rules":)" + rules +
         R"(,"policy_epoch":)" + std::to_string(epoch) +
         R"(,"issued_at":"2026-03-01T11:00:00Z","schema_version":"v2")" + extra + "}";
}

std::string PlainItem(const std::string& charterID, int epoch, const std::string& rules = kGoodRules,
                      const std::string& tenant = "org-1") {
  // Plain items carry version 1 and default_verdict escalate, unlike the signed payload's version
  // 2.
  return R"({"org_id":")" + tenant + R"(","charter_id":")" + charterID +
         R"(","version":1,"status":"active","rules":)" + rules + R"(,"policy_epoch":)" +
         std::to_string(epoch) + R"(,"default_verdict":"escalate"})";
}

class CharterLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<SigningKey> keys = LoadSigningKeys();
    // Signed items verify only when the test key is the first loaded signing key, so without it
    // the whole fixture is skipped instead of failing.
    if (keys.empty() || keys[0].keyID != signer_.KeyID()) {
      GTEST_SKIP() << "built without the test signing key in the current slot";
    }
    env_.Set("QUARN_API_KEY", "key-1");
    // The agent id reaches the request as the X-Quarn-Agent-Id header checked in the first test.
    env_.Set("QUARN_AGENT_ID", "agent-7");
    // Compiled rules and the account scope are process-wide, so each test starts and ends with
    // both cleared.
    ActiveCompiledRules().clear();
    SetQuarnAccountScope("");
  }
  void TearDown() override {
    ActiveCompiledRules().clear();
    SetQuarnAccountScope("");
  }

  void Serve(const std::vector<std::string>& items) {
    // Replaces any earlier answer, so a later Serve changes what the next request sees.
    gw_.On("GET", "/v1/charters", Answer{200, CharterList(items)});
  }
  // One fetch with standard error captured into err_.
  std::optional<CharterCacheEntry> Fetch(const std::string& expected = "org-1") {
    CaptureStderr();
    std::optional<CharterCacheEntry> e = FetchActiveCharter("key-1", gw_.Url(), expected);
    err_ = GetCapturedStderr();
    return e;
  }
  size_t Fetches() const { return gw_.Requests("GET", "/v1/charters").size(); }
  std::string VerifiedLine() const {
    return "[QUARN] charter verified for org=org-1 (kid=" + signer_.KeyID() + ")\n";
  }
  // Accepts a good signed charter (epoch 5) and lets its cache go stale.
  void AcceptLastGood() {
    // Leaves "good" cached and epoch 5 stored; 301 s later the cache is stale, so the next fetch
    // asks the gateway, and clearing the rules mimics a new process.
    Serve({signer_.SignedItem(Payload("good", 5))});
    ASSERT_TRUE(Fetch().has_value()) << err_;
    env_.clock().Advance(std::chrono::seconds(301));
    ActiveCompiledRules().clear();  // as in a new process
  }

  StateEnv env_;
  StubGateway gw_;
  CharterSigner signer_ = CharterSigner::FromTestKey("test-signing-private.pem");
  std::string err_;
};

TEST_F(CharterLifecycleTest, SignedCharterIsVerifiedBoundAndCached) {
  // The draft item is passed over; the first active item is used.
  Serve({R"({"status":"draft"})", signer_.SignedItem(Payload("ch-1", 3))});
  std::optional<CharterCacheEntry> e = Fetch();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(err_, VerifiedLine());
  EXPECT_EQ(e->orgID, "org-1");
  EXPECT_EQ(e->charterID, "ch-1");
  EXPECT_EQ(e->charterVersion, 2);
  EXPECT_EQ(e->policyEpoch, 3);
  EXPECT_EQ(e->defaultVerdict, "approve");
  EXPECT_EQ(e->fetchedAt, 1772366400);
  ASSERT_EQ(ActiveCompiledRules().size(), 1u);
  EXPECT_EQ(ActiveCompiledRules()[0].rule.ruleID, "r0");
  // The fetch also sets the process-wide account scope to the expected tenant.
  EXPECT_EQ(QuarnAccountScopeID(), "org-1");

  EXPECT_TRUE(HasSeenSigning());
  EXPECT_EQ(StateEnv::Read(CharterEpochPathForOrg("org-1")), "3");
  Result<CharterCacheEntry> cached =
      DecodeCharterCacheEntry(StateEnv::Read(CharterCachePathForOrg("org-1")));
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->charterID, "ch-1");
  EXPECT_EQ(cached->accountID, "org-1");

  ASSERT_EQ(Fetches(), 1u);
  auto req = gw_.Requests("GET", "/v1/charters")[0];
  // The request has no query, carries the API key and agent id headers, and sends no session
  // header.
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.Header("X-Quarn-Api-Key"), "key-1");
  EXPECT_EQ(req.Header("X-Quarn-Agent-Id"), "agent-7");
  EXPECT_FALSE(req.HasHeader("X-Quarn-Session-Id"));
}

TEST_F(CharterLifecycleTest, FreshCacheIsReusedForFiveMinutesWithoutRecompiling) {
  Serve({signer_.SignedItem(Payload("ch-1", 3))});
  ASSERT_TRUE(Fetch().has_value());
  // The address of the compiled rule, to show later that the compiled vector was not rebuilt.
  const policy::CharterRule* first = &ActiveCompiledRules()[0].rule;

  // Exactly 300 s on: the cache is fresh, so no request, no output and no recompiling.
  env_.clock().Advance(std::chrono::seconds(300));
  std::optional<CharterCacheEntry> again = Fetch();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->charterID, "ch-1");
  EXPECT_EQ(Fetches(), 1u) << "no charter request within five minutes";
  EXPECT_EQ(err_, "");
  EXPECT_EQ(&ActiveCompiledRules()[0].rule, first) << "rules compiled earlier stay in force";

  // A new process with the same fresh cache compiles the cached rules.
  ActiveCompiledRules().clear();
  ASSERT_TRUE(Fetch().has_value());
  EXPECT_EQ(Fetches(), 1u);
  EXPECT_EQ(ActiveCompiledRules().size(), 1u);

  // 301 s is stale, so a second request is made.
  env_.clock().Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Fetch().has_value());
  EXPECT_EQ(Fetches(), 2u) << "301 s is stale";
}

TEST_F(CharterLifecycleTest, FreshCacheFailingValidationIsFetchedAgain) {
  // The charter expires two minutes after the start; three minutes on, the fresh cache fails
  // validation, that is printed, and a new fetch replaces it with ch-2.
  Serve({signer_.SignedItem(Payload("ch-1", 3, R"(,"charter_expires_at":"2026-03-01T12:02:00Z")"))});
  ASSERT_TRUE(Fetch().has_value());
  env_.clock().Advance(std::chrono::seconds(180));
  Serve({signer_.SignedItem(Payload("ch-2", 3))});
  std::optional<CharterCacheEntry> e = Fetch();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->charterID, "ch-2");
  EXPECT_EQ(err_, "[QUARN] cached charter failed validation: charter has expired\n" + VerifiedLine());
}

// lines must be a prefix of standard error; marksSigning says whether the case needs the signing
// marker and leaves it set.
struct Rejection {
  const char* name;
  std::function<std::string(const CharterSigner&)> item;
  std::function<std::string(const CharterSigner&)> lines;  // standard error before the fallback
  bool marksSigning;                                       // the signing marker exists afterwards
};

// Names the parameter in test output.
void PrintTo(const Rejection& r, std::ostream* os) { *os << r.name; }

std::vector<Rejection> Rejections() {
  return {
      {"tampered signature",
       [](const CharterSigner& s) {
         // Swaps the hex of the signed payload for that of an epoch-7 payload while keeping the
         // original signature.
         std::string p = Payload("bad", 6);
         std::string item = s.SignedItem(p);
         std::string hex = ToHex(p);
         std::string changed = ToHex(Payload("bad", 7));
         item.replace(item.find(hex), hex.size(), changed);
         return item;
       },
       [](const CharterSigner& s) {
         return "[QUARN] charter verification failed: signature verification failed for key_id=" +
                s.KeyID() + "\n";
       },
       false},
      {"unknown key id",
       [](const CharterSigner&) { return CharterSigner::Generate().SignedItem(Payload("bad", 6)); },
       [](const CharterSigner& s) {
         // Only a prefix, since a generated key id differs each run.
         return "[QUARN] charter verification failed: unknown key_id=";  // prefix: ids vary
       },
       false},
      {"audience mismatch",
       [](const CharterSigner& s) { return s.SignedItem(Payload("bad", 6, "", "org-2")); },
       [](const CharterSigner&) {
         return std::string(
             "[QUARN] SECURITY: charter audience mismatch: signed=org-2 expected=org-1\n"
             "[QUARN] charter verification failed: audience mismatch: charter tenant=org-2 does "
             "not match expected=org-1\n");
       },
       false},
      {"expired",
       [](const CharterSigner& s) {
         // Expires one second before the test clock's start.
         return s.SignedItem(Payload("bad", 6, R"(,"charter_expires_at":"2026-03-01T11:59:59Z")"));
       },
       [](const CharterSigner&) {
         return std::string(
             "[QUARN] SECURITY: charter expired at 2026-03-01T11:59:59Z\n"
             "[QUARN] charter verification failed: charter expired at 2026-03-01T11:59:59Z\n");
       },
       false},
      {"payload status not active",
       [](const CharterSigner& s) {
         std::string p = Payload("bad", 6);
         // 17 is the length of the active status text being replaced.
         p.replace(p.find(R"("status":"active")"), 17, R"("status":"revoked")");
         return s.SignedItem(p);
       },
       [](const CharterSigner&) {
         return std::string(
             "[QUARN] charter verification failed: charter status=revoked, expected active\n");
       },
       false},
      {"key id unsigned without signature",
       [](const CharterSigner&) {
         // A key_id of "unsigned" with no signature or payload is refused as an incomplete
         // sidecar.
         return std::string(R"({"status":"active","key_id":"unsigned","rules":[],"org_id":"org-1"})");
       },
       [](const CharterSigner&) {
         return std::string(
             "[QUARN] SECURITY: incomplete signing sidecar — treating as untrusted\n");
       },
       false},
      {"payload not hex",
       [](const CharterSigner& s) {
         // "7g" is not valid hex, so decoding the payload fails.
         return R"({"status":"active","signature":")" + s.SignHex("x") +
                R"(","signed_payload":"7g","key_id":")" + s.KeyID() + R"("})";
       },
       [](const CharterSigner&) {
         return std::string(
             "[QUARN] SECURITY: signed_payload hex decode failed: encoding/hex: invalid byte: "
             "U+0067 'g' — rejecting\n");
       },
       false},
      {"older epoch",
       [](const CharterSigner& s) { return s.SignedItem(Payload("bad", 1)); },
       [](const CharterSigner& s) {
         return "[QUARN] charter verified for org=org-1 (kid=" + s.KeyID() +
                ")\n[QUARN] charter rejected — validation failed: policy epoch 1 < previously "
                "seen 5 (downgrade)\n";
       },
       true},
      {"unsigned after signed",
       [](const CharterSigner&) { return PlainItem("bad", 9); },
       [](const CharterSigner&) {
         return std::string(
             "[QUARN] SECURITY: plain charter received after signing was established — "
             "rejecting downgrade\n");
       },
       true},
  };
}

class RejectionTest : public CharterLifecycleTest,
                      public ::testing::WithParamInterface<Rejection> {};

// The valid second item in the list is not used: the last accepted "good" stands in with its rule
// compiled, the stored epoch stays 5, and the gateway saw two requests in all.
TEST_P(RejectionTest, LastAcceptedCharterStandsIn) {
  const Rejection& r = GetParam();
  AcceptLastGood();
  Serve({r.item(signer_), signer_.SignedItem(Payload("second", 8))});
  std::optional<CharterCacheEntry> e = Fetch();
  ASSERT_TRUE(e.has_value()) << err_;
  EXPECT_EQ(e->charterID, "good");
  EXPECT_EQ(err_.rfind(r.lines(signer_), 0), 0u) << err_;
  // The bundled fallback line must not appear while a last accepted charter exists.
  EXPECT_EQ(err_.find("FALLBACK"), std::string::npos) << err_;
  ASSERT_EQ(ActiveCompiledRules().size(), 1u);
  EXPECT_EQ(ActiveCompiledRules()[0].rule.ruleID, "r0");
  EXPECT_EQ(StateEnv::Read(CharterEpochPathForOrg("org-1")), "5");
  EXPECT_EQ(Fetches(), 2u);
}

TEST_P(RejectionTest, WithoutLastGoodMinimumSafeRulesStandIn) {
  const Rejection& r = GetParam();
  const std::string fallback =
      "[QUARN] FALLBACK: using bundled minimum-safe ruleset (sudo + self-protection, "
      "default=deny)\n";
  // Only the cases that depend on signing get the marker and a stored epoch of 5 planted directly.
  if (r.marksSigning) {  // the case needs signing established and epoch 5 seen
    SetQuarnAccountScope("org-1");
    MarkSigningSeen();
    StateEnv::Write(CharterEpochPathForOrg("org-1"), "5");
  }
  Serve({r.item(signer_)});
  std::optional<CharterCacheEntry> e = Fetch();
  ASSERT_TRUE(e.has_value()) << err_;
  EXPECT_EQ(e->schemaVersion, "bundled-minimum-safe");
  EXPECT_EQ(e->defaultVerdict, "deny");
  // The bundled entry has no tenant and epoch 0.
  EXPECT_EQ(e->orgID, "");
  EXPECT_EQ(e->policyEpoch, 0);
  EXPECT_EQ(err_.rfind(r.lines(signer_), 0), 0u) << err_;
  ASSERT_GE(err_.size(), fallback.size());
  // The fallback line is the last thing printed.
  EXPECT_EQ(err_.substr(err_.size() - fallback.size()), fallback);
  ASSERT_EQ(ActiveCompiledRules().size(), 5u);
  EXPECT_EQ(ActiveCompiledRules()[0].rule.ruleID, "sudo_commands");
  // Neither the refused charter nor the bundled one is written to any cache file.
  EXPECT_FALSE(StateEnv::Exists(CharterCachePathForOrg("org-1"))) << "never cached";
  EXPECT_FALSE(StateEnv::Exists(CharterCachePathForOrg("")));
  EXPECT_EQ(HasSeenSigning(), r.marksSigning);
}

INSTANTIATE_TEST_SUITE_P(Rejections, RejectionTest, ::testing::ValuesIn(Rejections()),
                         [](const ::testing::TestParamInfo<Rejection>& info) {
                           // Test names keep letters and digits; every other character becomes an
                           // underscore.
                           std::string n = info.param.name;
                           for (char& c : n) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

// A verified charter establishes signing even when it is then rejected.
TEST_F(CharterLifecycleTest, VerifiedButRejectedCharterStillEstablishesSigning) {
  // Stored epoch 5 makes the verified epoch-1 charter fail, yet signing is marked; a plain item
  // 400 s later is then refused as a downgrade and the bundled rules stand in.
  StateEnv::Write(CharterEpochPathForOrg("org-1"), "5");
  Serve({signer_.SignedItem(Payload("old", 1))});
  ASSERT_TRUE(Fetch().has_value());
  EXPECT_TRUE(HasSeenSigning());
  env_.clock().Advance(std::chrono::seconds(400));
  Serve({PlainItem("plain", 9)});
  std::optional<CharterCacheEntry> e = Fetch();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->schemaVersion, "bundled-minimum-safe");
  EXPECT_NE(err_.find("plain charter received after signing was established"), std::string::npos);
}

TEST_F(CharterLifecycleTest, UncompilableCharterFallsBackToLastGoodOnly) {
  const std::string rejected = "[QUARN] charter rejected — invalid regex: rule \"r1\" has invalid regex";
  // Without a last accepted charter there is no charter.
  Serve({signer_.SignedItem(Payload("bad", 9, "", "org-1", kBadRules))});
  // Signed, uncompilable and nothing cached: no charter at all rather than the bundled rules,
  // exactly two lines printed and no epoch recorded.
  EXPECT_FALSE(Fetch().has_value());
  EXPECT_EQ(err_.rfind(VerifiedLine() + rejected, 0), 0u) << err_;
  EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 2) << err_;
  EXPECT_TRUE(ActiveCompiledRules().empty());
  EXPECT_FALSE(StateEnv::Exists(CharterEpochPathForOrg("org-1")));
}

TEST_F(CharterLifecycleTest, UncompilablePlainCharterWithoutCacheIsCritical) {
  Serve({PlainItem("bad", 9, kBadRules)});
  EXPECT_FALSE(Fetch().has_value());
  EXPECT_EQ(err_.rfind("[QUARN] charter rejected — invalid regex: rule \"r1\" has invalid regex", 0), 0u);
  // The plain variant prints the rejection line followed only by the CRITICAL line.
  EXPECT_EQ(err_.substr(err_.find('\n') + 1), "[QUARN] CRITICAL: no valid charter available\n");
}

// A newer charter whose rules do not compile must not lock out the last
// accepted one through its epoch: not now, and not in a later process.
TEST_F(CharterLifecycleTest, NewerUncompilableCharterKeepsLastGoodAcrossProcesses) {
  AcceptLastGood();
  // Two rounds stand for two processes: epoch 9 of the uncompilable charter is never recorded, so
  // "good" at epoch 5 keeps validating and standing in.
  for (int process = 0; process < 2; ++process) {
    ActiveCompiledRules().clear();
    env_.clock().Advance(std::chrono::seconds(10));
    Serve({signer_.SignedItem(Payload("newer", 9, "", "org-1", kBadRules))});
    std::optional<CharterCacheEntry> e = Fetch();
    ASSERT_TRUE(e.has_value()) << err_;
    EXPECT_EQ(e->charterID, "good");
    EXPECT_EQ(err_.find("failed validation"), std::string::npos) << err_;
    EXPECT_EQ(err_.find("FALLBACK"), std::string::npos) << err_;
    EXPECT_EQ(StateEnv::Read(CharterEpochPathForOrg("org-1")), "5");
    EXPECT_TRUE(ValidateCharter(*e).ok()) << "the ladder validates the charter again";
    ASSERT_EQ(ActiveCompiledRules().size(), 1u);
  }
}

TEST_F(CharterLifecycleTest, NewerUncompilablePlainCharterKeepsPlainLastGood) {
  // A plain charter accepted at epoch 5 later stands in, announced by the last-good line.
  Serve({PlainItem("good", 5)});
  ASSERT_TRUE(Fetch().has_value());
  for (int process = 0; process < 2; ++process) {
    ActiveCompiledRules().clear();
    env_.clock().Advance(std::chrono::seconds(301));
    Serve({PlainItem("newer", 9, kBadRules)});
    std::optional<CharterCacheEntry> e = Fetch();
    ASSERT_TRUE(e.has_value()) << err_;
    EXPECT_EQ(e->charterID, "good");
    EXPECT_NE(err_.find("[QUARN] using last-good cached charter (may be expired)\n"), std::string::npos)
        << err_;
    EXPECT_EQ(StateEnv::Read(CharterEpochPathForOrg("org-1")), "5");
  }
}

TEST_F(CharterLifecycleTest, NoCharterWhenTheListCannotBeHad) {
  AcceptLastGood();
  size_t rulesBefore = ActiveCompiledRules().size();
  // Server error, non-JSON, a wrong member type, items not an array, an empty list, no item whose
  // status is exactly "active", and null: each gives no charter, prints nothing and leaves the
  // compiled rules as they were, even with a last accepted charter cached.
  const Answer answers[] = {
      {500, "{}"},
      {200, "not json"},
      {200, R"({"items":[{"status":"active","policy_epoch":"7"}]})"},
      {200, R"({"items":{}})"},
      {200, R"({"items":[]})"},
      {200, R"({"items":[{"status":"Active"},{"status":"inactive"}]})"},
      {200, "null"},
  };
  for (const Answer& a : answers) {
    gw_.On("GET", "/v1/charters", a);
    EXPECT_FALSE(Fetch().has_value()) << a.body;
    EXPECT_EQ(err_, "") << a.body;
    EXPECT_EQ(ActiveCompiledRules().size(), rulesBefore);
  }
  std::string url;
  {
    // The stub is destroyed at the end of the block, leaving a URL with nothing listening.
    StubGateway closed;
    url = closed.Url();
  }
  CaptureStderr();
  EXPECT_FALSE(FetchActiveCharter("key-1", url, "org-1").has_value());
  EXPECT_EQ(GetCapturedStderr(), "");
  CaptureStderr();
  // A URL holding a control character gives no charter and prints nothing.
  EXPECT_FALSE(FetchActiveCharter("key-1", "http://127.0.0.1:1/\x01", "org-1").has_value());
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(CharterLifecycleTest, PlainCharterOfAnotherTenantIsCachedUnderItsOwn) {
  // The tenant " org-2 " is trimmed; a plain charter of another tenant is used, cached and given
  // an epoch under org-2, with nothing written under org-1.
  Serve({PlainItem("other", 2, kGoodRules, " org-2 ")});
  std::optional<CharterCacheEntry> e = Fetch("org-1");
  ASSERT_TRUE(e.has_value()) << err_;
  EXPECT_EQ(err_, "");
  EXPECT_EQ(e->orgID, "org-2");
  EXPECT_EQ(e->defaultVerdict, "escalate");
  EXPECT_TRUE(StateEnv::Exists(CharterCachePathForOrg("org-2")));
  EXPECT_FALSE(StateEnv::Exists(CharterCachePathForOrg("org-1")));
  EXPECT_EQ(StateEnv::Read(CharterEpochPathForOrg("org-2")), "2");
  // org-1 still has no cache, so the next fetch asks again.
  ASSERT_TRUE(Fetch("org-1").has_value());
  EXPECT_EQ(Fetches(), 2u);
}

// A rule that fails to compile on first use stands for a charter rejected
// for its pattern: the last accepted charter takes over when all its patterns
// compile (they are compiled at once), else there is no charter.
TEST_F(CharterLifecycleTest, FaultyCharterGivesWayToLastGoodOrNothing) {
  const Status fault = Error("rule \"bad\" has invalid regex \"x\": engine says no");
  const std::string line =
      "[QUARN] charter rejected — invalid regex: rule \"bad\" has invalid regex \"x\": engine "
      "says no\n";
  auto standIn = [&] {
    CaptureStderr();
    std::optional<CharterCacheEntry> e = StandInForFaultyCharter("org-1", fault);
    err_ = GetCapturedStderr();
    return e;
  };
  // With nothing cached only the rejection line is printed and nothing stands in.
  EXPECT_FALSE(standIn().has_value());
  EXPECT_EQ(err_, line);

  AcceptLastGood();
  std::optional<CharterCacheEntry> e = standIn();
  ASSERT_TRUE(e.has_value()) << err_;
  EXPECT_EQ(e->charterID, "good");
  EXPECT_EQ(err_, line);
  ASSERT_EQ(ActiveCompiledRules().size(), 1u);
  EXPECT_NE(ActiveCompiledRules()[0].Regex(), nullptr);

  // The cached charter holds the refused pattern itself: nothing stands in.
  CharterCacheEntry same = *e;
  // Caching the refused pattern as the last accepted rules leaves nothing able to stand in.
  same.rules = kBadRules;
  SetCachedCharter(&same);
  EXPECT_FALSE(standIn().has_value());
  EXPECT_EQ(err_, line);
}

// The signing marker binds the account a plain item names, whatever the
// lookup said; such an item is never cached or given an epoch elsewhere.
TEST_F(CharterLifecycleTest, PlainItemNamingASignedAccountIsRefusedWhateverTheLookupSaid) {
  AcceptLastGood();  // org-1: signed, epoch 5, cached charter "good"
  const std::string cache = StateEnv::Read(CharterCachePathForOrg("org-1"));
  const std::string refused =
      "[QUARN] SECURITY: plain charter received after signing was established — rejecting "
      "downgrade\n";
  struct Case {
    const char* expected;  // the lookup's tenant: "" after a failed lookup
    const char* account;   // where the item names its tenant
  };
  // A failed lookup, a different expected tenant, the tenant named in account_id instead, and the
  // matching tenant: each is refused because org-1 carries the marker, and its cache and epoch 5
  // stay as they were despite the item's epoch 99.
  for (const Case& c : {Case{"", "org_id"}, Case{"org-2", "org_id"}, Case{"", "account_id"},
                        Case{"org-1", "org_id"}}) {
    SCOPED_TRACE(std::string(c.expected) + " / " + c.account);
    ActiveCompiledRules().clear();
    Serve({R"({")" + std::string(c.account) +
           R"(":"org-1","charter_id":"forged","status":"active","rules":[],"policy_epoch":99})"});
    std::optional<CharterCacheEntry> e = Fetch(c.expected);
    EXPECT_EQ(err_.rfind(refused, 0), 0u) << err_;
    ASSERT_TRUE(e.has_value());
    EXPECT_NE(e->charterID, "forged");
    EXPECT_EQ(StateEnv::Read(CharterEpochPathForOrg("org-1")), "5");
    EXPECT_EQ(StateEnv::Read(CharterCachePathForOrg("org-1")), cache);
  }
}

// A plain item without a tenant has its epoch checked under "unknown-account":
// while the lookup named an account it is used for the call but not cached
// over that account's last accepted charter.
TEST_F(CharterLifecycleTest, TenantlessPlainItemIsNotCachedUnderTheNamedAccount) {
  // org-1 caches "named" and stores epoch 4.
  Serve({PlainItem("named", 4)});
  ASSERT_TRUE(Fetch("org-1").has_value());
  env_.clock().Advance(std::chrono::seconds(301));
  ActiveCompiledRules().clear();
  const std::string cache = StateEnv::Read(CharterCachePathForOrg("org-1"));

  // A tenantless item at epoch 7: its epoch is stored under the blank tenant, while org-1's cache
  // and epoch stay as they were.
  Serve({PlainItem("blank", 7, kGoodRules, "")});
  std::optional<CharterCacheEntry> e = Fetch("org-1");
  ASSERT_TRUE(e.has_value()) << err_;
  EXPECT_EQ(e->charterID, "blank");
  EXPECT_EQ(e->orgID, "");
  EXPECT_EQ(StateEnv::Read(CharterCachePathForOrg("org-1")), cache);
  EXPECT_EQ(StateEnv::Read(CharterEpochPathForOrg("org-1")), "4");
  EXPECT_EQ(StateEnv::Read(CharterEpochPathForOrg("")), "7");

  // After a failed lookup the same item belongs where it is checked, and is cached there.
  ActiveCompiledRules().clear();
  // With a blank expected tenant the same item is cached in the blank tenant's file.
  ASSERT_TRUE(Fetch("").has_value());
  Result<CharterCacheEntry> cached = DecodeCharterCacheEntry(StateEnv::Read(CharterCachePathForOrg("")));
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->charterID, "blank");
}

// Repeated "items" members apply in order; a wrong type in any of them makes
// the whole answer unusable.
TEST(DecodeCharterListTest, RepeatedItemsMembers) {
  const std::string a = R"({"charter_id":"a","status":"active"})";
  const std::string b = R"({"charter_id":"b","status":"active"})";
  struct Case {
    std::string body;
    const char* ids;  // charter ids in order, or "error"
  };
  // A later items member replaces an earlier one, names match whatever their case ("Items",
  // "ITEMS"), a later null empties the list, and a wrong type in any of them fails the whole body.
  const Case cases[] = {
      {R"({"items":5,"items":[)" + a + "]}", "error"},
      {R"({"items":{"x":1},"items":[)" + a + "]}", "error"},
      {R"({"items":[{"version":"7"}],"items":[)" + a + "]}", "error"},
      {R"({"items":[)" + a + R"(],"Items":"x"})", "error"},
      {R"({"items":[)" + a + R"(],"items":[)" + b + "]}", "b"},
      {R"({"items":[)" + a + R"(],"ITEMS":[)" + b + "," + a + "]}", "ba"},
      {R"({"items":[)" + a + R"(],"items":null})", ""},
      {R"({"items":null,"items":[)" + a + "]}", "a"},
      {R"({"items":[)" + a + "]}", "a"},
      {"{}", ""},
      {"null", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<std::vector<CharterItem>> items = DecodeCharterList(c.body);
    if (std::string(c.ids) == "error") {
      EXPECT_FALSE(items.ok());
      continue;
    }
    ASSERT_TRUE(items.ok()) << items.error().message();
    std::string ids;
    for (const CharterItem& it : *items) ids += it.charterID;
    EXPECT_EQ(ids, c.ids);
  }
}

TEST_F(CharterLifecycleTest, OnlyTheFirstActiveItemCounts) {
  // The first active item has uncompilable rules; the valid second item is not tried, so with
  // nothing cached the result is CRITICAL.
  Serve({PlainItem("first", 1, kBadRules), PlainItem("second", 1)});
  EXPECT_FALSE(Fetch().has_value());
  EXPECT_NE(err_.find("CRITICAL"), std::string::npos);
}

TEST(BundledMinimumSafeTest, FiveEscalatingRulesThatCompile) {
  // Each of the five rules escalates, falls back to deny and has no reason.
  CharterCacheEntry e = ApplyBundledMinimumSafe();
  EXPECT_EQ(e.schemaVersion, "bundled-minimum-safe");
  EXPECT_EQ(e.defaultVerdict, "deny");
  Result<std::vector<policy::CompiledRule>> rules = CompileCharterRules(e);
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  const char* ids[] = {"sudo_commands", "selfprot_write_binary", "selfprot_bash_binary",
                       "selfprot_write_claude_settings", "selfprot_write_quarn_config"};
  ASSERT_EQ(rules->size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    const policy::CharterRule& r = (*rules)[i].rule;
    EXPECT_EQ(r.ruleID, ids[i]);
    EXPECT_EQ(r.verdict, "escalate");
    EXPECT_EQ(r.fallback, "deny");
    EXPECT_EQ(r.reason, "");
  }
  // Patterns of the four self-protection rules, pinned exactly.
  EXPECT_EQ((*rules)[1].rule.pattern, R"(.*(quarn-hook|/\.local/bin/quarn-hook)$)");
  EXPECT_EQ((*rules)[2].rule.pattern, R"(.*(rm|mv|chmod)\s+.*quarn-hook)");
  EXPECT_EQ((*rules)[3].rule.pattern,
            R"(.*(/\.claude/settings\.json|/\.claude/settings\.local\.json)$)");
  EXPECT_EQ((*rules)[4].rule.pattern, R"(.*(/\.config/quarn/|/\.quarn/).*)");
}

}  // namespace
}  // namespace quarn::hook
