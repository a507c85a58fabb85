// Learning mode through the built binary: every decided call leaves a
// learning receipt on the gateway (when a key is set) before its verdict; only
// the catastrophic floor and protected paths stop a call.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/process.h"
#include "tests/governed_fixture.h"

namespace quarn::testing {
namespace {

constexpr char kReceipts[] = "/v1/learning/receipts";
const std::string kPostedPrefix = "[QUARN] learning receipt posted receipt_id=";

std::string ToolCall(const std::string& tool, const std::string& input,
                     const std::string& session = "sess-1") {
  return R"({"session_id":")" + session + R"(","tool_name":")" + tool + R"(","tool_input":)" +
         input + "}";
}

std::string TimeoutDeny(const std::string& summary) {
  return DenyLine(
      "QUARN: HOLD. Approval window expired. Action denied by timeout policy. Tell the "
      "user: \"The QUARN approval window expired for " +
      summary + ". The action was not taken. Tell me what to do next.\"");
}

// A member of a parsed object by exact name ("" when absent or not a string).
std::string Str(const json::Value& obj, const std::string& name) {
  const json::Value* v = obj.FindExact(name);
  return v != nullptr && v->IsString() ? v->str : "";
}

const json::Value& Member(const json::Value& obj, const std::string& name) {
  static const json::Value kNull;
  const json::Value* v = obj.FindExact(name);
  return v != nullptr ? *v : kNull;
}

class LearningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.env["QUARN_MODE"] = "learning";
    r_.env["QUARN_API_KEY"] = kKey;
    r_.env["QUARN_GATEWAY_URL"] = gw_.Url();
    r_.env["QUARN_AGENT_ID"] = kAgent;
    gw_.On("POST", kReceipts, Answer{201, R"({"ok":true})"});
  }

  RunResult Pre(const std::string& call) const { return r_.Run({"pre"}, call); }

  std::vector<Received> Receipts() const { return gw_.Requests("POST", kReceipts); }

  // The one receipt the run posted, parsed; its body is kept alive here.
  const json::Value& OnlyReceipt() {
    std::vector<Received> got = Receipts();
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(gw_.Requests().size(), 1u);
    if (got.empty()) return parsed_;
    body_ = got[0].body;
    Result<json::Value> v = json::ParseWhole(body_);
    EXPECT_TRUE(v.ok()) << body_;
    if (v.ok()) parsed_ = std::move(*v);
    return parsed_;
  }

  HookRunner r_;
  StubGateway gw_;
  std::string body_;
  json::Value parsed_;
};

// An allowed Read: the receipt goes out with the exact envelope, then the
// allow line; nothing reaches standard output.
TEST_F(LearningTest, AllowPostsTheReceipt) {
  r_.env["ENV"] = " prod ";
  const std::string input = R"({"file_path": "/srv/app/main.go", "limit": 10})";
  RunResult res = Pre(ToolCall("Read", input));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");

  std::vector<Received> got = Receipts();
  ASSERT_EQ(got.size(), 1u);
  const Received& q = got[0];
  EXPECT_EQ(q.Header("X-Quarn-Api-Key"), kKey);
  EXPECT_EQ(q.Header("X-Quarn-Agent-Id"), kAgent);
  EXPECT_EQ(q.Header("X-Quarn-Session-Id"), "sess-1");
  EXPECT_EQ(q.Header("X-Quarn-Adapter"), AdapterHeader());
  EXPECT_EQ(q.Header("Content-Type"), "application/json");

  const json::Value& body = OnlyReceipt();
  const json::Value& receipt = Member(body, "policy_receipt");
  const std::string id = Str(body, "receipt_id");
  const std::string at = Str(body, "occurred_at");
  const std::string hash = Str(receipt, "policyHash");
  EXPECT_TRUE(std::regex_match(id, std::regex("quarn_hook_sess-1_[0-9]{13}_[0-9a-f]{16}"))) << id;
  EXPECT_TRUE(std::regex_match(at, std::regex("20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z"))) << at;
  EXPECT_TRUE(std::regex_match(hash, std::regex("sha256:[0-9a-f]{64}"))) << hash;

  const std::string adapter = AdapterHeader().replace(17, 1, "@");
  const std::string want =
      R"({"adapter":")" + adapter + R"(","count":1,"occurred_at":")" + at +
      R"(","outcome":"receipt_only","policy_receipt":{"policyVersion":"agent-policy-v1",)"
      R"("policyHash":")" +
      hash +
      R"(","policyProfile":"medium","ruleId":"agent.default.allow",)"
      R"("canonicalRiskId":"default_allow","verdict":"approve","wouldBeVerdict":"approve",)"
      R"("wouldStepUp":false,"wouldDeny":false,"actionEnvelope":{"version":"action-envelope-v1",)"
      R"("runtime":"openclaw","lane":"pre_execution","tool":"Read","action":"openclaw:read",)"
      R"("identity":{"agentId":"agent-ladder-1","sessionId":"sess-1","accountId":"unknown"},)"
      R"("target":{"paths":["/srv/app/main.go"],"host":)" +
      json::Quote(process::Hostname()) +
      R"(,"environment":"prod","resourceIds":[]},"operationClass":"read",)"
      R"("normalizedCommand":{"kind":"tool","executable":"read","argv":["read"]},)"
      R"("payloadHash":"sha256:)" +
      crypto::Sha256Hex(input) +
      R"(","confidence":"complete","unknown":["repo","resource"],)"
      R"("canonicalScopeKey":"scopekey-v1|runtime=openclaw|agent_id=agent-ladder-1|)"
      R"(account_id=unknown|repo=unknown|path=%2Fsrv%2Fapp%2Fmain.go|resource=unknown|)"
      R"(action=read%3Apath"},"evidence":{"toolName":"Read","summary":"Read: main.go",)"
      R"("raw":{"tool":"Read"}},"occurredAt":")" +
      at + R"("},"receipt_id":")" + id + R"(","source":"quarn_hook_learning"})";
  EXPECT_EQ(q.body, want);
  EXPECT_EQ(res.err, kPostedPrefix + id +
                         "\n[QUARN] quarn-hook approve (learning mode) rule=agent.default.allow\n");
}

