/*
 * Holds the process-wide gate callbacks and gives each one a fallback. With no active gate, the
 * entry points return 0 or nullopt, except GateLocalDeny and GateDeny, which still write the deny
 * line. Callbacks other than active and deny run only while active() returns true; an empty
 * callback falls back to GateDeny and exit code 2.
 */
#include "hook/gate_hooks.h"

#include <string>
#include <utility>

namespace quarn::hook {

namespace {

GateHooks& Hooks() {
  // The registry is heap-allocated and never destroyed, so it stays usable during static
  // destruction at process exit. The function-local static is initialised once.
  static GateHooks& h = *new GateHooks;
  return h;
}

}  // namespace

void SetGateHooks(GateHooks hooks) { Hooks() = std::move(hooks); }

bool GateActive() {
  const GateHooks& h = Hooks();
  // Both an unset active callback and one returning false count as inactive.
  return h.active && h.active();
}

std::string GateStateName() {
  const GateHooks& h = Hooks();
  if (!GateActive() || !h.stateName) return "";
  return h.stateName();
}

void GateDeny(std::string_view reason) {
  const GateHooks& h = Hooks();
  // A registered deny writer is used even while the gate is inactive; only an unset one falls back
  // to the default line.
  if (h.deny) {
    h.deny(reason);
    return;
  }
  std::string line = "QUARN: ";
  line += reason;
  line += " (conformance gate active \xE2\x80\x94 failing closed)";
  OutputDeny(line);
}

int GateNoCharter(const PreInput& req, const std::string& apiKey, const std::string& gatewayURL) {
  if (!GateActive()) return 0;
  const GateHooks& h = Hooks();
  if (h.noCharter) return h.noCharter(req, apiKey, gatewayURL);
  GateDeny("no applicable policy for this agent");
  return 2;
}

int GateLocalDeny(const PreInput& req, std::string_view reason) {
  const GateHooks& h = Hooks();
  // Unlike GateNoCharter and GateOutage, this entry point denies with exit code 2 even without an
  // active gate.
  if (GateActive() && h.localDeny) return h.localDeny(req, reason);
  GateDeny(reason);
  return 2;
}

int GateOutage(const PreInput& req) {
  if (!GateActive()) return 0;
  const GateHooks& h = Hooks();
  if (h.outage) return h.outage(req);
  GateDeny("governance gateway unreachable");
  return 2;
}

std::optional<int> GateGatewayOK(const PreInput& req) {
  const GateHooks& h = Hooks();
  if (!GateActive() || !h.gatewayOK) return std::nullopt;
  return h.gatewayOK(req);
}

}  // namespace quarn::hook
