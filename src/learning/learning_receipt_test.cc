/*
 * Checks the learning receipt built for a tool call: its exact JSON bytes, how each
 * action-envelope member follows from the tool name, tool input and environment, how decision
 * fields are copied, the member order of the upload wrapper, receipt IDs, and the best-effort POST
 * to a stub gateway. The fixture pins the receipt random source to a fixed byte string and removes
 * the override afterwards, so receipt IDs are reproducible. The environment wrapper controls
 * variables and the clock. The post tests capture stderr to check the one line each outcome
 * writes.
 */
#include "learning/learning_receipt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "policy/agent_policy_floor.h"
#include "tests/support/charter_testenv.h"
#include "tests/support/stub_gateway.h"

namespace quarn::learning {
namespace {

using quarn::testing::Answer;
using quarn::testing::StateEnv;
using quarn::testing::StubGateway;

// Bytes handed out by the test random source. The n-byte prefix of this array becomes the random
// tail of every receipt ID below, which is why the IDs all end in the same hex digits.
constexpr char kFixedRandom[] = "\x01\x23\x45\x67\x89\xab\xcd\xef";

// A default-allow decision under the low profile with neither step-up nor deny set. The fields are
// given in FloorDecision's aggregate order: verdict, rule, risk, reason, step-up, deny, profile.
policy::FloorDecision Approve() {
  return {"approve",
          "agent.default.allow",
          "default_allow",
          "Agent Policy low profile found no deterministic match",
          false,
          false,
          "low"};
}

class LearningReceiptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ENV is cleared so the environment member is unknown unless a test sets it.
    env_.Unset("ENV");
    // The override never fails and copies the first n fixed bytes. The IDs below show eight bytes
    // being asked for, which the array holds.
    SetReceiptRandomSourceForTesting(
        [](size_t n) -> Result<std::string> { return std::string(kFixedRandom, n); });
  }
  // Drops the override after each test so it does not leak into later tests in the binary.
  void TearDown() override { SetReceiptRandomSourceForTesting(nullptr); }

  StateEnv env_;
};

// The host member comes from the machine running the test, so the expected bytes splice in its
// quoted hostname instead of a constant.
std::string Host() { return json::Quote(process::Hostname()); }

TEST_F(LearningReceiptTest, ReceiptBytesForAReadCall) {
  hook::PreInput req{"Read", R"({"file_path": " /a/b ", "note": "<&>"})", "s<1>"};
  policy::FloorDecision d = Approve();
  const std::string got =
      EncodeLearningPolicyReceipt(BuildLearningPolicyReceipt(req, "build-bot", " HIGH ", d));
  const std::string want =
      R"({"policyVersion":"agent-policy-v1","policyHash":")" + policy::AgentPolicyCatalogHash() +
      R"(","policyProfile":"high","ruleId":"agent.default.allow","canonicalRiskId":"default_allow",)"
      R"("verdict":"approve","wouldBeVerdict":"approve","wouldStepUp":false,"wouldDeny":false,)"
      R"("actionEnvelope":{"version":"action-envelope-v1","runtime":"openclaw",)"
      R"("lane":"pre_execution","tool":"Read","action":"openclaw:read",)"
      R"("identity":{"agentId":"build-bot","sessionId":"s\u003c1\u003e","accountId":"unknown"},)"
      R"("target":{"paths":["/a/b"],"host":)" +
      Host() +
      R"(,"environment":"unknown","resourceIds":[]},"operationClass":"read",)"
      R"("normalizedCommand":{"kind":"tool","executable":"read","argv":["read"]},)"
      R"("payloadHash":"sha256:)" +
      R"(0b121eae0acbd044da028ef42cbeef96222f24eaf2e8d4853c5bd8bd078dbfa4",)"
      R"("confidence":"complete","unknown":["repo","resource"],)"
      R"("canonicalScopeKey":"scopekey-v1|runtime=openclaw|agent_id=build-bot|account_id=unknown|)"
      R"(repo=unknown|path=%2Fa%2Fb|resource=unknown|action=read%3Apath"},)"
      R"("evidence":{"toolName":"Read","summary":"Read: b","raw":{"tool":"Read"}},)"
      R"("occurredAt":"2026-03-01T12:00:00Z"})";
  EXPECT_EQ(got, want);
}