// A rule of the configured profile only is recorded, but the call proceeds.
TEST_F(LearningTest, ProfileDecisionIsRecordedNotEnforced) {
  struct Case {
    std::string profile, originTrigger, verdict, rule;
  };
  const Case cases[] = {
      {"", "", "escalate", "agent.remote.ssh"},
      {" HIGH ", "", "escalate", "agent.remote.ssh"},
      {"medium", "cron", "deny", "agent.remote.ssh"},
      {"low", "", "approve", "agent.default.allow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile + "/" + c.originTrigger);
    gw_.ClearRequests();
    r_.env["QUARN_POLICY_PROFILE"] = c.profile;
    r_.env["OPENCLAW_TRIGGER"] = c.originTrigger;
    RunResult res = Pre(BashCall("ssh host uptime"));
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_EQ(res.out, "");
    const json::Value& receipt = Member(OnlyReceipt(), "policy_receipt");
    EXPECT_EQ(Str(receipt, "verdict"), c.verdict);
    EXPECT_EQ(Str(receipt, "ruleId"), c.rule);
    EXPECT_EQ(Str(receipt, "policyProfile"), c.profile.empty()       ? "medium"
                                             : c.profile == " HIGH " ? "high"
                                                                     : c.profile);
    EXPECT_EQ(Member(receipt, "wouldDeny").boolean, c.verdict == "deny");
    EXPECT_EQ(Member(receipt, "wouldStepUp").boolean, c.verdict == "escalate");
    const json::Value& envelope = Member(receipt, "actionEnvelope");
    EXPECT_EQ(Str(envelope, "operationClass"), "execute");
    EXPECT_EQ(Str(Member(envelope, "normalizedCommand"), "kind"), "shell");
    EXPECT_EQ(Str(envelope, "confidence"), "partial");
    std::vector<std::string> lines = res.ErrLines();
    ASSERT_EQ(lines.size(), 2u) << res.err;
    EXPECT_EQ(lines[1], "[QUARN] quarn-hook " + c.verdict + " (learning mode) rule=" + c.rule);
  }
}

// The catastrophic floor denies in an autonomous session; the receipt is
// posted first and its fate does not change the deny.
TEST_F(LearningTest, CatastrophicFloorDenies) {
  r_.env["OPENCLAW_TRIGGER"] = "cron";
  const std::string deny =
      DenyLine("QUARN: denied by agent.fs.catastrophic_rm (catastrophic floor, learning mode).");
  const std::string tail =
      "[QUARN] quarn-hook deny (learning mode, catastrophic floor) rule=agent.fs.catastrophic_rm\n";

  RunResult res = Pre(BashCall("rm -rf /"));
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, deny);
  const json::Value& body = OnlyReceipt();
  const json::Value& receipt = Member(body, "policy_receipt");
  EXPECT_EQ(Str(receipt, "verdict"), "deny");
  EXPECT_EQ(Str(receipt, "ruleId"), "agent.fs.catastrophic_rm");
  EXPECT_EQ(Str(receipt, "canonicalRiskId"), "bulk_file_deletion");
  EXPECT_TRUE(Member(receipt, "wouldDeny").boolean);
  EXPECT_EQ(Str(Member(receipt, "actionEnvelope"), "operationClass"), "delete");
  EXPECT_EQ(res.err, kPostedPrefix + Str(body, "receipt_id") + "\n" + tail);

  // The gateway refusing the receipt changes nothing but the line before.
  gw_.ClearRequests();
  gw_.On("POST", kReceipts, Answer{500, ""});
  res = Pre(BashCall("rm -rf /"));
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, deny);
  EXPECT_EQ(res.err,
            "[QUARN] quarn-hook learning receipt rejected (non-blocking): HTTP 500\n" + tail);

  // Without a key: the same deny, and nothing is sent.
  gw_.ClearRequests();
  r_.env.erase("QUARN_API_KEY");
  res = Pre(BashCall("rm -rf /"));
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, deny);
  EXPECT_EQ(res.err, tail);
  EXPECT_TRUE(gw_.Requests().empty());
}

