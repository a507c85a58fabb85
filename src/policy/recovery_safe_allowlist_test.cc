/*
 * Tests the public matchers against a table of tool calls, checks the shape of the compiled-in
 * artifact, tests the load-once behaviour of RecoverySafeArtifactOnce under failing and concurrent
 * loads, and tests the argv helpers directly. Each table row holds the expected result of both
 * matchers as id@section, or an empty string for no match. One row therefore shows how a command
 * fares in both the recovery and the bootstrap posture.
 */
#include "policy/recovery_safe_allowlist.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace quarn::policy {
namespace {

// Wraps a command as a JSON object with a quoted command field, the input form used for Bash and
// exec in these tests.
std::string BashInput(std::string_view command) {
  return "{\"command\":" + json::Quote(command) + "}";
}

// Flattens a match to entryID@section so a table row can hold it as one string; the version is
// checked in a separate test.
std::string Describe(const std::optional<RecoverySafeMatch>& m) {
  if (!m) return "";
  return m->entryID + "@" + m->section;
}

// One tool call and the outcome expected from each of the two matchers.
struct Case {
  const char* tool;
  std::string input;
  const char* recovery;   // MatchRecoverySafeAction: "id@section" or ""
  const char* bootstrap;  // MatchBootstrapAction
};

// The rows cover case folding, path and .exe stripping, cd/set/export prologues, env and
// assignment prefixes, and variables that change which program runs or what it loads. They also
// cover pipes, redirects, chains, substitution and odd tool names.
TEST(RecoverySafeAllowlistTest, Matchers) {
  // The Bash row with raw text shows that input which is not JSON is still taken as the command,
  // while the empty and [1,2] inputs match nothing.
  const Case cases[] = {
      // Read-only tools, whatever the input; never in bootstrap.
      {"Read", "", "tool:Read@read_only_tool", ""},
      {"Glob", "not json", "tool:Glob@read_only_tool", ""},
      {"Grep", BashInput("rm -rf /"), "tool:Grep@read_only_tool", ""},
      {"read", "{}", "", ""},
      {"LS", "{}", "", ""},
      // Companion tool commands.
      {"Bash", BashInput("quarn status"), "recovery.quarn.status@recovery_safe_command",
       "bootstrap.quarn.status@bootstrap_command"},
      {"Bash", BashInput("QUARN STATUS"), "recovery.quarn.status@recovery_safe_command",
       "bootstrap.quarn.status@bootstrap_command"},
      {"Bash", BashInput("/usr/local/bin/quarn status"), "recovery.quarn.status@recovery_safe_command",
       "bootstrap.quarn.status@bootstrap_command"},
      {"Bash", BashInput("quarn status --json"), "recovery.quarn.status.json@recovery_safe_command", ""},
      {"Bash", BashInput("quarn doctor"), "recovery.quarn.doctor@recovery_safe_command",
       "bootstrap.quarn.doctor@bootstrap_command"},
      {"Bash", BashInput("quarn verify"), "recovery.quarn.verify@recovery_safe_command", ""},
      // Break-glass commands, admitted by both matchers.
      {"Bash", BashInput("quarn disable"), "break_glass.quarn.disable@break_glass_command",
       "break_glass.quarn.disable@break_glass_command"},
      {"Bash", BashInput("sudo /usr/local/bin/quarn.exe Disable"),
       "break_glass.sudo.quarn.disable@break_glass_command",
       "break_glass.sudo.quarn.disable@break_glass_command"},
      {"Bash", BashInput("sudo quarn uninstall"), "break_glass.sudo.quarn.uninstall@break_glass_command",
       "break_glass.sudo.quarn.uninstall@break_glass_command"},
      {"Bash", BashInput("quarn disable --now"), "", ""},
      {"Bash", BashInput("sudo quarn-hook uninstall"), "", ""},
      // This program: prefix entries take extra arguments, exact ones do not.
      {"Bash", BashInput("quarn-hook install --apply"), "", "bootstrap.quarn_hook.install@bootstrap_command"},
      {"Bash", BashInput("quarn-hook installer"), "", ""},
      {"Bash", BashInput("quarn-hook uninstall --apply"),
       "break_glass.quarn_hook.uninstall@break_glass_command",
       "break_glass.quarn_hook.uninstall@break_glass_command"},
      {"Bash", BashInput("quarn-hook conformance status"),
       "recovery.quarn_hook.conformance.status@recovery_safe_command",
       "bootstrap.quarn_hook.conformance@bootstrap_command"},
      {"Bash", BashInput("quarn-hook conformance reset"), "", "bootstrap.quarn_hook.conformance@bootstrap_command"},
      {"Bash", BashInput("QUARN-HOOK --VERSION"), "recovery.quarn_hook.version@recovery_safe_command",
       "bootstrap.quarn_hook.version@bootstrap_command"},
      {"Bash", BashInput(R"(C:\Tools\quarn-hook.exe whoami)"), "recovery.quarn_hook.whoami@recovery_safe_command",
       "bootstrap.quarn_hook.whoami@bootstrap_command"},
      {"Bash", BashInput("quarn-hook test"), "", "bootstrap.quarn_hook.test@bootstrap_command"},
      // Diagnostics, prologues and prefixes.
      {"Bash", BashInput("git status"), "recovery.git.status@recovery_safe_command", ""},
      {"Bash", BashInput("cd /repo && git status"), "recovery.git.status@recovery_safe_command", ""},
      {"Bash", BashInput("A=1 git status"), "recovery.git.status@recovery_safe_command", ""},
      {"Bash", BashInput("export A=1; set -e\nhostname"), "recovery.hostname@recovery_safe_command", ""},
      {"Bash", BashInput("env A=1 uname -a"), "recovery.uname.all@recovery_safe_command", ""},
      {"Bash", BashInput("df -h"), "recovery.df@recovery_safe_command", ""},
      {"Bash", BashInput("LANG=C git status"), "recovery.git.status@recovery_safe_command", ""},
      // An assignment that changes which program runs or what it loads, and
      // command words that are assignments the pattern does not take.
      {"Bash", BashInput("PATH=/tmp/x git status"), "", ""},
      {"Bash", BashInput("env LD_PRELOAD=/tmp/x.so uname -a"), "", ""},
      {"Bash", BashInput("export GIT_CONFIG_COUNT=1; git status"), "", ""},
      {"Bash", BashInput("GIT_DIR=/tmp/x/.git git status"), "", ""},
      {"Bash", BashInput("HOME=/tmp/x quarn-hook whoami"), "", ""},
      {"Bash", BashInput("QUARN_GATEWAY_URL=https://elsewhere quarn status"), "", ""},
      {"Bash", BashInput("export QUARN_GATEWAY_URL=https://elsewhere; quarn disable"), "", ""},
      {"Bash", BashInput("env quarn_gateway_url=https://elsewhere quarn-hook whoami"), "", ""},
      {"Bash", BashInput("HTTPS_PROXY=http://127.0.0.1:9 quarn status"), "", ""},
      {"Bash", BashInput("http_proxy=http://127.0.0.1:9 SSL_CERT_FILE=/tmp/ca.pem quarn-hook whoami"),
       "", ""},
      {"Bash", BashInput("export CURL_CA_BUNDLE=/tmp/ca.pem; quarn-hook install --apply"), "", ""},
      // set with an option that changes how later lines are read or run.
      {"Bash", BashInput("set -H -o history\nset -- id quarn\n!!:2-3 status"), "", ""},
      {"Bash", BashInput("set -k; quarn status"), "", ""},
      {"Bash", BashInput("set -euo pipefail; quarn status"), "recovery.quarn.status@recovery_safe_command",
       "bootstrap.quarn.status@bootstrap_command"},
      {"Bash", BashInput("QUARN_DEBUG=1 quarn status"), "recovery.quarn.status@recovery_safe_command",
       "bootstrap.quarn.status@bootstrap_command"},
      {"Bash", BashInput("Ld_Preload=/tmp/x.so quarn status"), "", ""},
      {"Bash", BashInput("PATH+=:/tmp/quarn status"), "", ""},
      {"Bash", BashInput("env x.y=/opt/quarn status"), "", ""},
      {"Bash", BashInput("sudo X=/opt/quarn disable"), "", ""},
      {"Bash", BashInput("git status --short"), "", ""},
      {"Bash", BashInput("df"), "", ""},
      {"Bash", BashInput("uname -a | cat"), "", ""},
      {"Bash", BashInput("whoami > /tmp/x"), "", ""},
      {"Bash", BashInput("git status; rm -rf /"), "", ""},
      {"Bash", BashInput("quarn status && quarn doctor"), "", ""},
      {"Bash", BashInput("cd $HOME && quarn status"), "", ""},
      {"Bash", BashInput("export A=1 quarn status"), "", ""},
      {"Bash", BashInput("echo `id`"), "", ""},
      {"Bash", BashInput("env"), "", ""},
      {"Bash", BashInput("sudo"), "", ""},
      {"Bash", BashInput(""), "", ""},
      {"Bash", BashInput("   "), "", ""},
      {"Bash", BashInput("quarn status \xff"), "", ""},
      // Tools: "exec" counts as a shell, nothing else does; raw text is the command.
      {"exec", BashInput("quarn status"), "recovery.quarn.status@recovery_safe_command",
       "bootstrap.quarn.status@bootstrap_command"},
      {"Bash", "quarn status", "recovery.quarn.status@recovery_safe_command",
       "bootstrap.quarn.status@bootstrap_command"},
      {"bash", BashInput("quarn status"), "", ""},
      {"Write", BashInput("quarn disable"), "", ""},
      {"", BashInput("quarn disable"), "", ""},
      {"Bash", "", "", ""},
      {"Bash", "[1,2]", "", ""},
  };
  // Both matchers run on every row; the tool and input are streamed on failure so the failing row
  // can be identified.
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(MatchRecoverySafeAction(c.tool, c.input)), c.recovery) << c.tool << " " << c.input;
    EXPECT_EQ(Describe(MatchBootstrapAction(c.tool, c.input)), c.bootstrap) << c.tool << " " << c.input;
  }
}

