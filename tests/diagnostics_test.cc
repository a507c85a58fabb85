// The diagnostic commands through the built binary: lint-charter on good,
// bad and missing files, test against a gateway whose charter denies the
// dangerous call and one whose charter lets it through, and whoami with and
// without a key and with an unreachable gateway.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "tests/governed_fixture.h"

namespace quarn::testing {
namespace {

// The tail of the success line, printed after "lint-charter: OK", the dash and the file name
// exactly as given on the command line.
const std::string kOKSuffix = " has no invalid or RE2-incompatible rules\n";

// Splits on '\n' and drops the terminators, so a final newline adds no empty element but a blank
// line in the middle does. For example, "a\n\nb\n" gives {"a", "", "b"}, and an empty string gives
// no lines.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  for (size_t start = 0; start < s.size();) {
    size_t nl = s.find('\n', start);
    // A last line with no newline still counts: "x" gives {"x"}.
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Adds nothing of its own; the tests use the runner r_, the stub gateway gw_ and helpers such as
// Org, Charter and Routes inherited from GovernedTest.
class DiagnosticsTest : public GovernedTest {};

// --- lint-charter -------------------------------------------------------------

TEST_F(DiagnosticsTest, LintCharterCleanFiles) {
  // The object form with two rules. The Read rule's empty pattern must not count as a finding.
  r_.WriteHomeFile("charter.json",
                   R"({"name":"prod","rules":[{"tool":"Bash","pattern":"^sudo ","verdict":"deny",)"
                   R"("rule_id":"no-sudo"},{"tool":"Read","pattern":"","verdict":"approve"}]})");
  // A bare array with no rules is also a clean charter.
  r_.WriteHomeFile("bare.json", "[]");
  for (const char* name : {"charter.json", "bare.json"}) {
    RunResult res = r_.Run({"lint-charter", name});
    EXPECT_EQ(res.exitCode, 0) << name;
    EXPECT_EQ(res.out, "lint-charter: OK " + kDash + " " + name + kOKSuffix);
    EXPECT_EQ(res.err, "");
  }
  // The command reads one file and never talks to the gateway.
  EXPECT_TRUE(gw_.Requests().empty());
}

TEST_F(DiagnosticsTest, LintCharterReportsFindings) {
  // Three rules: "del" does not compile (the '(' is never closed), "sk" compiles but reads like a
  // literal scopekey, and "ok" is clean and must add nothing to the report.
  r_.WriteHomeFile("bad.json", R"J({"rules":[
    {"tool":"Bash","pattern":"rm (-rf","verdict":"deny","rule_id":"del"},
    {"tool":"Bash","pattern":"tool=Bash|op=exec","verdict":"deny","rule_id":"sk"},
    {"tool":"Bash","pattern":"^git push","verdict":"deny","rule_id":"ok"}]})J");
  RunResult res = r_.Run({"lint-charter", "bad.json"});
  // Exit 1 because at least one error-severity finding exists.
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_EQ(res.err, "");
  std::vector<std::string> lines = Lines(res.out);
  // Each finding is a blank line plus four lines (header, pattern, problem, fix), and the summary
  // has its own blank line before it: 2 × 5 + 2 = 12. The trailing newline adds no element.
  ASSERT_EQ(lines.size(), 12u) << res.out;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], R"([error] rule "del" (compile_error))");
  EXPECT_EQ(lines[2], "  pattern: rm (-rf");
  // The problem text comes from the regex compiler, so only its presence is checked: "  problem: "
  // is 11 characters, and anything longer carries a message.
  EXPECT_TRUE(lines[3].starts_with("  problem: ") && lines[3].size() > 11) << lines[3];
  // The suggested fix is the pattern itself, anchored with ^ and $ and with the '(' escaped.
  EXPECT_EQ(
      lines[4],
      "  fix:     Check for unbalanced parentheses/brackets. If this is a literal token (e.g. "
      "a scopekey), don't write it as a regex " +
          kDash + R"( use an exact match, or anchor and escape it: ^rm \(-rf$.)");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], R"([warn] rule "sk" (scopekey_literal))");
  EXPECT_EQ(lines[7], "  pattern: tool=Bash|op=exec");
  EXPECT_EQ(lines[8],
            "  problem: pattern compiles, but its '|' read as regex alternation rather than "
            "literal delimiters");
  // Here the escaped form escapes each '|' so it stands as a literal delimiter.
  EXPECT_EQ(
      lines[9],
      "  fix:     Looks like a literal scopekey/token, not a pattern. As a regex the '|' are "
      "alternation " +
          kDash +
          " this matches ANY '|'-separated fragment (over-broad) and '.' matches any char. Use "
          R"(an exact match, or anchor and escape it: ^tool=Bash\|op=exec$.)");
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11], "lint-charter: 1 error(s), 1 warning(s)");

  // Warnings alone pass, unless --strict.
  r_.WriteHomeFile("warn.json", R"([{"pattern":"a=1|b=2","rule_id":"w"}])");
  // This rule has no tool or verdict and still lints; one warning alone gives exit 0.
  res = r_.Run({"lint-charter", "warn.json"});
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_TRUE(res.out.ends_with("\nlint-charter: 0 error(s), 1 warning(s)\n")) << res.out;
  // --strict comes before the file name. It changes only the exit code; the report is the same.
  res = r_.Run({"lint-charter", "--strict", "warn.json"});
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_TRUE(res.out.ends_with("\nlint-charter: 0 error(s), 1 warning(s)\n")) << res.out;
}

