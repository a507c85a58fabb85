// The gateway's verdict record for one evaluated call; also built locally to
// hand a step-up to the human-approval flow.
#ifndef QUARN_HOOK_EVALUATE_RESPONSE_H_
#define QUARN_HOOK_EVALUATE_RESPONSE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quarn::hook {

struct EvaluateReceipt {
  std::string recordID;         // record_id
  std::string csi;              // csi
  uint64_t sequenceNumber = 0;  // sequence_number
};

struct EvaluateResponse {
  std::string verdict;                      // verdict
  std::string actionID;                     // action_id
  std::optional<std::string> recordID;      // record_id
  std::optional<std::string> denialCode;    // denial_code
  std::optional<std::string> denialReason;  // denial_reason
  std::string ruleID;                       // rule_id
  std::optional<EvaluateReceipt> receipt;   // receipt
};

// Decodes a whole answer body with the lenient member rules; null gives an
// empty record; wrong member types are an error.
Result<EvaluateResponse> DecodeEvaluateResponse(std::string_view body);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_EVALUATE_RESPONSE_H_
