/*
 * Tests the escalation client against a stub gateway supplied by GatewayFixture. Each test
 * registers answers by method and path, calls the client, and then inspects the recorded requests:
 * their query, headers and body. Table-driven cases compare errors by their start, so the exact
 * wording of the JSON layer's messages is pinned only as far as its prefix. The fixture signs in
 * with a padded key and an agent id, and the tests check that the key goes out trimmed and that no
 * agent, session or adapter header is sent.
 */
#include "hook/escalation_client.h"

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "base/http.h"
#include "hook/gateway.h"
#include "tests/support/charter_testenv.h"
#include "tests/support/gateway_fixture.h"
#include "tests/support/stub_gateway.h"

namespace quarn::hook {
namespace {

using quarn::testing::Answer;
using quarn::testing::Received;

// If s is shorter than the prefix, compare looks at the whole of s, and the result is true only
// when the two are equal.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

class EscalationClientTest : public quarn::testing::GatewayFixture {
 protected:
  // The spaces around the key show that the client stores it as given while the wire carries it
  // trimmed.
  void SetUp() override { SignIn(" key-1 ", "agent-7"); }
  // Expects exactly one matching request. When none arrived it returns an empty Received, so the
  // test can keep running after the failed EXPECT.
  Received Only(const std::string& method, const std::string& path) {
    std::vector<Received> got = gw_.Requests(method, path);
    EXPECT_EQ(got.size(), 1u) << method << " " << path;
    return got.empty() ? Received{} : got[0];
  }
};

// Query escaping and path-segment escaping differ only for the space ("+" against "%20"). Dots
// stay unescaped, so "../x" is kept safe by the escaped slash. Non-ASCII and control bytes are
// escaped one byte at a time, in upper-case hex.
TEST(EscalationEscapeTest, QueryAndPathSegment) {
  struct Case {
    std::string in, query, segment;
  };
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"sha256:ab/+?&=#%", "sha256%3Aab%2F%2B%3F%26%3D%23%25", "sha256%3Aab%2F%2B%3F%26%3D%23%25"},
      {"../x", "..%2Fx", "..%2Fx"},
      {"\xc3\xa9\n\x7f", "%C3%A9%0A%7F", "%C3%A9%0A%7F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormQueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(http::EscapePathSegment(c.in), c.segment) << c.in;
  }
}

// The client keeps the key read when it was made: after QUARN_API_KEY becomes key-2, the cancel
// request still carries key-1. An empty URL falls back to the default, but a whitespace URL is
// kept as it is.
TEST_F(EscalationClientTest, SettingsAreReadWhenTheClientIsMade) {
  env_.Set("QUARN_TIMEOUT_MS", "2500");
  EscalationClient c = NewEscalationClient();
  EXPECT_EQ(c.baseURL(), gw_.Url());
  EXPECT_EQ(c.apiKey(), " key-1 ");
  EXPECT_EQ(c.timeout(), std::chrono::milliseconds(2500));

  env_.Set("QUARN_API_KEY", "key-2");
  gw_.On("POST", "/v1/escalations/e1/cancel", Answer{200, ""});
  ASSERT_TRUE(c.CancelEscalation("e1").ok());
  EXPECT_EQ(Only("POST", "/v1/escalations/e1/cancel").Header("X-Quarn-Api-Key"), "key-1");

  env_.Set("QUARN_GATEWAY_URL", "");
  EXPECT_EQ(NewEscalationClient().baseURL(), kDefaultGatewayURL);
  env_.Set("QUARN_GATEWAY_URL", "  ");
  EXPECT_EQ(NewEscalationClient().baseURL(), "  ");
}

// The first call shows that the empty category and the empty session are still sent. The second
// shows that only the first category is used, with the space sent as "+" and the slash as %2F.
TEST_F(EscalationClientTest, StandingApprovalQueryAndHeaders) {
  gw_.On("GET", "/v1/standing-approvals/check", Answer{200, "null"});
  EscalationClient c = NewEscalationClient();

  ASSERT_TRUE(c.CheckStandingApproval("Bash", "sha256:ab", "").ok());
  ASSERT_TRUE(c.CheckStandingApproval("My Tool", "h", "s 1/2", {"delete.home", "ignored"}).ok());

  std::vector<Received> got = gw_.Requests("GET", "/v1/standing-approvals/check");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].query, "action_category=&input_hash=sha256%3Aab&session_id=&tool_name=Bash");
  EXPECT_EQ(got[1].query,
            "action_category=delete.home&input_hash=h&session_id=s+1%2F2&tool_name=My+Tool");
  for (const Received& r : got) {
    EXPECT_EQ(r.Header("X-Quarn-Api-Key"), "key-1");  // the wire trims the value
    EXPECT_EQ(r.body, "");
    for (const char* h : {"X-Quarn-Agent-Id", "X-Quarn-Session-Id", "X-Quarn-Adapter",
                          "Content-Type"}) {
      EXPECT_FALSE(r.HasHeader(h)) << h;
    }
  }
}

