// Black-box tests of the conformance gate's files under parallel calls of the
// built binary, a writer killed halfway, and files the governed agent can
// plant or damage: every call gets one verdict, and the journal stays one
// hash chain that verifies from its bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "tests/gate_files_fixture.h"

namespace quarn::testing {
namespace {

const std::string kUnreadable =
    "[QUARN] conformance: state file unreadable " + kDash + " treating state as degraded (fail closed)";

TEST_F(GateFilesTest, ParallelCallsCreateOneBootstrapGateAndOneChain) {
  r_.env["QUARN_CONFORMANCE"] = "1";
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  const int kCalls = 32;
  for (const RunResult& r : Parallel(kCalls, kInstall)) {
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("[QUARN] conformance bootstrap: Bash permitted "
                         "(bootstrap.quarn_hook.install, receipted)\n"),
              std::string::npos)
        << r.err;
  }
  Chain c = Journal();
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.unparsable, 0);
  ASSERT_EQ(c.seq, kCalls + 1u);
  EXPECT_EQ(c.kinds[0], "transition");
  EXPECT_EQ(Counts(c.kinds), (std::map<std::string, int>{{"transition", 1},
                                                          {"bootstrap_allow", kCalls}}));
  ExpectStateAtHead(c, "bootstrap");

  // Reports accepted out of order leave the cursor at the end of the first
  // run without a gap; reconciliation posts the rest, so the gateway has
  // seen every receipt.
  RunResult rec = Cmd({"reconcile"});
  EXPECT_EQ(rec.exitCode, 0) << rec.err;
  std::multiset<uint64_t> seen = ReportedSeqs();
  for (uint64_t seq : c.seqs) EXPECT_EQ(seen.count(seq) > 0, true) << seq;
  EXPECT_EQ(r_.ReadHomeFile(kDir + "/report_cursor"), std::to_string(c.seq));
}

// Learning mode against a gateway that refuses connections or answers too
// late: each call is what a lone call would be (allowed; the first two failures
// journaled, the third degrades the gate, the rest go to the degraded
// allowlist), and no call waits on another's requests.
TEST_F(GateFilesTest, ParallelLearningCallsWithTheGatewayDown) {
  for (bool slow : {false, true}) {
    SCOPED_TRACE(slow ? "slow gateway" : "dead gateway");
    Gate("registered");
    r_.env["QUARN_MODE"] = "learning";
    if (slow) {
      r_.env["QUARN_GATEWAY_URL"] = gw_.Url();
      r_.env["QUARN_TIMEOUT_MS"] = "300";
      gw_.On("POST", "/v1/learning/receipts",
             Answer{503, "", "application/json", std::chrono::milliseconds(2000)});
    } else {
      r_.env["QUARN_GATEWAY_URL"] = kDownURL;
    }
    const int kCalls = 32;
    for (const RunResult& r : Parallel(kCalls, ReadCall())) {
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "");
    }
    Chain c = Journal();
    ASSERT_EQ(c.error, "");
    EXPECT_EQ(Counts(c.kinds), (std::map<std::string, int>{{"transition", 2},
                                                            {"learning_observe_unrecorded", 2},
                                                            {"degraded_allowlist_use", 30}}));
    ExpectStateAtHead(c, "degraded");
    const std::string state = r_.ReadHomeFile(kStateRel);
    EXPECT_EQ(Member(state, "previous_state"), "registered");
    EXPECT_EQ(Member(state, "degraded_posture"), "learning");
    EXPECT_NE(r_.ReadHomeFile(kOutageRel).find(R"("consecutive_failures":3,)"), std::string::npos);

    // The next test round starts from a fresh gate.
    ASSERT_EQ(system(("rm -rf '" + Abs(kDir) + "'").c_str()), 0);
    r_.env.erase("QUARN_TIMEOUT_MS");
  }
}

// SIGKILL between the journal line and the state file's replacement (the
// preloaded shim kills the process at that rename): the next call continues
// the chain from the journal, and reconciliation reports the receipt the
// killed call never could.
TEST_F(GateFilesTest, WriterKilledBetweenJournalAndStateFile) {
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  ASSERT_EQ(Cmd({"init"}).exitCode, 0);
  EXPECT_EQ(r_.ReadHomeFile(kDir + "/report_cursor"), "1");

  RunResult killed = KilledAtRename("state.json", [&] { return Pre(kInstall); });
  ASSERT_EQ(killed.exitCode, -1) << "not killed: " << killed.out << killed.err;
  EXPECT_EQ(killed.out, "");
  EXPECT_EQ(Journal().seq, 2u);
  EXPECT_EQ(Member(r_.ReadHomeFile(kStateRel), "state"), "bootstrap");
  EXPECT_NE(r_.ReadHomeFile(kStateRel).find(R"("receipt_seq":1,)"), std::string::npos);
  EXPECT_EQ(ReportedSeqs(), (std::multiset<uint64_t>{1}));

  RunResult next = Pre(kInstall);
  EXPECT_EQ(next.exitCode, 0) << next.err;
  Chain c = Journal();
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.seq, 3u);
  EXPECT_EQ(c.unparsable, 0);
  ExpectStateAtHead(c, "bootstrap");
  // Receipt 3 was accepted at once, but the cursor cannot pass 2.
  EXPECT_EQ(ReportedSeqs(), (std::multiset<uint64_t>{1, 3}));
  EXPECT_EQ(r_.ReadHomeFile(kDir + "/report_cursor"), "1");

  RunResult rec = Cmd({"reconcile"});
  EXPECT_EQ(rec.exitCode, 0) << rec.err;
  EXPECT_EQ(rec.out, "reconcile: 2 receipt(s) reported\n");
  EXPECT_EQ(ReportedSeqs(), (std::multiset<uint64_t>{1, 2, 3, 3}));
  EXPECT_EQ(r_.ReadHomeFile(kDir + "/report_cursor"), "3");
}

