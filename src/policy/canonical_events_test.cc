/*
 * Pins the adapter to a fake clock, with TZ set to UTC and the trigger and ENV variables unset,
 * then checks what the adapter produces. The tests cover the exact JSON of an origin event, the
 * split between captured_by and hook_version, and the mapping of trigger and ENV values. They also
 * cover the per-local-day stable actor ID and the store's replacement of states and lifetimes. The
 * last tests check how tool calls are translated into previews and receipt-safe copies. Every case
 * goes through a single fixture store, so states persist across the calls within one test.
 */
#include "policy/canonical_events.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/env.h"
#include "policy/adapter_version.h"
#include "policy/session_store.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scoped_env.h"

namespace quarn::policy {
namespace {

using std::chrono::hours;

const std::string kEmDash = "\xE2\x80\x94";

class CanonicalEventsTest : public ::testing::Test {
 protected:
  // Unsetting both variables makes the defaults apply. With TZ at UTC, the local date matches the
  // fake clock's UTC date. The clock must be installed before any adapter call reads it.
  void SetUp() override {
    saved_.Unset("OPENCLAW_TRIGGER");
    saved_.Unset("ENV");
    saved_.Set("TZ", "UTC");
    SetClockForTesting(&clock_);
  }
  // The adapter version is reset because one test changes it, and that change would otherwise
  // reach later tests.
  void TearDown() override {
    SetClockForTesting(nullptr);
    saved_.Restore();
    SetAdapterVersion(kDefaultAdapterVersion);
  }

  // 2026-03-01T12:00:00Z
  quarn::testing::FakeClock clock_{timefmt::FromUnixSeconds(1772366400)};
  // store_ is declared before adapter_ so that it is initialised first and can be passed to the
  // adapter.
  SessionStateStore* store_ = NewSessionStateStore();
  // The hook version differs from any adapter version, so a test can tell hook_version and
  // captured_by apart.
  ClaudeCodeAdapter adapter_{store_, "1.4.2-hook"};
  quarn::testing::EnvSaver saved_;
};

TEST_F(CanonicalEventsTest, OriginEventWrittenForm) {
  OriginCaptured e = adapter_.SynthesizeOrigin("s-1 <&>");
  EXPECT_EQ(
      EncodeOriginCaptured(e),
      R"({"event":"origin_captured","schema_version":"1.0","session_id":"s-1 \u003c\u0026\u003e",)"
      R"("framework":"claude_code","captured_at":"2026-03-01T12:00:00Z",)"
      R"("captured_by":"quarn-claude-code@0.2.0","origin":{"class":"user_interactive",)"
      R"("source":"cli","platform":{"hook_version":"1.4.2-hook",)"
      R"("synthesis_method":"process_context"},"captured_at":"2026-03-01T12:00:00Z",)"
      R"("captured_by":"quarn-claude-code@0.2.0"},)"
      R"("actor_root":{"id":"s-1 \u003c\u0026\u003e","kind":"agent","display_name":"Claude Code",)"
      R"("runtime":"claude_code"},)"
      R"("actor_leaf":{"id":"s-1 \u003c\u0026\u003e","kind":"agent","display_name":"Claude Code",)"
      R"("runtime":"claude_code"},"lineage":null,)"
      R"("applies_to":{"agent_name":"Claude Code","runtime":"claude_code","channels":["cli"],)"
      R"("environment":"development"}})");
}

// captured_by follows the global adapter version, while hook_version keeps the constructor's
// value.
TEST_F(CanonicalEventsTest, CapturedByFollowsAdapterVersionNotHookVersion) {
  SetAdapterVersion("1.4.2");
  OriginCaptured e = adapter_.SynthesizeOrigin("s");
  EXPECT_EQ(e.capturedBy, "quarn-claude-code@1.4.2");
  EXPECT_EQ(e.origin.capturedBy, "quarn-claude-code@1.4.2");
  EXPECT_EQ(e.origin.platform.at("hook_version"), "1.4.2-hook");
}

TEST_F(CanonicalEventsTest, OriginFromTriggerAndEnvironment) {
  struct Case {
    std::optional<std::string> trigger, env;
    std::string cls, source, environment;
  };
  // The cases with a leading space, a capital letter or an empty value show that both variables
  // are compared exactly, with no trimming or case folding.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "user_interactive", "cli", "development"},
      {"cron", "production", "cron", "scheduler", "production"},
      {"autonomous", "Production", "cron", "scheduler", "development"},
      {"webhook", " production", "webhook", "api", "development"},
      {"subagent", "", "subagent", "parent_agent", "development"},
      {" cron", std::nullopt, "user_interactive", "cli", "development"},
      {"Cron", std::nullopt, "user_interactive", "cli", "development"},
      {"", std::nullopt, "user_interactive", "cli", "development"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger.value_or("<unset>") + " / " + c.env.value_or("<unset>"));
    if (c.trigger)
      env::Set("OPENCLAW_TRIGGER", *c.trigger);
    else
      env::Unset("OPENCLAW_TRIGGER");
    if (c.env)
      env::Set("ENV", *c.env);
    else
      env::Unset("ENV");
    // Every case re-synthesises session "s", replacing the state that the previous case put.
    OriginCaptured e = adapter_.SynthesizeOrigin("s");
    EXPECT_EQ(e.origin.cls, c.cls);
    EXPECT_EQ(e.origin.source, c.source);
    EXPECT_EQ(e.appliesTo.channels, std::vector<std::string>{c.source});
    EXPECT_EQ(e.appliesTo.environment, c.environment);
    // The stored state carries the same origin and applies-to record.
    std::shared_ptr<SessionState> st = store_->Get("s");
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->origin.cls, c.cls);
    EXPECT_EQ(st->appliesTo.environment, c.environment);
  }
}

