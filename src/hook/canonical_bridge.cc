#include "hook/canonical_bridge.h"

namespace quarn::hook {

// The one-time construction of the session store, the gateway writer and the
// adapter, the origin write, the event translation and the decision record go here.
void initCanonical(const std::string& apiKey, const std::string& gatewayURL) {}

canonicalEvent canonicalPreHook(const preInput& req) { return nullptr; }

std::optional<InternalDecision> canonicalPostDecision(
    const canonicalEvent& event, const std::string& rootVerdict,
    const std::optional<std::string>& leafVerdict, const std::string& effectiveVerdict,
    const std::string& source, const std::vector<std::string>& matchedRuleIDs) {
  return std::nullopt;
}

}  // namespace quarn::hook
