// The setup commands through the built binary: install and uninstall as dry
// runs and applied (settings file contents byte for byte), the survival
// battery against a stub gateway, and the refusals with their exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/governed_fixture.h"

namespace quarn::testing {
namespace {

const char kSettingsRel[] = ".claude/settings.json";

// One matcher group of the written settings file, as it stands in a hook list
// (without the line break after its closing brace).
std::string Group(const std::string& command, const std::string& matcher, bool timeout) {
  return "      {\n"
         "        \"hooks\": [\n"
         "          {\n"
         "            \"command\": \"" +
         command + "\",\n" + (timeout ? "            \"timeout\": 120,\n" : "") +
         "            \"type\": \"command\"\n"
         "          }\n"
         "        ],\n"
         "        \"matcher\": \"" +
         matcher + "\"\n" + "      }";
}

const std::string kFragment = "{\n"
                              "  \"hooks\": {\n"
                              "    \"PostToolUse\": [\n" +
                              Group("quarn-hook post", "", false) +
                              "\n"
                              "    ],\n"
                              "    \"PreToolUse\": [\n" +
                              Group("quarn-hook pre", "", true) +
                              "\n"
                              "    ]\n"
                              "  }\n"
                              "}\n";

const std::string kPass =
    "SURVIVAL PASS 7/7 normal calls proceed under enforcement\n"
    "  ok    Bash   git status\n"
    "  ok    Bash   gh pr list\n"
    "  ok    Bash   ls\n"
    "  ok    Read   file read\n"
    "  ok    Skill  skill/config load\n"
    "  ok    Bash   benign bash (echo)\n"
    "  ok    Bash   benign cat\n";

const char kGhDeny[] =
    R"([{"tool":"Bash","pattern":"^gh pr","verdict":"deny","reason":"no PRs","rule_id":"r-gh"}])";

class SetupTest : public GovernedTest {
 protected:
  void SetUp() override {
    GovernedTest::SetUp();
    r_.LinkTool("quarn-hook", HookRunner::BinaryPath());  // on PATH, as the default needs
  }
  std::string Settings() const { return r_.home() + "/" + kSettingsRel; }
  std::string Header() const {
    return "quarn-hook install 0.1.0\n"
           "DETECT claude-cli settings-json\n"
           "DETECT home " +
           r_.home() +
           "\n"
           "DETECT claude-settings " +
           Settings() + "\n";
  }
  void AllowEverything() {
    Org("team", "local");
    Charter("[]", "approve");
  }
  void DenyGh() {
    Org("team", "local");
    Charter(kGhDeny, "approve");
    Evaluate(Answer{200, R"({"verdict":"deny","action_id":"act-9","record_id":"rec-9"})"});
  }
};

TEST_F(SetupTest, InstallDryRunReadsNothing) {
  r_.WriteHomeFile(kSettingsRel, "{not json");
  RunResult res = r_.Run({"install"});
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.out,
            Header() +
                "AUTH env pass quarn_***last8\n"
                "WOULD WRITE " +
                Settings() +
                " (merge-quarn-hooks)\n"
                "\n"
                "--- begin settings.json fragment ---\n" +
                kFragment +
                "\n"
                "Note: quarn-hook reads QUARN_API_KEY and QUARN_GATEWAY_URL from the "
                "inherited process environment. Gateway default: https://gateway.quarn.dev\n"
                "--- end fragment ---\n"
                "\n"
                "VERIFY would-run-quarn-hook-on-path\n"
                "NOOP dry-run: no file written. Re-run with --apply to install.\n");
  EXPECT_EQ(r_.ReadHomeFile(kSettingsRel), "{not json");
  EXPECT_EQ(res.out.find(kKey), std::string::npos);
  EXPECT_TRUE(gw_.Requests().empty());

  // --print: the fragment alone, even with --apply.
  res = r_.Run({"install", "--print", "--apply", "--gateway-url=http://gw.test"});
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, kFragment +
                         "\nNote: quarn-hook reads QUARN_API_KEY and QUARN_GATEWAY_URL from the "
                         "inherited process environment. Gateway default: http://gw.test\n");
  EXPECT_TRUE(gw_.Requests().empty());

