// The hook's own files through the built binary: FIFOs and links planted at
// them never cost a call its verdict nor write through to another file;
// parallel calls, and a writer killed before its rename, leave every file
// whole; parallel installs leave one whole settings file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "tests/governed_fixture.h"
#include "tests/support/race.h"

namespace quarn::testing {
namespace {

// Far above a call's normal duration; a call blocked on a FIFO reaches it.
constexpr std::chrono::seconds kCallBound{20};

const char kGhDeny[] =
    R"([{"tool":"Bash","pattern":"^gh pr","verdict":"deny","reason":"no PRs","rule_id":"r-gh"}])";

// Exactly one verdict: allow (exit 0, nothing on stdout) or one deny line (exit 2).
void ExpectOneVerdict(const RunResult& r) {
  ASSERT_FALSE(r.timedOut) << "no verdict within " << kCallBound.count() << " s";
  if (r.exitCode == 0) {
    EXPECT_EQ(r.out, "");
    return;
  }
  ASSERT_EQ(r.exitCode, 2) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  Result<json::Value> deny = json::ParseWhole(r.out);
  ASSERT_TRUE(deny.ok()) << r.out;
  EXPECT_NE(deny->FindExact("hookSpecificOutput"), nullptr) << r.out;
}

class StateFilesTest : public GovernedTest {
 protected:
  void SetUp() override {
    GovernedTest::SetUp();
    Org("team", "local");
    Charter(kGhDeny, "approve");
    Evaluate(Answer{200, R"({"verdict":"deny","action_id":"act-9","record_id":"rec-9"})"});
  }
  RunResult Call(const std::string& command) const {
    return r_.Run({"pre"}, BashCall(command), kCallBound);
  }
  std::string Path(const std::string& rel) const { return r_.home() + "/" + rel; }
  // Removes whatever is at `rel` (file, link or FIFO).
  void Clear(const std::string& rel) const { unlink(Path(rel).c_str()); }

  // The files a governed call writes that lone calls share: the shadow log
  // (every call), the account's charter cache and epoch, and the
  // organisation cache in TMPDIR (whenever the charter and the organisation
  // are fetched afresh). Absolute paths; the organisation cache is found by
  // its name, so a call must have written it first.
  std::vector<std::string> SharedFiles() const {
    std::vector<std::string> files = {Path(".quarn/shadow-log.json"),
                                      Path(kAccount + "charter_cache.json"),
                                      Path(kAccount + "charter_epoch")};
    for (const std::string& name : DirNames(r_.tmpdir())) {
      if (name.starts_with("quarn-hook-tier-")) files.push_back(r_.tmpdir() + "/" + name);
    }
    return files;
  }
  // Forces the next call to fetch the organisation and the charter again.
  void DropCaches() const {
    for (const std::string& f : SharedFiles()) {
      if (!f.ends_with("shadow-log.json") && !f.ends_with("charter_epoch")) unlink(f.c_str());
    }
  }

  static std::optional<std::string> Content(const std::string& path) {
    Result<std::string> data = file::ReadFile(path, file::kNoLimit);
    if (!data.ok()) return std::nullopt;
    return *data;
  }
  // Each file is whole: JSON, or for the epoch a number.
  static void ExpectWhole(const std::string& path) {
    std::optional<std::string> data = Content(path);
    ASSERT_TRUE(data.has_value()) << path;
    if (path.ends_with("charter_epoch")) {
      EXPECT_EQ(*data, "1") << path;
    } else {
      EXPECT_TRUE(json::ParseWhole(*data).ok()) << path << ": " << *data;
    }
  }