// "null", "null\n", "{}" and an empty id all mean no approval. A 404 is an error even when its
// body is a valid approval.
TEST_F(EscalationClientTest, StandingApprovalAnswers) {
  struct Case {
    Answer answer;
    bool ok;
    std::string idOrError;  // approval id ("" = none), or the error's start
  };
  const Case cases[] = {
      {{200, "null"}, true, ""},
      {{200, "null\n"}, true, ""},
      {{200, "{}"}, true, ""},
      {{200, R"({"standing_approval_id":"","expires_at":"x"})"}, true, ""},
      {{200, R"({"standing_approval_id":"sa-1","expires_at":"2026-03-01T13:00:00Z",)"
             R"("scope_tool":"Bash","scope_pattern":"^ls"})"},
       true, "sa-1"},
      {{200, ""}, false, "unexpected end of JSON input"},
      {{200, "[]"}, false, "json: cannot unmarshal array"},
      {{200, R"({"standing_approval_id":5})"}, false, "json: cannot unmarshal number"},
      {{200, "null null"}, false, "invalid character"},
      {{404, R"({"standing_approval_id":"sa-1"})"}, false, "standing approval check: HTTP 404"},
      {{500, ""}, false, "standing approval check: HTTP 500"},
  };
  EscalationClient c = NewEscalationClient();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.answer.body);
    gw_.On("GET", "/v1/standing-approvals/check", tc.answer);
    auto r = c.CheckStandingApproval("Bash", "h", "s");
    ASSERT_EQ(r.ok(), tc.ok) << (r.ok() ? "" : r.error().message());
    if (!tc.ok) {
      EXPECT_TRUE(StartsWith(r.error().message(), tc.idOrError)) << r.error().message();
      continue;
    }
    EXPECT_EQ(r->has_value(), !tc.idOrError.empty());
    if (r->has_value()) {
      EXPECT_EQ((*r)->standingApprovalID, "sa-1");
      EXPECT_EQ((*r)->expiresAt, "2026-03-01T13:00:00Z");
      EXPECT_EQ((*r)->scopeTool, "Bash");
      EXPECT_EQ((*r)->scopePattern, "^ls");
    }
  }
}

// The three bases fail at different stages: whitespace builds but cannot be sent, the closed port
// refuses the connection, and the control byte in the host stops the build. Only send failures
// carry the operation prefix.
TEST_F(EscalationClientTest, TransportFailuresAreWrappedBuildFailuresAreNot) {
  struct Case {
    std::string base;
    bool wrapped;
  };
  const Case cases[] = {
      {"  ", true},                       // parses as a path, cannot be sent
      {"http://127.0.0.1:1", true},       // refused
      {"http://127.0.0.1\x01:1", false},  // cannot be built
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.base);
    env_.Set("QUARN_GATEWAY_URL", tc.base);
    EscalationClient c = NewEscalationClient();
    auto check = c.CheckStandingApproval("Bash", "h", "s");
    auto create = c.CreateEscalation(EscalationRequest{});
    auto poll = c.GetEscalation("e1");
    Status cancel = c.CancelEscalation("e1");
    ASSERT_FALSE(check.ok());
    ASSERT_TRUE(std::holds_alternative<Error>(create));
    ASSERT_FALSE(poll.ok());
    ASSERT_FALSE(cancel.ok());
    EXPECT_EQ(StartsWith(check.error().message(), "standing approval check: "), tc.wrapped);
    EXPECT_EQ(StartsWith(std::get<Error>(create).message(), "create escalation: "), tc.wrapped);
    EXPECT_EQ(StartsWith(poll.error().message(), "get escalation: "), tc.wrapped);
    EXPECT_EQ(StartsWith(cancel.message(), "cancel escalation: "), tc.wrapped);
  }
  // None of the bases reach the stub, so it records no request.
  EXPECT_TRUE(gw_.Requests().empty());
}

