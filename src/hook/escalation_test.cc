/*
 * Tests the hook's escalation path in two layers: pure helpers (template rendering, environment
 * lookup, prompt summaries, action categories, notify address), then the whole flow against a stub
 * gateway. In each flow test, gateway answers and environment are set in SetUp or the test body.
 * Run then forks a child that calls HandleEscalation, and the test checks the child's exit code,
 * its captured stdout and stderr, and the requests the gateway recorded. Timing is shortened
 * through SetEscalationTimingForTesting. TearDown restores it together with the task starter, so
 * no later test inherits these static settings.
 */
#include "hook/escalation.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hook/escalation_client.h"
#include "hook/summary.h"
#include "tests/support/charter_testenv.h"
#include "tests/support/gateway_fixture.h"
#include "tests/support/stub_gateway.h"

namespace quarn::hook {
namespace {

using quarn::testing::Answer;
using quarn::testing::Received;
using quarn::testing::StateEnv;

// --- Pure helpers -------------------------------------------------------------

TEST(RenderTemplateTest, OnePassOverTheTemplate) {
  // tool_input_summary maps to the literal text {max}. The second case shows substituted values
  // are never expanded again, so its output keeps a literal {max}.
  const std::map<std::string, std::string> vars = {{"max", "18"}, {"tool_input_summary", "{max}"}};
  struct Case {
    const char* tmpl;
    const char* want;
  };
  // Traced cases: "{{max}}" gives "{18}" because only the inner well-formed placeholder is
  // replaced and the outer braces stay. An unknown name, an unclosed "{max" and an empty "{}" stay
  // verbatim. Stray braces around a placeholder, as in "}{max}{", become "}18{".
  const Case cases[] = {
      {"", ""},
      {"({max} polls) to {tool_input_summary}.", "(18 polls) to {max}."},
      {"{max}{max}", "1818"},
      {"{{max}}", "{18}"},
      {"{unknown} {max", "{unknown} {max"},
      {"{}", "{}"},
      {"}{max}{", "}18{"},
  };
  for (const Case& c : cases) EXPECT_EQ(RenderTemplate(c.tmpl, vars), c.want) << c.tmpl;
  // With no variables at all, a placeholder is left as written rather than replaced by empty text.
  EXPECT_EQ(RenderTemplate("{max}", {}), "{max}");
}

TEST(FirstNonEmptyEnvTest, TrimmedFirstNonBlankInOrder) {
  StateEnv env;
  // A is unset and B holds only whitespace, so both are skipped. C wins after trimming. D is
  // non-blank but never reached, because C comes earlier in the list.
  env.Unset("QUARN_TEST_A");
  env.Set("QUARN_TEST_B", " \t\n");
  env.Set("QUARN_TEST_C", "  task 7 ");
  env.Set("QUARN_TEST_D", "later");
  EXPECT_EQ(FirstNonEmptyEnv({"QUARN_TEST_A", "QUARN_TEST_B", "QUARN_TEST_C", "QUARN_TEST_D"}),
            "task 7");
  // The order of the argument list decides, not the environment: listing D first returns D.
  EXPECT_EQ(FirstNonEmptyEnv({"QUARN_TEST_D", "QUARN_TEST_C"}), "later");
  // When every listed name is unset or blank, the result is the empty string.
  EXPECT_EQ(FirstNonEmptyEnv({"QUARN_TEST_A", "QUARN_TEST_B"}), "");
}

// Fixed suffix that each of the three summary expectations below ends with.
constexpr char kTail[] =
    " | procedure=approve only if this matches the intended task; deny or ignore to block; timeout "
    "denies by default | risk=human approval required before execution | redaction=secret values "
    "redacted; raw tool input withheld from durable receipt";

TEST(EscalationPromptSummaryTest, Parts) {
  StateEnv env;
  // Clears the task variables so the first expectation has no task part.
  for (const char* v : {"HERMES_KANBAN_TASK", "QUARN_TASK_ID", "OPENCLAW_TASK_ID"}) env.Unset(v);
  const PreInput ls{"Bash", R"({"command":"ls -la"})", ""};
  EvaluateResponse plain;
  // With no rule, no reason and an empty session, the summary omits task, session and rule parts.
  // It uses the default policy text for both policy and why.
  EXPECT_EQ(EscalationPromptSummary(ls, plain),
            std::string("Bash: ls -la | policy=approval required by governance policy | "
                        "what=Bash: ls -la | why=approval required by governance policy") +
                kTail);

  // With both set, QUARN_TASK_ID is preferred over OPENCLAW_TASK_ID, and its padding is trimmed to
  // T-9.
  env.Set("QUARN_TASK_ID", " T-9 ");
  env.Set("OPENCLAW_TASK_ID", "T-other");
  EvaluateResponse full;
  full.ruleID = "sudo_commands";
  full.denialReason = "  needs a human  ";
  // A 30-character session id appears cut to its first 24 characters. The padded denial reason is
  // trimmed before being used as both policy and why.
  const PreInput withSession{"Bash", R"({"command":"ls -la"})", std::string(30, 's')};
  EXPECT_EQ(EscalationPromptSummary(withSession, full),
            "Bash: ls -la | task=T-9 | session=" + std::string(24, 's') +
                " | rule=sudo_commands | policy=needs a human | what=Bash: ls -la | "
                "why=needs a human" +
                kTail);

  // Once set, HERMES_KANBAN_TASK outranks the QUARN_TASK_ID that is still set, giving task=K-1.
  env.Set("HERMES_KANBAN_TASK", "K-1");
  EvaluateResponse blank;
  blank.denialReason = " \t ";
  // A whitespace-only session still emits an empty session= part, unlike the empty session above.
  // A blank reason falls back to the default text, and a Read input is summarized by the file name
  // of its file_path.
  const PreInput blankSession{"Read", R"({"file_path":"/etc/passwd"})", "   "};
  EXPECT_EQ(EscalationPromptSummary(blankSession, blank),
            std::string("Read: passwd | task=K-1 | session= | policy=approval required by "
                        "governance policy | what=Read: passwd | why=approval required by "
                        "governance policy") +
                kTail);
}

TEST(ActionCategoryTest, RuleIDThenDeleteTaxonomyForBash) {
  struct Case {
    const char* tool;
    const char* input;
    const char* rule;
    bool classified;  // want the taxonomy's category (else want `rule` or "")
  };
  // A rule ID wins over the taxonomy. Without one, only a Bash rm command is classified into a
  // delete. category. The tool name match is case-sensitive, and other tools or an empty input
  // yield the empty rule.
  const Case cases[] = {
      {"Bash", R"({"command":"rm -rf ~"})", "r-1", false},
      {"Bash", R"({"command":"rm -rf ~"})", "", true},
      {"Bash", R"({"command":"ls"})", "", false},
      {"bash", R"({"command":"rm -rf ~"})", "", false},
      {"Write", R"({"command":"rm -rf ~"})", "", false},
      {"Bash", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input);
    EvaluateResponse e;
    e.ruleID = c.rule;
    std::string got = ActionCategoryForEscalation(PreInput{c.tool, c.input, ""}, e);
    if (c.classified) {
      // Only the delete. prefix is checked, so the exact subcategory may change without breaking
      // this test.
      EXPECT_EQ(got.rfind("delete.", 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.rule);
    }
  }
}

TEST(NotifyAddressTest, FirstNotifyPhoneLineOfTheCredentialsFile) {
  StateEnv env;
  // No credentials file exists yet, so the first lookup returns empty.
  const std::string path = env.home() + "/.config/quarn/credentials";
  EXPECT_EQ(NotifyAddress(), "");  // no file

  struct Case {
    std::string content, want;
  };
  // Case 1: surrounding spaces, tab and carriage return are trimmed, and the first match beats the
  // later +2. Case 2: sections are ignored, and everything after the first = is the value. Case 3:
  // a space before =, another letter case or a # prefix do not match. Case 4: an empty first match
  // yields empty instead of searching on. Last two: a 65535-character line is still passed over,
  // but a 70000-character one yields empty.
  const Case cases[] = {
      {"[default]\napi_key = k\n  notify_phone=+1 555 0100 \t\r\nnotify_phone=+2\n", "+1 555 0100"},
      {"[other]\nnotify_phone==x=y", "=x=y"},
      {"notify_phone =+1\nNotify_phone=+2\n# notify_phone=+3\n", ""},
      {"notify_phone=\nnotify_phone=+2\n", ""},
      {std::string(65535, 'x') + "\nnotify_phone=+4\n", "+4"},
      {std::string(70000, 'x') + "\nnotify_phone=+4\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    StateEnv::Write(path, c.content);
    EXPECT_EQ(NotifyAddress(), c.want);
  }

  // Only this file: XDG_CONFIG_HOME is not consulted, and without a home there is none.
  StateEnv::Write(path, "notify_phone=+9\n");
  // XDG_CONFIG_HOME points at a file holding +8, yet the HOME-based file's +9 is returned.
  env.Set("XDG_CONFIG_HOME", env.tmpdir());
  StateEnv::Write(env.tmpdir() + "/quarn/credentials", "notify_phone=+8\n");
  EXPECT_EQ(NotifyAddress(), "+9");
  // Without HOME no path is formed, so the result is empty although the file still exists.
  env.Unset("HOME");
  EXPECT_EQ(NotifyAddress(), "");
}

// --- The flow, run in a child process -----------------------------------------

struct Ending {
  // Stays -1 whenever the child did not exit normally, as when the deadline below kills it.
  int code = -1;  // exit code; -1 killed
  std::string out, err;
};

std::string ReadAll(const std::string& path) { return StateEnv::Read(path); }

// Runs `fn` (which ends the process) in a forked child with standard output
// and error sent to files; the stub gateway keeps running in this process.
Ending RunInChild(const std::string& dir, const std::function<void()>& fn,
                  std::chrono::seconds limit = std::chrono::seconds(30)) {
  // Both files are truncated on open in each child, so an Ending only holds output from its own
  // run.
  const std::string out = dir + "/child.out", err = dir + "/child.err";
  pid_t pid = fork();
  if (pid == 0) {
    // Redirection happens only in the child, leaving the parent's own stdout and stderr, and the
    // test runner's output, untouched.
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    fn();
    // Reached only if fn returns instead of ending the process; 99 makes that show up as a
    // distinct exit code.
    _exit(99);
  }
  Ending end;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls with WNOHANG every 2 ms instead of blocking in waitpid, so the parent can still enforce
  // the deadline.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // A child that outlives the limit is killed and reaped; WIFEXITED is then false, so code
      // stays -1.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
  end.out = ReadAll(out);
  end.err = ReadAll(err);
  return end;
}

// Tool input shared by every flow test; its hash is what the check and the creation requests
// carry.
constexpr char kCommand[] = R"({"command":"sudo systemctl restart nginx"})";

class EscalationFlowTest : public quarn::testing::GatewayFixture {
 protected:
  void SetUp() override {
    // Sets the API key and agent id that later appear in every request header and in the
    // escalation's agent field.
    SignIn("key-1", "agent-7");
    // These variables steer the flow: a trigger can mark the run unattended, task ids change the
    // summary, and QUARN_TIMEOUT_MS sets the gating time-out.
    for (const char* v : {"OPENCLAW_TRIGGER", "HERMES_KANBAN_TASK", "QUARN_TASK_ID",
                          "OPENCLAW_TASK_ID", "QUARN_TIMEOUT_MS"}) {
      env_.Unset(v);
    }
    // A 20 s watchdog, 1 ms between polls and at most 18 polls. An undecided wait therefore ends
    // by poll count long before the watchdog fires.
    SetEscalationTimingForTesting({std::chrono::seconds(20), std::chrono::milliseconds(1), 18});
    req_ = PreInput{"Bash", kCommand, "sess-1"};
    eval_.ruleID = "sudo_commands";
    eval_.denialReason = "root access needs a human";
    // Defaults are no standing approval (null) and a created pending escalation whose id and
    // approval URL the notice and poll path expect.
    gw_.On("GET", "/v1/standing-approvals/check", Answer{200, "null"});
    gw_.On("POST", "/v1/escalations",
           Answer{201, R"({"escalation_id":"esc-0123456789","status":"pending",)"
                       R"("approval_url":"https://console.quarn.dev/a/esc-0123456789"})"});
  }
  void TearDown() override {
    // Puts back the default timing and task starter so these static test hooks do not leak into
    // other tests.
    SetEscalationTimingForTesting(EscalationTiming{});
    SetTaskStarterForTesting(nullptr);
  }

  Ending Run() {
    gw_.Settle();
    // The child runs HandleEscalation itself, so its verdict and exit come from the real flow. The
    // lambda captures this, so the child sees req_ and eval_ as they were at fork time.
    return RunInChild(env_.tmpdir(), [this] { HandleEscalation(req_, eval_); });
  }
  void Polls(std::vector<Answer> answers) {
    // The pending-throughout case below relies on a short answer list repeating its last answer:
    // one pending answer yields 18 pending poll lines.
    gw_.On("GET", "/v1/escalations/esc-0123456789", std::move(answers));
  }
  std::string Summary() { return EscalationPromptSummary(req_, eval_); }
  size_t Count(const std::string& method, const std::string& path) {
    return gw_.Requests(method, path).size();
  }

  // Text printed to stderr once the escalation exists. id8 is the escalation id cut to eight
  // characters, e.g. esc-0123456789 becomes esc-0123, while the shorter a/b stays whole.
  static std::string Notice(const std::string& linkOrSignin, const std::string& id8) {
    return "QUARN: this action needs your user's approval before it can run." + linkOrSignin +
           " Approval is waiting in your QUARN browser session. If you've enabled notifications, "
           "QUARN will alert you; unattended requests time out and deny. Waiting for their "
           "decision (escalation " +
           id8 + ")...\n";
  }
  static std::string LinkNotice() {
    return Notice(" Tell your user to open this link and approve (they may need to sign in "
                  "first): https://console.quarn.dev/a/esc-0123456789",
                  "esc-0123");
  }

  PreInput req_;
  EvaluateResponse eval_;
};

// Progress line written for poll n of the 18 set in SetUp.
std::string PollLine(int n, const std::string& rest) {
  return "QUARN: poll " + std::to_string(n) + "/18" + rest + "\n";
}

TEST_F(EscalationFlowTest, DecisionsOfTheApprover) {
  const std::string pending = R"({"status":"pending"})";
  struct Case {
    const char* name;
    std::vector<Answer> polls;
    int code;
    std::string outReason;  // "" for no output
    std::string errAfterNotice;
    bool cancelled;
  };
  const std::string summary = Summary();
  // The hold reason comes from the same template the flow renders, filled with the poll maximum
  // and the summary.
  const std::string hold = RenderTemplate(kTmplEscalationHold,
                                          {{"max", "18"}, {"tool_input_summary", summary}});
  // Expected stderr for waits that use all 18 polls without a decision.
  std::string pendingLines, failedLines;
  for (int i = 1; i <= 18; ++i) {
    pendingLines += PollLine(i, " — status: pending");
    failedLines += PollLine(i, " failed: get escalation: HTTP 502");
  }
  // A failed poll does not end the wait: the third poll's approval still gives exit 0 and no
  // stdout. Denied and timeout end the wait at once with exit 2 and their templates. Pending or
  // failing throughout uses all 18 polls, denies with the hold reason and posts a cancel. Status
  // matching is case-sensitive, so APPROVED counts as undecided.
  const Case cases[] = {
      {"approved", {{200, pending}, {500, ""}, {200, R"({"status":"approved"})"}}, 0, "",
       PollLine(1, " — status: pending") + PollLine(2, " failed: get escalation: HTTP 500") +
           PollLine(3, " — status: approved") + "QUARN ✓ Bash [escalation approved]\n",
       false},
      {"denied", {{200, R"({"status":"denied","human_decision":"deny"})"}}, 2,
       RenderTemplate(kTmplEscalationDenied, {{"tool_input_summary", summary}}),
       PollLine(1, " — status: denied"), false},
      {"expired", {{200, R"({"status":"timeout"})"}}, 2,
       RenderTemplate(kTmplEscalationTimeout, {{"tool_input_summary", summary}}),
       PollLine(1, " — status: timeout"), false},
      {"pending throughout", {{200, pending}}, 2, hold, pendingLines, true},
      {"polls failing throughout", {{502, "bad gateway"}}, 2, hold, failedLines, true},
      {"approval in capitals", {{200, R"({"status":"APPROVED"})"}}, 2, hold,
       [] {
         std::string s;
         for (int i = 1; i <= 18; ++i) s += PollLine(i, " — status: APPROVED");
         return s;
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so the counts below cover one run only.
    gw_.ClearRequests();
    Polls(c.polls);
    Ending end = Run();
    EXPECT_EQ(end.code, c.code);
    // Empty stdout means the call is let through; a deny is exactly one DenyLine.
    EXPECT_EQ(end.out, c.outReason.empty() ? "" : DenyLine(c.outReason));
    EXPECT_EQ(end.err, LinkNotice() + c.errAfterNotice);
    // Each run checks standing approvals once and creates once. A cancel is posted only when the
    // wait ended with no decision.
    EXPECT_EQ(Count("GET", "/v1/standing-approvals/check"), 1u);
    EXPECT_EQ(Count("POST", "/v1/escalations"), 1u);
    EXPECT_EQ(Count("POST", "/v1/escalations/esc-0123456789/cancel"), c.cancelled ? 1u : 0u);
  }
}

TEST_F(EscalationFlowTest, RequestsSent) {
  // The credentials file supplies the notify phone sent with the escalation.
  StateEnv::Write(env_.home() + "/.config/quarn/credentials",
                  "[default]\napi_key=k\nnotify_phone=+1 555 0100\n");
  // A manual trigger still counts as attended, so the flow goes on to ask; the triggers in
  // UnattendedRunIsDeniedAtOnce do not.
  env_.Set("OPENCLAW_TRIGGER", "manual");
  Polls({{200, R"({"status":"approved"})"}});
  Ending end = Run();
  ASSERT_EQ(end.code, 0) << end.err;

  std::vector<Received> got = gw_.Requests();
  // Exactly check, create and one poll, because the first poll already approves.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method + " " + got[0].path, "GET /v1/standing-approvals/check");
  const std::string hash = HashInput(kCommand);
  // Parameters appear in name order, with the input hash form-escaped and action_category taken
  // from the rule ID.
  EXPECT_EQ(got[0].query, "action_category=sudo_commands&input_hash=" + FormQueryEscape(hash) +
                              "&session_id=sess-1&tool_name=Bash");

  EXPECT_EQ(got[1].method + " " + got[1].path, "POST /v1/escalations");
  // The expected body comes from the same encoder, holding the input hash, the prompt summary,
  // agent-7 from SignIn, the phone from the credentials file and the rule ID.
  EscalationRequest want{"Bash",   hash,          Summary(),      "sess-1",
                         "agent-7", 0,            18,             "deny",
                         "web,web_push", "+1 555 0100", "sudo_commands"};
  EXPECT_EQ(got[1].body, EncodeEscalationRequest(want));
  EXPECT_EQ(got[1].Header("Content-Type"), "application/json");

  EXPECT_EQ(got[2].method + " " + got[2].path, "GET /v1/escalations/esc-0123456789");
  // Every request, polls included, carries the signed-in API key.
  for (const Received& r : got) EXPECT_EQ(r.Header("X-Quarn-Api-Key"), "key-1");
}

TEST_F(EscalationFlowTest, StandingApprovalLetsTheCallThrough) {
  // An object naming a standing approval lets the call through with exit 0 and a stderr note of
  // its expiry. No escalation is created.
  gw_.On("GET", "/v1/standing-approvals/check",
         Answer{200, R"({"standing_approval_id":"sa-1","expires_at":"2026-03-01T18:00:00Z"})"});
  Ending end = Run();
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.out, "");
  EXPECT_EQ(end.err,
            "QUARN: approved via standing authorization (expires 2026-03-01T18:00:00Z). "
            "Proceeding.\n");
  EXPECT_EQ(Count("POST", "/v1/escalations"), 0u);
}

TEST_F(EscalationFlowTest, FailedStandingApprovalCheckAsksAfresh) {
  // A 500, an empty body, an array and an object without an id are each treated as no standing
  // approval, and the flow escalates as usual.
  for (Answer a : {Answer{500, ""}, Answer{200, ""}, Answer{200, "[]"}, Answer{200, "{}"}}) {
    SCOPED_TRACE(a.status);
    gw_.ClearRequests();
    gw_.On("GET", "/v1/standing-approvals/check", a);
    Polls({{200, R"({"status":"approved"})"}});
    Ending end = Run();
    EXPECT_EQ(end.code, 0);
    EXPECT_EQ(end.err, LinkNotice() + PollLine(1, " — status: approved") +
                           "QUARN ✓ Bash [escalation approved]\n");
    EXPECT_EQ(Count("POST", "/v1/escalations"), 1u);
  }
}

TEST_F(EscalationFlowTest, UnattendedRunIsDeniedAtOnce) {
  // Unattended denial renders the timeout template over the bare tool-input summary, not the full
  // prompt summary.
  const std::string reason = RenderTemplate(
      kTmplEscalationTimeout, {{"tool_input_summary", Summarize("Bash", kCommand)}});
  // Triggers differing from an attended one only by letter case or padding are not normalized;
  // they deny just like cron or webhook.
  for (const char* trigger : {"cron", "User", " user", "interactive ", "webhook"}) {
    SCOPED_TRACE(trigger);
    env_.Set("OPENCLAW_TRIGGER", trigger);
    Ending end = Run();
    EXPECT_EQ(end.code, 2);
    EXPECT_EQ(end.out, DenyLine(reason));
    EXPECT_EQ(end.err, "");
  }
  // Unattended runs are denied before the standing-approval check, so the gateway sees nothing.
  EXPECT_TRUE(gw_.Requests().empty());
}

Status RefuseTask(std::function<void()>) { return Error("Resource temporarily unavailable"); }

// Without a watchdog the wait could not be bounded: the flow denies before
// asking anyone. An unattended run is denied as always, needing none.
TEST_F(EscalationFlowTest, WatchdogThatCannotStartDenies) {
  SetTaskStarterForTesting(RefuseTask);
  Ending end = Run();
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.out, DenyLine("QUARN: escalation unavailable. Failing closed."));
  EXPECT_EQ(end.err, "QUARN: escalation watchdog cannot start: Resource temporarily unavailable\n");
  EXPECT_TRUE(gw_.Requests().empty());

  env_.Set("OPENCLAW_TRIGGER", "cron");
  end = Run();
  EXPECT_EQ(end.code, 2);
  const std::string summary = Summarize("Bash", kCommand);
  EXPECT_EQ(end.out,
            DenyLine(RenderTemplate(kTmplEscalationTimeout, {{"tool_input_summary", summary}})));
  EXPECT_EQ(end.err, "");
}

TEST_F(EscalationFlowTest, GenericIdentityIsRefused) {
  // Clears every identity variable, so QUARN_AGENT_NAME set below is the only source.
  for (const char* v : {"QUARN_AGENT_ID", "QUARN_AGENT_NAME", "OPENCLAW_AGENT_NAME",
                        "HERMES_AGENT_NAME", "QUARN_ADAPTER_ID", "QUARN_ADAPTER"}) {
    env_.Unset(v);
  }
  struct Case {
    const char* id;
    const char* quoted;
  };
  // An empty name falls back to unknown-agent, and a generic tool name is refused as well. Both
  // deny with the name quoted in stdout and unquoted in stderr.
  for (Case c : {Case{"", "\"unknown-agent\""}, Case{"Claude-Code", "\"Claude-Code\""}}) {
    SCOPED_TRACE(c.id);
    env_.Set("QUARN_AGENT_NAME", c.id);
    Ending end = Run();
    const std::string id = *c.id ? c.id : "unknown-agent";
    EXPECT_EQ(end.code, 2);
    EXPECT_EQ(end.out,
              DenyLine(std::string("QUARN: invalid agent identity. This action requires human "
                                   "approval, but the acting agent has no real identity (") +
                       c.quoted +
                       ") to attribute the request to; set QUARN_AGENT_ID to this agent instance "
                       "name."));
    EXPECT_EQ(end.err,
              "[QUARN] quarn-hook escalation refused — unattributable agent identity "
              "(fail-closed): " +
                  id + "\n");
  }
  EXPECT_TRUE(gw_.Requests().empty());
}

TEST_F(EscalationFlowTest, RefusedForRate) {
  struct Case {
    std::string body;
    std::string reasonStart;  // "" for the general creation failure
    std::string code;
  };
  // Known error codes pick their own reason. Any other code, null or an empty object gives the
  // general rate-limit reason. An empty body, an array or a non-string message fail to decode and
  // fall back to the general creation failure.
  const Case cases[] = {
      {R"({"error":"monthly_escalation_limit","message":"ignored"})", "QUARN: Monthly", "monthly_escalation_limit"},
      {R"({"error":"escalation_rate_limit"})", "QUARN: Unusual activity", "escalation_rate_limit"},
      {R"({"error":"other"})", "QUARN: Rate limit reached. Failing closed.", "other"},
      {"null", "QUARN: Rate limit reached. Failing closed.", ""},
      {"{}", "QUARN: Rate limit reached. Failing closed.", ""},
      {"", "", ""},
      {R"(["escalation_rate_limit"])", "", ""},
      {R"({"error":"escalation_rate_limit","message":5})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    gw_.On("POST", "/v1/escalations", Answer{429, c.body});
    Ending end = Run();
    EXPECT_EQ(end.code, 2);
    if (c.reasonStart.empty()) {
      EXPECT_EQ(end.out, DenyLine("QUARN: escalation unavailable. Failing closed."));
      EXPECT_EQ(end.err, "QUARN: escalation create failed: escalation rate limited: HTTP 429\n");
      continue;
    }
    if (c.code.empty() || c.code == "other") {
      EXPECT_EQ(end.out, DenyLine(c.reasonStart));
    } else {
      // For the two named limits only the start of the reason is compared, because their full text
      // is long.
      const std::string prefix = DenyLine(c.reasonStart);
      const size_t open = prefix.size() - 4;  // without the closing "}} and line feed
      EXPECT_EQ(end.out.substr(0, open), prefix.substr(0, open));
      // The deny must still be one line, with its only line feed at the end.
      EXPECT_EQ(end.out.find('\n'), end.out.size() - 1);
    }
    // Stderr names the error code, and it is empty when the body carried none.
    EXPECT_EQ(end.err, "QUARN: escalation rate limited: " + c.code + "\n");
  }
  // The two named limits say what happened and what to do.
  gw_.On("POST", "/v1/escalations", Answer{429, R"({"error":"monthly_escalation_limit"})"});
  std::string monthly = Run().out;
  EXPECT_NE(monthly.find("resets on the first day"), std::string::npos) << monthly;
  EXPECT_NE(monthly.find("https://console.quarn.dev"), std::string::npos) << monthly;
  gw_.On("POST", "/v1/escalations", Answer{429, R"({"error":"escalation_rate_limit"})"});
  std::string unusual = Run().out;
  EXPECT_NE(unusual.find("governance is paused"), std::string::npos) << unusual;
  EXPECT_NE(unusual.find("Contact"), std::string::npos) << unusual;
}

TEST_F(EscalationFlowTest, FailedCreationDenies) {
  struct Case {
    Answer answer;
    std::string errStart;
  };
  // Creation fails on any status but 201 (even a 200 with an id), a non-JSON body, a missing or
  // null escalation_id, or a dropped connection. Each case denies as unavailable. Only stderr
  // prefixes are compared where the rest comes from the decoder or transport.
  const Case cases[] = {
      {{500, "down"}, "QUARN: escalation create failed: create escalation: HTTP 500: down\n"},
      {{200, R"({"escalation_id":"e"})"}, "QUARN: escalation create failed: create escalation: HTTP 200: "},
      {{201, "not json"}, "QUARN: escalation create failed: invalid character"},
      {{201, "{}"}, "QUARN: escalation create failed: create escalation: answer carries no escalation_id\n"},
      {{201, R"({"escalation_id":null,"approval_url":"u"})"}, "QUARN: escalation create failed: create escalation: answer carries no escalation_id\n"},
      {{201, "", "application/json", std::chrono::milliseconds(0), /*drop=*/true},
       "QUARN: escalation create failed: create escalation: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.body);
    gw_.ClearRequests();
    gw_.On("POST", "/v1/escalations", c.answer);
    Ending end = Run();
    EXPECT_EQ(end.code, 2);
    EXPECT_EQ(end.out, DenyLine("QUARN: escalation unavailable. Failing closed."));
    EXPECT_EQ(end.err.substr(0, c.errStart.size()), c.errStart);
    EXPECT_EQ(gw_.Requests().size(), 2u) << "check and creation only, nothing polled";
  }
}

TEST_F(EscalationFlowTest, NoticeWithoutLinkAndShortID) {
  // Without approval_url the notice sends the user to the console instead. The prefix route
  // answers polls for any id, including one holding a slash.
  gw_.On("POST", "/v1/escalations", Answer{201, R"({"escalation_id":"a/b","status":"pending"})"});
  gw_.OnPrefix("GET", "/v1/escalations/",
               [](const Received&) { return Answer{200, R"({"status":"approved"})"}; });
  Ending end = Run();
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.err,
            Notice(" Tell your user to sign in to the QUARN web console at "
                   "https://console.quarn.dev and approve this request under Pending approvals.",
                   "a/b") +
                PollLine(1, " — status: approved") + "QUARN ✓ Bash [escalation approved]\n");
}

TEST_F(EscalationFlowTest, HoldKeepsPlaceholdersFromTheSummary) {
  // Placeholders in the input and reason reach the summary. Rendering is one pass, so the hold
  // text must keep them literal.
  req_.toolInput = R"({"command":"echo {max} {tool_input_summary}"})";
  eval_.denialReason = "asks for {max}";
  ASSERT_NE(Summary().find("{max}"), std::string::npos);
  Polls({{200, R"({"status":"pending"})"}});
  Ending end = Run();
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.out, DenyLine("QUARN: HOLD. Approval not received within the allowed window (18 "
                              "polls). Tell the user: \"I need your approval to " +
                              Summary() +
                              ". Approve or deny in your QUARN browser session, then tell me to "
                              "try again when you are ready.\""));
}

// The watchdog ends a wait that the gateway never decides, with exactly one
// deny line, also when the gateway is slow to answer a poll.
TEST_F(EscalationFlowTest, WatchdogEndsAnUndecidedWait) {
  // Watchdog at 300 ms, polls every 20 ms, each answered after 30 ms. 18 polls would need at least
  // 18 × 50 = 900 ms, so the watchdog fires first.
  SetEscalationTimingForTesting({std::chrono::milliseconds(300), std::chrono::milliseconds(20), 18});
  Polls({{200, R"({"status":"pending"})", "application/json", std::chrono::milliseconds(30)}});
  auto start = std::chrono::steady_clock::now();
  Ending end = Run();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.out, DenyLine("QUARN: watchdog timeout. Failing closed."));
  EXPECT_GE(took, std::chrono::milliseconds(300));
  // The notice came before the watchdog fired, and a watchdog ending posts no cancel and prints no
  // approval line.
  EXPECT_EQ(end.err.rfind(LinkNotice(), 0), 0u);
  EXPECT_EQ(Count("POST", "/v1/escalations/esc-0123456789/cancel"), 0u);
  EXPECT_EQ(end.err.find("approved"), std::string::npos);
}

// A gateway that takes the whole gating time-out (here a minute) over the
// standing-approval check does not hold the call past the watchdog.
TEST_F(EscalationFlowTest, WatchdogEndsAWaitForAnAnswerThatNeverComes) {
  // A 60 s gating time-out lets the client wait out the 1.5 s check answer, so only the 200 ms
  // watchdog can end the run in under 1.4 s.
  env_.Set("QUARN_TIMEOUT_MS", "60000");
  SetEscalationTimingForTesting({std::chrono::milliseconds(200), std::chrono::milliseconds(1), 18});
  gw_.On("GET", "/v1/standing-approvals/check",
         Answer{200, "null", "application/json", std::chrono::milliseconds(1500)});
  auto start = std::chrono::steady_clock::now();
  Ending end = Run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.out, DenyLine("QUARN: watchdog timeout. Failing closed."));
  // Stderr stays empty because the notice only follows creation, which never happens.
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(Count("POST", "/v1/escalations"), 0u);
}

// The watchdog and the flow finishing at nearly the same moment: whichever
// wins, one verdict and nothing after it.
TEST_F(EscalationFlowTest, WatchdogRacingTheFlowWritesOneVerdict) {
  const std::string watchdog = DenyLine("QUARN: watchdog timeout. Failing closed.");
  const std::string denied =
      DenyLine(RenderTemplate(kTmplEscalationDenied, {{"tool_input_summary", Summary()}}));
  struct Decision {
    const char* status;
    int code;
  };
  int flowWon = 0, watchdogWon = 0;
  for (Decision d : {Decision{"denied", 2}, Decision{"approved", 0}}) {
    Polls({{200, std::string(R"({"status":")") + d.status + "\"}"}});
    // Watchdog limits from 0 to 400 ms, each with an interval a quarter of it (e.g. 40 ms and 10
    // ms), sweep across the point where the first poll's decision and the watchdog land together.
    for (int ms : {0, 1, 2, 3, 4, 5, 6, 8, 10, 12, 15, 18, 22, 27, 33, 40, 60, 100, 400}) {
      SetEscalationTimingForTesting(
          {std::chrono::milliseconds(ms), std::chrono::milliseconds(ms / 4), 18});
      Ending end = Run();
      SCOPED_TRACE(std::string(d.status) + " " + std::to_string(ms) + "ms");
      // A watchdog verdict must come alone, with no approval line after it; otherwise stdout and
      // code must match the decision.
      if (end.out == watchdog) {
        ++watchdogWon;
        EXPECT_EQ(end.code, 2);
        EXPECT_EQ(end.err.find("QUARN ✓"), std::string::npos);
      } else {
        ++flowWon;
        EXPECT_EQ(end.code, d.code);
        EXPECT_EQ(end.out, d.code == 2 ? denied : "");
      }
    }
  }
  // Both outcomes must occur over the sweep, showing the race was actually exercised.
  EXPECT_GT(watchdogWon, 0);
  EXPECT_GT(flowWon, 0);
}

}  // namespace
}  // namespace quarn::hook
