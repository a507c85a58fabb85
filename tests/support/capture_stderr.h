// Everything a function writes to standard error (file descriptor 2), for
// tests whose code writes there directly.
#ifndef QUARN_TESTS_SUPPORT_CAPTURE_STDERR_H_
#define QUARN_TESTS_SUPPORT_CAPTURE_STDERR_H_

#include <unistd.h>

#include <cstdio>
#include <string>

namespace quarn::testing {

template <class F>
std::string CaptureStderr(F fn) {
  std::FILE* tmp = std::tmpfile();
  int saved = dup(2);
  dup2(fileno(tmp), 2);
  fn();
  dup2(saved, 2);
  close(saved);
  std::string out;
  std::rewind(tmp);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

}  // namespace quarn::testing

#endif  // QUARN_TESTS_SUPPORT_CAPTURE_STDERR_H_
