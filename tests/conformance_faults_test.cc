// Black-box tests of the conformance gate when one file operation fails as a
// failing or full disk fails it (the preloaded shim fails it with EIO, ENOSPC
// or EACCES): the journal stays one chain, the state is the journal's, and
// what each command prints and returns is what it did.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/file.h"
#include "tests/gate_files_fixture.h"

namespace quarn::testing {
namespace {

class GateFaultsTest : public GateFilesTest {
 protected:
  // Appends the receipt another process would append next, as it would:
  // behind the state file's back (its persist failed, or it has not got to it).
  void AppendAsAnotherProcess() {
    Chain c = Journal();
    ASSERT_EQ(c.error, "");
    const std::string head = R"({"version":"conformance-receipt-v1","seq":)" +
                             std::to_string(c.seq + 1) +
                             R"(,"kind":"bootstrap_allow","occurred_at":"2026-01-01T00:00:00Z",)"
                             R"("state":"bootstrap","tool":"Bash","prev_hash":")" +
                             c.head + R"(",)";
    const std::string hash = crypto::Sha256Hex(head + R"("hash":""})");
    ASSERT_TRUE(
        file::AppendFile(Abs(kJournalRel), head + R"("hash":")" + hash + "\"}\n", file::Flush::kNo)
            .ok());
  }
};

const char* const kErrors[] = {"EIO", "ENOSPC", "EACCES"};

// After a failing `step`: a second failure one call later but one (the read
// that would show whether the line is there, say), and a disk that fails the
// two calls after it as well (that read and the one made again, so that
// whether the line is there is left to the next read).
std::vector<std::vector<int>> FailuresAfter(int step) { return {{step + 2}, {step + 1, step + 2}}; }

// A registered gate whose third gateway failure degrades it while the
// journal's flush of that transition fails: the transition's line is in the
// journal, so it is in the chain; the deny receipt follows it, and the call,
// the state file and status all say degraded.
TEST_F(GateFaultsTest, FailedFlushOfADegradeTransitionKeepsOneChain) {
  for (const char* err : kErrors) {
    SCOPED_TRACE(err);
    Gate("registered");
    r_.env["QUARN_GATEWAY_URL"] = kDownURL;
    TwoFailures();
    std::string failed;
    RunResult r = Failing(
        {"fsync", "receipts.jsonl", 1, err}, [&] { return Pre(EditCall()); }, &failed);
    ASSERT_NE(failed, "");
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, DenyLine(DegradedDeny("degraded"))) << r.err;
    Chain c = Journal();
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(c.kinds, (std::vector<std::string>{"transition", "transition", "degraded_deny"}));
    EXPECT_EQ(c.state, "degraded");
    ExpectStateAtHead(c, "degraded");
    EXPECT_EQ(StatusState(), "degraded");
    Fresh();
    r_.env["QUARN_GATEWAY_URL"] = gw_.Url();
  }
}

