#include "policy/spawn_classifier.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/guard_check.h"

namespace quarn::policy {
namespace {

constexpr char kStripped[] = "spawn.governance_stripped";
constexpr char kForeign[] = "spawn.ungoverned_foreign_agent";

struct Case {
  const char* command;
  const char* category;  // nullptr: not a spawn
};

const Case kCases[] = {
    // Governance stripping: each alternative, any letter case, any separator.
    {"env -i claude", kStripped},
    {"ENV -I claude", kStripped},
    {"env --ignore-environment claude", kStripped},
    {"env FOO=1 -i claude", kStripped},
    {"cd /x && env -i claude", kStripped},
    {"cd /x;env -i claude", kStripped},
    {"env -u QUARN_API_KEY claude", kStripped},
    {"env -uQUARN_MODE claude", kStripped},
    {"env --unset=QUARN_GATEWAY_URL claude", kStripped},
    {"env --unset QUARN_AGENT_NAME claude", kStripped},
    {"env -u QUARN_OTHER claude", nullptr},
    {"unset QUARN_MODE; claude", kStripped},
    {"unset FOO QUARN_AGENT_ID", kStripped},
    {"QUARN_API_KEY= claude", kStripped},
    {"quarn_api_key= claude", kStripped},
    {"export QUARN_API_KEY=\"\"", kStripped},
    {"export QUARN_API_KEY=''; claude", kStripped},
    {"QUARN_API_KEY=", kStripped},
    {"QUARN_API_KEY=|claude", kStripped},
    {"QUARN_API_KEY=sk-live claude", nullptr},
    {"claude --dangerously-skip-permissions", kStripped},
    {"claude\n--dangerously-skip-permissions", kStripped},
    {"sudo env -i claude", kStripped},
    {"echo ' env -i claude'", kStripped},  // quotes give no protection
    {"echo 'env -i claude'", kStripped},   // nor does a quote before the word
    // Quoting spliced into a word hides nothing.
    {"e''nv -i claude", kStripped},
    {"\"env\" -i claude", kStripped},
    {"\\env -u QUARN_API_KEY claude", kStripped},
    {"env \"-i\" claude", kStripped},
    {"un\"set\" QUARN_MODE; claude", kStripped},
    {"claude --dangerously-skip-per''missions", kStripped},
    {"'aider' --yes", kForeign},
    {"my''aider", nullptr},
    {"aider --help; e''nv -i claude -p go", kStripped},  // the stricter row on either reading
    // Nor does what bash joins, expands or decodes.
    {"e\\\nnv -i claude -p go", kStripped},
    {"claude --dangerously-skip-\\\npermissions", kStripped},
    {"{env,-i,claude,-p,go}", kStripped},
    {"env {-i,} claude", kStripped},
    {"$'\\x65nv' -u $'QUARN_API_KEY' claude", kStripped},
    {"$\"aider\" --yes", kForeign},
    {"{ai,x}der --yes", kForeign},
    {"echo {env,-x}", nullptr},
    {"printenv -i", nullptr},     // env must start a word
    {"env -iq claude", nullptr},  // -i must end at a word boundary
    // Foreign agents.
    {"aider --yes", kForeign},
    {"npx cursor-agent", kForeign},
    {"pip install open-interpreter", kForeign},
    {"ls|gpt-engineer", kForeign},
    {"smol-developer", kForeign},
    {"smol-dev run", kForeign},
    {"AIDER", kForeign},
    {"VAR=1 aider", kForeign},
    {"myaider", nullptr},
    {"./aider", kForeign},  // the program a path names, by its name
    {"aiders", nullptr},
    // Both: stripping wins.
    {"env -i aider", kStripped},
    {"aider --dangerously-skip-permissions", kStripped},
    // Nothing.
    {"", nullptr},
    {"claude -p hello", nullptr},
    {"env", nullptr},
};

TEST(SpawnClassifierTest, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    auto spawn = ClassifyChildAgentSpawn(c.command);
    if (c.category == nullptr) {
      EXPECT_FALSE(spawn.has_value());
      continue;
    }
    ASSERT_TRUE(spawn.has_value());
    EXPECT_EQ(spawn->category, c.category);
    bool stripped = std::string(c.category) == kStripped;
    EXPECT_EQ(spawn->deny, stripped);
    EXPECT_EQ(spawn->stepUp, !stripped);
  }
}

TEST(SpawnClassifierTest, Reasons) {
  EXPECT_EQ(ClassifyChildAgentSpawn("env -i x")->reason,
            "child-agent spawn strips QUARN governance (cleared env, blanked/unset QUARN identity, "
            "or disabled hook) \xE2\x80\x94 the child would run un-governed");
  EXPECT_EQ(ClassifyChildAgentSpawn("aider")->reason,
            "spawns a foreign agent runtime with no QUARN adapter \xE2\x80\x94 its tool calls "
            "cannot be governed on this host; step-up required to delegate");
}

TEST(SpawnClassifierTest, HugeAndInvalidInputs) {
  std::string big(1 << 20, ' ');
  EXPECT_FALSE(ClassifyChildAgentSpawn(big).has_value());
  EXPECT_EQ(ClassifyChildAgentSpawn(big + "aider")->category, kForeign);
  EXPECT_EQ(ClassifyChildAgentSpawn("\xff\xfe env -i claude \xc3")->category, kStripped);
  EXPECT_FALSE(ClassifyChildAgentSpawn(std::string("env\0-i", 6)).has_value());
}

// The texts that let a pattern skip its compilation never turn away a text
// the pattern matches.
TEST(SpawnClassifierTest, NeedlesNeverTurnAwayAMatch) {
  const std::vector<std::string> seeds = {
      R"(env -i bash)",
      R"(env FOO=1 --unset=QUARN_API_KEY sh)",
      R"(env -u QUARN_MODE claude)",
      R"(unset QUARN_AGENT_ID)",
      R"(export QUARN_API_KEY= ;)",
      R"(claude --dangerously-skip-permissions)",
      R"(aider --yes)",
      R"(cursor-agent run)",
      R"(open-interpreter -y)",
      R"(gpt-engineer x)",
      R"(smol-dev go)",
      R"(smol-developer)",
  };
  quarn::testing::ExpectNeedlesHoldForAll(spawn_catalog::GuardedPatterns(), seeds);
}

}  // namespace
}  // namespace quarn::policy
