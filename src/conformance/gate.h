// The conformance gate's PreToolUse entry: it takes the call before anything
// else, makes itself the process's active gate, and decides by state. In
// bootstrap only allowlisted bootstrap and break-glass commands run; in
// degraded and break_glass only the degraded handling decides; registered and
// enforcing hand the call to learning mode or the governed decision ladder,
// which call back into the operations below and fail closed. Every decision
// the gate makes itself leaves a receipt in the journal.
#ifndef QUARN_CONFORMANCE_GATE_H_
#define QUARN_CONFORMANCE_GATE_H_

#include <optional>
#include <string>
#include <string_view>

#include "conformance/state.h"
#include "hook/verdict.h"

namespace quarn::conformance {

// Makes `g` the active gate, reads standard input and dispatches it.
int RunConformancePre(ConformanceGate& g);
// The dispatch by state on raw hook input.
int RunConformancePreWith(ConformanceGate& g, std::string_view input);

// Bootstrap: only the allowlist's bootstrap and break-glass commands.
int BootstrapGate(ConformanceGate& g, const hook::PreInput& req);
// Degraded, break_glass, and outages in registered or enforcing.
int DegradedGate(ConformanceGate& g, const hook::PreInput& req);

// ActiveConformanceGate is set.
bool ConformanceGateActive();
// Writes "QUARN: " + reason + " (conformance gate active — failing closed)";
// the caller returns 2.
void ConformanceDeny(std::string_view reason);
// Resets the outage record when a gate is active. When the gate cannot (its
// lock or the record), it fails closed and its degraded handling decides the
// call: that decision's exit code; nullopt otherwise.
std::optional<int> ConformanceGatewayOK(const hook::PreInput& req);
// No charter at hand under local evaluation: 0 without an active gate; else 2
// after a deny line (local fault, outage or provisioning error) or the
// degraded handling's code.
int ConformanceNoCharter(const hook::PreInput& req, const std::string& apiKey,
                         const std::string& gatewayURL);
// A local fault on the governed path: always 2 after the deny line.
int ConformanceLocalDeny(const hook::PreInput& req, std::string_view reason);

// Makes `g` the active gate and registers the gate's operations with the
// governed path and learning mode.
void ActivateConformanceGate(ConformanceGate& g);

// The pre command's posture hooks: the first call loads the gate
// (LoadConformanceGate) and keeps it for the process.
bool ConformanceGateConfigured();
// Runs the loaded gate; denies when none was loaded.
int RunConfiguredConformancePre();

}  // namespace quarn::conformance

#endif  // QUARN_CONFORMANCE_GATE_H_
