/*
 * Tests RunPre's routing and how it ends after something is thrown. Fake gate and learning
 * functions count their calls; SetUp installs them and clears QUARN_API_KEY, so a call that is
 * neither gated nor in learning mode is allowed without reading input. The failure cases run in a
 * forked child whose standard output and error go to files, so the exit code and every byte
 * written through output::Finish can be compared.
 */
#include "hook/pre.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/env.h"
#include "base/file.h"
#include "base/output.h"
#include "hook/verdict.h"
#include "tests/support/scoped_env.h"

namespace quarn::hook {
namespace {

int gateCalls = 0;
int learningCalls = 0;
// GateConfigured reads this, so each case can switch the gate on or off.
bool gateConfigured = false;

bool GateConfigured() { return gateConfigured; }
int ConformancePre() {
  ++gateCalls;
  return 2;
}
int LearningPre() {
  ++learningCalls;
  return 0;
}

class RunPreTest : public ::testing::Test {
 protected:
  // Every test starts with all three postures installed and no key; TearDown clears them so later
  // tests see no postures.
  void SetUp() override {
    saved_.Save("QUARN_MODE");
    saved_.Unset("QUARN_API_KEY");
    gateCalls = learningCalls = 0;
    gateConfigured = false;
    SetPrePostures({GateConfigured, ConformancePre, LearningPre});
  }
  void TearDown() override {
    saved_.Restore();
    SetPrePostures({});
  }
  quarn::testing::EnvSaver saved_;
};

// The gate wins over the mode, the mode is trimmed and case-folded, and anything else, with no
// key, returns 0 without calling either posture.
TEST_F(RunPreTest, RoutesByGateThenMode) {
  const struct {
    bool gate;
    std::optional<std::string> mode;
    int wantCode, wantGate, wantLearning;
  } cases[] = {
      {true, "learning", 2, 1, 0},       // a configured gate wins over learning mode
      {true, std::nullopt, 2, 1, 0},
      {false, "  Learning \t", 0, 0, 1},  // trimmed and lower-cased
      {false, "LEARNING", 0, 0, 1},
      {false, "learn", 0, 0, 0},          // no key: allowed, nothing else runs
      {false, "enforce", 0, 0, 0},
      {false, std::nullopt, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("<unset>"));
    gateCalls = learningCalls = 0;
    gateConfigured = c.gate;
    saved_.Put("QUARN_MODE", c.mode);
    EXPECT_EQ(RunPre(), c.wantCode);
    EXPECT_EQ(gateCalls, c.wantGate);
    EXPECT_EQ(learningCalls, c.wantLearning);
  }
}

TEST_F(RunPreTest, LearningModeWithoutItsLayerProceeds) {
  // With no postures installed, learning mode allows the call and writes nothing.
  SetPrePostures({});
  env::Set("QUARN_MODE", "learning");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  int code = RunPre();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(code, 0);
}

// --- Something thrown while deciding ----------------------------------------

int ThrowBadAlloc() { throw std::bad_alloc(); }
int ThrowSystemError() { throw std::system_error(EAGAIN, std::generic_category()); }
int ThrowInteger() { throw 7; }
// Writes a deny line before throwing, to check that the earlier line stands and no second one
// follows.
int DenyThenThrow() {
  OutputDeny("QUARN: first");
  throw std::runtime_error("after the deny");
}
bool Yes() { return true; }
bool No() { return false; }

// A pre run in a child process, ended as the entry ends it.
struct Ending {
  int code = -1;
  std::string out, err;
};

// The child sends its output to files in the test temporary directory and ends through
// output::Finish with the decision's code; the parent waits, reads both files and removes them.
Ending RunInChild(const std::function<int()>& decide) {
  const std::string dir = ::testing::TempDir();
  const std::string out = dir + "quarn_pre_out", err = dir + "quarn_pre_err";
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit code 99 marks a child that could not redirect its output.
    if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0) _exit(99);
    output::Finish(decide());
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Ending end;
  // code stays -1 when the child did not exit normally.
  if (WIFEXITED(status)) end.code = WEXITSTATUS(status);
  for (auto [path, text] : {std::pair{&out, &end.out}, std::pair{&err, &end.err}}) {
    Result<std::string> data = file::ReadFile(*path, file::kNoLimit);
    *text = data.ok() ? *data : "<none>";
  }
  unlink(out.c_str());
  unlink(err.c_str());
  return end;
}

// Whatever a posture throws ends the call with one verdict: the posture's
// fail-closed deny, or the deny line already written.
TEST_F(RunPreTest, SomethingThrownEndsWithThePosturesVerdict) {
  const std::string unavailable =
      "QUARN governance unavailable \xE2\x80\x94 tool call proceeding\n";
  const struct {
    const char* name;
    PrePostures postures;
    const char* mode;
    int code;
    std::string out, err;
  } cases[] = {
      {"gate, out of memory", {Yes, ThrowBadAlloc, LearningPre}, "", 2,
       DenyLine(kGateInternalFailureReason), "[QUARN] internal error: std::bad_alloc\n"},
      {"gate, deny written before the throw", {Yes, DenyThenThrow, LearningPre}, "", 2,
       DenyLine("QUARN: first"), "[QUARN] internal error: after the deny\n"},
      {"learning, no thread", {No, ConformancePre, ThrowSystemError}, "learning", 2,
       DenyLine(kInternalFailureReason),
       "[QUARN] internal error: Resource temporarily unavailable\n"},
      {"learning, not an exception", {No, ConformancePre, ThrowInteger}, "learning", 2,
       DenyLine(kInternalFailureReason), "[QUARN] internal error: unknown exception\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetPrePostures(c.postures);
    env::Set("QUARN_MODE", c.mode);
    // A fresh child per case keeps each run's written verdict and exit inside that child.
    Ending end = RunInChild(RunPre);
    EXPECT_EQ(end.code, c.code);
    EXPECT_EQ(end.out, c.out);
    EXPECT_EQ(end.err, c.err);
  }

  // The governed path fails closed until it knows that it only advises; from
  // then on the call proceeds with the fail-open notice. (The last run above
  // left the posture of a call that has not yet learned its plan.)
  Ending end = RunInChild([] { return PreInternalFailure("late"); });
  // Before NoteAdvisoryPosture, the failure denies with the general reason.
  EXPECT_EQ(end.code, 2);
  EXPECT_EQ(end.out, DenyLine(kInternalFailureReason));
  end = RunInChild([] {
    NoteAdvisoryPosture();
    return PreInternalFailure("late");
  });
  // After NoteAdvisoryPosture in the same child, the failure exits 0 with only the report and the
  // fail-open notice.
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.out, "");
  EXPECT_EQ(end.err, "[QUARN] internal error: late\n" + unavailable);
}

}  // namespace
}  // namespace quarn::hook