// A first initialisation, by `conformance init` or by the first call with
// QUARN_CONFORMANCE, killed at each of its steps in turn (every write, rename,
// flush and unlink; the preloaded shim kills it), then run again: the journal
// holds one "conformance gate initialized" and one chain that verifies, and
// the state file carries its head. Between the journal line and the state
// file's rename the journal alone holds the gate.
TEST_F(GateFilesTest, InitialisationKilledAtEachStepIsWrittenOnce) {
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  r_.env["QUARN_CONFORMANCE"] = "1";
  const std::vector<std::string> init = {"conformance", "init"};
  const std::vector<std::string> pre = {"pre"};
  struct Case {
    const char* name;
    std::vector<std::string> killed, next;
  };
  const Case cases[] = {
      {"init, then init", init, init}, {"pre, then pre", pre, pre}, {"init, then pre", init, pre}};
  auto run = [&](const std::vector<std::string>& args) {
    return args == pre ? Pre(kInstall) : r_.Run(args);
  };
  for (const Case& c : cases) {
    int step = 1;
    int journalAlone = 0;  // kills that left the journal line without a state file
    for (;; ++step) {
      SCOPED_TRACE(std::string(c.name) + ", killed at step " + std::to_string(step));
      r_.env["LD_PRELOAD"] = QUARN_KILL_ON_RENAME_LIB;
      r_.env["QUARN_TEST_KILL_AT_STEP"] = std::to_string(step);
      r_.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
      RunResult killed = run(c.killed);
      r_.env.erase("LD_PRELOAD");
      r_.env.erase("QUARN_TEST_KILL_AT_STEP");
      r_.env.erase("ASAN_OPTIONS");
      if (killed.exitCode != -1) break;  // every step taken
      if (Journal().seq > 0 && !file::Exists(Abs(kStateRel))) ++journalAlone;

      RunResult next = run(c.next);
      EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
      if (c.next == init && next.out != "conformance: initialized (state=bootstrap)\n") {
        EXPECT_EQ(next.out, "conformance: already active (state=bootstrap)\n");
      }
      Chain chain = Journal();
      ASSERT_EQ(chain.error, "");
      EXPECT_EQ(chain.unparsable, 0);
      int initialized = 0;
      for (const std::string& line : Lines(r_.ReadHomeFile(kJournalRel))) {
        initialized += Member(line, "reason") == "conformance gate initialized";
      }
      EXPECT_EQ(initialized, 1);
      ExpectStateAtHead(chain, "bootstrap");
      ASSERT_EQ(system(("rm -rf '" + Abs(kDir) + "'").c_str()), 0);
    }
    EXPECT_GT(journalAlone, 0) << c.name;
    ASSERT_EQ(system(("rm -rf '" + Abs(kDir) + "'").c_str()), 0);
  }
}

// A state file ahead of the journal (a journal tail a power loss took back
// while the state file's rename survived, or an edited file): the journal's
// last receipt is the head, so the next receipt continues it and the journal
// stays one chain.
TEST_F(GateFilesTest, StateFileAheadOfTheJournalContinuesTheJournal) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    uint64_t seq;  // the journal's last seq after the damage
  };
  const Case cases[] = {
      {"journal tail lost",
       [&] {
         std::vector<std::string> lines = Lines(r_.ReadHomeFile(kJournalRel));
         r_.WriteHomeFile(kJournalRel, lines[0] + "\n" + lines[1] + "\n");
       },
       2},
      {"edited state file",
       [&] {
         r_.WriteHomeFile(kStateRel, R"({"version":"conformance-state-v1","state":"bootstrap",)"
                                     R"("entered_at":"2026-01-01T00:00:00Z",)"
                                     R"("updated_at":"2026-01-01T00:00:00Z","receipt_seq":13,)"
                                     R"("last_receipt_hash":")" +
                                         std::string(64, 'f') + R"("})");
       },
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate("bootstrap");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Pre(kInstall).exitCode, 0);
    c.damage();
    RunResult status = Cmd({"status"});
    EXPECT_NE(status.out.find("receipt_seq: " + std::to_string(c.seq) + "\n"), std::string::npos)
        << status.out;
    RunResult r = Pre(kInstall);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Chain chain = Journal();
    ASSERT_EQ(chain.error, "");
    EXPECT_EQ(chain.seq, c.seq + 1);
    ExpectStateAtHead(chain, "bootstrap");
    ASSERT_EQ(system(("rm -rf '" + Abs(kDir) + "'").c_str()), 0);
  }
}

TEST_F(GateFilesTest, DamagedJournalLinesStayAloneAndTheChainGoesOn) {
  struct Case {
    const char* name;
    std::string tail;  // appended to a journal holding the first receipt
  };
  const Case cases[] = {
      {"torn last line", R"({"version":"conformance-receipt-v1","seq":2,"kind":"boot)"},
      {"over-long line", std::string(2 << 20, 'x')},
      {"over-long last line ended", std::string(2 << 20, '{') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate("bootstrap");
    ASSERT_TRUE(file::AppendFile(Abs(kJournalRel), c.tail, file::Flush::kNo).ok());
    RunResult r = Pre(kInstall);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    Chain chain = Journal();
    ASSERT_EQ(chain.error, "");
    EXPECT_EQ(chain.seq, 2u);
    EXPECT_EQ(chain.unparsable, 1);  // the damaged line, alone
    ExpectStateAtHead(chain, "bootstrap");
    // Reconciliation reads past it.
    gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
    RunResult rec = Cmd({"reconcile"});
    EXPECT_EQ(rec.out, "reconcile: 2 receipt(s) reported\n") << rec.err;
    ASSERT_EQ(system(("rm -rf '" + Abs(kDir) + "'").c_str()), 0);
  }
}

// Bytes that are not UTF-8 in the agent identity, the session id and a
// summary cut inside a character: each receipt still verifies by parsing and
// serialising it again.
TEST_F(GateFilesTest, InvalidUTF8InIdentitiesAndSummaries) {
  Gate("bootstrap");
  r_.env["QUARN_AGENT_ID"] = "agent-\xff\xfe";
  std::string longCommand = "quarn-hook install --apply # ";
  for (int i = 0; i < 400; ++i) longCommand += "\xC3\xA9";  // é, cut somewhere by the summary
  const std::string calls[] = {
      kInstall,
      R"({"session_id":"sess-)" "\xff\xc3" R"(","tool_name":"Bash","tool_input":{"command":"quarn-hook install --apply"}})",
      BashCall(longCommand),
      ReadCall(),  // a deny receipt
  };
  for (const std::string& call : calls) (void)Pre(call);
  Chain c = Journal();
  ASSERT_EQ(c.error, "");
  ASSERT_EQ(c.seq, 5u);
  for (const std::string& line : Lines(r_.ReadHomeFile(kJournalRel))) {
    if (line.empty()) continue;
    EXPECT_TRUE(text::ValidUTF8(line)) << line;
    Result<json::Value> v = json::ParseWhole(line);
    ASSERT_TRUE(v.ok());
    // Re-serialised member by member in the order read, strings escaped as
    // the journal escapes them: the same bytes.
    std::string again = "{";
    for (const auto& [name, value] : v->members) {
      if (again.size() > 1) again += ",";
      again += json::Quote(name, true) + ":";
      again += value.IsString() ? json::Quote(value.str, true) : value.raw;
    }
    EXPECT_EQ(again + "}", line);
  }
  EXPECT_NE(r_.ReadHomeFile(kJournalRel).find("\"agent_id\":\"agent-\xEF\xBF\xBD\xEF\xBF\xBD\""),
            std::string::npos);
}

// A state file that exists but cannot be read is an unusable one, also
// without QUARN_CONFORMANCE: degraded in memory, the file left as it is, no
// fresh bootstrap written over it, and no recovery on the gate's own.
TEST_F(GateFilesTest, UnreadableStateFileIsDegradedAndLeftAlone) {
  if (!CanBindPermissions()) GTEST_SKIP() << "no way to make permissions bind for root";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  const Case cases[] = {
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"no permission",
       [](const std::string& p) {
         ASSERT_TRUE(file::WriteFile(p, R"({"state":"bootstrap"})", file::Flush::kNo).ok());
         ASSERT_EQ(chmod(p.c_str(), 0), 0);
       }},
  };
  ServeCharter();
  InstallHook();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate("bootstrap");
    const std::string path = Abs(kStateRel);
    ASSERT_EQ(unlink(path.c_str()), 0);
    c.damage(path);
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    // A recovery probe is due and the gateway would let the gate recover.
    r_.WriteHomeFile(kOutageRel, R"({"probe_attempts":0,"next_probe_at":"2000-01-01T00:00:00Z"})");
    gw_.ClearRequests();

    RunResult read = RunBound({"pre"}, ReadCall());
    EXPECT_FALSE(read.timedOut);
    EXPECT_EQ(read.exitCode, 0) << read.out << read.err;
    EXPECT_NE(read.err.find(kUnreadable), std::string::npos) << read.err;
    RunResult edit = RunBound({"pre"}, EditCall());
    EXPECT_EQ(edit.exitCode, 2);
    EXPECT_EQ(edit.out, DenyLine(DegradedDeny("degraded")));
    EXPECT_TRUE(gw_.Requests().empty()) << "probed";

    Chain chain = Journal();
    ASSERT_EQ(chain.error, "");
    EXPECT_EQ(chain.kinds, (std::vector<std::string>{"transition", "degraded_allowlist_use",
                                                     "degraded_deny"}));
    RunResult init = RunBound({"conformance", "init"});
    EXPECT_EQ(init.exitCode, 78);
    EXPECT_EQ(init.err.rfind("BLOCKED conformance init failed: open " + path + ": ", 0), 0u)
        << init.err;
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Journal().seq, 3u);
    chmod(path.c_str(), 0600);
    ASSERT_EQ(system(("rm -rf '" + Abs(kDir) + "'").c_str()), 0);
  }
}