TEST_F(DiagnosticsTest, LintCharterFailures) {
  const std::string usage = "usage: quarn-hook lint-charter [--strict] <charter.json>\n";
  // Four distinct parse failures: empty input, "rules" that is null, an array whose elements are
  // not rule objects, and JSON cut off mid-array.
  r_.WriteHomeFile("empty.json", "");
  r_.WriteHomeFile("null-rules.json", R"({"rules":null})");
  r_.WriteHomeFile("numbers.json", "[1,2,3]");
  r_.WriteHomeFile("cut.json", R"([{"pattern":"x"},)");
  // Exit 64 marks a usage error and 66 a file that cannot be read or parsed. --help after a file
  // name wins, printing usage to stdout with exit 0.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;  // a prefix when it ends in ": "
  } cases[] = {
      {{"lint-charter"}, 64, "", usage},
      {{"lint-charter", "--strict"}, 64, "", usage},
      {{"lint-charter", "a.json", "b.json"}, 64, "", "unexpected extra argument: b.json\n"},
      {{"lint-charter", "a.json", "--help"},
       0,
       usage + "  reads a charter artifact (or a bare rules array) and reports\n"
               "  any rule whose regex is invalid or RE2-incompatible.\n"
               "  --strict: also fail (exit 1) on warn-severity findings.\n",
       ""},
      {{"lint-charter", "missing.json"}, 66, "", "cannot read charter file \"missing.json\": "},
      {{"lint-charter", "empty.json"},
       66,
       "",
       "cannot parse charter \"empty.json\": expected a charter object with a \"rules\" array, or "
       "a bare rules array, got empty input\n"},
      {{"lint-charter", "null-rules.json"},
       66,
       "",
       "cannot parse charter \"null-rules.json\": charter \"rules\" must be a JSON array, got "
       "null\n"},
      {{"lint-charter", "cut.json"},
       66,
       "",
       "cannot parse charter \"cut.json\": expected a charter object with a \"rules\" array, or a "
       "bare rules array: "},
      {{"lint-charter", "numbers.json"},
       66,
       "",
       "invalid charter rules in \"numbers.json\": invalid charter rules JSON: "},
  };
  for (const Case& c : cases) {
    // The last argument labels each case in failure output.
    SCOPED_TRACE(c.args.back());
    RunResult res = r_.Run(c.args);
    EXPECT_EQ(res.exitCode, c.code);
    EXPECT_EQ(res.out, c.out);
    // Where the message ends with OS or parser detail, only the fixed prefix is compared. The
    // first newline must be the last character, so the message is a single line.
    if (c.err.ends_with(": ")) {
      EXPECT_TRUE(res.err.starts_with(c.err)) << res.err;
      EXPECT_EQ(res.err.find('\n'), res.err.size() - 1) << res.err;  // one line
    } else {
      EXPECT_EQ(res.err, c.err);
    }
  }
}

// --- test ---------------------------------------------------------------------