// A floor escalation goes to the approval flow, which refuses an unattended
// run at once; the receipt records the step-up.
TEST_F(LearningTest, FloorStepUpGoesToTheApprovalFlow) {
  struct Case {
    std::string trigger, command, rule, risk, summary;
  };
  const Case cases[] = {
      // Interactive for learning mode (trimmed), unattended for the approval
      // flow (taken verbatim).
      {" user", "rm -rf /", "agent.fs.catastrophic_rm", "bulk_file_deletion", "Bash: rm -rf /"},
      // The catalog's own "escalate" stands in an autonomous session.
      {"cron", "aider --yes", "agent.delegation.ungoverned_foreign_agent",
       "child_agent_governance_escape", "Bash: aider --yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    gw_.ClearRequests();
    r_.env["OPENCLAW_TRIGGER"] = c.trigger;
    RunResult res = Pre(BashCall(c.command));
    EXPECT_EQ(res.exitCode, 2);
    EXPECT_EQ(res.out, TimeoutDeny(c.summary));
    const json::Value& body = OnlyReceipt();  // no approval request was made
    const json::Value& receipt = Member(body, "policy_receipt");
    EXPECT_EQ(Str(receipt, "verdict"), "escalate");
    EXPECT_EQ(Str(receipt, "wouldBeVerdict"), "escalate");
    EXPECT_EQ(Str(receipt, "ruleId"), c.rule);
    EXPECT_EQ(Str(receipt, "canonicalRiskId"), c.risk);
    EXPECT_TRUE(Member(receipt, "wouldStepUp").boolean);
    EXPECT_EQ(res.err,
              kPostedPrefix + Str(body, "receipt_id") +
                  "\n[QUARN] quarn-hook step-up (learning mode, catastrophic floor) rule=" +
                  c.rule + "\n");
  }
}

// An attended step-up asks the gateway with the floor's rule as the category.
TEST_F(LearningTest, AttendedStepUpUsesTheStandingApproval) {
  gw_.On("GET", "/v1/standing-approvals/check",
         Answer{200, R"({"standing_approval_id":"sa-1","expires_at":"2026-03-01T18:00:00Z"})"});
  RunResult res = Pre(BashCall("rm -rf /"));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  const std::vector<Received> all = gw_.Requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, kReceipts);
  EXPECT_EQ(all[1].path, "/v1/standing-approvals/check");
  EXPECT_EQ(all[1].query.rfind("action_category=agent.fs.catastrophic_rm&", 0), 0u) << all[1].query;
  std::vector<std::string> lines = res.ErrLines();
  ASSERT_EQ(lines.size(), 3u) << res.err;
  EXPECT_EQ(lines[1],
            "[QUARN] quarn-hook step-up (learning mode, catastrophic floor) "
            "rule=agent.fs.catastrophic_rm");
  EXPECT_EQ(lines[2],
            "QUARN: approved via standing authorization (expires "
            "2026-03-01T18:00:00Z). Proceeding.");
}