// FIFOs at the outage record and the report cursor read as missing files.
TEST_F(GateFilesTest, FifosAtTheOutageRecordAndTheCursorNeverBlock) {
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  Gate("degraded");
  ASSERT_EQ(mkfifo(Abs(kOutageRel).c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(Abs(kDir + "/report_cursor").c_str(), 0600), 0);
  RunResult r = r_.Run({"pre"}, EditCall(), std::chrono::seconds(10));
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.out, DenyLine(DegradedDeny("degraded")));
  RunResult rec = r_.Run({"conformance", "reconcile"}, std::nullopt, std::chrono::seconds(10));
  EXPECT_FALSE(rec.timedOut);
  EXPECT_EQ(rec.out, "reconcile: 2 receipt(s) reported\n") << rec.err;
}

TEST_F(GateFilesTest, UnparsableGatewayURLInLearningModeFailsClosedAndCounts) {
  Gate("registered");
  r_.env["QUARN_MODE"] = "learning";
  r_.env["QUARN_GATEWAY_URL"] = ":no-scheme";
  const std::string localFault =
      "[QUARN] conformance: learning receipt post failed on a LOCAL fault (cannot construct "
      "gateway request " +
      kDash + " check QUARN_GATEWAY_URL); counted as a gateway failure, failing closed\n";
  struct Step {
    std::string call;
    int exit;
    std::string out;
    int failures;
  };
  const Step steps[] = {
      {EditCall(), 2, DenyLine(DegradedDeny("registered")), 1},
      {ReadCall(), 0, "", 2},  // the allowlist still admits a read, with a receipt
      // The third failure degrades the gate; its learning posture observes an edit.
      {EditCall(), 0, "", 3},
  };
  for (const Step& s : steps) {
    RunResult r = Pre(s.call);
    EXPECT_EQ(r.exitCode, s.exit) << r.err;
    EXPECT_EQ(r.out, s.out);
    EXPECT_NE(r.err.find(localFault), std::string::npos) << r.err;
    EXPECT_NE(r_.ReadHomeFile(kOutageRel).find("\"consecutive_failures\":" +
                                               std::to_string(s.failures) + ","),
              std::string::npos);
  }
  Chain c = Journal();
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.kinds, (std::vector<std::string>{"transition", "degraded_deny",
                                               "degraded_allowlist_use", "transition",
                                               "degraded_observe"}));
  ExpectStateAtHead(c, "degraded");
}

// A lock file the agent replaced, or a lock another process never lets go:
// the call fails closed at once (or after the bounded wait), writing nothing.
TEST_F(GateFilesTest, LockFileThatCannotBeUsedFailsClosed) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    const char* error;
  };
  const std::string target = Abs("target");
  const Case cases[] = {
      {"symlink", [&](const std::string& p) { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); },
       "too many levels of symbolic links"},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       "is a directory"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate("bootstrap");
    r_.WriteHomeFile("target", "keep");
    const std::string lock = Abs(kLockRel);
    ASSERT_EQ(unlink(lock.c_str()), 0);
    c.plant(lock);
    for (const std::string& call : {kInstall, ReadCall()}) {
      RunResult r = Pre(call);
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.exitCode, 2) << r.err;
      EXPECT_EQ(Lines(r.out).size(), 1u);
      EXPECT_NE(r.err.find("[QUARN] conformance: state lock unavailable (open " + lock + ": " +
                           c.error + ") " + kDash + " treating state as degraded (fail closed)\n"),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(Journal().seq, 1u);
    EXPECT_EQ(r_.ReadHomeFile("target"), "keep");
    ASSERT_EQ(system(("rm -rf '" + Abs(kDir) + "'").c_str()), 0);
  }

  Gate("bootstrap");
  file::FileLock held;
  ASSERT_TRUE(held.Open(Abs(kLockRel)).ok());
  ASSERT_TRUE(held.TryLock().ok());
  RunResult r = Pre(kInstall);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("held by another process for longer than 5s"), std::string::npos) << r.err;
  EXPECT_EQ(Journal().seq, 1u);
  held.Unlock();
  EXPECT_EQ(Pre(kInstall).exitCode, 0);
  EXPECT_EQ(Journal().seq, 2u);
}

