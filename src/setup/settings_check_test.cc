/*
 * Runs CheckHostLoadsGuardHooks over two tables of JSON texts. The first holds documents that must
 * pass: what install writes, foreign hooks, and broken content outside the guard events. The
 * second holds refusals, each paired with its exact message. Check parses each text first and
 * reduces the outcome to one string, so every case is a single comparison.
 */
#include "setup/settings_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::setup {
namespace {

// Returns the empty string on success or the error message otherwise. A text that does not parse
// fails the test and returns "unparsed", which matches no expected value in either table.
std::string Check(const std::string& text) {
  Result<json::Value> doc = json::ParseWhole(text);
  EXPECT_TRUE(doc.ok()) << text;
  if (!doc.ok()) return "unparsed";
  Status st = CheckHostLoadsGuardHooks(*doc);
  return st.ok() ? "" : st.message();
}

// The pre-hook group in the form install writes it, reused inside larger documents.
const std::string kOurs =
    R"({"matcher":"","hooks":[{"type":"command","command":"quarn-hook pre","timeout":120}]})";

// Documents the host loads: what install writes, foreign hooks of every
// kind, and broken content where the host only skips it.
TEST(CheckHostLoadsGuardHooksTest, AcceptsWhatTheHostLoads) {
  // Each document must produce no error. PostToolUse and Stop hold garbage here yet pass, since
  // only the two guard events are checked.
  for (
      const std::string& doc : std::vector<std::string>{
          std::string("{}"),
          R"({"hooks":[1]})",  // not an object: the host ignores the member
          R"({"hooks":null})", R"({"hooks":{}})", R"({"hooks":{"PreToolUse":[]}})",
          R"({"hooks":{"PreToolUse":[)" + kOurs + "]}}",
          R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":""}]}]}})",
          R"({"hooks":{"PreToolUse":[{"matcher":"Bash","x":1,"hooks":[]}]}})",
          R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"a","timeout":0.5}]}]}})",
          R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"prompt","prompt":"p"},{"type":"http"}]}]}})",
          R"({"hooks":{"PreToolUse":[)" + kOurs + R"(],"PostToolUse":["x",{"hooks":5}],"Stop":5}})",
          R"({"hooks":{"PreToolUse":"x","PreToolUse":[]}})",  // the last duplicate counts
      }) {
    EXPECT_EQ(Check(doc), "") << doc;
  }
}

// Each case fixes the whole message, path included, so a change to either the wording or the path
// format fails here. The last case shows PermissionRequest is checked even after a valid
// PreToolUse.
TEST(CheckHostLoadsGuardHooksTest, RefusesWhatMakesTheHostDropTheFile) {
  const struct {
    std::string doc;
    std::string want;
  } cases[] = {
      {R"({"hooks":{"PreToolUse":{}}})",
       "hooks.PreToolUse: expected an array of hook groups, got object"},
      {R"({"hooks":{"PreToolUse":[)" + kOurs + R"(,"x"]}})",
       "hooks.PreToolUse.1: expected a hook group object, got string"},
      {R"({"hooks":{"PreToolUse":[{"matcher":null,"hooks":[]}]}})",
       "hooks.PreToolUse.0.matcher: expected a string, got null"},
      {R"({"hooks":{"PreToolUse":[{"matcher":""}]}})",
       "hooks.PreToolUse.0.hooks: expected an array of hook entries, got nothing"},
      {R"({"hooks":{"PreToolUse":[{"hooks":{}}]}})",
       "hooks.PreToolUse.0.hooks: expected an array of hook entries, got object"},
      {R"({"hooks":{"PreToolUse":[{"hooks":[5]}]}})",
       "hooks.PreToolUse.0.hooks.0: expected a hook entry object, got number"},
      {R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"x"}]}]}})",
       "hooks.PreToolUse.0.hooks.0.type: expected one of command, prompt, agent, http, mcp_tool"},
      {R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"Command","command":"x"}]}]}})",
       "hooks.PreToolUse.0.hooks.0.type: expected one of command, prompt, agent, http, mcp_tool"},
      {R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command"}]}]}})",
       "hooks.PreToolUse.0.hooks.0.command: expected a string, got nothing"},
      {R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"prompt","prompt":1}]}]}})",
       "hooks.PreToolUse.0.hooks.0.prompt: expected a string, got number"},
      {R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"a","timeout":"9"}]}]}})",
       "hooks.PreToolUse.0.hooks.0.timeout: expected a number above 0, got string"},
      {R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"a","timeout":0}]}]}})",
       "hooks.PreToolUse.0.hooks.0.timeout: expected a number above 0, got number"},
      {R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"agent","timeout":-1}]}]}})",
       "hooks.PreToolUse.0.hooks.0.timeout: expected a number above 0, got number"},
      {R"({"hooks":{"PreToolUse":[)" + kOurs + R"(],"PermissionRequest":["x"]}})",
       "hooks.PermissionRequest.0: expected a hook group object, got string"},
  };
  // Messages name only the JSON type found. Timeouts of 0 and -1 therefore both read "got number",
  // and a missing member reads "got nothing".
  for (const auto& c : cases) EXPECT_EQ(Check(c.doc), c.want) << c.doc;
}

}  // namespace
}  // namespace quarn::setup
