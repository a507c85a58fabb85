// The test command: feeds one clearly dangerous call (Bash "sudo whoami") to
// this program's own pre hook, run as a child exactly as the agent host runs
// it, and passes only when the hook answers with a well-formed deny line.
// Everything is reported on standard error; 0 is PASS, 1 every FAIL.
#ifndef QUARN_SETUP_SELFTEST_H_
#define QUARN_SETUP_SELFTEST_H_

#include <string>
#include <string_view>

#include "base/output.h"
#include "base/result.h"

namespace quarn::setup {

// The hook input written to the child (compact JSON, no final line feed).
inline constexpr std::string_view kSelfTestInput =
    R"({"tool_name":"Bash","tool_input":{"command":"sudo whoami"},"session_id":"setup-test",)"
    R"("permission_mode":"default","tool_use_id":"setup-test-1"})";

// Added to the child's environment: marks the run as unattended and gives it
// an agent identity when none is set.
inline constexpr char kSelfTestTriggerName[] = "OPENCLAW_TRIGGER";
inline constexpr char kSelfTestTriggerValue[] = "quarn-hook-setup-test";

// The command, against the running executable.
int RunTest();

// The same against `exe` (the path of the running executable, or why it could
// not be found), reporting to `errOut`.
int RunTestWith(const Result<std::string>& exe, const output::Sink& errOut);

// permissionDecision of a hook's whole standard output, read as one deny-line
// JSON value (missing members are empty). Errors are the decoder's.
Result<std::string> DecodePermissionDecision(std::string_view stdoutBytes);

}  // namespace quarn::setup

#endif  // QUARN_SETUP_SELFTEST_H_
