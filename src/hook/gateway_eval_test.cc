/*
 * A table test of EvaluateRequestBody. Each case builds a PreInput from its tool name, raw tool
 * input and session id, and compares the exact body produced.
 */
#include "hook/gateway_eval.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::hook {
namespace {

TEST(EvaluateRequestBodyTest, Table) {
  struct Case {
    PreInput in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"Bash", R"({ "command" : "ls  -la",
  "timeout": 5 })",
        "s-1"},
       R"({"session_id":"s-1","tool_input":{"command":"ls  -la","timeout":5},"tool_name":"Bash"})"},
      {{"Read", "", ""}, R"({"session_id":"","tool_input":null,"tool_name":"Read"})"},
      {{"Read", "null", ""}, R"({"session_id":"","tool_input":null,"tool_name":"Read"})"},
      {{"Bash", R"({"command":"a<b && c>d"})", ""},
       R"({"session_id":"","tool_input":{"command":"a\u003cb \u0026\u0026 c\u003ed"},"tool_name":"Bash"})"},
      // Existing escapes and non-ASCII text pass through; U+2028 is escaped.
      {{"Write", "{\"content\":\"\\u00e9 \\/ \xC3\xA9 \xE2\x80\xA8\"}", ""},
       "{\"session_id\":\"\",\"tool_input\":{\"content\":\"\\u00e9 \\/ \xC3\xA9 \\u2028\"},"
       "\"tool_name\":\"Write\"}"},
      // Names and session ids are escaped as JSON strings.
      {{"T<\"\n", "[1, 2]", "s\t\x01"},
       R"({"session_id":"s\t\u0001","tool_input":[1,2],"tool_name":"T\u003c\"\n"})"},
      {{"Bash", "\"x\xFF\"", "\xFF"},
       "{\"session_id\":\"\\ufffd\",\"tool_input\":\"x\xFF\",\"tool_name\":\"Bash\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The whole body is compared as a string, so key order and escaping must match exactly.
    EXPECT_EQ(EvaluateRequestBody(c.in), c.want);
  }
}

}  // namespace
}  // namespace quarn::hook