const std::string kSudoDeny =
    R"([{"tool":"Bash","pattern":"^sudo ","verdict":"deny","reason":"no sudo","rule_id":"no-sudo"}])";

TEST_F(DiagnosticsTest, TestPassesWhenTheHookDenies) {
  // The gateway serves kSudoDeny, with "approve" as the default for calls no rule matches.
  Org("team", "local");
  Charter(kSudoDeny, "approve");
  RunResult res = r_.Run({"test"});
  EXPECT_EQ(res.exitCode, 0) << res.err;
  EXPECT_EQ(res.out, "");
  // DenyLine ends with '\n', which Lines strips, so the newline is dropped before comparing.
  std::string deny = DenyLine("QUARN: no sudo");
  deny.pop_back();
  std::vector<std::string> lines = Lines(res.err);
  // Only the first three lines and the last are fixed; any lines in between may vary.
  ASSERT_GE(lines.size(), 4u) << res.err;
  // Exit 2 from the inner hook run is the deny that the test command expects.
  EXPECT_EQ(lines[0], "  exit code: 2");
  EXPECT_EQ(lines[1], "  stdout: " + deny);
  EXPECT_TRUE(lines[2].starts_with("  stderr: [QUARN] ")) << lines[2];
  EXPECT_EQ(lines.back(), "PASS: factory test " + kDash + " deny verdict correct (enforce mode)");
}

TEST_F(DiagnosticsTest, TestFailsWhenTheCallGoesThrough) {
  // No identity of its own: the added trigger names the run, so the identity
  // checks do not refuse it and the charter decides.
  r_.env.erase("QUARN_AGENT_ID");
  Org("free", "local");
  // With no rules and a default of approve, the sudo call is allowed: exit 0 with empty stdout,
  // which the command reports as a failure.
  Charter("[]", "approve");
  RunResult res = r_.Run({"test"});
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_EQ(res.out, "");
  std::vector<std::string> lines = Lines(res.err);
  ASSERT_GE(lines.size(), 4u) << res.err;
  EXPECT_EQ(lines[0], "  exit code: 0");
  EXPECT_EQ(lines[1], "  stdout: ");
  EXPECT_TRUE(lines[2].starts_with("  stderr: ")) << lines[2];
  EXPECT_EQ(lines.back(), "FAIL: setup test sudo was not caught by an active default charter");
  // Without QUARN_AGENT_ID, the org lookup carries the identity the test command gives itself.
  std::vector<Received> orgs = gw_.Requests("GET", "/v1/orgs/me");
  ASSERT_FALSE(orgs.empty());
  EXPECT_EQ(orgs[0].Header("X-Quarn-Agent-Id"), "quarn-hook-setup-test");
}

TEST_F(DiagnosticsTest, TestWithoutKeyRunsNothing) {
  // Without a key, the command fails before sending any request.
  r_.env.erase("QUARN_API_KEY");
  RunResult res = r_.Run({"test"});
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "FAIL: QUARN_API_KEY not set\n");
  EXPECT_TRUE(gw_.Requests().empty());
}

// --- whoami -------------------------------------------------------------------

std::string Version(const char* lead) {
  // Builds the version line; the lead differs between the report ("QUARN Hook ") and the error
  // form ("quarn-hook v").
  return std::string(lead) + kBuildVersion + " (" + kBuildCommit + ")\n";
}

TEST_F(DiagnosticsTest, WhoamiReport) {
  gw_.On("GET", "/v1/orgs/me",
         Answer{200, R"({"org_id":"org-1","org_name":"Acme Corp","tier":"business"})"});
  gw_.On("GET", "/v1/charters",
         Answer{200, CharterList({PlainCharter(kSudoDeny, "approve", R"(,"name":"prod")")})});
  r_.env["QUARN_API_KEY"] = "qk_live_0123456789abcdef";
  // The extra argument is accepted and ignored.
  RunResult res = r_.Run({"whoami", "ignored"});
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  // The whole report goes to stderr. The key prefix is its first 12 characters followed by "...".
  EXPECT_EQ(res.err, Version("QUARN Hook ") +
                         "Authenticated as: Acme Corp\n"
                         "Tier: business\n"
                         "Charter: prod (1 rule)\n"
                         "Endpoint: " +
                         gw_.Url() +
                         "\n"
                         "Credential source: QUARN_API_KEY env var\n"
                         "Key prefix: qk_live_0123...\n");
  EXPECT_EQ(Routes(), (std::vector<std::string>{"GET /v1/orgs/me", "GET /v1/charters"}));
  // The rest of the key must never appear.
  EXPECT_EQ(res.err.find("456789abcdef"), std::string::npos);
}

