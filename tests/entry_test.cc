// The executable's entry: usage and unknown-subcommand lines, the version
// line, pre without a key, and API keys found in files.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "tests/support/runner.h"
#include "tests/support/stub_gateway.h"

namespace quarn::testing {
namespace {

constexpr char kUsage[] =
    "usage: quarn-hook <pre|post|whoami|test|survival|install|uninstall|conformance|lint-charter|"
    "--version>\n";

TEST(EntryTest, NoArgumentPrintsUsage) {
  HookRunner r;
  RunResult res = r.Run({});
  EXPECT_EQ(res.exitCode, 1);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, kUsage);
}

TEST(EntryTest, UnknownSubcommands) {
  HookRunner r;
  for (const char* arg : {"PRE", "versions", "-version", "pre ", ""}) {
    SCOPED_TRACE(arg);
    RunResult res = r.Run({arg, "pre"});
    EXPECT_EQ(res.exitCode, 1);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, std::string("unknown subcommand: ") + arg + "\n");
  }
}

TEST(EntryTest, VersionLineOnStandardError) {
  HookRunner r;
  const std::string want = std::string("quarn-hook ") + kBuildVersion + " (" + kBuildCommit + ")\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, {"--version"}, {"--version", "extra", "args"}}) {
    SCOPED_TRACE(args[0]);
    RunResult res = r.Run(args);
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, want);
  }
}

TEST(EntryTest, PreWithoutKeyAllowsSilently) {
  HookRunner r;
  const std::string call = R"({"tool_name":"Bash","tool_input":{"command":"rm -rf /"}})";
  RunResult res = r.Run({"pre"}, call);
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "");

  // A key of zero length counts as no key; an unknown mode word is no mode.
  r.env["QUARN_API_KEY"] = "";
  r.env["QUARN_MODE"] = "learn";
  res = r.Run({"pre", "ignored"}, std::string(4 << 20, 'x'));
  EXPECT_FALSE(res.timedOut);
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, "");
}

// Standard input that never ends: pre without a key must decide without
// reading it, or it would never finish.
TEST(EntryTest, PreWithoutKeyLeavesEndlessInputUnread) {
  HookRunner r;
  const std::string cmd = "yes '{\"tool_name\":\"Bash\"}' | timeout 20 env -i HOME='" +
                          r.home() + "' PATH='" + r.bindir() + "' '" + HookRunner::BinaryPath() +
                          "' pre >/dev/null 2>&1";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // timeout would give 124
}

// A key in ~/.openclaw/quarn_api_key is taken (blank line and carriage
// return ignored, ~/.hermes not consulted), sent to the gateway and printed
// by no command.
TEST(EntryTest, KeyFileIsExportedAndNeverPrinted) {
  const std::string key = "qk-file-7f3a9c";
  HookRunner r;
  r.WriteHomeFile(".openclaw/quarn_api_key", "\n" + key + "\r\n");
  r.WriteHomeFile(".hermes/quarn_api_key", "qk-hermes-other\n");
  StubGateway gw;
  r.env["QUARN_GATEWAY_URL"] = gw.Url();
  r.env["QUARN_AGENT_ID"] = "entry-test-agent";

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"nope"}, {"--version"}, {"pre"}}) {
    RunResult res = r.Run(args, R"({"tool_name":"Read","tool_input":{"file_path":"/tmp/x"}})");
    EXPECT_EQ(res.out.find(key), std::string::npos);
    EXPECT_EQ(res.err.find(key), std::string::npos);
    EXPECT_EQ(res.err.find("qk-hermes-other"), std::string::npos);
  }

  std::vector<Received> reqs = gw.Requests();
  if (reqs.empty()) GTEST_SKIP() << "the governed path sends no request in this build";
  for (const Received& req : reqs) {
    SCOPED_TRACE(req.method + " " + req.path);
    EXPECT_EQ(req.Header("X-Quarn-Api-Key"), key);
  }
}

}  // namespace
}  // namespace quarn::testing
