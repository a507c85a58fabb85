/*
 * Tests the hook verdict protocol in three parts. A table of raw inputs checks how DecodePreInput
 * fills a PreInput or rejects the body. A table of awkward reasons pins the exact bytes DenyLine
 * produces. A race runs in a death-test child process, so the parent can check both the exit code
 * and the single line that reached the redirected standard output.
 */
#include "hook/verdict.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "base/output.h"
#include "tests/support/race.h"

namespace quarn::hook {
namespace {

// One decoding row. When ok is false only the failure is checked and the field values are ignored.
// cwd defaults to "", so most rows leave it out.
struct DecodeCase {
  const char* input;
  bool ok;
  const char* toolName;
  const char* toolInput;
  const char* sessionID;
  const char* cwd = "";
};

// Covers the member-matching rules (exact name first, else case-insensitive, the last one wins),
// raw tool_input kept byte for byte, and that null members or a JSON null body give empty fields.
// Wrong member types, trailing text and syntax errors nested inside tool_input fail.
TEST(DecodePreInputTest, Table) {
  const DecodeCase cases[] = {
      {R"({"tool_name":"Bash","tool_input":{"command":"ls"},"session_id":"s1"})", true, "Bash",
       R"({"command":"ls"})", "s1"},
      // Raw tool input kept byte for byte, inner white space and escapes included.
      {"{\"tool_input\": {\n  \"a\" :\t[1, 2],\n \"b\":\"\\u003c\"\n} , \"tool_name\":\"Write\"}", true,
       "Write", "{\n  \"a\" :\t[1, 2],\n \"b\":\"\\u003c\"\n}", ""},
      {R"({"tool_name":"Bash"})", true, "Bash", "", ""},
      {R"({"tool_name":"Bash","tool_input":null})", true, "Bash", "null", ""},
      {R"({"tool_input":"text"})", true, "", R"("text")", ""},
      {"null", true, "", "", ""},
      {"  \n null \t", true, "", "", ""},
      {"{}", true, "", "", ""},
      // Member names: exact first, else case-insensitive; the last one wins.
      {R"({"TOOL_NAME":"Bash","Session_Id":"x"})", true, "Bash", "", "x"},
      {R"({"tool_name":"A","Tool_Name":"B"})", true, "B", "", ""},
      {R"({"tool_name":null,"session_id":null,"other":[1,{"x":2}]})", true, "", "", ""},
      // The input as the host sends it; cwd is read too, and never fails the
      // decoding.
      {R"({"session_id":"s","transcript_path":"/h/.claude/projects/p/s.jsonl","cwd":"/h/p",)"
       R"("prompt_id":"q","permission_mode":"default","effort":{"level":"medium"},"model":"m",)"
       R"("context_window":{"context_window_size":1000000},"hook_event_name":"PreToolUse",)"
       R"("tool_name":"Monitor","tool_input":{"description":"d","timeout_ms":5000,)"
       R"("command":"tail -f x.log"},"tool_use_id":"toolu_1"})",
       true, "Monitor", R"({"description":"d","timeout_ms":5000,"command":"tail -f x.log"})", "s",
       "/h/p"},
      {R"({"tool_name":"Bash","CWD":"/x"})", true, "Bash", "", "", "/x"},
      {R"({"tool_name":"Bash","cwd":["/x"]})", true, "Bash", "", "", ""},
      // Failures.
      {"", false, "", "", ""},
      {"   ", false, "", "", ""},
      {"[]", false, "", "", ""},
      {R"("Bash")", false, "", "", ""},
      {"42", false, "", "", ""},
      {"{", false, "", "", ""},
      {R"({"tool_name":"Bash"} x)", false, "", "", ""},
      {R"({"tool_name":"Bash"}{})", false, "", "", ""},
      {R"({"tool_name":5})", false, "", "", ""},
      {R"({"session_id":{}})", false, "", "", ""},
      {R"({"tool_name":["Bash"]})", false, "", "", ""},
      // A syntax error anywhere fails, also inside tool_input.
      {R"({"tool_name":"Bash","tool_input":{"a":}})", false, "", "", ""},
  };
  // ASSERT_EQ inside the loop ends the whole test at the first row whose success flag differs;
  // SCOPED_TRACE prints the input of that row.
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.input);
    Result<PreInput> r = DecodePreInput(c.input);
    ASSERT_EQ(r.ok(), c.ok);
    // Fields are compared only for rows expected to decode.
    if (!c.ok) continue;
    EXPECT_EQ(r->toolName, c.toolName);
    EXPECT_EQ(r->toolInput, c.toolInput);
    EXPECT_EQ(r->sessionID, c.sessionID);
    EXPECT_EQ(r->cwd, c.cwd);
  }
}

// The expected line is the fixed prefix, the encoded reason, two closing braces for the nested
// objects and the newline DenyLine appends.
TEST(DenyLineTest, Escaping) {
  const std::string prefix =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":)";
  const struct {
    std::string reason;
    std::string encoded;
  } cases[] = {
      {"", R"("")"},
      {"blocked: rm -rf /", R"("blocked: rm -rf /")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"QUARN \xE2\x80\x94 denied", "\"QUARN \xE2\x80\x94 denied\""},
      {"q\"b\\s\n\r\t\b\f\x01\x1f", R"("q\"b\\s\n\r\t\b\f\u0001\u001f")"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", R"("x\u2028y\u2029z")"},
      {"bad\xff\xC3", R"("bad\ufffd\ufffd")"},
      {std::string("nul\0end", 7), R"("nul\u0000end")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(DenyLine(c.reason), prefix + c.encoded + "}}\n");
  }
}

// OutputDeny from several threads at once, each then ending the process as
// the decision paths do, against a watchdog-style Finish with its own line:
// exactly one deny line reaches standard output, and the exit code is 2.
TEST(OutputDenyTest, RacingCallersWriteOneLine) {
  // The file is opened for append, so it is unlinked before each round to hold only that round's
  // output.
  const std::string path = ::testing::TempDir() + "quarn_verdict_race";
  constexpr int kThreads = 6;
  // Ten rounds give the racing threads more chances to interleave.
  for (int round = 0; round < 10; ++round) {
    unlink(path.c_str());
    // The block runs in a child with standard output pointing at the file. Codes 99 (setup failed)
    // and 98 (RunAtOnce returned) differ from 2, so either makes the assertion fail.
    EXPECT_EXIT(
        {
          int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
          if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(99);
          quarn::testing::RunAtOnce(kThreads, [](int i) {
            // Thread 0 plays the watchdog, finishing with its own deny line before it also tries
            // OutputDeny.
            if (i == 0) output::Finish(2, DenyLine("watchdog"));
            OutputDeny("caller " + std::to_string(i));
            // Every thread ends the process with code 2 after its attempt, as the decision paths
            // do.
            output::Finish(2);
          });
          _exit(98);
        },
        ::testing::ExitedWithCode(2), "");
    Result<std::string> written = file::ReadFile(path, file::kNoLimit);
    ASSERT_TRUE(written.ok());
    // The file must equal exactly one candidate line; two lines written back to back, or a torn
    // write, match none of them.
    bool oneLine = *written == DenyLine("watchdog");
    for (int i = 1; i < kThreads; ++i) {
      oneLine |= *written == DenyLine("caller " + std::to_string(i));
    }
    EXPECT_TRUE(oneLine) << "round " << round << ": " << *written;
  }
  // Removes the last round's file.
  unlink(path.c_str());
}

}  // namespace
}  // namespace quarn::hook
