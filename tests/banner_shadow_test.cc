// The daily banner and the shadow log through the built binary: what a
// governed call shows once a day, what it tallies, and when it uploads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tests/governed_fixture.h"

namespace quarn::testing {
namespace {

const std::string kDot = "\xC2\xB7";  // ·
const char kSummary[] = "/v1/shadow-log/summary";

// Today's date in UTC (the runs below set TZ=UTC).
std::string Today(int offsetDays = 0) {
  std::time_t t = std::time(nullptr) + offsetDays * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class BannerShadowTest : public GovernedTest {
 protected:
  void SetUp() override {
    GovernedTest::SetUp();
    r_.env["TZ"] = "UTC";
    // The shared fixture settles the day; these tests decide that themselves.
    unlink(BannerMarker().c_str());
    unlink(UploadMarker().c_str());
    gw_.On("GET", "/v1/orgs/me",
           Answer{200, R"({"org_id":"org-1","org_name":"Acme Corp","tier":"team",)"
                       R"("evaluation_mode":"local"})"});
    gw_.On("GET", "/v1/charters",
           Answer{200, CharterList({PlainCharter("[]", "approve", R"(,"name":"Base policy")")})});
  }
  std::string BannerMarker() const { return r_.tmpdir() + "/quarn-hook-banner-" + Today(); }
  std::string UploadMarker(int offsetDays = 0) const {
    return r_.tmpdir() + "/quarn-shadow-upload-" + Today(offsetDays);
  }
  // Marks today's banner and shadow upload as done.
  void SettleToday() const {
    Touch(BannerMarker());
    Touch(UploadMarker());
  }
  static void Touch(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, "1", 1), 1);
    close(fd);
  }
  std::string Log() const { return r_.ReadHomeFile(".quarn/shadow-log.json"); }
  // The parsed tally file.
  json::Value State(std::string* text) const {
    *text = Log();
    Result<json::Value> v = json::ParseWhole(*text);
    EXPECT_TRUE(v.ok()) << *text;
    return v.ok() ? *v : json::Value();
  }
  std::vector<Received> Uploads() const { return gw_.Requests("POST", kSummary); }

  // The lines of `err` written by the banner, the host check, the shadow log
  // and the final allow, in order (other components' notes left out).
  static std::string Ours(const std::string& err) {
    std::string kept;
    size_t pos = 0;
    while (pos < err.size()) {
      size_t nl = err.find('\n', pos);
      size_t end = nl == std::string::npos ? err.size() : nl + 1;
      std::string line = err.substr(pos, end - pos);
      for (const char* prefix :
           {"[QUARN] Acme", "[QUARN] Claude Code", "[QUARN] shadow:", "QUARN "}) {
        if (line.rfind(prefix, 0) == 0) {
          kept += line;
          break;
        }
      }
      pos = end;
    }
    return kept;
  }
  static std::string Allowed(const std::string& tool = "Bash") {
    return "QUARN " + kCheck + " " + tool + "\n";
  }
};

TEST_F(BannerShadowTest, BannerIsShownOnceADay) {
  Touch(UploadMarker());
  RunResult first = Pre(BashCall("ls"));
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(Ours(first.err), "[QUARN] Acme Corp " + kDot + " team " + kDot + " Base policy\n" +
                                 kVersionLine + Allowed());
  struct stat st;
  ASSERT_EQ(lstat(BannerMarker().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  gw_.ClearRequests();
  RunResult second = Pre(BashCall("ls"));
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(Ours(second.err), kVersionLine + Allowed());
  for (const Received& q : gw_.Requests())
    EXPECT_NE(q.path, "/v1/orgs/me") << "organisation cached";
}

TEST_F(BannerShadowTest, BannerWaitsForAnOrganisationAnswer) {
  Touch(UploadMarker());
  gw_.On("GET", "/v1/orgs/me", Answer{401, R"({"error":"bad key"})"});
  RunResult res = Pre(BashCall("ls"));
  EXPECT_EQ(res.err.find("[QUARN] Acme"), std::string::npos) << res.err;
  struct stat st;
  EXPECT_NE(lstat(BannerMarker().c_str(), &st), 0) << "no marker after a failed lookup";
}

TEST_F(BannerShadowTest, TallyCountsGovernedCalls) {
  SettleToday();
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"Bash", BashCall("sudo rm -rf /")},
      {"Bash", BashCall("git clone git@host:r --config core.sshCommand='ssh -i k'")},
      {"Read", R"({"session_id":"s","tool_name":"Read","tool_input":{"file_path":"/a"}})"},
      {"Bash", BashCall("psql -c 'drop table x'")},
  };
  for (const auto& [tool, call] : calls) {
    RunResult res = Pre(call);
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_EQ(Ours(res.err), kVersionLine + Allowed(tool));
  }
  std::string text;
  json::Value state = State(&text);
  ASSERT_TRUE(state.IsObject()) << text;
  const std::string counts = R"({"counts":{"rm_catastrophic":1,"ssh_access":1,"sudo_commands":1},)";
  EXPECT_EQ(text.substr(0, counts.size()), counts);
  EXPECT_NE(text.find(R"(,"total_events":4})"), std::string::npos) << text;
  EXPECT_TRUE(timefmt::ParseRFC3339(state.Find("period_start")->str).ok()) << text;
  EXPECT_TRUE(timefmt::ParseRFC3339(state.Find("last_updated")->str).ok()) << text;
  EXPECT_EQ(text.find(".", text.find("period_start")), std::string::npos) << "whole seconds";
  EXPECT_TRUE(Uploads().empty());
}

TEST_F(BannerShadowTest, FirstMatchOfANewDayUploads) {
  Touch(BannerMarker());
  Touch(UploadMarker(-1));  // yesterday's
  gw_.On("POST", kSummary, Answer{200, "{}"});
  r_.WriteHomeFile(".quarn/shadow-log.json",
                   R"({"counts":{"helm":2},"period_start":"2026-01-02T03:04:05Z",)"
                   R"("last_updated":"2026-01-02T03:04:05Z","total_events":9})");
  RunResult res = Pre(BashCall("kubectl apply -f x.yaml"));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(Ours(res.err), kVersionLine + Allowed());

  std::vector<Received> up = Uploads();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].Header("X-Quarn-Api-Key"), kKey);
  EXPECT_EQ(up[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(up[0].HasHeader("X-Quarn-Agent-Id"));
  const std::string head =
      R"({"entries":[{"rule_id":"helm","count":2},{"rule_id":"kubectl","count":1}],)"
      R"("hook_version":)" +
      json::Quote(kBuildVersion) + R"(,"period_end":")";
  EXPECT_EQ(up[0].body.substr(0, head.size()), head) << up[0].body;
  const std::string tail = R"(","period_start":"2026-01-02T03:04:05Z","total_events":10})";
  ASSERT_GE(up[0].body.size(), tail.size());
  EXPECT_EQ(up[0].body.substr(up[0].body.size() - tail.size()), tail) << up[0].body;

  std::string text;
  json::Value state = State(&text);
  EXPECT_EQ(text.substr(0, 27), R"({"counts":{},"period_start")");
  EXPECT_NE(text.find(R"("total_events":0})"), std::string::npos) << text;
  EXPECT_EQ(r_.RunProgram("/bin/cat", {UploadMarker()}).out, "1");

  // Settled for today: the next match waits.
  Pre(BashCall("kubectl delete pod p"));
  EXPECT_EQ(Uploads().size(), 1u);
}

