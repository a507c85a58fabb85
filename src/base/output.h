// Process output and exit. Standard error lines go out in one write(2) each;
// the verdict and the exit happen exactly once per process through Finish.
#ifndef QUARN_BASE_OUTPUT_H_
#define QUARN_BASE_OUTPUT_H_

#include <string_view>

namespace quarn::output {

// Call first in main: ignores SIGPIPE, remembering whether it was inherited
// as ignored (Go's EPIPE rule on fds 1 and 2), and calls tzset().
void Init();

// One write(2) to standard error (looping on short writes). EPIPE on
// standard output or error ends the process by SIGPIPE unless SIGPIPE was
// inherited as ignored; other failures are dropped.
void Err(std::string_view s);
// One write(2) to standard output.
void Out(std::string_view s);

// The process's single verdict. The first thread to call ClaimVerdict (or
// Finish) owns it; ClaimVerdict returns true only for that first call.
bool ClaimVerdict();

// Ends the process. When the calling thread owns the verdict, or can still
// claim it, writes `stdout_bytes` in one write and calls _exit(code). Any
// other thread never writes and blocks until the owner's exit ends the
// process. Runs no static destructors or atexit handlers.
[[noreturn]] void Finish(int code, std::string_view stdout_bytes = {});

}  // namespace quarn::output

#endif  // QUARN_BASE_OUTPUT_H_
