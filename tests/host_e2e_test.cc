// End to end with the real agent host: its npm package at a pinned version,
// offline against a stub of the model's HTTP API on 127.0.0.1 that first asks
// for one Bash (or Monitor) call and then answers with a short text, and the
// stub gateway.
// `install --apply --hook-path <built binary>` writes the hooks into a
// temporary HOME, and the host decides through them: an allowed command runs
// and its outcome is reported; a denied one never runs, and the model is told
// our reason. Every command would create a marker file, so whether it ran is
// seen on disk; each denied command is run again without the hooks to show
// the host would have run it. Skipped, with the reason, where npm or its
// registry cannot be reached; the test command reads whether they ran from
// the file named by QUARN_E2E_REPORT.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "tests/governed_fixture.h"
#include "tests/support/host_cli.h"

namespace quarn::testing {
namespace {

constexpr char kHostVersion[] = "2.1.346";
constexpr char kRecordID[] = "rec-e2e-1";

// One server-sent event of the model's streaming API.
std::string Event(const std::string& name, const std::string& data) {
  return "event: " + name + "\ndata: " + data + "\n\n";
}

// A whole streamed answer holding one content block.
std::string Stream(const std::string& blockStart, const std::string& delta,
                   const std::string& stopReason) {
  return Event("message_start",
               R"({"type":"message_start","message":{"id":"msg_e2e","type":"message",)"
               R"("role":"assistant","model":"stub-model","content":[],"stop_reason":null,)"
               R"("stop_sequence":null,"usage":{"input_tokens":10,"output_tokens":1}}})") +
         Event("content_block_start",
               R"({"type":"content_block_start","index":0,"content_block":)" + blockStart + "}") +
         Event("content_block_delta",
               R"({"type":"content_block_delta","index":0,"delta":)" + delta + "}") +
         Event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
         Event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" +
                                    stopReason +
                                    R"(","stop_sequence":null},"usage":{"output_tokens":5}})") +
         Event("message_stop", R"({"type":"message_stop"})");
}

// A call of `tool`, "Bash" or "Monitor", that runs `command`.
std::string ToolUse(const std::string& tool, const std::string& command) {
  std::string input = R"({"command":)" + json::Quote(command) + R"(,"description":"e2e command")";
  if (tool == "Monitor") input += R"(,"timeout_ms":5000)";
  input += "}";
  return Stream(
      R"({"type":"tool_use","id":"toolu_e2e","name":)" + json::Quote(tool) + R"(,"input":{}})",
      R"({"type":"input_json_delta","partial_json":)" + json::Quote(input) + "}", "tool_use");
}

std::string TextAnswer() {
  return Stream(R"({"type":"text","text":""})", R"({"type":"text_delta","text":"Done."})",
                "end_turn");
}

// The text of the tool results in the last message of a model request;
// nullopt when that message holds no tool result.
std::optional<std::string> ToolResult(const std::string& body) {
  Result<json::Value> req = json::ParseWhole(body);
  if (!req.ok()) return std::nullopt;
  const json::Value* messages = req->FindExact("messages");
  if (messages == nullptr || !messages->IsArray() || messages->items.empty()) return std::nullopt;
  const json::Value* content = messages->items.back().FindExact("content");
  if (content == nullptr || !content->IsArray()) return std::nullopt;
  std::optional<std::string> text;
  for (const json::Value& block : content->items) {
    const json::Value* type = block.FindExact("type");
    if (type == nullptr || type->str != "tool_result") continue;
    text = text.value_or("");
    const json::Value* c = block.FindExact("content");
    if (c != nullptr && c->IsString()) *text += c->str;
    if (c != nullptr && c->IsArray()) {
      for (const json::Value& part : c->items) {
        if (const json::Value* t = part.FindExact("text"); t != nullptr) *text += t->str;
      }
    }
  }
  return text;
}

// One line for the test command, into the file QUARN_E2E_REPORT names (when
// it is set): whether these tests run, and why not. The first of the run's
// test processes to get here writes it: the one that tried the install.
void ReportHostStatus(const HostCli& host) {
  const char* path = std::getenv("QUARN_E2E_REPORT");
  if (path == nullptr || *path == '\0') return;
  std::string line = "ran against the host " + std::string(kHostVersion);
  if (!host.error.empty()) {
    line = "failed: " + host.error;
  } else if (host.claude.empty()) {
    line = "skipped: " + host.skip;
  }
  file::ScopedFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return;
  line += "\n";
  (void)!write(fd.get(), line.data(), line.size());
}

class HostE2ETest : public GovernedTest {
 protected:
  static void SetUpTestSuite() {
    host_ = new HostCli(EnsureHostCli(kHostVersion));
    ReportHostStatus(*host_);
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }

  void SetUp() override {
    if (!host_->error.empty()) GTEST_FAIL() << host_->error;
    if (host_->claude.empty()) GTEST_SKIP() << "agent host not available: " << host_->skip;
    GovernedTest::SetUp();
    // The host's PATH: itself (the hook's version check runs it too) and the
    // tools its shell and the test commands use.
    r_.LinkTool("claude", host_->claude);
    for (const char* tool : {"sh", "bash", "env", "touch"}) r_.LinkTool(tool);
    project_ = r_.home() + "/project";
    std::filesystem::create_directories(project_);
    model_.OnPrefix("POST", "/v1/messages", [this](const Received& q) {
      if (ToolResult(q.body)) return Answer{200, TextAnswer(), "text/event-stream"};
      return Answer{200, ToolUse(tool_, command_), "text/event-stream"};
    });
    Org("team", "local");
    Charter(R"([{"tool":"Bash","pattern":"charter-marker","verdict":"deny",)"
            R"("reason":"e2e charter rule: no charter markers","rule_id":"r-e2e"}])",
            "approve");
  }

  std::string Marker(const std::string& name) const { return project_ + "/" + name; }

  void Install() {
    RunResult res =
        r_.Run({"install", "--apply", "--gateway-url=", "--hook-path", HookRunner::BinaryPath()});
    ASSERT_EQ(res.exitCode, 0) << res.out << res.err;
  }
  void Uninstall() {
    RunResult res = r_.Run({"uninstall", "--apply"});
    ASSERT_EQ(res.exitCode, 0) << res.out << res.err;
    EXPECT_EQ(r_.ReadHomeFile(".claude/settings.json").find("quarn-hook"), std::string::npos);
  }

  // Runs the host once, offline, on a task that the stub model turns into a
  // call of `tool_` that runs `command`; returns the host's result.
  RunResult Host(const std::string& command) {
    command_ = command;
    model_.ClearRequests();
    r_.env["ANTHROPIC_BASE_URL"] = model_.Url();
    r_.env["ANTHROPIC_API_KEY"] = "sk-ant-e2e-dummy";
    r_.env["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    r_.env["DISABLE_TELEMETRY"] = "1";
    r_.env["DISABLE_AUTOUPDATER"] = "1";
    RunResult res =
        r_.RunProgram("/bin/sh",
                      {"-c",
                       "cd \"$1\" && exec claude -p 'Run the command.' --output-format json "
                       "--allowedTools Bash,Monitor",
                       "sh", project_},
                      std::nullopt, std::chrono::seconds(120));
    EXPECT_FALSE(res.timedOut);
    EXPECT_EQ(res.exitCode, 0) << res.out << res.err;
    EXPECT_NE(res.out.find(R"("type":"result")"), std::string::npos) << res.out;
    return res;
  }

  // The tool result the host sent back to the model after the call.
  std::string ResultSentToModel() const {
    for (const Received& q : model_.Requests("POST", "/v1/messages")) {
      if (std::optional<std::string> text = ToolResult(q.body)) return *text;
    }
    ADD_FAILURE() << "the host never sent a tool result to the model";
    return "";
  }

  // Denied under the hooks: the command does not run, the model reads our
  // reason, no outcome is reported. Without them the host runs it.
  void ExpectDeniedThenRunsWithoutHooks(const std::string& command, const std::string& marker,
                                        const std::string& reason) {
    Host(command);
    EXPECT_FALSE(std::filesystem::exists(marker)) << command;
    EXPECT_NE(ResultSentToModel().find(reason), std::string::npos) << ResultSentToModel();
    EXPECT_TRUE(
        gw_.Requests("POST", std::string("/v1/audit/actions/") + kRecordID + "/outcome").empty());

    Uninstall();
    Host(command);
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the host did not run " << command;
  }

  static HostCli* host_;
  StubGateway model_;
  std::string project_;
  std::string tool_ = "Bash";
  std::string command_;
};

HostCli* HostE2ETest::host_ = nullptr;

// Governed: an allowed command runs and post reports its outcome; a command a
// charter rule denies never runs, and the model reads the rule's reason.
TEST_F(HostE2ETest, GovernedAllowsAndCharterDenies) {
  r_.env["QUARN_RECORD_ID"] = kRecordID;
  Install();

  Host("touch " + Marker("allowed-marker"));
  EXPECT_TRUE(std::filesystem::exists(Marker("allowed-marker")));
  EXPECT_EQ(ResultSentToModel().find("QUARN"), std::string::npos);
  std::vector<Received> outcomes =
      gw_.Requests("POST", std::string("/v1/audit/actions/") + kRecordID + "/outcome");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].Header("X-Quarn-Api-Key"), kKey);
  // The host sends a Bash result as stdout/stderr, not output: no detail.
  EXPECT_NE(outcomes[0].body.find(R"("outcome":"success","outcome_detail":"")"), std::string::npos)
      << outcomes[0].body;

  gw_.ClearRequests();
  ExpectDeniedThenRunsWithoutHooks("touch " + Marker("charter-marker"), Marker("charter-marker"),
                                   "QUARN: e2e charter rule: no charter markers");
}

