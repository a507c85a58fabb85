// Process output and exit. Standard error lines go out in one write(2) each;
// the verdict and the exit happen exactly once per process through Finish.
#ifndef QUARN_BASE_OUTPUT_H_
#define QUARN_BASE_OUTPUT_H_

#include <string_view>

namespace quarn::output {

// Call first in main: ignores SIGPIPE, remembering whether it was inherited
// as ignored (Go's EPIPE rule on fds 1 and 2), and calls tzset().
void Init();

// One write(2) to standard error (looping on short writes).
void Err(std::string_view s);
// One write(2) to standard output.
void Out(std::string_view s);

// Claims the process's single exit: the first caller writes `stdout_bytes`
// in one write and calls _exit(code); any later caller (another thread) never
// writes and blocks until the process is gone. Runs no static destructors.
[[noreturn]] void Finish(int code, std::string_view stdout_bytes = {});

}  // namespace quarn::output

#endif  // QUARN_BASE_OUTPUT_H_
