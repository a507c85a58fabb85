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
  std::string RecordID;         // record_id
  std::string CSI;              // csi
  uint64_t SequenceNumber = 0;  // sequence_number
};

struct EvaluateResponse {
  std::string Verdict;                      // verdict
  std::string ActionID;                     // action_id
  std::optional<std::string> RecordID;      // record_id
  std::optional<std::string> DenialCode;    // denial_code
  std::optional<std::string> DenialReason;  // denial_reason
  std::string RuleID;                       // rule_id
  std::optional<EvaluateReceipt> Receipt;   // receipt
};

// Decodes a whole answer body with the lenient member rules; null gives an
// empty record; wrong member types are an error.
Result<EvaluateResponse> DecodeEvaluateResponse(std::string_view body);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_EVALUATE_RESPONSE_H_