// A conformance directory the user cannot write (or read): a call whose
// receipt cannot be written fails closed; one whose receipt reaches the
// journal (an existing file stays writable in a read-only folder) is decided
// as the receipt says, the state file that cannot be replaced warned of.
// Either way the chain that is there stays whole.
TEST_F(GateFilesTest, StateDirectoryWithWrongPermissions) {
  if (!CanBindPermissions()) GTEST_SKIP() << "no way to make permissions bind for root";
  struct Case {
    const char* name;
    mode_t mode;
    bool keepLock;
    uint64_t seq;  // the journal's after the call
  };
  const Case cases[] = {{"read-only with a lock file", 0500, true, 2},
                        {"read-only without a lock file", 0500, false, 1},
                        {"no access", 0, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate("bootstrap");
    if (!c.keepLock) {
      ASSERT_EQ(unlink(Abs(kLockRel).c_str()), 0);
    }
    ASSERT_EQ(chmod(Abs(kDir).c_str(), c.mode), 0);
    RunResult r = RunBound({"pre"}, kInstall);
    ASSERT_EQ(chmod(Abs(kDir).c_str(), 0700), 0);
    EXPECT_FALSE(r.timedOut);
    Chain chain = Journal();
    ASSERT_EQ(chain.error, "");
    ASSERT_EQ(chain.seq, c.seq);
    if (c.seq == 1) {
      EXPECT_EQ(r.exitCode, 2) << r.err;
      EXPECT_EQ(Lines(r.out).size(), 1u);
    } else {
      EXPECT_EQ(chain.kinds.back(), "bootstrap_allow");
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("[QUARN] conformance: state persist failed: open " + Abs(kStateRel) +
                           ": permission denied\n"),
                std::string::npos)
          << r.err;
    }
    // Once the directory is writable again, the chain goes on whole.
    EXPECT_EQ(Pre(kInstall).exitCode, 0);
    chain = Journal();
    ASSERT_EQ(chain.error, "");
    ExpectStateAtHead(chain, "bootstrap");
    ASSERT_EQ(system(("rm -rf '" + Abs(kDir) + "'").c_str()), 0);
  }
}

// Sparse giants (GiB holes, a few KiB on disk) at the gate's files, which the
// agent can make: every call gets its posture's verdict within the call bound
// (a gate file past its bound is an unusable one), the chain goes on, and
// reconciliation still reports every receipt.
TEST_F(GateFilesTest, SparseGiantsAtTheGateFilesGiveThePosturesVerdict) {
  const off_t kHole = off_t{30} << 30;
  const std::chrono::seconds kBound{20};
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  ServeCharter();
  Evaluate(
      Answer{200, R"({"verdict":"approved","action_id":"a-1","receipt":{"record_id":"r-1"}})"});
  auto grow = [&](const std::string& rel, const std::string& tail) {
    struct stat st;
    ASSERT_EQ(stat(Abs(rel).c_str(), &st), 0);
    ASSERT_EQ(truncate(Abs(rel).c_str(), st.st_size + kHole), 0);
    ASSERT_TRUE(file::AppendFile(Abs(rel), tail, file::Flush::kNo).ok());
  };
  auto call = [&](const std::string& input) {
    RunResult r = r_.Run({"pre"}, input, kBound);
    EXPECT_FALSE(r.timedOut);
    return r;
  };
  auto reconcile = [&](const std::string& want) {
    RunResult rec = r_.Run({"conformance", "reconcile"}, std::nullopt, kBound);
    EXPECT_FALSE(rec.timedOut);
    EXPECT_EQ(rec.out, want) << rec.err;
  };
  struct Case {
    const char* name;
    std::string state;  // the gate's state before the damage
    std::function<void()> damage;
    std::string input;
    int exit;
    uint64_t seq;    // the journal's seq after the call
    const char* at;  // the state the state file holds after the call
  };
  const Case cases[] = {
      // The hole is the journal's last line (the journal's head lies beyond
      // the tail window): the state file's head continues the chain.
      {"journal, bootstrap", "bootstrap", [&] { grow(kJournalRel, "\n"); }, kInstall, 0, 2,
       "bootstrap"},
      {"journal, registered", "registered", [&] { grow(kJournalRel, "\n"); }, EditCall(), 0, 1,
       "registered"},
      // Neither file gives the head: nothing can be receipted, so the
      // allowlisted read the degraded posture would admit is denied.
      {"journal and state", "bootstrap",
       [&] {
         grow(kJournalRel, "\n");
         r_.WriteHomeFile(kStateRel, "{}");
       },
       ReadCall(), 2, 1, ""},
      // A state file past its bound is unusable: degraded, then replaced.
      {"state, read", "registered", [&] { grow(kStateRel, ""); }, ReadCall(), 0, 2, "degraded"},
      {"state, edit", "registered", [&] { grow(kStateRel, ""); }, EditCall(), 2, 2, "degraded"},
      {"cursor", "bootstrap",
       [&] {
         r_.WriteHomeFile(kDir + "/report_cursor", "1");
         grow(kDir + "/report_cursor", "");
       },
       kInstall, 0, 2, "bootstrap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate(c.state);
    c.damage();
    RunResult r = call(c.input);
    EXPECT_EQ(r.exitCode, c.exit) << r.out << r.err;
    Chain chain = Journal();
    ASSERT_EQ(chain.error, "");
    EXPECT_EQ(chain.seq, c.seq);
    if (*c.at != '\0') ExpectStateAtHead(chain, c.at);
    if (c.exit == 2 && c.seq == 1 && c.state == "bootstrap") {
      EXPECT_EQ(r.out, DenyLine("QUARN: recovery-safe action could not be receipted locally " +
                                kDash + " failing closed (ADR-0011 amendment 5)."));
    } else {
      // A registered call reports what was left unreported itself; a
      // cursor past its bound reads as 0.
      Result<std::string> before = file::ReadFile(Abs(kDir + "/report_cursor"), 64);
      reconcile(
          "reconcile: " + std::to_string(c.seq - std::stoull("0" + (before.ok() ? *before : ""))) +
          " receipt(s) reported\n");
      EXPECT_EQ(r_.ReadHomeFile(kDir + "/report_cursor"), std::to_string(c.seq));
    }
    ASSERT_EQ(system(("rm -rf '" + Abs(kDir) + "'").c_str()), 0);
  }
}

// A Write whose file_path ends in 1.1 MB of name, in every state whose calls
// leave receipts: each receipt fits a journal line (its summary cut), so
// reconciliation reports every seq and skips nothing.
TEST_F(GateFilesTest, GiantPathReceiptsAreReportedWithEverySeq) {
  const std::string write =
      R"({"session_id":"sess-1","tool_name":"Write","tool_input":{"file_path":"/w/)" +
      std::string(1100000, 'a') + R"(","content":"x"}})";
  // The gateway takes no receipt until reconciliation.
  gw_.On("POST", "/v1/learning/receipts", Answer{503, ""});
  Org("team", "local");
  gw_.On("GET", "/v1/charters", Answer{200, R"({"items":[]})"});
  Gate("bootstrap");
  struct Step {
    std::string state, posture, mode;
    int exit;
    const char* kind;
  };
  const Step steps[] = {
      {"bootstrap", "", "", 2, "bootstrap_deny"},
      {"degraded", "enforce", "", 2, "degraded_deny"},
      {"degraded", "learning", "", 0, "degraded_observe"},
      {"break_glass", "", "", 2, "degraded_deny"},
      {"registered", "", "learning", 0, "learning_observe_unrecorded"},
      {"registered", "", "", 2, "provisioning_deny"},
  };
  std::vector<std::string> kinds = {"transition"};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.kind);
    MoveGate(s.state, s.posture);
    if (s.mode.empty()) {
      r_.env.erase("QUARN_MODE");
    } else {
      r_.env["QUARN_MODE"] = s.mode;
    }
    RunResult r = Pre(write);
    EXPECT_EQ(r.exitCode, s.exit) << r.out << r.err;
    kinds.push_back(s.kind);
  }
  Chain c = Journal();
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.unparsable, 0);
  EXPECT_EQ(c.kinds, kinds);
  for (const std::string& line : Lines(r_.ReadHomeFile(kJournalRel))) {
    EXPECT_LT(line.size() + 1, size_t{1} << 20);
  }

  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  gw_.ClearRequests();
  RunResult rec = Cmd({"reconcile"});
  EXPECT_EQ(rec.exitCode, 0) << rec.err;
  EXPECT_EQ(rec.out, "reconcile: 7 receipt(s) reported\n");
  EXPECT_EQ(rec.err, "");
  EXPECT_EQ(ReportedSeqs(), (std::multiset<uint64_t>{1, 2, 3, 4, 5, 6, 7}));

  // Damage is counted and named.
  ASSERT_TRUE(
      file::AppendFile(Abs(kJournalRel), "{\"seq\":8,\"kind\":\"tor", file::Flush::kNo).ok());
  rec = Cmd({"reconcile"});
  EXPECT_EQ(rec.out, "reconcile: 0 receipt(s) reported\n");
  EXPECT_EQ(rec.err, "reconcile: 1 damaged journal line(s) skipped\n");
}

