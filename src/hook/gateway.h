// The hook's part of the gateway request conventions (the request itself is
// policy/gateway_request.h): the base URL from the environment, the
// observability headers and the time-out of gating requests.
#ifndef QUARN_HOOK_GATEWAY_H_
#define QUARN_HOOK_GATEWAY_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/http.h"

namespace quarn::hook {

// Built-in base URL used when QUARN_GATEWAY_URL is empty.
extern const char kDefaultGatewayURL[];

// QUARN_GATEWAY_URL when its length is not zero (untrimmed), else the default.
std::string GatewayBaseURL();

// policy::NewGatewayRequest to the base URL above, carrying QUARN_API_KEY as
// the environment holds it: for senders that read both when they send.
http::Request NewGatewayRequestFromEnv(std::string_view method, std::string_view path,
                                       std::chrono::milliseconds timeout,
                                       std::string jsonBody = {});

// X-Quarn-Agent-Id, X-Quarn-Session-Id (only when non-empty) and X-Quarn-Adapter.
void SetObservabilityHeaders(http::Request* req, std::string_view sessionID);

// QUARN_TIMEOUT_MS when a positive base-10 integer, else 15 s.
std::chrono::milliseconds GatingHTTPTimeout();

}  // namespace quarn::hook

#endif  // QUARN_HOOK_GATEWAY_H_
