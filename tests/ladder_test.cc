// The governed decision path through the built binary: one case decided at
// each rung, with the exact output, exit code and the gateway requests.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/governed_fixture.h"

namespace quarn::testing {
namespace {

using RouteList = std::vector<std::string>;

const RouteList kLookups = {"GET /v1/orgs/me", "GET /v1/charters"};
const char kNoRules[] = "[]";
const char kDeleteRule[] =
    R"([{"tool":"Bash","pattern":"rm -rf","verdict":"deny","reason":"no deletes","rule_id":"r-del"}])";

class LadderTest : public GovernedTest {};

// Rung 1: without a key nothing is asked and nothing is written.
TEST_F(LadderTest, NoKeyAllowsSilently) {
  r_.env.erase("QUARN_API_KEY");
  r_.env["QUARN_MODE"] = "enforce";
  RunResult res = Pre(BashCall("rm -rf /"));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "");
  EXPECT_TRUE(gw_.Requests().empty());
}

// Rung 2: the hook mode "enforce" refuses a generic identity even under an
// advisory plan, before the organisation is looked up.
TEST_F(LadderTest, StrictIdentityDeniesGenericAgent) {
  Org("free", "local");
  r_.env["QUARN_MODE"] = " Enforce ";
  for (const char* id : {"", "Claude-Code ", "unknown-agent"}) {
    SCOPED_TRACE(id);
    r_.env["QUARN_AGENT_ID"] = id;
    std::string shown = std::string(id).empty()             ? "unknown-agent"
                        : std::string(id) == "Claude-Code " ? "Claude-Code"
                                                            : id;
    RunResult res = Pre(BashCall("ls"));
    EXPECT_EQ(res.exitCode, 2);
    EXPECT_EQ(res.out,
              DenyLine("QUARN: invalid agent identity. Generic/unknown agent identity \"" + shown +
                       "\" is not allowed under enforcement; set QUARN_AGENT_ID to this agent "
                       "instance name."));
    EXPECT_EQ(res.err,
              "[QUARN] quarn-hook enforce invalid identity (fail-closed): " + shown + "\n");
  }
  EXPECT_TRUE(gw_.Requests().empty());

  // Without the strict mode a generic identity goes on.
  r_.env.erase("QUARN_MODE");
  Charter(kNoRules, "approve");
  RunResult res = Pre(BashCall("ls"));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.err, kVersionLine + "QUARN " + kCheck + " Bash\n");
}

// Rung 4: hook input that does not decode lets the call proceed with the
// notice; nothing is asked of the gateway.
TEST_F(LadderTest, UndecodableInputFailsOpen) {
  Org("team", "local");
  Charter(kNoRules, "deny");
  std::string deep(20000, '[');
  const std::vector<std::string> inputs = {
      "",
      "   \n",
      "not json",
      R"({"tool_name":"Bash","tool_input":{"command":"rm -rf /")",  // truncated
      R"({"tool_name":"Bash"} {})",
      "[]",
      R"("Bash")",
      R"({"tool_name":5,"tool_input":{}})",
      R"({"tool_name":"Bash","session_id":{"id":1}})",
      R"({"tool_name":["Bash"]})",
      "\xEF\xBB\xBF{\"tool_name\":\"Bash\"}",
      deep,
      std::string(8 << 20, 'x'),
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.substr(0, 60));
    RunResult res = Pre(in);
    EXPECT_FALSE(res.timedOut);
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, kUnavailable);
  }
  EXPECT_TRUE(gw_.Requests().empty());
}

