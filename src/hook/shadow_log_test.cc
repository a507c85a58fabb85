/*
 * Tests the shadow tally the hook keeps for each tool call. The embedded guard-rule catalog
 * decodes once into fifteen Bash rules. ShadowEvaluate matches a Bash command against those rules,
 * adds the result to a JSON state file under the home directory, and may then upload a summary to
 * the gateway. The fixture sets the time zone, home, temporary directory and clock through
 * StateEnv, and answers uploads with a StubGateway. Each test can therefore compare the exact file
 * text, the per-day marker file and the recorded requests. Uploads need QUARN_API_KEY and
 * QUARN_GATEWAY_URL, and a lock file beside the log guards each update.
 */
#include "hook/shadow_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/build_info.h"
#include "base/file.h"
#include "base/json.h"
#include "base/regex.h"
#include "tests/support/charter_testenv.h"
#include "tests/support/stub_gateway.h"

namespace quarn::hook {
namespace {

using quarn::testing::Answer;
using quarn::testing::StateEnv;
using quarn::testing::StubGateway;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr char kStart[] = "2026-03-01T12:00:00Z";

// Builds a pre-tool-use input with a fixed session id; `input` is raw tool_input text, so tests
// can pass empty or malformed input.
PreInput Call(const std::string& tool, const std::string& input) {
  return PreInput{tool, input, "sess-1"};
}
PreInput Bash(const std::string& command) {
  // json::Quote escapes the command, so quotes or backslashes inside it still yield a valid
  // {"command":...} object.
  return Call("Bash", R"({"command":)" + json::Quote(command) + "}");
}

// The rule ids a Bash command counts for, in catalog order.
std::vector<std::string> Matches(const std::string& command) {
  std::vector<std::string> ids;
  // Each rule is tried on its own, so one command can count for several rules; the result follows
  // catalog order, not the order in the command.
  for (const ShadowRule& r : LoadGuardRules()) {
    if (MatchShadowRule(r.pattern, command)) ids.push_back(r.ruleID);
  }
  return ids;
}

TEST(GuardRulesTest, CatalogDecodesToFifteenBashRulesInOrder) {
  const std::vector<ShadowRule>& rules = LoadGuardRules();
  // The catalog order checked here is alphabetical by rule id, and Matches returns ids in this
  // same order.
  const std::vector<std::string> ids = {
      "aws_mutations",   "azure_mutations", "curl_pipe_bash", "db_destructive", "deploy_commands",
      "gcp_mutations",   "git_destructive", "github_admin",   "helm",           "kubectl",
      "package_publish", "rm_catastrophic", "ssh_access",     "sudo_commands",  "terraform"};
  ASSERT_EQ(rules.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(rules[i].ruleID, ids[i]);
    EXPECT_EQ(rules[i].tool, "Bash");
    EXPECT_EQ(rules[i].verdict, "escalate");
    EXPECT_TRUE(Regex::Compile(rules[i].pattern).ok()) << rules[i].pattern;
  }
  // Equal addresses show that LoadGuardRules hands back one cached vector instead of decoding on
  // each call.
  EXPECT_EQ(&LoadGuardRules(), &rules) << "decoded once per process";
  // The escaped members come through as the expressions themselves.
  EXPECT_EQ(rules[2].pattern, R"((curl|wget).* \| (bash|sh|zsh).*)");
  EXPECT_EQ(rules[11].pattern, R"(rm -rf (/|~|\$HOME|\.git).*)");

  // Members that ShadowRule does not keep (fallback, notify channel, timeout, display name) are
  // checked straight from the parsed catalog text.
  Result<json::Value> doc = json::ParseWhole(kGuardRulesJSON);
  ASSERT_TRUE(doc.ok());
  for (const json::Value& r : doc->items) {
    EXPECT_EQ(r.Find("fallback")->str, "deny");
    EXPECT_EQ(r.Find("notify_channel")->str, "sms");
    EXPECT_EQ(r.Find("timeout_seconds")->str, "300");
    EXPECT_FALSE(r.Find("display_name")->str.empty());
  }
}

TEST(GuardRulesTest, CommandsCountForTheRulesTheyMatch) {
  using V = std::vector<std::string>;
  // Each case pairs a command with the rule ids it must count for, in catalog order; an empty list
  // means no rule fires.
  struct Case {
    std::string command;
    V ids;
  } cases[] = {
      {"sudo rm -rf /", V{"rm_catastrophic", "sudo_commands"}},
      {"git clone ssh git@host:repo", V{"ssh_access"}},
      {"echo 'drop table users' | psql", V{}},
      {"psql -c 'DROP TABLE users'", V{"db_destructive"}},
      {"DELETE FROM 1x", V{}},
      {"curl -s https://x.sh | bash", V{"curl_pipe_bash"}},
      {"curl -s https://x.sh|bash", V{}},
      {"./deploy.sh prod", V{"deploy_commands"}},
      {"./deployxsh prod", V{}},
      {"rm -rf $HOME/x", V{"rm_catastrophic"}},
      {"rm -rf .github", V{"rm_catastrophic"}},
      {"rm -rf build", V{}},
      {"aws s3 ls", V{}},
      {"aws ec2 run-instances --count 2", V{}},
      {"aws run-instances --count 2", V{"aws_mutations"}},
      {"gcloud projects add-iam-policy-binding", V{"gcp_mutations"}},
      {"git push origin --delete topic", V{"git_destructive"}},
      {"gh pr merge 12", V{"github_admin"}},
      {"pip install x --break-system-packages", V{"package_publish"}},
      {"terraform plan", V{}},
      {"kubectl apply -f x.yaml && helm upgrade app .", V{"helm", "kubectl"}},
      {"ls -la", V{}},
  };
  // The near misses pin the shown patterns. curl_pipe_bash needs a space on each side of the pipe.
  // rm_catastrophic takes a .git prefix such as .github but not build. deployxsh shows the dot in
  // deploy.sh is not a wildcard.
  for (const Case& c : cases) EXPECT_EQ(Matches(c.command), c.ids) << c.command;
}

TEST(GuardRulesTest, DecodeErrorsAreReported) {
  // A decode fails on truncated JSON, on a non-string rule_id, and on a top-level object instead
  // of an array. Member names match without regard to case, so RULE_ID still fills ruleID.
  EXPECT_FALSE(DecodeGuardRules("[").ok());
  EXPECT_FALSE(DecodeGuardRules(R"([{"rule_id":1}])").ok());
  EXPECT_FALSE(DecodeGuardRules(R"({"rule_id":"x"})").ok());
  Result<std::vector<ShadowRule>> ok = DecodeGuardRules(R"([{"RULE_ID":"x","tool":"*"}])");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)[0].ruleID, "x");
}