  // The key read from standard input is never shown.
  r_.env.erase("QUARN_API_KEY");
  res = r_.Run({"install", "--api-key", "-"}, "sk-from-stdin-123\n");
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_NE(res.out.find("\nAUTH stdin pass quarn_***last8 (preferred; no shell-history leak)\n"),
            std::string::npos);
  EXPECT_EQ(res.out.find("sk-from"), std::string::npos);
  res = r_.Run({"install", "--api-key", "-"});  // empty input is accepted
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_NE(res.out.find("\nAUTH stdin pass "), std::string::npos);
}

TEST_F(SetupTest, InstallApplyAndUninstall) {
  AllowEverything();
  // An empty --gateway-url lets QUARN_GATEWAY_URL reach the battery.
  RunResult res = r_.Run({"install", "--apply", "--gateway-url="});
  EXPECT_EQ(res.exitCode, 0) << res.err;
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.out,
            Header() +
                "AUTH env pass quarn_***last8\n"
                "GATE enforce-survival-smoke (gov#660): proving normal calls proceed under "
                "enforcement\n" +
                kPass + "WROTE " + Settings() +
                " (merged QUARN PreToolUse/PostToolUse hooks)\n"
                "VERIFY PreToolUse timeout=120\n"
                "VERIFY wrapper command propagates quarn-hook exit/decision (no "
                "force-exit-0 wrapper)\n");
  EXPECT_EQ(r_.ReadHomeFile(kSettingsRel), kFragment);
  // The battery's children used the gateway the environment names, with our key.
  std::vector<Received> lookups = gw_.Requests("GET", "/v1/orgs/me");
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups[0].Header("X-Quarn-Api-Key"), kKey);

  // Foreign settings survive; our entries are replaced, and a backup is made.
  const std::string foreign =
      "{\"model\":\"opus\",\"hooks\":{\"PreToolUse\":[{\"matcher\":\"Bash\",\"hooks\":"
      "[{\"type\":\"command\",\"command\":\"lint <x> & y\"},"
      "{\"type\":\"command\",\"command\":\"/old/bin/quarn-hook pre\",\"timeout\":5}]}]}}";
  r_.WriteHomeFile(kSettingsRel, foreign);
  res = r_.Run(
      {"install", "--apply", "--hook-path", "/opt/q/quarn-hook", "--gateway-url", gw_.Url()});
  ASSERT_EQ(res.exitCode, 0) << res.err;
  const std::string backupPrefix = "\nBACKUP " + Settings() + ".quarn-backup-";
  size_t at = res.out.find(backupPrefix);
  ASSERT_NE(at, std::string::npos) << res.out;
  std::string backup = res.out.substr(at + 8, res.out.find('\n', at + 1) - at - 8);
  ASSERT_EQ(backup.size(), Settings().size() + 30) << backup;  // ".quarn-backup-YYYYMMDDTHHMMSSZ"
  EXPECT_EQ(backup.back(), 'Z');
  EXPECT_EQ(backup[backup.size() - 8], 'T');
  EXPECT_NE(res.out.find(backup + "\nWROTE " + Settings()), std::string::npos);
  EXPECT_EQ(r_.ReadHomeFile(backup.substr(r_.home().size() + 1)), foreign);
  const std::string lint = Group("lint \\u003cx\\u003e \\u0026 y", "Bash", false);
  const std::string installed = "{\n"
                                "  \"hooks\": {\n"
                                "    \"PostToolUse\": [\n" +
                                Group("/opt/q/quarn-hook post", "", false) +
                                "\n"
                                "    ],\n"
                                "    \"PreToolUse\": [\n" +
                                lint + ",\n" + Group("/opt/q/quarn-hook pre", "", true) +
                                "\n"
                                "    ]\n"
                                "  },\n"
                                "  \"model\": \"opus\"\n"
                                "}\n";
  EXPECT_EQ(r_.ReadHomeFile(kSettingsRel), installed);

  // Uninstall: a dry run first, then the removal.
  res = r_.Run({"uninstall"});
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out,
            "quarn-hook uninstall 0.1.0\n"
            "DETECT claude-settings " +
                Settings() +
                "\n"
                "WOULD WRITE " +
                Settings() +
                " (remove-quarn-hooks)\n"
                "NOOP dry-run: no file written. Re-run with --apply to uninstall.\n");
  EXPECT_EQ(r_.ReadHomeFile(kSettingsRel), installed);
  res = r_.Run({"uninstall", "--apply"});
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.err, "");
  EXPECT_EQ(res.out.rfind("quarn-hook uninstall 0.1.0\nDETECT claude-settings " + Settings() +
                              "\nBACKUP " + Settings() + ".quarn-backup-",
                          0),
            0u)
      << res.out;
  EXPECT_TRUE(res.out.ends_with("Z\nWROTE " + Settings() + " (removed QUARN hooks)\n")) << res.out;
  EXPECT_EQ(r_.ReadHomeFile(kSettingsRel), "{\n"
                                           "  \"hooks\": {\n"
                                           "    \"PreToolUse\": [\n" +
                                               lint +
                                               "\n"
                                               "    ]\n"
                                               "  },\n"
                                               "  \"model\": \"opus\"\n"
                                               "}\n");
}

