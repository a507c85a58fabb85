// Calls that need a human's approval, through the built binary: the gateway
// answers an evaluation with "escalate" under an enforcing plan, and the hook
// holds the call until the approver decides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto.h"
#include "tests/support/runner.h"
#include "tests/support/stub_gateway.h"

namespace quarn::testing {
namespace {

// The hashed tool input: the check at 499 hashes exactly these bytes, so any change in spacing
// changes the expected hash.
constexpr char kInput[] = R"({"command":"sudo systemctl restart nginx"})";
// The tool name followed by the command; it leads the prompt summary and also stands alone in the
// unattended denial.
constexpr char kSummary[] = "Bash: sudo systemctl restart nginx";
// The fixed trailing fields of every prompt summary.
constexpr char kTail[] =
    " | procedure=approve only if this matches the intended task; deny or ignore to block; timeout "
    "denies by default | risk=human approval required before execution | redaction=secret values "
    "redacted; raw tool input withheld from durable receipt";

// The hook's stdin: session "sess-42", running kInput as a Bash call.
std::string Call() {
  return std::string(R"({"session_id":"sess-42","tool_name":"Bash","tool_input":)") + kInput + "}";
}

// The prompt summary the approver sees for the call.
std::string PromptSummary() {
  // The policy and why fields hold the gateway's denial_reason (see 469) with its surrounding
  // spaces trimmed.
  return std::string(kSummary) + " | session=sess-42 | policy=root access needs a human | what=" +
         kSummary + " | why=root access needs a human" + kTail;
}

// Escapes only '"' and '\\', which covers the quoted reasons these tests use. The result ends with
// a newline, as the hook's stdout does.
std::string DenyLine(const std::string& reason) {
  std::string escaped;
  for (char c : reason) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
         R"("permissionDecisionReason":")" +
         escaped + "\"}}\n";
}

// The length check comes first, so compare never starts before the beginning of s.
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The notice carries the approval URL from the creation answer and the escalation id cut to its
// first 8 characters, "esc-9f8e".
constexpr char kNotice[] =
    "QUARN: this action needs your user's approval before it can run. Tell your user to open this "
    "link and approve (they may need to sign in first): https://console.quarn.dev/a/esc-9f8e7d6c5b "
    "Approval is waiting in your QUARN browser session. If you've enabled notifications, QUARN "
    "will alert you; unattended requests time out and deny. Waiting for their decision (escalation "
    "esc-9f8e)...\n";

// Each test sets up its routes in SetUp; a test calls On again after that to change a route's
// answer.
class EscalationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.env["QUARN_API_KEY"] = "key-1";
    r_.env["QUARN_GATEWAY_URL"] = gw_.Url();
    r_.env["QUARN_AGENT_ID"] = "deploy-bot-3";
    gw_.On("GET", "/v1/orgs/me",
           Answer{200, R"({"org_id":"org-1","org_name":"Acme","tier":"enterprise",)"
                       R"("evaluation_mode":"gateway"})"});
    // No charter from the gateway; the evaluation answer decides the call.
    gw_.On("GET", "/v1/charters", Answer{404, ""});
    gw_.On("POST", "/v1/tool/evaluate",
           Answer{200, R"({"verdict":"escalate","action_id":"a-1",)"
                       R"("denial_reason":" root access needs a human "})"});
    // A null answer means no standing approval exists, so the flow goes on to create an
    // escalation.
    gw_.On("GET", "/v1/standing-approvals/check", Answer{200, "null"});
    gw_.On("POST", "/v1/escalations",
           Answer{201, R"({"escalation_id":"esc-9f8e7d6c5b","status":"pending",)"
                       R"("approval_url":"https://console.quarn.dev/a/esc-9f8e7d6c5b"})"});
  }
  // The wait may take several polls, so the child gets 40 seconds.
  RunResult Run() { return r_.Run({"pre"}, Call(), std::chrono::seconds(40)); }
  // A final status on the first poll ends the wait there, which is why the tests expect "poll
  // 1/18".
  void PollAnswer(const std::string& status) {
    gw_.On("GET", "/v1/escalations/esc-9f8e7d6c5b",
           Answer{200, R"({"escalation_id":"esc-9f8e7d6c5b","status":")" + status + "\"}"});
  }
  size_t Count(const std::string& method, const std::string& path) {
    return gw_.Requests(method, path).size();
  }

