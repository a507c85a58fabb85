// The governed path while a conformance gate is registered: every point that
// would fail open goes to the gate instead.
#include "hook/gate_hooks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hook/banner.h"
#include "hook/charter.h"
#include "hook/ladder.h"
#include "hook/org_info.h"
#include "hook/tenant.h"
#include "tests/support/charter_signer.h"
#include "tests/support/charter_testenv.h"
#include "tests/support/stub_gateway.h"

namespace quarn::hook {
namespace {

using quarn::testing::Answer;
using quarn::testing::CharterList;
using quarn::testing::StateEnv;
using quarn::testing::StubGateway;

const char kCall[] = R"({"session_id":"s-1","tool_name":"Bash","tool_input":{"command":"make"}})";

// Records what the ladder asks of the gate; nothing is written.
struct FakeGate {
  bool active = true;
  std::vector<std::string> calls;
  int noCharterResult = 7;
  int outageResult = 5;
  std::optional<int> gatewayOKResult;  // the gate's own decision, when it could not record

  void Register() {
    GateHooks h;
    h.active = [this] { return active; };
    h.stateName = [] { return std::string("enforcing"); };
    h.deny = [this](std::string_view reason) { calls.push_back("deny: " + std::string(reason)); };
    h.noCharter = [this](const PreInput& req, const std::string& key, const std::string& base) {
      calls.push_back("noCharter: " + req.toolName + " " + key);
      return noCharterResult;
    };
    h.localDeny = [this](const PreInput& req, std::string_view reason) {
      calls.push_back("localDeny: " + req.toolName + " " + std::string(reason));
      return 2;
    };
    h.outage = [this](const PreInput& req) {
      calls.push_back("outage: " + req.toolName);
      return outageResult;
    };
    h.gatewayOK = [this](const PreInput& req) {
      calls.push_back("gatewayOK: " + req.toolName);
      return gatewayOKResult;
    };
    SetGateHooks(std::move(h));
  }
};

class GateHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("PATH", env_.tmpdir());  // no claude: the version check is skipped
    env_.Set("QUARN_API_KEY", "key-g");
    env_.Set("QUARN_AGENT_ID", "agent-g");
    env_.Set("QUARN_GATEWAY_URL", gw_.Url());
    ActiveCompiledRules().clear();
    SetQuarnAccountScope("");
    gate_.Register();
    // Today's banner is already shown: only the decision's requests remain.
    StateEnv::Write(BannerMarkerPath(), "1", 0644);
  }
  void TearDown() override {
    SetGateHooks(GateHooks{});
    ActiveCompiledRules().clear();
  }
  // An advisory plan: only the gate makes the ladder enforce.
  void Serve(const std::string& mode, bool charter) {
    gw_.On("GET", "/v1/orgs/me",
           Answer{200, R"({"org_id":"org-1","tier":"free","evaluation_mode":")" + mode + R"("})"});
    gw_.On("GET", "/v1/charters",
           charter
               ? Answer{200, CharterList(
                                 {R"({"org_id":"org-1","charter_id":"c","version":1,)"
                                  R"("status":"active","rules":[],"default_verdict":"approve"})"})}
               : Answer{500, ""});
  }

  StateEnv env_;
  StubGateway gw_;
  FakeGate gate_;
};

TEST_F(GateHooksTest, FailOpenPointsGoToTheGate) {
  EXPECT_TRUE(GateActive());
  EXPECT_EQ(GateStateName(), "enforcing");

  env_.Set("QUARN_API_KEY", "");
  EXPECT_EQ(RunGovernedPreWith(kCall), 2);
  env_.Set("QUARN_API_KEY", "key-g");
  EXPECT_EQ(RunGovernedPreWith("{not json"), 2);
  EXPECT_EQ(gate_.calls, (std::vector<std::string>{
                             "deny: no QUARN identity (API key) present in enforcing state",
                             "deny: tool call unparseable"}));
  EXPECT_TRUE(gw_.Requests().empty());

  // No charter under local evaluation: the gate's answer is the result.
  gate_.calls.clear();
  Serve("local", false);
  EXPECT_EQ(RunGovernedPreWith(kCall), 7);
  EXPECT_EQ(gate_.calls, (std::vector<std::string>{"noCharter: Bash key-g"}));
}

TEST_F(GateHooksTest, GatewayFailuresGoToTheGate) {
  Serve("gateway", true);
  struct Case {
    Answer answer;
    std::optional<int> gateDecides;  // what the gate answers when it cannot record the answer
    int exitCode;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {Answer{404, ""}, std::nullopt, 2, {"gatewayOK: Bash", "deny: governance error (HTTP 404)"}},
      {Answer{200, "<html>"},
       std::nullopt,
       2,
       {"gatewayOK: Bash", "deny: governance response unparseable"}},
      {Answer{503, ""}, std::nullopt, 5, {"outage: Bash"}},
      {Answer{.drop = true}, std::nullopt, 5, {"outage: Bash"}},
      {Answer{200, R"({"verdict":"approved"})"}, std::nullopt, 0, {"gatewayOK: Bash"}},
      // A gate that failed closed decides instead of the gateway's answer.
      {Answer{200, R"({"verdict":"approved"})"}, 3, 3, {"gatewayOK: Bash"}},
      {Answer{404, ""}, 3, 3, {"gatewayOK: Bash"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.status);
    gw_.On("POST", "/v1/tool/evaluate", c.answer);
    gate_.calls.clear();
    gate_.gatewayOKResult = c.gateDecides;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(RunGovernedPreWith(kCall), c.exitCode);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.gateDecides) {
      EXPECT_EQ(err.find("QUARN \xE2\x9C\x93"), std::string::npos) << err;
    }
    EXPECT_EQ(gate_.calls, c.calls);
  }
}

TEST_F(GateHooksTest, UnbuildableRequestIsALocalFault) {
  // The organisation from its cache; no charter can be fetched from such a base.
  SetCachedTier("free", "gateway", "org-1");
  env_.Set("QUARN_GATEWAY_URL", gw_.Url() + "/\x7f");
  EXPECT_EQ(RunGovernedPreWith(kCall), 2);
  EXPECT_EQ(gate_.calls, (std::vector<std::string>{
                             "localDeny: Bash cannot construct governance request \xE2\x80\x94 "
                             "check QUARN_GATEWAY_URL"}));
  EXPECT_TRUE(gw_.Requests().empty());
}

TEST_F(GateHooksTest, InactiveGateIsNeverAsked) {
  gate_.active = false;
  EXPECT_FALSE(GateActive());
  EXPECT_EQ(GateStateName(), "");
  env_.Set("QUARN_API_KEY", "");
  EXPECT_EQ(RunGovernedPreWith(kCall), 0);
  env_.Set("QUARN_API_KEY", "key-g");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(RunGovernedPreWith("{not json"), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "QUARN governance unavailable \xE2\x80\x94 tool call proceeding\n");
  EXPECT_EQ(GateNoCharter(PreInput{}, "k", "u"), 0);
  EXPECT_EQ(GateOutage(PreInput{}), 0);
  EXPECT_EQ(GateGatewayOK(PreInput{}), std::nullopt);
  EXPECT_TRUE(gate_.calls.empty());

  // Nothing registered at all: the same.
  SetGateHooks(GateHooks{});
  EXPECT_FALSE(GateActive());
}

}  // namespace
}  // namespace quarn::hook