// The 100 ms time-out ends the wait before the answer, which is delayed by 600 ms. The time-out is
// a send failure and so carries the prefix.
TEST_F(EscalationClientTest, RequestTimesOutAfterTheGatingTimeout) {
  env_.Set("QUARN_TIMEOUT_MS", "100");
  gw_.On("GET", "/v1/escalations/e1", Answer{200, R"({"status":"approved"})", "application/json",
                                             std::chrono::milliseconds(600)});
  auto r = NewEscalationClient().GetEscalation("e1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(StartsWith(r.error().message(), "get escalation: ")) << r.error().message();
}

TEST_F(EscalationClientTest, CreationBodyAndHeaders) {
  // The text after the first object is never read by the decoder; an unbalanced "{" there would
  // fail ParseWhole but is ignored here.
  gw_.On("POST", "/v1/escalations",
         Answer{201, R"({"escalation_id":"esc-1","status":"pending","expires_at":"e",)"
                     R"("created_at":"c","approval_url":"https://a/x?y=<1>","notify_channel":"web"})"
                     "\ntrailing text that is never read {"});
  EscalationRequest req{"Bash",        "sha256:00",  "Bash: rm <x> & \"y\"", "",
                        "agent-7",     0,            18,                     "deny",
                        "web,web_push", "+1 555 0100", "delete.home"};
  CreateEscalationResult r = NewEscalationClient().CreateEscalation(req);
  ASSERT_TRUE(std::holds_alternative<EscalationResponse>(r));
  const EscalationResponse& esc = std::get<EscalationResponse>(r);
  EXPECT_EQ(esc.escalationID, "esc-1");
  EXPECT_EQ(esc.status, "pending");
  EXPECT_EQ(esc.expiresAt, "e");
  EXPECT_EQ(esc.createdAt, "c");
  EXPECT_EQ(esc.approvalURL, "https://a/x?y=<1>");
  EXPECT_EQ(esc.notifyChannel, "web");

  Received got = Only("POST", "/v1/escalations");
  EXPECT_EQ(got.body,
            R"({"tool_name":"Bash","tool_input_hash":"sha256:00",)"
            R"("tool_input_summary":"Bash: rm \u003cx\u003e \u0026 \"y\"","session_id":"",)"
            R"("agent_id":"agent-7","timeout_seconds":0,"max_attempts":18,"fallback_verdict":"deny",)"
            R"("notify_channel":"web,web_push","notify_address":"+1 555 0100",)"
            R"("action_category":"delete.home"})");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("X-Quarn-Api-Key"), "key-1");
  EXPECT_FALSE(got.HasHeader("X-Quarn-Agent-Id"));
  EXPECT_FALSE(got.HasHeader("X-Quarn-Adapter"));

  req.actionCategory = "";
  req.notifyAddress = "";
  // Clearing both fields drops action_category but keeps an empty notify_address.
  EXPECT_EQ(EncodeEscalationRequest(req),
            R"({"tool_name":"Bash","tool_input_hash":"sha256:00",)"
            R"("tool_input_summary":"Bash: rm \u003cx\u003e \u0026 \"y\"","session_id":"",)"
            R"("agent_id":"agent-7","timeout_seconds":0,"max_attempts":18,"fallback_verdict":"deny",)"
            R"("notify_channel":"web,web_push","notify_address":""})");
}

TEST_F(EscalationClientTest, CreationFailures) {
  struct Case {
    Answer answer;
    std::string error;  // start of the error; "" for a refusal for rate
  };
  // A 200 is an error because only 201 counts as created, and the message ends with the body. An
  // empty 201 fails with the decoder's unprefixed "EOF". A 201 "null" decodes to no id.
  const Case cases[] = {
      {{200, R"({"escalation_id":"esc-1"})"}, R"(create escalation: HTTP 200: {"escalation_id":"esc-1"})"},
      {{500, "boom"}, "create escalation: HTTP 500: boom"},
      {{400, ""}, "create escalation: HTTP 400: "},
      {{201, ""}, "EOF"},
      {{201, "[1]"}, "json: cannot unmarshal array"},
      {{201, R"({"escalation_id":7})"}, "json: cannot unmarshal number"},
      // Without an id there is nothing to poll.
      {{201, "{}"}, "create escalation: answer carries no escalation_id"},
      {{201, "null"}, "create escalation: answer carries no escalation_id"},
      {{201, R"({"escalation_id":"","approval_url":"u"})"},
       "create escalation: answer carries no escalation_id"},
      {{429, ""}, ""},
      {{429, R"({"error":"escalation_rate_limit"})"}, ""},
  };
  EscalationClient c = NewEscalationClient();
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.answer.status) + " " + tc.answer.body);
    gw_.On("POST", "/v1/escalations", tc.answer);
    CreateEscalationResult r = c.CreateEscalation(EscalationRequest{});
    // The empty error string marks the rate-limit cases, which must keep the raw body, even when
    // it is empty.
    if (tc.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<EscalationRateLimitError>(r));
      const auto& rl = std::get<EscalationRateLimitError>(r);
      EXPECT_EQ(rl.statusCode, 429);
      EXPECT_EQ(rl.body, tc.answer.body);
      EXPECT_EQ(rl.Message(), "escalation rate limited: HTTP 429");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Error>(r));
    EXPECT_TRUE(StartsWith(std::get<Error>(r).message(), tc.error)) << std::get<Error>(r).message();
  }
}

