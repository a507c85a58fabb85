/*
 * Drives RunInstall and RunUninstall end to end against the temporary home of a StateEnv,
 * capturing both sinks into strings. The survival gate is swapped for a counting lambda that can
 * be told to deny, so tests can check how many gate decisions ran, which config reached the gate,
 * and that refusals happen before it. Each test clears the buffers through the Install and
 * Uninstall helpers, so assertions see only the latest run. The cases cover key sources, refusals,
 * hook path recognition, PATH warnings, host-invalid settings, print mode, the gate refusal and
 * the write, backup and uninstall round trip.
 */
#include "setup/install.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "setup/survival.h"
#include "tests/support/charter_testenv.h"

namespace quarn::setup {
namespace {

using quarn::testing::StateEnv;

// Spliced into the expected gate refusal between "failed" and "enabling" in
// GateRefusesWhenACallIsBricked.
const std::string kDash = "\xe2\x80\x94";

class InstallCommandTest : public ::testing::Test {
 protected:
  // PATH holds only the stub quarn-hook, so the default hook path is found and no warning appears
  // unless a test changes PATH; QUARN_MODE is unset so the gate config does not pick up a mode
  // from the surrounding environment.
  void SetUp() override {
    // quarn-hook is on PATH, as the default hook path needs.
    StateEnv::Write(env_.tmpdir() + "/bin/quarn-hook", "#!/bin/sh\n", 0755);
    env_.Set("PATH", env_.tmpdir() + "/bin");
    env_.Unset("QUARN_MODE");
    decisions_ = 0;
    // SurvivalGateDecider() is assignable and shared by every caller, so this lambda replaces the
    // gate for all installs in the test.
    SurvivalGateDecider() = [this](const SurvivalConfig& cfg, std::string_view) {
      ++decisions_;
      gateCfg_ = cfg;
      // With deny_ set, each decision carries 2 and a QUARN message; otherwise 0 and no text.
      return SurvivalDecision{deny_ ? 2 : 0, deny_ ? "[QUARN] nope\n" : ""};
    };
  }
  // Clearing the decider matters because the lambda captures `this`, which is gone once the
  // fixture is destroyed.
  void TearDown() override { SurvivalGateDecider() = nullptr; }

  int Install(const std::vector<std::string>& args, const LineReader& in = nullptr) {
    out_.clear();
    err_.clear();
    return RunInstall(args, output::BufferSink(&out_), output::BufferSink(&err_), in);
  }
  int Uninstall(const std::vector<std::string>& args) {
    out_.clear();
    err_.clear();
    return RunUninstall(args, output::BufferSink(&out_), output::BufferSink(&err_));
  }
  // The settings file install writes and uninstall edits, under the test home.
  std::string Settings() const { return env_.home() + "/.claude/settings.json"; }

