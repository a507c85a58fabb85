#include "hook/gateway.h"

#include <cstdint>
#include <string>

#include "base/env.h"
#include "base/text.h"
#include "hook/identity.h"
#include "policy/adapter_version.h"
#include "policy/gateway_request.h"

namespace quarn::hook {

const char kDefaultGatewayURL[] = "https://gateway.quarn.dev";

namespace {

constexpr std::chrono::milliseconds kDefaultGatingTimeout{15000};
// About a hundred years: longer than any run, and small enough that a deadline
// of now + time-out still fits a 64-bit nanosecond clock.
constexpr int64_t kMaxGatingTimeoutMs = int64_t{100} * 365 * 24 * 3600 * 1000;

}  // namespace

std::string GatewayBaseURL() {
  std::string url = env::Get("QUARN_GATEWAY_URL");
  if (url.empty()) return kDefaultGatewayURL;
  return url;
}

http::Request NewGatewayRequestFromEnv(std::string_view method, std::string_view path,
                                       std::chrono::milliseconds timeout, std::string jsonBody) {
  return policy::NewGatewayRequest(GatewayBaseURL(), env::Get("QUARN_API_KEY"), method, path,
                                   timeout, std::move(jsonBody));
}

void SetObservabilityHeaders(http::Request* req, std::string_view sessionID) {
  req->SetHeader("X-Quarn-Agent-Id", AgentID());
  if (!sessionID.empty()) req->SetHeader("X-Quarn-Session-Id", sessionID);
  std::string adapter(policy::kAdapterName);
  adapter += '/';
  adapter += policy::AdapterVersion();
  req->SetHeader("X-Quarn-Adapter", adapter);
}

// Any positive count of milliseconds is taken as given, up to about a hundred
// years; a larger count (which no clock could turn into a deadline) is cut to
// that, so it still means "effectively no limit". A value beyond the signed
// 64-bit range is not a number and gives 15 s like any other unusable value.
std::chrono::milliseconds GatingHTTPTimeout() {
  std::string raw = env::Get("QUARN_TIMEOUT_MS");
  int64_t ms = 0;
  if (!text::ParseInt64(text::TrimSpace(raw), &ms).ok() || ms <= 0) return kDefaultGatingTimeout;
  if (ms > kMaxGatingTimeoutMs) ms = kMaxGatingTimeoutMs;
  return std::chrono::milliseconds(ms);
}

}  // namespace quarn::hook
