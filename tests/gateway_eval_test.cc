// The gateway's evaluation through the built binary: every kind of answer,
// every kind of failure, in enforcing and advisory mode.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/governed_fixture.h"
#include "tests/support/gzip.h"

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

// Unmatched calls go to the gateway; "sudo" calls match a rule whose outage
// fallback denies.
const char kRules[] =
    R"([{"tool":"Bash","pattern":"^sudo ","verdict":"approve","fallback":"deny","reason":"sudo needs the gateway","rule_id":"r-sudo"}])";

class GatewayEvalTest : public GovernedTest {
 protected:
  // Enforcing (team) or advisory (free) plan under gateway evaluation, with a charter.
  void Setup(bool enforce) {
    Org(enforce ? "team" : "free", "gateway");
    Charter(kRules, "approve");
  }
  const Received& Evaluation() {
    evals_ = gw_.Requests("POST", "/v1/tool/evaluate");
    EXPECT_EQ(evals_.size(), 1u);
    if (evals_.empty()) evals_.emplace_back();
    return evals_[0];
  }
  std::vector<Received> evals_;
};

// Standard error after the session-state write's failure line, which an
// unreachable gateway makes the first line; "<missing>" without that line.
std::string AfterStateWriteFailure(const std::string& err) {
  const std::string prefix = "[QUARN] session state write-through failed: ";
  size_t nl = err.find('\n');
  if (err.rfind(prefix, 0) != 0 || nl == std::string::npos) return "<missing>" + err;
  return err.substr(nl + 1);
}

struct AnswerCase {
  const char* name;
  Answer answer;
  bool enforce;
  int exitCode;
  std::string out;  // deny reason, "" for none
  std::string err;  // after the version line
};

