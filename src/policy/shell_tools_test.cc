#include "policy/shell_tools.h"

#include <gtest/gtest.h>

namespace quarn::policy {
namespace {

TEST(ShellToolsTest, IsShellToolCall) {
  struct Case {
    const char* tool;
    const char* input;
    bool shell;
  };
  const Case cases[] = {
      // Bash and exec whatever their input.
      {"Bash", R"({"command":"ls"})", true},
      {"Bash", "not json", true},
      {"exec", R"({"cmd":"ls"})", true},
      // Monitor as the host sends it: a command, or a socket to watch instead.
      {"Monitor", R"({"description":"tail","timeout_ms":5000,"command":"tail -f app.log"})", true},
      {"Monitor", R"({"command":" "})", true},
      {"Monitor", R"({"description":"feed","timeout_ms":5000,"ws":{"url":"ws://h/"}})", false},
      {"Monitor", R"({"command":""})", false},
      {"Monitor", R"({"command":["ls"]})", false},
      {"Monitor", R"({"cmd":"ls"})", false},
      {"Monitor", R"({"Command":"ls"})", false},               // member names compare exactly
      {"Monitor", R"({"command":"ls","command":""})", false},  // the last duplicate counts
      {"Monitor", R"(["command","ls"])", false},
      {"Monitor", R"({"command":"ls"} x)", false},
      {"Monitor", "", false},
      // Tool names compare exactly.
      {"bash", R"({"command":"ls"})", false},
      {"Exec", R"({"command":"ls"})", false},
      {"monitor", R"({"command":"ls"})", false},
      {"Task", R"({"command":"ls"})", false},
      {"", R"({"command":"ls"})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsShellToolCall(c.tool, c.input), c.shell) << c.tool << " " << c.input;
  }
}

}  // namespace
}  // namespace quarn::policy