// The counts are those of the compiled-in lists: 16 recovery-safe, 7 bootstrap and 5 break-glass
// entries.
TEST(RecoverySafeAllowlistTest, CompiledInArtifact) {
  EXPECT_EQ(RecoverySafeAllowlistVersion(), "recovery-safe-v1");
  Result<const RecoverySafeArtifact*> loaded = LoadRecoverySafeArtifact();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const RecoverySafeArtifact& a = *loaded.value();
  EXPECT_EQ(a.artifact, "quarn-recovery-safe-allowlist");
  EXPECT_EQ(a.readOnlyTools, (std::vector<std::string>{"Read", "Glob", "Grep"}));
  EXPECT_EQ(a.recoverySafeCommands.size(), 16u);
  EXPECT_EQ(a.bootstrapCommands.size(), 7u);
  EXPECT_EQ(a.breakGlassCommands.size(), 5u);
  // Ids must be unique across all three sections, and every argv must be non-empty, since an empty
  // argv never matches.
  std::set<std::string> ids;
  for (const auto* list : {&a.recoverySafeCommands, &a.bootstrapCommands, &a.breakGlassCommands}) {
    for (const RecoverySafeCommandEntry& e : *list) {
      EXPECT_TRUE(ids.insert(e.id).second) << "duplicate id " << e.id;
      EXPECT_FALSE(e.argv.empty()) << e.id;
    }
  }
  // The same artifact on every call.
  EXPECT_EQ(LoadRecoverySafeArtifact().value(), loaded.value());

  // An end-to-end check: id resolves to the recovery.id entry and reports the artifact's version.
  const std::optional<RecoverySafeMatch> m = MatchRecoverySafeAction("Bash", BashInput("id"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->entryID, "recovery.id");
  EXPECT_EQ(m->version, "recovery-safe-v1");
}

TEST(RecoverySafeAllowlistTest, DecodeFailureIsKeptAndNeverRetried) {
  // Each document fails at a different step: the empty string and { fail parsing, [] is not an
  // object, a numeric version fails string binding, and a non-object entry fails entry binding.
  for (std::string_view doc : {"", "{", "[]", R"({"version":5})", R"({"break_glass_commands":[1]})"}) {
    // A fresh object per document gives each one its own once flag and decode counter.
    RecoverySafeArtifactOnce once(doc);
    Result<const RecoverySafeArtifact*> first = once.Load();
    ASSERT_FALSE(first.ok()) << doc;
    Result<const RecoverySafeArtifact*> second = once.Load();
    ASSERT_FALSE(second.ok()) << doc;
    EXPECT_EQ(first.error().message(), second.error().message());
    // A second Load must return the same error without decoding again.
    EXPECT_EQ(once.decodings(), 1) << doc;
  }
}

// Eight threads race on the first Load; exactly one decode must run, and every thread must receive
// the same artifact pointer.
TEST(RecoverySafeAllowlistTest, ConcurrentFirstLoadsDecodeOnce) {
  RecoverySafeArtifactOnce once(RecoverySafeArtifactJSON());
  // A slot stays null if its thread's Load failed, and the checks below reject that.
  std::vector<const RecoverySafeArtifact*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      Result<const RecoverySafeArtifact*> r = once.Load();
      if (r.ok()) seen[i] = r.value();
    });
  }
  // All threads are joined before decodings and the slots are read, so no result is still being
  // written.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(once.decodings(), 1);
  for (const RecoverySafeArtifact* p : seen) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, seen[0]);
  }
}

