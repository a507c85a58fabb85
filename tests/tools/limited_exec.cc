// limited_exec [--no-threads] [--address-space-mib=N] PROGRAM ARGS...
// Runs PROGRAM under limits the kernel enforces: no new threads (see
// tests/support/no_threads.h) and at most N MiB of address space, so that
// allocations past it fail as under a memory limit.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "tests/support/no_threads.h"

int main(int argc, char** argv) {
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    if (strcmp(argv[i], "--no-threads") == 0) {
      if (!quarn::testing::RefuseThreads()) {
        perror("limited_exec: seccomp");
        return 125;
      }
    } else if (strncmp(argv[i], "--address-space-mib=", 20) == 0) {
      rlim_t bytes = static_cast<rlim_t>(strtoull(argv[i] + 20, nullptr, 10)) << 20;
      rlimit limit = {bytes, bytes};
      if (setrlimit(RLIMIT_AS, &limit) != 0) {
        perror("limited_exec: setrlimit");
        return 125;
      }
    } else {
      fprintf(stderr, "limited_exec: unknown option %s\n", argv[i]);
      return 125;
    }
  }
  if (i >= argc) {
    fprintf(stderr, "usage: limited_exec [--no-threads] [--address-space-mib=N] PROGRAM ARGS...\n");
    return 125;
  }
  execv(argv[i], argv + i);
  perror("limited_exec: exec");
  return 127;
}