  const std::string kAccount =
      ".config/quarn/" + crypto::Sha256Hex(kKey).substr(0, 16) + "/org-1/";
};

TEST_F(StateFilesTest, PlantedFifosAndLinksNeitherHangNorWriteThrough) {
  const std::string& account = kAccount;
  const std::string victim = "victim.txt";
  r_.WriteHomeFile(victim, "victim\n");

  // The verdicts of lone calls, with nothing planted (this also creates the folders).
  const std::pair<std::string, RunResult> lone[] = {{"git status", Call("git status")},
                                                    {"gh pr list", Call("gh pr list")}};
  ASSERT_EQ(lone[0].second.exitCode, 0) << lone[0].second.err;
  ASSERT_EQ(lone[1].second.exitCode, 2) << lone[1].second.err;
  ASSERT_TRUE(r_.HomeFileExists(account + "charter_epoch"));

  struct Case {
    std::string rel;
    bool fifo;  // else a symbolic link to the victim
  };
  const Case cases[] = {
      {".quarn/shadow-log.json", true},      {".quarn/shadow-log.json", false},
      {account + "charter_cache.json", true}, {account + "charter_cache.json", false},
      {account + "charter_epoch", true},      {account + "charter_epoch", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel + (c.fifo ? " (FIFO)" : " (link)"));
    Clear(c.rel);
    if (c.fifo) {
      ASSERT_EQ(mkfifo(Path(c.rel).c_str(), 0600), 0);
    } else {
      ASSERT_EQ(symlink(Path(victim).c_str(), Path(c.rel).c_str()), 0);
    }
    for (const auto& [command, want] : lone) {
      RunResult r = Call(command);
      ExpectOneVerdict(r);
      EXPECT_EQ(r.exitCode, want.exitCode) << command << ": " << r.err;
      EXPECT_EQ(r.out, want.out) << command;
    }
    EXPECT_EQ(r_.ReadHomeFile(victim), "victim\n");
  }
}

TEST_F(StateFilesTest, LinkedReceiptJournalIsNotWrittenThrough) {
  const std::string journal = ".config/quarn/conformance/receipts.jsonl";
  const std::string victim = "victim.txt";
  r_.WriteHomeFile(victim, "victim\n");
  r_.env["QUARN_CONFORMANCE"] = "1";
  ExpectOneVerdict(Call("git status"));  // creates the gate and its journal
  ASSERT_TRUE(r_.HomeFileExists(journal));

  Clear(journal);
  ASSERT_EQ(symlink(Path(victim).c_str(), Path(journal).c_str()), 0);
  for (const char* command : {"git status", "quarn-hook install --apply"}) {
    SCOPED_TRACE(command);
    ExpectOneVerdict(Call(command));
    EXPECT_EQ(r_.ReadHomeFile(victim), "victim\n");
  }
}

// Calls at once that all fetch, cache and log: each gets the verdict of a
// lone call, and every shared file ends whole, with no temporary file left
// beside it.
TEST_F(StateFilesTest, ParallelCallsLeaveEverySharedFileWhole) {
  // Each round starts without caches, so every call fetches and writes.
  const int kCalls = 24;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    DropCaches();
    std::vector<RunResult> results(kCalls);
    RunAtOnce(kCalls,
              [&](int i) { results[i] = Call(i % 2 == 0 ? "git status" : "gh pr list"); });
    for (int i = 0; i < kCalls; ++i) {
      SCOPED_TRACE(i);
      ExpectOneVerdict(results[i]);
      EXPECT_EQ(results[i].exitCode, i % 2 == 0 ? 0 : 2) << results[i].err;
    }
    const std::vector<std::string> files = SharedFiles();
    ASSERT_EQ(files.size(), 4u);
    for (const std::string& f : files) ExpectWhole(f);
  }
  for (const std::string& dir : {Path(".quarn"), Path(kAccount), r_.tmpdir()}) {
    for (const std::string& name : DirNames(dir)) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << dir << "/" << name;
    }
  }
}

