// Preloaded (LD_PRELOAD) into a hook process by tests that need a writer
// killed at one exact moment: the process sends itself SIGKILL instead of
// renaming a file over the one whose last path element is named by
// QUARN_TEST_KILL_ON_RENAME. Every write that renames (an atomic replace)
// therefore stops after its temporary file is written and before it takes
// effect; nothing after it runs.
#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

namespace {

void KillIfTarget(const char* to) {
  const char* name = getenv("QUARN_TEST_KILL_ON_RENAME");
  if (name == nullptr || *name == '\0' || to == nullptr) return;
  const char* slash = strrchr(to, '/');
  if (strcmp(slash == nullptr ? to : slash + 1, name) == 0) raise(SIGKILL);
}

template <class Fn>
Fn Next(const char* symbol) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  KillIfTarget(to);
  static auto next = Next<int (*)(const char*, const char*)>("rename");
  return next(from, to);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  KillIfTarget(to);
  static auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
  return next(fromDir, from, toDir, to);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to,
                         unsigned int flags) {
  KillIfTarget(to);
  static auto next =
      Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  return next(fromDir, from, toDir, to, flags);
}