TEST_F(GatewayEvalTest, Answers) {
  const std::string big(6 << 20, 'p');
  const std::vector<AnswerCase> cases = {
      {"approved",
       {200,
        R"({"verdict":"approved","receipt":{"record_id":"3f2a9c1e-0b7d-4e8f-9a6b-1c2d3e4f5a6b"}})"},
       true,
       0,
       "",
       "QUARN " + kCheck + " Bash [3f2a9c1e]\n"},
      {"approved short id",
       {200, R"({"verdict":"approved","record_id":"top","receipt":{"record_id":"abc"}})"},
       true,
       0,
       "",
       "QUARN " + kCheck + " Bash [abc]\n"},
      {"advisory verdict, no receipt",
       {200, R"({"verdict":"advisory","record_id":"3f2a9c1e-0b7d"})"},
       true,
       0,
       "",
       "QUARN " + kCheck + " Bash []\n"},
      {"approved, huge body",
       {200, R"({"pad":")" + big + R"(","verdict":"approved"})"},
       true,
       0,
       "",
       "QUARN " + kCheck + " Bash []\n"},
      {"deny enforce",
       {200, R"({"verdict":"deny","denial_code":"D42","denial_reason":"blocked <by> policy"})"},
       true,
       2,
       "QUARN: blocked <by> policy",
       "QUARN " + kCross + " Bash " + kDash + " D42\n"},
      {"deny advisory",
       {200, R"({"verdict":"deny","denial_code":"D42","denial_reason":"blocked"})"},
       false,
       0,
       "",
       "QUARN " + kWarn + " Bash " + kDash + " D42 (advisory)\n"},
      {"null body",
       {200, "null"},
       true,
       2,
       "QUARN: action denied by governance policy",
       "QUARN " + kCross + " Bash " + kDash + " \n"},
      {"verdict in capitals",
       {200, R"({"verdict":"APPROVED","denial_reason":""})"},
       true,
       2,
       "QUARN: action denied by governance policy",
       "QUARN " + kCross + " Bash " + kDash + " \n"},
      {"escalate advisory",
       {200, R"({"verdict":"escalate","denial_code":"ESC","denial_reason":"ask"})"},
       false,
       0,
       "",
       "QUARN " + kWarn + " Bash " + kDash + " ESC (advisory)\n"},
      {"404 enforce",
       {404, "not found"},
       true,
       0,
       "",
       "QUARN governance error (HTTP 404) " + kDash + " tool call proceeding\n"},
      {"401 advisory",
       {401, R"({"verdict":"deny"})"},
       false,
       0,
       "",
       "QUARN governance error (HTTP 401) " + kDash + " tool call proceeding\n"},
      {"302",
       {302, ""},
       true,
       0,
       "",
       "QUARN governance error (HTTP 302) " + kDash + " tool call proceeding\n"},
      {"garbage", {200, "<html>oops</html>"}, true, 0, "", kUnavailable},
      {"empty body", {200, ""}, true, 0, "", kUnavailable},
      {"wrong type", {200, R"({"verdict":true})"}, true, 0, "", kUnavailable},
      {"negative sequence",
       {200, R"({"verdict":"approved","receipt":{"sequence_number":-1}})"},
       true,
       0,
       "",
       kUnavailable},
      {"array", {200, R"([{"verdict":"approved"}])"}, true, 0, "", kUnavailable},
      {"503 advisory", {503, "{}"}, false, 0, "", kUnavailable},
      {"dropped advisory", {.drop = true}, false, 0, "", kUnavailable},
      // Server errors and dropped connections in enforce mode: the charter's outage fallback.
      {"500 enforce",
       {500, R"({"verdict":"approved"})"},
       true,
       0,
       "",
       "[QUARN] Server unreachable " + kDash + " no matching rule, default_verdict: approve\n"},
      {"dropped enforce",
       {.drop = true},
       true,
       0,
       "",
       "[QUARN] Server unreachable " + kDash + " no matching rule, default_verdict: approve\n"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    HookRunner r;
    r.env = r_.env;
    QuietDailyMarkers(r);
    r.FakeClaude("2.1.104");
    Setup(c.enforce);
    Evaluate(c.answer);
    gw_.ClearRequests();
    RunResult res = r.Run({"pre"}, BashCall("make test", "sess-42"));
    EXPECT_EQ(res.exitCode, c.exitCode);
    EXPECT_EQ(res.out, c.out.empty() ? "" : DenyLine(c.out));
    EXPECT_EQ(res.err, kVersionLine + c.err);
    ASSERT_EQ(Routes(), (std::vector<std::string>{"GET /v1/orgs/me", "GET /v1/charters",
                                                  "POST /v1/tool/evaluate"}));
    const Received& q = Evaluation();
    ExpectEvaluateHeaders(q, "sess-42");
    EXPECT_EQ(
        q.body,
        R"({"session_id":"sess-42","tool_input":{"command":"make test"},"tool_name":"Bash"})");
  }
}

// The request body: raw tool input compacted and HTML-escaped, null when absent.
TEST_F(GatewayEvalTest, RequestBodies) {
  Setup(true);
  Evaluate(Answer{200, R"({"verdict":"approved"})"});
  struct Case {
    std::string call;
    std::string body;
    std::string session;
  };
  const std::vector<Case> cases = {
      {R"({"tool_name":"Read"})", R"({"session_id":"","tool_input":null,"tool_name":"Read"})", ""},
      {R"({"tool_name":"Read","tool_input":null,"session_id":"s 1"})",
       R"({"session_id":"s 1","tool_input":null,"tool_name":"Read"})", "s 1"},
      {"{\"tool_name\":\"Write\",\"tool_input\":{ \"file_path\" : \"/a<b>&c\",\n "
       "\"content\":\"\\u00e9\xE2\x80\xA8\" }}",
       "{\"session_id\":\"\",\"tool_input\":{\"file_path\":\"/"
       "a\\u003cb\\u003e\\u0026c\",\"content\":\"\\u00e9\\u2028\"},"
       "\"tool_name\":\"Write\"}",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    gw_.ClearRequests();
    RunResult res = Pre(c.call);
    EXPECT_EQ(res.exitCode, 0);
    const Received& q = Evaluation();
    ExpectEvaluateHeaders(q, c.session);
    EXPECT_EQ(q.body, c.body);
  }
}

// A time-out: the outage routing, bounded by QUARN_TIMEOUT_MS.
TEST_F(GatewayEvalTest, TimeOut) {
  r_.env["QUARN_TIMEOUT_MS"] = "300";
  Setup(true);
  Evaluate(Answer{200, R"({"verdict":"deny"})", "application/json", 3000ms});
  // Were the answer waited for, its deny would decide; the rule's outage fallback decides instead.
  RunResult res = Pre(BashCall("sudo ls"));
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, DenyLine("QUARN: sudo needs the gateway"));
  EXPECT_EQ(res.err, kVersionLine + "[QUARN] rule matched: Bash ^sudo  " + kDash +
                         " verdict: approve\n" + "[QUARN] Server unreachable " + kDash +
                         " applying cached rule fallback: deny\n");

  // Advisory: the notice.
  r_.env["QUARN_API_KEY"] = "qk-advisory";
  Setup(false);
  res = Pre(BashCall("sudo ls"));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, kVersionLine + "[QUARN] rule matched: Bash ^sudo  " + kDash +
                         " verdict: approve\n" + kUnavailable);
}

