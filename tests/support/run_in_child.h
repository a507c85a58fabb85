// Runs a function in a forked child process and collects its exit code,
// standard output and standard error, for code that may write the verdict
// only once per process.
#ifndef QUARN_TESTS_SUPPORT_RUN_IN_CHILD_H_
#define QUARN_TESTS_SUPPORT_RUN_IN_CHILD_H_

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace quarn::testing {

struct ChildRun {
  int code = -1;  // exit code; -1 when killed by a signal
  std::string out, err;
};

// `fn`'s result is the child's exit code. Output goes to temporary files, so
// the child never blocks on a full pipe; a stub gateway keeps serving in this
// process meanwhile (call its Settle() first).
inline ChildRun RunInChild(const std::function<int()>& fn) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (out == nullptr || err == nullptr) std::abort();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fileno(out), STDOUT_FILENO);
    dup2(fileno(err), STDERR_FILENO);
    int code = fn();
    std::fflush(nullptr);
    _exit(code);
  }
  ChildRun r;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  for (auto [f, s] : {std::pair{out, &r.out}, std::pair{err, &r.err}}) {
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s->append(buf, n);
    std::fclose(f);
  }
  return r;
}

}  // namespace quarn::testing

#endif  // QUARN_TESTS_SUPPORT_RUN_IN_CHILD_H_
