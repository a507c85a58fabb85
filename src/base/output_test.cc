#include "base/output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/file.h"
#include "gtest/gtest.h"
#include "tests/support/race.h"

namespace quarn::output {
namespace {

// Death tests: every statement runs in a child process, whose standard output
// is sent to a file the parent reads afterwards.
class OutputDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "quarn_output_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    unlink(path_.c_str());
  }
  void TearDown() override { unlink(path_.c_str()); }

  // In the child: standard output goes to the file.
  void RedirectStdout() const {
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(99);
    close(fd);
  }
  std::string Written() const {
    Result<std::string> r = file::ReadFile(path_, file::kNoLimit);
    return r.ok() ? *r : "<no output file>";
  }

  std::string path_;
};

TEST_F(OutputDeathTest, FinishWritesOnceAndExits) {
  EXPECT_EXIT(
      {
        RedirectStdout();
        Finish(3, "{\"decision\":\"deny\"}\n");
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(Written(), "{\"decision\":\"deny\"}\n");

  unlink(path_.c_str());
  EXPECT_EXIT(
      {
        RedirectStdout();
        Finish(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Written(), "");
}

TEST_F(OutputDeathTest, OwnerKeepsTheVerdictForItsFinish) {
  EXPECT_EXIT(
      {
        RedirectStdout();
        if (!ClaimVerdict()) _exit(90);
        if (ClaimVerdict()) _exit(91);  // only the first call wins
        Finish(5, "mine\n");
      },
      ::testing::ExitedWithCode(5), "");
  EXPECT_EQ(Written(), "mine\n");
}

TEST_F(OutputDeathTest, LoserNeverWrites) {
  EXPECT_EXIT(
      {
        RedirectStdout();
        std::atomic<bool> claimed{false};
        std::atomic<bool> main_finishing{false};
        std::thread owner([&] {
          ClaimVerdict();
          claimed = true;
          while (!main_finishing) std::this_thread::yield();
          // Give the main thread time to reach its Finish first.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          Finish(7, "owner\n");
        });
        while (!claimed) std::this_thread::yield();
        main_finishing = true;
        Finish(1, "loser\n");
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(Written(), "owner\n");
}

TEST_F(OutputDeathTest, RacingThreadsProduceOneWrite) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 10; ++round) {
    unlink(path_.c_str());
    int code = -1;
    EXPECT_EXIT(
        {
          RedirectStdout();
          quarn::testing::RunAtOnce(kThreads, [](int i) {
            if (i % 2 == 0) ClaimVerdict();
            Finish(10 + i, "t" + std::to_string(i) + "\n");
          });
          _exit(98);
        },
        [&code](int status) {
          if (!WIFEXITED(status)) return false;
          code = WEXITSTATUS(status);
          return code >= 10 && code < 10 + kThreads;
        },
        "");
    EXPECT_EQ(Written(), "t" + std::to_string(code - 10) + "\n") << "round " << round;
  }
}

// A closed pipe on standard output ends the process by SIGPIPE, unless
// SIGPIPE was already ignored when it started; on standard error the write is
// dropped and the process goes on, whatever SIGPIPE's disposition was.
TEST_F(OutputDeathTest, BrokenPipe) {
  struct Case {
    int fd;
    void (*inherited)(int);
    bool killed;
  };
  for (Case c : {Case{STDOUT_FILENO, SIG_DFL, true}, Case{STDOUT_FILENO, SIG_IGN, false},
                 Case{STDERR_FILENO, SIG_DFL, false}, Case{STDERR_FILENO, SIG_IGN, false}}) {
    SCOPED_TRACE("fd " + std::to_string(c.fd) + (c.inherited == SIG_IGN ? " ignored" : ""));
    auto writeToBrokenPipe = [&c] {
      signal(SIGPIPE, c.inherited);
      Init();
      int p[2];
      if (pipe(p) != 0) _exit(97);
      close(p[0]);
      dup2(p[1], c.fd);
      if (c.fd == STDOUT_FILENO) Out("line\n");
      if (c.fd == STDERR_FILENO) Err("line\n");
      _exit(0);
    };
    if (c.killed) {
      EXPECT_EXIT(writeToBrokenPipe(), ::testing::KilledBySignal(SIGPIPE), "");
    } else {
      EXPECT_EXIT(writeToBrokenPipe(), ::testing::ExitedWithCode(0), "");
    }
  }
}

// A process started without standard descriptors gets /dev/null in their
// place, so the next file it opens cannot become its standard error.
TEST_F(OutputDeathTest, MissingStandardDescriptorsBecomeDevNull) {
  EXPECT_EXIT(
      {
        RedirectStdout();
        close(STDIN_FILENO);
        close(STDERR_FILENO);
        Init();
        struct stat in;
        struct stat err;
        struct stat null;
        if (fstat(STDIN_FILENO, &in) != 0 || fstat(STDERR_FILENO, &err) != 0 ||
            stat("/dev/null", &null) != 0) {
          _exit(90);
        }
        if (in.st_rdev != null.st_rdev || err.st_rdev != null.st_rdev) _exit(91);
        int fd = open("/dev/null", O_RDONLY);
        Err("to /dev/null\n");
        Finish(fd > STDERR_FILENO ? 0 : 92, "verdict\n");
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(Written(), "verdict\n");
}

TEST(OutputTest, ErrWritesWholeLines) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(p[1], STDERR_FILENO), STDERR_FILENO);
  Err("[QUARN] first\n");
  Err("");
  Err("[QUARN] second\n");
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(p[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  EXPECT_EQ(got, "[QUARN] first\n[QUARN] second\n");
}

}  // namespace
}  // namespace quarn::output