TEST_F(LearningReceiptTest, EnvelopeMembersFollowTheCall) {
  // Runtime is taken from QUARN_ADAPTER because QUARN_ADAPTER_ID holds only white space, and ENV
  // is trimmed to "staging" for every case.
  env_.Set("ENV", "  staging ");
  env_.Set("QUARN_ADAPTER_ID", "  ");
  env_.Set("QUARN_ADAPTER", " hermes ");
  // One call and the envelope members expected for it. argv holds a single element, compared below
  // as a one-item vector.
  struct Case {
    hook::PreInput req;
    std::string kind, executable, argv, op, action;
    std::vector<std::string> paths, resources, unknown;
    std::string confidence;
  };
  // "Bash" with a command gives kind shell and executable git, with argv keeping the tool's word.
  // Lowercase "bash" stays a tool call but is classed delete from its rm. WebFetch turns the URL
  // host into a domain: resource. The MCP-style tool reads both path and channel_id. A padded "
  // Read " with no input still classes as read, with argv " read " left untrimmed. Confidence is
  // partial exactly in the cases that leave resource unknown.
  const std::vector<Case> cases = {
      {{"Bash", R"({"command":"git status"})", "s"},
       "shell",
       "git",
       "git",
       "execute",
       "hermes:execute",
       {},
       {},
       {"repo", "path", "resource"},
       "partial"},
      {{"bash", R"({"command":"rm -rf build"})", "s"},
       "tool",
       "rm",
       "bash",
       "delete",
       "hermes:delete",
       {},
       {},
       {"repo", "path", "resource"},
       "partial"},
      {{"WebFetch", R"({"url":"https://docs.example.com/x"})", "s"},
       "tool",
       "webfetch",
       "webfetch",
       "network",
       "hermes:network",
       {},
       {"domain:docs.example.com"},
       {"repo", "path"},
       "complete"},
      {{"Mcp__X", R"({"path":"/p","channel_id":"C9"})", "s"},
       "tool",
       "mcp__x",
       "mcp__x",
       "unknown",
       "hermes:unknown",
       {"/p"},
       {"channel_id:C9"},
       {"repo"},
       "complete"},
      {{" Read ", "", ""},
       "tool",
       "read",
       " read ",
       "read",
       "hermes:read",
       {},
       {},
       {"repo", "path", "resource"},
       "partial"},
  };
  for (const Case& c : cases) {
    // Profile "x" is not a known profile, and the assertion below shows it coming out as medium.
    LearningPolicyReceipt r = BuildLearningPolicyReceipt(c.req, "a", "x", Approve());
    const LearningActionEnvelope& e = r.actionEnvelope;
    SCOPED_TRACE(c.req.toolName);
    EXPECT_EQ(r.policyProfile, "medium");
    EXPECT_EQ(e.runtime, "hermes");
    EXPECT_EQ(e.tool, c.req.toolName);
    EXPECT_EQ(e.action, c.action);
    EXPECT_EQ(e.operationClass, c.op);
    EXPECT_EQ(e.normalizedCommand.kind, c.kind);
    EXPECT_EQ(e.normalizedCommand.executable, c.executable);
    EXPECT_EQ(e.normalizedCommand.argv, std::vector<std::string>{c.argv});
    EXPECT_EQ(e.target.paths, c.paths);
    EXPECT_EQ(e.target.resourceIds, c.resources);
    EXPECT_EQ(e.target.environment, "staging");
    EXPECT_EQ(e.unknown, c.unknown);
    EXPECT_EQ(e.confidence, c.confidence);
    EXPECT_EQ(e.identity.sessionId, c.req.sessionID);
    EXPECT_EQ(r.evidence.toolName, c.req.toolName);
    EXPECT_EQ(r.evidence.rawTool, c.req.toolName);
  }
  // Empty lists stay lists; the absent tool_input is hashed as {}.
  const std::string json = EncodeLearningPolicyReceipt(
      BuildLearningPolicyReceipt({"Glob", "", ""}, "a", "low", Approve()));
  EXPECT_NE(json.find(R"("paths":[],)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("resourceIds":[]},)"), std::string::npos) << json;
  EXPECT_NE(json.find("sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"),
            std::string::npos);
  // No member named repo is written. "repo" appears only as an item of the unknown list and inside
  // the scope key.
  EXPECT_EQ(json.find("repo\":"), std::string::npos);
  env_.Unset("QUARN_ADAPTER");
  // With QUARN_ADAPTER unset and QUARN_ADAPTER_ID still blank, the runtime falls back to openclaw.
  EXPECT_EQ(LearningRuntimeName(), "openclaw");
}

// Rule, risk, verdict and both would-flags are copied from the decision, and wouldBeVerdict
// mirrors verdict.
TEST_F(LearningReceiptTest, DecisionFieldsComeFromTheDecision) {
  policy::FloorDecision d{
      "escalate", "protected_path_step_up", "protected_path_access", "why", true, false, "low"};
  LearningPolicyReceipt r = BuildLearningPolicyReceipt({"Read", "{}", ""}, "a", "high", d);
  EXPECT_EQ(r.policyProfile, "high");  // the argument, not the decision's own profile
  EXPECT_EQ(r.ruleId, "protected_path_step_up");
  EXPECT_EQ(r.canonicalRiskId, "protected_path_access");
  EXPECT_EQ(r.verdict, "escalate");
  EXPECT_EQ(r.wouldBeVerdict, "escalate");
  EXPECT_TRUE(r.wouldStepUp);
  EXPECT_FALSE(r.wouldDeny);
}

// The upload wrapper writes its members sorted by name bytes, so the payload member moves with its
// name. policy_receipt lands between outcome and receipt_id, while conformance_receipt lands
// between adapter and count. The payload JSON is re-encoded compactly, keeping its own member
// order (b before a) and escaping "<" and ">".
TEST_F(LearningReceiptTest, UploadEnvelopeMembersInByteOrder) {
  LearningReceiptUpload u;
  u.adapter = "quarn-claude-code@1.2.3";
  u.occurred_at = "2026-03-01T12:00:00Z";
  u.payloadMember = "policy_receipt";
  u.payloadJSON = R"({"b": "<x>", "a": 1})";
  u.receipt_id = "quarn_hook_s_1_00";
  u.source = "quarn_hook_learning";
  EXPECT_EQ(EncodeLearningReceiptUpload(u),
            R"({"adapter":"quarn-claude-code@1.2.3","count":1,)"
            R"("occurred_at":"2026-03-01T12:00:00Z","outcome":"receipt_only",)"
            R"("policy_receipt":{"b":"\u003cx\u003e","a":1},"receipt_id":"quarn_hook_s_1_00",)"
            R"("source":"quarn_hook_learning"})");
  u.payloadMember = "conformance_receipt";
  u.payloadJSON = "{}";
  EXPECT_EQ(EncodeLearningReceiptUpload(u),
            R"({"adapter":"quarn-claude-code@1.2.3","conformance_receipt":{},"count":1,)"
            R"("occurred_at":"2026-03-01T12:00:00Z","outcome":"receipt_only",)"
            R"("receipt_id":"quarn_hook_s_1_00","source":"quarn_hook_learning"})");
}

// An ID is quarn_hook_, then the session part, the clock in milliseconds and the random bytes in
// hex. Empty, all-white-space and "unknown-account" sessions all become nosession, and space and
// slash become underscores.
TEST_F(LearningReceiptTest, ReceiptIDs) {
  const std::pair<std::string, std::string> cases[] = {
      {"sess-42", "quarn_hook_sess-42_1772366400000_0123456789abcdef"},
      {"", "quarn_hook_nosession_1772366400000_0123456789abcdef"},
      {"   ", "quarn_hook_nosession_1772366400000_0123456789abcdef"},
      {"unknown-account", "quarn_hook_nosession_1772366400000_0123456789abcdef"},
      {"a b/c", "quarn_hook_a_b_c_1772366400000_0123456789abcdef"},
  };
  for (const auto& [session, want] : cases) EXPECT_EQ(LearningReceiptID(session), want);

  // A failing random source: the first eight digits of the Unix time in
  // nanoseconds stand in for the bytes.
  env_.clock().Advance(std::chrono::nanoseconds(123456789));
  SetReceiptRandomSourceForTesting(
      [](size_t) -> Result<std::string> { return Error("entropy source failed"); });
  EXPECT_EQ(LearningReceiptID("s"),
            "quarn_hook_s_1772366400123_" + std::string("3137373233363634"));
}

class LearningReceiptPostTest : public LearningReceiptTest {
 protected:
  // Posts req_ for agent bot-1 under the low profile with a key padded by spaces, and captures
  // whatever the call writes to stderr into err. Returns whether the gateway accepted the receipt.
  bool Post(const std::string& url, std::string* err) {
    ::testing::internal::CaptureStderr();
    bool ok = PostLearningReceiptBestEffort(url, " key ", "bot-1", req_, "low", Approve());
    *err = ::testing::internal::GetCapturedStderr();
    return ok;
  }
  // A Read of "/a" in session sess-9; that session ID also becomes the X-Quarn-Session-Id header
  // and part of the receipt ID.
  hook::PreInput req_{"Read", R"({"file_path":"/a"})", "sess-9"};
  // Stub gateway whose Url() serves as the base URL; each test registers answers on it and then
  // inspects the requests it received.
  StubGateway gw_;
};

TEST_F(LearningReceiptPostTest, SendsTheEnvelopeWithItsHeaders) {
  env_.Set("QUARN_AGENT_ID", "bot-1");
  // 201 with an empty body counts as accepted, and a success writes the posted line with the
  // receipt ID.
  gw_.On("POST", "/v1/learning/receipts", Answer{201, ""});
  std::string err;
  ASSERT_TRUE(Post(gw_.Url(), &err));
  EXPECT_EQ(err,
            "[QUARN] learning receipt posted receipt_id="
            "quarn_hook_sess-9_1772366400000_0123456789abcdef\n");
  std::vector<quarn::testing::Received> got = gw_.Requests("POST", "/v1/learning/receipts");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("X-Quarn-Api-Key"), "key");  // header values go out trimmed
  EXPECT_EQ(got[0].Header("X-Quarn-Session-Id"), "sess-9");
  EXPECT_EQ(got[0].Header("X-Quarn-Agent-Id"), "bot-1");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  const LearningPolicyReceipt r = BuildLearningPolicyReceipt(req_, "bot-1", "low", Approve());
  // The adapter member carries the default adapter version because nothing replaced it. The
  // embedded receipt is byte-equal to encoding a freshly built receipt for the same call.
  EXPECT_EQ(got[0].body, R"({"adapter":"quarn-claude-code@0.2.0","count":1,)"
                         R"("occurred_at":"2026-03-01T12:00:00Z","outcome":"receipt_only",)"
                         R"("policy_receipt":)" +
                             EncodeLearningPolicyReceipt(r) +
                             R"(,"receipt_id":"quarn_hook_sess-9_1772366400000_0123456789abcdef",)"
                             R"("source":"quarn_hook_learning"})");
}