// `conformance advance` from degraded killed at the rename of state.json,
// after its transition receipt was written (the preloaded shim kills it
// there): status and the next call take the state from the journal, no call
// is decided by the state left behind, and the next advance moves on rather
// than repeating the transition. The killed writer's temporary file goes
// once it is a minute old.
TEST_F(GateFilesTest, AdvanceKilledAtTheStateRenameIsCompletedByTheJournal) {
  ServeCharter();
  InstallHook();
  Evaluate(
      Answer{200, R"({"verdict":"approved","action_id":"a-1","receipt":{"record_id":"r-1"}})"});
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  Gate("degraded");

  RunResult killed = KilledAtRename("state.json", [&] { return Cmd({"advance"}); });
  ASSERT_EQ(killed.exitCode, -1) << "not killed: " << killed.out << killed.err;
  Chain c = Journal();
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.kinds, (std::vector<std::string>{"transition", "transition"}));
  EXPECT_EQ(State(), "degraded");  // the state file the kill left

  RunResult status = Cmd({"status"});
  EXPECT_NE(status.out.find("state: registered\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("receipt_seq: 2\n"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find("degraded_posture"), std::string::npos) << status.out;

  RunResult call = Pre(EditCall());
  EXPECT_EQ(call.exitCode, 0) << call.out << call.err;
  EXPECT_EQ(call.out, "");
  EXPECT_EQ(Journal().seq, 2u);  // decided by the ladder, not by degraded handling

  std::vector<std::string> temps;
  for (const std::string& name : DirNames(Abs(kDir))) {
    if (name.starts_with("state.json.tmp-")) temps.push_back(name);
  }
  ASSERT_EQ(temps.size(), 1u);
  const struct timespec old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (Abs(kDir) + "/" + temps[0]).c_str(), old, 0), 0);

  RunResult next = Cmd({"advance"});
  EXPECT_EQ(next.exitCode, 0) << next.err;
  EXPECT_EQ(next.out, "conformance: advanced registered " + kArrow + " enforcing (earned)\n");
  c = Journal();
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.kinds, (std::vector<std::string>{"transition", "transition", "transition"}));
  std::vector<std::string> moves;
  for (const std::string& line : Lines(r_.ReadHomeFile(kJournalRel))) {
    moves.push_back(Member(line, "from") + ">" + Member(line, "to"));
  }
  EXPECT_EQ(moves, (std::vector<std::string>{">bootstrap", "degraded>registered",
                                             "registered>enforcing"}));
  ExpectStateAtHead(c, "enforcing");
  for (const std::string& name : DirNames(Abs(kDir))) {
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  }
}

// A directory the agent put at the outage record: the failures of an outage
// are still counted (the empty directory is replaced), and the gate degrades
// on the third.
TEST_F(GateFilesTest, DirectoryAtTheOutageRecordDegradesOnTheThirdFailure) {
  Gate("registered");
  r_.env["QUARN_GATEWAY_URL"] = kDownURL;
  ASSERT_EQ(mkdir(Abs(kOutageRel).c_str(), 0700), 0);
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    RunResult r = Pre(EditCall());
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, DenyLine(DegradedDeny(n < 3 ? "registered" : "degraded")));
    if (n < 3) {
      EXPECT_NE(r.err.find("gateway failure " + std::to_string(n) + "/3 within 1m0s"),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_NE(r.err.find("registered " + kArrow +
                           " degraded (gateway unreachable during "
                           "governed evaluation: 3 consecutive failures within 1m0s)"),
                std::string::npos)
          << r.err;
    }
  }
  EXPECT_EQ(State(), "degraded");
}