// Odd but decodable input is decided like any other call: invalid UTF-8,
// null, wrong-typed tool input, an enormous command.
TEST_F(LadderTest, OddDecodableInputIsDecided) {
  Org("team", "local");
  Charter(kDeleteRule, "approve");
  Evaluate(Answer{200, R"({"record_id":"rec-1","action_id":""})"});
  struct Case {
    std::string input;
    int exitCode;
    std::string tool;
  };
  const std::vector<Case> cases = {
      {"null", 0, ""},
      {R"({"tool_name":"Bash","tool_input":"ls"})", 0, "Bash"},
      {R"({"tool_name":"Bash","tool_input":[1,2]})", 0, "Bash"},
      // Invalid UTF-8 in a name decodes to U+FFFD, one per byte.
      {"{\"tool_name\":\"Re\xFF\xFE\",\"tool_input\":{\"file_path\":\"/tmp/\xC3\"}}", 0,
       "Re\xEF\xBF\xBD\xEF\xBF\xBD"},
      {BashCall("echo " + std::string(4 << 20, 'a')), 0, "Bash"},
      {BashCall(std::string(4 << 20, ' ') + "rm -rf /x"), 2, "Bash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    RunResult res = Pre(c.input);
    EXPECT_FALSE(res.timedOut);
    EXPECT_EQ(res.exitCode, c.exitCode);
    if (c.exitCode == 0) {
      EXPECT_EQ(res.out, "");
      EXPECT_EQ(res.err, kVersionLine + "QUARN " + kCheck + " " + c.tool + "\n");
    } else {
      EXPECT_EQ(res.out, DenyLine("QUARN: no deletes"));
    }
  }
}

// Rung 9: the host version, in enforce mode (team plan) and advisory mode.
TEST_F(LadderTest, HostVersionCheck) {
  Charter(kNoRules, "approve");
  struct Case {
    std::string script;  // the fake claude's body; "" = no claude at all
    std::string tier;
    int exitCode;
    std::string out;
    std::string err;
  };
  const std::string tooOld =
      "QUARN: Claude Code 2.1.99 is below minimum 2.1.104. Run: claude update";
  const std::string allow = "QUARN " + kCheck + " Bash\n";
  auto echo = [](const std::string& s) { return "#!/bin/sh\nprintf '%s' '" + s + "'\n"; };
  const std::vector<Case> cases = {
      {"", "team", 0, "", allow},
      {echo("2.1.104 (Claude Code)\n"), "team", 0, "", kVersionLine + allow},
      {echo("  2.2\n"), "team", 0, "", "[QUARN] Claude Code 2.2\n" + allow},
      {echo("2.1.104.1"), "team", 0, "", "[QUARN] Claude Code 2.1.104.1\n" + allow},
      {echo(" \n\t "), "team", 0, "", allow},
      {"#!/bin/sh\necho 2.1.0\nexit 1\n", "team", 0, "", allow},
      {"#!/bin/sh\necho 2.1.0 >&2\n", "team", 0, "", allow},
      {echo("2.1.99\n"), "team", 2, DenyLine(tooOld), tooOld + "\n"},
      {echo("2.1 (Claude Code)"), "enterprise", 2,
       DenyLine("QUARN: Claude Code 2.1 is below minimum 2.1.104. Run: claude update"),
       "QUARN: Claude Code 2.1 is below minimum 2.1.104. Run: claude update\n"},
      {echo("v2.1.200"), "sovereign", 2,
       DenyLine("QUARN: Claude Code v2.1.200 is below minimum 2.1.104. Run: claude update"),
       "QUARN: Claude Code v2.1.200 is below minimum 2.1.104. Run: claude update\n"},
      {echo("2.1.99\n"), "free", 0, "", "[QUARN] Warning: " + tooOld + "\n" + allow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + " / " + c.tier);
    HookRunner r;
    r.env = r_.env;
    QuietDailyMarkers(r);
    if (!c.script.empty()) r.AddTool("claude", c.script);
    Org(c.tier, "local");
    gw_.ClearRequests();
    RunResult res = r.Run({"pre"}, BashCall("ls"));
    EXPECT_EQ(res.exitCode, c.exitCode);
    EXPECT_EQ(res.out, c.out);
    EXPECT_EQ(res.err, c.err);
    // A denied host stops the ladder before the charter is fetched.
    EXPECT_EQ(Routes(), c.exitCode == 2 ? RouteList{"GET /v1/orgs/me"} : kLookups);
  }
}

// Rung 12: no charter under local evaluation.
TEST_F(LadderTest, NoCharterUnderLocalEvaluation) {
  gw_.On("GET", "/v1/charters", Answer{500, "{}"});

  Org("team", "local");
  RunResult res = Pre(BashCall("ls"));
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, DenyLine("QUARN: no valid charter available " + kDash +
                              " all tool calls denied until charter is restored"));
  EXPECT_EQ(
      res.err,
      kVersionLine + "[QUARN] FAIL CLOSED: no valid charter available, denying all tool calls\n");
  EXPECT_EQ(Routes(), kLookups);

  // Advisory: silent allow (the organisation cache is per key, so use another key).
  r_.env["QUARN_API_KEY"] = "qk-advisory";
  Org("free", "local");
  res = Pre(BashCall("ls"));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, kVersionLine);

  // Another evaluation mode ("Local" is not "local"): the gateway decides.
  r_.env["QUARN_API_KEY"] = "qk-gateway";
  Org("team", "Local");
  Evaluate(Answer{200, R"({"verdict":"approved"})"});
  gw_.ClearRequests();
  res = Pre(BashCall("ls"));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.err, kVersionLine + "QUARN " + kCheck + " Bash []\n");
  EXPECT_EQ(Routes(), (RouteList{"GET /v1/orgs/me", "GET /v1/charters", "POST /v1/tool/evaluate"}));
}