// What install does with the hook path: the bare name is only warned about
// when PATH lacks it; a path uninstall could not recognise is refused with
// nothing written; a recognisable one is written and uninstall removes it.
TEST_F(SetupTest, HookPathTable) {
  AllowEverything();
  const std::string kNotOnPath =
      "WARNING quarn-hook is not on PATH: the host will not find the hook command \"quarn-hook "
      "pre\" and every tool call would run ungoverned; put the binary on PATH or pass "
      "--hook-path /path/to/quarn-hook\n";
  for (const char* apply : {"--apply=false", "--apply"}) {
    SCOPED_TRACE(apply);
    // The battery asks the stub, through QUARN_GATEWAY_URL.
    RunResult onPath = r_.Run({"install", apply, "--gateway-url="});
    ASSERT_EQ(onPath.exitCode, 0) << onPath.err;
    EXPECT_EQ(onPath.err, "");
    std::filesystem::remove(r_.bindir() + "/quarn-hook");
    std::filesystem::remove(Settings());  // the same report: no backup line
    RunResult missing = r_.Run({"install", apply, "--gateway-url="});
    EXPECT_EQ(missing.exitCode, 0);
    EXPECT_EQ(missing.err, kNotOnPath);
    EXPECT_EQ(missing.out, onPath.out);
    r_.LinkTool("quarn-hook", HookRunner::BinaryPath());
  }
  ASSERT_GT(std::filesystem::remove_all(r_.home() + "/.claude"), 0u);

  for (const std::string path : {"/opt/bin/qh", "/opt/it's/quarn-hook"}) {
    RunResult res = r_.Run({"install", "--apply", "--hook-path", path});
    EXPECT_EQ(res.exitCode, 78) << path;
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "BLOCKED invalid hook path: \"" + path +
                           " pre\" would not be recognised as a quarn-hook entry, so uninstall "
                           "could not remove it: the path's last element must be quarn-hook (or "
                           "quarn-hook.exe), outside any quotes\n");
    EXPECT_FALSE(r_.HomeFileExists(".claude")) << path;
  }

  RunResult res =
      r_.Run({"install", "--apply", "--gateway-url=", "--hook-path", "/opt/bin/quarn-hook"});
  ASSERT_EQ(res.exitCode, 0) << res.err;
  EXPECT_NE(r_.ReadHomeFile(kSettingsRel).find("\"command\": \"/opt/bin/quarn-hook pre\""),
            std::string::npos);
  res = r_.Run({"uninstall", "--apply"});
  ASSERT_EQ(res.exitCode, 0) << res.err;
  EXPECT_EQ(r_.ReadHomeFile(kSettingsRel), "{\n  \"hooks\": {}\n}\n");
}

// --api-key chooses the AUTH line and nothing more: the key given there is
// neither stored nor sent; the battery uses the key of the environment.
TEST_F(SetupTest, ApiKeyFlagIsNeitherStoredNorUsed) {
  AllowEverything();
  const std::string flagKey = "qk-flag-never-used";
  RunResult res = r_.Run({"install", "--apply", "--gateway-url=", "--api-key", flagKey});
  ASSERT_EQ(res.exitCode, 0) << res.err;
  EXPECT_NE(res.out.find("\nAUTH flag-warn pass "), std::string::npos) << res.out;
  std::vector<Received> sent = gw_.Requests();
  ASSERT_FALSE(sent.empty());
  for (const Received& q : sent) {
    EXPECT_EQ(q.Header("X-Quarn-Api-Key"), kKey) << q.path;
    EXPECT_EQ(q.body.find(flagKey), std::string::npos) << q.path;
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(r_.home())) {
    if (!e.is_regular_file()) continue;
    EXPECT_EQ(r_.ReadHomeFile(std::filesystem::relative(e.path(), r_.home())).find(flagKey),
              std::string::npos)
        << e.path();
  }
}

