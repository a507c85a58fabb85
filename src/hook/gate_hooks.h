// The conformance gate as the governed path sees it. The gate lives in a
// higher layer; it registers these operations when it takes a call, and until
// then the gate is inactive: every operation below is then a no-op (or 0).
#ifndef QUARN_HOOK_GATE_HOOKS_H_
#define QUARN_HOOK_GATE_HOOKS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hook/verdict.h"

namespace quarn::hook {

// What the gate provides. `active` decides whether the gate flag is set; the
// other members are consulted only while it is. A member left empty while the
// gate is active fails closed through `deny`.
struct GateHooks {
  // True while the process-wide active gate is set.
  std::function<bool()> active;
  // The gate's current state name ("registered", "enforcing", ...).
  std::function<std::string()> stateName;
  // Writes the gate's deny line for `reason`; the caller returns 2.
  std::function<void(std::string_view reason)> deny;
  // No charter under local evaluation: the exit code (deny line written on 2).
  std::function<int(const PreInput& req, const std::string& apiKey, const std::string& gatewayURL)>
      noCharter;
  // A local fault on the governed path: always 2 after the deny line.
  std::function<int(const PreInput& req, std::string_view reason)> localDeny;
  // The gateway could not be reached: the exit code (deny line written on 2).
  std::function<int(const PreInput& req)> outage;
  // The gateway answered (status below 500): resets the gate's outage count.
  // A value when the gate could not and decided the call itself (failing
  // closed): its exit code, the deny line written on 2.
  std::function<std::optional<int>(const PreInput& req)> gatewayOK;
};

// Registers the gate's operations for the rest of the process (replacing any
// earlier registration). Call from the main thread before the decision runs.
void SetGateHooks(GateHooks hooks);

// The gate flag: a gate is registered and active.
bool GateActive();
// The active gate's state name; "" without an active gate.
std::string GateStateName();

// Writes "QUARN: " + reason + " (conformance gate active — failing closed)" as
// the deny line (the gate's own writer when registered).
void GateDeny(std::string_view reason);
// 0 without an active gate.
int GateNoCharter(const PreInput& req, const std::string& apiKey, const std::string& gatewayURL);
// 2 after the deny line.
int GateLocalDeny(const PreInput& req, std::string_view reason);
// The gate's answer to an outage; 0 without an active gate.
int GateOutage(const PreInput& req);
// Resets the gate's outage count; nullopt without an active gate, else the
// gate's own decision when it could not (the caller returns it).
std::optional<int> GateGatewayOK(const PreInput& req);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_GATE_HOOKS_H_
