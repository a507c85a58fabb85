#include "base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <unordered_set>

#include "base/env.h"
#include "base/file.h"
#include "base/text.h"

namespace quarn::process {
namespace {

using file::ErrnoText;

Error ExecError(const std::string& name, std::string_view cause) {
  return Error("exec: " + text::Quote(name) + ": " + std::string(cause));
}

// 0 when `path` is an existing non-directory with an execute bit, else errno.
int FindExecutable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (st.st_mode & 0111) return 0;
  return EACCES;
}

// The child's environment as Go builds it: the given entries (else the
// inherited ones, a name's later duplicates dropped), then the overrides, then
// every name's last occurrence kept at its own position.
Result<std::vector<std::string>> ChildEnv(const Options& opts) {
  std::vector<std::string> all = opts.environment ? *opts.environment : env::Environ();
  for (const auto& [k, v] : opts.env) all.push_back(k + "=" + v);

  std::vector<std::string> kept;
  std::unordered_set<std::string_view> seen;
  bool nul = false;
  for (size_t n = all.size(); n > 0; --n) {
    const std::string& kv = all[n - 1];
    if (kv.find('\0') != std::string::npos) {
      nul = true;
      continue;
    }
    size_t eq = kv.find('=');
    if (eq == 0) eq = kv.find('=', 1);
    if (eq == std::string::npos) {
      if (!kv.empty()) kept.push_back(kv);
      continue;
    }
    if (!seen.insert(std::string_view(kv).substr(0, eq)).second) continue;
    kept.push_back(kv);
  }
  if (nul) return Error("exec: environment variable contains NUL");
  return std::vector<std::string>(kept.rbegin(), kept.rend());
}

// Keeps `fd` away from 0, 1 and 2 so the child's dup2s cannot collide.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

struct Pipe {
  int rd = -1;
  int wr = -1;
  bool Open() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    rd = AboveStdio(p[0]);
    wr = AboveStdio(p[1]);
    return rd >= 0 && wr >= 0;
  }
  ~Pipe() {
    CloseFd(rd);
    CloseFd(wr);
  }
};

void SetNonBlocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

int WaitChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SIGPIPE blocked in this thread while feeding the child's stdin, so that a
// child that exits without reading gives EPIPE rather than killing us; a
// SIGPIPE raised by those writes is consumed before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }
  const sigset_t& oldMask() const { return oldMask_; }

 private:
  sigset_t oldMask_;
  bool wasPending_ = false;
};

