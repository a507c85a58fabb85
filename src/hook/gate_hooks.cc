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

void setGateHooks(GateHooks hooks) { Hooks() = std::move(hooks); }

bool conformanceGateActive() {
  const GateHooks& h = Hooks();
  return h.active && h.active();
}

std::string conformanceGateStateName() {
  const GateHooks& h = Hooks();
  if (!conformanceGateActive() || !h.stateName) return "";
  return h.stateName();
}

void conformanceDeny(std::string_view reason) {
  const GateHooks& h = Hooks();
  if (h.deny) {
    h.deny(reason);
    return;
  }
  std::string line = "QUARN: ";
  line += reason;
  line += " (conformance gate active \xE2\x80\x94 failing closed)";
  outputDeny(line);
}

int conformanceNoCharter(const PreInput& req, const std::string& apiKey,
                         const std::string& gatewayURL) {
  if (!conformanceGateActive()) return 0;
  const GateHooks& h = Hooks();
  if (h.noCharter) return h.noCharter(req, apiKey, gatewayURL);
  conformanceDeny("no applicable policy for this agent");
  return 2;
}

int conformanceLocalDeny(const PreInput& req, std::string_view reason) {
  const GateHooks& h = Hooks();
  if (conformanceGateActive() && h.localDeny) return h.localDeny(req, reason);
  conformanceDeny(reason);
  return 2;
}

int conformanceOutage(const PreInput& req) {
  if (!conformanceGateActive()) return 0;
  const GateHooks& h = Hooks();
  if (h.outage) return h.outage(req);
  conformanceDeny("governance gateway unreachable");
  return 2;
}

void conformanceGatewayOK() {
  const GateHooks& h = Hooks();
  if (conformanceGateActive() && h.gatewayOK) h.gatewayOK();
}

}  // namespace quarn::hook
