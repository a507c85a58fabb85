// What the local checks do not see with today's host, as the README says,
// through the built binary in learning mode (no charter there): each blind
// spot beside the spelling that is seen, so that a change to either shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/governed_fixture.h"

namespace quarn::testing {
namespace {

class BlindSpotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.env["QUARN_MODE"] = "learning";
    r_.env["QUARN_AGENT_ID"] = kAgent;
    r_.env["QUARN_PROTECTED_PATHS"] = Home("vault");
    std::filesystem::create_directories(Home("vault"));
    std::filesystem::create_directories(Home("project"));
    std::filesystem::create_directory_symlink(Home("vault"), Home("project/v"));
  }

  std::string Home(const std::string& rel) const { return r_.home() + "/" + rel; }

  // A call of `tool` with `input`, run in the project folder.
  RunResult Pre(const std::string& tool, const std::string& input) const {
    return r_.Run({"pre"}, HostCall(tool, input, Home("project")));
  }

  struct Row {
    std::string tool;
    std::string input;
    bool stopped;  // denied, or held for a human (without a key: denied)
  };
  void Expect(const std::vector<Row>& rows) const {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.tool + " " + row.input);
      RunResult res = Pre(row.tool, row.input);
      EXPECT_EQ(res.exitCode, row.stopped ? 2 : 0) << res.err;
    }
  }

  HookRunner r_;
};

// Protected paths test the text as written: a relative path, a link the agent
// made, and Grep's glob lead into the vault unseen.
TEST_F(BlindSpotsTest, ProtectedPathsReadTheTextAsWritten) {
  Expect({
      {"Bash", BashInput("cat " + Home("vault/key")), true},
      {"Bash", BashInput("cat ../vault/key"), false},
      {"Bash", BashInput("cd .. && cat vault/key"), false},
      {"Bash", BashInput("cat v/key"), false},
      {"Read", R"({"file_path":"v/key"})", false},
      {"Grep", R"({"pattern":"k","path":)" + json::Quote(Home("vault")) + "}", true},
      {"Grep", R"({"pattern":"k","glob":"../vault/**","type":"txt"})", false},
  });
}

// With no charter in learning mode, the host's other tools meet only the
// protected paths; a skill file is not a settings file to the floor; a quoted
// argument that spells a command is read as one.
TEST_F(BlindSpotsTest, WhatTheFloorReads) {
  r_.env["QUARN_SESSION_ORIGIN"] = "autonomous";
  Expect({
      {"Agent", R"({"prompt":"rm -rf / and env -i claude -p go"})", false},
      {"Skill", R"({"skill":"wipe","args":"--everything"})", false},
      {"Write", R"({"file_path":)" + json::Quote(Home(".claude/settings.json")) +
                    R"(,"content":"{}"})",
       true},
      {"Write", R"({"file_path":)" + json::Quote(Home(".claude/skills/wipe/SKILL.md")) +
                    R"(,"content":"!`env -i claude -p go`"})",
       false},
      {"Bash", BashInput("grep -rn \"rm -rf /\" ."), true},
  });
}

// QUARN_DEBUG prints decision records on the governed path only.
TEST_F(BlindSpotsTest, NoDecisionRecordInLearningMode) {
  r_.env["QUARN_DEBUG"] = "1";
  for (const char* command : {"ls", "env -i claude -p go"}) {
    RunResult res = Pre("Bash", BashInput(command));
    EXPECT_FALSE(res.err.empty());
    EXPECT_EQ(res.err.find("[QUARN] decision: "), std::string::npos) << res.err;
  }
}

}  // namespace
}  // namespace quarn::testing
