// The sequence a host runs for one tool call: pre, then post, against one
// gateway, with nothing installed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/governed_fixture.h"

namespace quarn::testing {
namespace {

class PrePostTest : public GovernedTest {};

TEST_F(PrePostTest, OneToolCall) {
  const std::string record = "9b1d2c3e-aaaa-bbbb-cccc-000000000001";
  Org("enterprise", "gateway");
  Charter(R"([{"tool":"Bash","pattern":"rm -rf /","verdict":"deny","rule_id":"r-root"}])",
          "approve");
  Evaluate(Answer{200, R"({"verdict":"approved","action_id":"act-1","record_id":")" + record +
                           R"(","receipt":{"record_id":")" + record +
                           R"(","csi":"c","sequence_number":3}})"});
  gw_.On("POST", "/v1/audit/actions/" + record + "/outcome", Answer{202, ""});

  const std::string call =
      R"({"session_id":"sess-e2e","tool_name":"Bash","tool_input":{"command":"make -j8"}})";
  RunResult pre = r_.Run({"pre"}, call);
  EXPECT_EQ(pre.exitCode, 0);
  EXPECT_EQ(pre.out, "");
  EXPECT_EQ(pre.err, kVersionLine + "QUARN " + kCheck + " Bash [9b1d2c3e]\n");

  // The host has run the tool and reports its output, with the record id in
  // the hook's environment.
  r_.env["QUARN_RECORD_ID"] = record;
  const std::string postCall =
      R"({"session_id":"sess-e2e","tool_name":"Bash","tool_input":{"command":"make -j8"},)"
      R"("tool_response":{"output":"[100%] Built target quarn","exit_code":0}})";
  RunResult post = r_.Run({"post"}, postCall);
  EXPECT_EQ(post.exitCode, 0);
  EXPECT_EQ(post.out, "");
  EXPECT_EQ(post.err, "");

  // The pre hook publishes the session's state once, after the organisation lookup.
  std::vector<Received> all = gw_.Requests();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[1].method + " " + all[1].path, "POST /v1/sessions/state");
  std::vector<Received> reqs = all;
  reqs.erase(reqs.begin() + 1);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path, "GET /v1/orgs/me");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].path, "GET /v1/charters");
  EXPECT_EQ(reqs[2].method + " " + reqs[2].path, "POST /v1/tool/evaluate");
  EXPECT_EQ(reqs[3].method + " " + reqs[3].path, "POST /v1/audit/actions/" + record + "/outcome");
  for (int i : {2, 3}) ExpectEvaluateHeaders(reqs[i], "sess-e2e");
  EXPECT_EQ(reqs[2].body,
            R"({"session_id":"sess-e2e","tool_input":{"command":"make -j8"},"tool_name":"Bash"})");
  EXPECT_NE(
      reqs[3].body.find(R"("outcome":"success","outcome_detail":"[100%] Built target quarn"})"),
      std::string::npos)
      << reqs[3].body;
  for (const Received& q : {reqs[0], reqs[1]}) {
    EXPECT_EQ(q.Header("X-Quarn-Api-Key"), kKey);
    EXPECT_FALSE(q.HasHeader("X-Quarn-Session-Id"));
  }
}

}  // namespace
}  // namespace quarn::testing