// Waits until the child `pid` can be reaped or `deadline` passes; true when it
// exited in time. The child is not reaped.
bool ExitsBefore(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      struct pollfd p = {pidfd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count() + 1, 0, INT_MAX)));
      if (r < 0 && errno == EINTR) continue;
      close(pidfd);
      return r > 0;
    }
  }
  // Kernels without pidfd: poll the child's state.
  for (;;) {
    siginfo_t info = {};
    int w = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w == 0 && info.si_pid == pid) return true;
    if (w < 0 && errno != EINTR) return true;  // nothing to wait for: let the reaper report it
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    int err = FindExecutable(name);
    if (err == 0) return name;
    if (err == EACCES || err == EISDIR) return ExecError(name, ErrnoText(err));
    return ExecError(name, "stat " + name + ": " + ErrnoText(err));
  }
  const char* path = getenv("PATH");
  std::string_view list = path ? path : "";
  if (!list.empty()) {
    size_t i = 0;
    for (;;) {
      size_t j = list.find(':', i);
      std::string_view dir = list.substr(i, j == std::string_view::npos ? j : j - i);
      if (dir.empty()) dir = ".";
      std::string candidate = file::Join({dir, name});
      if (FindExecutable(candidate) == 0) {
        if (candidate[0] != '/') {
          return ExecError(name, "cannot run executable found relative to current directory");
        }
        return candidate;
      }
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  return ExecError(name, "executable file not found in $PATH");
}

Outcome Run(const Options& opts) {
  Outcome result;
  if (opts.argv.empty()) {
    result.error = "exec: no command";
    return result;
  }
  // A bare name is looked up along PATH, as Go's exec.Command does.
  std::string program = opts.argv[0];
  if (program.find('/') == std::string::npos) {
    Result<std::string> found = LookPath(program);
    if (!found.ok()) {
      result.error = found.error().message();
      return result;
    }
    program = *found;
  }
  Result<std::vector<std::string>> env = ChildEnv(opts);
  if (!env.ok()) {
    result.error = env.error().message();
    return result;
  }

  // Everything the spawn needs is allocated before it.
  std::vector<char*> argv;
  for (const std::string& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Pipe in, out, err;
  int nullFd = -1;
  if (opts.stdinData) {
    if (!in.Open()) {
      result.error = "pipe: " + ErrnoText(errno);
      return result;
    }
  } else {
    nullFd = AboveStdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (nullFd < 0) {
      result.error = "open /dev/null: " + ErrnoText(errno);
      return result;
    }
  }
  if (!out.Open() || !err.Open()) {
    result.error = "pipe: " + ErrnoText(errno);
    CloseFd(nullFd);
    return result;
  }

  SigpipeGuard sigpipe;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, opts.stdinData ? in.rd : nullFd, 0);
  posix_spawn_file_actions_adddup2(&actions, out.wr, 1);
  posix_spawn_file_actions_adddup2(&actions, err.wr, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &sigpipe.oldMask());
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  fflush(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  CloseFd(nullFd);
  CloseFd(in.rd);
  CloseFd(out.wr);
  CloseFd(err.wr);
  if (rc != 0) {
    result.error = "fork/exec " + program + ": " + ErrnoText(rc);
    return result;
  }
  result.started = true;

  const std::string_view input = opts.stdinData ? std::string_view(*opts.stdinData) : "";
  size_t written = 0;
  if (in.wr >= 0) {
    if (input.empty()) {
      CloseFd(in.wr);
    } else {
      SetNonBlocking(in.wr);
    }
  }
  SetNonBlocking(out.rd);
  SetNonBlocking(err.rd);

  const bool limited = opts.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  bool killed = false;
  char buf[64 * 1024];

  // Reads what `fd` has now; closes it at end of file or on error.
  auto drain = [&](int& fd, std::string* sink) {
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        sink->append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      CloseFd(fd);
      return;
    }
  };

  while (!killed && (in.wr >= 0 || out.rd >= 0 || err.rd >= 0)) {
    struct pollfd fds[3];
    int nfds = 0;
    int inI = -1, outI = -1, errI = -1;
    if (in.wr >= 0) {
      inI = nfds;
      fds[nfds++] = {in.wr, POLLOUT, 0};
    }
    if (out.rd >= 0) {
      outI = nfds;
      fds[nfds++] = {out.rd, POLLIN, 0};
    }
    if (err.rd >= 0) {
      errI = nfds;
      fds[nfds++] = {err.rd, POLLIN, 0};
    }
    int waitMs = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid, SIGKILL);
        killed = true;
        result.timedOut = true;
        break;
      }
      waitMs = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
    }
    int r = poll(fds, static_cast<nfds_t>(nfds), waitMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (inI >= 0 && fds[inI].revents) {
      while (written < input.size()) {
        ssize_t n = write(in.wr, input.data() + written,
                          std::min<size_t>(input.size() - written, 1 << 16));
        if (n > 0) {
          written += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        written = input.size();  // EPIPE: the child stopped reading, which is fine
      }
      if (written == input.size()) CloseFd(in.wr);
    }
    if (outI >= 0 && fds[outI].revents) drain(out.rd, &result.out);
    if (errI >= 0 && fds[errI].revents) drain(err.rd, &result.err);
  }

  CloseFd(in.wr);
  // The child may close its output and go on running: the limit still holds.
  if (limited && !killed && !ExitsBefore(pid, deadline)) {
    kill(pid, SIGKILL);
    killed = true;
    result.timedOut = true;
  }
  result.exitCode = WaitChild(pid);
  if (killed) {
    // The child is gone; keep what it wrote but wait for nobody it left behind.
    if (out.rd >= 0) drain(out.rd, &result.out);
    if (err.rd >= 0) drain(err.rd, &result.err);
  }
  return result;
}

Result<std::string> SelfExe() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error("readlink /proc/self/exe: " + ErrnoText(errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  static constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() >= kDeleted.size() &&
      buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    buf.resize(buf.size() - kDeleted.size());
  }
  return buf;
}

std::string Hostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace quarn::process