// A refused connection once the organisation and the charter are cached.
TEST_F(GatewayEvalTest, RefusedConnectionAfterWarmCaches) {
  auto gw = std::make_unique<StubGateway>();
  r_.env["QUARN_GATEWAY_URL"] = gw->Url();
  gw->On("GET", "/v1/orgs/me",
         Answer{200, R"({"org_id":"org-1","tier":"team","evaluation_mode":"gateway"})"});
  gw->On("GET", "/v1/charters", Answer{200, CharterList({PlainCharter(kRules, "deny")})});
  gw->On("POST", "/v1/tool/evaluate", Answer{200, R"({"verdict":"approved"})"});
  RunResult res = Pre(BashCall("sudo ls"));
  ASSERT_EQ(res.exitCode, 0) << res.err;
  gw.reset();  // nothing listens on that port any more

  res = Pre(BashCall("sudo ls"));
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, DenyLine("QUARN: sudo needs the gateway"));
  EXPECT_EQ(AfterStateWriteFailure(res.err),
            kVersionLine + "[QUARN] rule matched: Bash ^sudo  " + kDash + " verdict: approve\n" +
                "[QUARN] Server unreachable " + kDash + " applying cached rule fallback: deny\n");

  // An unmatched call under the default deny never needed the gateway.
  res = Pre(BashCall("make"));
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, DenyLine("QUARN: default policy deny"));
  EXPECT_EQ(AfterStateWriteFailure(res.err), kVersionLine + "[QUARN] default policy deny: Bash\n");
}

// No charter under gateway evaluation: an outage lets the call proceed even
// in enforce mode, since there is nothing to fall back on.
TEST_F(GatewayEvalTest, OutageWithoutCharterFailsOpen) {
  Org("enterprise", "gateway");
  gw_.On("GET", "/v1/charters", Answer{200, R"({"items":[]})"});
  Evaluate(Answer{503, ""});
  RunResult res = Pre(BashCall("sudo rm -rf /"));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, kVersionLine + kUnavailable);
}

// A base URL that no request can be built from gives the notice; one that
// parses but names no usable scheme or host is an outage.
TEST_F(GatewayEvalTest, UnusableBaseURL) {
  Setup(true);
  Evaluate(Answer{200, R"({"verdict":"approved"})"});
  ASSERT_EQ(Pre(BashCall("ls")).exitCode, 0);  // caches the organisation and the charter

  const std::string outage =
      "[QUARN] Server unreachable " + kDash + " no matching rule, default_verdict: approve\n";
  struct Case {
    std::string base;
    std::string tail;
  };
  for (const Case& c :
       {Case{gw_.Url() + "/\x01", kUnavailable}, Case{"http://bad host", kUnavailable},
        Case{"   ", outage}, Case{"ftp://127.0.0.1:1", outage}, Case{"http:///x", outage}}) {
    SCOPED_TRACE(c.base);
    r_.env["QUARN_GATEWAY_URL"] = c.base;
    gw_.ClearRequests();
    RunResult res = Pre(BashCall("ls"));
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(AfterStateWriteFailure(res.err), kVersionLine + c.tail);
    EXPECT_TRUE(gw_.Requests().empty());
  }
}

// Escalate in enforce mode goes to the approval flow; unattended, it is
// denied at once without asking the gateway for an approval.
TEST_F(GatewayEvalTest, EscalateEnforceGoesToApprovalFlow) {
  Setup(true);
  r_.env["OPENCLAW_TRIGGER"] = "cron";
  Evaluate(
      Answer{200, R"({"verdict":"escalate","rule_id":"g-1","denial_reason":"needs a human"})"});
  RunResult res = Pre(BashCall("make release"));
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out,
            DenyLine("QUARN: HOLD. Approval window expired. Action denied by timeout policy. "
                     "Tell the user: \"The QUARN approval window expired for Bash: make release. "
                     "The action was not taken. Tell me what to do next.\""));
  EXPECT_EQ(res.err, kVersionLine);
  EXPECT_EQ(Routes(), (std::vector<std::string>{"GET /v1/orgs/me", "GET /v1/charters",
                                                "POST /v1/tool/evaluate"}));
}