  HookRunner r_;
  StubGateway gw_;
};

TEST_F(EscalationTest, ApprovedCallRuns) {
  PollAnswer("approved");
  RunResult res = Run();
  EXPECT_EQ(res.exitCode, 0) << res.err;
  EXPECT_EQ(res.out, "");
  EXPECT_TRUE(EndsWith(res.err, std::string(kNotice) + "QUARN: poll 1/18 — status: approved\n" +
                                    "QUARN ✓ Bash [escalation approved]\n"))
      << res.err;

  std::vector<Received> check = gw_.Requests("GET", "/v1/standing-approvals/check");
  ASSERT_EQ(check.size(), 1u);
  // The hash is "sha256:" plus the hex digest. In the query the colon is percent-encoded as %3A,
  // so substr(7) keeps only the hex part. The parameters are in alphabetical order, and
  // action_category is empty.
  const std::string hash = "sha256:" + crypto::Sha256Hex(kInput);
  EXPECT_EQ(check[0].query, "action_category=&input_hash=sha256%3A" + hash.substr(7) +
                                "&session_id=sess-42&tool_name=Bash");
  EXPECT_EQ(check[0].Header("X-Quarn-Api-Key"), "key-1");

  std::vector<Received> created = gw_.Requests("POST", "/v1/escalations");
  ASSERT_EQ(created.size(), 1u);
  // max_attempts 18 matches the "1/18" poll counter, and the fallback verdict is deny.
  EXPECT_EQ(created[0].body,
            R"({"tool_name":"Bash","tool_input_hash":")" + hash +
                R"(","tool_input_summary":")" + PromptSummary() +
                R"(","session_id":"sess-42","agent_id":"deploy-bot-3","timeout_seconds":0,)"
                R"("max_attempts":18,"fallback_verdict":"deny","notify_channel":"web,web_push",)"
                R"("notify_address":""})");
  // One poll, and an approved escalation is never cancelled.
  EXPECT_EQ(Count("GET", "/v1/escalations/esc-9f8e7d6c5b"), 1u);
  EXPECT_EQ(Count("POST", "/v1/escalations/esc-9f8e7d6c5b/cancel"), 0u);
}

TEST_F(EscalationTest, DeniedByTheApprover) {
  PollAnswer("denied");
  RunResult res = Run();
  // A denial exits 2 and quotes the full prompt summary back in the deny reason.
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, DenyLine("QUARN: HOLD. Action denied by human approver. Tell the user: "
                              "\"Your QUARN approver denied " +
                              PromptSummary() +
                              ". Please provide guidance on how to proceed.\""));
  EXPECT_TRUE(EndsWith(res.err, std::string(kNotice) + "QUARN: poll 1/18 — status: denied\n"))
      << res.err;
}

TEST_F(EscalationTest, ApprovalWindowExpired) {
  PollAnswer("timeout");
  RunResult res = Run();
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, DenyLine("QUARN: HOLD. Approval window expired. Action denied by timeout "
                              "policy. Tell the user: \"The QUARN approval window expired for " +
                              PromptSummary() +
                              ". The action was not taken. Tell me what to do next.\""));
  EXPECT_TRUE(EndsWith(res.err, std::string(kNotice) + "QUARN: poll 1/18 — status: timeout\n"))
      << res.err;
}

TEST_F(EscalationTest, StandingApprovalSkipsTheEscalation) {
  // A notify_phone in the credentials file; the standing approval still decides and no escalation
  // is created.
  r_.WriteHomeFile(".config/quarn/credentials", "[default]\nnotify_phone=+1 555 0100\n");
  gw_.On("GET", "/v1/standing-approvals/check",
         Answer{200, R"({"standing_approval_id":"sa-1","expires_at":"2026-03-01T18:00:00Z"})"});
  RunResult res = Run();
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_TRUE(EndsWith(res.err,
                       "QUARN: approved via standing authorization (expires "
                       "2026-03-01T18:00:00Z). Proceeding.\n"))
      << res.err;
  EXPECT_EQ(Count("POST", "/v1/escalations"), 0u);
}

