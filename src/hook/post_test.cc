/*
 * Tests the post command's pure parts: which hook inputs DecodePostInput accepts and what it
 * extracts, where OutcomeExcerpt cuts, and the exact JSON OutcomeBody writes. The body checks
 * cover escaping and the replacement of a multi-byte character split by the cut.
 */
#include "hook/post.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::hook {
namespace {

TEST(DecodePostInputTest, Accepted) {
  struct Case {
    std::string input;
    std::optional<std::string> output;
    std::string toolInput;
  };
  // Key matching ignores case (TOOL_RESPONSE and Output are found), a null tool_input is kept as
  // the raw text null, and a null output still leaves "" rather than none.
  const std::vector<Case> cases = {
      {R"({"tool_name":"Bash","tool_input":{"command":"ls"},"tool_response":{"output":"a\nb","exit":0},"session_id":"s"})",
       "a\nb", R"({"command":"ls"})"},
      {R"({"tool_name":"Bash"})", std::nullopt, ""},
      {R"({"tool_response":null})", std::nullopt, ""},
      {R"({"tool_response":{}})", "", ""},
      {R"({"tool_response":{"output":null}})", "", ""},
      {R"({"TOOL_RESPONSE":{"Output":"x"},"tool_input":null})", "x", "null"},
      {R"({"tool_response":{"output":"x"},"tool_response":{"stderr":"y"}})", "x", ""},
      {R"({"tool_response":{"output":"x"},"tool_response":null})", std::nullopt, ""},
      {"null", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<PostInput> in = DecodePostInput(c.input);
    ASSERT_TRUE(in.ok()) << in.error().message();
    EXPECT_EQ(in->toolResponse, c.output);
    EXPECT_EQ(in->toolInput, c.toolInput);
  }
}

TEST(DecodePostInputTest, Rejected) {
  // Rejected inputs are empty or truncated text, non-object bodies, a tool_response that is not an
  // object, an output that is not a string, mistyped top-level fields and trailing data.
  for (const char* input :
       {"", "{", "[]", R"("x")", R"({"tool_response":"out"})", R"({"tool_response":["out"]})",
        R"({"tool_response":{"output":5}})", R"({"tool_response":{"output":{}}})",
        R"({"tool_name":1})", R"({"session_id":[]})", R"({} {})"}) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(DecodePostInput(input).ok());
  }
}

TEST(OutcomeExcerptTest, CutsAt500Bytes) {
  EXPECT_EQ(OutcomeExcerpt(""), "");
  EXPECT_EQ(OutcomeExcerpt(std::string(500, 'a')), std::string(500, 'a'));
  EXPECT_EQ(OutcomeExcerpt(std::string(501, 'a')), std::string(500, 'a') + "...");
  // A cut inside a character leaves its first byte; the writer turns it into U+FFFD.
  std::string s = std::string(499, 'a') + "\xC3\xA9" + "tail";
  // The cut keeps only the first byte of the two-byte sequence; the excerpt itself leaves it as
  // is.
  EXPECT_EQ(OutcomeExcerpt(s), std::string(499, 'a') + "\xC3...");
  PostInput in;
  in.toolResponse = s;
  EXPECT_EQ(OutcomeBody(in, timefmt::FromUnixSeconds(1772357400)),
            R"({"executed":true,"executed_at":"2026-03-01T09:30:00Z","outcome":"success",)"
            R"("outcome_detail":")" +
                std::string(499, 'a') + R"(\ufffd..."})");
}

TEST(OutcomeBodyTest, NoResponseAndEscaping) {
  PostInput in;
  // With no response the detail is an empty string, and time zero prints as the epoch.
  EXPECT_EQ(
      OutcomeBody(in, timefmt::FromUnixSeconds(0)),
      R"({"executed":true,"executed_at":"1970-01-01T00:00:00Z","outcome":"success","outcome_detail":""})");
  in.toolResponse = "<ok> & \"done\"\n";
  EXPECT_EQ(OutcomeBody(in, timefmt::FromUnixSeconds(0)),
            R"({"executed":true,"executed_at":"1970-01-01T00:00:00Z","outcome":"success",)"
            R"("outcome_detail":"\u003cok\u003e \u0026 \"done\"\n"})");
}

}  // namespace
}  // namespace quarn::hook