// Answers past the body bound (32 MiB after decoding), whether streamed or
// inflating from a small gzip body, are failed answers wherever they come:
// the evaluation's outage routing, the organisation lookup's fallback plan,
// no charter. One verdict each, with the hook's memory bounded.
TEST_F(GatewayEvalTest, OversizedAnswersAreFailedAnswers) {
  struct Kind {
    const char* name;
    Answer answer;
  } kinds[] = {
      {"8 GiB", Answer{.body = std::string(1 << 20, ' '), .repeat = 8192}},
      {"gzip inflating to 1 GiB", Answer{.body = GzipZeros(1024), .contentEncoding = "gzip"}},
  };
  const std::string charters = CharterList({PlainCharter(kRules, "approve")});
  const std::string matched = "[QUARN] rule matched: Bash ^sudo  " + kDash + " verdict: approve\n";
  struct Case {
    const char* name;
    bool bigOrg, bigCharters, bigEvaluation;
    const char* tier;
    int exitCode;
    std::string out, err;
  } cases[] = {
      {"evaluation, enforcing", false, false, true, "team", 2,
       "QUARN: sudo needs the gateway",
       matched + "[QUARN] Server unreachable " + kDash + " applying cached rule fallback: deny\n"},
      {"evaluation, advisory", false, false, true, "free", 0, "", matched + kUnavailable},
      {"organisation and charters", true, true, false, "team", 2,
       "QUARN: no valid charter available " + kDash +
           " all tool calls denied until charter is restored",
       "[QUARN] FAIL CLOSED: no valid charter available, denying all tool calls\n"},
  };
  {  // For comparison: the same call with ordinary answers.
    HookRunner r;
    r.env = r_.env;
    QuietDailyMarkers(r);
    r.FakeClaude("2.1.104");
    Setup(true);
    Evaluate(Answer{200, R"({"verdict":"approved"})"});
    RunResult res = r.Run({"pre"}, BashCall("sudo ls"));
    EXPECT_EQ(res.exitCode, 0);
    std::printf("[ peak RSS ] ordinary answers: %ld KiB\n", res.peakRssKib);
  }
  for (const Kind& k : kinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(k.name) + ", " + c.name);
      HookRunner r;
      r.env = r_.env;
      QuietDailyMarkers(r);
      r.FakeClaude("2.1.104");
      Answer orgAnswer{200, R"({"org_id":"org-1","tier":")" + std::string(c.tier) +
                                R"(","evaluation_mode":"gateway"})"};
      gw_.On("GET", "/v1/orgs/me", c.bigOrg ? k.answer : orgAnswer);
      gw_.On("GET", "/v1/charters", c.bigCharters ? k.answer : Answer{200, charters});
      Evaluate(c.bigEvaluation ? k.answer : Answer{200, R"({"verdict":"approved"})"});
      RunResult res = r.Run({"pre"}, BashCall("sudo ls"));
      EXPECT_EQ(res.exitCode, c.exitCode);
      EXPECT_EQ(res.out, c.out.empty() ? "" : DenyLine(c.out));
      EXPECT_EQ(res.err, kVersionLine + c.err);
      // Bounded: far below the decoded answer (1 GiB or 8 GiB).
      std::printf("[ peak RSS ] %s, %s: %ld KiB\n", k.name, c.name, res.peakRssKib);
      EXPECT_LT(res.peakRssKib, 512L << 10);
    }
  }
}

// Memory that runs out while deciding (here: an answer within the bound whose
// many small values outgrow a memory limit once parsed) ends the call with
// the posture's verdict on an internal failure: a deny while enforcing, the
// fail-open notice while only advising.
TEST_F(GatewayEvalTest, MemoryRunningOutEndsWithThePosturesVerdict) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit allows";
#endif
  std::string values = "[0";
  while (values.size() < (24u << 20)) values += ",0";
  values += "]";
  for (bool enforce : {true, false}) {
    SCOPED_TRACE(enforce ? "enforcing" : "advisory");
    HookRunner r;
    r.env = r_.env;
    QuietDailyMarkers(r);
    r.FakeClaude("2.1.104");
    Setup(enforce);
    Evaluate(Answer{200, values});
    RunResult res = r.RunProgram(QUARN_LIMITED_EXEC,
                                 {"--address-space-mib=768", HookRunner::BinaryPath(), "pre"},
                                 BashCall("make test"));
    EXPECT_EQ(res.exitCode, enforce ? 2 : 0);
    EXPECT_EQ(res.out,
              enforce ? DenyLine("QUARN: internal error " + kDash + " failing closed.") : "");
    EXPECT_EQ(res.err, kVersionLine + "[QUARN] internal error: std::bad_alloc\n" +
                           (enforce ? "" : kUnavailable));
  }
}

// A base ending in "/" is joined by plain concatenation: every path gets a
// doubled slash.
TEST_F(GatewayEvalTest, BaseWithTrailingSlash) {
  r_.env["QUARN_GATEWAY_URL"] = gw_.Url() + "/";
  gw_.On("GET", "//v1/orgs/me",
         Answer{200, R"({"org_id":"org-1","tier":"team","evaluation_mode":"gateway"})"});
  gw_.On("GET", "//v1/charters", Answer{200, CharterList({PlainCharter(kRules, "approve")})});
  gw_.On("POST", "//v1/tool/evaluate", Answer{200, R"({"verdict":"deny","denial_code":"D1"})"});
  RunResult res = Pre(BashCall("make"));
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, DenyLine("QUARN: action denied by governance policy"));
  std::vector<Received> evals = gw_.Requests("POST", "//v1/tool/evaluate");
  ASSERT_EQ(evals.size(), 1u);
  ExpectEvaluateHeaders(evals[0], "sess-1");
}

}  // namespace
}  // namespace quarn::testing