// Rung 14: the built-in minimum-safe charter stands in for a rejected one;
// read-only tools pass before any rule, the rest meets its default deny.
TEST_F(LadderTest, MinimumSafeAllowlist) {
  Org("team", "local");
  gw_.On("GET", "/v1/charters",
         Answer{200, CharterList({PlainCharter(kNoRules, "approve",
                                               R"(,"issued_at":"2999-01-01T00:00:00Z")")})});
  const std::string fallback = "[QUARN] charter rejected " + kDash +
                               " validation failed: charter issued_at is in the future\n"
                               "[QUARN] FALLBACK: using bundled minimum-safe ruleset (sudo + "
                               "self-protection, default=deny)\n";

  RunResult res = Pre(R"({"tool_name":"Read","tool_input":{"file_path":"/etc/hosts"}})");
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, kVersionLine + fallback +
                         "[QUARN] bundled minimum-safe recovery allowlist tool:Read permitted\n");

  res = Pre(R"({"tool_name":"Edit","tool_input":{"file_path":"/etc/hosts"}})");
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, DenyLine("QUARN: default policy deny"));
  EXPECT_EQ(res.err, kVersionLine + fallback + "[QUARN] default policy deny: Edit\n");
  for (const std::string& route : Routes()) EXPECT_NE(route.substr(0, 5), "POST ") << route;
}

// Standard error closed by the host, or a pipe that nobody reads any more:
// the lines written before the deny are lost, the deny is not.
TEST_F(LadderTest, DenyWithStandardErrorGone) {
  Org("business", "local");
  Charter(kDeleteRule, "deny");
  for (HookRunner::Stderr mode : {HookRunner::Stderr::kClosed, HookRunner::Stderr::kBrokenPipe}) {
    SCOPED_TRACE(mode == HookRunner::Stderr::kClosed ? "closed" : "broken pipe");
    r_.stderrMode = mode;
    RunResult res = Pre(R"({"tool_name":"Edit","tool_input":{"file_path":"/src/a.cc"}})");
    EXPECT_EQ(res.exitCode, 2);
    EXPECT_EQ(res.out, DenyLine("QUARN: default policy deny"));
    EXPECT_EQ(res.err, "");
  }
}

