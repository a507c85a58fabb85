// The charter lifecycle through the built binary, at its trust boundaries:
// patterns the engine refuses, plain charters naming a signed account, and
// charter lists whose "items" member repeats. Each table sets the rows of
// the faults beside the lifecycle's own cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "tests/governed_fixture.h"

namespace quarn::testing {
namespace {

const std::string kNoCharterLine =
    "[QUARN] FAIL CLOSED: no valid charter available, denying all tool calls\n";
const std::string kNoCharterReason =
    "QUARN: no valid charter available " + kDash + " all tool calls denied until charter is restored";
const std::string kBundledLine =
    "[QUARN] FALLBACK: using bundled minimum-safe ruleset (sudo + self-protection, default=deny)\n";
const std::string kDowngradeLine = "[QUARN] SECURITY: plain charter received after signing was "
                                   "established " + kDash + " rejecting downgrade\n";

// A rule for Bash with `pattern` and `verdict`, and a rule list of one.
std::string BashRuleObject(const std::string& pattern, const std::string& verdict,
                           const std::string& id) {
  return R"({"tool":"Bash","pattern":)" + json::Quote(pattern) + R"(,"verdict":")" + verdict +
         R"(","rule_id":")" + id + R"("})";
}
std::string BashRule(const std::string& pattern, const std::string& verdict,
                     const std::string& id = "r-1") {
  return "[" + BashRuleObject(pattern, verdict, id) + "]";
}
std::string Allowed(const std::string& pattern) {
  return "[QUARN] rule matched: Bash " + pattern + " " + kDash + " verdict: approve\nQUARN " +
         kCheck + " Bash\n";
}

class CharterTest : public GovernedTest {
 protected:
  // Every row runs under its own key: its own organisation cache and its own
  // charter state directories.
  void UseKey(const std::string& key) {
    key_ = key;
    r_.env["QUARN_API_KEY"] = key;
  }
  // HOME-relative path of a file of `account`'s state under the current key.
  std::string AccountFile(const std::string& account, const std::string& name) const {
    return ".config/quarn/" + crypto::Sha256Hex(key_).substr(0, 16) + "/" + account + "/" + name;
  }
  // A last accepted charter of `account` too old to be reused without a fetch.
  void LastGood(const std::string& account, const std::string& rules, const std::string& verdict,
                int epoch) {
    r_.WriteHomeFile(AccountFile(account, "charter_cache.json"),
                     R"({"account_id":")" + account + R"(","org_id":")" + account +
                         R"(","charter_id":"last-good","charter_version":1,"policy_epoch":)" +
                         std::to_string(epoch) +
                         R"(,"issued_at":"","charter_expires_at":"","schema_version":"v2","rules":)" +
                         rules + R"(,"default_verdict":")" + verdict + R"(","fetched_at":0})");
    r_.WriteHomeFile(AccountFile(account, "charter_epoch"), std::to_string(epoch));
  }
  void Serve(const std::string& body) { gw_.On("GET", "/v1/charters", Answer{200, body}); }

  std::string key_ = kKey;
};

