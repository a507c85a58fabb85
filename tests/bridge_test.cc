// The governed path's canonical events through the built binary: the origin
// event every governed call posts to the gateway, and the decision records
// printed with QUARN_DEBUG=1.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "base/clock.h"
#include "tests/governed_fixture.h"

namespace quarn::testing {
namespace {

constexpr char kSessionPath[] = "/v1/sessions/state";
const char kDenyRule[] =
    R"([{"tool":"Bash","pattern":"rm -rf","verdict":"deny","reason":"no deletes","rule_id":"r1"}])";
const char kLsRule[] =
    R"([{"tool":"Bash","pattern":"^ls","verdict":"approve","reason":"","rule_id":"r-ls"}])";

std::string CapturedBy() {
  std::string v = kBuildVersion;
  return "quarn-claude-code@" + (v.empty() || v == "dev" ? std::string("0.2.0") : v);
}

// The origin event the hook posts, with the capture time it chose.
std::string OriginBody(const std::string& session, const std::string& actor, const std::string& at,
                       const std::string& cls = "user_interactive",
                       const std::string& source = "cli",
                       const std::string& environment = "development") {
  const std::string by = json::Quote(CapturedBy());
  const std::string who =
      R"({"id":)" + json::Quote(actor) +
      R"(,"kind":"agent","display_name":"Claude Code","runtime":"claude_code"})";
  return R"({"event":"origin_captured","schema_version":"1.0","session_id":)" +
         json::Quote(session) + R"(,"framework":"claude_code","captured_at":")" + at +
         R"(","captured_by":)" + by + R"(,"origin":{"class":")" + cls + R"(","source":")" + source +
         R"(","platform":{"hook_version":)" + json::Quote(kBuildVersion) +
         R"(,"synthesis_method":"process_context"},"captured_at":")" + at + R"(","captured_by":)" +
         by + R"(},"actor_root":)" + who + R"(,"actor_leaf":)" + who +
         R"(,"lineage":null,"applies_to":{"agent_name":"Claude Code","runtime":"claude_code",)"
         R"("channels":[")" +
         source + R"("],"environment":")" + environment + R"("}})";
}

// The capture time in a posted body ("" when it has none).
std::string CapturedAt(const std::string& body) {
  std::smatch m;
  static const std::regex kRe(R"re("captured_at":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")re");
  return std::regex_search(body, m, kRe) ? m[1].str() : "";
}

std::string Record(const std::string& verdict, const std::string& source, const std::string& ids) {
  return "[QUARN] decision: {\"root_verdict\":\"" + verdict +
         R"(","leaf_verdict":null,"winning_resolution":")" + verdict + R"(","winning_source":")" +
         source + R"(","root_matched_rule_ids":)" + ids +
         R"(,"leaf_matched_rule_ids":null,"standing_approval_rule_id":null,)"
         R"("standing_approval_applied":false})";
}

// The decision lines of a run's standard error.
std::vector<std::string> DecisionLines(const RunResult& res) {
  std::vector<std::string> out;
  for (const std::string& l : res.ErrLines()) {
    if (l.rfind("[QUARN] decision: ", 0) == 0) out.push_back(l);
  }
  return out;
}

class BridgeTest : public GovernedTest {
 protected:
  void SetUp() override {
    GovernedTest::SetUp();
    r_.env["TZ"] = "UTC";
    gw_.On("POST", kSessionPath, Answer{204, ""});
    Evaluate(Answer{200, R"({"verdict":"approved","action_id":"act-1","record_id":"rec-1"})"});
  }

  std::vector<Received> Writes() const { return gw_.Requests("POST", kSessionPath); }
};

TEST_F(BridgeTest, GovernedCallPostsItsOrigin) {
  Org("team", "local");
  Charter(kLsRule, "approve");
  int64_t before = timefmt::UnixSeconds(std::chrono::system_clock::now());
  RunResult res = Pre(BashCall("ls -la", "sess-1"));
  int64_t after = timefmt::UnixSeconds(std::chrono::system_clock::now());
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");

  // Once, right after the organisation lookup and before the charter.
  std::vector<std::string> routes;
  for (const Received& r : gw_.Requests()) routes.push_back(r.method + " " + r.path);
  ASSERT_EQ(std::count(routes.begin(), routes.end(), "POST /v1/sessions/state"), 1);
  auto atPost = std::find(routes.begin(), routes.end(), "POST /v1/sessions/state");
  ASSERT_NE(atPost, routes.begin());
  EXPECT_EQ(*(atPost - 1), "GET /v1/orgs/me");
  ASSERT_NE(atPost + 1, routes.end());
  EXPECT_EQ(*(atPost + 1), "GET /v1/charters");
  const Received q = Writes().at(0);
  EXPECT_EQ(q.Header("X-Quarn-Api-Key"), kKey);
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  for (const char* h : {"X-Quarn-Adapter", "X-Quarn-Agent-Id", "X-Quarn-Session-Id"}) {
    EXPECT_FALSE(q.HasHeader(h)) << h;
  }
  std::string at = CapturedAt(q.body);
  Result<WallTime> t = timefmt::ParseRFC3339(at);
  ASSERT_TRUE(t.ok()) << q.body;
  EXPECT_GE(timefmt::UnixSeconds(*t), before);
  EXPECT_LE(timefmt::UnixSeconds(*t), after);
  EXPECT_EQ(q.body, OriginBody("sess-1", "sess-1", at));
  for (const std::string& l : res.ErrLines()) EXPECT_EQ(l.find("session state"), std::string::npos);
}