  StateEnv env_;
  std::string out_, err_;
  // Counts gate decisions across every install in one test; a full gate run adds 7.
  int decisions_ = 0;
  bool deny_ = false;
  // Only the config of the most recent decision is kept.
  SurvivalConfig gateCfg_;
};

// Each case selects one key source. A flag together with env "k" reports flag-warn, so the flag
// wins over the environment. An empty env value with no flag reports absent, yet install still
// exits 0.
TEST_F(InstallCommandTest, ApiKeySources) {
  struct Case {
    std::vector<std::string> args;
    const char* envKey;
    std::string auth;
  } cases[] = {
      {{"--api-key", "-"},
       "",
       "AUTH stdin pass quarn_***last8 (preferred; no shell-history leak)\n"},
      {{"--api-key=sk-secret-123"},
       "k",
       "AUTH flag-warn pass quarn_***last8 (value may leak to shell history/process listings; "
       "prefer --api-key -)\n"},
      {{}, "sk-env-456", "AUTH env pass quarn_***last8\n"},
      {{},
       "",
       "AUTH absent (settings installed; quarn-hook will allow on missing credentials until "
       "credentials are configured)\n"},
  };
  for (const Case& c : cases) {
    env_.Set("QUARN_API_KEY", c.envKey);
    int reads = 0;
    auto in = [&reads]() -> Result<std::string> {
      ++reads;
      return std::string("sk-stdin-789\n");
    };
    EXPECT_EQ(Install(c.args, in), 0);
    EXPECT_NE(out_.find(c.auth), std::string::npos) << out_;
    // Only the two-argument case, "--api-key -", calls the reader, and it calls it exactly once;
    // no other source touches the reader.
    EXPECT_EQ(reads, c.args.size() == 2 ? 1 : 0);
    // No fragment of any key reaches the report, because AUTH shows only the fixed mask.
    for (const char* secret : {"secret", "456", "789"}) {
      EXPECT_EQ(out_.find(secret), std::string::npos) << out_;
    }
  }
}

// Every case must exit 78 with exactly one BLOCKED line on errOut and nothing on out. A null home
// keeps the fixture's HOME; "" clears it.
TEST_F(InstallCommandTest, Refusals) {
  auto failingIn = []() -> Result<std::string> {
    return Error("read /dev/stdin: input/output error");
  };
  struct Case {
    std::vector<std::string> args;
    const char* home;
    std::string err;
  } cases[] = {
      {{}, "", "BLOCKED cannot resolve home directory; set $HOME or pass --home\n"},
      {{"--home="}, "", "BLOCKED cannot resolve home directory; set $HOME or pass --home\n"},
      {{"--api-key", "-"},
       nullptr,
       "BLOCKED could not read api key from stdin: read /dev/stdin: input/output error\n"},
      {{"--non-interactive", "--hook-path", "a b"},
       nullptr,
       "BLOCKED no api key resolved (--api-key *** QUARN_API_KEY env, or --api-key - stdin "
       "required)\n"},
      {{"--hook-path", "/opt/my tools/quarn-hook", "--print"},
       nullptr,
       "BLOCKED invalid hook path: path contains unsupported whitespace/control/quote "
       "characters\n"},
  };
  for (const Case& c : cases) {
    if (c.home != nullptr) env_.Set("HOME", c.home);
    EXPECT_EQ(Install(c.args, failingIn), 78) << c.err;
    EXPECT_EQ(err_, c.err);
    EXPECT_EQ(out_, "");
    // Restores the fixture's HOME so the next case starts from a resolvable home.
    if (c.home != nullptr) env_.Set("HOME", env_.home());
  }
  env_.Set("HOME", "");
  EXPECT_EQ(Uninstall({"--apply"}), 78);
  EXPECT_EQ(err_, "BLOCKED cannot resolve home directory; set $HOME or pass --home\n");
  EXPECT_EQ(out_, "");
  // None of the refusals reached the survival gate.
  EXPECT_EQ(decisions_, 0);
}

// Every hook path install accepts gives entries that uninstall recognises;
// any other is refused before anything is read or written.
TEST_F(InstallCommandTest, HookPathMustBeRecognisable) {
  // Accepted forms include a bare name, a mixed-case .EXE Windows path, a fully quoted path, a
  // doubled quote inside the path, and a ~ path. Each install followed by an uninstall leaves an
  // empty hooks object.
  for (const char* ok : {"/opt/bin/quarn-hook", "quarn-hook", "C:\\Tools\\QUARN-HOOK.EXE",
                         "'/opt/bin/quarn-hook'", "/opt/it''s/quarn-hook", "~/bin/Quarn-Hook"}) {
    EXPECT_EQ(Install({"--apply", "--hook-path", ok}), 0) << ok << err_;
    EXPECT_EQ(Uninstall({"--apply"}), 0) << ok << err_;
    EXPECT_EQ(StateEnv::Read(Settings()), "{\n  \"hooks\": {}\n}\n") << ok;
  }
  // The file is removed so the loop below can show that no refused install creates it.
  ASSERT_TRUE(file::Remove(Settings()).ok());
  const int gateRuns = decisions_;
  // Rejected forms: a last element that is not quarn-hook, an unbalanced quote, a trailing quote,
  // a .sh suffix, a trailing slash, and an appended ";x".
  for (const std::string bad :
       {"/opt/bin/qh", "/opt/it's/quarn-hook", "/opt/bin/quarn-hook'", "quarn-hook.sh",
        "/opt/quarn-hook/", "/opt/bin/quarn-hook;x"}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--apply", "--hook-path", bad},
          std::vector<std::string>{"--print", "--hook-path", bad}}) {
      EXPECT_EQ(Install(args), 78) << bad;
      // The message quotes the whole hook command, which is the path followed by " pre".
      EXPECT_EQ(err_, "BLOCKED invalid hook path: \"" + bad +
                          " pre\" would not be recognised as a quarn-hook entry, so uninstall "
                          "could not remove it: the path's last element must be quarn-hook (or "
                          "quarn-hook.exe), outside any quotes\n");
      EXPECT_EQ(out_, "");
    }
  }
  // Refusals under --apply happen before the gate, so the count does not move.
  EXPECT_EQ(decisions_, gateRuns);
  EXPECT_FALSE(StateEnv::Exists(Settings()));
}

