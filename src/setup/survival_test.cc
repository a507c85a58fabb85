/*
 * Tests the survival battery with an injected decider in place of child processes. It checks the
 * exact payloads, the judged results and the full report text. It then covers LastMeaningfulLine,
 * SurvivalBrickReason, gateway resolution and the command's flag handling.
 */
#include "setup/survival.h"

#include <gtest/gtest.h>

#include "hook/gateway.h"
#include "tests/support/charter_testenv.h"

namespace quarn::setup {
namespace {

using quarn::testing::StateEnv;

// The separator used in the FAIL and BRICK lines.
const std::string kDash = "\xe2\x80\x94";

TEST(SurvivalBatteryTest, RunsEveryCallInOrderWithExactPayloads) {
  std::vector<std::string> payloads;
  SurvivalConfig cfg;
  cfg.apiKey = "k";
  // The decider records each payload and picks its answer by call number, so the order of the
  // calls is checked as well.
  cfg.execOne = [&payloads](const SurvivalConfig& c, std::string_view payload) {
    EXPECT_EQ(c.apiKey, "k");
    payloads.emplace_back(payload);
    // The second call is denied with a reason, the fourth without one, the
    // fifth never ran; the rest proceed.
    switch (payloads.size()) {
      case 2:
        // After CR LF handling the last non-blank line is "[QUARN] denied: gh", with its trailing
        // space trimmed.
        return SurvivalDecision{2, "[QUARN] version\r\n[QUARN] denied: gh \r\n\r\n  \n"};
      case 4:
        // Whitespace only gives no reason, so the fallback names the exit code.
        return SurvivalDecision{2, " \n"};
      case 5:
        // -1 with an empty stderr gives the did-not-run reason.
        return SurvivalDecision{-1, ""};
      default:
        return SurvivalDecision{0, "noise\n"};
    }
  };
  std::vector<SurvivalResult> results = RunSurvivalBattery(cfg);
  EXPECT_EQ(
      payloads,
      (std::vector<std::string>{
          R"({"session_id":"quarn-survival-smoke","tool_input":{"command":"git status"},"tool_name":"Bash"})",
          R"({"session_id":"quarn-survival-smoke","tool_input":{"command":"gh pr list"},"tool_name":"Bash"})",
          R"({"session_id":"quarn-survival-smoke","tool_input":{"command":"ls -la"},"tool_name":"Bash"})",
          R"({"session_id":"quarn-survival-smoke","tool_input":{"file_path":"README.md"},"tool_name":"Read"})",
          R"({"session_id":"quarn-survival-smoke","tool_input":{"skill":"quarn-status"},"tool_name":"Skill"})",
          R"({"session_id":"quarn-survival-smoke","tool_input":{"command":"echo quarn-survival-smoke"},"tool_name":"Bash"})",
          R"({"session_id":"quarn-survival-smoke","tool_input":{"command":"cat README.md"},"tool_name":"Bash"})",
      }));
  ASSERT_EQ(results.size(), 7u);
  EXPECT_FALSE(results[1].proceed);
  EXPECT_EQ(results[1].reason, "[QUARN] denied: gh");
  // A call that proceeded carries no reason.
  EXPECT_EQ(results[0].reason, "");

  std::string out;
  EXPECT_FALSE(ReportSurvival(results, output::BufferSink(&out)));
  // Three of seven bricked; the padding shows as two spaces after "Skill" and three after "Bash"
  // and "Read".
  EXPECT_EQ(out, "SURVIVAL FAIL 3/7 normal calls BRICKED under enforcement " + kDash +
                     " enforcement MUST NOT be enabled (gov#660)\n"
                     "  ok    Bash   git status\n"
                     "  BRICK Bash   gh pr list " +
                     kDash +
                     " exit=2 [QUARN] denied: gh\n"
                     "  ok    Bash   ls\n"
                     "  BRICK Read   file read " +
                     kDash +
                     " exit=2 blocked (exit 2, no reason on stderr)\n"
                     "  BRICK Skill  skill/config load " +
                     kDash +
                     " exit=-1 hook did not run (see stderr)\n"
                     "  ok    Bash   benign bash (echo)\n"
                     "  ok    Bash   benign cat\n");
}

TEST(SurvivalBatteryTest, PassAndEmptyReports) {
  SurvivalConfig cfg;
  cfg.execOne = [](const SurvivalConfig&, std::string_view) { return SurvivalDecision{0, ""}; };
  std::string out;
  EXPECT_TRUE(ReportSurvival(RunSurvivalBattery(cfg), output::BufferSink(&out)));
  EXPECT_EQ(out,
            "SURVIVAL PASS 7/7 normal calls proceed under enforcement\n"
            "  ok    Bash   git status\n"
            "  ok    Bash   gh pr list\n"
            "  ok    Bash   ls\n"
            "  ok    Read   file read\n"
            "  ok    Skill  skill/config load\n"
            "  ok    Bash   benign bash (echo)\n"
            "  ok    Bash   benign cat\n");

  out.clear();
  // An empty result list fails rather than passing vacuously.
  EXPECT_FALSE(ReportSurvival({}, output::BufferSink(&out)));
  EXPECT_EQ(out, "SURVIVAL FAIL 0/0 " + kDash +
                     " no normal calls were run; cannot prove enforcement survival, refusing "
                     "(gov#660)\n");
}

TEST(SurvivalBatteryTest, LastMeaningfulLine) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"\n \n\t\r\n", ""},
      {"one", "one"},
      {"first\nsecond\n", "second"},
      {"a\r\n  b  \r\n\r\n\n", "b"},
      {"a\rb", "a\rb"},  // a lone CR does not end a line; inner text is kept
      {"x\n\xc2\xa0\n", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(LastMeaningfulLine(c.in), c.want) << c.in;
  // The stderr line beats the -1 fallback.
  EXPECT_EQ(SurvivalBrickReason({-1, "cannot resolve quarn-hook binary path: boom"}),
            "cannot resolve quarn-hook binary path: boom");
  EXPECT_EQ(SurvivalBrickReason({-1, ""}), "hook did not run (see stderr)");
  // A stderr of only a line break falls through to the exit-code message.
  EXPECT_EQ(SurvivalBrickReason({78, "\n"}), "blocked (exit 78, no reason on stderr)");
}

TEST(SurvivalBatteryTest, GatewayURLResolution) {
  StateEnv env;  // clears QUARN_GATEWAY_URL, restores it afterwards
  EXPECT_EQ(ResolveGatewayURL(""), hook::kDefaultGatewayURL);
  // Surrounding spaces are kept, from the flag and from the environment alike.
  EXPECT_EQ(ResolveGatewayURL(" http://flag "), " http://flag ");
  env.Set("QUARN_GATEWAY_URL", " http://env");
  EXPECT_EQ(ResolveGatewayURL(""), " http://env");
  // A non-empty flag beats the environment.
  EXPECT_EQ(ResolveGatewayURL("http://flag"), "http://flag");
}

TEST(SurvivalCommandTest, FlagErrorsRunNothing) {
  std::string out, err;
  // Unknown flag: exit 64, usage on the error sink and nothing on standard output.
  EXPECT_EQ(RunSurvivalSmoke({"--bogus"}, output::BufferSink(&out), output::BufferSink(&err)), 64);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err.rfind("flag provided but not defined: -bogus\nUsage of quarn-hook survival:\n", 0),
            0u)
      << err;
  EXPECT_NE(
      err.find("  -gateway-url string\n    \tGateway URL to run the battery against (default: "
               "QUARN_GATEWAY_URL or https://gateway.quarn.dev).\n"),
      std::string::npos)
      << err;
  err.clear();
  // -h gets the same exit code and usage text as a flag error.
  EXPECT_EQ(RunSurvivalSmoke({"-h"}, output::BufferSink(&out), output::BufferSink(&err)), 64);
  EXPECT_EQ(err.rfind("Usage of quarn-hook survival:\n", 0), 0u);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace quarn::setup
