#include "hook/gate_hooks.h"

#include <string>
#include <utility>

namespace quarn::hook {

namespace {

GateHooks& Hooks() {
  static GateHooks& h = *new GateHooks;
  return h;
}

}  // namespace

void SetGateHooks(GateHooks hooks) { Hooks() = std::move(hooks); }

bool ConformanceGateActive() {
  const GateHooks& h = Hooks();
  return h.active && h.active();
}

std::string ConformanceGateStateName() {
  const GateHooks& h = Hooks();
  if (!ConformanceGateActive() || !h.stateName) return "";
  return h.stateName();
}

void ConformanceDeny(std::string_view reason) {
  const GateHooks& h = Hooks();
  if (h.deny) {
    h.deny(reason);
    return;
  }
  std::string line = "QUARN: ";
  line += reason;
  line += " (conformance gate active \xE2\x80\x94 failing closed)";
  OutputDeny(line);
}

int ConformanceNoCharter(const PreInput& req, const std::string& apiKey,
                         const std::string& gatewayURL) {
  if (!ConformanceGateActive()) return 0;
  const GateHooks& h = Hooks();
  if (h.noCharter) return h.noCharter(req, apiKey, gatewayURL);
  ConformanceDeny("no applicable policy for this agent");
  return 2;
}

int ConformanceLocalDeny(const PreInput& req, std::string_view reason) {
  const GateHooks& h = Hooks();
  if (ConformanceGateActive() && h.localDeny) return h.localDeny(req, reason);
  ConformanceDeny(reason);
  return 2;
}

int ConformanceOutage(const PreInput& req) {
  if (!ConformanceGateActive()) return 0;
  const GateHooks& h = Hooks();
  if (h.outage) return h.outage(req);
  ConformanceDeny("governance gateway unreachable");
  return 2;
}

void ConformanceGatewayOK() {
  const GateHooks& h = Hooks();
  if (ConformanceGateActive() && h.gatewayOK) h.gatewayOK();
}

}  // namespace quarn::hook