// Rung 16: the charter's default verdict, compared exactly.
TEST_F(LadderTest, DefaultDeny) {
  const std::string edit = R"({"tool_name":"Edit","tool_input":{"file_path":"/src/a.cc"}})";
  Org("business", "local");
  Charter(kDeleteRule, "deny");
  RunResult res = Pre(edit);
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, DenyLine("QUARN: default policy deny"));
  EXPECT_EQ(res.err, kVersionLine + "[QUARN] default policy deny: Edit\n");
  EXPECT_EQ(Routes(), kLookups);  // no receipt for a default deny

  r_.env["QUARN_API_KEY"] = "qk-advisory";
  Org("free", "local");
  res = Pre(edit);
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, kVersionLine + "QUARN " + kWarn + " Edit " + kDash +
                         " default policy deny (advisory)\n");

  // "Deny" is not "deny": the call goes on to the local allow.
  HookRunner fresh;
  fresh.env = r_.env;
  QuietDailyMarkers(fresh);
  fresh.env["QUARN_API_KEY"] = kKey;
  fresh.FakeClaude("2.1.104");
  Org("team", "local");
  Charter(kDeleteRule, "Deny");
  res = fresh.Run({"pre"}, edit);
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.err, kVersionLine + "QUARN " + kCheck + " Edit\n");
}

// Rung 17.1: a matching deny rule, with its record-only receipt.
TEST_F(LadderTest, RuleDenyWithReceipt) {
  Org("team", "local");
  Charter(kDeleteRule, "approve");
  Evaluate(Answer{
      200, R"({"verdict":"deny","action_id":"act-9","record_id":"rec-9","receipt":{"x":1}})"});
  RunResult res = Pre(BashCall("rm -rf /tmp/x"));
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, DenyLine("QUARN: no deletes"));
  EXPECT_EQ(res.err, kVersionLine + "[QUARN] rule matched: Bash rm -rf " + kDash +
                         " verdict: deny\n"
                         "[QUARN] deny receipt recorded record_id=rec-9 action_id=act-9\n"
                         "[QUARN] proof: /dashboard/audit/act-9\n");
  ASSERT_EQ(Routes(), (RouteList{"GET /v1/orgs/me", "GET /v1/charters", "POST /v1/tool/evaluate"}));
  const Received q = gw_.Requests("POST", "/v1/tool/evaluate").at(0);
  ExpectEvaluateHeaders(q, "sess-1");
  EXPECT_EQ(
      q.body,
      R"({"decision_mode":"record_only","local_decision":{"charter_id":"ch-1","charter_version":3,)"
      R"("decision_source":"local_rule","denial_reason":"no deletes","hook_version":)" +
          json::Quote(kBuildVersion) +
          ","
          R"("lane":"pre_execution","rule_id":"r-del","verdict":"deny"},"session_id":"sess-1",)"
          R"("tool_input":{"command":"rm -rf /tmp/x"},"tool_name":"Bash"})");

  // Advisory: the receipt is still posted; the call proceeds.
  r_.env["QUARN_API_KEY"] = "qk-advisory";
  Org("free", "local");
  gw_.ClearRequests();
  res = Pre(BashCall("rm -rf /tmp/x", ""));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, kVersionLine + "[QUARN] rule matched: Bash rm -rf " + kDash +
                         " verdict: deny\n"
                         "[QUARN] deny receipt recorded record_id=rec-9 action_id=act-9\n"
                         "[QUARN] proof: /dashboard/audit/act-9\n"
                         "QUARN " +
                         kWarn + " Bash " + kDash + " local rule deny (advisory)\n");
  std::vector<Received> posts = gw_.Requests("POST", "/v1/tool/evaluate");
  ASSERT_EQ(posts.size(), 1u);
  ExpectEvaluateHeaders(posts[0], "", "qk-advisory");
}

