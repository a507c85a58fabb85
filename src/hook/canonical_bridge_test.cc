/*
 * Tests the canonical bridge, whose store, writer and adapter are built once per process. Every
 * test therefore shares one stub gateway, and the first InitCanonical fixes the key and URL. SetUp
 * fixes TZ, clears QUARN_DEBUG and the recorded requests, and calls InitCanonical, which only
 * takes effect the first time. The tests cover origin writes per session, default session ids from
 * local time, that later InitCanonical calls change nothing, the debug decision record, and that a
 * failed origin write is only reported.
 */
#include "hook/canonical_bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "policy/canonical_events.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/charter_testenv.h"
#include "tests/support/stub_gateway.h"

namespace quarn::hook {
namespace {

using quarn::testing::Answer;
using quarn::testing::Received;
using quarn::testing::StateEnv;
using quarn::testing::StubGateway;

constexpr char kKey[] = "qk-bridge-1";
constexpr char kSessionPath[] = "/v1/sessions/state";

// The bridge is built once per process, so every test shares one gateway.
StubGateway& Gateway() {
  // Allocated and never freed, so the gateway outlives every test and stays at the URL the bridge
  // kept from its first build; it answers origin writes with 204.
  static StubGateway* gw = [] {
    auto* g = new StubGateway();
    g->On("POST", kSessionPath, Answer{204, ""});
    return g;
  }();
  return *gw;
}

using quarn::testing::CaptureStderr;

PreInput Call(const std::string& session, const std::string& tool = "Bash",
              const std::string& input = R"({"command":"ls"})") {
  return PreInput{tool, input, session};
}

class CanonicalBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("TZ", "UTC");
    env_.Unset("QUARN_DEBUG");
    env_.Unset("ENV");
    InitCanonical(kKey, Gateway().Url());
    // Requests left by earlier tests would otherwise be counted by Writes.
    Gateway().ClearRequests();
  }

  std::vector<Received> Writes() const { return Gateway().Requests("POST", kSessionPath); }

  StateEnv env_;
};