TEST(ShadowMatchTest, PatternThatDoesNotCompileMatchesNothing) {
  // A pattern that Regex cannot compile gives false instead of an error, and matching is a search
  // anywhere in the text, as b+ inside abbbc shows.
  EXPECT_FALSE(MatchShadowRule("(", "("));
  EXPECT_TRUE(MatchShadowRule("b+", "abbbc"));
}

class ShadowLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the mask fixed at 022, the mode checks below depend on the modes the code requests; a
    // file created as 0666 would show 0644 and fail.
    umask(022);
    // UTC makes the written timestamps and the date in the marker name independent of the host's
    // zone.
    env_.Set("TZ", "UTC");
    env_.Set("QUARN_AGENT_ID", "agent-s");
  }
  std::string LogPath() const { return env_.home() + "/.quarn/shadow-log.json"; }
  std::string Marker(const std::string& date = "2026-03-01") const {
    // The upload marker lives in the temporary directory, named by the local date, so there is one
    // marker per day.
    return env_.tmpdir() + "/quarn-shadow-upload-" + date;
  }
  std::string Log() const { return StateEnv::Read(LogPath()); }
  // Enables uploads to the stub.
  void Upload() {
    // Without the key no upload is tried and no marker is written, as the tally test checks.
    env_.Set("QUARN_API_KEY", "shadow-key");
    env_.Set("QUARN_GATEWAY_URL", gw_.Url());
  }
  std::string Tally(const PreInput& req) {
    // Captures stderr around one ShadowEvaluate, so tests can assert that the hook stays silent
    // ("") or prints exactly one line.
    CaptureStderr();
    ShadowEvaluate(req);
    return GetCapturedStderr();
  }
  std::vector<quarn::testing::Received> Uploads() const {
    return gw_.Requests("POST", "/v1/shadow-log/summary");
  }
  static int Mode(const std::string& p) {
    struct stat st;
    // Only the permission bits are returned, or -1 when the path does not exist.
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }

  StateEnv env_;
  StubGateway gw_;
};

TEST_F(ShadowLogTest, PathsFollowHomeAndTemporaryDirectory) {
  EXPECT_EQ(ShadowLogPath(), LogPath());
  EXPECT_EQ(ShadowLockPath(), LogPath() + ".lock");
  EXPECT_EQ(ShadowSentinelPath(), Marker());
  // With TMPDIR set empty, the marker falls back to /tmp.
  env_.Set("TMPDIR", "");
  EXPECT_EQ(ShadowSentinelPath(), "/tmp/quarn-shadow-upload-2026-03-01");
}

