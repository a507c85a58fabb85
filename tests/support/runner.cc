/*
 * Gives each HookRunner a private temporary tree with home, tmp and bin folders, lets tests write
 * files and tools into it, and runs a program inside it. RunProgram builds the child's environment
 * only from the defaults and the public `env` map, connects three pipes as stdin, stdout and
 * stderr, and then polls. Each pass feeds stdin and drains the output pipes until both reach end
 * of file or the deadline passes. wait4 then collects the exit status and peak memory. The
 * constructor must succeed before any other method, and `env` and `stderrMode` are read afresh on
 * each run.
 */
#include "tests/support/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace quarn::testing {

namespace fs = std::filesystem;

namespace {

// Errors are checked after close() so that a failed final flush is caught. perm_options::replace
// then sets exactly `mode`, whatever the umask took off at creation.
void WriteFile(const std::string& path, const std::string& content, int mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  f.close();
  if (!f) throw std::runtime_error("runner: cannot write " + path);
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// Single-quoted for sh.
std::string ShellQuote(const std::string& s) {
  // Each embedded quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The pipes of one child: [read end, write end].
struct Pipe {
  // Both ends are O_CLOEXEC so they do not leak into the child. The descriptors that dup2 puts at
  // 0, 1 and 2 do not inherit the flag. Closing an end stores -1, so repeated closes and the
  // destructor close each end only once.
  int fd[2] = {-1, -1};
  Pipe() {
    if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("runner: pipe failed");
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fd[0] >= 0) close(fd[0]);
    fd[0] = -1;
  }
  void CloseWrite() {
    if (fd[1] >= 0) close(fd[1]);
    fd[1] = -1;
  }
};

}  // namespace

// getline drops each newline, and a trailing newline adds no empty last line: "a\n\nb\n" gives
// "a", "", "b".
std::vector<std::string> RunResult::ErrLines() const {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

HookRunner::HookRunner() {
  std::string tmpl = (fs::temp_directory_path() / "quarn-runner-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("runner: mkdtemp failed");
  root_ = tmpl;
  home_ = root_ + "/home";
  tmpdir_ = root_ + "/tmp";
  bindir_ = root_ + "/bin";
  for (const std::string& d : {home_, tmpdir_, bindir_}) fs::create_directory(d);
}

HookRunner::~HookRunner() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(root_, ec);
}

void HookRunner::WriteHomeFile(const std::string& rel, const std::string& content, int mode) {
  WriteFile(home_ + "/" + rel, content, mode);
}

std::string HookRunner::ReadHomeFile(const std::string& rel) const {
  std::ifstream f(home_ + "/" + rel, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool HookRunner::HomeFileExists(const std::string& rel) const {
  std::error_code ec;
  // symlink_status makes a dangling symlink count as existing.
  return fs::exists(fs::symlink_status(home_ + "/" + rel, ec));
}

void HookRunner::AddTool(const std::string& name, const std::string& script) {
  WriteFile(bindir_ + "/" + name, script, 0755);
}

void HookRunner::LinkTool(const std::string& name, const std::string& target) {
  std::string to = target;
  if (to.empty()) {
    // The first executable match on the test's own PATH wins. An unset PATH searches nothing, and
    // empty entries are skipped.
    std::istringstream dirs(getenv("PATH") != nullptr ? getenv("PATH") : "");
    for (std::string dir; to.empty() && std::getline(dirs, dir, ':');) {
      if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) to = dir + "/" + name;
    }
    if (to.empty()) throw std::runtime_error("runner: no " + name + " on PATH");
  }
  std::error_code ec;
  // create_symlink fails when the name already exists, so any earlier tool of that name is removed
  // first.
  fs::remove(bindir_ + "/" + name, ec);
  fs::create_symlink(to, bindir_ + "/" + name);
}

void HookRunner::FakeClaude(const std::string& versionLine) {
  AddTool("claude",
          "#!/bin/sh\n"
          "if [ \"$1\" = \"--version\" ]; then\n"
          "  printf '%s\\n' " + ShellQuote(versionLine) + "\n"
          "fi\n"
          "exit 0\n");
}

std::string HookRunner::BinaryPath() { return QUARN_HOOK_BINARY; }

RunResult HookRunner::Run(const std::vector<std::string>& args,
                          const std::optional<std::string>& stdinData,
                          std::chrono::milliseconds timeout) const {
  return RunProgram(BinaryPath(), args, stdinData, timeout);
}

RunResult HookRunner::RunProgram(const std::string& program, const std::vector<std::string>& args,
                                 const std::optional<std::string>& stdinData,
                                 std::chrono::milliseconds timeout) const {
  // A child that exits before reading its input must not kill the test.
  signal(SIGPIPE, SIG_IGN);

  // A map, so entries in `env` replace these defaults and the child's environment comes out sorted
  // by name.
  std::map<std::string, std::string> vars = {
      {"HOME", home_},
      {"TMPDIR", tmpdir_},
      {"PATH", bindir_},
      {"LANG", "C.UTF-8"},
  };
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers point into envStrings, which must stay unchanged until posix_spawn returns.
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argvStrings = {program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  // With kBrokenPipe the reading end is closed before the spawn. A write to stderr then gets EPIPE
  // or, since dispositions are reset below, SIGPIPE.
  if (stderrMode == Stderr::kClosed) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    if (stderrMode == Stderr::kBrokenPipe) err.CloseRead();
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  }
  posix_spawn_file_actions_addchdir_np(&actions, home_.c_str());

  // Signal dispositions and mask as a freshly started process has them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals would otherwise stay ignored across exec, including the SIGPIPE ignored above.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  RunResult result;
  // posix_spawn returns the error number itself. exitCode stays -1.
  if (rc != 0) {
    result.err = "runner: cannot start " + program + ": " + std::strerror(rc);
    return result;
  }
  // The parent must drop the child's ends, or a read would never return end of file and the loop
  // would run until the timeout.
  in.CloseRead();
  out.CloseWrite();
  err.CloseWrite();

  const std::string payload = stdinData.value_or("");
  size_t written = 0;
  // nullopt and an empty payload both close stdin at once. Otherwise the non-blocking write keeps
  // a child that is not reading from stalling the loop while its output pipes fill.
  if (!stdinData) in.CloseWrite();
  if (stdinData && payload.empty()) in.CloseWrite();
  if (in.fd[1] >= 0) fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  // The loop ends when both output pipes reach end of file, not when the child exits. A descendant
  // that keeps them open holds the loop until the deadline.
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int inSlot = -1, outSlot = -1, errSlot = -1;
    if (in.fd[1] >= 0) fds[inSlot = n++] = {in.fd[1], POLLOUT, 0};
    if (out.fd[0] >= 0) fds[outSlot = n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[errSlot = n++] = {err.fd[0], POLLIN, 0};
    // The wait is capped at 100 ms so that the deadline is checked often. EINTR counts as nothing
    // ready.
    int ready = poll(fds, n, static_cast<int>(std::min<long>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (inSlot >= 0 && fds[inSlot].revents != 0) {
      ssize_t w = write(in.fd[1], payload.data() + written, payload.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // Any other write error, EPIPE included since SIGPIPE is ignored here, closes stdin and
      // leaves the rest of the payload unsent.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == payload.size()) {
        in.CloseWrite();
      }
    }
    for (auto [slot, pipe, sink] : {std::tuple{outSlot, &out, &result.out},
                                    std::tuple{errSlot, &err, &result.err}}) {
      if (slot < 0 || fds[slot].revents == 0) continue;
      ssize_t r = read(pipe->fd[0], buf, sizeof buf);
      if (r > 0) {
        sink->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipe->CloseRead();
      }
    }
  }
  // This closes stdin when the loop ended by timeout or a poll error.
  in.CloseWrite();
  int status = 0;
  rusage usage{};
  // wait4 reaps the child and fills ru_maxrss, which Linux reports in kilobytes.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.peakRssKib = usage.ru_maxrss;
  return result;
}

}  // namespace quarn::testing
