// The test support itself: the stub gateway answers the production HTTP
// client as scripted, and the runner gives the binary a sealed environment.
#include <csignal>
#include <cstdlib>
#include <string>

#include "base/http.h"
#include "gtest/gtest.h"
#include "tests/support/runner.h"
#include "tests/support/stub_gateway.h"

namespace quarn::testing {
namespace {

using namespace std::chrono_literals;

// Sends one request through the production client, with a 5 s timeout and an empty body unless
// given.
http::Response Call(const std::string& method, const std::string& url,
                    std::chrono::milliseconds timeout = 5s, std::string body = "") {
  http::Request req;
  req.method = method;
  req.url = url;
  req.timeout = timeout;
  req.body = std::move(body);
  return http::Send(req);
}

class SupportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxy variables and REQUEST_METHOD are cleared so the client connects straight to 127.0.0.1.
    // TearDown restores only those that were set; one that was absent stays unset.
    for (const char* n : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      if (const char* v = getenv(n)) saved_.emplace_back(n, v);
      unsetenv(n);
    }
  }
  void TearDown() override {
    for (const auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(SupportTest, StubAnswersAsScriptedAndLogsRequests) {
  StubGateway stub;
  stub.On("GET", "/v1/charters",
          {Answer{503, "{\"error\":\"busy\"}"}, Answer{200, "{\"charters\":[]}"}});
  stub.OnPrefix("GET", "/v1/escalations/", [](const Received& r) {
    // substr(16) removes "/v1/escalations/", which is 16 characters, so /v1/escalations/abc-123
    // answers with id abc-123.
    return Answer{200, "{\"id\":\"" + r.path.substr(16) + "\"}"};
  });

  http::Request req;
  req.url = stub.Url() + "/v1/charters?x=1&y=%41";
  // An empty value checks that the stub keeps headers that have no value.
  req.SetHeader("X-Quarn-Api-Key", "");
  req.SetHeader("X-Quarn-Agent-Id", "agent-1");
  // "%41" and "+" must reach the stub undecoded.
  req.SetHeader("X-Quarn-Session-Id", "s%41+1");
  http::Response first = http::Send(req);
  ASSERT_TRUE(first.ok()) << first.error;
  EXPECT_EQ(first.status, 503);
  EXPECT_EQ(first.body, "{\"error\":\"busy\"}");
  for (int i = 0; i < 2; ++i) {  // the last answer repeats
    http::Response r = http::Send(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"charters\":[]}");
  }
  EXPECT_EQ(Call("GET", stub.Url() + "/v1/escalations/abc-123").body, "{\"id\":\"abc-123\"}");
  EXPECT_EQ(Call("GET", stub.Url() + "/v1/unknown").status, 404);
  // The route key includes the method, so a POST to a path scripted only for GET gets 404.
  EXPECT_EQ(Call("POST", stub.Url() + "/v1/charters", 5s, "{\"a\":1}").status, 404);

  auto charters = stub.Requests("GET", "/v1/charters");
  // Three GETs reached the route: the first got 503 and the next two got 200.
  ASSERT_EQ(charters.size(), 3u);
  EXPECT_EQ(charters[0].query, "x=1&y=%41");
  EXPECT_TRUE(charters[0].HasHeader("x-quarn-api-key"));
  EXPECT_EQ(charters[0].Header("X-QUARN-API-KEY"), "");
  EXPECT_EQ(charters[0].Header("X-Quarn-Agent-Id"), "agent-1");
  EXPECT_EQ(charters[0].Header("X-Quarn-Session-Id"), "s%41+1");  // as sent
  auto posts = stub.Requests("POST", "/v1/charters");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, "{\"a\":1}");
  // Six in all: three charter GETs, the escalation, the unknown path and the POST.
  EXPECT_EQ(stub.Requests().size(), 6u);
  stub.ClearRequests();
  EXPECT_TRUE(stub.Requests().empty());
}

TEST_F(SupportTest, StubDropsAndDelays) {
  StubGateway stub;
  Answer drop, slow{200, "late"};
  drop.drop = true;
  slow.delay = 2s;
  stub.On("POST", "/drop", drop);
  stub.On("GET", "/slow", slow);
  EXPECT_EQ(Call("POST", stub.Url() + "/drop").failure, http::Failure::kSend);
  auto start = std::chrono::steady_clock::now();
  // The client gives up after 200 ms against a 2 s delay; the 1500 ms bound shows it did not wait
  // for the answer.
  EXPECT_EQ(Call("GET", stub.Url() + "/slow", 200ms).failure, http::Failure::kSend);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  // Both requests are logged, because the stub logs before it drops or delays.
  EXPECT_EQ(stub.Requests().size(), 2u);
}  // the stub stops without waiting out the delay

TEST(RunnerTest, ChildGetsOnlyTheGivenEnvironment) {
  // Set in the parent so the test can check that it does not reach the child.
  setenv("QUARN_SUPPORT_LEAK", "1", 1);
  HookRunner runner;
  runner.env["QUARN_API_KEY"] = "k";
  RunResult r = runner.RunProgram("/usr/bin/env", {});
  unsetenv("QUARN_SUPPORT_LEAK");
  EXPECT_EQ(r.exitCode, 0);
  // The child's environment must hold exactly these variables, in this order.
  EXPECT_EQ(r.out, "HOME=" + runner.home() + "\nLANG=C.UTF-8\nPATH=" + runner.bindir() +
                       "\nQUARN_API_KEY=k\nTMPDIR=" + runner.tmpdir() + "\n");
}

TEST(RunnerTest, FeedsStdinCapturesOutputAndKillsOnTimeOut) {
  HookRunner runner;
  // 1 << 20 is 1 MiB.
  std::string big(1 << 20, 'x');  // larger than a pipe buffer both ways
  RunResult cat = runner.RunProgram("/bin/cat", {}, big);
  EXPECT_EQ(cat.exitCode, 0);
  EXPECT_EQ(cat.out, big);

  runner.LinkTool("cat");
  runner.LinkTool("sed");
  // The sed prints the SigIgn hex mask without the one character after the colon.
  RunResult sh = runner.RunProgram(
      "/bin/sh",
      {"-c", "cat; echo one >&2; echo two >&2; sed -n 's/^SigIgn:.//p' /proc/self/status; exit 3"});
  EXPECT_EQ(sh.exitCode, 3);
  EXPECT_EQ(sh.ErrLines(), (std::vector<std::string>{"one", "two"}));
  // stdin was at end of file, so cat printed nothing; SIGPIPE is not inherited as ignored.
  unsigned long long ignored = std::strtoull(sh.out.c_str(), nullptr, 16);
  // Signal n is bit n - 1 of the mask.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << sh.out;

  // sleep 10 against a 200 ms limit must be killed and reported with exit code -1.
  RunResult slow = runner.RunProgram("/bin/sleep", {"10"}, std::nullopt, 200ms);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.exitCode, -1);
}

TEST(RunnerTest, FakeClaudeAndHomeFiles) {
  HookRunner runner;
  runner.FakeClaude("2.1.104 (Claude Code) 'quoted'");
  RunResult r = runner.RunProgram("/bin/sh", {"-c", "claude --version"});
  EXPECT_EQ(r.out, "2.1.104 (Claude Code) 'quoted'\n");

  runner.WriteHomeFile(".quarn/key", "secret\n");
  EXPECT_TRUE(runner.HomeFileExists(".quarn/key"));
  EXPECT_FALSE(runner.HomeFileExists(".quarn/other"));
  EXPECT_EQ(runner.ReadHomeFile(".quarn/key"), "secret\n");
}

// Whatever the machine has installed, the child finds only the tools the test
// put into the runner's folder.
TEST(RunnerTest, PathHoldsOnlyTheRunnersTools) {
  HookRunner runner;
  const std::vector<std::string> look = {
      "-c", "for t in cat claude; do command -v $t || echo no-$t; done"};
  EXPECT_EQ(runner.RunProgram("/bin/sh", look).out, "no-cat\nno-claude\n");
  runner.LinkTool("cat");
  // claude is linked to /bin/echo, so "claude hi" prints hi.
  runner.LinkTool("claude", "/bin/echo");
  EXPECT_EQ(runner.RunProgram("/bin/sh", look).out,
            runner.bindir() + "/cat\n" + runner.bindir() + "/claude\n");
  EXPECT_EQ(runner.RunProgram("/bin/sh", {"-c", "claude hi | cat"}).out, "hi\n");
}

TEST(RunnerTest, RunsTheBuiltBinary) {
  HookRunner runner;
  RunResult r = runner.Run({"--version"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_EQ(r.ErrLines().size(), 1u);
  // rfind at position 0 returning 0 means the line begins with "quarn-hook ".
  EXPECT_EQ(r.ErrLines()[0].rfind("quarn-hook ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace quarn::testing