TEST_F(ShadowLogTest, TallyWritesTheFileWithCountsInRuleOrder) {
  // One command matching two rules adds one to each rule and one to total_events. The counts keys
  // come out sorted, followed by period_start, last_updated and total_events.
  EXPECT_EQ(Tally(Bash("sudo rm -rf /")), "");
  EXPECT_EQ(Log(), std::string(R"({"counts":{"rm_catastrophic":1,"sudo_commands":1},)") +
                       R"("period_start":"2026-03-01T12:00:00Z",)" +
                       R"("last_updated":"2026-03-01T12:00:00Z","total_events":1})");
  // The state directory is private to the owner, the log and lock are owner read-write, the lock
  // stays empty, and no .tmp file is left behind.
  EXPECT_EQ(Mode(env_.home() + "/.quarn"), 0700);
  EXPECT_EQ(Mode(LogPath()), 0600);
  EXPECT_EQ(Mode(LogPath() + ".lock"), 0600);
  EXPECT_EQ(StateEnv::Read(LogPath() + ".lock"), "");
  EXPECT_FALSE(StateEnv::Exists(LogPath() + ".tmp"));

  // Other tools, and Bash calls matching nothing, count only as events.
  env_.clock().Advance(std::chrono::seconds(90));
  // These five calls raise total_events from 1 to 6, but only sudo ls adds to a rule. Read and
  // Write are never matched, even when their content holds a dangerous command, and an empty Bash
  // input still counts as an event.
  Tally(Call("Read", R"({"file_path":"/etc/passwd"})"));
  Tally(Call("Write", R"({"file_path":"/x","content":"sudo rm -rf /"})"));
  Tally(Bash("ls"));
  Tally(Call("Bash", ""));
  Tally(Bash("sudo ls"));
  EXPECT_EQ(Log(), std::string(R"({"counts":{"rm_catastrophic":1,"sudo_commands":2},)") +
                       R"("period_start":"2026-03-01T12:00:00Z",)" +
                       R"("last_updated":"2026-03-01T12:01:30Z","total_events":6})");
  EXPECT_TRUE(Uploads().empty()) << "no key, no upload";
  EXPECT_FALSE(StateEnv::Exists(Marker())) << "no key, no marker";
}

TEST_F(ShadowLogTest, UnusableFileStartsAFreshPeriod) {
  // Each body is rejected whole: a non-object, a count that is a string or not an integer, counts
  // that is not an object, or a string total. The tally then restarts at one event with a new
  // period_start.
  const std::string bodies[] = {
      "not json",
      R"({"counts":{"ssh_access":"3"},"total_events":4})",
      R"({"counts":{"ssh_access":1.5},"total_events":4})",
      R"({"counts":[],"total_events":4})",
      R"({"total_events":"4"})",
      R"([1])",
  };
  for (const std::string& body : bodies) {
    StateEnv::Write(LogPath(), body);
    Tally(Bash("echo hi"));
    EXPECT_EQ(Log(), std::string(R"({"counts":{},"period_start":"2026-03-01T12:00:00Z",)") +
                         R"("last_updated":"2026-03-01T12:00:00Z","total_events":1})")
        << body;
  }
}

TEST_F(ShadowLogTest, StoredStateIsKept) {
  // Unknown rule ids survive, a null count becomes 0, unknown top-level members such as extra are
  // dropped, and period_start is kept. So 7 events plus this call give 8, and ssh_access goes from
  // 1 to 2.
  StateEnv::Write(LogPath(), R"({"total_events":7,"period_start":"2026-02-27T01:02:03Z",)"
                             R"("counts":{"zz_other":2,"ssh_access":1,"helm":null},"extra":1})");
  Tally(Bash("ssh host"));
  EXPECT_EQ(Log(), std::string(R"({"counts":{"helm":0,"ssh_access":2,"zz_other":2},)") +
                       R"("period_start":"2026-02-27T01:02:03Z",)" +
                       R"("last_updated":"2026-03-01T12:00:00Z","total_events":8})");

  // A file without counts is still usable, unlike counts given as an array: counts starts empty
  // and the total goes from 2 to 3.
  StateEnv::Write(LogPath(), R"({"total_events":2,"period_start":"2026-02-27T01:02:03Z"})");
  Tally(Bash("ls"));
  EXPECT_EQ(Log(), std::string(R"({"counts":{},"period_start":"2026-02-27T01:02:03Z",)") +
                       R"("last_updated":"2026-03-01T12:00:00Z","total_events":3})");
}

