// Posts a session's origin event to the governance gateway, synchronously and
// once; a failure is only reported as a diagnostic line on standard error.
#ifndef QUARN_POLICY_GATEWAY_WRITER_H_
#define QUARN_POLICY_GATEWAY_WRITER_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"
#include "policy/canonical_events.h"

namespace quarn::policy {

inline constexpr std::chrono::milliseconds kGatewayWriteTimeout{3000};

class GatewayWriter {
 public:
  GatewayWriter(std::string gatewayURL, std::string apiKey,
                std::chrono::milliseconds timeout = kGatewayWriteTimeout)
      : gatewayURL_(std::move(gatewayURL)), apiKey_(std::move(apiKey)), timeout_(timeout) {}

  // POST /v1/sessions/state with the event; on failure writes
  // "[QUARN] session state write-through failed: <error>\n" to standard error.
  // No retry, no result.
  void WriteSessionState(const OriginCaptured& event) const;

  // One POST of `body` to the base URL followed by `path`: an error when the
  // request cannot be built or sent, or when the status is not 2xx.
  Status Send(std::string_view path, std::string_view body) const;

  const std::string& apiKey() const { return apiKey_; }

 private:
  std::string gatewayURL_;
  std::string apiKey_;
  std::chrono::milliseconds timeout_;
};

}  // namespace quarn::policy

#endif  // QUARN_POLICY_GATEWAY_WRITER_H_