// Receipt failures change nothing but the receipt line.
TEST_F(LadderTest, RuleDenyReceiptFailures) {
  Org("team", "local");
  Charter(R"([{"tool":"Bash","pattern":"rm -rf","verdict":"deny","rule_id":"r-del"}])", "approve");
  struct Case {
    Answer answer;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Answer{500, R"({"record_id":"r"})"}, "[QUARN] deny receipt: server returned HTTP 500\n"},
      {Answer{201, R"({"record_id":"r"})"}, "[QUARN] deny receipt: server returned HTTP 201\n"},
      // The status decides before the body is read: an unreadable body (claimed
      // gzip that is not) does not hide it.
      {Answer{500, "not gzip", "application/json\r\nContent-Encoding: gzip"},
       "[QUARN] deny receipt: server returned HTTP 500\n"},
      {Answer{200, "{}"}, "[QUARN] deny receipt: record_only response missing record_id\n"},
      {Answer{200, R"({"record_id":""})"},
       "[QUARN] deny receipt: record_only response missing record_id\n"},
      {Answer{200, R"({"record_id":"r-1","action_id":""} trailing)"},
       "[QUARN] deny receipt recorded record_id=r-1 action_id=\n"},
  };
  const std::string head =
      kVersionLine + "[QUARN] rule matched: Bash rm -rf " + kDash + " verdict: deny\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Evaluate(c.answer);
    RunResult res = Pre(BashCall("rm -rf /tmp/x"));
    EXPECT_EQ(res.exitCode, 2);
    EXPECT_EQ(res.out, DenyLine("QUARN: action denied by charter rule"));
    EXPECT_EQ(res.err, head + c.line);
  }
  // Garbage, a wrong type, a dropped connection: one failure line each.
  for (Answer a : {Answer{200, "<html>"}, Answer{200, R"({"record_id":7})"}, Answer{200, ""},
                   Answer{.drop = true}}) {
    Evaluate(a);
    RunResult res = Pre(BashCall("rm -rf /tmp/x"));
    EXPECT_EQ(res.exitCode, 2);
    std::vector<std::string> lines = res.ErrLines();
    ASSERT_EQ(lines.size(), 3u) << res.err;
    EXPECT_EQ(lines[2].rfind("[QUARN] deny receipt: ", 0), 0u) << lines[2];
  }
}

// Rung 17.2/17.3: a matching escalate rule.
TEST_F(LadderTest, RuleEscalate) {
  const char rules[] =
      R"([{"tool":"Bash","pattern":"^make deploy","verdict":"escalate","rule_id":"r-esc"}])";
  Org("team", "local");
  Charter(rules, "approve");
  const std::string matched =
      kVersionLine + "[QUARN] rule matched: Bash ^make deploy " + kDash + " verdict: escalate\n";

  // Enforce, unattended: the approval flow denies at once, asking nobody.
  r_.env["OPENCLAW_TRIGGER"] = "cron";
  RunResult res = Pre(BashCall("make deploy"));
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out,
            DenyLine("QUARN: HOLD. Approval window expired. Action denied by timeout policy. "
                     "Tell the user: \"The QUARN approval window expired for Bash: make deploy. "
                     "The action was not taken. Tell me what to do next.\""));
  EXPECT_EQ(res.err, matched + "[QUARN] escalating: Bash ^make deploy\n");
  EXPECT_EQ(Routes(), kLookups);

  // Advisory: the would-escalate line with the call's summary.
  r_.env["QUARN_API_KEY"] = "qk-advisory";
  Org("free", "local");
  res = Pre(BashCall("make deploy"));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, matched + "[QUARN] would escalate: Bash: make deploy (advisory mode " + kDash +
                         " upgrade to enforce)\n");
}

// Rung 18: the local allow, for an unmatched call and a matched "approve" rule.
TEST_F(LadderTest, LocalAllow) {
  Org("team", "local");
  Charter(R"([{"tool":"Bash","pattern":"^ls","verdict":"approve","rule_id":"r-ls"},)"
          R"({"tool":"*","pattern":"","verdict":"shadow","rule_id":"r-any"}])",
          "approve");
  RunResult res = Pre(BashCall("ls -la"));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, kVersionLine + "[QUARN] rule matched: Bash ^ls " + kDash +
                         " verdict: approve\n" + "QUARN " + kCheck + " Bash\n");
  res = Pre(R"({"tool_name":"Glob","tool_input":{"pattern":"**"}})");
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.err, kVersionLine + "[QUARN] rule matched: *  " + kDash + " verdict: shadow\n" +
                         "QUARN " + kCheck + " Glob\n");
  EXPECT_EQ(gw_.Requests("POST", "/v1/tool/evaluate").size(), 0u);
  // The organisation and the charter come from their caches on the second call.
  EXPECT_EQ(Routes(), kLookups);
}