TEST_F(EscalationTest, UnattendedRunIsDeniedWithoutAsking) {
  // An unattended trigger is denied with the timeout wording at once. Its summary is kSummary
  // alone, and neither the standing-approval check nor the creation request is sent.
  r_.env["OPENCLAW_TRIGGER"] = "cron";
  RunResult res = Run();
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, DenyLine(std::string("QUARN: HOLD. Approval window expired. Action denied by "
                                          "timeout policy. Tell the user: \"The QUARN approval "
                                          "window expired for ") +
                              kSummary + ". The action was not taken. Tell me what to do next.\""));
  EXPECT_EQ(Count("GET", "/v1/standing-approvals/check"), 0u);
  EXPECT_EQ(Count("POST", "/v1/escalations"), 0u);
}

TEST_F(EscalationTest, GenericIdentityCannotAskForApproval) {
  r_.env.erase("QUARN_AGENT_ID");
  // A generic agent name with no QUARN_AGENT_ID cannot be attributed, so escalation is refused and
  // the call denied.
  r_.env["QUARN_AGENT_NAME"] = "codex";
  RunResult res = Run();
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, DenyLine("QUARN: invalid agent identity. This action requires human "
                              "approval, but the acting agent has no real identity (\"codex\") to "
                              "attribute the request to; set QUARN_AGENT_ID to this agent "
                              "instance name."));
  EXPECT_TRUE(EndsWith(res.err,
                       "[QUARN] quarn-hook escalation refused — unattributable agent identity "
                       "(fail-closed): codex\n"))
      << res.err;
  EXPECT_EQ(Count("POST", "/v1/escalations"), 0u);
}

// A process that cannot start threads (as near a pids limit): the approval
// flow cannot bound its wait, so it denies before asking anyone; an
// unattended run is denied as always, needing no thread.
TEST_F(EscalationTest, NoThreadForTheWatchdog) {
  // Runs the built binary under QUARN_LIMITED_EXEC with --no-threads, so creating a thread fails.
  auto runWithoutThreads = [this] {
    return r_.RunProgram(QUARN_LIMITED_EXEC, {"--no-threads", HookRunner::BinaryPath(), "pre"},
                         Call(), std::chrono::seconds(40));
  };
  RunResult res = runWithoutThreads();
  EXPECT_EQ(res.exitCode, 2) << res.err;
  EXPECT_EQ(res.out, DenyLine("QUARN: escalation unavailable. Failing closed."));
  // The text after the colon is strerror(EAGAIN).
  EXPECT_TRUE(EndsWith(
      res.err, "QUARN: escalation watchdog cannot start: Resource temporarily unavailable\n"))
      << res.err;
  // Denied before either request, so no approver is ever asked.
  EXPECT_EQ(Count("GET", "/v1/standing-approvals/check"), 0u);
  EXPECT_EQ(Count("POST", "/v1/escalations"), 0u);

  // The cron path needs no thread and gives the usual timeout denial.
  r_.env["OPENCLAW_TRIGGER"] = "cron";
  res = runWithoutThreads();
  EXPECT_EQ(res.exitCode, 2) << res.err;
  EXPECT_EQ(res.out, DenyLine(std::string("QUARN: HOLD. Approval window expired. Action denied by "
                                          "timeout policy. Tell the user: \"The QUARN approval "
                                          "window expired for ") +
                              kSummary + ". The action was not taken. Tell me what to do next.\""));
}

TEST_F(EscalationTest, RateLimitedCreationDenies) {
  // On a 429 at creation the call is denied. The stderr line shows the "error" member, not
  // "message".
  gw_.On("POST", "/v1/escalations", Answer{429, R"({"error":"over","message":"slow down"})"});
  RunResult res = Run();
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, DenyLine("QUARN: Rate limit reached. Failing closed."));
  EXPECT_TRUE(EndsWith(res.err, "QUARN: escalation rate limited: over\n")) << res.err;
}

}  // namespace
}  // namespace quarn::testing