// A call killed at the rename that would replace one of the shared files
// (the preloaded shim sends it SIGKILL there) leaves that file as it found
// it, and the next call gets its verdict and writes the file whole.
TEST_F(StateFilesTest, WriterKilledAtItsRenameLeavesTheFileAsItWas) {
  ExpectOneVerdict(Call("git status"));  // creates every shared file
  for (const std::string& target : SharedFiles()) {
    const std::string name = target.substr(target.rfind('/') + 1);
    SCOPED_TRACE(name);
    DropCaches();
    if (name == "charter_epoch") {  // so that the call rewrites it
      ASSERT_TRUE(file::WriteFile(target, "0", file::Flush::kNo).ok());
    }
    const std::optional<std::string> before = Content(target);

    r_.env["LD_PRELOAD"] = QUARN_KILL_ON_RENAME_LIB;
    r_.env["QUARN_TEST_KILL_ON_RENAME"] = name;
    r_.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    RunResult killed = Call("gh pr list");
    r_.env.erase("LD_PRELOAD");
    r_.env.erase("QUARN_TEST_KILL_ON_RENAME");
    r_.env.erase("ASAN_OPTIONS");
    ASSERT_EQ(killed.exitCode, -1) << "not killed: " << killed.out << killed.err;
    EXPECT_EQ(Content(target), before);

    RunResult next = Call("gh pr list");
    ExpectOneVerdict(next);
    EXPECT_EQ(next.exitCode, 2) << next.err;
    ExpectWhole(target);
  }
}

// Sparse giants (GiB holes) at the shared caches and the shadow log, which
// the agent can make: each call gets the verdict of a lone call within the
// call bound, and the file is written whole again.
TEST_F(StateFilesTest, SparseGiantsAtTheSharedFilesNeitherStallNorStick) {
  ExpectOneVerdict(Call("git status"));  // creates every shared file
  for (const std::string& target : SharedFiles()) {
    const std::string name = target.substr(target.rfind('/') + 1);
    SCOPED_TRACE(name);
    DropCaches();
    // A file at its name that holds 20 GiB, nearly all of it one hole.
    ASSERT_TRUE(
        file::WriteFile(target, name == "charter_epoch" ? "0" : "{", file::Flush::kNo).ok());
    ASSERT_EQ(truncate(target.c_str(), off_t{20} << 30), 0);
    for (const char* command : {"gh pr list", "git status"}) {
      RunResult r = Call(command);
      ExpectOneVerdict(r);
      EXPECT_EQ(r.exitCode, std::string(command) == "git status" ? 0 : 2) << r.err;
    }
    ExpectWhole(target);
  }
}

// Twelve installs at once against one HOME: each succeeds, and the settings
// file stays whole JSON with the user's own members and exactly one group of
// ours per event.
TEST_F(StateFilesTest, ParallelInstallsLeaveOneWholeSettingsFile) {
  Charter("[]", "approve");
  const std::string rel = ".claude/settings.json";
  r_.WriteHomeFile(rel,
                   R"({"model":"opus","hooks":{"PreToolUse":[{"matcher":"Bash","hooks":)"
                   R"([{"type":"command","command":"lint"}]}]}})");

  // The installs spend most of their time in the survival battery, so their
  // writes meet only now and then: a few rounds.
  for (int round = 0; round < 4; ++round) {
    const int kInstalls = 12;
    std::vector<RunResult> results(kInstalls);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstalls; ++i) {
      threads.emplace_back(
          [&, i] { results[i] = r_.Run({"install", "--apply", "--gateway-url="}); });
    }
    for (std::thread& t : threads) t.join();
    for (const RunResult& r : results) {
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
  }

  const std::string text = r_.ReadHomeFile(rel);
  Result<json::Value> doc = json::ParseWhole(text);
  ASSERT_TRUE(doc.ok()) << text;
  ASSERT_NE(doc->FindExact("model"), nullptr);
  EXPECT_EQ(doc->FindExact("model")->str, "opus");
  const json::Value* pre = doc->FindExact("hooks")->FindExact("PreToolUse");
  ASSERT_NE(pre, nullptr);
  ASSERT_EQ(pre->items.size(), 2u) << text;  // the user's group, then ours
  EXPECT_EQ(pre->items[0].FindExact("matcher")->str, "Bash");
  EXPECT_EQ(doc->FindExact("hooks")->FindExact("PostToolUse")->items.size(), 1u) << text;

  struct stat st;
  ASSERT_EQ(stat(Path(rel).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Beside it only backups: no temporary file is left.
  DIR* d = opendir(Path(".claude").c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == "settings.json") continue;
    EXPECT_TRUE(name.starts_with("settings.json.quarn-backup-")) << name;
  }
  closedir(d);
}

}  // namespace
}  // namespace quarn::testing