// Parallel gate calls on a disk whose every flush takes 100 ms (the preloaded
// shim slows them): no call waits on another's flush under the gate's lock,
// so each gets its lone-call verdict.
TEST_F(GateFilesTest, ParallelCallsOnASlowDiskEachGetTheirVerdict) {
  Gate("bootstrap");
  r_.env["LD_PRELOAD"] = QUARN_SLOW_FLUSH_LIB;
  r_.env["QUARN_TEST_FLUSH_DELAY_MS"] = "100";
  r_.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
  const int kCalls = 64;
  for (const RunResult& r : Parallel(kCalls, kInstall)) {
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
  }
  Chain c = Journal();
  ASSERT_EQ(c.error, "");
  EXPECT_EQ(c.seq, kCalls + 1u);
  ExpectStateAtHead(c, "bootstrap");
}

// A call in registered or enforcing that cannot take the gate's lock (another
// process holds it), or cannot write the gate's files (a read-only folder),
// says it treats the gate as degraded and is decided so: the degraded deny,
// nothing written. A call that touches no gate file (decided by a local
// charter) is not held up.
TEST_F(GateFilesTest, HeldLockOrReadOnlyFolderGiveTheDegradedVerdict) {
  if (!CanBindPermissions()) GTEST_SKIP() << "no way to make permissions bind for root";
  Evaluate(Answer{200, R"({"verdict":"approved","action_id":"a-1"})"});
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  enum class Fault { kHeldLock, kReadOnly, kReadOnlyWithRecord };
  struct Case {
    const char* name;
    const char* state;
    const char* mode;      // QUARN_MODE
    const char* orgMode;   // the organisation's evaluation mode
    Fault fault;
    std::string message;   // on standard error; "" when the call is not held up
  };
  const std::string dir = Abs(kDir);
  const std::string unavailable = "state lock unavailable (";
  const Case cases[] = {
      {"held lock, enforcing", "enforcing", "", "gateway", Fault::kHeldLock,
       unavailable + "lock " + dir + "/gate.lock: held by another process for longer than 5s)"},
      {"held lock, registered, learning", "registered", "learning", "gateway", Fault::kHeldLock,
       unavailable + "lock " + dir + "/gate.lock: held by another process for longer than 5s)"},
      {"read-only folder, enforcing", "enforcing", "", "gateway", Fault::kReadOnly,
       unavailable + "open " + dir + "/gate.lock: permission denied)"},
      {"read-only folder, registered, learning", "registered", "learning", "gateway",
       Fault::kReadOnlyWithRecord,
       "gate files unwritable (remove " + dir + "/outage.json: permission denied)"},
      {"held lock, local charter", "registered", "", "local", Fault::kHeldLock, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A key of its own: no organisation cached by an earlier case.
    r_.env["QUARN_API_KEY"] = std::string(kKey) + "-" + std::to_string(&c - cases);
    Gate(c.state);
    Org("team", c.orgMode);
    Charter("[]", "allow");
    r_.env["QUARN_MODE"] = c.mode;
    if (c.fault == Fault::kReadOnlyWithRecord) {
      r_.WriteHomeFile(kOutageRel, R"({"consecutive_failures":1})");  // one failure to clear
    }
    const std::string stateBefore = r_.ReadHomeFile(kStateRel);
    file::FileLock held;
    if (c.fault == Fault::kHeldLock) {
      ASSERT_TRUE(held.Open(Abs(kLockRel)).ok());
      ASSERT_TRUE(held.TryLock().ok());
    } else {
      const std::string files = c.fault == Fault::kReadOnly ? " '" + dir + "'/*" : "";
      ASSERT_EQ(system(("chmod a-w '" + dir + "'" + files).c_str()), 0);
    }
    RunResult r = RunBound({"pre"}, EditCall());
    held.Unlock();
    ASSERT_EQ(system(("chmod -R u+w '" + dir + "'").c_str()), 0);
    EXPECT_FALSE(r.timedOut);
    if (c.message.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.find("conformance:"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.exitCode, 2) << r.err;
      EXPECT_EQ(r.out, DenyLine(DegradedDeny("degraded")));
      EXPECT_NE(r.err.find("[QUARN] conformance: " + c.message + " " + kDash +
                           " treating state as degraded (fail closed)\n"),
                std::string::npos)
          << r.err;
    }
    Chain chain = Journal();
    ASSERT_EQ(chain.error, "");
    EXPECT_EQ(chain.seq, 1u);
    EXPECT_EQ(r_.ReadHomeFile(kStateRel), stateBefore);
    ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
  }
}

// A degraded gate with a backlog of hundreds of receipts and a gateway that
// answers each post in 0.5 s: the call that finds the probe due recovers
// (its evidence holds), reports what its bound allows and is decided in the
// new state, well inside a host's time-out (without a bound it would report
// the whole backlog first, for minutes). The next call reports more within
// the same bound; `conformance reconcile` reports the rest.
TEST_F(GateFilesTest, RecoveryInsideACallStopsAtItsBudget) {
  Gate("degraded", "enforcing");
  RecoverableGateway();
  Backlog(300);
  gw_.On("POST", "/v1/learning/receipts",
         Answer{200, "{}", "application/json", std::chrono::milliseconds(500)});
  auto cursor = [&] { return std::stoull("0" + r_.ReadHomeFile(kDir + "/report_cursor")); };

  const auto start = std::chrono::steady_clock::now();
  RunResult r = r_.Run({"pre"}, EditCall(), std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.timedOut);
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(" receipt(s) reconciled; the rest left to later calls (time budget "
                       "spent)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(State(), "enforcing");
  EXPECT_FALSE(r_.HomeFileExists(kOutageRel));
  const uint64_t first = cursor();
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, 301u);

  RunResult next = r_.Run({"pre"}, EditCall(), std::chrono::seconds(60));
  EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
  EXPECT_GT(cursor(), first);
  EXPECT_LT(cursor(), 301u);

  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  RunResult rec = Cmd({"reconcile"});
  EXPECT_EQ(rec.exitCode, 0) << rec.err;
  Chain chain = Journal();
  ASSERT_EQ(chain.error, "");
  ExpectStateAtHead(chain, "enforcing");
  std::multiset<uint64_t> seen = ReportedSeqs();
  for (uint64_t seq : chain.seqs) EXPECT_GE(seen.count(seq), 1u) << seq;
}

// Eight `conformance reconcile` runs at once over one backlog: one reports it,
// the others leave it to that one, so no receipt reaches the gateway more
// than twice (once here; a kill between a post and its cursor could add one).
TEST_F(GateFilesTest, ConcurrentReconcilesPostEachReceiptAtMostTwice) {
  Gate("degraded");
  Backlog(60);
  gw_.On("POST", "/v1/learning/receipts",
         Answer{200, "{}", "application/json", std::chrono::milliseconds(20)});
  const std::string busy = "reconcile: another process is reconciling; reporting left to it\n";
  for (const RunResult& r : Parallel(8, [&] { return Cmd({"reconcile"}); })) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out == busy || r.out.starts_with("reconcile: ")) << r.out;
  }
  Chain chain = Journal();
  ASSERT_EQ(chain.error, "");
  ASSERT_EQ(chain.seq, 61u);
  std::multiset<uint64_t> seen = ReportedSeqs();
  for (uint64_t seq : chain.seqs) {
    EXPECT_GE(seen.count(seq), 1u) << seq;
    EXPECT_LE(seen.count(seq), 2u) << seq;
  }
  EXPECT_EQ(r_.ReadHomeFile(kDir + "/report_cursor"), "61");
}