TEST(CanonicalBridgeBeforeInit, NoEventNoWriteNoRecord) {
  // The threadsafe style runs the body in a freshly started process, where InitCanonical was never
  // called. "^$" demands that nothing reach standard error even with QUARN_DEBUG at "1".
  // std::_Exit ends the child at once, without exit handlers, and passes the result as its exit
  // code.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A process of its own, in which the bridge was never built.
  EXPECT_EXIT(
      {
        setenv("QUARN_DEBUG", "1", 1);
        bool ok = CanonicalPreHook(Call("s-1")) == nullptr &&
                  !CanonicalPostDecision(nullptr, "deny", std::nullopt, "deny", "root", {"r1"});
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(CanonicalBridgeTest, OriginIsWrittenOncePerSessionInTheProcess) {
  CanonicalEvent e = CanonicalPreHook(Call("s-once"));
  ASSERT_NE(e, nullptr);
  // The second call uses another tool; its command shows only the last path element, "b" of
  // "/a/b".
  CanonicalEvent again = CanonicalPreHook(Call("s-once", "Read", R"({"file_path":"/a/b"})"));
  ASSERT_NE(again, nullptr);

  std::vector<Received> writes = Writes();
  // Two calls in one session make a single origin write.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].Header("X-Quarn-Api-Key"), kKey);
  Result<json::Value> body = json::ParseWhole(writes[0].body);
  ASSERT_TRUE(body.ok()) << writes[0].body;
  EXPECT_EQ(body->FindExact("session_id")->str, "s-once");
  EXPECT_EQ(body->FindExact("captured_at")->str, "2026-03-01T12:00:00Z");

  EXPECT_EQ(e->sessionID, "s-once");
  EXPECT_EQ(e->toolName, "Bash");
  EXPECT_EQ(e->toolInput.command, "Bash: ls");
  // The fixed clock reads 2026-03-01T12:00:00Z, which is 1772366400 seconds after the epoch, so
  // both action ids end in 1772366400000000000.
  EXPECT_EQ(e->actionID, "s-once-Bash-1772366400000000000");
  EXPECT_EQ(again->toolInput.command, "Read: b");
  EXPECT_EQ(again->actionID, "s-once-Read-1772366400000000000");
}

TEST_F(CanonicalBridgeTest, MissingSessionIDGetsDefaultFromLocalTime) {
  env_.clock().Advance(std::chrono::seconds(3723) + std::chrono::nanoseconds(42));  // 13:02:03
  env_.Set("TZ", "Asia/Tokyo");                                                     // UTC+9
  CanonicalEvent e = CanonicalPreHook(Call(""));
  ASSERT_NE(e, nullptr);
  // Nine hours past 13:02:03 UTC gives the local stamp 20260301-220203. The action id uses epoch
  // nanoseconds, 1772366400 plus 3723 seconds plus 42 ns, which TZ does not affect.
  const std::string id = "quarn-hook-20260301-220203";
  EXPECT_EQ(e->sessionID, id);
  EXPECT_EQ(e->actorRoot.id, id);
  EXPECT_EQ(e->actionID, id + "-Bash-1772370123000000042");
  std::vector<Received> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  Result<json::Value> body = json::ParseWhole(writes[0].body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->FindExact("session_id")->str, id);
}

TEST_F(CanonicalBridgeTest, LaterInitKeepsTheFirstKeyAndBase) {
  StubGateway other;
  other.On("POST", kSessionPath, Answer{204, ""});
  // This gateway gets no request, because the bridge still writes to the shared gateway with the
  // first key.
  InitCanonical("qk-other", other.Url());
  ASSERT_NE(CanonicalPreHook(Call("s-second-init")), nullptr);
  EXPECT_TRUE(other.Requests().empty());
  std::vector<Received> writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].Header("X-Quarn-Api-Key"), kKey);
}

TEST_F(CanonicalBridgeTest, DecisionRecord) {
  CanonicalEvent e = CanonicalPreHook(Call("s-decide"));
  ASSERT_NE(e, nullptr);
  struct Case {
    std::string verdict, source;
    std::vector<std::string> ids;
    std::string record;
  };
  const Case cases[] = {
      {"deny",
       "root",
       {"r1"},
       R"({"root_verdict":"deny","leaf_verdict":null,"winning_resolution":"deny",)"
       R"("winning_source":"root","root_matched_rule_ids":["r1"],"leaf_matched_rule_ids":null,)"
       R"("standing_approval_rule_id":null,"standing_approval_applied":false})"},
      {"deny",
       "root",
       {},
       R"({"root_verdict":"deny","leaf_verdict":null,"winning_resolution":"deny",)"
       R"("winning_source":"root","root_matched_rule_ids":null,"leaf_matched_rule_ids":null,)"
       R"("standing_approval_rule_id":null,"standing_approval_applied":false})"},
      {"allow",
       "bundled_minimum_safe_recovery",
       {"ro-<read>&"},
       R"({"root_verdict":"allow","leaf_verdict":null,"winning_resolution":"allow",)"
       R"("winning_source":"bundled_minimum_safe_recovery",)"
       R"("root_matched_rule_ids":["ro-\u003cread\u003e\u0026"],"leaf_matched_rule_ids":null,)"
       R"("standing_approval_rule_id":null,"standing_approval_applied":false})"},
      {"escalate",
       "root",
       {"r-esc"},
       R"({"root_verdict":"escalate","leaf_verdict":null,"winning_resolution":"escalate",)"
       R"("winning_source":"root","root_matched_rule_ids":["r-esc"],"leaf_matched_rule_ids":null,)"
       R"("standing_approval_rule_id":null,"standing_approval_applied":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    std::optional<InternalDecision> d;
    // Set again inside the loop because the inner loop leaves it at a value other than "1".
    env_.Set("QUARN_DEBUG", "1");
    std::string err = CaptureStderr(
        [&] { d = CanonicalPostDecision(e, c.verdict, std::nullopt, c.verdict, c.source, c.ids); });
    EXPECT_EQ(err, "[QUARN] decision: " + c.record + "\n");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(EncodeInternalDecision(*d), c.record);
    EXPECT_EQ(d->rootVerdict, c.verdict);
    EXPECT_FALSE(d->leafVerdict.has_value());

    // Only exactly "1" prints; the record is built all the same.
    for (const char* v : {"true", " 1", "1 ", "01", ""}) {
      env_.Set("QUARN_DEBUG", v);
      EXPECT_EQ(CaptureStderr([&] {
                  d = CanonicalPostDecision(e, c.verdict, std::nullopt, c.verdict, c.source, c.ids);
                }),
                "")
          << v;
      EXPECT_TRUE(d.has_value());
    }
  }

  // Without an event nothing is built or printed.
  env_.Set("QUARN_DEBUG", "1");
  EXPECT_EQ(
      CaptureStderr([&] {
        EXPECT_FALSE(
            CanonicalPostDecision(nullptr, "deny", std::nullopt, "deny", "root", {}).has_value());
      }),
      "");
}

TEST_F(CanonicalBridgeTest, FailedOriginWriteOnlyReports) {
  StubGateway& gw = Gateway();
  // A 503 for the origin write must still yield an event; the 204 answer is put back straight
  // after so later tests see successful writes.
  gw.On("POST", kSessionPath, Answer{503, "{}"});
  std::string err;
  CanonicalEvent e;
  err = CaptureStderr([&] { e = CanonicalPreHook(Call("s-fail")); });
  gw.On("POST", kSessionPath, Answer{204, ""});
  EXPECT_NE(e, nullptr);
  EXPECT_EQ(err, "[QUARN] session state write-through failed: gateway returned 503\n");
  // The state is kept: the next call of the session does not write again.
  EXPECT_EQ(CaptureStderr([&] { e = CanonicalPreHook(Call("s-fail")); }), "");
  EXPECT_EQ(Writes().size(), 1u);
}

}  // namespace
}  // namespace quarn::hook