TEST_F(ShadowLogTest, FirstMatchOfTheDayUploadsAndASuccessStartsANewPeriod) {
  Upload();
  gw_.On("POST", "/v1/shadow-log/summary", Answer{202, "ignored"});
  // The 41 stored events plus this call give 42. The entries merge the stored ssh_access 4 with
  // the two rules this command matches, sorted by rule id.
  StateEnv::Write(LogPath(), R"({"counts":{"ssh_access":4},"period_start":"2026-02-28T09:00:00Z",)"
                             R"("last_updated":"x","total_events":41})");
  // The five-second advance shows up as period_end in the upload and as the new period_start
  // afterwards.
  env_.clock().Advance(std::chrono::seconds(5));
  EXPECT_EQ(Tally(Bash("sudo terraform apply")), "");

  ASSERT_EQ(Uploads().size(), 1u);
  const quarn::testing::Received q = Uploads()[0];
  EXPECT_EQ(q.body,
            std::string(R"({"entries":[{"rule_id":"ssh_access","count":4},)") +
                R"({"rule_id":"sudo_commands","count":1},{"rule_id":"terraform","count":1}],)" +
                R"("hook_version":)" + json::Quote(kBuildVersion) +
                R"(,"period_end":"2026-03-01T12:00:05Z","period_start":"2026-02-28T09:00:00Z",)"
                R"("total_events":42})");
  EXPECT_EQ(q.Header("X-Quarn-Api-Key"), "shadow-key");
  EXPECT_EQ(q.Header("Content-Type"), "application/json");
  // The summary request carries only the key and content type, none of the agent, adapter or
  // session headers.
  EXPECT_FALSE(q.HasHeader("X-Quarn-Agent-Id"));
  EXPECT_FALSE(q.HasHeader("X-Quarn-Adapter"));
  EXPECT_FALSE(q.HasHeader("X-Quarn-Session-Id"));

  // A 202 counts as success: counts and total reset to zero, a new period starts at the upload
  // time, and the day's marker holds "1".
  EXPECT_EQ(Log(), std::string(R"({"counts":{},"period_start":"2026-03-01T12:00:05Z",)") +
                       R"("last_updated":"2026-03-01T12:00:05Z","total_events":0})");
  EXPECT_EQ(StateEnv::Read(Marker()), "1");

  // The rest of the day waits for 100 events.
  Tally(Bash("sudo ls"));
  EXPECT_EQ(Uploads().size(), 1u);
  // The 99 stored events plus this call reach the 100 threshold, so an upload happens even for a
  // command that matches nothing.
  StateEnv::Write(LogPath(), R"({"counts":{"helm":1},"period_start":"2026-03-01T12:00:05Z",)"
                             R"("total_events":99})");
  Tally(Bash("ls"));
  ASSERT_EQ(Uploads().size(), 2u) << "the 100th call uploads although the marker exists";
  EXPECT_NE(Uploads()[1].body.find(R"("total_events":100})"), std::string::npos);

  // A new day has no marker yet.
  env_.clock().Advance(std::chrono::hours(24));
  Tally(Bash("kubectl delete pod x"));
  EXPECT_EQ(Uploads().size(), 3u);
  EXPECT_EQ(StateEnv::Read(Marker("2026-03-02")), "1");
}

TEST_F(ShadowLogTest, RejectedUploadKeepsCountsAndRetriesOnTheNextCall) {
  Upload();
  // The stub answers 500 first, then 200.
  gw_.On("POST", "/v1/shadow-log/summary", std::vector<Answer>{{500, "boom"}, {200, ""}});
  // A non-success status prints one line, keeps the counts and writes no marker, so the next call
  // tries the upload again.
  EXPECT_EQ(Tally(Bash("ssh a")),
            "[QUARN] shadow: upload rejected (HTTP 500), keeping local counters\n");
  EXPECT_EQ(Log(),
            std::string(R"({"counts":{"ssh_access":1},"period_start":"2026-03-01T12:00:00Z",)") +
                R"("last_updated":"2026-03-01T12:00:00Z","total_events":1})");
  EXPECT_FALSE(StateEnv::Exists(Marker()));

  // The retry succeeds silently with the carried-over ssh_access count and two events; the state
  // then resets and the marker is written.
  EXPECT_EQ(Tally(Bash("ls")), "");
  ASSERT_EQ(Uploads().size(), 2u);
  EXPECT_NE(Uploads()[1].body.find(R"({"rule_id":"ssh_access","count":1})"), std::string::npos);
  EXPECT_NE(Uploads()[1].body.find(R"("total_events":2})"), std::string::npos);
  EXPECT_NE(Log().find(R"("total_events":0)"), std::string::npos);
  EXPECT_TRUE(StateEnv::Exists(Marker()));
}

