/*
 * Builds and posts receipts for calls denied by a local charter rule. BuildLocalDenyDecision fills
 * a LocalDecision map from member name to ready JSON text, and RecordOnlyRequestBody nests that
 * map as raw text under local_decision in the request body. PostRecordOnlyLocalDecision posts the
 * body to /v1/tool/evaluate and binds the reply. ReportLocalDeny chains these steps and only
 * writes the outcome to standard error. Because LocalDecision is a std::map, both the body and the
 * nested decision list their members in byte order of their names.
 */
#include "hook/deny_receipt.h"

#include <chrono>

#include "base/build_info.h"
#include "base/http.h"
#include "base/json.h"
#include "base/output.h"
#include "hook/gateway.h"
#include "policy/gateway_request.h"

namespace quarn::hook {

namespace {

// The bound for the receipt POST.
constexpr std::chrono::seconds kRecordOnlyTimeout{3};

// Values are written raw, so every map value must already be valid JSON text; callers produce it
// with Quote, to_string or Compact.
void WriteObject(json::Writer& w, const LocalDecision& members) {
  w.BeginObject();
  for (const auto& [name, value] : members) w.Key(name).Raw(value);
  w.EndObject();
}

std::string Encode(const LocalDecision& members) {
  json::Writer w(/*escapeHTML=*/true);
  WriteObject(w, members);
  return w.Take();
}

// All five results are computed while the list is built; the loop then returns the first failure,
// in the order listed.
Status BindReceiptResponse(const json::Value& v, LocalDecisionReceiptResponse* r) {
  for (Status s :
       {json::BindCheckObject(v, "main.localDecisionReceiptResponse"),
        json::BindString(v, "verdict", &r->verdict), json::BindString(v, "action_id", &r->actionID),
        json::BindString(v, "record_id", &r->recordID), json::BindRaw(v, "receipt", &r->receipt)}) {
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace

// verdict, decision_source, lane and hook_version are always present. rule_id is added whenever
// there is a rule, even an empty one, while denial_reason is added only for a non-empty reason.
LocalDecision BuildLocalDenyDecision(const policy::CharterRule* rule,
                                     const CharterCacheEntry* charter) {
  LocalDecision d;
  d["verdict"] = json::Quote("deny");
  d["decision_source"] = json::Quote("local_rule");
  d["lane"] = json::Quote("pre_execution");
  d["hook_version"] = json::Quote(kBuildVersion);
  if (rule != nullptr) {
    d["rule_id"] = json::Quote(rule->ruleID);
    if (!rule->reason.empty()) d["denial_reason"] = json::Quote(rule->reason);
  }
  if (charter != nullptr) {
    // Unquoted, so it is a JSON number: 12 is written as 12.
    d["charter_version"] = std::to_string(charter->charterVersion);
    d["charter_id"] = json::Quote(charter->charterID);
  }
  return d;
}

std::string RecordOnlyRequestBody(const PreInput& req, const LocalDecision& decision) {
  LocalDecision body;
  body["tool_name"] = json::Quote(req.toolName);
  body["tool_input"] = json::Compact(req.toolInput);  // "" (absent) compacts to null
  body["session_id"] = json::Quote(req.sessionID);
  body["decision_mode"] = json::Quote("record_only");
  // The decision is encoded first and inserted as raw text, which makes it a nested object rather
  // than a string.
  body["local_decision"] = Encode(decision);
  return Encode(body);
}

Result<LocalDecisionReceiptResponse> PostRecordOnlyLocalDecision(const std::string& apiKey,
                                                                 const std::string& gatewayURL,
                                                                 const PreInput& req,
                                                                 const LocalDecision& decision) {
  http::Request hr =
      policy::NewGatewayRequest(gatewayURL, apiKey, "POST", "/v1/tool/evaluate", kRecordOnlyTimeout,
                                RecordOnlyRequestBody(req, decision));
  SetObservabilityHeaders(&hr, req.sessionID);
  http::Response resp = http::Send(hr);
  // The status is judged before the body is looked at.
  if (resp.failure == http::Failure::kBuild || resp.failure == http::Failure::kSend) {
    return Error(resp.error);
  }
  // A non-200 status is reported even when reading the body also failed.
  if (resp.status != 200) return Error("server returned HTTP " + std::to_string(resp.status));
  // A body-read failure matters only once the status is 200.
  if (resp.failure == http::Failure::kReadBody) return Error(resp.error);

  Result<json::Value> doc = json::ParseFirst(resp.body);
  if (!doc.ok()) return doc.error();
  LocalDecisionReceiptResponse r;
  if (Status s = BindReceiptResponse(*doc, &r); !s.ok()) return s.error();
  // verdict and action_id may be empty; a reply without record_id is an error.
  if (r.recordID.empty()) return Error("record_only response missing record_id");
  return r;
}

void ReportLocalDeny(const std::string& apiKey, const std::string& gatewayURL, const PreInput& req,
                     const policy::CharterRule* rule, const CharterCacheEntry* charter) {
  Result<LocalDecisionReceiptResponse> r =
      PostRecordOnlyLocalDecision(apiKey, gatewayURL, req, BuildLocalDenyDecision(rule, charter));
  // A failed receipt is only logged; nothing is returned to the caller.
  if (!r.ok()) {
    output::Err("[QUARN] deny receipt: " + r.error().message() + "\n");
    return;
  }
  output::Err("[QUARN] deny receipt recorded record_id=" + r->recordID +
              " action_id=" + r->actionID + "\n");
  // The proof line needs an action id; a receipt can be reported as recorded without one.
  if (!r->actionID.empty()) output::Err("[QUARN] proof: /dashboard/audit/" + r->actionID + "\n");
}

}  // namespace quarn::hook
