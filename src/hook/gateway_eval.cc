/*
 * Evaluates one tool call against the gateway and turns the outcome into an exit code of 0 or 2.
 * The gate flag is read once and steers every failure branch. The call is rejected first if its
 * body nests too deeply. Next come a request that could not be built, transport failures and 5xx
 * statuses (routed as outages), and other non-200 answers. Undecodable bodies follow, and finally
 * the verdict. GateGatewayOK runs on every sub-500 answer before its status or body is examined.
 */
#include "hook/gateway_eval.h"

#include <string>

#include "base/http.h"
#include "base/json.h"
#include "base/output.h"
#include "hook/escalation.h"
#include "hook/evaluate_response.h"
#include "hook/gate_hooks.h"
#include "hook/gateway.h"
#include "hook/local_eval.h"
#include "policy/gateway_request.h"

namespace quarn::hook {

namespace {

// Printed whenever the call is allowed to proceed because governance could not decide.
constexpr char kUnavailable[] = "QUARN governance unavailable \xE2\x80\x94 tool call proceeding\n";

int FailOpen() {
  output::Err(kUnavailable);
  return 0;
}

// No answer, an unreadable answer, or a server error.
int RouteOutage(const PreInput& req, bool gate, bool enforce,
                const std::optional<CharterCacheEntry>& charter) {
  // The gate takes precedence over the charter's outage fallback. In advisory mode, or with no
  // cached charter, the call proceeds.
  if (gate) return GateOutage(req);
  if (enforce && charter) return ApplyOutageFallback(*charter, req);
  return FailOpen();
}

// The first 8 bytes of the receipt's record id (all of a shorter one).
std::string ShortReceiptID(const EvaluateResponse& r) {
  if (!r.receipt) return "";
  // substr(0, 8) returns all of a shorter id, so "rec-1" stays "rec-1". With no receipt the
  // brackets print empty.
  return r.receipt->recordID.substr(0, 8);
}

}  // namespace

std::string EvaluateRequestBody(const PreInput& req) {
  json::Writer w(/*escapeHTML=*/true);
  w.BeginObject();
  w.Key("session_id").String(req.sessionID);
  w.Key("tool_input").Raw(req.toolInput);
  w.Key("tool_name").String(req.toolName);
  w.EndObject();
  return w.Take();
}

int EvaluateWithGateway(const PreInput& req, const std::string& apiKey,
                        const std::string& gatewayURL, bool enforce,
                        const std::optional<CharterCacheEntry>& charter) {
  // Read once, so a gate that changes state mid-call cannot split one evaluation across two
  // policies.
  const bool gate = GateActive();
  constexpr char kCannotBuild[] =
      "cannot construct governance request \xE2\x80\x94 check QUARN_GATEWAY_URL";

  std::string body = EvaluateRequestBody(req);
  // The gateway reads no deeper than our own strict reader: it would refuse
  // the request, and the call would go on unjudged.
  if (size_t depth = json::NestingDepth(body); depth > static_cast<size_t>(json::kMaxDepth)) {
    const std::string reason = "tool input nested " + std::to_string(depth - 1) +
                               " levels deep, deeper than the gateway reads \xE2\x80\x94 the "
                               "call cannot be evaluated";
    if (gate) return GateLocalDeny(req, reason);
    if (!enforce) {
      output::Err("QUARN \xE2\x9A\xA0 " + req.toolName + " \xE2\x80\x94 " + reason + " (advisory)\n");
      return 0;
    }
    OutputDeny("QUARN: " + reason);
    output::Err("QUARN \xE2\x9C\x97 " + req.toolName + " \xE2\x80\x94 " + reason + "\n");
    return 2;
  }

  http::Request hr = policy::NewGatewayRequest(gatewayURL, apiKey, "POST", "/v1/tool/evaluate",
                                               GatingHTTPTimeout(), std::move(body));
  SetObservabilityHeaders(&hr, req.sessionID);
  http::Response resp = http::Send(hr);
  // A request that cannot be built lets the call proceed without a gate, even in enforce mode; the
  // charter fallback is not consulted.
  if (resp.failure == http::Failure::kBuild) {
    if (gate) return GateLocalDeny(req, kCannotBuild);
    return FailOpen();
  }
  // Only transport failures and statuses of 500 or more count as an outage; any lower status means
  // the gateway answered.
  if (resp.failure != http::Failure::kNone || resp.status >= 500) {
    return RouteOutage(req, gate, enforce, charter);
  }

  if (gate) {
    // Because this runs before the status check, even a 404 resets the gate's outage count. A
    // decision returned by the gate replaces the gateway's answer entirely.
    if (std::optional<int> decided = GateGatewayOK(req)) return *decided;
  }
  // Statuses below 500 other than 200, such as 404, never use the charter fallback. Without a gate
  // they proceed whatever the mode.
  if (resp.status != 200) {
    std::string code = std::to_string(resp.status);
    if (gate) {
      GateDeny("governance error (HTTP " + code + ")");
      return 2;
    }
    output::Err("QUARN governance error (HTTP " + code + ") \xE2\x80\x94 tool call proceeding\n");
    return 0;
  }

  Result<EvaluateResponse> decoded = DecodeEvaluateResponse(resp.body);
  if (!decoded.ok()) {
    if (gate) {
      GateDeny("governance response unparseable");
      return 2;
    }
    return FailOpen();
  }
  const EvaluateResponse& er = *decoded;

  // Both verdicts proceed in either mode and print the first 8 bytes of the receipt id.
  if (er.verdict == "approved" || er.verdict == "advisory") {
    output::Err("QUARN \xE2\x9C\x93 " + req.toolName + " [" + ShortReceiptID(er) + "]\n");
    return 0;
  }
  // Any verdict other than the two above reaches the denial path, including an empty one from a
  // null body. An escalate in advisory mode falls through to the advisory warning.
  if (er.verdict == "escalate" && enforce) {
    HandleEscalation(req, er);
  }

  std::string reason = er.denialReason.value_or("");
  // An absent or empty denial reason both get the default text. The code printed to stderr may be
  // empty.
  if (reason.empty()) reason = "action denied by governance policy";
  std::string code = er.denialCode.value_or("");
  if (enforce) {
    OutputDeny("QUARN: " + reason);
    output::Err("QUARN \xE2\x9C\x97 " + req.toolName + " \xE2\x80\x94 " + code + "\n");
    return 2;
  }
  output::Err("QUARN \xE2\x9A\xA0 " + req.toolName + " \xE2\x80\x94 " + code + " (advisory)\n");
  return 0;
}

}  // namespace quarn::hook
