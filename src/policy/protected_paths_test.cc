/*
 * Tests for turning a raw protected-path list into entries, normalising HOME, expanding home
 * references, gathering evidence from a tool call and finding the first matching entry. Most tests
 * are tables fed to the WithHome variants with a fixed home, so results do not depend on the
 * process environment. One test sets HOME through ScopedEnv to check the entry points that read
 * it. Cmd and FilePath build JSON tool inputs. The last test feeds megabyte-sized and malformed
 * inputs and checks only the results.
 */
#include "policy/protected_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "tests/support/scoped_env.h"

namespace quarn::policy {
namespace {

using Paths = std::vector<std::string>;

// json::Quote escapes the command, so quotes and backslashes inside it still give a valid JSON
// object with one "command" member.
std::string Cmd(std::string_view command) { return "{\"command\":" + json::Quote(command) + "}"; }
std::string FilePath(std::string_view path) { return "{\"file_path\":" + json::Quote(path) + "}"; }

using quarn::testing::ScopedEnv;

// Each field is split at "," or ";", trimmed, unquoted, has "~" expanded, loses trailing slashes
// and is lower-cased. For example " ~/Vault/ ; /ETC/passwd,,x ;" gives "/home/u/vault" and
// "/etc/passwd". The empty field is skipped and "x" is dropped because it is under 2 bytes.
TEST(ProtectedPathsTest, ParseWithHome) {
  struct Case {
    const char* raw;
    const char* home;
    Paths want;
  };
  // "~x" becomes "/home/ux" because any leading "~" is replaced, with no slash needed. "/" and
  // "//" trim to nothing. Duplicates such as "/a/b" and "/A/B/" are both kept.
  const Case cases[] = {
      {"", "/home/u", {}},
      {" \t\n ", "/home/u", {}},
      {" ~/Vault/ ; /ETC/passwd,,x ;", "/home/u", {"/home/u/vault", "/etc/passwd"}},
      {R"(D:\Users\Me\Vault\)", "/home/u", {"d:/users/me/vault"}},
      {"'~/vault'", "/home/u", {"/home/u/vault"}},
      {"\"'~/vault/'\"\"", "/home/u", {"/home/u/vault"}},
      {"/vault/'", "/home/u", {"/vault"}},
      {"~x", "/home/u", {"/home/ux"}},
      {"~", "/home/u", {"/home/u"}},
      {"~/vault", "", {"~/vault"}},
      {"~,~/", "", {}},
      {"/,//,a,ab, ;;", "/home/u", {"ab"}},
      {";;,,", "/home/u", {}},
      {"  my dir  ", "/home/u", {"my dir"}},
      {"/a/b,/A/B/;/c", "/home/u", {"/a/b", "/a/b", "/c"}},
      {"/Straße/ÄB", "/home/u", {"/straße/äb"}},
      {"x/~/y", "/home/u", {"x/~/y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseProtectedPathsWithHome(c.raw, c.home), c.want) << "[" << c.raw << "]";
  }
}

// The nullopt case stands for an unset HOME, as the "(unset)" label shows. "/" ends up empty once
// its trailing slash is trimmed.
TEST(ProtectedPathsTest, HomeDirectoryFromTheEnvironment) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"/Home/U/", "/home/u"},
      {"/", ""},
      {"", ""},
      {std::nullopt, ""},
      {R"(C:\Users\Me\)", "c:/users/me"},
  };
  for (const auto& [home, want] : cases) {
    ScopedEnv scoped("HOME", home);
    EXPECT_EQ(NormalizedHomeDir(), want) << home.value_or("(unset)");
  }
  // HOME "/Home/U" is lower-cased to "/home/u", and both entry points read it on each call.
  // "$HOME" in the command is lower-cased to "$home", which then expands before matching.
  ScopedEnv scoped("HOME", std::string("/Home/U"));
  EXPECT_EQ(ParseProtectedPaths("~/Vault"), Paths{"/home/u/vault"});
  EXPECT_EQ(MatchingProtectedPath("Bash", Cmd("cat $HOME/vault/key"), "", {"/home/u/vault"}),
            "/home/u/vault");
}

// "~" expands only when it comes first or after a leading boundary, and is followed by "/", the
// end or a trailing boundary. So "~~" and "~user" stay as they are. In "$home$home" the first
// "$home" is followed by "$", which is no boundary, so only the second one expands.
TEST(ProtectedPathsTest, ExpandHomeReferences) {
  const std::pair<const char*, const char*> cases[] = {
      {"~", "/h"},
      {"~/x", "/h/x"},
      {"a~/x", "a~/x"},
      {"=~/x (~) '~' \"~\"", "=/h/x (/h) '/h' \"/h\""},
      {"~ ~", "/h /h"},
      {"~~", "~~"},
      {"~user/x", "~user/x"},
      {"\v~\v", "\v/h\v"},
      {"cd ~;ls ~|x ~&y ~,z ~:", "cd /h;ls /h|x /h&y /h,z /h:"},
      {"$home", "/h"},
      {"$homer", "$homer"},
      {"x$home/y", "x/h/y"},
      {"$home|x", "/h|x"},
      {"$home$home", "$home/h"},
      {"${home}x", "/hx"},
      {"${home", "${home"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ExpandHomeReferences(in, "/h"), want) << in;
  // With an empty home, ExpandHomeReferences returns the evidence unchanged, even "${home}".
  EXPECT_EQ(ExpandHomeReferences("~/x $home ${home}", ""), "~/x $home ${home}");
}

// Members always come out in a fixed order (file_path, filePath, path, notebook_path, command,
// cmd), whatever their JSON order. An empty string still adds a line, hence the leading "\n".
// Non-string members and names in the wrong case add nothing. Anything that is not an object gives
// "".
TEST(ProtectedPathsTest, Evidence) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"cmd":"c","command":"b","notebook_path":"n","path":"p","filePath":"fp","file_path":"f"})",
       "f\nfp\np\nn\nb\nc"},
      {R"({"cmd":"c","file_path":""})", "\nc"},
      {R"({"command":5,"path":null,"cmd":["x"],"file_path":{}})", ""},
      {R"({"path":"a","path":"b"})", "b"},
      {R"({"Path":"a"})", ""},
      {"null", ""},
      {"[\"/x\"]", ""},
      {"\"/x\"", ""},
      {"{\"path\":", ""},
      {"", ""},
  };
  // "Read" is no shell tool and the cwd is empty. So no expansion is added, relative paths resolve
  // to "" and nothing is joined, and no directory line is added.
  for (const auto& [in, want] : cases) EXPECT_EQ(ProtectedPathEvidence("Read", in, ""), want) << in;
  // With the call's directory: each path as the kernel opens it and where it
  // leads from the directory, in member order, then a Glob's pattern from
  // the directory it searches, then the directory.
  EXPECT_EQ(ProtectedPathEvidence("Glob", R"({"pattern":"b/./*.md","path":"../a"})", "/w/p"),
            "../a\nb/./*.md\n/w/a\n/w/a/b/*.md\n/w/p");
  // "/w//x/../y" is added once with its slashes collapsed ("/w/x/../y") and once cleaned ("/w/y").
  // The empty "path" adds only its blank line, because the later loop skips empty members.
  EXPECT_EQ(ProtectedPathEvidence("Edit", R"({"file_path":"/w//x/../y","path":""})", "/w/p"),
            "/w//x/../y\n\n/w/x/../y\n/w/y");
  // An absolute path that is already clean equals both of its forms, so it appears only once. Read
  // never adds the cwd.
  EXPECT_EQ(ProtectedPathEvidence("Read", R"({"file_path":"/w/a"})", "/w/p"), "/w/a");
}

// The matching is a plain substring test, so "vault-old" and "vault2" also hit "/home/u/vault".
// "$HOMEDIR" and "${HOME}x" do not expand because "d" and "x" are no boundary.
TEST(ProtectedPathsTest, Matching) {
  const Paths vault = {"/home/u/vault"};
  struct Case {
    std::string input;
    Paths paths;
    const char* home;
    const char* want;
  };
  // "echo x~/vault" does not expand, since "x" is no leading boundary. It matches through the
  // second check instead: the entry starts with home plus "/", so "~/vault" is searched for in the
  // raw evidence.
  const Case cases[] = {
      {Cmd("cat $HOME/vault/key"), vault, "/home/u", "/home/u/vault"},
      {Cmd("cat ~/vault/key"), vault, "/home/u", "/home/u/vault"},
      {Cmd("cd ${HOME}/Vault"), vault, "/home/u", "/home/u/vault"},
      {Cmd("cat x$HOME/vault"), vault, "/home/u", "/home/u/vault"},
      {Cmd("echo x~/vault"), vault, "/home/u", "/home/u/vault"},
      {FilePath("/home/u/vault-old/notes"), vault, "/home/u", "/home/u/vault"},
      {Cmd("ls /home/u/vault2"), vault, "/home/u", "/home/u/vault"},
      {R"({"file_path":"","path":"/HOME/U/VAULT/x"})", vault, "/home/u", "/home/u/vault"},
      {R"({"command":5,"cmd":"less ~/vault"})", vault, "/home/u", "/home/u/vault"},
      {FilePath(R"(C:\Users\Me\Vault\a.txt)"),
       {"c:/users/me/vault"},
       "/home/u",
       "c:/users/me/vault"},
      // A path as the kernel opens it, in a command's simple commands and in a
      // path member.
      {Cmd("cat /home/u//vault/key"), vault, "/home/u", "/home/u/vault"},
      {Cmd("(cat /home/u/./vault/key)"), vault, "/home/u", "/home/u/vault"},
      {Cmd("x=$(cat ~//vault/key)"), vault, "/home/u", "/home/u/vault"},
      {Cmd("bash -c 'cat /home/u/{v,x}ault'"), vault, "/home/u", "/home/u/vault"},
      {Cmd("/home/u//vault/run.sh"), vault, "/home/u", "/home/u/vault"},
      {Cmd("x=1 /home/u/x/../vault/run -a"), vault, "/home/u", "/home/u/vault"},
      {FilePath("/home/u//vault/key"), vault, "/home/u", "/home/u/vault"},
      {Cmd("cat $HOMEDIR/vault"), vault, "/home/u", ""},
      {Cmd("cat ${HOME}x/vault"), vault, "/home/u", ""},
      {Cmd("cat ~x/vault"), vault, "/home/u", ""},
      {Cmd("cat /home/u/vaul"), vault, "/home/u", ""},
      // Without a home directory nothing is expanded: "~" entries match literally.
      {Cmd("cat ~/vault/key"), {"~/vault"}, "", "~/vault"},
      {Cmd("cat $HOME/vault/key"), {"~/vault"}, "", ""},
      {Cmd("cat ~/vault/key"), vault, "", ""},
      // The first listed entry that matches wins.
      {Cmd("cp /etc/passwd ~/vault/"),
       {"/srv/x", "/home/u/vault", "/etc/passwd"},
       "/home/u",
       "/home/u/vault"},
      {Cmd("cp /etc/passwd ~/vault/"), {"/etc/passwd", "/home/u/vault"}, "/home/u", "/etc/passwd"},
      // Nothing to match.
      {Cmd("cat ~/vault"), {}, "/home/u", ""},
      {"not json ~/vault", vault, "/home/u", ""},
      {R"(["/home/u/vault"])", vault, "/home/u", ""},
      {R"({"url":"/home/u/vault"})", vault, "/home/u", ""},
      {"null", vault, "/home/u", ""},
  };
  // Every case runs as "Bash" with an empty cwd, so the cwd never becomes evidence here.
  for (const Case& c : cases) {
    EXPECT_EQ(MatchingProtectedPathWithHome("Bash", c.input, "", c.paths, c.home), c.want)
        << c.input << " home=" << c.home;
  }
}

// Inputs shaped as the host sends them: it makes file_path and notebook_path
// absolute, but passes Glob and Grep paths and patterns, and the cwd, as the
// agent gave them.
TEST(ProtectedPathsTest, WhatTheCallReaches) {
  const Paths vault = {"/home/u/vault"};
  const std::string project = "/home/u/project";
  struct Case {
    const char* tool;
    std::string input, cwd;
    bool touches;
  };
  // The cases expect file_path and notebook_path to resolve from the cwd, and a Glob pattern to
  // resolve from its path or else the cwd. A Grep pattern is never evidence, which is why
  // "/home/u/vault" as a Grep pattern does not touch the entry.
  const Case cases[] = {
      // A Glob's pattern names paths, absolute or from the directory searched.
      {"Glob", R"({"pattern":"/home/u/vault/**/*"})", project, true},
      {"Glob", R"({"pattern":"vault/*.pem"})", "/home/u", true},
      {"Glob", R"({"pattern":"vault/*","path":"/home/u"})", "/srv", true},
      {"Glob", R"({"pattern":"~/vault/*"})", "/srv", true},
      {"Glob", R"({"pattern":"*.pem","path":"/home/u"})", "/srv", false},
      {"Glob", R"({"pattern":"**/*.md","path":"src"})", project, false},
      {"Glob", R"({"pattern":"**/*.md"})", project, false},
      // Relative paths lead from the cwd.
      {"Glob", R"({"pattern":"*.pem","path":"../vault"})", project, true},
      {"Grep", R"({"pattern":"secret","path":"../vault"})", project, true},
      {"Grep", R"({"pattern":"secret","path":"../Vault/./keys/.."})", project, true},
      {"Edit", R"({"file_path":"../vault/key.pem"})", project, true},
      {"NotebookEdit", R"({"notebook_path":"..\\vault\\n.ipynb"})", project, true},
      {"Read", R"({"file_path":"/home/u/project/../vault/key"})", "", true},
      {"Read", R"({"file_path":"../vault/key"})", "", false},
      // Searches without an absolute path, and shell commands, act in the cwd.
      {"Grep", R"({"pattern":"secret"})", "/home/u/vault", true},
      {"Grep", R"({"pattern":"secret","path":"keys"})", "/HOME/U/VAULT", true},
      {"Glob", R"({"pattern":"*"})", "/home/u/vault/sub", true},
      {"Bash", R"({"command":"cat key.pem"})", "/home/u/vault", true},
      {"Monitor", R"({"description":"d","timeout_ms":5000,"command":"tail -f x.log"})",
       "/home/u/vault", true},
      {"exec", R"({"cmd":"ls"})", "/home/u/vault", true},
      {"Grep", R"({"pattern":"secret","path":"/home/u/project"})", "/home/u/vault", false},
      {"Grep", R"({"pattern":"/home/u/vault"})", project, false},  // a pattern over contents
      {"Monitor", R"({"description":"d","timeout_ms":5000,"ws":{"url":"ws://h/"}})",
       "/home/u/vault", false},
      {"Read", R"({"file_path":"/home/u/project/a"})", "/home/u/vault", false},
      {"Write", R"({"file_path":"/home/u/project/a","content":"x"})", "/home/u/vault", false},
      {"Bash", R"({"command":"ls"})", project, false},
      // Quoting spliced into a shell command's path hides nothing.
      {"Bash", R"({"command":"cat /home/u/va''ult/key"})", project, true},
      {"Bash", R"({"command":"cat ~/va\\ult/key"})", project, true},
      {"Bash", R"({"command":"cat ~/va\\\nult/key"})", project, true},
      {"Bash", R"({"command":"cat ~/{x,vault}/key"})", project, true},
      {"Bash", R"({"command":"cat /home/u/$'\\x76'ault/key"})", project, true},
      {"Monitor", R"({"description":"d","command":"tail -f ~/\"vault\"/x.log"})", project, true},
      {"Read", R"({"file_path":"/home/u/va''ult/key"})", project, false},
      {"Bash", "[]", "/home/u/vault", false},
  };
  // In "../vault/key" under an empty cwd, Resolve has no base and returns "", so nothing leads
  // into the vault. The cwd "/HOME/U/VAULT" still matches because the evidence is lower-cased.
  for (const Case& c : cases) {
    EXPECT_EQ(MatchingProtectedPathWithHome(c.tool, c.input, c.cwd, vault, "/home/u"),
              c.touches ? vault[0] : "")
        << c.tool << " " << c.input << " cwd=" << c.cwd;
  }
}

// The checks here are only on results: each input must give "", the vault entry or the 200-slash
// entry. The megabyte run of "/" can contain that entry.
TEST(ProtectedPathsTest, HostileInputStaysLinear) {
  std::string tildes;
  while (tildes.size() < (1u << 20)) tildes += " ~ $HOME ${HOME} \xff";
  // 20000 "{" is not a complete JSON object, so the parse fails and there is no evidence.
  // "\xc3\x28" is ill-formed UTF-8 placed before "~/vault".
  const std::string inputs[] = {
      Cmd(tildes),
      Cmd(std::string(1 << 20, '~')),
      Cmd(std::string(1 << 20, '/')),
      std::string(20000, '{'),
      "{\"command\":\"\xc3\x28 ~/vault\"}",
  };
  const Paths paths = {"/home/u/vault", "/home/u/x", std::string(200, '/')};
  for (const std::string& in : inputs) {
    std::string got = MatchingProtectedPathWithHome("Bash", in, "/home/u/p", paths, "/home/u");
    EXPECT_TRUE(got.empty() || got == "/home/u/vault" || got == paths[2]);
  }
  // With no cwd, the ill-formed bytes do not stop "~/vault" from expanding and matching.
  EXPECT_EQ(MatchingProtectedPathWithHome("Bash", inputs[4], "", paths, "/home/u"),
            "/home/u/vault");
  // The tildes string holds no "," or ";", so the count adds nothing. A million ";" only produce
  // empty fields, which are skipped, leaving the single entry that starts "ab".
  EXPECT_EQ(ParseProtectedPathsWithHome(std::string(1 << 20, ';') + "ab" + tildes, "/h").size(),
            size_t{1} + std::count(tildes.begin(), tildes.end(), ';'));
}

}  // namespace
}  // namespace quarn::policy