TEST_F(CanonicalEventsTest, EmptySessionIDGetsStableActorIDPerLocalDay) {
  OriginCaptured a = adapter_.SynthesizeOrigin("");
  EXPECT_EQ(a.sessionID, "");
  // The expected value is the hex digest of "cc-session-" plus the local date, cut to 32
  // characters, which is the same as 16 digest bytes.
  EXPECT_EQ(a.actorRoot.id, crypto::Sha256Hex("cc-session-2026-03-01").substr(0, 32));
  EXPECT_EQ(a.actorLeaf.id, a.actorRoot.id);
  EXPECT_NE(store_->Get(""), nullptr);

  // Advancing 11h59m from noon UTC stays on the same day, so the ID must not change.
  clock_.Advance(hours(11) + std::chrono::minutes(59));  // 23:59 UTC, same day
  EXPECT_EQ(adapter_.SynthesizeOrigin("").actorRoot.id, a.actorRoot.id);

  // The day is the local one: in Tokyo 23:59 UTC is already March 2nd.
  env::Set("TZ", "Asia/Tokyo");
  EXPECT_EQ(adapter_.SynthesizeOrigin("").actorRoot.id,
            crypto::Sha256Hex("cc-session-2026-03-02").substr(0, 32));
}

TEST_F(CanonicalEventsTest, SecondSynthesisReplacesStateAndRestartsLifetime) {
  adapter_.SynthesizeOrigin("s");
  std::shared_ptr<SessionState> first = store_->Get("s");
  ASSERT_NE(first, nullptr);
  // The store sets expiry at 24 hours after Put.
  EXPECT_EQ(first->expiresAt, clock_.Now() + hours(24));

  clock_.Advance(hours(23));
  adapter_.SynthesizeOrigin("s");
  std::shared_ptr<SessionState> second = store_->Get("s");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->capturedAt, clock_.Now());
  EXPECT_EQ(second->expiresAt, clock_.Now() + hours(24));
  // 25 hours have now passed since the first Put but only 2 since the second, so only the second
  // state's lifetime is still running.
  clock_.Advance(hours(2));  // past the first state's lifetime, within the second's
  EXPECT_EQ(store_->Get("s"), second);
}

// No state exists for "s-new", so translation must synthesise one. The default actor's fields then
// come from that synthesised state.
TEST_F(CanonicalEventsTest, TranslateSynthesisesMissingStateAndUsesStoredActors) {
  ToolCallPre e = adapter_.TranslateToolCall("s-new", "Bash", R"({"command":"ls"})", "act-1");
  EXPECT_NE(store_->Get("s-new"), nullptr);
  EXPECT_EQ(e.event, "tool_call_pre");
  EXPECT_EQ(e.schemaVersion, "1.0");
  EXPECT_EQ(e.sessionID, "s-new");
  EXPECT_EQ(e.actionID, "act-1");
  EXPECT_EQ(e.toolName, "Bash");
  EXPECT_EQ(e.requestedAt, "2026-03-01T12:00:00Z");
  EXPECT_EQ(e.actorRoot.id, "s-new");
  EXPECT_EQ(e.actorRoot.kind, "agent");
  EXPECT_EQ(e.actorRoot.displayName, "Claude Code");
  EXPECT_EQ(e.actorRoot.runtime, "claude_code");

  // An empty session id: the event keeps it, the actors come from the state.
  ToolCallPre anon = adapter_.TranslateToolCall("", "Read", "{}", "act-2");
  EXPECT_EQ(anon.sessionID, "");
  EXPECT_EQ(anon.actorRoot.id, crypto::Sha256Hex("cc-session-2026-03-01").substr(0, 32));

  // A live state's actors win over the default ones.
  auto st = std::make_shared<SessionState>();
  st->sessionID = "s-own";
  st->actorRoot = std::make_shared<const Actor>(Actor{"root-1", "agent", "", "", ""});
  st->actorLeaf = std::make_shared<const Actor>(Actor{"leaf-1", "agent", "", "", ""});
  store_->Put(st);
  ToolCallPre own = adapter_.TranslateToolCall("s-own", "Bash", "{}", "act-3");
  EXPECT_EQ(own.actorRoot.id, "root-1");
  EXPECT_EQ(own.actorLeaf.id, "leaf-1");
  EXPECT_EQ(own.actorRoot.displayName, "");
  // The pointer is unchanged, so an existing state is never re-synthesised or replaced by
  // translation.
  EXPECT_EQ(store_->Get("s-own"), st);  // not re-synthesised
}

