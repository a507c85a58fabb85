// Record-only receipts: a call denied by a local charter rule is still
// recorded by the gateway (POST /v1/tool/evaluate with decision_mode
// "record_only"); the receipt never changes the decision.
#ifndef QUARN_HOOK_DENY_RECEIPT_H_
#define QUARN_HOOK_DENY_RECEIPT_H_

#include <map>
#include <string>

#include "base/result.h"
#include "hook/charter_cache.h"
#include "hook/verdict.h"
#include "policy/rules.h"

namespace quarn::hook {

// A free-form JSON object: member name -> the member's JSON text. Written
// with its members in byte order of their names.
using LocalDecision = std::map<std::string, std::string>;

// What the gateway recorded.
struct LocalDecisionReceiptResponse {
  std::string verdict;   // verdict
  std::string actionID;  // action_id
  std::string recordID;  // record_id
  std::string receipt;   // receipt (raw JSON; not used)
};

// The local decision of a rule deny; `rule` and `charter` may be null.
LocalDecision BuildLocalDenyDecision(const policy::CharterRule* rule,
                                     const CharterCacheEntry* charter);

// The request body: decision_mode, local_decision, session_id, tool_input
// (compact; null when absent) and tool_name.
std::string RecordOnlyRequestBody(const PreInput& req, const LocalDecision& decision);

// Posts the receipt (3 s time-out, sent once). Errors: the transport's,
// "server returned HTTP %d", the decoder's, or
// "record_only response missing record_id".
Result<LocalDecisionReceiptResponse> PostRecordOnlyLocalDecision(const std::string& apiKey,
                                                                 const std::string& gatewayURL,
                                                                 const PreInput& req,
                                                                 const LocalDecision& decision);

// Posts the receipt of a local rule deny and reports the outcome on standard
// error: "[QUARN] deny receipt recorded ..." (and the proof line), or
// "[QUARN] deny receipt: <error>".
void ReportLocalDeny(const std::string& apiKey, const std::string& gatewayURL, const PreInput& req,
                     const policy::CharterRule* rule, const CharterCacheEntry* charter);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_DENY_RECEIPT_H_
