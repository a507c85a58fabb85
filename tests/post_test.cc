// The post command through the built binary: the outcome report and its
// silence in every failure.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/governed_fixture.h"

namespace quarn::testing {
namespace {

const char kRecord[] = "3f2a9c1e-0b7d-4e8f-9a6b-1c2d3e4f5a6b";
const std::string kOutcomePath = std::string("/v1/audit/actions/") + kRecord + "/outcome";

std::string PostCall(const std::string& responseMember, const std::string& session = "sess-p") {
  return R"({"session_id":")" + session +
         R"(","hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"make"})" +
         responseMember + "}";
}

// The body with its time stamp checked and replaced by "T".
std::string WithoutTime(const std::string& body) {
  static const std::regex kStamp(R"re("executed_at":"(\d{4})-(\d\d)-(\d\d)T\d\d:\d\d:\d\dZ")re");
  std::smatch m;
  if (!std::regex_search(body, m, kStamp)) return body;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  EXPECT_LT(std::abs(std::difftime(timegm(&tm), std::time(nullptr))), 2 * 86400.0) << body;
  return std::regex_replace(body, kStamp, R"("executed_at":"T")");
}

std::string Body(const std::string& detailJSON) {
  return R"({"executed":true,"executed_at":"T","outcome":"success","outcome_detail":)" +
         detailJSON + "}";
}

class PostTest : public GovernedTest {
 protected:
  void SetUp() override {
    GovernedTest::SetUp();
    r_.env["QUARN_RECORD_ID"] = kRecord;
    gw_.On("POST", kOutcomePath, Answer{200, "{}"});
  }
  RunResult Post(const std::string& in) const { return r_.Run({"post", "extra"}, in); }
};

TEST_F(PostTest, ReportsOutcome) {
  RunResult res = Post(PostCall(R"(,"tool_response":{"output":"built <ok>\n","stderr":"w"})"));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "");
  std::vector<Received> reqs = gw_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, kOutcomePath);
  ExpectEvaluateHeaders(reqs[0], "sess-p");
  EXPECT_EQ(WithoutTime(reqs[0].body), Body(R"("built \u003cok\u003e\n")"));
}

TEST_F(PostTest, OutputExcerpt) {
  struct Case {
    std::string member;
    std::string detail;
  };
  const std::string a500(500, 'a');
  const std::vector<Case> cases = {
      {R"(,"tool_response":{"output":")" + a500 + R"("})", "\"" + a500 + "\""},
      {R"(,"tool_response":{"output":")" + a500 + R"(b"})", "\"" + a500 + "...\""},
      {R"(,"tool_response":{"output":")" + std::string(499, 'a') + "\xC3\xA9" + R"("})",
       "\"" + std::string(499, 'a') + "\\ufffd...\""},
      {R"(,"tool_response":{"output":")" + std::string(1 << 20, 'z') + R"("})",
       "\"" + std::string(500, 'z') + "...\""},
      {"", R"("")"},
      {R"(,"tool_response":null)", R"("")"},
      {R"(,"tool_response":{"exit_code":1})", R"("")"},
      {R"(,"tool_response":{"output":null})", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member.substr(0, 60));
    gw_.ClearRequests();
    RunResult res = Post(PostCall(c.member));
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_EQ(res.err, "");
    std::vector<Received> reqs = gw_.Requests("POST", kOutcomePath);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(WithoutTime(reqs[0].body), Body(c.detail));
  }
}

// Nothing is sent for input that does not decode; nothing is ever said.
TEST_F(PostTest, UndecodableInputSendsNothing) {
  for (const std::string& in :
       {PostCall(R"(,"tool_response":"done")"), PostCall(R"(,"tool_response":["done"])"),
        PostCall(R"(,"tool_response":{"output":7})"), std::string(R"({"tool_name":1})"),
        std::string("{"), std::string(""), std::string("[]"), std::string(4 << 20, '{')}) {
    SCOPED_TRACE(in.substr(0, 60));
    RunResult res = Post(in);
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
  }
  EXPECT_TRUE(gw_.Requests().empty());
}

// Without a record id or a key nothing is read or sent.
TEST_F(PostTest, NeedsRecordIDAndKey) {
  for (const char* unset : {"QUARN_RECORD_ID", "QUARN_API_KEY"}) {
    SCOPED_TRACE(unset);
    HookRunner r;
    r.env = r_.env;
    r.env[unset] = "";
    RunResult res = r.Run({"post"}, PostCall(R"(,"tool_response":{"output":"x"})"));
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");

    // Endless standard input: it must not be read.
    std::string cmd =
        "yes '{}' | timeout 20 env -i HOME='" + r.home() + "' PATH='" + r.bindir() +
        "' QUARN_GATEWAY_URL='" + gw_.Url() + "' " +
        (std::string(unset) == "QUARN_API_KEY" ? "QUARN_RECORD_ID=r" : "QUARN_API_KEY=k") + " '" +
        HookRunner::BinaryPath() + "' post >/dev/null 2>&1";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);  // timeout would give 124
  }
  EXPECT_TRUE(gw_.Requests().empty());
}

// Gateway answers and failures change nothing.
TEST_F(PostTest, SilentWhateverTheGatewaySays) {
  for (Answer a : {Answer{404, "nope"}, Answer{500, "{}"}, Answer{.drop = true}}) {
    gw_.On("POST", kOutcomePath, a);
    RunResult res = Post(PostCall(""));
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "");
  }
  EXPECT_EQ(gw_.Requests().size(), 3u);
  r_.env["QUARN_GATEWAY_URL"] = "http://127.0.0.1:1";
  RunResult res = Post(PostCall(""));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.err, "");
}

// The record id names one path segment: "/", "?" and "#" in it are escaped,
// so it cannot reach another endpoint.
TEST_F(PostTest, RecordIDIsOnePathSegment) {
  gw_.OnPrefix("POST", "/", [](const Received&) { return Answer{200, "{}"}; });
  for (const char* id : {"../../v1/tool/evaluate?x=", "a/b?c#d", "r 1"}) {
    SCOPED_TRACE(id);
    r_.env["QUARN_RECORD_ID"] = id;
    gw_.ClearRequests();
    RunResult res = Post(PostCall("", ""));
    EXPECT_EQ(res.exitCode, 0);
    std::vector<Received> reqs = gw_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, "");
    EXPECT_EQ(reqs[0].path.rfind("/v1/audit/actions/", 0), 0u) << reqs[0].path;
    EXPECT_EQ(reqs[0].path.substr(reqs[0].path.size() - 8), "/outcome") << reqs[0].path;
    EXPECT_FALSE(reqs[0].HasHeader("X-Quarn-Session-Id"));
  }
}

}  // namespace
}  // namespace quarn::testing