// Every status from 200 to 299 counts as accepted. 300 and above are rejected, with one stderr
// line naming the status.
TEST_F(LearningReceiptPostTest, OutcomesByStatus) {
  const std::pair<int, bool> cases[] = {{200, true},  {201, true},  {204, true}, {299, true},
                                        {300, false}, {404, false}, {500, false}};
  for (const auto& [status, accepted] : cases) {
    gw_.On("POST", "/v1/learning/receipts", Answer{status, "{}"});
    std::string err;
    EXPECT_EQ(Post(gw_.Url(), &err), accepted) << status;
    if (!accepted) {
      EXPECT_EQ(err, "[QUARN] quarn-hook learning receipt rejected (non-blocking): HTTP " +
                         std::to_string(status) + "\n");
    }
  }
}

// A refused connection and a reply slower than QUARN_TIMEOUT_MS (200 ms against a 3000 ms delay)
// both report unavailable. Only the prefix is compared because the rest carries the transport
// error text.
TEST_F(LearningReceiptPostTest, NoAnswerAndUnusableURLs) {
  std::string err;
  EXPECT_FALSE(Post("http://127.0.0.1:1", &err));
  EXPECT_EQ(err.rfind("[QUARN] quarn-hook learning receipt unavailable (non-blocking): ", 0), 0u)
      << err;

  env_.Set("QUARN_TIMEOUT_MS", "200");
  gw_.On("POST", "/v1/learning/receipts",
         Answer{201, "", "application/json", std::chrono::milliseconds(3000)});
  EXPECT_FALSE(Post(gw_.Url(), &err));
  EXPECT_EQ(err.rfind("[QUARN] quarn-hook learning receipt unavailable (non-blocking): ", 0), 0u)
      << err;

  // A base URL that cannot form a request: false, and nothing said.
  EXPECT_FALSE(Post("ht tp://x", &err));
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace quarn::learning