TEST_F(EscalationClientTest, PollAnswers) {
  EscalationClient c = NewEscalationClient();
  // The stub gives these answers in turn, one per call: pending with a null decision, then a
  // decision followed by junk, then three failures.
  gw_.On("GET", "/v1/escalations/esc-1",
         std::vector<Answer>{
             {200, R"({"escalation_id":"esc-1","status":"pending","human_decision":null})"},
             {200, R"({"status":"denied","human_decision":"deny","decided_at":"t"} junk)"},
             {404, R"({"status":"approved"})"},
             {200, ""},
             {200, R"({"status":["approved"]})"},
         });
  auto r = c.GetEscalation("esc-1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->escalationID, "esc-1");
  EXPECT_EQ(r->status, "pending");
  EXPECT_FALSE(r->humanDecision.has_value());
  EXPECT_FALSE(r->decidedAt.has_value());

  r = c.GetEscalation("esc-1");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, "denied");
  EXPECT_EQ(r->humanDecision, "deny");
  EXPECT_EQ(r->decidedAt, "t");

  const char* errors[] = {"get escalation: HTTP 404", "EOF", "json: cannot unmarshal array"};
  for (const char* want : errors) {
    r = c.GetEscalation("esc-1");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(StartsWith(r.error().message(), want)) << r.error().message();
  }
  for (const Received& got : gw_.Requests("GET", "/v1/escalations/esc-1")) {
    EXPECT_EQ(got.Header("X-Quarn-Api-Key"), "key-1");
    EXPECT_FALSE(got.HasHeader("X-Quarn-Agent-Id"));
  }
}

// An id from the gateway is one path segment: it can neither add a query,
// nor cut the path with a fragment, nor climb to another endpoint. (The stub
// may record the path decoded or as sent.)
TEST_F(EscalationClientTest, EscalationIDStaysOnePathSegment) {
  // Every GET under /v1/ succeeds and every POST gets a 404, so cancel's success here also shows
  // that it ignores the status.
  gw_.OnPrefix("GET", "/v1/", [](const Received&) { return Answer{200, R"({"status":"pending"})"}; });
  gw_.OnPrefix("POST", "/v1/", [](const Received&) { return Answer{404, ""}; });
  EscalationClient c = NewEscalationClient();
  const std::string ids[] = {"a?status=x", "a#b", "../../orgs/me", "a b", "a/b"};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(c.GetEscalation(id).ok());
    ASSERT_TRUE(c.CancelEscalation(id).ok());
  }
  std::vector<Received> got = gw_.Requests();
  ASSERT_EQ(got.size(), 2 * std::size(ids));
  // Requests alternate between the poll and the cancel for each id, so i/2 picks the id and an odd
  // i adds "/cancel".
  for (size_t i = 0; i < got.size(); ++i) {
    const std::string& id = ids[i / 2];
    const std::string suffix = i % 2 ? "/cancel" : "";
    SCOPED_TRACE(got[i].path);
    EXPECT_EQ(got[i].query, "");
    EXPECT_TRUE(got[i].path == "/v1/escalations/" + id + suffix ||
                got[i].path == "/v1/escalations/" + http::EscapePathSegment(id) + suffix);
  }
}

// 404 and 500 both count as success. The request has no body and therefore no Content-Type.
TEST_F(EscalationClientTest, CancellationAcceptsAnyStatus) {
  EscalationClient c = NewEscalationClient();
  for (int status : {200, 204, 404, 500}) {
    gw_.On("POST", "/v1/escalations/esc-1/cancel", Answer{status, "ignored"});
    EXPECT_TRUE(c.CancelEscalation("esc-1").ok()) << status;
  }
  std::vector<Received> got = gw_.Requests("POST", "/v1/escalations/esc-1/cancel");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[0].Header("X-Quarn-Api-Key"), "key-1");
  EXPECT_FALSE(got[0].HasHeader("Content-Type"));
}

}  // namespace
}  // namespace quarn::hook
