// Process output and exit. Standard error lines go out in one write(2) each;
// the verdict and the exit happen exactly once per process through Finish.
// Commands write through sinks, which their caller points at these streams.
#ifndef QUARN_BASE_OUTPUT_H_
#define QUARN_BASE_OUTPUT_H_

#include <functional>
#include <string>
#include <string_view>

namespace quarn::output {

// The exit code of a command given wrong arguments, or asked for its usage
// (64, the usage code of sysexits.h).
inline constexpr int kExitUsage = 64;

// Call first in main: opens /dev/null on any of descriptors 0, 1 and 2 that
// the process was started without (so no file of ours is ever opened as one
// of them), ignores SIGPIPE, remembering whether it was inherited as ignored,
// and calls tzset().
void Init();

// One write(2) to standard error (looping on short writes). Every failure is
// dropped, a closed pipe included: diagnostics never stop the verdict.
void Err(std::string_view s);
// One write(2) to standard output. EPIPE ends the process by SIGPIPE unless
// SIGPIPE was inherited as ignored; other failures are dropped.
void Out(std::string_view s);

// Where a command writes its report or its diagnostics. Every call is one
// piece of output (normally one line); the command's caller decides whether
// it goes to standard output (Out), standard error (Err) or a test's buffer.
using Sink = std::function<void(std::string_view)>;

// A sink that appends to `*buffer`.
inline Sink BufferSink(std::string* buffer) {
  return [buffer](std::string_view s) { buffer->append(s); };
}

// The process's single verdict. The first thread to call ClaimVerdict (or
// Finish) owns it; ClaimVerdict returns true only for that first call.
bool ClaimVerdict();
// Whether the calling thread owns the verdict.
bool OwnsVerdict();

// Ends the process. When the calling thread owns the verdict, or can still
// claim it, writes `stdoutBytes` in one write and calls _exit(code). Any
// other thread never writes and blocks until the owner's exit ends the
// process. Runs no static destructors or atexit handlers.
[[noreturn]] void Finish(int code, std::string_view stdoutBytes = {});

}  // namespace quarn::output

#endif  // QUARN_BASE_OUTPUT_H_