// A reconciler killed between a post the gateway accepted and its cursor (the
// preloaded shim kills it at the cursor's rename): its turn dies with it, the
// next reconciliation reports from the cursor it left, and the one receipt
// in between reaches the gateway twice (its id is the same both times).
TEST_F(GateFilesTest, ReconcileKilledBetweenAPostAndItsCursor) {
  Gate("degraded");
  Backlog(4);
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  RunResult killed = KilledAtRename("report_cursor", [&] { return Cmd({"reconcile"}); });
  ASSERT_EQ(killed.exitCode, -1) << "not killed: " << killed.out << killed.err;
  EXPECT_EQ(ReportedSeqs(), (std::multiset<uint64_t>{1}));
  EXPECT_FALSE(r_.HomeFileExists(kDir + "/report_cursor"));

  RunResult next = Cmd({"reconcile"});
  EXPECT_EQ(next.out, "reconcile: 5 receipt(s) reported\n") << next.err;
  EXPECT_EQ(ReportedSeqs(), (std::multiset<uint64_t>{1, 1, 2, 3, 4, 5}));
  EXPECT_EQ(r_.ReadHomeFile(kDir + "/report_cursor"), "5");
}

// A clean recovery reports the backlog and then its own transitions, in
// order; the reconciliations after it find nothing left, so every receipt
// reached the gateway once.
TEST_F(GateFilesTest, CleanRecoveryThenTwoReconcilesPostEachReceiptOnce) {
  Gate("degraded", "enforcing");
  RecoverableGateway();
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  Backlog(3);
  RunResult r = Pre(EditCall());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(State(), "enforcing");
  for (int i = 0; i < 2; ++i) {
    RunResult rec = Cmd({"reconcile"});
    EXPECT_EQ(rec.out, "reconcile: 0 receipt(s) reported\n") << rec.err;
  }
  Chain chain = Journal();
  ASSERT_EQ(chain.error, "");
  ASSERT_EQ(chain.seq, 6u);  // initialised, three calls, two transitions
  std::multiset<uint64_t> want(chain.seqs.begin(), chain.seqs.end());
  EXPECT_EQ(ReportedSeqs(), want);
  EXPECT_EQ(r_.ReadHomeFile(kDir + "/report_cursor"), "6");
}

// A backlog that ends just before the budget does: the recovery's own
// transitions are still reported, after it and in order, so nothing is left
// behind the cursor of a gate that no longer reconciles by itself.
TEST_F(GateFilesTest, RecoveryEndingAtItsBudgetStillReportsItsTransitions) {
  Gate("degraded", "enforcing");
  RecoverableGateway();
  Backlog(3);
  gw_.On("POST", "/v1/learning/receipts",
         Answer{200, "{}", "application/json", std::chrono::milliseconds(450)});
  RunResult r = Pre(EditCall());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(State(), "enforcing");
  Chain chain = Journal();
  ASSERT_EQ(chain.error, "");
  ASSERT_EQ(chain.seq, 6u);
  EXPECT_EQ(r_.ReadHomeFile(kDir + "/report_cursor"), "6");
  std::multiset<uint64_t> want(chain.seqs.begin(), chain.seqs.end());
  EXPECT_EQ(ReportedSeqs(), want);
}

