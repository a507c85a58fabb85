/*
 * Tests Summarize and HashInput. A table maps a tool name and raw tool_input text to the exact
 * summary line expected. The cases cover redacted commands and file names, fixed texts for pattern
 * and URL tools, and the generic fallback. Further tests cover truncation of long commands and
 * inputs with invalid bytes. The digest tests show that any byte change alters the fingerprint.
 */
#include "hook/summary.h"

#include <string>

#include <gtest/gtest.h>

namespace quarn::hook {
namespace {

// input is the raw tool_input text and may be empty, invalid JSON or a non-object.
struct Case {
  const char* tool;
  std::string input;
  std::string want;
};

TEST(SummarizeTest, PerTool) {
  // Tool names match exactly, so "bash" gets the generic line. For Bash, member names fold case; a
  // later null keeps an earlier string, while a later non-string or trailing text fails the whole
  // decode. A file_path of spaces is not empty, so it yields "Write: " with nothing after it.
  const Case cases[] = {
      {"Bash", R"({"command":"cat /home/alice/notes.txt"})", "Bash: cat [path:notes.txt]"},
      {"Bash", R"({"command":"  TOKEN=abc ./deploy  "})", "Bash: TOKEN=[REDACTED] ./deploy"},
      {"Bash", R"({"COMMAND":"ls"})", "Bash: ls"},
      {"Bash", R"({"command":"ls","description":5})", "Bash: ls"},
      {"Bash", R"({"command":"   "})", "Bash: [command unavailable]"},
      {"Bash", R"({"command":5})", "Bash: [command unavailable]"},
      {"Bash", R"({"command":null})", "Bash: [command unavailable]"},
      {"Bash", R"({"command":5,"command":"ls"})", "Bash: [command unavailable]"},
      {"Bash", R"({"command":"ls","command":null})", "Bash: ls"},
      {"Bash", "", "Bash: [command unavailable]"},
      {"Bash", "null", "Bash: [command unavailable]"},
      {"Bash", "ls -la", "Bash: [command unavailable]"},
      {"Bash", R"(["ls"])", "Bash: [command unavailable]"},
      {"Bash", R"("ls")", "Bash: [command unavailable]"},
      {"Bash", R"({"command":"ls"} x)", "Bash: [command unavailable]"},
      {"bash", R"({"command":"ls"})", "bash: [details redacted]"},
      {"Write", R"({"file_path":"/srv/app/API_KEY=abc","content":"x"})", "Write: API_KEY=[REDACTED]"},
      {"Write", R"({"file_path":"/home/alice/src/main.go"})", "Write: main.go"},
      {"Write", R"({"file_path":""})", "Write: [details redacted]"},
      {"Write", R"({"file_path":7})", "Write: [details redacted]"},
      {"Write", R"({})", "Write: [details redacted]"},
      {"Write", "", "Write: [details redacted]"},
      {"Write", R"({"file_path":"   "})", "Write: "},
      {"Edit", R"({"File_Path":"/a/b/"})", "Edit: b"},
      {"Read", R"({"file_path":"/etc/passwd"})", "Read: passwd"},
      {"Read", "[]", "Read: [details redacted]"},
      {"Glob", R"({"pattern":"**/*.secret"})", "Glob: [pattern redacted]"},
      {"Grep", "not json", "Grep: [pattern redacted]"},
      {"WebFetch", R"({"url":"https://u:p@x.io"})", "WebFetch: [url redacted]"},
      {"MultiEdit", R"({"file_path":"/a/b"})", "MultiEdit: [details redacted]"},
      {"NotebookEdit", R"({"notebook_path":"/a/b"})", "NotebookEdit: [details redacted]"},
      {"", R"({"command":"ls"})", ": [details redacted]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Summarize(c.tool, c.input), c.want) << c.tool << " " << c.input;
  }
}

TEST(SummarizeTest, LongCommandIsTruncated) {
  const std::string input = R"({"command":")" + std::string(300, 'a') + R"("})";
  // 300 characters become the first 237 followed by the 15-character "... [truncated]", for 252
  // characters after "Bash: ".
  EXPECT_EQ(Summarize("Bash", input), "Bash: " + std::string(237, 'a') + "... [truncated]");
}

TEST(SummarizeTest, BadBytesNeverCrash) {
  // Invalid UTF-8 inside a JSON string decodes to U+FFFD.
  EXPECT_EQ(Summarize("Bash", "{\"command\":\"echo \xff\"}"), "Bash: echo \xef\xbf\xbd");
  // A lone lead byte at the end of the path decodes to the replacement character, which then
  // becomes the whole basename.
  EXPECT_EQ(Summarize("Write", "{\"file_path\":\"/x/\xc3\"}"), "Write: \xef\xbf\xbd");
  // The leading NUL makes the input invalid JSON, so the fixed unavailable text comes back.
  EXPECT_EQ(Summarize("Bash", std::string("\0\xff{", 3)), "Bash: [command unavailable]");
  // 20000 unclosed brackets are not valid JSON and yield the unavailable text without crashing.
  EXPECT_EQ(Summarize("Bash", std::string(20000, '[')), "Bash: [command unavailable]");
}

TEST(HashInputTest, DigestOfExactBytes) {
  // SHA-256 of zero bytes, of "null" and of "abc".
  EXPECT_EQ(HashInput(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashInput("null"),
            "sha256:74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
  EXPECT_EQ(HashInput("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string a = R"({"command":"ls","x":1})";
  const std::string spaced = R"({"command": "ls","x":1})";
  const std::string reordered = R"({"x":1,"command":"ls"})";
  // 71 is the 7-character "sha256:" prefix plus 64 hex digits.
  EXPECT_EQ(HashInput(a).size(), 71u);
  EXPECT_EQ(HashInput(a), HashInput(std::string(a)));
  // The digest covers the exact bytes, so extra whitespace or reordered members change it even
  // though the JSON means the same.
  EXPECT_NE(HashInput(a), HashInput(spaced));
  EXPECT_NE(HashInput(a), HashInput(reordered));
  // Embedded NUL and invalid bytes are hashed as they are.
  EXPECT_NE(HashInput(std::string("a\0b", 3)), HashInput("a"));
}

}  // namespace
}  // namespace quarn::hook