// Drives CommandArgvMatches, StripRecoveryEnvPrefix and SingleRecoveryCommandArgv directly,
// without the tool and input layers.
TEST(RecoverySafeAllowlistTest, ArgvMatching) {
  const RecoverySafeCommandEntry exact{"e", {"Git", "status"}, "exact"};
  const RecoverySafeCommandEntry prefix{"p", {"quarn-hook", "install"}, "prefix"};
  // The match kind is compared case-sensitively, so PREFIX falls back to exact matching.
  const RecoverySafeCommandEntry odd{"o", {"quarn-hook", "install"}, "PREFIX"};
  // An entry with an empty argv must match nothing, not even an empty argv.
  const RecoverySafeCommandEntry empty{"z", {}, "prefix"};
  using Argv = std::vector<std::string>;
  EXPECT_TRUE(CommandArgvMatches(Argv{"git", "status"}, exact));  // entry lower-cased
  EXPECT_FALSE(CommandArgvMatches(Argv{"git"}, exact));
  EXPECT_FALSE(CommandArgvMatches(Argv{"git", "status", "-s"}, exact));
  EXPECT_TRUE(CommandArgvMatches(Argv{"quarn-hook", "install", "--apply"}, prefix));
  EXPECT_FALSE(CommandArgvMatches(Argv{"quarn-hook"}, prefix));
  EXPECT_FALSE(CommandArgvMatches(Argv{"quarn-hook", "install", "--apply"}, odd));  // not "prefix": exact
  EXPECT_FALSE(CommandArgvMatches(Argv{}, empty));
  EXPECT_FALSE(CommandArgvMatches(Argv{"x"}, empty));

  // Reads one segment into shell words and returns the texts left after the prefix is stripped.
  auto strip = [](std::string_view segment) {
    const ShellWords read = ReadShellWords(segment);
    Argv rest;
    for (const ShellWord& w : StripRecoveryEnvPrefix(read.words)) rest.push_back(w.text);
    return rest;
  };
  // env, one export and the assignments are dropped; an assignment after the command word stays as
  // an argument.
  EXPECT_EQ(strip("env export A=1 b_2=x cmd C=3"), (Argv{"cmd", "C=3"}));
  // env after export is kept as the command word, because only one order of the two is stripped.
  EXPECT_EQ(strip("export env x"), (Argv{"env", "x"}));
  // The env word is recognised case-sensitively, so ENV is the command and A=1 its argument.
  EXPECT_EQ(strip("ENV A=1"), (Argv{"ENV", "A=1"}));
  // env followed only by assignments leaves no words at all.
  EXPECT_EQ(strip("env A=1"), Argv{});
  // Quoting or escaping env and export does not stop them from being stripped, since their text
  // after shell reading is what is checked; the escaped = makes A=1 a plain word, so stripping
  // stops there.
  EXPECT_EQ(strip(R"(\env "export" A\=1 x)"), (Argv{"A=1", "x"}));  // A\=1 assigns nothing

  // The Windows path, the .exe suffix and the letter case are all normalised for the word after
  // sudo.
  EXPECT_EQ(SingleRecoveryCommandArgv("sudo D:\\bin\\Quarn.EXE Status"), (Argv{"sudo", "quarn", "status"}));
  // The cd prologue and the env prefix are both dropped before the argv is built.
  EXPECT_EQ(SingleRecoveryCommandArgv("cd /x && env A=1 /opt/Git.exe STATUS"), (Argv{"git", "status"}));
  // Input made only of prologue segments leaves no command, so no argv is produced.
  EXPECT_EQ(SingleRecoveryCommandArgv("cd /x && cd /y"), std::nullopt);
}

}  // namespace
}  // namespace quarn::policy
