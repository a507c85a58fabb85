// The gateway's four approval endpoints: the standing-approval check, the
// creation of an escalation (a request for a human decision), its poll and
// its cancellation. Each operation sends exactly one request and turns every
// non-success into an error value; nothing is printed.
#ifndef QUARN_HOOK_ESCALATION_CLIENT_H_
#define QUARN_HOOK_ESCALATION_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace quarn::hook {

// Body of POST /v1/escalations.
struct EscalationRequest {
  std::string toolName;          // tool_name
  std::string toolInputHash;     // tool_input_hash
  std::string toolInputSummary;  // tool_input_summary
  std::string sessionID;         // session_id
  std::string agentID;           // agent_id
  int64_t timeoutSeconds = 0;    // timeout_seconds
  int64_t maxAttempts = 0;       // max_attempts
  std::string fallbackVerdict;   // fallback_verdict
  std::string notifyChannel;     // notify_channel
  std::string notifyAddress;     // notify_address
  std::string actionCategory;    // action_category, left out when empty
};

// Compact JSON of the request, members in the order above.
std::string EncodeEscalationRequest(const EscalationRequest& r);

// Answer to a successful creation.
struct EscalationResponse {
  std::string escalationID;   // escalation_id
  std::string status;         // status
  std::string expiresAt;      // expires_at
  std::string createdAt;      // created_at
  std::string approvalURL;    // approval_url
  std::string notifyChannel;  // notify_channel
};

// Answer to a poll.
struct EscalationStatus {
  std::string escalationID;                  // escalation_id
  std::string status;                        // status
  std::optional<std::string> humanDecision;  // human_decision (string or null)
  std::optional<std::string> decidedAt;      // decided_at (string or null)
};

// Answer to the standing-approval check.
struct StandingApproval {
  std::string standingApprovalID;  // standing_approval_id
  std::string expiresAt;           // expires_at
  std::string scopeTool;           // scope_tool
  std::string scopePattern;        // scope_pattern
};

// A creation the gateway refused with 429.
struct EscalationRateLimitError {
  int statusCode = 429;
  std::string body;  // raw answer body, possibly empty
  // "escalation rate limited: HTTP 429".
  std::string Message() const;
};

// The outcome of CreateEscalation: the escalation, a refusal for rate, or any
// other error.
using CreateEscalationResult = std::variant<EscalationResponse, EscalationRateLimitError, Error>;

class EscalationClient {
 public:
  EscalationClient(std::string baseURL, std::string apiKey, std::chrono::milliseconds timeout)
      : baseURL_(std::move(baseURL)), apiKey_(std::move(apiKey)), timeout_(timeout) {}

  // None when the gateway holds no standing approval for the call. Only the
  // first of `actionCategories` is sent; without one the category is empty.
  Result<std::optional<StandingApproval>> CheckStandingApproval(
      std::string_view toolName, std::string_view inputHash, std::string_view sessionID,
      const std::vector<std::string>& actionCategories = {}) const;

  // An answer without an escalation id is an error: there would be nothing
  // to poll.
  CreateEscalationResult CreateEscalation(const EscalationRequest& request) const;

  Result<EscalationStatus> GetEscalation(std::string_view escalationID) const;

  // Any answer, whatever its status, is success.
  Status CancelEscalation(std::string_view escalationID) const;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& apiKey() const { return apiKey_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::string baseURL_;
  std::string apiKey_;
  std::chrono::milliseconds timeout_;
};

// QUARN_GATEWAY_URL when not empty (untrimmed), else the default base URL;
// QUARN_API_KEY verbatim; the gating time-out. All read now.
EscalationClient NewEscalationClient();

// Form encoding of a query value or name: unreserved bytes stay, a space
// becomes "+", every other byte "%XX" (upper-case hex).
std::string FormQueryEscape(std::string_view s);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_ESCALATION_CLIENT_H_