// Rungs 17-18 with no charter rule matching: every shell tool meets the spawn
// and delete classifiers as Bash does; a Monitor that watches a socket does not.
TEST_F(LadderTest, ShellToolsMeetTheSpawnAndDeleteClassifiers) {
  Org("team", "local");
  Charter(R"([{"tool":"Write","pattern":"\\.env$","verdict":"deny","rule_id":"r-env"}])",
          "approve");
  Evaluate(Answer{200, R"({"record_id":"rec-3","action_id":"act-3"})"});
  const std::string spawnDeny = DenyLine(
      "QUARN: child-agent spawn strips QUARN governance (cleared env, blanked/unset "
      "QUARN identity, or disabled hook) " +
      kDash + " the child would run un-governed");
  const std::string spawnLines = "[QUARN] rule matched: Bash  " + kDash +
                                 " verdict: deny\n"
                                 "[QUARN] deny receipt recorded record_id=rec-3 action_id=act-3\n"
                                 "[QUARN] proof: /dashboard/audit/act-3\n";
  struct Case {
    std::string tool, input, out, err;
  };
  const Case cases[] = {
      {"Monitor", MonitorInput("env -u QUARN_API_KEY claude -p go"), spawnDeny, spawnLines},
      {"exec", R"({"command":"claude --dangerously-skip-permissions"})", spawnDeny, spawnLines},
      {"Monitor", MonitorInput("rm -rf dist/"), "",
       "[QUARN] rule matched: Bash  " + kDash + " verdict: shadow\nQUARN " + kCheck + " Monitor\n"},
      {"Monitor", R"({"description":"feed","timeout_ms":5000,"ws":{"url":"ws://127.0.0.1:9/"}})",
       "", "QUARN " + kCheck + " Monitor\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input);
    gw_.ClearRequests();
    RunResult res = Pre(HostCall(c.tool, c.input, r_.home() + "/project"));
    EXPECT_EQ(res.exitCode, c.out.empty() ? 0 : 2);
    EXPECT_EQ(res.out, c.out);
    EXPECT_EQ(res.err, kVersionLine + c.err);
    // The record-only receipt of a deny keeps the tool's own name.
    for (const Received& q : gw_.Requests("POST", "/v1/tool/evaluate")) {
      EXPECT_NE(q.body.find(R"("tool_name":)" + json::Quote(c.tool)), std::string::npos) << q.body;
    }
  }
}

// A signed charter is verified and its rules decide.
TEST_F(LadderTest, SignedCharterDecides) {
  std::ifstream pem(std::string(QUARN_TESTDATA_DIR) + "/keys/test-signing-public.pem");
  std::stringstream want;
  want << pem.rdbuf();
  if (want.str() != kSigningKeyCurrentPEM) GTEST_SKIP() << "built without the test signing key";
  CharterSigner signer = CharterSigner::FromTestKey("test-signing-private.pem");
  Org("regulated", "local");
  gw_.On("GET", "/v1/charters",
         Answer{200, CharterList({signer.SignedItem(SignedPayload(kDeleteRule, "approve"))})});
  Evaluate(Answer{200, R"({"record_id":"rec-2","action_id":"act-2"})"});
  RunResult res = Pre(BashCall("rm -rf build"));
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, DenyLine("QUARN: no deletes"));
  EXPECT_EQ(res.err, kVersionLine +
                         "[QUARN] charter verified for org=org-1 (kid=" + signer.KeyID() + ")\n" +
                         "[QUARN] rule matched: Bash rm -rf " + kDash + " verdict: deny\n" +
                         "[QUARN] deny receipt recorded record_id=rec-2 action_id=act-2\n" +
                         "[QUARN] proof: /dashboard/audit/act-2\n");
  const Received q = gw_.Requests("POST", "/v1/tool/evaluate").at(0);
  EXPECT_NE(q.body.find(R"("charter_id":"ch-s","charter_version":4)"), std::string::npos) << q.body;
}

}  // namespace
}  // namespace quarn::testing