// A call that read the gate before another process appended, and whose read
// of the journal under the lock then fails (the head's, or the state's catch
// up with it): it cannot know the head, so it appends nothing rather than a
// receipt whose seq the journal already holds, and fails closed.
TEST_F(GateFaultsTest, JournalUnreadableUnderTheLockAppendsNothing) {
  for (int open : {2, 3}) {  // the journal's opens: load, head under the lock, catch-up
    for (const char* err : kErrors) {
      SCOPED_TRACE(std::to_string(open) + " " + err);
      Gate("bootstrap");
      file::FileLock held;
      ASSERT_TRUE(held.Open(Abs(kLockRel)).ok());
      ASSERT_TRUE(held.TryLock().ok());
      RunResult r;
      std::thread call([&] {
        r = Failing({"open", "receipts.jsonl", open, err}, [&] { return Pre(kInstall); });
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // it has loaded, and waits
      AppendAsAnotherProcess();
      held.Unlock();
      call.join();
      EXPECT_EQ(r.exitCode, 2) << r.err;
      Chain c = Journal();
      ASSERT_EQ(c.error, "");
      EXPECT_EQ(c.seq, 2u);
      RunResult next = Pre(kInstall);
      EXPECT_EQ(next.exitCode, 0) << next.err;
      c = Journal();
      ASSERT_EQ(c.error, "");
      EXPECT_EQ(c.seq, 3u);
      EXPECT_EQ(StatusState(), "bootstrap");
      Fresh();
    }
  }
}

// A state file that cannot be read or used beside a journal that holds no
// receipt: there is no gate whose chain a receipt could continue, so the call
// fails closed in degraded and writes nothing (a receipt would stand without
// the gate's "initialized"); `conformance init` then creates the gate.
TEST_F(GateFaultsTest, UnusableStateFileWithoutAJournalWritesNothing) {
  r_.env["QUARN_CONFORMANCE"] = "1";
  for (const char* err : kErrors) {
    SCOPED_TRACE(err);
    // The first call's read of the state file under the lock fails.
    RunResult r = Failing({"open", "state.json", 2, err}, [&] { return Pre(ReadCall()); });
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_FALSE(r_.HomeFileExists(kStateRel));
    EXPECT_EQ(r_.HomeFileExists(kJournalRel) ? r_.ReadHomeFile(kJournalRel) : "", "");
    Fresh();
  }
  // A state file that does not parse, read with the journal readable, and
  // with its first read failing.
  for (int open : {0, 1}) {
    SCOPED_TRACE(open);
    r_.WriteHomeFile(kStateRel, "{}");
    RunResult r = Failing({"open", "receipts.jsonl", open, "EIO"}, [&] { return Pre(ReadCall()); });
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r_.ReadHomeFile(kStateRel), "{}");
    EXPECT_EQ(r_.HomeFileExists(kJournalRel) ? r_.ReadHomeFile(kJournalRel) : "", "");
  }
  RunResult init = Cmd({"init"});
  EXPECT_EQ(init.out, "conformance: initialized (state=bootstrap)\n") << init.err;
  Chain c = Journal();
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.kinds, std::vector<std::string>{"transition"});
  EXPECT_EQ(c.initialized, 1);
}

// A journal that holds the gate without its state file (an initialisation
// whose state file could not be written), read by init and by a first call
// with each read of the journal failing in turn: the gate is restored from
// the journal, or the initialisation fails; never initialised a second time.
TEST_F(GateFaultsTest, JournalThatCannotBeReadIsNeverInitialisedAgain) {
  r_.env["QUARN_CONFORMANCE"] = "1";
  for (const bool command : {true, false}) {
    for (int open = 1; open <= 4; ++open) {
      SCOPED_TRACE((command ? "init, open " : "pre, open ") + std::to_string(open));
      Gate("bootstrap");
      ASSERT_EQ(unlink(Abs(kStateRel).c_str()), 0);
      RunResult r = Failing({"open", "receipts.jsonl", open, "EIO"},
                            [&] { return command ? Cmd({"init"}) : Pre(kInstall); });
      Chain c = Journal();
      ASSERT_EQ(c.error, "");
      EXPECT_EQ(c.initialized, 1) << r.out << r.err;
      if (command && r.exitCode == 0) {
        EXPECT_EQ(r.out, "conformance: already active (state=bootstrap)\n");
      }
      Fresh();
    }
  }
}

// Twenty calls at once, each with one of its file operations in the gate's
// directory failing (a different one per process): the journal stays one
// chain, every allowed call has its allow receipt, and status names the
// state the journal's last transition entered.
TEST_F(GateFaultsTest, ParallelCallsEachWithAFailingStep) {
  const char* const calls[] = {"", "write", "fsync", "close", "rename"};
  r_.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  for (int round = 0; round < 8; ++round) {
    const bool bootstrap = round % 2 == 0;
    SCOPED_TRACE(round);
    Gate(bootstrap ? "bootstrap" : "degraded", "registered");
    std::atomic<int> next{0};
    std::vector<RunResult> results = Parallel(20, [&] {
      const int i = next++;
      // Half of them fail one of their first opens (the reads that find
      // what the others wrote), the others any call, a write, a flush, a
      // close or a rename.
      const bool open = i % 2 == 0;
      return r_.RunProgram(
          "/usr/bin/env",
          {"LD_PRELOAD=" + std::string(QUARN_FAIL_CALL_LIB),
           "QUARN_TEST_FAIL_AT_STEP=" +
               std::to_string(open ? 2 + (i / 2 + round) % 4 : 1 + (i / 2 + round) % 12),
           "QUARN_TEST_FAIL_ERRNO=" + std::string(kErrors[i % 3]),
           "QUARN_TEST_FAIL_CALL=" + std::string(open ? "open" : calls[(i / 2 + round) % 5]),
           "QUARN_TEST_FAIL_UNDER=" + Abs(kDir), HookRunner::BinaryPath(), "pre"},
          bootstrap ? kInstall : ReadCall());
    });
    Chain c = Journal();
    ASSERT_EQ(c.error, "");
    std::map<std::string, int> kinds = Counts(c.kinds);
    int allowed = 0;
    for (const RunResult& r : results) allowed += r.exitCode == 0;
    EXPECT_EQ(allowed, kinds["bootstrap_allow"] + kinds["degraded_allowlist_use"]);
    EXPECT_EQ(StatusState(), bootstrap ? "bootstrap" : "degraded");
    Fresh();
  }
}