// Without --hook-path the host runs the bare name: install warns when this
// environment's PATH does not find it, and changes nothing else. An explicit
// path that runs is not looked for on PATH.
TEST_F(InstallCommandTest, WarnsWhenQuarnHookIsNotOnPath) {
  const std::string warning =
      "WARNING quarn-hook is not on PATH: the host will not find the hook command \"quarn-hook "
      "pre\" and every tool call would run ungoverned; put the binary on PATH or pass "
      "--hook-path /path/to/quarn-hook\n";
  // Runs the same checks for a dry run and for --apply.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--apply"}}) {
    // With the stub on PATH there is no warning; the report captured here is the baseline.
    env_.Set("PATH", env_.tmpdir() + "/bin");
    EXPECT_EQ(Install(args), 0);
    EXPECT_EQ(err_, "");
    const std::string report = out_;

    // The tmpdir itself (with the stub only under bin/) and an empty PATH must both trigger the
    // warning.
    for (const std::string& path : {env_.tmpdir(), std::string()}) {
      env_.Set("PATH", path);
      (void)file::Remove(Settings());  // the same report: no backup line
      // The warning only adds to errOut; out matches the baseline exactly.
      EXPECT_EQ(Install(args), 0);
      EXPECT_EQ(err_, warning) << path;
      EXPECT_EQ(out_, report);
    }
    // PATH is still empty from the loop, so --print does not perform the PATH check.
    EXPECT_EQ(Install({"--print"}), 0);
    EXPECT_EQ(err_, "");
    EXPECT_EQ(Install({"--hook-path", env_.tmpdir() + "/bin/quarn-hook"}), 0);
    EXPECT_EQ(err_, "");
  }
}

// A settings file the host would refuse is never written: install and
// uninstall leave it and make no backup.
TEST_F(InstallCommandTest, NeverWritesAFileTheHostWouldRefuse) {
  // The PreToolUse array's first element is a string, which is the check the error names at
  // hooks.PreToolUse.0.
  ASSERT_TRUE(file::MkdirAll(env_.home() + "/.claude").ok());
  const std::string broken =
      R"({"hooks":{"PreToolUse":["lint",{"matcher":"","hooks":[{"type":"command","command":)"
      R"("quarn-hook pre"}]}]}})";
  StateEnv::Write(Settings(), broken);
  EXPECT_EQ(Install({"--apply"}), 78);
  EXPECT_EQ(err_,
            "BLOCKED install failed: the host would refuse this settings file, so it was not "
            "written: hooks.PreToolUse.0: expected a hook group object, got string\n");
  EXPECT_EQ(Uninstall({"--apply"}), 78);
  EXPECT_EQ(err_,
            "BLOCKED uninstall failed: the host would refuse this settings file, so it was not "
            "written: hooks.PreToolUse.0: expected a hook group object, got string\n");
  // Both refusals leave the file byte for byte and create no backup.
  EXPECT_EQ(StateEnv::Read(Settings()), broken);
  EXPECT_FALSE(StateEnv::Exists(Settings() + ".quarn-backup-20260301T120000Z"));
}

// --print wins over --apply: only the hooks fragment and the environment note are printed, the
// gate does not run, and nothing is written.
TEST_F(InstallCommandTest, PrintShowsOnlyTheFragment) {
  EXPECT_EQ(Install({"--print", "--apply", "--gateway-url", "http://gw"}), 0);
  EXPECT_EQ(out_.rfind("{\n  \"hooks\": {\n", 0), 0u);
  EXPECT_TRUE(
      out_.ends_with("}\n\nNote: quarn-hook reads QUARN_API_KEY and QUARN_GATEWAY_URL from the "
                     "inherited process environment. Gateway default: http://gw\n"));
  EXPECT_EQ(err_, "");
  EXPECT_EQ(decisions_, 0);
  EXPECT_FALSE(StateEnv::Exists(Settings()));
}

// All 7 probes are denied, so install exits 78 after exactly 7 decisions.
TEST_F(InstallCommandTest, GateRefusesWhenACallIsBricked) {
  env_.Set("QUARN_API_KEY", "k-1");
  env_.Set("QUARN_MODE", " Learning ");
  env_.Set("QUARN_GATEWAY_URL", "http://env-gw");
  deny_ = true;
  EXPECT_EQ(Install({"--apply", "--home", env_.home()}), 78);
  EXPECT_EQ(decisions_, 7);
  EXPECT_EQ(gateCfg_.apiKey, "k-1");
  // The mode reaches the gate untrimmed, spaces and case intact.
  EXPECT_EQ(gateCfg_.mode, " Learning ");                       // raw, from the environment
  EXPECT_EQ(gateCfg_.gatewayURL, "https://gateway.quarn.dev");  // the flag's default wins
  EXPECT_NE(out_.find("GATE enforce-survival-smoke (gov#660): proving normal calls proceed under "
                      "enforcement\nSURVIVAL FAIL 7/7 normal calls BRICKED"),
            std::string::npos)
      << out_;
  EXPECT_EQ(err_, "BLOCKED install refused: enforce-survival-smoke failed " + kDash +
                      " enabling enforcement would brick normal operation (gov#660).\n"
                      "Fix the enforce config/policy (see BRICK lines above), then re-run install. "
                      "Do NOT enforce a config that denies everyday calls.\n");
  // A refused gate leaves no settings file.
  EXPECT_FALSE(StateEnv::Exists(Settings()));

  // An empty --gateway-url lets the environment's URL through.
  EXPECT_EQ(Install({"--apply", "--gateway-url="}), 78);
  // An empty --gateway-url lets QUARN_GATEWAY_URL through.
  EXPECT_EQ(gateCfg_.gatewayURL, "http://env-gw");
}

