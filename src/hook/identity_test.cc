/*
 * Table tests for agent identity resolution, the generic-identity check, mode normalisation and
 * the strict identity deny. Each test that touches the environment first builds an IdentityEnv, so
 * all seven identity variables start unset and are restored when the test ends. The deny tests
 * capture standard output and standard error to compare the exact JSON deny line and stderr
 * message.
 */
#include "hook/identity.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "base/env.h"
#include "tests/support/scoped_env.h"

namespace quarn::hook {
namespace {

// The list must name the same variables AgentID reads; one left out could leak a value in from the
// test runner's environment and change which value wins.
const char* const kIdentityVars[] = {
    "QUARN_AGENT_ID",   "QUARN_AGENT_NAME", "OPENCLAW_AGENT_NAME", "HERMES_AGENT_NAME",
    "OPENCLAW_TRIGGER", "QUARN_ADAPTER_ID", "QUARN_ADAPTER",
};

// Clears the identity variables for one test and restores them afterwards.
class IdentityEnv {
 public:
  // Unsetting through the saver records each prior value, so destroying saved_ puts them back.
  IdentityEnv() {
    for (const char* name : kIdentityVars) saved_.Unset(name);
  }

 private:
  quarn::testing::EnvSaver saved_;
};

TEST(AgentIDTest, FirstNonBlankVariableWins) {
  const struct {
    std::map<std::string, std::string> vars;
    const char* want;
  } cases[] = {
      {{}, "unknown-agent"},
      {{{"QUARN_AGENT_ID", "  "}, {"QUARN_AGENT_NAME", " builder-7 "}}, "builder-7"},
      {{{"OPENCLAW_TRIGGER", "nightly"}}, "nightly"},
      {{{"QUARN_ADAPTER", "a"}, {"QUARN_ADAPTER_ID", "b"}}, "b"},
      {{{"QUARN_ADAPTER", "a"}, {"OPENCLAW_TRIGGER", "t"}, {"HERMES_AGENT_NAME", "h"}}, "h"},
      {{{"HERMES_AGENT_NAME", "h"}, {"OPENCLAW_AGENT_NAME", "o"}}, "o"},
      {{{"QUARN_AGENT_ID", "id"}, {"QUARN_AGENT_NAME", "name"}}, "id"},
      {{{"QUARN_AGENT_ID", "\t\n"}, {"QUARN_ADAPTER", "\xC2\xA0x y\xC2\xA0"}}, "x y"},
  };
  // The scope is built inside the loop, so each case starts with no identity variables. Cases that
  // pair a lower-priority variable with a higher one pin the order: QUARN_ADAPTER "a" with
  // QUARN_ADAPTER_ID "b" gives "b". The last case expects trimming to strip the bytes around "x y"
  // but keep its inner space.
  for (const auto& c : cases) {
    IdentityEnv scope;
    for (const auto& [name, value] : c.vars) env::Set(name.c_str(), value);
    EXPECT_EQ(AgentID(), c.want);
  }
}

// AgentID must not cache: the second call sees a variable set after the first call returned
// "unknown-agent".
TEST(AgentIDTest, ReadAfreshOnEveryCall) {
  IdentityEnv scope;
  EXPECT_EQ(AgentID(), "unknown-agent");
  env::Set("QUARN_AGENT_ID", "later");
  EXPECT_EQ(AgentID(), "later");
}

TEST(GenericAgentIDTest, Table) {
  const struct {
    const char* id;
    bool generic;
  } cases[] = {
      {"cc-claude", true},     {"claude-code", true},   {"openclaw", true},
      {"rivet", true},         {"hermes", true},        {"codex", true},
      {"gemini", true},        {"unknown-agent", true}, {"Claude-Code ", true},
      {"  CODEX\n", true},     {"Unknown-Agent", true}, {"claude", false},
      {"claude-code-2", false}, {"", false},           {"builder-7", false},
      {"claude code", false},
      // Unicode simple lower-casing: capital I with dot above lowers to i.
      {"R\xC4\xB0VET", true},
  };
  // SCOPED_TRACE names the failing id. "claude" and "claude-code-2" staying false shows that the
  // whole string must match, not a prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(IsForbiddenGenericAgentID(c.id), c.generic);
  }
}

TEST(NormalizeQuarnModeTest, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"learning", "learning"}, {"  Learning \n", "learning"}, {"LEARNING", "learning"},
      {"Enforce", "enforce"},   {"shadow", "shadow"},          {" SHADOW", "shadow"},
      {"learn", ""},            {"strict", ""},                {"", ""},
      {"enforce mode", ""},     {"learning.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeQuarnMode(c.in), c.want);
  }
}

TEST(DenyIfUnattributedAgentTest, AttributedAgentPasses) {
  IdentityEnv scope;
  env::Set("QUARN_AGENT_ID", "builder-7");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto [code, denied] = DenyIfUnattributedAgent();
  // An attributed agent writes nothing to either stream and returns {0, false}.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(denied);
}

// Claims the process verdict; no other test here needs it.
TEST(DenyIfUnattributedAgentTest, GenericAgentIsDenied) {
  IdentityEnv scope;
  // Mixed case and spaces still count as generic. The messages show "Claude-Code" because AgentID
  // trims the value but does not lower it.
  env::Set("QUARN_AGENT_ID", " Claude-Code ");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto [code, denied] = DenyIfUnattributedAgent();
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 2);
  EXPECT_TRUE(denied);
  // The quotes that text::Quote adds appear escaped inside the JSON reason string.
  EXPECT_EQ(out,
            "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\","
            "\"permissionDecisionReason\":\"QUARN: invalid agent identity. Generic/unknown agent identity "
            "\\\"Claude-Code\\\" is not allowed under enforcement; set QUARN_AGENT_ID to this agent "
            "instance name.\"}}\n");
  EXPECT_EQ(err, "[QUARN] quarn-hook enforce invalid identity (fail-closed): Claude-Code\n");
}

}  // namespace
}  // namespace quarn::hook