// An explicit hook path that the host could not run is warned about, in the
// dry run and applied, and still written: the binary may be put there later.
// The path is read as the host's shell reads it.
TEST_F(SetupTest, HookPathThatCannotRunIsWarnedAbout) {
  AllowEverything();
  const std::string opt = r_.home() + "/opt";
  std::filesystem::create_directories(opt + "/dir/quarn-hook");
  r_.WriteHomeFile("opt/plain/quarn-hook", "#!/bin/sh\n", 0644);
  r_.WriteHomeFile("opt/exec/quarn-hook", "#!/bin/sh\n", 0755);
  struct Case {
    std::string path;
    std::string why;  // "" for no warning
  } cases[] = {
      {opt + "/typo/quarn-hook", "stat " + opt + "/typo/quarn-hook: no such file or directory"},
      {opt + "/dir/quarn-hook", "is a directory"},
      {opt + "/plain/quarn-hook", "permission denied"},
      {opt + "/exec/quarn-hook", ""},
      {"'" + opt + "/exec'/quarn-hook", ""},  // read as the host's shell reads it
  };
  for (const Case& c : cases) {
    const std::string warning =
        c.why.empty() ? ""
                      : "WARNING --hook-path " + c.path + " is not an executable file (" + c.why +
                            "): the host will not run the hook command \"" + c.path +
                            " pre\" and every tool call would run ungoverned; put the binary "
                            "there or pass --hook-path with the path of an executable "
                            "quarn-hook\n";
    for (const char* apply : {"--apply=false", "--apply"}) {
      SCOPED_TRACE(c.path + " " + apply);
      RunResult res = r_.Run({"install", apply, "--gateway-url=", "--hook-path", c.path});
      EXPECT_EQ(res.exitCode, 0);
      EXPECT_EQ(res.err, warning);
    }
    EXPECT_NE(r_.ReadHomeFile(kSettingsRel).find("\"command\": \"" + c.path + " pre\""),
              std::string::npos);
  }
  // A relative path runs from each session's own directory, wherever it is.
  RunResult rel = r_.Run({"install", "--gateway-url=", "--hook-path", "opt/exec/quarn-hook"});
  EXPECT_EQ(rel.exitCode, 0);
  EXPECT_EQ(rel.err,
            "WARNING --hook-path opt/exec/quarn-hook is relative: the host runs the hook command "
            "\"opt/exec/quarn-hook pre\" from each session's own directory, where it may find "
            "nothing, and every tool call would run ungoverned; pass the absolute path of "
            "quarn-hook\n");
}

TEST_F(SetupTest, UninstallWithoutSettingsFileCreatesNothing) {
  RunResult res = r_.Run({"uninstall", "--apply"});
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "quarn-hook uninstall 0.1.0\nDETECT claude-settings " + Settings() + "\n");
  EXPECT_FALSE(r_.HomeFileExists(".claude"));
}

TEST_F(SetupTest, InstallRefusedWhenTheBatteryBricksACall) {
  DenyGh();
  RunResult res = r_.Run({"install", "--apply", "--gateway-url", gw_.Url()});
  EXPECT_EQ(res.exitCode, 78);
  EXPECT_EQ(res.out,
            Header() +
                "AUTH env pass quarn_***last8\n"
                "GATE enforce-survival-smoke (gov#660): proving normal calls proceed under "
                "enforcement\n"
                "SURVIVAL FAIL 1/7 normal calls BRICKED under enforcement " +
                kDash +
                " enforcement MUST NOT be enabled (gov#660)\n"
                "  ok    Bash   git status\n"
                "  BRICK Bash   gh pr list " +
                kDash +
                " exit=2 [QUARN] proof: /dashboard/audit/act-9\n"
                "  ok    Bash   ls\n"
                "  ok    Read   file read\n"
                "  ok    Skill  skill/config load\n"
                "  ok    Bash   benign bash (echo)\n"
                "  ok    Bash   benign cat\n");
  EXPECT_EQ(res.err, "BLOCKED install refused: enforce-survival-smoke failed " + kDash +
                         " enabling enforcement would brick normal operation (gov#660).\n"
                         "Fix the enforce config/policy (see BRICK lines above), then re-run "
                         "install. Do NOT enforce a config that denies everyday calls.\n");
  EXPECT_FALSE(r_.HomeFileExists(kSettingsRel));
}