// A registered gate degrading on its third gateway failure while the journal
// fails twice in a row (the transition's flush, then the read that would show
// its line): the call is denied in the state the journal then holds.
TEST_F(GateFaultsTest, DegradeWhoseJournalFailsTwiceDeniesInTheJournalsState) {
  int degraded = 0;
  for (int step = 1; step < 40; ++step) {
    bool reached = false;
    for (const std::vector<int>& then : FailuresAfter(step)) {
      SCOPED_TRACE(Steps({"", "", step, "", then}));
      Gate("registered");
      r_.env["QUARN_GATEWAY_URL"] = kDownURL;
      TwoFailures();
      std::string failed;
      RunResult r = Failing(
          {"", "receipts.jsonl", step, "EIO", then}, [&] { return Pre(EditCall()); }, &failed);
      r_.env["QUARN_GATEWAY_URL"] = gw_.Url();
      Chain c = Journal();
      ASSERT_EQ(c.error, "");
      const std::string state = c.state == "degraded" ? "degraded" : "registered";
      degraded += state == "degraded";
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_EQ(r.out, DenyLine(DegradedDeny(state))) << failed << r.err;
      EXPECT_EQ(StatusState(), state);
      Fresh();
      reached = reached || !failed.empty();
    }
    if (!reached) break;
  }
  EXPECT_GT(degraded, 0);
}

// A bootstrap action whose receipt's write fails and the read that would
// show whether it landed fails too: the read is made again, and the call
// does what the journal then holds (allowed with its allow receipt there,
// denied without).
TEST_F(GateFaultsTest, ActionWhoseJournalFailsTwiceDoesWhatTheJournalHolds) {
  for (const char* err : {"EIO", "ENOSPC"}) {
    int landed = 0;  // runs in which a failed write left the receipt there
    for (int step = 1; step < 40; ++step) {
      SCOPED_TRACE(std::string(err) + " " + std::to_string(step));
      Gate("bootstrap");
      std::string failed;
      RunResult r = Failing(
          {"", "receipts.jsonl", step, err, {step + 2}}, [&] { return Pre(kInstall); }, &failed);
      Chain c = Journal();
      ASSERT_EQ(c.error, "");
      const bool allowed = !c.kinds.empty() && c.kinds.back() == "bootstrap_allow";
      EXPECT_EQ(r.exitCode, allowed ? 0 : 2) << failed << r.err;
      landed += allowed && !failed.empty();
      Fresh();
      if (failed.empty()) break;
    }
    EXPECT_GT(landed, 0);
  }
}

// `conformance advance` whose transition reached the journal although its
// flush failed reports the transition as made; status agrees.
TEST_F(GateFaultsTest, AdvanceWhoseFlushFailsIsReportedAsMade) {
  ServeCharter();
  InstallHook();
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  for (const char* from : {"bootstrap", "degraded"}) {
    SCOPED_TRACE(from);
    Gate(from);
    RunResult r = Failing({"fsync", "receipts.jsonl", 1, "EIO"}, [&] { return Cmd({"advance"}); });
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(
        r.out.find("conformance: advanced " + std::string(from) + " " + kArrow + " registered\n"),
        r.out.size() -
            ("conformance: advanced " + std::string(from) + " " + kArrow + " registered\n").size())
        << r.out;
    Chain c = Journal();
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(c.state, "registered");
    EXPECT_EQ(StatusState(), "registered");
    Fresh();
  }
}

