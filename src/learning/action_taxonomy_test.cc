/*
 * Table-driven tests of the learning action taxonomy. They cover shell classification through Bash
 * and the other shell tools, segment and word splitting, path and resource extraction from tool
 * input, and scope-key escaping. ExpectActions runs each row through DeriveLearningAction and
 * reports the tool and input on any mismatch.
 */
#include "learning/action_taxonomy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace quarn::learning {
namespace {

// json::Quote escapes the command, so quotes, backslashes and newlines still give a valid JSON
// object.
std::string BashInput(const std::string& command) {
  return "{\"command\":" + json::Quote(command) + "}";
}

struct ActionCase {
  std::string tool;
  std::string input;
  std::string op, scoped, exe;
};

// Every field is checked separately, so one row can report up to three mismatches.
void ExpectActions(const std::vector<ActionCase>& cases) {
  for (const ActionCase& c : cases) {
    LearningDerivedAction a = DeriveLearningAction(c.tool, c.input);
    EXPECT_EQ(a.operationClass, c.op) << c.tool << " " << c.input;
    EXPECT_EQ(a.scopedAction, c.scoped) << c.tool << " " << c.input;
    EXPECT_EQ(a.executable, c.exe) << c.tool << " " << c.input;
  }
}

TEST(ActionTaxonomyTest, DerivesOperationScopedActionAndExecutable) {
  // Rows are grouped by rule: set-up skipping, the force-push word test, sudo anywhere in the
  // first meaningful segment, the rm flag patterns, and the command-then-cmd fallback. Each is
  // traced through the word splitting, so "r''m -r\\f x" still counts as rm -rf.
  const std::vector<ActionCase> cases = {
      // Set-up segments are skipped; the push needs both whole words.
      {"Bash", BashInput("cd /repo && git push --force origin main"), "admin",
       "admin:git:push:--force", "git"},
      {"Bash", BashInput("gh pr push --force"), "admin", "admin:gh:push:--force", "gh"},
      {"Bash", BashInput("git push -f"), "execute", "execute:git:push", "git"},
      {"Bash", BashInput("git push --force-with-lease"), "execute", "execute:git:push", "git"},
      {"Bash", BashInput("git commit -m \"push --force\""), "execute", "execute:git:commit", "git"},
      // sudo as a word anywhere in the first meaningful segment, before rm.
      {"Bash", BashInput("export A=1; sudo apt install x"), "admin", "admin:sudo", "sudo"},
      {"Bash", BashInput("ls | sudo tee f"), "admin", "admin:sudo", "sudo"},
      {"Bash", BashInput("echo sudo"), "admin", "admin:sudo", "sudo"},
      {"Bash", BashInput("SUDO ls"), "admin", "admin:sudo", "sudo"},
      {"Bash", BashInput("sudo rm -rf x"), "admin", "admin:sudo", "sudo"},
      {"Bash", BashInput("(sudo ls)"), "admin", "admin:sudo", "sudo"},
      {"Bash", BashInput("pseudo x"), "execute", "execute:pseudo:x", "pseudo"},
      {"Bash", BashInput("sudo-x y"), "execute", "execute:sudo-x:y", "sudo-x"},
      // Recursive and force flags, lower case only, in any word.
      {"Bash", BashInput("rm -r -f build"), "delete", "delete:rm:-rf", "rm"},
      {"Bash", BashInput("rm -fr build"), "delete", "delete:rm:-rf", "rm"},
      {"Bash", BashInput("rm -rf build"), "delete", "delete:rm:-rf", "rm"},
      {"Bash", BashInput("rm --recursive --force x"), "execute", "execute:rm:--recursive", "rm"},
      {"Bash", BashInput("rm -Rf x"), "execute", "execute:rm:-Rf", "rm"},
      {"Bash", BashInput("/bin/rm -rf x"), "execute", "execute:/bin/rm:-rf", "/bin/rm"},
      {"Bash", BashInput("rm -r-f x"), "execute", "execute:rm:-r-f", "rm"},
      {"Bash", BashInput("r''m -r\\f x"), "delete", "delete:rm:-rf", "rm"},
      {"Bash", BashInput("git push \"--force\""), "admin", "admin:git:push:--force", "git"},
      // Only set-up segments: the first stands.
      {"Bash", BashInput("cd /tmp"), "execute", "execute:cd:/tmp", "cd"},
      {"Bash", BashInput("cd /tmp; export X=1"), "execute", "execute:cd:/tmp", "cd"},
      {"Bash", BashInput("setup.sh --go"), "execute", "execute:setup.sh:--go", "setup.sh"},
      {"Bash", BashInput("CD /x || make"), "execute", "execute:make", "make"},
      // Quoted runs are single words; an empty first word is unknown.
      {"Bash", BashInput("echo 'a b'"), "execute", "execute:echo:a b", "echo"},
      {"Bash", BashInput("'' ls"), "execute", "execute:unknown:ls", "unknown"},
      {"Bash", BashInput("echo '' x"), "execute", "execute:echo", "echo"},
      {"Bash", BashInput("make\nsudo ls"), "execute", "execute:make", "make"},
      // command, then cmd; nothing usable gives unknown.
      {"Bash", R"({"command":"  ","cmd":"ls -la"})", "execute", "execute:ls:-la", "ls"},
      {"Bash", R"({"command":7,"cmd":"ls"})", "execute", "execute:ls", "ls"},
      {"Bash", "{}", "execute", "execute:unknown", "unknown"},
      {"Bash", "not json", "execute", "execute:unknown", "unknown"},
      {"Bash", "", "execute", "execute:unknown", "unknown"},
      {"Bash", "null", "execute", "execute:unknown", "unknown"},
      {"BASH", BashInput("ls"), "execute", "execute:ls", "ls"},
      {" bash ", BashInput("ls"), "execute", "execute:ls", "ls"},
      // Other tools by their lower-cased, trimmed name.
      {"Read", "{}", "read", "read:path", "read"},
      {" READ ", "{}", "read", "read:path", "read"},
      {"Glob", "{}", "read", "glob:path", "glob"},
      {"Grep", "{}", "read", "grep:path", "grep"},
      {"LS", "{}", "read", "ls:path", "ls"},
      {"MultiEdit", "{}", "write", "multiedit:path", "multiedit"},
      {"NotebookEdit", "{}", "write", "notebookedit:path", "notebookedit"},
      {"Write", "{}", "write", "write:path", "write"},
      {"Edit", "{}", "write", "edit:path", "edit"},
      {"WebFetch", "{}", "network", "network:webfetch", "webfetch"},
      {"WebSearch", "{}", "network", "network:websearch", "websearch"},
      {"", "{}", "unknown", "unknown", "unknown"},
      {"   ", "{}", "unknown", "unknown", "unknown"},
      {"mcp__srv__Run", "{}", "unknown", "mcp__srv__run", "mcp__srv__run"},
      {"Task", "{}", "unknown", "task", "task"},
  };
  ExpectActions(cases);
}

// Every shell tool takes the shell rules; a Monitor only with a command.
TEST(ActionTaxonomyTest, ShellToolsTakeTheShellRules) {
  // The nested command holds sudo, so a Monitor with this input is admin once it counts as a shell
  // call.
  const std::string monitor =
      R"({"description":"watch","timeout_ms":5000,"command":"sudo rm -rf /var/lib"})";
  // Monitor takes the shell rules only with a non-empty command member. Other Monitor inputs, and
  // the upper-case name, fall through to the unknown-tool branch under their lower-cased name.
  const std::vector<ActionCase> cases = {
      {"Monitor", monitor, "admin", "admin:sudo", "sudo"},
      {"Monitor", BashInput("rm -rf ~/.quarn/audit/"), "delete", "delete:rm:-rf", "rm"},
      {"exec", BashInput("tail -f app.log"), "execute", "execute:tail:-f", "tail"},
      {"exec", R"({"cmd":"ls"})", "execute", "execute:ls", "ls"},
      {"Monitor", R"({"description":"d","timeout_ms":5000,"ws":{"url":"ws://h/"}})", "unknown",
       "monitor", "monitor"},
      {"Monitor", R"({"command":"","cmd":"ls"})", "unknown", "monitor", "monitor"},
      {"MONITOR", monitor, "unknown", "monitor", "monitor"},
  };
  ExpectActions(cases);
}

TEST(ActionTaxonomyTest, SegmentsAndWords) {
  // Repeated separators and a blank line leave no empty segments.
  EXPECT_EQ(LearningShellSegments(" a && b || c ; d\n\ne ;; "),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(LearningShellSegments("a | b & c"), (std::vector<std::string>{"a | b & c"}));
  // Quotes do not protect separators from segment splitting.
  EXPECT_EQ(LearningShellSegments("echo 'x; y'"), (std::vector<std::string>{"echo 'x", "y'"}));
  EXPECT_TRUE(LearningShellSegments("  ;; ").empty());
  EXPECT_EQ(LearningFirstMeaningfulSegment(""), "");
  EXPECT_EQ(LearningFirstMeaningfulSegment("export A=1; pwd; make all"), "make all");
  EXPECT_EQ(LearningFirstMeaningfulSegment("umask 022 && shopt -s x"), "umask 022");
  // The \b in the set-up pattern keeps "cd_tool" from counting as cd.
  EXPECT_EQ(LearningFirstMeaningfulSegment("cd_tool x"), "cd_tool x");

  // Words as the shell hands them over: quoted and unquoted pieces joined,
  // backslashes removed.
  EXPECT_EQ(LearningShellWords(R"(a "b c" 'd e' "" '' x"y' "q)"),
            (std::vector<std::string>{"a", "b c", "d e", "", "", "xy' q"}));
  // An unclosed quote still yields one empty word.
  EXPECT_EQ(LearningShellWords("'"), (std::vector<std::string>{""}));
  // Backslash-space joins the two halves into one word; the carriage return is not a separator and
  // stands as its own word.
  EXPECT_EQ(LearningShellWords("\t a\\ b \r"), (std::vector<std::string>{"a b", "\r"}));
  EXPECT_TRUE(LearningShellWords("   ").empty());
  EXPECT_TRUE(ContainsWord({"a", "push"}, "push"));
  EXPECT_FALSE(ContainsWord({"a", "pushx"}, "push"));
}

TEST(ActionTaxonomyTest, PathFromTool) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"file_path":" /a/b ","path":"/c"})", "/a/b"},
      {R"({"file_path":"   ","path":"/a"})", "/a"},
      {R"({"file_path":3,"filePath":"/f"})", "/f"},
      {R"({"notebook_path":"/n.ipynb"})", "/n.ipynb"},
      {R"({"command":"cat /etc/passwd"})", "unknown"},
      {R"(["/a"])", "unknown"},
      {"nope", "unknown"},
      {"", "unknown"},
      {"null", "unknown"},
  };
  // Non-object input gives "unknown", as does an object with none of the path members.
  for (const auto& [input, want] : cases) EXPECT_EQ(LearningPathFromTool(input), want) << input;
}

