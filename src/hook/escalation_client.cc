/*
 * Implements the gateway client: each operation builds one request through
 * policy::NewGatewayRequest with the client's base URL, key and time-out, sends it with
 * http::Send, and then checks the outcome in a fixed order. A build failure comes back bare, a
 * send failure is prefixed with the operation's name, then the HTTP status is checked, then a
 * body-read failure, and last the decoding. Each decoder binds its members one at a time and stops
 * at the first error. The standing-approval answer must be a single JSON value; the other answers
 * are read only up to the end of their first value.
 */
#include "hook/escalation_client.h"

#include <algorithm>
#include <string>

#include "base/env.h"
#include "base/http.h"
#include "base/json.h"
#include "base/text.h"
#include "hook/gateway.h"
#include "policy/gateway_request.h"

namespace quarn::hook {
namespace {

// A request of the client to `path`: its base URL, key and time-out.
http::Request NewRequest(const EscalationClient& c, std::string_view method, std::string_view path,
                         std::string jsonBody = {}) {
  // The body stays empty for the GET and cancel requests; only the creation passes one.
  return policy::NewGatewayRequest(c.baseURL(), c.apiKey(), method, path, c.timeout(),
                                   std::move(jsonBody));
}

// A string or null member into an optional: null and absent give none.
Status BindOptionalString(const json::Value& obj, std::string_view field,
                          std::optional<std::string>* out) {
  // BindString runs first so that a member of the wrong type, such as a number, still fails; `out`
  // is set only when the member is present and is a string, so null or absent leave it empty.
  std::string s;
  Status st = json::BindString(obj, field, &s);
  if (!st.ok()) return st;
  const json::Value* v = obj.IsObject() ? obj.Find(field) : nullptr;
  if (v != nullptr && v->IsString()) *out = std::move(s);
  return Status::OK();
}

// ParseWhole rejects trailing text, so "null null" is an error here. Members that are missing stay
// empty strings, which the caller then reads as "no approval".
Result<StandingApproval> DecodeStandingApproval(std::string_view body) {
  Result<json::Value> doc = json::ParseWhole(body);
  if (!doc.ok()) return doc.error();
  StandingApproval a;
  Status s = json::BindCheckObject(*doc, "hook.StandingApproval");
  if (s.ok()) s = json::BindString(*doc, "standing_approval_id", &a.standingApprovalID);
  if (s.ok()) s = json::BindString(*doc, "expires_at", &a.expiresAt);
  if (s.ok()) s = json::BindString(*doc, "scope_tool", &a.scopeTool);
  if (s.ok()) s = json::BindString(*doc, "scope_pattern", &a.scopePattern);
  if (!s.ok()) return s.error();
  return a;
}

Result<EscalationResponse> DecodeEscalationResponse(std::string_view body) {
  // ParseFirst stops after the first value, so an answer such as `{...} junk` still decodes.
  Result<json::Value> doc = json::ParseFirst(body);
  if (!doc.ok()) return doc.error();
  EscalationResponse r;
  Status s = json::BindCheckObject(*doc, "hook.EscalationResponse");
  if (s.ok()) s = json::BindString(*doc, "escalation_id", &r.escalationID);
  if (s.ok()) s = json::BindString(*doc, "status", &r.status);
  if (s.ok()) s = json::BindString(*doc, "expires_at", &r.expiresAt);
  if (s.ok()) s = json::BindString(*doc, "created_at", &r.createdAt);
  if (s.ok()) s = json::BindString(*doc, "approval_url", &r.approvalURL);
  if (s.ok()) s = json::BindString(*doc, "notify_channel", &r.notifyChannel);
  if (!s.ok()) return s.error();
  return r;
}

Result<EscalationStatus> DecodeEscalationStatus(std::string_view body) {
  Result<json::Value> doc = json::ParseFirst(body);
  if (!doc.ok()) return doc.error();
  EscalationStatus r;
  Status s = json::BindCheckObject(*doc, "hook.EscalationStatus");
  if (s.ok()) s = json::BindString(*doc, "escalation_id", &r.escalationID);
  if (s.ok()) s = json::BindString(*doc, "status", &r.status);
  if (s.ok()) s = BindOptionalString(*doc, "human_decision", &r.humanDecision);
  if (s.ok()) s = BindOptionalString(*doc, "decided_at", &r.decidedAt);
  if (!s.ok()) return s.error();
  return r;
}

}  // namespace

// Worked example: "s 1/2" first becomes "s 1%2F2", then "s+1%2F2". A literal "+" in the input is
// escaped to %2B before the replacement, so every "+" in the output stands for a space.
std::string FormQueryEscape(std::string_view s) {
  // A space is kept through the escaping and only then becomes "+": every
  // space left in the text is one of the value's own.
  std::string out = text::PercentEscape(s, "-._~ ");
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

// notify_address is always written, even when empty; only action_category is ever left out.
std::string EncodeEscalationRequest(const EscalationRequest& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("tool_name").String(r.toolName);
  w.Key("tool_input_hash").String(r.toolInputHash);
  w.Key("tool_input_summary").String(r.toolInputSummary);
  w.Key("session_id").String(r.sessionID);
  w.Key("agent_id").String(r.agentID);
  w.Key("timeout_seconds").Int(r.timeoutSeconds);
  w.Key("max_attempts").Int(r.maxAttempts);
  w.Key("fallback_verdict").String(r.fallbackVerdict);
  w.Key("notify_channel").String(r.notifyChannel);
  w.Key("notify_address").String(r.notifyAddress);
  if (!r.actionCategory.empty()) w.Key("action_category").String(r.actionCategory);
  w.EndObject();
  return w.Take();
}

std::string EscalationRateLimitError::Message() const {
  return "escalation rate limited: HTTP " + std::to_string(statusCode);
}

// The environment is read only here. Changing QUARN_API_KEY or the URL later does not affect a
// client that already exists.
EscalationClient NewEscalationClient() {
  return EscalationClient(GatewayBaseURL(), env::Get("QUARN_API_KEY"), GatingHTTPTimeout());
}

Result<std::optional<StandingApproval>> EscalationClient::CheckStandingApproval(
    std::string_view toolName, std::string_view inputHash, std::string_view sessionID,
    const std::vector<std::string>& actionCategories) const {
  // All four parameters are always sent, even when empty. With no categories the query starts
  // "action_category=&".
  std::string_view category;
  if (!actionCategories.empty()) category = actionCategories.front();
  // Parameters in byte order of their names.
  std::string query = "action_category=" + FormQueryEscape(category) +
                      "&input_hash=" + FormQueryEscape(inputHash) +
                      "&session_id=" + FormQueryEscape(sessionID) +
                      "&tool_name=" + FormQueryEscape(toolName);
  http::Response resp =
      http::Send(NewRequest(*this, "GET", "/v1/standing-approvals/check?" + query));
  if (resp.failure == http::Failure::kBuild) return Error(resp.error);
  if (resp.failure == http::Failure::kSend) {
    return Error("standing approval check: " + resp.error);
  }
  // The status is checked before a body-read failure, so a 404 whose body could not be read is
  // still reported as "HTTP 404".
  if (resp.status != 200) {
    return Error("standing approval check: HTTP " + std::to_string(resp.status));
  }
  if (resp.failure == http::Failure::kReadBody) return Error(resp.error);
  // A literal null body, with or without a trailing newline, means no approval and skips decoding.
  if (resp.body == "null" || resp.body == "null\n") return std::optional<StandingApproval>();

  Result<StandingApproval> a = DecodeStandingApproval(resp.body);
  if (!a.ok()) return a.error();
  // An object with a missing or empty standing_approval_id, such as "{}", counts as no approval
  // rather than an error.
  if (a->standingApprovalID.empty()) return std::optional<StandingApproval>();
  return std::optional<StandingApproval>(std::move(a).value());
}

CreateEscalationResult EscalationClient::CreateEscalation(const EscalationRequest& request) const {
  http::Response resp =
      http::Send(NewRequest(*this, "POST", "/v1/escalations", EncodeEscalationRequest(request)));
  if (resp.failure == http::Failure::kBuild) return Error(resp.error);
  if (resp.failure == http::Failure::kSend) return Error("create escalation: " + resp.error);

  // For a refusal, whatever part of the body could be read is used.
  if (resp.status == 429) return EscalationRateLimitError{429, resp.body};
  // Any other status, 200 included, is an error, and the error message carries the body.
  if (resp.status != 201) {
    return Error("create escalation: HTTP " + std::to_string(resp.status) + ": " + resp.body);
  }
  if (resp.failure == http::Failure::kReadBody) return Error(resp.error);

  Result<EscalationResponse> r = DecodeEscalationResponse(resp.body);
  if (!r.ok()) return r.error();
  if (r->escalationID.empty()) {
    return Error("create escalation: answer carries no escalation_id");
  }
  return std::move(r).value();
}

Result<EscalationStatus> EscalationClient::GetEscalation(std::string_view escalationID) const {
  http::Response resp = http::Send(
      NewRequest(*this, "GET", "/v1/escalations/" + http::EscapePathSegment(escalationID)));
  if (resp.failure == http::Failure::kBuild) return Error(resp.error);
  if (resp.failure == http::Failure::kSend) return Error("get escalation: " + resp.error);
  if (resp.status != 200) return Error("get escalation: HTTP " + std::to_string(resp.status));
  if (resp.failure == http::Failure::kReadBody) return Error(resp.error);
  // Decode errors come back without the "get escalation: " prefix, for example "EOF".
  return DecodeEscalationStatus(resp.body);
}

// The status and body of the answer are never read; only build and send failures are errors.
Status EscalationClient::CancelEscalation(std::string_view escalationID) const {
  http::Response resp = http::Send(NewRequest(
      *this, "POST", "/v1/escalations/" + http::EscapePathSegment(escalationID) + "/cancel"));
  if (resp.failure == http::Failure::kBuild) return Error(resp.error);
  if (resp.failure == http::Failure::kSend) return Error("cancel escalation: " + resp.error);
  return Status::OK();
}

}  // namespace quarn::hook