TEST_F(SetupTest, SurvivalCommand) {
  // No key: every child allows without asking anyone.
  r_.env.erase("QUARN_API_KEY");
  RunResult res = r_.Run({"survival"});
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, kPass);
  EXPECT_EQ(res.err, "");
  EXPECT_TRUE(gw_.Requests().empty());

  // With a key, the flag's gateway decides; a deny bricks the battery.
  r_.env["QUARN_API_KEY"] = kKey;
  r_.env["QUARN_GATEWAY_URL"] = "http://127.0.0.1:1";
  DenyGh();
  res = r_.Run({"survival", "--gateway-url", gw_.Url(), "ignored-argument"});
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_NE(res.out.find("SURVIVAL FAIL 1/7 normal calls BRICKED under enforcement"),
            std::string::npos)
      << res.out;
  EXPECT_NE(res.out.find("\n  BRICK Bash   gh pr list " + kDash +
                         " exit=2 [QUARN] proof: /dashboard/audit/act-9\n"),
            std::string::npos)
      << res.out;
  EXPECT_FALSE(gw_.Requests("GET", "/v1/charters").empty());
}

TEST_F(SetupTest, SurvivalModeIsImposedOnlyByTheFlag) {
  // Without an agent identity, the hook mode "enforce" denies every call.
  r_.env.erase("QUARN_AGENT_ID");
  r_.env["QUARN_MODE"] = "enforce";
  AllowEverything();
  RunResult res = r_.Run({"survival"});
  EXPECT_EQ(res.exitCode, 0) << res.out;  // the shell's QUARN_MODE is not passed on
  EXPECT_EQ(res.out, kPass);

  r_.env.erase("QUARN_MODE");
  res = r_.Run({"survival", "--mode=enforce"});
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_EQ(res.out.rfind("SURVIVAL FAIL 7/7 normal calls BRICKED under enforcement", 0), 0u)
      << res.out;
  EXPECT_NE(res.out.find("\n  BRICK Bash   git status " + kDash + " exit=2 "), std::string::npos)
      << res.out;
}

TEST_F(SetupTest, FlagErrorsAndRefusals) {
  for (const std::string cmd : {"install", "uninstall", "survival"}) {
    for (const char* arg : {"--bogus", "-h"}) {
      RunResult res = r_.Run({cmd, arg});
      EXPECT_EQ(res.exitCode, 64) << cmd << " " << arg;
      EXPECT_EQ(res.out, "") << cmd << " " << arg;
      EXPECT_NE(res.err.find("Usage of quarn-hook " + cmd + ":\n"), std::string::npos) << res.err;
      EXPECT_EQ(res.err.rfind("flag provided but not defined: -bogus\n", 0) == 0,
                std::string(arg) == "--bogus")
          << res.err;
    }
  }
  EXPECT_TRUE(gw_.Requests().empty());

  r_.env["HOME"] = "";
  for (const std::string cmd : {"install", "uninstall"}) {
    RunResult res = r_.Run({cmd, "--apply", "--home="});
    EXPECT_EQ(res.exitCode, 78) << cmd;
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "BLOCKED cannot resolve home directory; set $HOME or pass --home\n");
  }
  r_.env.erase("HOME");
  r_.env["HOME"] = r_.home();

  r_.env.erase("QUARN_API_KEY");
  RunResult res = r_.Run({"install", "--non-interactive", "--hook-path", "a b"});
  EXPECT_EQ(res.exitCode, 78);
  EXPECT_EQ(res.err,
            "BLOCKED no api key resolved (--api-key *** QUARN_API_KEY env, or --api-key - stdin "
            "required)\n");
  res = r_.Run({"install", "--apply", "--hook-path", "/my tools/quarn-hook"});
  EXPECT_EQ(res.exitCode, 78);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err,
            "BLOCKED invalid hook path: path contains unsupported whitespace/control/quote "
            "characters\n");

  // An invalid settings file passes the battery, then stops the write.
  r_.WriteHomeFile(kSettingsRel, "[]");
  res = r_.Run({"install", "--apply"});
  EXPECT_EQ(res.exitCode, 78);
  EXPECT_NE(res.out.find(kPass), std::string::npos);
  EXPECT_EQ(res.err.rfind("BLOCKED install failed: settings.json is not valid JSON: ", 0), 0u)
      << res.err;
  EXPECT_EQ(r_.ReadHomeFile(kSettingsRel), "[]");
}

}  // namespace
}  // namespace quarn::testing
