// Preloaded (LD_PRELOAD) into a hook process by tests and benchmarks that
// need a disk whose flushes are slow: every fsync and fdatasync first sleeps
// QUARN_TEST_FLUSH_DELAY_MS milliseconds; with QUARN_TEST_FLUSH_SKIP=1 it
// returns at once without flushing (the cost of a call without its flushes).
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <time.h>

namespace {

// Sleeps as asked; true when the flush is to be skipped.
bool DelayOrSkip() {
  const char* skip = getenv("QUARN_TEST_FLUSH_SKIP");
  if (skip != nullptr && skip[0] == '1') return true;
  const char* ms = getenv("QUARN_TEST_FLUSH_DELAY_MS");
  const long n = ms == nullptr ? 0 : strtol(ms, nullptr, 10);
  if (n > 0) {
    struct timespec ts = {n / 1000, (n % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  return false;
}

template <class Fn>
Fn Next(const char* symbol) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

extern "C" int fsync(int fd) {
  if (DelayOrSkip()) return 0;
  static auto next = Next<int (*)(int)>("fsync");
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  if (DelayOrSkip()) return 0;
  static auto next = Next<int (*)(int)>("fdatasync");
  return next(fd);
}
