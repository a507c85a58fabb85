#include "hook/pre.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/env.h"
#include "tests/support/scoped_env.h"

namespace quarn::hook {
namespace {

int g_gate_calls = 0;
int g_learning_calls = 0;
bool g_gate_configured = false;

bool GateConfigured() { return g_gate_configured; }
int ConformancePre() {
  ++g_gate_calls;
  return 2;
}
int LearningPre() {
  ++g_learning_calls;
  return 0;
}

class RunPreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_.Save("QUARN_MODE");
    saved_.Unset("QUARN_API_KEY");
    g_gate_calls = g_learning_calls = 0;
    g_gate_configured = false;
    setPrePostures({GateConfigured, ConformancePre, LearningPre});
  }
  void TearDown() override {
    saved_.Restore();
    setPrePostures({});
  }
  quarn::testing::EnvSaver saved_;
};

TEST_F(RunPreTest, RoutesByGateThenMode) {
  const struct {
    bool gate;
    std::optional<std::string> mode;
    int want_code, want_gate, want_learning;
  } cases[] = {
      {true, "learning", 2, 1, 0},       // a configured gate wins over learning mode
      {true, std::nullopt, 2, 1, 0},
      {false, "  Learning \t", 0, 0, 1},  // trimmed and lower-cased
      {false, "LEARNING", 0, 0, 1},
      {false, "learn", 0, 0, 0},          // no key: allowed, nothing else runs
      {false, "enforce", 0, 0, 0},
      {false, std::nullopt, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("<unset>"));
    g_gate_calls = g_learning_calls = 0;
    g_gate_configured = c.gate;
    saved_.Put("QUARN_MODE", c.mode);
    EXPECT_EQ(runPre(), c.want_code);
    EXPECT_EQ(g_gate_calls, c.want_gate);
    EXPECT_EQ(g_learning_calls, c.want_learning);
  }
}

TEST_F(RunPreTest, LearningModeWithoutItsLayerProceeds) {
  setPrePostures({});
  env::Set("QUARN_MODE", "learning");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = runPre();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace quarn::hook
