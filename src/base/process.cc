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
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/env.h"
#include "base/file.h"
#include "base/text.h"

namespace quarn::process {
namespace {

using file::ErrnoText;
using Deadline = std::chrono::steady_clock::time_point;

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

// The child's environment: the given entries (else the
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
bool ExitsBefore(pid_t pid, Deadline deadline) {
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

// The program to start: argv[0], found along PATH when it names no directory
// (the child still gets argv[0] as given).
Result<std::string> ResolveProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("exec: no command");
  if (argv[0].find('/') != std::string::npos) return argv[0];
  return LookPath(argv[0]);
}

// The child's standard streams: our ends of its pipes, and its own ends until
// it has them. Its stdin is always a pipe: one with nothing to feed is closed
// at once, so the child reads end of file whatever /dev/null is on this host.
struct Streams {
  Pipe in, out, err;

  Streams() = default;
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  void CloseChildEnds() {
    CloseFd(in.rd);
    CloseFd(out.wr);
    CloseFd(err.wr);
  }
};

Status OpenStreams(Streams* s) {
  if (!s->in.Open() || !s->out.Open() || !s->err.Open()) return Error("pipe: " + ErrnoText(errno));
  return Status::OK();
}

// The NULL-terminated array of C strings exec takes, viewing `strings`.
std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts `program` with the child ends of `s` as its 0, 1 and 2, SIGPIPE at
// the default action and `mask` as its signal mask; the child ends are closed
// here either way. Its pid, or the error "fork/exec <program>: <errno text>".
Result<pid_t> Spawn(const std::string& program, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env, const sigset_t& mask, Streams* s) {
  std::vector<char*> args = CStrings(argv);
  std::vector<char*> envp = CStrings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, s->in.rd, 0);
  posix_spawn_file_actions_adddup2(&actions, s->out.wr, 1);
  posix_spawn_file_actions_adddup2(&actions, s->err.wr, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  fflush(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  s->CloseChildEnds();
  if (rc != 0) return Error("fork/exec " + program + ": " + ErrnoText(rc), rc);
  return pid;
}

// Reads what `fd` has now into *sink; closes it at end of file or on an error.
void Drain(int& fd, std::string* sink) {
  char buf[64 * 1024];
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
}

// Writes as much of *rest as `fd` takes now; closes it once all is written,
// or once the child stopped reading (EPIPE), which is fine.
void Feed(int& fd, std::string_view* rest) {
  while (!rest->empty()) {
    ssize_t n = write(fd, rest->data(), std::min<size_t>(rest->size(), 1 << 16));
    if (n > 0) {
      rest->remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    *rest = {};
  }
  if (rest->empty()) CloseFd(fd);
}

// Feeds `input` to the child and collects what it writes until it has closed
// its stdin and both outputs, without blocking on any of them. The child is
// killed when `deadline` passes first (result->timedOut) or poll fails; true
// when it was killed.
bool Pump(pid_t pid, std::string_view input, std::optional<Deadline> deadline, Streams* s,
          Outcome* result) {
  if (s->in.wr >= 0) {
    if (input.empty()) {
      CloseFd(s->in.wr);
    } else {
      SetNonBlocking(s->in.wr);
    }
  }
  SetNonBlocking(s->out.rd);
  SetNonBlocking(s->err.rd);
  while (s->in.wr >= 0 || s->out.rd >= 0 || s->err.rd >= 0) {
    struct pollfd fds[3];
    int nfds = 0;
    int inI = -1, outI = -1, errI = -1;
    if (s->in.wr >= 0) {
      inI = nfds;
      fds[nfds++] = {s->in.wr, POLLOUT, 0};
    }
    if (s->out.rd >= 0) {
      outI = nfds;
      fds[nfds++] = {s->out.rd, POLLIN, 0};
    }
    if (s->err.rd >= 0) {
      errI = nfds;
      fds[nfds++] = {s->err.rd, POLLIN, 0};
    }
    int waitMs = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid, SIGKILL);
        result->timedOut = true;
        return true;
      }
      waitMs = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
    }
    int r = poll(fds, static_cast<nfds_t>(nfds), waitMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      kill(pid, SIGKILL);
      return true;
    }
    if (inI >= 0 && fds[inI].revents) Feed(s->in.wr, &input);
    if (outI >= 0 && fds[outI].revents) Drain(s->out.rd, &result->out);
    if (errI >= 0 && fds[errI].revents) Drain(s->err.rd, &result->err);
  }
  return false;
}

// Waits for the child and takes its exit code. The child may close its
// output and go on running: with a deadline it is killed once that passes.
// After a kill what it wrote is kept, but nothing waits for a process it
// left holding the pipes.
void Reap(pid_t pid, bool killed, std::optional<Deadline> deadline, Streams* s, Outcome* result) {
  CloseFd(s->in.wr);
  if (deadline && !killed && !ExitsBefore(pid, *deadline)) {
    kill(pid, SIGKILL);
    killed = true;
    result->timedOut = true;
  }
  result->exitCode = WaitChild(pid);
  if (killed) {
    if (s->out.rd >= 0) Drain(s->out.rd, &result->out);
    if (s->err.rd >= 0) Drain(s->err.rd, &result->err);
  }
}

}  // namespace

Status CheckExecutable(const std::string& path) {
  const int err = FindExecutable(path);
  if (err == 0) return Status::OK();
  if (err == EACCES || err == EISDIR) return Error(ErrnoText(err), err);
  return Error("stat " + path + ": " + ErrnoText(err), err);
}

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (Status s = CheckExecutable(name); !s.ok()) return ExecError(name, s.message());
    return name;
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
  auto fail = [&](const Error& e) {
    result.error = e.message();
    return result;
  };
  Result<std::string> program = ResolveProgram(opts.argv);
  if (!program.ok()) return fail(program.error());
  Result<std::vector<std::string>> env = ChildEnv(opts);
  if (!env.ok()) return fail(env.error());
  Streams streams;
  if (Status s = OpenStreams(&streams); !s.ok()) return fail(s.error());

  SigpipeGuard sigpipe;
  Result<pid_t> pid = Spawn(*program, opts.argv, *env, sigpipe.oldMask(), &streams);
  if (!pid.ok()) return fail(pid.error());
  result.started = true;

  std::optional<Deadline> deadline;
  if (opts.timeout.count() > 0) deadline = std::chrono::steady_clock::now() + opts.timeout;
  const std::string_view input = opts.stdinData ? std::string_view(*opts.stdinData) : "";
  const bool killed = Pump(*pid, input, deadline, &streams, &result);
  Reap(*pid, killed, deadline, &streams, &result);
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