// A receipt the gateway refuses during a recovery refuses the recovery and
// says so; it is not taken for a budget spent.
TEST_F(GateFilesTest, ReceiptRefusedInARecoveryIsNamed) {
  Gate("degraded", "enforcing");
  RecoverableGateway();
  Backlog(2);
  gw_.On("POST", "/v1/learning/receipts", Answer{400, "{}"});
  RunResult r = Pre(EditCall());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, DenyLine(DegradedDeny("degraded")));
  EXPECT_NE(r.err.find("[QUARN] conformance recovery: reconcile before recovery failed: gateway "
                       "rejected receipt seq 1; 0 reconciled\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("time budget spent"), std::string::npos) << r.err;
  EXPECT_EQ(State(), "degraded");
}

// A recovery whose own transitions could not be reported (the gateway
// refused them after taking the backlog) leaves the cursor behind the head of
// a healthy gate: the next call reports them, without a reconcile.
TEST_F(GateFilesTest, ReceiptsLeftUnreportedWhileHealthyAreReportedByTheNextCall) {
  Gate("degraded", "enforcing");
  RecoverableGateway();
  Backlog(3);
  gw_.On("POST", "/v1/learning/receipts",
         std::vector<Answer>{Answer{200, "{}"}, Answer{200, "{}"}, Answer{200, "{}"},
                             Answer{200, "{}"}, Answer{503, ""}, Answer{200, "{}"}});
  RunResult r = Pre(EditCall());
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(State(), "enforcing");
  EXPECT_EQ(r_.ReadHomeFile(kDir + "/report_cursor"), "4");

  RunResult next = Pre(EditCall());
  EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
  Chain chain = Journal();
  ASSERT_EQ(chain.error, "");
  ASSERT_EQ(chain.seq, 6u);
  EXPECT_EQ(r_.ReadHomeFile(kDir + "/report_cursor"), "6");
  std::multiset<uint64_t> seen = ReportedSeqs();
  for (uint64_t seq : chain.seqs) EXPECT_GE(seen.count(seq), 1u) << seq;
}

// A gateway that goes down between the recovery's evidence and its reports:
// the refused connection refuses the recovery and is named, not taken for a
// budget spent.
TEST_F(GateFilesTest, RecoveryStoppedByARefusedConnectionSaysSo) {
  Gate("degraded", "registered");
  Org("team", "gateway");
  InstallHook();
  Backlog(2);
  gw_.OnPrefix("GET", "/v1/charters", [&](const Received&) {
    gw_.Refuse();
    return Answer{200, CharterList({PlainCharter("[]", "allow")})};
  });
  RunResult r = Pre(EditCall());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, DenyLine(DegradedDeny("degraded")));
  EXPECT_NE(r.err.find("[QUARN] conformance recovery: reconcile before recovery failed: gateway "
                       "rejected receipt seq 1; 0 reconciled (Post \"" +
                       gw_.Url() + "/v1/learning/receipts\": dial tcp 127.0.0.1:" +
                       std::to_string(gw_.port()) + ": connect: connection refused)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("time budget spent"), std::string::npos) << r.err;
  EXPECT_EQ(State(), "degraded");
}

// A recovering call killed at each of its writes, renames, flushes and
// unlinks in turn, then the next call and a reconciliation: the journal stays
// one chain whose head the gate loads, and every receipt reaches the
// gateway at least once and at most twice.
TEST_F(GateFilesTest, RecoveryKilledAtEachStepLosesNoReceipt) {
  RecoverableGateway();
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  int killed = 0;
  for (int step = 1;; ++step) {
    SCOPED_TRACE(step);
    Gate("degraded", "enforcing");
    Backlog(3);
    gw_.ClearRequests();
    r_.env["LD_PRELOAD"] = QUARN_KILL_ON_RENAME_LIB;
    r_.env["QUARN_TEST_KILL_AT_STEP"] = std::to_string(step);
    r_.env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    RunResult first = Pre(EditCall());
    r_.env.erase("LD_PRELOAD");
    r_.env.erase("QUARN_TEST_KILL_AT_STEP");
    r_.env.erase("ASAN_OPTIONS");
    if (first.exitCode != -1) break;  // it ran to the end: every step was tried
    ++killed;
    r_.WriteHomeFile(kOutageRel, R"({"probe_attempts":0,"next_probe_at":"2000-01-01T00:00:00Z"})");
    (void)Pre(EditCall());
    RunResult rec = Cmd({"reconcile"});
    EXPECT_EQ(rec.exitCode, 0) << rec.err;
    Chain chain = Journal();
    ASSERT_EQ(chain.error, "");
    // The state file may lag the journal; the gate loads the journal's head.
    EXPECT_NE(Cmd({"status"}).out.find("\nreceipt_seq: " + std::to_string(chain.seq) + "\n"),
              std::string::npos);
    std::multiset<uint64_t> seen = ReportedSeqs();
    for (uint64_t seq : chain.seqs) {
      EXPECT_GE(seen.count(seq), 1u) << seq;
      EXPECT_LE(seen.count(seq), 2u) << seq;
    }
    ASSERT_EQ(system(("rm -rf '" + Abs(kDir) + "'").c_str()), 0);
  }
  EXPECT_GT(killed, 10);
}

// Sixteen calls at once on a degraded gate whose probe is due, with a
// backlog and slow posts: one recovers (the others find the probe taken or
// the turn held), the journal stays one chain, and after a reconciliation
// every receipt has reached the gateway at least once and at most twice.
TEST_F(GateFilesTest, ParallelCallsOnARecoveringGate) {
  Gate("degraded", "enforcing");
  RecoverableGateway();
  Backlog(20);
  gw_.On("POST", "/v1/learning/receipts",
         Answer{200, "{}", "application/json", std::chrono::milliseconds(50)});
  for (const RunResult& r : Parallel(16, EditCall())) {
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 2) << r.err;
  }
  RunResult rec = Cmd({"reconcile"});
  EXPECT_EQ(rec.exitCode, 0) << rec.err;
  Chain chain = Journal();
  ASSERT_EQ(chain.error, "");
  ExpectStateAtHead(chain, State());
  std::multiset<uint64_t> seen = ReportedSeqs();
  for (uint64_t seq : chain.seqs) {
    EXPECT_GE(seen.count(seq), 1u) << seq;
    EXPECT_LE(seen.count(seq), 2u) << seq;
  }
}

// Without a state file, with the journal holding the gate and its lock held
// by another process: the call fails closed as degraded and says so, not as
// a bootstrap gate run in memory.
TEST_F(GateFilesTest, HeldLockWithoutAStateFileFailsClosed) {
  Gate("degraded", "enforcing");
  RecoverableGateway();
  gw_.On("POST", "/v1/learning/receipts", Answer{200, "{}"});
  r_.WriteHomeFile(kOutageRel, R"({"probe_attempts":0,"next_probe_at":"2000-01-01T00:00:00Z"})");
  ASSERT_EQ(Pre(EditCall()).exitCode, 0);
  ASSERT_EQ(State(), "enforcing");
  ASSERT_EQ(unlink(Abs(kStateRel).c_str()), 0);
  r_.env["QUARN_CONFORMANCE"] = "1";
  file::FileLock held;
  ASSERT_TRUE(held.Open(Abs(kLockRel)).ok());
  ASSERT_TRUE(held.TryLock().ok());
  RunResult r = r_.Run({"pre"}, EditCall(), std::chrono::seconds(30));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, DenyLine(DegradedDeny("degraded")));
  EXPECT_NE(r.err.find("state lock unavailable"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("in memory"), std::string::npos) << r.err;
  held.Unlock();
  EXPECT_EQ(Pre(ReadCall()).exitCode, 0);
  EXPECT_EQ(State(), "enforcing");
}

// An outage record that cannot be replaced (a directory with an entry in it)
// keeps the gate degraded: every call's deny comes with the file that blocks
// recovery and why on standard error, and status names it too.
TEST_F(GateFilesTest, OutageRecordThatBlocksRecoveryIsNamed) {
  ServeCharter();
  InstallHook();
  Gate("degraded", "registered");
  const std::string path = Abs(kOutageRel);
  ASSERT_TRUE(file::MkdirAll(path + "/inner").ok());
  for (int call = 0; call < 2; ++call) {
    RunResult r = Pre(EditCall());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, DenyLine(DegradedDeny("degraded")));
    EXPECT_NE(r.err.find("[QUARN] conformance degraded: recovery blocked, the probe schedule "
                         "cannot be written (remove " +
                         path + ": directory not empty); staying degraded\n"),
              std::string::npos)
        << r.err;
  }
  EXPECT_TRUE(gw_.Requests("GET", "/v1/orgs/me").empty());  // no probe
  RunResult status = Cmd({"status"});
  EXPECT_NE(status.out.find("\nrecovery_blocked: " + path +
                            " is a directory that is not empty, so the probe schedule cannot be "
                            "written\n"),
            std::string::npos)
      << status.out;
}

}  // namespace
}  // namespace quarn::testing