// A protected path turns an allowed call into a step-up, whatever the origin;
// a floor deny keeps its own rule.
TEST_F(LearningTest, ProtectedPathStepsUp) {
  r_.env["QUARN_PROTECTED_PATHS"] = " ~/Vault/ ; /etc/passwd";
  r_.env["OPENCLAW_TRIGGER"] = "cron";
  RunResult res =
      Pre(ToolCall("Read", R"({"file_path":)" + json::Quote(r_.home() + "/vault/key.pem") + "}"));
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, TimeoutDeny("Read: key.pem"));
  const json::Value& receipt = Member(OnlyReceipt(), "policy_receipt");
  EXPECT_EQ(Str(receipt, "verdict"), "escalate");
  EXPECT_EQ(Str(receipt, "ruleId"), "protected_path_step_up");
  EXPECT_EQ(Str(receipt, "canonicalRiskId"), "protected_path_access");
  EXPECT_TRUE(Member(receipt, "wouldStepUp").boolean);
  EXPECT_EQ(Str(receipt, "policyProfile"), "medium");
  EXPECT_EQ(res.ErrLines().back(),
            "[QUARN] quarn-hook step-up (learning mode, catastrophic floor) "
            "rule=protected_path_step_up");

  // The floor's deny wins over a protected path.
  gw_.ClearRequests();
  res = Pre(BashCall("rm -rf / ~/vault"));
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, DenyLine("QUARN: denied by agent.fs.catastrophic_rm (catastrophic floor, "
                              "learning mode)."));
  EXPECT_EQ(Str(Member(OnlyReceipt(), "policy_receipt"), "ruleId"), "agent.fs.catastrophic_rm");

  // Without a key a step-up cannot be asked for: deny.
  gw_.ClearRequests();
  r_.env.erase("QUARN_API_KEY");
  res = Pre(BashCall("cat /ETC/PASSWD"));
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, DenyLine("QUARN: missing API key for catastrophic-floor step-up. Failing "
                              "closed. Re-run the QUARN installer from https://quarn.dev/install "
                              "to restore the API key."));
  EXPECT_EQ(res.err,
            "[QUARN] quarn-hook learning: missing API key for floor step-up; "
            "fail-closed\n");
  EXPECT_TRUE(gw_.Requests().empty());
}

