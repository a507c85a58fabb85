// Shared set-up of the black-box tests of the governed path: a stub gateway
// serving the organisation and the charter, a fake `claude` on PATH, and the
// exact texts the hook writes.
#ifndef QUARN_TESTS_GOVERNED_FIXTURE_H_
#define QUARN_TESTS_GOVERNED_FIXTURE_H_

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/build_info.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "tests/support/charter_signer.h"
#include "tests/support/runner.h"
#include "tests/support/stub_gateway.h"

namespace quarn::testing {

inline const std::string kDash = "\xE2\x80\x94";   // —
inline const std::string kCheck = "\xE2\x9C\x93";  // ✓
inline const std::string kCross = "\xE2\x9C\x97";  // ✗
inline const std::string kWarn = "\xE2\x9A\xA0";   // ⚠

inline constexpr char kKey[] = "qk-ladder-7f3a";
inline constexpr char kAgent[] = "agent-ladder-1";
// The adapter header: the build version replaces the default adapter version.
inline std::string AdapterHeader() {
  std::string v = kBuildVersion;
  return "quarn-claude-code/" + (v.empty() || v == "dev" ? std::string("0.2.0") : v);
}
inline const std::string kUnavailable =
    "QUARN governance unavailable " + kDash + " tool call proceeding\n";
inline const std::string kVersionLine = "[QUARN] Claude Code 2.1.104\n";

// The deny line for `reason`.
inline std::string DenyLine(const std::string& reason) {
  return R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny",)"
         R"("permissionDecisionReason":)" +
         json::Quote(reason) + "}}\n";
}

// A plain (unsigned) charter-list item for org-1.
inline std::string PlainCharter(const std::string& rules, const std::string& defaultVerdict,
                                const std::string& extra = "") {
  return R"({"org_id":"org-1","charter_id":"ch-1","version":3,"status":"active","rules":)" + rules +
         R"(,"policy_epoch":1,"default_verdict":")" + defaultVerdict +
         R"(","issued_at":"2020-01-01T00:00:00Z","schema_version":"v2")" + extra + "}";
}

// The payload of a charter signed for org-1.
inline std::string SignedPayload(const std::string& rules, const std::string& defaultVerdict) {
  return R"({"org_id":"org-1","charter_id":"ch-s","version":4,"status":"active","rules":)" + rules +
         R"(,"default_verdict":")" + defaultVerdict +
         R"(","policy_epoch":2,"issued_at":"2020-01-01T00:00:00Z","schema_version":"v2"})";
}

// The names of the entries of `dir` ("." and ".." among them).
inline std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) out.emplace_back(e->d_name);
    closedir(d);
  }
  return out;
}

// A Bash call's input: the command alone.
inline std::string BashInput(const std::string& command) {
  return R"({"command":)" + json::Quote(command) + "}";
}

inline std::string BashCall(const std::string& command, const std::string& session = "sess-1") {
  return R"({"session_id":")" + session + R"(","tool_name":"Bash","tool_input":)" +
         BashInput(command) + "}";
}

// A PreToolUse input with every member the pinned host sends, in its order.
inline std::string HostCall(const std::string& tool, const std::string& input,
                            const std::string& cwd) {
  return R"({"session_id":"sess-1","transcript_path":"/home/u/.claude/projects/p/sess-1.jsonl",)"
         R"("cwd":)" +
         json::Quote(cwd) +
         R"(,"prompt_id":"prompt-1","permission_mode":"default","effort":{"level":"medium"},)"
         R"("model":"claude-opus-5-5","context_window":{"context_window_size":1000000},)"
         R"("hook_event_name":"PreToolUse","tool_name":)" +
         json::Quote(tool) + R"(,"tool_input":)" + input + R"(,"tool_use_id":"toolu_1"})";
}

// A Monitor call's input as the host sends it: the command is a shell script.
inline std::string MonitorInput(const std::string& command) {
  return R"({"description":"watch","timeout_ms":5000,"command":)" + json::Quote(command) + "}";
}

// Marks today's banner and shadow-log upload as done in `r`'s temporary
// directory (dates in UTC), so the once-a-day side paths stay quiet and the
// tests see only the decision.
inline void QuietDailyMarkers(HookRunner& r) {
  r.env["TZ"] = "UTC";
  std::string today = timefmt::RFC3339(std::chrono::system_clock::now()).substr(0, 10);
  for (const char* name : {"quarn-hook-banner-", "quarn-shadow-upload-"}) {
    std::string path = r.tmpdir() + "/" + name + today;
    ASSERT_TRUE(file::WriteFile(path, "1", file::Flush::kNo).ok()) << path;
  }
}

class GovernedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QuietDailyMarkers(r_);
    r_.env["QUARN_API_KEY"] = kKey;
    r_.env["QUARN_GATEWAY_URL"] = gw_.Url();
    r_.env["QUARN_AGENT_ID"] = kAgent;
    r_.FakeClaude("2.1.104 (Claude Code)");
    gw_.On("POST", "/v1/sessions/state", Answer{204, ""});
  }

  void Org(const std::string& tier, const std::string& mode) {
    gw_.On("GET", "/v1/orgs/me",
           Answer{200, R"({"org_id":"org-1","tier":")" + tier + R"(","evaluation_mode":")" + mode +
                           R"("})"});
  }
  void Charter(const std::string& rules, const std::string& defaultVerdict) {
    gw_.On("GET", "/v1/charters", Answer{200, CharterList({PlainCharter(rules, defaultVerdict)})});
  }
  void Evaluate(Answer a) { gw_.On("POST", "/v1/tool/evaluate", std::move(a)); }

  RunResult Pre(const std::string& call) const { return r_.Run({"pre"}, call); }

  // "METHOD path" of every request but the session-state write, in order.
  std::vector<std::string> Routes() const {
    std::vector<std::string> out;
    for (const Received& q : gw_.Requests()) {
      if (q.method == "POST" && q.path == "/v1/sessions/state") continue;
      out.push_back(q.method + " " + q.path);
    }
    return out;
  }

  // The headers every evaluation-style request carries.
  static void ExpectEvaluateHeaders(const Received& q, const std::string& session,
                                    const std::string& key = kKey) {
    EXPECT_EQ(q.Header("X-Quarn-Api-Key"), key);
    EXPECT_EQ(q.Header("X-Quarn-Agent-Id"), kAgent);
    EXPECT_EQ(q.Header("X-Quarn-Adapter"), AdapterHeader());
    EXPECT_EQ(q.Header("Content-Type"), "application/json");
    if (session.empty()) {
      EXPECT_FALSE(q.HasHeader("X-Quarn-Session-Id"));
    } else {
      EXPECT_EQ(q.Header("X-Quarn-Session-Id"), session);
    }
  }

  HookRunner r_;
  StubGateway gw_;
};

}  // namespace quarn::testing

#endif  // QUARN_TESTS_GOVERNED_FIXTURE_H_