// A charter holding a pattern the engine refuses is rejected whole when it
// is fetched: the last accepted charter decides, else there is no charter.
// Classes the engine accepts still match.
TEST_F(CharterTest, PatternsAreJudgedAsTheEngineJudgesThem) {
  Org("team", "local");
  struct Case {
    std::string pattern;  // of the fetched charter's one rule (verdict approve, default deny)
    bool refused;         // by the engine
    bool lastGood;        // org-1 has a last accepted charter (default verdict deny, no rules)
    const char* command;
    int code;
    std::string deny;  // deny reason; "" = allowed
    std::string tail;  // standard error after the version line and the rejection lines
  };
  const std::string defaultDeny = "QUARN: default policy deny";
  const std::string defaultDenyLine = "[QUARN] default policy deny: Bash\n";
  const std::vector<Case> cases = {
      // Escaped brackets as range ends: the engine refuses them, so the screen
      // must not pass them.
      {R"([\[^-X])", true, false, "ls", 2, kNoCharterReason, kNoCharterLine},
      {R"([a\[-A])", true, false, "ls", 2, kNoCharterReason, kNoCharterLine},
      {R"([x\[-!])", true, false, "ls", 2, kNoCharterReason, kNoCharterLine},
      {R"([\[^-X])", true, true, "ls", 2, defaultDeny, defaultDenyLine},
      {R"([x\[-!])", true, true, "ls", 2, defaultDeny, defaultDenyLine},
      // The lifecycle's own case: a look-ahead.
      {"ls(?=x)", true, false, "ls", 2, kNoCharterReason, kNoCharterLine},
      {"ls(?=x)", true, true, "ls", 2, defaultDeny, defaultDenyLine},
      // Classes the engine accepts: the rule decides.
      {"^ls [a-c-e]$", false, false, "ls -", 0, "", Allowed("^ls [a-c-e]$")},
      {R"(^ls [\[-\]]$)", false, false, "ls \\", 0, "", Allowed(R"(^ls [\[-\]]$)")},
      {"^ls [[:digit:]]$", false, false, "ls 7", 0, "", Allowed("^ls [[:digit:]]$")},
      {"^ls [[:digit:]]$", false, false, "ls x", 2, defaultDeny, defaultDenyLine},
  };
  int row = 0;
  auto check = [&](const Case& c) {
    UseKey("qk-pattern-" + std::to_string(row++));
    if (c.lastGood) LastGood("org-1", "[]", "deny", 1);
    Charter(BashRule(c.pattern, "approve", "r-class"), "deny");
    RunResult res = Pre(BashCall(c.command));
    EXPECT_EQ(res.exitCode, c.code);
    EXPECT_EQ(res.out, c.deny.empty() ? "" : DenyLine(c.deny));
    std::string err = res.err;
    ASSERT_EQ(err.rfind(kVersionLine, 0), 0u) << err;
    err.erase(0, kVersionLine.size());
    if (c.refused) {
      // The rule and its pattern, then the engine's own words.
      const std::string rejected = "[QUARN] charter rejected " + kDash +
                                   " invalid regex: rule \"r-class\" has invalid regex " +
                                   json::Quote(c.pattern, false) + ": ";
      ASSERT_EQ(err.rfind(rejected, 0), 0u) << err;
      err.erase(0, err.find('\n') + 1);
      const std::string then = c.lastGood
                                   ? "[QUARN] using last-good cached charter (may be expired)\n"
                                   : "[QUARN] CRITICAL: no valid charter available\n";
      ASSERT_EQ(err.rfind(then, 0), 0u) << err;
      err.erase(0, then.size());
      // The rejected charter replaced no cache.
      EXPECT_EQ(r_.HomeFileExists(AccountFile("org-1", "charter_cache.json")), c.lastGood);
    }
    EXPECT_EQ(err, c.tail);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + (c.lastGood ? " with last good" : ""));
    check(c);
  }

  // lint-charter reports the same patterns as errors.
  const char* bad[] = {R"([\[^-X])", R"([a\[-A])", R"([x\[-!])"};
  std::string rules = "[";
  for (int i = 0; i < 3; ++i) {
    rules += (i ? "," : "") + BashRuleObject(bad[i], "deny", "bad-" + std::to_string(i));
  }
  r_.WriteHomeFile("classes.json", rules + "]");
  RunResult lint = r_.Run({"lint-charter", "classes.json"});
  EXPECT_EQ(lint.exitCode, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(lint.out.find("[error] rule \"bad-" + std::to_string(i) + "\" (compile_error)"),
              std::string::npos)
        << lint.out;
  }
  EXPECT_NE(lint.out.find("lint-charter: 3 error(s), 0 warning(s)"), std::string::npos) << lint.out;
}

