/*
 * Tests the process module: LookPath's PATH search and error texts, Run's piping of stdin, stdout
 * and stderr, its exit codes, spawn failures, timeouts and environment building, and SelfExe and
 * Hostname. Several tests change process-wide state (the working directory, PATH through
 * ScopedEnv, environ, the SIGPIPE disposition) and put it back before they end. Shell is the
 * common way to start a /bin/sh script with optional input.
 */
#include "base/process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "gtest/gtest.h"
#include "tests/support/scoped_env.h"

// EnvironmentDeduplication swaps this array for one that holds duplicate names and expects Run's
// inherited environment to follow the swap.
extern char** environ;

namespace quarn::process {
namespace {

using quarn::testing::MakeTempDir;
using quarn::testing::ScopedEnv;

// With no input the child's stdin pipe is closed at once, so the script reads end of file.
Outcome Shell(const std::string& script, std::optional<std::string> input = std::nullopt) {
  Options o;
  o.argv = {"/bin/sh", "-c", script};
  o.stdinData = std::move(input);
  return process::Run(o);
}

TEST(LookPathTest, SearchRules) {
  const std::string root = MakeTempDir("quarn_proc_");
  // "isdir/tool" makes a directory named tool, which the search must pass over like a
  // non-executable file.
  for (const char* d : {"exec", "plain", "isdir/tool", "rel", "cwd"}) {
    ASSERT_TRUE(file::MkdirAll(root + "/" + d).ok());
  }
  // FindExecutable accepts any of the 0111 bits, so 0644 is skipped while 0700 and 0755 count.
  auto put = [&](const std::string& path, mode_t mode) {
    ASSERT_TRUE(file::WriteFile(path, "#!/bin/sh\n", file::Flush::kNo).ok());
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  put(root + "/exec/tool", 0755);
  put(root + "/plain/tool", 0644);
  put(root + "/rel/tool", 0700);
  put(root + "/cwd/tool", 0755);

  char oldCwd[4096];
  ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
  // Relative PATH elements resolve against root from here, so "rel" finds rel/tool. An empty
  // element means "." (root), which has no tool, so ":"+exec goes on to exec/tool.
  ASSERT_EQ(chdir(root.c_str()), 0);

  const std::string exec = root + "/exec";
  const std::string refused = "exec: \"tool\": cannot run executable found relative to current directory";
  const std::string missing = "exec: \"tool\": executable file not found in $PATH";
  struct Case {
    std::string path;
    std::string name;
    std::string want;  // a path, or the error text
  };
  const Case cases[] = {
      {exec, "tool", exec + "/tool"},
      // A non-executable file and a directory of that name are passed over.
      {root + "/plain:" + root + "/isdir:" + exec, "tool", exec + "/tool"},
      // A hit through a relative directory is refused and ends the search.
      {"rel:" + exec, "tool", refused},
      {"./rel/../rel:" + exec, "tool", refused},
      // An empty element is the current directory: no hit there goes on.
      {":" + exec, "tool", exec + "/tool"},
      {root + "/plain:" + root + "/isdir", "tool", missing},
      {"", "tool", missing},
      // A name with a slash is not searched.
      {"", exec + "/tool", exec + "/tool"},
      // The name in an error is quoted: printable characters as they are,
      // each invalid UTF-8 byte escaped.
      {exec, "caf\xC3\xA9\xFF\n",
       "exec: \"caf\xC3\xA9\\xff\\n\": executable file not found in $PATH"},
  };
  for (const Case& c : cases) {
    // LookPath reads PATH with getenv on each call, so each case sees its own value, restored when
    // the case ends.
    ScopedEnv path("PATH", c.path.c_str());
    Result<std::string> r = LookPath(c.name);
    EXPECT_EQ(r.ok() ? *r : r.error().message(), c.want) << "PATH=" << c.path;
  }
  {
    // With PATH unset, getenv yields null, the list is empty and the search finds nothing.
    ScopedEnv unset("PATH", nullptr);
    EXPECT_FALSE(LookPath("tool").ok());
  }
  // The current directory's own hit is refused, not skipped.
  ASSERT_EQ(chdir((root + "/cwd").c_str()), 0);
  {
    // Now "." is root/cwd, which holds an executable tool; the candidate does not start with '/',
    // so it is refused rather than skipped over to exec.
    ScopedEnv path("PATH", (":" + exec).c_str());
    Result<std::string> r = LookPath("tool");
    EXPECT_EQ(r.ok() ? *r : r.error().message(), refused);
  }
  // A name with '/' is checked directly: the 0644 file fails with EACCES and the missing path with
  // a stat error.
  EXPECT_FALSE(LookPath(root + "/plain/tool").ok());
  EXPECT_FALSE(LookPath(root + "/none").ok());

  ASSERT_EQ(chdir(oldCwd), 0);
  std::string cmd = "rm -rf '" + root + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

TEST(RunTest, LargePayloadsDoNotDeadlock) {
  // 8 MiB is far more than a pipe buffer holds, so cat blocks writing stdout while we still write
  // its stdin unless Pump polls both directions.
  std::string payload(8 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + i / 977);

  Options o;
  o.argv = {"/bin/cat"};
  o.stdinData = payload;
  Outcome r = process::Run(o);
  ASSERT_TRUE(r.Success()) << r.error;
  EXPECT_TRUE(r.out == payload) << "got " << r.out.size() << " bytes";

  // The child fills stderr before it reads a byte of its input.
  r = Shell("head -c 3000000 /dev/zero >&2; cat; echo done >&2", payload);
  ASSERT_TRUE(r.Success()) << r.error;
  EXPECT_EQ(r.err.size(), 3000000u + 5);
  EXPECT_EQ(r.err.substr(r.err.size() - 5), "done\n");
  EXPECT_TRUE(r.out == payload);
}

TEST(RunTest, ChildThatDoesNotReadItsInput) {
  // EPIPE on the child's stdin is not a failure, and does not kill us.
  Options o;
  o.argv = {"/bin/true"};
  // /bin/true exits without reading, so the writes fail with EPIPE; SigpipeGuard blocks and
  // consumes the SIGPIPE, and Feed drops the rest of the input.
  o.stdinData = std::string(4 << 20, 'x');
  Outcome r = process::Run(o);
  EXPECT_TRUE(r.Success()) << r.error;

  // Without input the child reads end of file at once.
  r = Shell("cat; echo end");
  EXPECT_TRUE(r.Success());
  EXPECT_EQ(r.out, "end\n");
}

TEST(RunTest, ExitStatus) {
  // WaitChild returns WEXITSTATUS only for a normal exit, so every death by signal reads as -1,
  // while exit 255 stays 255.
  const std::pair<const char*, int> cases[] = {
      {"exit 0", 0},
      {"echo oops >&2; exit 3", 3},
      {"exit 255", 255},
      {"kill -KILL $$", -1},
      {"kill -TERM $$", -1},
      {"kill -PIPE $$", -1},
  };
  // As after output::Init: our SIGPIPE is ignored, the child's is not.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  // An ignored disposition would pass to the child across exec; Spawn resets SIGPIPE to the
  // default, so "kill -PIPE $$" still kills the shell.
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  for (const auto& [script, code] : cases) {
    Outcome r = Shell(script);
    EXPECT_TRUE(r.started) << script;
    EXPECT_EQ(r.exitCode, code) << script;
    EXPECT_EQ(r.Success(), code == 0) << script;
    EXPECT_FALSE(r.timedOut) << script;
  }
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(RunTest, SpawnFailure) {
  Options o;
  // A path with '/' skips LookPath, so the failure comes from posix_spawn as "fork/exec <program>:
  // <errno text>".
  o.argv = {"/nonexistent/quarn-tool", "--version"};
  Outcome r = process::Run(o);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.Success());
  EXPECT_EQ(r.error.rfind("fork/exec /nonexistent/quarn-tool: ", 0), 0u) << r.error;

  ScopedEnv path("PATH", "/nonexistent");
  o.argv = {"quarn-tool"};
  r = process::Run(o);
  EXPECT_FALSE(r.started);
  EXPECT_EQ(r.error, "exec: \"quarn-tool\": executable file not found in $PATH");

  // An empty argv fails in ResolveProgram with "exec: no command", before any pipe is opened.
  o.argv.clear();
  EXPECT_FALSE(process::Run(o).started);
}

TEST(RunTest, BareNameFoundThroughPath) {
  // /nonexistent fails its stat and is passed over; sh is then found in /usr/bin or /bin.
  ScopedEnv path("PATH", "/nonexistent:/usr/bin:/bin");
  Options o;
  o.argv = {"sh", "-c", "echo \"$0\""};
  Outcome r = process::Run(o);
  ASSERT_TRUE(r.Success()) << r.error;
  EXPECT_EQ(r.out, "sh\n");  // argv[0] goes to the child as given
}

TEST(RunTest, TimeoutKillsTheChild) {
  Options o;
  o.argv = {"/bin/sh", "-c", "echo started; exec sleep 30"};
  // sleep keeps stdout open, so Pump is still polling when the 150 ms deadline passes and sends
  // SIGKILL.
  o.timeout = std::chrono::milliseconds(150);
  Outcome r = process::Run(o);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.out, "started\n");

  // A child that closed its output but keeps running is killed too.
  o.argv = {"/bin/sh", "-c", "exec sleep 30 >&- 2>&-"};
  r = process::Run(o);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitCode, -1);

  o.argv = {"/bin/sh", "-c", "exit 4"};
  r = process::Run(o);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 4);
}

TEST(RunTest, EnvironmentDeduplication) {
  // The inherited environment may carry a name twice: the first one counts.
  std::vector<std::string> storage;
  // Copies stay alive in storage while environ points into them during Run.
  for (char** e = environ; *e; ++e) storage.emplace_back(*e);
  storage.push_back("QUARN_T_DUP=first");
  storage.push_back("QUARN_T_DUP=second");
  storage.push_back("QUARN_T_OVER=inherited");
  storage.push_back("QUARN_T_OVER=inherited-again");
  std::vector<char*> envp;
  for (std::string& s : storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  Options o;
  o.argv = {"/usr/bin/env"};
  o.env = {{"QUARN_T_OVER", "1"}, {"QUARN_T_NEW", "a"}, {"QUARN_T_NEW", "b"}};
  char** saved = environ;
  environ = envp.data();
  Outcome r = process::Run(o);
  environ = saved;
  ASSERT_TRUE(r.Success()) << r.error;

  std::vector<std::string> quarn;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t nl = r.out.find('\n', start);
    std::string line = r.out.substr(start, nl - start);
    if (line.rfind("QUARN_T_", 0) == 0) quarn.push_back(line);
    start = nl + 1;
  }
  // ChildEnv keeps each name's last occurrence at its own position: the override QUARN_T_OVER=1
  // comes after DUP, and NEW=b beats NEW=a.
  const std::vector<std::string> want = {"QUARN_T_DUP=first", "QUARN_T_OVER=1", "QUARN_T_NEW=b"};
  EXPECT_EQ(quarn, want);
  EXPECT_NE(r.out.find("PATH="), std::string::npos);  // the rest is inherited

  // ChildEnv rejects an entry containing NUL, so the spawn never happens.
  o.env = {{"QUARN_T_BAD", std::string("a\0b", 3)}};
  EXPECT_FALSE(process::Run(o).started);
}

TEST(RunTest, GivenEnvironmentIsTheWholeOne) {
  ScopedEnv inherited("QUARN_T_INHERITED", "yes");
  Options o;
  o.argv = {"/usr/bin/env"};
  // B keeps its last value, second; C=c is dropped and the override C=over keeps C's place after
  // B.
  o.environment = {"QUARN_T_A=1", "QUARN_T_B=first", "QUARN_T_B=second", "QUARN_T_C=c"};
  o.env = {{"QUARN_T_C", "over"}};
  Outcome r = process::Run(o);
  ASSERT_TRUE(r.Success()) << r.error;
  EXPECT_EQ(r.out, "QUARN_T_A=1\nQUARN_T_B=second\nQUARN_T_C=over\n");  // nothing inherited

  o.environment = std::vector<std::string>{};
  o.env.clear();
  r = process::Run(o);
  ASSERT_TRUE(r.Success()) << r.error;
  EXPECT_EQ(r.out, "");

  // The length 15 keeps the embedded NUL that a C string would cut off.
  o.environment = {std::string("QUARN_T_BAD=a\0b", 15)};
  EXPECT_FALSE(process::Run(o).started);
}

TEST(RunTest, ConcurrentRunsKeepTheirOwnPipes) {
  constexpr int kThreads = 6;
  std::vector<Outcome> results(kThreads);
  std::vector<std::string> inputs;
  // Each thread gets a distinct length and letter, so output swapped between concurrent Runs would
  // fail the comparison.
  for (int i = 0; i < kThreads; ++i) inputs.push_back(std::string(300000 + i, 'a' + i));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Options o;
      o.argv = {"/bin/cat"};
      o.stdinData = inputs[i];
      results[i] = process::Run(o);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(results[i].Success()) << i;
    EXPECT_TRUE(results[i].out == inputs[i]) << i;
  }
}

TEST(SelfTest, ExecutableAndHost) {
  Result<std::string> exe = SelfExe();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  // The path comes from /proc/self/exe, which is absolute, with any " (deleted)" suffix removed.
  EXPECT_EQ((*exe)[0], '/');
  EXPECT_NE(exe->find("base_process_test"), std::string::npos) << *exe;
  EXPECT_FALSE(Hostname().empty());
}

}  // namespace
}  // namespace quarn::process