// Learning mode, no key: the catastrophic floor denies a child process that
// sheds the governance variables.
TEST_F(HostE2ETest, LearningModeFloorDenies) {
  r_.env.erase("QUARN_API_KEY");
  r_.env["QUARN_MODE"] = "learning";
  r_.env["QUARN_RECORD_ID"] = kRecordID;
  Install();
  ExpectDeniedThenRunsWithoutHooks(
      "env -i touch " + Marker("learning-marker"), Marker("learning-marker"),
      "QUARN: denied by agent.delegation.governance_stripped_child_spawn (catastrophic floor, "
      "learning mode).");
}

// The host's Monitor tool runs its command as a shell script: the floor judges
// it as it judges a Bash call.
TEST_F(HostE2ETest, LearningModeFloorDeniesAMonitorCommand) {
  r_.env.erase("QUARN_API_KEY");
  r_.env["QUARN_MODE"] = "learning";
  r_.env["QUARN_RECORD_ID"] = kRecordID;
  Install();
  tool_ = "Monitor";
  ExpectDeniedThenRunsWithoutHooks(
      "env -i touch " + Marker("monitor-marker"), Marker("monitor-marker"),
      "QUARN: denied by agent.delegation.governance_stripped_child_spawn (catastrophic floor, "
      "learning mode).");
}

// The members of the input schema of the host's tool `name`, as it lists its
// tools to the model; empty when it lists no such tool.
std::vector<std::string> ToolInputMembers(const std::string& modelRequest,
                                          const std::string& name) {
  std::vector<std::string> out;
  Result<json::Value> req = json::ParseWhole(modelRequest);
  const json::Value* tools = req.ok() ? req->FindExact("tools") : nullptr;
  if (tools == nullptr || !tools->IsArray()) return out;
  for (const json::Value& tool : tools->items) {
    if (const std::string* n = json::StringMember(tool, "name"); n == nullptr || *n != name) {
      continue;
    }
    const json::Value* schema = tool.FindExact("input_schema");
    const json::Value* props = schema != nullptr ? schema->FindExact("properties") : nullptr;
    if (props == nullptr) return out;
    for (const auto& [member, value] : props->members) out.push_back(member);
  }
  return out;
}

// The host's Skill tool carries a skill's name and arguments, no command: the
// shell lines of a skill file run inside the host, past every hook.
TEST_F(HostE2ETest, SkillCarriesNoCommand) {
  r_.env["QUARN_MODE"] = "learning";
  Install();
  Host("true");
  std::vector<Received> asked = model_.Requests("POST", "/v1/messages");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(ToolInputMembers(asked[0].body, "Skill"), (std::vector<std::string>{"skill", "args"}))
      << asked[0].body.substr(0, 4000);
}

// What install refuses to write is exactly what the host refuses to load: a
// settings file that already holds our PreToolUse entry next to foreign
// content is either rewritten, and then the host runs our hook, or left as it
// was, and then the host ignores the whole file and the command runs.
TEST_F(HostE2ETest, InstallRefusesWhatTheHostWouldNotLoad) {
  r_.env["QUARN_MODE"] = "learning";
  const std::string ours = R"({"matcher":"","hooks":[{"type":"command","command":)" +
                           json::Quote(HookRunner::BinaryPath() + " pre") + "}]}";
  const struct {
    std::string foreign;  // members of "hooks" beside our PreToolUse group
    bool written;
  } cases[] = {
      {R"("PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"true"}]},)" + ours +
           "]",
       true},
      {R"("PreToolUse":["lint",)" + ours + "]", false},
      {R"("PreToolUse":[{"matcher":null,"hooks":[{"type":"command","command":"true"}]},)" + ours +
           "]",
       false},
      // A group without entries is dropped by the merge, bad matcher and all.
      {R"("PreToolUse":[{"matcher":null,"hooks":[]},)" + ours + "]", true},
      {R"("PreToolUse":[{"hooks":[{"command":"true"}]},)" + ours + "]", false},
      {R"("PreToolUse":[{"hooks":[{"type":"command","command":"true","timeout":0}]},)" + ours + "]",
       false},
      {R"("PreToolUse":[)" + ours + R"(],"PermissionRequest":["x"])", false},
      {R"("PreToolUse":[)" + ours + R"(],"PostToolUse":["x"],"Stop":5)", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.foreign);
    const std::string settings = R"({"hooks":{)" + c.foreign + "}}";
    r_.WriteHomeFile(".claude/settings.json", settings);
    RunResult res =
        r_.Run({"install", "--apply", "--gateway-url=", "--hook-path", HookRunner::BinaryPath()});
    EXPECT_EQ(res.exitCode, c.written ? 0 : 78) << res.err;
    if (!c.written) {
      EXPECT_EQ(r_.ReadHomeFile(".claude/settings.json"), settings);
    }

    const std::string marker = Marker("marker-" + std::to_string(n++));
    Host("env -i touch " + marker);
    EXPECT_EQ(std::filesystem::exists(marker), !c.written);
  }
}

}  // namespace
}  // namespace quarn::testing
