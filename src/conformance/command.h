// quarn-hook conformance <status|init|advance|reconcile>: shows the gate,
// creates it, moves it along its earned edges and reports its unreported
// receipts. The command loads the gate its own way: it never activates it
// from the environment, never treats an unusable state file as degraded and
// never makes the gate the process's active one.
#ifndef QUARN_CONFORMANCE_COMMAND_H_
#define QUARN_CONFORMANCE_COMMAND_H_

#include <string>
#include <vector>

#include "base/output.h"
#include "conformance/outage.h"
#include "conformance/state.h"

namespace quarn::conformance {

// Exit codes; a usage error exits with output::kExitUsage.
inline constexpr int kExitOK = 0;
inline constexpr int kExitRefused = 1;
inline constexpr int kExitBlocked = 78;

// `args` are the arguments after "conformance".
int RunConformanceCmd(const std::vector<std::string>& args, const output::Sink& out,
                      const output::Sink& errOut);

// The advance subcommand on a loaded gate.
int ConformanceAdvance(ConformanceGate& g, const output::Sink& out, const output::Sink& errOut);

}  // namespace quarn::conformance

#endif  // QUARN_CONFORMANCE_COMMAND_H_
