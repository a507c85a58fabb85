#include "base/output.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "base/file.h"

namespace quarn::output {
namespace {

std::atomic<bool> verdictClaimed{false};
thread_local bool ownsVerdict = false;
// Whether SIGPIPE was already ignored when the process started.
std::atomic<bool> sigpipeInheritedIgnored{false};

// Coverage runtimes flush their counters from exit hooks, which _exit skips.
extern "C" void __gcov_dump(void) __attribute__((weak));
extern "C" int __llvm_profile_write_file(void) __attribute__((weak));

void DumpCoverage() {
  if (__gcov_dump) __gcov_dump();
  if (__llvm_profile_write_file) __llvm_profile_write_file();
}

// A write that fails with EPIPE on standard output ends the process by
// SIGPIPE, unless SIGPIPE was ignored when the process started.
void DieOfBrokenPipe() {
  if (sigpipeInheritedIgnored.load()) return;
  signal(SIGPIPE, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(SIGPIPE);
}

void WriteStdout(std::string_view s) {
  if (file::WriteAll(STDOUT_FILENO, s) == EPIPE) DieOfBrokenPipe();
}

}  // namespace

void Init() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself.
    int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) close(null);
  }
  struct sigaction old;
  if (sigaction(SIGPIPE, nullptr, &old) == 0) {
    sigpipeInheritedIgnored.store(old.sa_handler == SIG_IGN);
  }
  signal(SIGPIPE, SIG_IGN);
  tzset();
}

void Err(std::string_view s) { (void)file::WriteAll(STDERR_FILENO, s); }

void Out(std::string_view s) { WriteStdout(s); }

bool ClaimVerdict() {
  if (verdictClaimed.exchange(true)) return false;
  ownsVerdict = true;
  return true;
}

bool OwnsVerdict() { return ownsVerdict; }

void Finish(int code, std::string_view stdoutBytes) {
  if (ownsVerdict || ClaimVerdict()) {
    if (!stdoutBytes.empty()) WriteStdout(stdoutBytes);
    DumpCoverage();
    _exit(code);
  }
  // Another thread owns the verdict; its _exit ends the process.
  for (;;) pause();
}

}  // namespace quarn::output
