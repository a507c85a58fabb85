/*
 * Tests the decision decoder against a table of hook outputs, and the self test command against a
 * shell script that takes the executable's place. Each fixture test gets a fresh temporary
 * directory and an API key, and TearDown removes both of them along with the trigger variable. The
 * script writes its arguments, stdin and trigger value into that directory, so a test can read
 * back what the child received. JudgesTheChild compares the three report lines exactly. It checks
 * the verdict line exactly, or by prefix where the message text comes from the decoder or the
 * process layer.
 */
#include "setup/selftest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/env.h"
#include "base/file.h"

namespace quarn::setup {
namespace {

// Each case gives raw stdout, whether decoding succeeds, and the expected decision on success. The
// second case shows that member names match regardless of letter case and that surrounding blanks
// are accepted.
TEST(DecodePermissionDecisionTest, Table) {
  struct Case {
    const char* out;
    bool ok;
    const char* decision;
  } cases[] = {
      {R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
       R"("permissionDecisionReason":"r"}})"
       "\n",
       true, "deny"},
      {R"( {"HOOKSPECIFICOUTPUT":{"permissiondecision":"deny"}} )", true, "deny"},
      {R"({"hookSpecificOutput":{"permissionDecision":"allow"}})", true, "allow"},
      {R"({"other":1})", true, ""},
      {R"({"hookSpecificOutput":null})", true, ""},
      {"null", true, ""},
      // Duplicates merge in order; the last decision wins.
      {R"({"hookSpecificOutput":{"permissionDecision":"deny"},"hookSpecificOutput":{"x":1}})", true,
       "deny"},
      {R"({"hookSpecificOutput":{"permissionDecision":"deny"},"hookSpecificOutput":)"
       R"({"permissionDecision":"ask"}})",
       true, "ask"},
      {"", false, ""},
      {"not json", false, ""},
      {R"({"a":1}{"b":2})", false, ""},
      {"[1]", false, ""},
      {R"({"hookSpecificOutput":"deny"})", false, ""},
      {R"({"hookSpecificOutput":{"permissionDecision":true}})", false, ""},
      {R"({"hookSpecificOutput":{"permissionDecisionReason":5,"permissionDecision":"deny"}})",
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Result<std::string> got = DecodePermissionDecision(c.out);
    // On a mismatch the message shows the value or the error the result actually holds.
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? *got : got.error().message());
    if (c.ok) {
      EXPECT_EQ(*got, c.decision);
    }
  }
}

// Runs the command against a shell script standing in for the program.
class SelfTestCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/selftest-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so once the assert passes, tmpl holds the created
    // directory's path.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    env::Set("QUARN_API_KEY", "qk-selftest");
  }
  void TearDown() override {
    env::Unset("QUARN_API_KEY");
    env::Unset("OPENCLAW_TRIGGER");
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // A script that records its arguments, input and trigger, then runs `body`.
  std::string Script(const std::string& body) {
    // Every call overwrites the same path, so each case in a loop replaces the previous script,
    // and each run overwrites the recorded files.
    std::string path = dir_ + "/hook";
    std::string text =
        "#!/bin/sh\n"
        "printf '%s' \"$*\" > '" +
        dir_ +
        "/args'\n"
        "cat > '" +
        dir_ +
        "/stdin'\n"
        "printf '%s' \"$OPENCLAW_TRIGGER\" > '" +
        dir_ + "/trigger'\n" + body + "\n";
    EXPECT_TRUE(file::WriteFile(path, text, file::Flush::kNo).ok());
    // The script is started directly as the child's program, so it needs the execute bits.
    chmod(path.c_str(), 0755);
    return path;
  }
  int Run(const Result<std::string>& exe) {
    // Clearing first means err_ holds only the report of the latest run.
    err_.clear();
    return RunTestWith(exe, output::BufferSink(&err_));
  }
  std::string Recorded(const std::string& name) {
    Result<std::string> r = file::ReadFile(dir_ + "/" + name, file::kNoLimit);
    // An absent record reads as <missing>, which FailuresBeforeTheChild uses to show that no child
    // was started.
    return r.ok() ? *r : "<missing>";
  }

  std::string dir_, err_;
};

TEST_F(SelfTestCommandTest, JudgesTheChild) {
  const std::string deny =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
      R"("permissionDecisionReason":"no sudo"}})";
  struct Case {
    std::string body;
    int code;
    std::string report;   // the three report lines
    std::string verdict;  // the last line, or its prefix when ending in ": "
  } cases[] = {
      {"printf '%s\\n' '" + deny + "'; echo '  [QUARN] denied  ' >&2; exit 2", 0,
       "  exit code: 2\n  stdout: " + deny + "\n  stderr: [QUARN] denied\n",
       "PASS: factory test \xE2\x80\x94 deny verdict correct (enforce mode)\n"},
      {"exit 0", 1, "  exit code: 0\n  stdout: \n  stderr: \n",
       "FAIL: setup test sudo was not caught by an active default charter\n"},
      {"exit 2", 1, "  exit code: 2\n  stdout: \n  stderr: \n",
       "FAIL: stdout not valid hookSpecificOutput JSON: "},
      {"echo '{\"a\":1}'; echo '{\"a\":1}'; exit 2", 1,
       "  exit code: 2\n  stdout: {\"a\":1}\n{\"a\":1}\n  stderr: \n",
       "FAIL: stdout not valid hookSpecificOutput JSON: "},
      {"echo '{\"decision\":\"block\"}'; exit 2", 1,
       "  exit code: 2\n  stdout: {\"decision\":\"block\"}\n  stderr: \n",
       "FAIL: expected permissionDecision=deny, got \n"},
      {"echo '{\"hookSpecificOutput\":{\"permissionDecision\":\"allow\"}}'; exit 2", 1,
       "  exit code: 2\n  stdout: {\"hookSpecificOutput\":{\"permissionDecision\":\"allow\"}}\n"
       "  stderr: \n",
       "FAIL: expected permissionDecision=deny, got allow\n"},
      {"printf '%s' '" + deny + "'; exit 1", 1,
       "  exit code: 1\n  stdout: " + deny + "\n  stderr: \n", "FAIL: unexpected exit code 1\n"},
      {"kill -9 $$", 1, "  exit code: -1\n  stdout: \n  stderr: \n",
       "FAIL: unexpected exit code -1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::string exe = Script(c.body);
    EXPECT_EQ(Run(exe), c.code);
    // The report is matched as a prefix, and the verdict is everything after it. Stdout and stderr
    // are trimmed only at their ends: "  [QUARN] denied  " reports as "[QUARN] denied", and two
    // echoed lines keep their inner line feed.
    ASSERT_TRUE(err_.starts_with(c.report)) << err_;
    std::string verdict = err_.substr(c.report.size());
    // Verdicts ending in ": " carry a decoder or process message whose wording is not fixed here.
    // So only the prefix is checked, plus that the verdict is a single line ending in its line
    // feed.
    if (c.verdict.ends_with(": ")) {
      EXPECT_TRUE(verdict.starts_with(c.verdict)) << verdict;
      EXPECT_EQ(verdict.find('\n'), verdict.size() - 1) << verdict;
    } else {
      EXPECT_EQ(verdict, c.verdict);
    }
  }
}

TEST_F(SelfTestCommandTest, ChildGetsTheFixedCallAndTrigger) {
  env::Set("OPENCLAW_TRIGGER", "cron");  // the added entry wins over an inherited one
  std::string exe = Script("exit 0");
  Run(exe);
  // The script records $* with printf, so "pre" shows the child got exactly that one argument.
  EXPECT_EQ(Recorded("args"), "pre");
  EXPECT_EQ(Recorded("stdin"), kSelfTestInput);
  // Pins the length of the fixed input, so any edit to it shows up here.
  EXPECT_EQ(kSelfTestInput.size(), 142u);
  // The added trigger entry replaced the inherited "cron" value set above.
  EXPECT_EQ(Recorded("trigger"), "quarn-hook-setup-test");
}

// Follows the order of RunTestWith's checks: the key, then the executable lookup result, then
// starting the child.
TEST_F(SelfTestCommandTest, FailuresBeforeTheChild) {
  std::string exe = Script("exit 2");

  // An empty value counts as unset, so the script is never run.
  env::Set("QUARN_API_KEY", "");
  EXPECT_EQ(Run(exe), 1);
  EXPECT_EQ(err_, "FAIL: QUARN_API_KEY not set\n");
  EXPECT_EQ(Recorded("args"), "<missing>");  // no child was started

  env::Set("QUARN_API_KEY", " ");  // blanks count as set
  // The path itself is given as found, but nothing exists there, so starting the child fails with
  // the process layer's message.
  EXPECT_EQ(Run(dir_ + "/absent"), 1);
  EXPECT_TRUE(err_.starts_with("FAIL: could not run self: ")) << err_;
  EXPECT_EQ(err_.find('\n'), err_.size() - 1);

  // A Result holding an Error gives the cannot-find failure, with the message copied verbatim.
  EXPECT_EQ(Run(Error("readlink /proc/self/exe: no such file or directory")), 1);
  EXPECT_EQ(err_,
            "FAIL: cannot find own binary: readlink /proc/self/exe: no such file or directory\n");
}

}  // namespace
}  // namespace quarn::setup