TEST_F(CanonicalEventsTest, CommandPreview) {
  struct Case {
    std::string tool, input, want;
  };
  // The cases include whitespace-only, non-string and wrongly cased "command" members, which give
  // [command unavailable]. Arrays, null, empty text, trailing text and an out-of-range number give
  // <unrenderable>. Lowercase "bash" shows that tool names are case-sensitive.
  const Case cases[] = {
      {"Bash", R"({"command":"git status"})", "Bash: git status"},
      {"Bash", R"({"command":"  ls -la  "})", "Bash: ls -la"},
      {"Bash", R"({"command":" \t\n"})", "Bash: [command unavailable]"},
      {"Bash", R"({"command":7})", "Bash: [command unavailable]"},
      {"Bash", R"({"Command":"ls"})", "Bash: [command unavailable]"},
      {"Bash", R"(["ls"])", "Bash: <unrenderable>"},
      {"Bash", "null", "Bash: <unrenderable>"},
      {"Bash", "", "Bash: <unrenderable>"},
      {"Bash", R"({"command":"ls"} x)", "Bash: <unrenderable>"},
      {"Bash", R"({"n":1e400})", "Bash: <unrenderable>"},
      {"Read", R"({"file_path":"/home/u/notes.txt"})", "Read: notes.txt"},
      {"Write", R"({"file_path":""})", "Write: ."},
      {"Edit", R"({"file_path":"src/a/"})", "Edit: a"},
      {"Read", R"({"file_path":42})", "Read: <structured>"},
      {"Read", "[]", "Read: <unrenderable>"},
      {"Glob", R"({"pattern":"**/*.key"})", "Glob: [pattern redacted]"},
      {"Grep", R"({"pattern":"password"})", "Grep: [pattern redacted]"},
      {"WebFetch", R"({"url":"https://x.example/?token=1"})",
       "WebFetch: [url redacted " + kEmDash + " see action_hash]"},
      {"bash", R"({"command":"ls"})", "bash: <structured>"},
      {"NotebookEdit", "{}", "NotebookEdit: <structured>"},
      {"mcp__x", "1", "mcp__x: <unrenderable>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input);
    EXPECT_EQ(ExtractCommandString(c.tool, c.input), c.want);
    // Each case is checked through both entry points, so the standalone preview and the event's
    // preview cannot drift apart.
    EXPECT_EQ(adapter_.TranslateToolCall("s", c.tool, c.input, "a").toolInput.command, c.want);
  }
}

TEST_F(CanonicalEventsTest, ReceiptSafeCopyKeepsOnlyListedMembers) {
  using Raw = std::map<std::string, std::string>;
  const std::string seeHash = "[redacted " + kEmDash + " see action_hash]";
  struct Case {
    std::string tool, input;
    Raw want;
  };
  // The cases show that markers are present even for non-JSON input. Non-string and null members
  // are dropped, and extra members such as timeout, offset, replace_all and prompt are never
  // copied. Unknown tools record only their name.
  const Case cases[] = {
      {"Bash",
       R"({"command":"curl -H 'Authorization: x' y","description":"d","timeout":5})",
       {{"command", seeHash}, {"description", "[redacted]"}}},
      {"Bash", "not json", {{"command", seeHash}, {"description", "[redacted]"}}},
      {"Write",
       R"({"file_path":"/etc/app/secret.env","content":"K=V"})",
       {{"file_path", "secret.env"}, {"content", "[redacted]"}}},
      {"Write", R"({"file_path":5,"content":"K=V"})", {{"content", "[redacted]"}}},
      {"Edit",
       R"({"file_path":"/a/b.go","old_string":"x","new_string":"y","replace_all":true})",
       {{"file_path", "b.go"}, {"old_string", "[redacted]"}, {"new_string", "[redacted]"}}},
      {"Edit", "[1]", {{"old_string", "[redacted]"}, {"new_string", "[redacted]"}}},
      {"Read", R"({"file_path":"/home/u/.ssh/id_rsa","offset":10})", {{"file_path", "id_rsa"}}},
      {"Read", R"({"offset":10})", {}},
      {"Glob", R"({"pattern":"*.pem","path":"/x"})", {{"pattern", "[redacted]"}}},
      {"Grep",
       R"({"pattern":"key","path":"/home/u/src"})",
       {{"pattern", "[redacted]"}, {"path", "src"}}},
      {"Grep", R"({"pattern":"key","path":null})", {{"pattern", "[redacted]"}}},
      {"WebFetch",
       R"({"url":"https://h/?k=1","method":"DELETE","prompt":"p"})",
       {{"url", seeHash}, {"method", "DELETE"}}},
      {"WebFetch", R"({"url":"https://h/","method":1})", {{"url", seeHash}}},
      {"NotebookEdit",
       R"({"notebook_path":"/n.ipynb","new_source":"s"})",
       {{"tool", "NotebookEdit"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input);
    EXPECT_EQ(adapter_.TranslateToolCall("s", c.tool, c.input, "a").toolInput.raw, c.want);
  }
}

}  // namespace
}  // namespace quarn::policy