TEST(ActionTaxonomyTest, ResourceFromTool) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"url":"https://Example.com:8443/x?y=1"})", "domain:Example.com"},
      {R"({"url":"https://user:pw@api.example.com/"})", "domain:api.example.com"},
      {R"({"url":"http://[::1]:8080/"})", "domain:::1"},
      {R"({"url":"http://[fe80::1%25eth0]/"})", "domain:fe80::1%eth0"},
      {R"({"url":"  ","uri":"https://b.example/"})", "domain:b.example"},
      {R"({"url":"//cdn.example/lib.js"})", "domain:cdn.example"},
      {R"({"url":"https://h\u00e9.example/"})", "domain:h\xC3\xA9.example"},
      // No host, or no parse: unknown, and the identifiers are not consulted.
      {R"({"url":"example.com/path","channel_id":"C1"})", "unknown"},
      {R"({"url":"http:///x","channel_id":"C1"})", "unknown"},
      {R"({"url":"mailto:a@b.c"})", "unknown"},
      {R"({"url":"http://a b/"})", "unknown"},
      {R"({"url":"http://[::1/"})", "unknown"},
      {R"({"url":"http://host:port/"})", "unknown"},
      {R"({"channel_id":" C1 ","repo":"r/x"})", "channel_id:C1,repo:r/x"},
      {R"({"repository":"o/r","repo":"r"})", "repo:r,repository:o/r"},
      {R"({"channelId":"c","messageId":"m","message_id":"n"})",
       "channelId:c,message_id:n,messageId:m"},
      {R"({"url":5,"repo":"r"})", "repo:r"},
      {R"({"file_path":"/a"})", "unknown"},
      {"[]", "unknown"},
      {"", "unknown"},
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(LearningResourceFromTool(input), want) << input;
  }
}

// A blank part becomes "unknown" and '%' itself is escaped as %25. The second key shows empty and
// blank values turning into "unknown", and ':' in actions and resources becoming %3A.
TEST(ActionTaxonomyTest, ScopeKey) {
  EXPECT_EQ(EncodeScopePart(" \t "), "unknown");
  EXPECT_EQ(EncodeScopePart("a/b|c"), "a%2Fb%7Cc");
  EXPECT_EQ(EncodeScopePart("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(EncodeScopePart("A-z_0.9!~*'()"), "A-z_0.9!~*'()");
  EXPECT_EQ(EncodeScopePart("50% : x"), "50%25%20%3A%20x");
  EXPECT_EQ(LearningScopeKey("openclaw", "build-bot", "unknown", "unknown", "/tmp/a b", "unknown",
                             "read:path"),
            "scopekey-v1|runtime=openclaw|agent_id=build-bot|account_id=unknown|repo=unknown|"
            "path=%2Ftmp%2Fa%20b|resource=unknown|action=read%3Apath");
  EXPECT_EQ(LearningScopeKey("", " ", "a|b", "r", "p", "domain:x", "execute:ls:-la"),
            "scopekey-v1|runtime=unknown|agent_id=unknown|account_id=a%7Cb|repo=r|path=p|"
            "resource=domain%3Ax|action=execute%3Als%3A-la");
}

}  // namespace
}  // namespace quarn::learning