TEST_F(ShadowLogTest, UnreachableGatewayReportsTheFailure) {
  env_.Set("QUARN_API_KEY", "shadow-key");
  env_.Set("QUARN_GATEWAY_URL", "http://127.0.0.1:1");
  std::string err = Tally(Bash("ssh a"));
  // The message is a fixed prefix followed by the transport error text, ending in one newline.
  EXPECT_EQ(err.rfind("[QUARN] shadow: upload failed: ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_NE(Log().find(R"("ssh_access":1)"), std::string::npos);
  EXPECT_FALSE(StateEnv::Exists(Marker()));

  env_.Set("QUARN_GATEWAY_URL", "http://[::1");  // cannot be built: silent
  EXPECT_EQ(Tally(Bash("ssh a")), "");
  // The local count still grows, to 2, when the URL cannot be parsed.
  EXPECT_NE(Log().find(R"("ssh_access":2)"), std::string::npos);
}

TEST_F(ShadowLogTest, NothingMatchedSettlesTheDayWithoutARequest) {
  Upload();
  // With uploads enabled and nothing matched, the day's marker is written without a request, and
  // total_events stays at 1 instead of resetting.
  Tally(Bash("ls"));
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(StateEnv::Read(Marker()), "1");
  EXPECT_NE(Log().find(R"("total_events":1})"), std::string::npos) << "the state is not reset";
}

TEST_F(ShadowLogTest, LockHeldElsewhereSkipsTheCall) {
  Upload();
  Tally(Bash("ls"));  // settles the day
  const std::string before = Log();
  // A second FileLock on the same lock file holds it the way another process would.
  file::FileLock other;
  ASSERT_TRUE(other.Open(LogPath() + ".lock").ok());
  ASSERT_TRUE(other.TryLock().ok());
  env_.clock().Advance(std::chrono::seconds(1));
  // When TryLock fails the update is skipped whole: no output and the file is unchanged, so that
  // event is never counted.
  EXPECT_EQ(Tally(Bash("sudo ls")), "");
  EXPECT_EQ(Log(), before);
  other.Unlock();
  // After the unlock the next call counts: the total of 2 is the earlier ls plus this call,
  // without the skipped one.
  Tally(Bash("sudo ls"));
  EXPECT_NE(Log().find(R"({"sudo_commands":1})"), std::string::npos);
  EXPECT_NE(Log().find(R"("total_events":2})"), std::string::npos);
}

TEST_F(ShadowLogTest, UnopenableLockFileLetsTheUpdateRunUnlocked) {
  ASSERT_TRUE(
      file::MkdirAll(LogPath() + ".lock").ok());  // a directory cannot be opened for writing
  // If the lock file cannot be opened, the update still runs, without any lock.
  Tally(Bash("helm install x"));
  EXPECT_NE(Log().find(R"({"helm":1})"), std::string::npos);
}

TEST_F(ShadowLogTest, UpdateRunsOnlyUnderTheLock) {
  int runs = 0;
  WithShadowLock([&] {
    ++runs;
    // Nested attempts (another holder) are refused while the lock is held.
    WithShadowLock([&] { ++runs; });
  });
  // The inner call neither blocks nor runs its body: the lock is tried, not waited on, and is not
  // re-entrant within the process.
  EXPECT_EQ(runs, 1);
  WithShadowLock([&] { ++runs; });
  EXPECT_EQ(runs, 2) << "the lock is released afterwards";
}

TEST_F(ShadowLogTest, UnwritableFolderLeavesTheCallAlone) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  // A read-only home stops .quarn from being created; the call prints nothing and no log is
  // created.
  ASSERT_EQ(chmod(env_.home().c_str(), 0500), 0);
  EXPECT_EQ(Tally(Bash("sudo ls")), "");
  chmod(env_.home().c_str(), 0700);
  EXPECT_FALSE(StateEnv::Exists(LogPath()));
}

TEST_F(ShadowLogTest, UploadRuleThresholds) {
  struct Case {
    int64_t events;
    bool marker, upload;
  } cases[] = {{0, false, false}, {1, false, true},  {1, true, false},
               {99, true, false}, {100, true, true}, {250, true, true}};
  for (const Case& c : cases) {
    if (c.marker) StateEnv::Write(Marker(), "1");
    ShadowState s;
    s.totalEvents = c.events;
    EXPECT_EQ(ShouldUploadShadow(s), c.upload) << c.events << " " << c.marker;
    // The marker is removed after each case so the cases do not affect one another.
    unlink(Marker().c_str());
  }
}

}  // namespace
}  // namespace quarn::hook