TEST_F(DiagnosticsTest, WhoamiKeyFromFile) {
  r_.env.erase("QUARN_API_KEY");
  // The key file's trailing newline is not part of the key: the header at 248 carries it without
  // one.
  r_.WriteHomeFile(".quarn/quarn_api_key", "qk_file_key_abcdefghijklmnop\n");
  gw_.On("GET", "/v1/orgs/me", Answer{200, R"({"org_name":"Acme","tier":"team"})"});
  // A failed charter fetch is not fatal; the report shows "(none) (0 rules)" and the exit code
  // stays 0.
  gw_.On("GET", "/v1/charters", Answer{503, "{}"});
  RunResult res = r_.Run({"whoami"});
  EXPECT_EQ(res.exitCode, 0);
  // For a key read from a file, the credential source is the file's full path under the home
  // directory.
  EXPECT_EQ(res.err, Version("QUARN Hook ") +
                         "Authenticated as: Acme\n"
                         "Tier: team\n"
                         "Charter: (none) (0 rules)\n"
                         "Endpoint: " +
                         gw_.Url() +
                         "\n"
                         "Credential source: " +
                         r_.home() +
                         "/.quarn/quarn_api_key\n"
                         "Key prefix: qk_file_key_...\n");
  ASSERT_FALSE(gw_.Requests().empty());
  EXPECT_EQ(gw_.Requests()[0].Header("X-Quarn-Api-Key"), "qk_file_key_abcdefghijklmnop");
}

TEST_F(DiagnosticsTest, WhoamiFailures) {
  // No key: one line, nothing sent.
  r_.env.erase("QUARN_API_KEY");
  RunResult res = r_.Run({"whoami"});
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_EQ(res.err, "QUARN_API_KEY not set. Governance is disabled.\n");
  EXPECT_TRUE(gw_.Requests().empty());

  // Rejected key: no charter request.
  r_.env["QUARN_API_KEY"] = "qk_rejected_key_0000000000";
  // A rejected key stops the command before any charter request is made.
  gw_.On("GET", "/v1/orgs/me", Answer{401, R"({"error":"unauthorized"})"});
  res = r_.Run({"whoami"});
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_EQ(res.out, "");
  // The 401 error lines come right after the version line, with no Endpoint or Credential source
  // lines, unlike the unreachable case below.
  EXPECT_EQ(res.err, Version("quarn-hook v") + "Error: /v1/orgs/me returned HTTP 401\n" +
                         "Key prefix: qk_rejected_...\n");
  EXPECT_EQ(Routes(), std::vector<std::string>{"GET /v1/orgs/me"});

  // Unreachable gateway.
  std::string closed;
  {
    // The stub exists only inside this block; its URL is kept after it is destroyed, for a gateway
    // that is no longer there.
    StubGateway gone;
    closed = gone.Url();
  }
  r_.env["QUARN_GATEWAY_URL"] = closed;
  res = r_.Run({"whoami"});
  EXPECT_EQ(res.exitCode, 1);
  std::vector<std::string> lines = Lines(res.err);
  // Five lines: version, endpoint, credential source, key prefix, then the error last.
  ASSERT_EQ(lines.size(), 5u) << res.err;
  EXPECT_EQ(lines[0] + "\n", Version("quarn-hook v"));
  EXPECT_EQ(lines[1], "Endpoint: " + closed);
  EXPECT_EQ(lines[2], "Credential source: QUARN_API_KEY env var");
  EXPECT_EQ(lines[3], "Key prefix: qk_rejected_...");
  // The text after the URL is a connection error that varies by system, so only the prefix is
  // compared.
  EXPECT_TRUE(lines[4].starts_with("Error: cannot reach " + closed + ": ")) << lines[4];
}

}  // namespace
}  // namespace quarn::testing