// A first install reports without a BACKUP line because no earlier file exists.
TEST_F(InstallCommandTest, ApplyWritesAndUninstallRemoves) {
  env_.Set("QUARN_API_KEY", "k-1");
  EXPECT_EQ(Install({"--apply"}), 0);
  const std::string s = Settings();
  EXPECT_EQ(
      out_,
      "quarn-hook install 0.1.0\n"
      "DETECT claude-cli settings-json\n"
      "DETECT home " +
          env_.home() +
          "\n"
          "DETECT claude-settings " +
          s +
          "\n"
          "AUTH env pass quarn_***last8\n"
          "GATE enforce-survival-smoke (gov#660): proving normal calls proceed under enforcement\n"
          "SURVIVAL PASS 7/7 normal calls proceed under enforcement\n"
          "  ok    Bash   git status\n"
          "  ok    Bash   gh pr list\n"
          "  ok    Bash   ls\n"
          "  ok    Read   file read\n"
          "  ok    Skill  skill/config load\n"
          "  ok    Bash   benign bash (echo)\n"
          "  ok    Bash   benign cat\n"
          "WROTE " +
          s +
          " (merged QUARN PreToolUse/PostToolUse hooks)\n"
          "VERIFY PreToolUse timeout=120\n"
          "VERIFY wrapper command propagates quarn-hook exit/decision (no force-exit-0 wrapper)\n");
  EXPECT_EQ(err_, "");
  const std::string backup = s + ".quarn-backup-20260301T120000Z";
  // The backup name is checked to be absent after the first write.
  EXPECT_FALSE(StateEnv::Exists(backup));

  // The second install finds an existing file, so a BACKUP line comes right before WROTE.
  EXPECT_EQ(Install({"--apply"}), 0);
  EXPECT_NE(out_.find("\nBACKUP " + backup + "\nWROTE "), std::string::npos) << out_;

  // Without --apply, uninstall only reports WOULD WRITE and writes nothing.
  EXPECT_EQ(Uninstall({}), 0);
  EXPECT_EQ(out_,
            "quarn-hook uninstall 0.1.0\n"
            "DETECT claude-settings " +
                s +
                "\n"
                "WOULD WRITE " +
                s +
                " (remove-quarn-hooks)\n"
                "NOOP dry-run: no file written. Re-run with --apply to uninstall.\n");
  // A single-dash "-apply" is accepted as --apply.
  EXPECT_EQ(Uninstall({"-apply"}), 0);
  EXPECT_EQ(out_,
            "quarn-hook uninstall 0.1.0\n"
            "DETECT claude-settings " +
                s +
                "\n"
                "BACKUP " +
                backup +
                "\n"
                "WROTE " +
                s + " (removed QUARN hooks)\n");
  EXPECT_EQ(StateEnv::Read(s), "{\n  \"hooks\": {}\n}\n");
}

// A dry run exits 0 without reading the invalid file. Under --apply the gate runs its 7 decisions
// first, then the parse fails. The file stays untouched.
TEST_F(InstallCommandTest, InvalidSettingsFailAfterTheGate) {
  ASSERT_TRUE(file::MkdirAll(env_.home() + "/.claude").ok());
  StateEnv::Write(Settings(), "{oops");
  EXPECT_EQ(Install({}), 0);  // a dry run never reads the file
  EXPECT_EQ(Install({"--apply"}), 78);
  EXPECT_EQ(decisions_, 7);
  EXPECT_EQ(err_.rfind("BLOCKED install failed: settings.json is not valid JSON: ", 0), 0u) << err_;
  EXPECT_EQ(Uninstall({"--apply"}), 78);
  EXPECT_EQ(err_.rfind("BLOCKED uninstall failed: settings.json is not valid JSON: ", 0), 0u)
      << err_;
  EXPECT_EQ(StateEnv::Read(Settings()), "{oops");
}

}  // namespace
}  // namespace quarn::setup