TEST_F(BridgeTest, OriginFollowsTriggerAndEnvironment) {
  Org("team", "local");
  Charter(kLsRule, "approve");
  struct Case {
    const char* trigger;
    const char* env;
    std::string cls, source, environment;
  };
  const Case cases[] = {
      {"webhook", "production", "webhook", "api", "production"},
      {"autonomous", "Production", "cron", "scheduler", "development"},
      {"subagent", nullptr, "subagent", "parent_agent", "development"},
      {"Cron", nullptr, "user_interactive", "cli", "development"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    r_.env["OPENCLAW_TRIGGER"] = c.trigger;
    if (c.env)
      r_.env["ENV"] = c.env;
    else
      r_.env.erase("ENV");
    gw_.ClearRequests();
    const std::string session = "s<&>\xE2\x80\xA8";
    RunResult res = Pre(BashCall("ls", session));
    EXPECT_EQ(res.exitCode, 0);
    ASSERT_EQ(Writes().size(), 1u);
    const std::string body = Writes()[0].body;
    EXPECT_EQ(body, OriginBody(session, session, CapturedAt(body), c.cls, c.source, c.environment));
    EXPECT_NE(body.find(R"("session_id":"s\u003c\u0026\u003e\u2028")"), std::string::npos);
  }
}

TEST_F(BridgeTest, CallWithoutSessionIDUsesTheLocalTimeStamp) {
  Org("team", "local");
  Charter(kLsRule, "approve");
  r_.env["TZ"] = "Asia/Tokyo";
  int64_t before = timefmt::UnixSeconds(std::chrono::system_clock::now());
  RunResult res = Pre(R"({"tool_name":"Bash","tool_input":{"command":"ls"}})");
  int64_t after = timefmt::UnixSeconds(std::chrono::system_clock::now());
  EXPECT_EQ(res.exitCode, 0);
  ASSERT_EQ(Writes().size(), 1u);
  const std::string body = Writes()[0].body;

  std::vector<std::string> allowed;
  for (int64_t s = before; s <= after; ++s) {
    std::time_t tokyo = static_cast<std::time_t>(s + 9 * 3600);  // no daylight saving
    std::tm tm{};
    gmtime_r(&tokyo, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "quarn-hook-%Y%m%d-%H%M%S", &tm);
    allowed.push_back(buf);
  }
  bool matched = false;
  for (const std::string& id : allowed) {
    if (body == OriginBody(id, id, CapturedAt(body))) matched = true;
  }
  EXPECT_TRUE(matched) << body;
}

TEST_F(BridgeTest, FailedOriginWriteOnlyReports) {
  Org("team", "local");
  Charter(kLsRule, "approve");
  struct Case {
    Answer answer;
    std::string linePrefix;
  };
  const Case cases[] = {
      {Answer{500, "{}"}, "[QUARN] session state write-through failed: gateway returned 500"},
      {Answer{401, ""}, "[QUARN] session state write-through failed: gateway returned 401"},
      {[] {
         Answer a;
         a.drop = true;
         return a;
       }(),
       "[QUARN] session state write-through failed: gateway write failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linePrefix);
    gw_.On("POST", kSessionPath, c.answer);
    gw_.ClearRequests();
    RunResult res = Pre(BashCall("ls"));
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_EQ(res.out, "");
    int failures = 0;
    for (const std::string& l : res.ErrLines()) {
      if (l.rfind("[QUARN] session state", 0) == 0) {
        ++failures;
        EXPECT_EQ(l.rfind(c.linePrefix, 0), 0u) << l;
        if (c.answer.drop) {
          EXPECT_GT(l.size(), c.linePrefix.size()) << l;
        }
      }
    }
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(Writes().size(), 1u);  // no retry
    EXPECT_NE(res.err.find("QUARN " + kCheck + " Bash\n"), std::string::npos) << res.err;
  }
}

// Unparseable base URL: the write fails before anything is sent, the call goes on.
TEST_F(BridgeTest, UnusableBaseURLIsReportedNotFatal) {
  r_.env["QUARN_GATEWAY_URL"] = "http://bad host";
  RunResult res = Pre(BashCall("ls"));
  EXPECT_EQ(res.out.find("session"), std::string::npos);
  bool reported = false;
  for (const std::string& l : res.ErrLines()) {
    if (l.rfind("[QUARN] session state write-through failed: parse "
                "\"http://bad host",
                0) == 0) {
      reported = true;
    }
  }
  EXPECT_TRUE(reported) << res.err;
}

TEST_F(BridgeTest, DebugDecisionRecords) {
  r_.env["QUARN_DEBUG"] = "1";
  const std::string edit =
      R"({"session_id":"s","tool_name":"Edit","tool_input":{"file_path":"/a"}})";
  struct Case {
    std::string tier, mode, rules, defaultVerdict, call;
    int exitCode;
    std::string out;
    std::vector<std::string> records;
    std::string nextLine;  // the line right after the record ("" for none)
  };
  const Case cases[] = {
      // A rule deny in enforce and in advisory mode.
      {"team",
       "local",
       kDenyRule,
       "approve",
       BashCall("rm -rf /x"),
       2,
       DenyLine("QUARN: no deletes"),
       {Record("deny", "root", R"(["r1"])")},
       ""},
      {"free",
       "local",
       kDenyRule,
       "approve",
       BashCall("rm -rf /x"),
       0,
       "",
       {Record("deny", "root", R"(["r1"])")},
       ""},
      // The charter's default deny: no ids.
      {"team",
       "local",
       kDenyRule,
       "deny",
       edit,
       2,
       DenyLine("QUARN: default policy deny"),
       {Record("deny", "root", "null")},
       "[QUARN] default policy deny: Edit"},
      // Allowed under local evaluation.
      {"team",
       "local",
       kLsRule,
       "approve",
       BashCall("ls"),
       0,
       "",
       {Record("allow", "root", "null")},
       "QUARN " + kCheck + " Bash"},
      // Advisory default deny and gateway decisions are not recorded.
      {"free", "local", kDenyRule, "deny", edit, 0, "", {}, ""},
      {"team", "remote", kLsRule, "approve", BashCall("ls"), 0, "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tier + " " + c.mode + " " + c.call);
    HookRunner r;  // fresh caches for every plan
    r.env = r_.env;
    r.FakeClaude("2.1.104");
    Org(c.tier, c.mode);
    Charter(c.rules, c.defaultVerdict);
    RunResult res = r.Run({"pre"}, c.call);
    EXPECT_EQ(res.exitCode, c.exitCode);
    EXPECT_EQ(res.out, c.out);
    EXPECT_EQ(DecisionLines(res), c.records);
    if (!c.nextLine.empty()) {
      std::vector<std::string> lines = res.ErrLines();
      auto it = std::find(lines.begin(), lines.end(), c.records.at(0));
      ASSERT_NE(it, lines.end());
      ASSERT_NE(it + 1, lines.end());
      EXPECT_EQ(*(it + 1), c.nextLine);
    }
  }
}

// A local escalation is recorded before the approval flow takes the call;
// the advisory "would escalate" is not recorded.
TEST_F(BridgeTest, DebugRecordOfALocalEscalation) {
  r_.env["QUARN_DEBUG"] = "1";
  r_.env["OPENCLAW_TRIGGER"] = "cron";  // unattended: the flow denies without asking
  const char kEscalateRule[] =
      R"([{"tool":"Bash","pattern":"^git push","verdict":"escalate","reason":"","rule_id":"r-esc"}])";
  struct Case {
    std::string tier;
    int exitCode;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"team", 2, {Record("escalate", "root", R"(["r-esc"])")}},
      {"free", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tier);
    HookRunner r;
    r.env = r_.env;
    r.FakeClaude("2.1.104");
    Org(c.tier, "local");
    Charter(kEscalateRule, "approve");
    RunResult res = r.Run({"pre"}, BashCall("git push origin main"));
    EXPECT_EQ(res.exitCode, c.exitCode) << res.err;
    EXPECT_EQ(DecisionLines(res), c.records) << res.err;
    if (!c.records.empty()) {
      std::vector<std::string> lines = res.ErrLines();
      auto it = std::find(lines.begin(), lines.end(), c.records[0]);
      ASSERT_NE(it, lines.end());
      ASSERT_NE(it + 1, lines.end());
      EXPECT_EQ(*(it + 1), "[QUARN] escalating: Bash ^git push");
    }
  }
}

TEST_F(BridgeTest, DebugRecordOfTheMinimumSafeAllowlist) {
  r_.env["QUARN_DEBUG"] = "1";
  Org("team", "local");
  gw_.On("GET", "/v1/charters",
         Answer{200, CharterList({PlainCharter("[]", "approve",
                                               R"(,"issued_at":"2999-01-01T00:00:00Z")")})});
  RunResult res = Pre(R"({"tool_name":"Read","tool_input":{"file_path":"/etc/hosts"}})");
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(DecisionLines(res), std::vector<std::string>{Record(
                                    "allow", "bundled_minimum_safe_recovery", R"(["tool:Read"])")});
}

TEST_F(BridgeTest, OnlyDebugOneEnablesRecords) {
  Org("team", "local");
  Charter(kDenyRule, "approve");
  for (const char* v : {"true", " 1", "1 ", "0", "yes", ""}) {
    SCOPED_TRACE(std::string("'") + v + "'");
    r_.env["QUARN_DEBUG"] = v;
    RunResult res = Pre(BashCall("rm -rf /x"));
    EXPECT_EQ(res.exitCode, 2);
    EXPECT_EQ(res.out, DenyLine("QUARN: no deletes"));
    EXPECT_TRUE(DecisionLines(res).empty()) << res.err;
  }
}

}  // namespace
}  // namespace quarn::testing