TEST_F(BannerShadowTest, HundredthCallUploadsDespiteTheMarker) {
  SettleToday();
  gw_.On("POST", kSummary, Answer{204, ""});
  r_.WriteHomeFile(".quarn/shadow-log.json",
                   R"({"counts":{"sudo_commands":5},"period_start":"2026-01-02T03:04:05Z",)"
                   R"("last_updated":"2026-01-02T03:04:05Z","total_events":98})");
  Pre(BashCall("ls"));
  EXPECT_TRUE(Uploads().empty()) << "99 events";
  Pre(BashCall("ls"));
  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_NE(Uploads()[0].body.find(R"("total_events":100})"), std::string::npos);
  EXPECT_NE(Log().find(R"("total_events":0})"), std::string::npos);
}

TEST_F(BannerShadowTest, RejectedUploadIsRetriedOnTheNextCall) {
  Touch(BannerMarker());
  gw_.On("POST", kSummary, std::vector<Answer>{{500, "no"}, {200, ""}});
  RunResult res = Pre(BashCall("terraform destroy"));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(Ours(res.err),
            kVersionLine + "[QUARN] shadow: upload rejected (HTTP 500), keeping local counters\n" +
                Allowed());
  EXPECT_NE(Log().find(R"({"terraform":1})"), std::string::npos);

  res = Pre(BashCall("ls"));
  EXPECT_EQ(Ours(res.err), kVersionLine + Allowed());
  ASSERT_EQ(Uploads().size(), 2u);
  EXPECT_NE(Uploads()[1].body.find(R"([{"rule_id":"terraform","count":1}])"), std::string::npos);
  EXPECT_NE(Log().find(R"({"counts":{})"), std::string::npos);
}

TEST_F(BannerShadowTest, LockHeldByAnotherHolderSkipsTheCount) {
  SettleToday();
  gw_.On("POST", kSummary, Answer{200, ""});
  Pre(BashCall("ls"));
  const std::string before = Log();
  ASSERT_FALSE(before.empty());

  int fd = open((r_.home() + "/.quarn/shadow-log.json.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  r_.WriteHomeFile(
      ".quarn/shadow-log.json",
      R"({"counts":{"helm":1},"period_start":"2026-01-02T03:04:05Z","total_events":99})");
  RunResult res = Pre(BashCall("sudo ls"));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(Ours(res.err), kVersionLine + Allowed()) << "skipped without a message";
  EXPECT_EQ(Log(),
            R"({"counts":{"helm":1},"period_start":"2026-01-02T03:04:05Z","total_events":99})");
  EXPECT_TRUE(Uploads().empty()) << "the 100th event was not counted";
  close(fd);

  Pre(BashCall("sudo ls"));
  EXPECT_EQ(Uploads().size(), 1u);
}

TEST_F(BannerShadowTest, NoKeyMeansNoBannerAndNoTally) {
  r_.env.erase("QUARN_API_KEY");
  RunResult res = Pre(BashCall("sudo ls"));
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.err, "");
  EXPECT_FALSE(r_.HomeFileExists(".quarn/shadow-log.json"));
  EXPECT_TRUE(gw_.Requests().empty());
}

}  // namespace
}  // namespace quarn::testing
