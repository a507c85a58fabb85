// Preloaded (LD_PRELOAD) into a hook process by tests that need one file
// operation to fail as a failing or full disk fails it.
//
// QUARN_TEST_FAIL_AT_STEP=N: the Nth open, write, fsync, close or rename of a
// path under QUARN_TEST_FAIL_UNDER (the directory itself included) is the
// step, and it fails with QUARN_TEST_FAIL_ERRNO ("EIO", "ENOSPC" or
// "EACCES"); "N,M,..." fails each step listed. Raising N until no step fails
// fails each of a process's file operations in turn. When a step is taken,
// "<call> <path>\n" is appended to QUARN_TEST_FAIL_LOG. Only some calls are
// counted when asked: QUARN_TEST_FAIL_CALL names one of the five ("create"
// counts the opens that may create a file), QUARN_TEST_FAIL_NAME the last
// element of the path.
//
// How each call fails: an open, fsync or rename does nothing; a close
// releases the descriptor (as the kernel does) and reports the error; a write
// of EIO writes nothing, while one of ENOSPC writes all but the last byte
// (a short write) and the next write to that descriptor fails, as a disk
// that fills up in the middle of a line does.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

template <class Fn>
Fn Next(const char* symbol) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

long FailStep() {
  const char* at = getenv("QUARN_TEST_FAIL_AT_STEP");
  return at == nullptr ? 0 : strtol(at, nullptr, 10);
}

// Whether the `n`th counted call is one of the steps ("15" or "15,17,18").
bool IsFailStep(long n) {
  const char* at = getenv("QUARN_TEST_FAIL_AT_STEP");
  for (char* end = nullptr; at != nullptr && *at != '\0'; at = *end == ',' ? end + 1 : end) {
    const long step = strtol(at, &end, 10);
    if (end == at) return false;
    if (step == n) return true;
  }
  return false;
}

int FailErrno() {
  const char* name = getenv("QUARN_TEST_FAIL_ERRNO");
  if (name != nullptr && strcmp(name, "ENOSPC") == 0) return ENOSPC;
  if (name != nullptr && strcmp(name, "EACCES") == 0) return EACCES;
  return EIO;
}

bool Under(const char* path) {
  const char* dir = getenv("QUARN_TEST_FAIL_UNDER");
  if (dir == nullptr || *dir == '\0' || path == nullptr) return false;
  const size_t n = strlen(dir);
  return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

// The path an open descriptor names; "" when unknown.
void FdPath(int fd, char* out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, size - 1);
  out[n < 0 ? 0 : n] = '\0';
}

// Appended with raw system calls: the log's own writes are not counted.
void Log(const char* call, const char* path) {
  const char* log = getenv("QUARN_TEST_FAIL_LOG");
  if (log == nullptr || *log == '\0') return;
  int fd = static_cast<int>(
      syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd < 0) return;
  char line[4200];
  int n = snprintf(line, sizeof line, "%s %s\n", call, path);
  if (n > 0)
    syscall(SYS_write, fd, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
  syscall(SYS_close, fd);
}

// Whether the call is among those counted.
bool Counted(const char* call, const char* path, bool creates) {
  const char* only = getenv("QUARN_TEST_FAIL_CALL");
  if (only != nullptr && *only != '\0' && strcmp(only, call) != 0 &&
      !(creates && strcmp(only, "create") == 0)) {
    return false;
  }
  const char* name = getenv("QUARN_TEST_FAIL_NAME");
  const char* slash = strrchr(path, '/');
  return name == nullptr || *name == '\0' || strcmp(slash == nullptr ? path : slash + 1, name) == 0;
}

// Whether this call on `path` is the step to fail (it is then logged).
bool Fails(const char* call, const char* path, bool creates = false) {
  static std::atomic<long> taken{0};
  const long at = FailStep();
  if (at <= 0 || !Under(path) || !Counted(call, path, creates)) return false;
  if (!IsFailStep(++taken)) return false;
  Log(call, path);
  return true;
}

bool FdFails(const char* call, int fd) {
  if (FailStep() <= 0) return false;
  char path[4096];
  FdPath(fd, path, sizeof path);
  return Fails(call, path);
}

// The descriptor a short write of ENOSPC left behind: its next write fails.
std::atomic<int> fullFd{-1};

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  if (Fails("open", path, (flags & O_CREAT) != 0)) {
    errno = FailErrno();
    return -1;
  }
  static auto next = Next<int (*)(const char*, int, ...)>("open");
  return next(path, flags, mode);
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  static auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd >= 0 && fullFd.load() == fd) {
    errno = ENOSPC;
    return -1;
  }
  if (FdFails("write", fd)) {
    const int err = FailErrno();
    if (err == ENOSPC && size > 1) {
      fullFd = fd;
      return next(fd, data, size - 1);
    }
    errno = err;
    return -1;
  }
  return next(fd, data, size);
}

extern "C" int fsync(int fd) {
  if (FdFails("fsync", fd)) {
    errno = FailErrno();
    return -1;
  }
  static auto next = Next<int (*)(int)>("fsync");
  return next(fd);
}

extern "C" int close(int fd) {
  static auto next = Next<int (*)(int)>("close");
  int expected = fd;
  fullFd.compare_exchange_strong(expected, -1);
  if (FdFails("close", fd)) {
    next(fd);
    errno = FailErrno();
    return -1;
  }
  return next(fd);
}

extern "C" int rename(const char* from, const char* to) {
  if (Fails("rename", to)) {
    errno = FailErrno();
    return -1;
  }
  static auto next = Next<int (*)(const char*, const char*)>("rename");
  return next(from, to);
}