// `conformance advance` whose journal fails twice in a row (the flush of the
// transition and the read that would show whether its line is there): it
// reports what the journal then holds, made or refused.
TEST_F(GateFaultsTest, AdvanceWhoseJournalFailsTwiceReportsWhatTheJournalHolds) {
  ServeCharter();
  InstallHook();
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  for (const char* from : {"bootstrap", "registered", "degraded"}) {
    int made = 0;
    for (int step = 1; step < 40; ++step) {
      bool reached = false;
      for (const std::vector<int>& then : FailuresAfter(step)) {
        SCOPED_TRACE(std::string(from) + " " + Steps({"", "", step, "", then}));
        Gate(from);
        std::string failed;
        RunResult r = Failing(
            {"", "receipts.jsonl", step, "EIO", then}, [&] { return Cmd({"advance"}); }, &failed);
        const std::string now = StatusState();
        if (now != from) {
          ++made;
          EXPECT_EQ(r.exitCode, 0) << failed << r.err;
          EXPECT_NE(
              r.out.find("conformance: advanced " + std::string(from) + " " + kArrow + " " + now),
              std::string::npos)
              << r.out;
        } else {
          EXPECT_NE(r.exitCode, 0) << failed << r.out;
        }
        ASSERT_EQ(Journal().error, "");
        Fresh();
        reached = reached || !failed.empty();
      }
      if (!reached) break;
    }
    EXPECT_GT(made, 0);
  }
}

// A recovery inside a call whose transition out of degraded reached the
// journal although its flush failed: the recovery is reported as made, and
// the call is decided in the state the journal says.
TEST_F(GateFaultsTest, RecoveryWhoseFlushFailsIsReportedAsMade) {
  RecoverableGateway();
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  Gate("degraded", "registered");
  ProbeDue();
  RunResult r = Failing({"fsync", "receipts.jsonl", 1, "EIO"}, [&] { return Pre(EditCall()); });
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("recovery refused"), std::string::npos) << r.err;
  Chain c = Journal();
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.state, "registered");
  EXPECT_EQ(StatusState(), "registered");
}

// A recovery inside a call whose journal fails twice in a row (its flush of
// the transition, say, and then the read that would show whether the line is
// there): whatever the journal then holds, the call says and does that; it
// never says "staying degraded" of a gate that left degraded.
TEST_F(GateFaultsTest, RecoveryWhoseJournalFailsTwiceSaysWhatTheJournalHolds) {
  RecoverableGateway();
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  int left = 0;  // runs in which the journal left degraded
  for (int step = 1; step < 40; ++step) {
    std::vector<std::vector<int>> thens = FailuresAfter(step);
    thens.push_back({step + 1});
    for (const std::vector<int>& then : thens) {
      SCOPED_TRACE(Steps({"", "", step, "", then}));
      Gate("degraded", "registered");
      ProbeDue();
      std::string failed;
      RunResult r = Failing(
          {"", "receipts.jsonl", step, "EIO", then}, [&] { return Pre(EditCall()); }, &failed);
      Chain c = Journal();
      ASSERT_EQ(c.error, "");
      if (c.state == "registered") {
        ++left;
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.err.find("staying degraded"), std::string::npos) << failed << r.err;
      } else {
        EXPECT_EQ(r.exitCode, 2) << r.err;
      }
      EXPECT_EQ(StatusState(), c.state == "registered" ? "registered" : "degraded");
      Fresh();
      if (failed.empty()) step = 40;
    }
  }
  EXPECT_GT(left, 0);
}

// The first call of a new gate whose journal cannot be created runs
// bootstrap in memory and writes no state file; `conformance init` then
// creates the gate.
TEST_F(GateFaultsTest, FirstInitialisationThatCannotCreateTheJournalLeavesNoStateFile) {
  r_.env["QUARN_CONFORMANCE"] = "1";
  for (const char* err : {"EIO", "ENOSPC"}) {
    SCOPED_TRACE(err);
    RunResult r = Failing({"create", "receipts.jsonl", 1, err}, [&] { return Pre(kInstall); });
    EXPECT_NE(r.err.find("running bootstrap in memory"), std::string::npos) << r.err;
    EXPECT_FALSE(r_.HomeFileExists(kStateRel)) << r_.ReadHomeFile(kStateRel);
    RunResult init = Cmd({"init"});
    EXPECT_EQ(init.exitCode, 0) << init.err;
    EXPECT_EQ(init.out, "conformance: initialized (state=bootstrap)\n");
    Chain c = Journal();
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(c.initialized, 1);
    ASSERT_FALSE(c.kinds.empty());
    EXPECT_EQ(c.kinds[0], "transition");
    Fresh();
  }
}

}  // namespace
}  // namespace quarn::testing