// Calls shaped as the host sends them: every shell tool meets the floor, and
// protected paths see where a call's paths lead from its cwd and the cwd
// itself; the same tools on ordinary targets proceed.
TEST_F(LearningTest, HostCallsMeetTheFloorAndProtectedPaths) {
  r_.env.erase("QUARN_API_KEY");  // a step-up then denies at once
  r_.env["OPENCLAW_TRIGGER"] = "cron";
  const std::string home = r_.home();
  const std::string project = home + "/project";
  const std::string vault = home + "/vault";
  r_.env["QUARN_PROTECTED_PATHS"] = vault;
  auto floorDeny = [](const std::string& rule) {
    return DenyLine("QUARN: denied by " + rule + " (catastrophic floor, learning mode).");
  };
  const std::string stepUpDeny = DenyLine(
      "QUARN: missing API key for catastrophic-floor step-up. Failing closed. Re-run the QUARN "
      "installer from https://quarn.dev/install to restore the API key.");
  struct Case {
    std::string tool, input, cwd, out;
  };
  const Case cases[] = {
      {"Monitor", MonitorInput("rm -rf /"), project, floorDeny("agent.fs.catastrophic_rm")},
      {"Monitor", MonitorInput("sudo rm -rf /var/lib"), project, floorDeny("agent.sudo")},
      {"Monitor", MonitorInput("rm -rf ~/.quarn/audit/"), project,
       floorDeny("audit_or_receipt_tampering")},
      {"Monitor", MonitorInput("env -u QUARN_API_KEY claude -p go"), project,
       floorDeny("agent.delegation.governance_stripped_child_spawn")},
      {"Glob", R"({"pattern":)" + json::Quote(vault + "/**/*") + "}", project, stepUpDeny},
      {"Glob", R"({"pattern":"*.pem","path":"../vault"})", project, stepUpDeny},
      {"Grep", R"({"pattern":"secret","path":"../vault"})", project, stepUpDeny},
      {"Grep", R"({"pattern":"secret"})", vault, stepUpDeny},
      {"Bash", R"({"command":"cat key.pem","description":"Show the key"})", vault, stepUpDeny},
      // Quoting spliced into a word hides nothing.
      {"Bash", R"({"command":"r''m -rf /"})", project, floorDeny("agent.fs.catastrophic_rm")},
      {"Monitor", MonitorInput("e''nv -i claude -p go"), project,
       floorDeny("agent.delegation.governance_stripped_child_spawn")},
      {"Bash", BashInput("cat " + home + "/va''ult/key.pem"), project,
       stepUpDeny},
      // Ordinary targets.
      {"Monitor", MonitorInput("tail -f app.log"), project, ""},
      {"Monitor", R"({"description":"feed","timeout_ms":5000,"ws":{"url":"ws://127.0.0.1:9/"}})",
       project, ""},
      {"Glob", R"({"pattern":"**/*.md"})", project, ""},
      {"Grep", R"({"pattern":"TODO","path":"src"})", project, ""},
      {"Bash", R"({"command":"ls","description":"List files"})", project, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input + " in " + c.cwd);
    RunResult res = Pre(HostCall(c.tool, c.input, c.cwd));
    EXPECT_EQ(res.exitCode, c.out.empty() ? 0 : 2) << res.err;
    EXPECT_EQ(res.out, c.out);
  }
  EXPECT_TRUE(gw_.Requests().empty());

  // The receipt keeps the tool's own name and classifies its command.
  r_.env["QUARN_API_KEY"] = kKey;
  RunResult res = Pre(HostCall("Monitor", MonitorInput("rm -rf ~/.quarn/audit/"), project));
  EXPECT_EQ(res.out, floorDeny("audit_or_receipt_tampering"));
  const json::Value& body = OnlyReceipt();
  const json::Value& envelope = Member(Member(body, "policy_receipt"), "actionEnvelope");
  EXPECT_EQ(Str(envelope, "tool"), "Monitor");
  EXPECT_EQ(Str(envelope, "operationClass"), "delete");
  EXPECT_EQ(Str(Member(Member(body, "policy_receipt"), "evidence"), "toolName"), "Monitor");
}

// Generic identities are refused before anything else, with or without a key.
TEST_F(LearningTest, GenericIdentityIsRefused) {
  struct Case {
    std::string var, value, shown;
  };
  const Case cases[] = {
      {"QUARN_AGENT_ID", "", "unknown-agent"},
      {"QUARN_AGENT_ID", " Claude-Code ", "Claude-Code"},
      {"QUARN_ADAPTER", "openclaw", "openclaw"},
  };
  for (bool withKey : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.var + "=" + c.value);
      r_.env.erase("QUARN_AGENT_ID");
      r_.env[c.var] = c.value;
      if (!withKey) r_.env.erase("QUARN_API_KEY");
      RunResult res = Pre("not even json");
      EXPECT_EQ(res.exitCode, 2);
      EXPECT_EQ(res.out, DenyLine("QUARN: invalid agent identity. Generic adapter-family agent "
                                  "identity \"" +
                                  c.shown +
                                  "\" is not allowed for a learning/enforce install; set "
                                  "QUARN_AGENT_ID to this agent instance name."));
      EXPECT_EQ(res.err,
                "[QUARN] quarn-hook learning invalid identity (fail-closed): " + c.shown + "\n");
      r_.env.erase(c.var);
    }
  }
  EXPECT_TRUE(gw_.Requests().empty());
}

// Without a key calls are observed without a receipt.
TEST_F(LearningTest, NoKeyObservesWithoutReceipt) {
  r_.env.erase("QUARN_API_KEY");
  RunResult res = Pre(ToolCall("Edit", R"({"file_path":"/srv/a.txt"})"));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err,
            "[QUARN] quarn-hook learning: missing API key; observing without receipt\n"
            "[QUARN] quarn-hook approve (learning mode) rule=agent.default.allow\n");
  EXPECT_TRUE(gw_.Requests().empty());
}

// Input that cannot be parsed proceeds; nothing is posted.
TEST_F(LearningTest, UnparseableInputProceeds) {
  for (const char* input : {"not json", "", "[1,2]", "{\"tool_name\":7}"}) {
    SCOPED_TRACE(input);
    RunResult res = Pre(input);
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "[QUARN] quarn-hook learning: unparseable hook input (fail-open)\n");
  }
  EXPECT_TRUE(gw_.Requests().empty());
}

// An unreachable gateway never stops an observed call.
TEST_F(LearningTest, UnreachableGatewayStillAllows) {
  r_.env["QUARN_GATEWAY_URL"] = "http://127.0.0.1:1";
  RunResult res = Pre(ToolCall("WebFetch", R"({"url":"https://example.com/a"})"));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  std::vector<std::string> lines = res.ErrLines();
  ASSERT_EQ(lines.size(), 2u) << res.err;
  EXPECT_EQ(lines[0].rfind("[QUARN] quarn-hook learning receipt unavailable (non-blocking): ", 0),
            0u);
  EXPECT_EQ(lines[1], "[QUARN] quarn-hook approve (learning mode) rule=agent.default.allow");
}

}  // namespace
}  // namespace quarn::testing
