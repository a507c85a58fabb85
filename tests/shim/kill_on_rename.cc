// Preloaded (LD_PRELOAD) into a hook process by tests that need a writer
// killed at one exact moment; the process sends itself SIGKILL instead of
// taking the step, and nothing after it runs.
//
// QUARN_TEST_KILL_ON_RENAME names the last path element of a file: a rename
// over it is the step. Every write that renames (an atomic replace) therefore
// stops after its temporary file is written and before it takes effect.
//
// QUARN_TEST_KILL_AT_STEP=N: the Nth step of the process that changes a file
// is the step, counting each write to a regular file, rename, flush (fsync,
// fdatasync) and unlink. Raising N until the process is no longer killed kills
// a writer at each of its steps in turn.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

void KillIfTarget(const char* to) {
  const char* name = getenv("QUARN_TEST_KILL_ON_RENAME");
  if (name == nullptr || *name == '\0' || to == nullptr) return;
  const char* slash = strrchr(to, '/');
  if (strcmp(slash == nullptr ? to : slash + 1, name) == 0) raise(SIGKILL);
}

// The step to be killed at; 0 when steps are not counted.
long KillStep() {
  const char* at = getenv("QUARN_TEST_KILL_AT_STEP");
  return at == nullptr ? 0 : strtol(at, nullptr, 10);
}

void Step() {
  static std::atomic<long> taken{0};
  const long at = KillStep();
  if (at > 0 && ++taken == at) raise(SIGKILL);
}

template <class Fn>
Fn Next(const char* symbol) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  KillIfTarget(to);
  Step();
  static auto next = Next<int (*)(const char*, const char*)>("rename");
  return next(from, to);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  KillIfTarget(to);
  Step();
  static auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
  return next(fromDir, from, toDir, to);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to,
                         unsigned int flags) {
  KillIfTarget(to);
  Step();
  static auto next =
      Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return next(fromDir, from, toDir, to, flags);
}

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  struct stat st;
  if (KillStep() > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) Step();
  static auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  return next(fd, data, size);
}

extern "C" int fsync(int fd) {
  Step();
  static auto next = Next<int (*)(int)>("fsync");
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  Step();
  static auto next = Next<int (*)(int)>("fdatasync");
  return next(fd);
}

extern "C" int unlink(const char* path) {
  Step();
  static auto next = Next<int (*)(const char*)>("unlink");
  return next(path);
}

extern "C" int unlinkat(int dir, const char* path, int flags) {
  Step();
  static auto next = Next<int (*)(int, const char*, int)>("unlinkat");
  return next(dir, path, flags);
}