// A plain charter is refused when signing was established for the account it
// names as well as for the one the lookup named; a refused charter leaves
// the signed account's cache and epoch alone.
TEST_F(CharterTest, PlainCharterNamingASignedAccount) {
  struct Case {
    const char* name;
    std::string lookup;  // GET /v1/orgs/me body; "" = the lookup fails
    const char* named;   // the item's tenant member: "org_id" or "account_id"
    bool signedOrg1;     // org-1 has its signing marker
    bool signedOrg2;
    bool accepted;
  };
  const std::string org2 = R"({"org_id":"org-2","tier":"team","evaluation_mode":"local"})";
  const std::string org1 = R"({"org_id":"org-1","tier":"team","evaluation_mode":"local"})";
  const std::vector<Case> cases = {
      // The faults: the lookup fails or names another account.
      {"lookup failed", "", "org_id", true, false, false},
      {"lookup failed, account_id", "", "account_id", true, false, false},
      {"lookup names org-2", org2, "org_id", true, false, false},
      // The lifecycle's own cases.
      {"lookup names the signed account", org1, "org_id", true, false, false},
      {"lookup names a signed org-2", org2, "org_id", false, true, false},
      {"nobody signed, another tenant", org2, "org_id", false, false, true},
      {"nobody signed, lookup failed", "", "org_id", false, false, true},
      {"nobody signed, same tenant", org1, "account_id", false, false, true},
  };
  const std::string item = R"(,"charter_id":"plain","version":1,"status":"active","rules":)" +
                           BashRule("^ls", "approve") +
                           R"(,"policy_epoch":999,"default_verdict":"deny"})";
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseKey("qk-signed-" + std::to_string(row++));
    if (c.lookup.empty()) {
      gw_.On("GET", "/v1/orgs/me", Answer{500, ""});
    } else {
      gw_.On("GET", "/v1/orgs/me", Answer{200, c.lookup});
    }
    LastGood("org-1", "[]", "approve", 2);
    const std::string cache = r_.ReadHomeFile(AccountFile("org-1", "charter_cache.json"));
    if (c.signedOrg1) r_.WriteHomeFile(AccountFile("org-1", "signing_seen"), "1");
    if (c.signedOrg2) r_.WriteHomeFile(AccountFile("org-2", "signing_seen"), "1");
    Serve(CharterList({"{\"" + std::string(c.named) + "\":\"org-1\"" + item}));

    RunResult res = Pre(BashCall("ls"));
    if (c.accepted) {
      // Accepted under its own tenant: its rule decides, its epoch and cache are org-1's.
      EXPECT_EQ(res.exitCode, 0);
      EXPECT_EQ(res.err, kVersionLine + Allowed("^ls"));
      EXPECT_EQ(r_.ReadHomeFile(AccountFile("org-1", "charter_epoch")), "999");
      EXPECT_NE(r_.ReadHomeFile(AccountFile("org-1", "charter_cache.json")).find("\"plain\""),
                std::string::npos);
      continue;
    }
    // Refused: what stands in for a rejected charter decides, the looked-up
    // account's last accepted charter (org-1's: no rules, default approve),
    // else the built-in minimum-safe rules (default deny).
    if (c.lookup == org1) {
      EXPECT_EQ(res.exitCode, 0);
      EXPECT_EQ(res.err, kVersionLine + kDowngradeLine + "QUARN " + kCheck + " Bash\n");
    } else {
      EXPECT_EQ(res.exitCode, 2);
      EXPECT_EQ(res.out, DenyLine("QUARN: default policy deny"));
      EXPECT_EQ(res.err, kVersionLine + kDowngradeLine + kBundledLine +
                             "[QUARN] default policy deny: Bash\n");
    }
    EXPECT_EQ(r_.ReadHomeFile(AccountFile("org-1", "charter_epoch")), "2");
    EXPECT_EQ(r_.ReadHomeFile(AccountFile("org-1", "charter_cache.json")), cache);
  }
}

// A wrong type in any "items" member of the charter list makes the answer
// unusable (no charter: under local evaluation every call is denied); of
// well-typed repeats the last stands.
TEST_F(CharterTest, RepeatedItemsMembers) {
  Org("team", "local");
  const std::string good = PlainCharter(BashRule("^ls", "approve"), "deny");
  const std::string other = PlainCharter(BashRule("^pwd", "approve"), "deny");
  struct Case {
    const char* name;
    std::string body;
    bool usable;  // the "ls" rule decides; otherwise there is no charter
  };
  const std::vector<Case> cases = {
      // The faults: a wrong-typed earlier duplicate.
      {"number then list", R"({"items":5,"items":[)" + good + "]}", false},
      {"object then list", R"({"items":{"a":1},"items":[)" + good + "]}", false},
      {"bad item then list", R"({"items":[{"status":"active","policy_epoch":"7"}],"items":[)" +
                                 good + "]}",
       false},
      {"case-folded name", R"({"Items":"x","items":[)" + good + "]}", false},
      // The lifecycle's own cases.
      {"wrong type in the only list", R"({"items":[{"status":"active","policy_epoch":"7"}]})",
       false},
      {"one list", R"({"items":[)" + good + "]}", true},
      {"the last list stands", R"({"items":[)" + other + R"(],"items":[)" + good + "]}", true},
      {"null then list", R"({"items":null,"items":[)" + good + "]}", true},
      {"list then null", R"({"items":[)" + good + R"(],"items":null})", false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseKey("qk-items-" + std::to_string(row++));
    Serve(c.body);
    RunResult res = Pre(BashCall("ls"));
    if (c.usable) {
      EXPECT_EQ(res.exitCode, 0);
      EXPECT_EQ(res.err, kVersionLine + Allowed("^ls"));
    } else {
      EXPECT_EQ(res.exitCode, 2);
      EXPECT_EQ(res.out, DenyLine(kNoCharterReason));
      EXPECT_EQ(res.err, kVersionLine + kNoCharterLine);
    }
  }
}

}  // namespace
}  // namespace quarn::testing
