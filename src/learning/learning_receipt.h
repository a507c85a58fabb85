// The learning policy receipt: what the Agent Policy decided (or would have
// decided) for one call, with a normalised description of the action, posted
// best effort to POST /v1/learning/receipts inside the receipt upload
// envelope. Nothing is kept locally.
#ifndef QUARN_LEARNING_LEARNING_RECEIPT_H_
#define QUARN_LEARNING_LEARNING_RECEIPT_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hook/verdict.h"
#include "policy/agent_policy_floor.h"

namespace quarn::learning {

inline constexpr char kActionEnvelopeVersion[] = "action-envelope-v1";
inline constexpr char kLearningReceiptSource[] = "quarn_hook_learning";
inline constexpr char kLearningReceiptsPath[] = "/v1/learning/receipts";

struct LearningIdentity {
  std::string agentId;
  std::string sessionId;
  std::string accountId;
};

struct LearningTarget {
  std::vector<std::string> paths;  // never null: [] when empty
  std::string host;
  std::string environment;
  std::vector<std::string> resourceIds;  // never null: [] when empty
  std::string repo;                      // left out when empty
};

struct LearningNormalizedCommand {
  std::string kind;  // "shell" or "tool"
  std::string executable;
  std::vector<std::string> argv;
};

struct LearningActionEnvelope {
  std::string version;
  std::string runtime;
  std::string lane;
  std::string tool;
  std::string action;
  LearningIdentity identity;
  LearningTarget target;
  std::string operationClass;
  LearningNormalizedCommand normalizedCommand;
  std::string payloadHash;
  std::string confidence;
  std::vector<std::string> unknown;
  std::string canonicalScopeKey;
};

struct LearningEvidence {
  std::string toolName;
  std::string summary;
  std::string rawTool;  // raw.tool
};

struct LearningPolicyReceipt {
  std::string policyVersion;
  std::string policyHash;
  std::string policyProfile;
  std::string ruleId;
  std::string canonicalRiskId;
  std::string verdict;
  std::string wouldBeVerdict;
  bool wouldStepUp = false;
  bool wouldDeny = false;
  LearningActionEnvelope actionEnvelope;
  LearningEvidence evidence;
  std::string occurredAt;
};

// The compact JSON object of a receipt, members in declaration order.
std::string EncodeLearningPolicyReceipt(const LearningPolicyReceipt& receipt);

// The upload envelope, shared with the conformance gate's receipts, which
// carry "conformance_receipt" in place of "policy_receipt".
struct LearningReceiptUpload {
  std::string adapter;  // "quarn-claude-code@" + adapter version
  int64_t count = 1;
  std::string occurred_at;
  std::string outcome = "receipt_only";
  std::string payloadMember;  // "policy_receipt" or "conformance_receipt"
  std::string payloadJSON;    // the payload object as compact JSON
  std::string receipt_id;
  std::string source;
};

// One compact JSON object whose members are written in byte order of their
// names; "<", ">" and "&" inside strings escaped.
std::string EncodeLearningReceiptUpload(const LearningReceiptUpload& upload);

// The first of QUARN_ADAPTER_ID and QUARN_ADAPTER that is not blank, trimmed;
// else "openclaw".
std::string LearningRuntimeName();

// Builds the receipt for one call; never fails. `profile` is normalised.
LearningPolicyReceipt BuildLearningPolicyReceipt(const hook::PreInput& req, std::string_view agent,
                                                 std::string_view profile,
                                                 const policy::FloorDecision& decision);

// "quarn_hook_<session part>_<unix ms>_<16 hex digits>".
std::string LearningReceiptID(std::string_view sessionID);

// Builds, wraps and sends one receipt; true exactly when the gateway accepted
// it (status 2xx). `gatewayURL` is the base URL, `apiKey` the raw key.
bool PostLearningReceiptBestEffort(std::string_view gatewayURL, std::string_view apiKey,
                                   std::string_view agent, const hook::PreInput& req,
                                   std::string_view profile, const policy::FloorDecision& decision);

// The random source of receipt ids (crypto::RandomBytes unless replaced).
using RandomSource = std::function<Result<std::string>(size_t n)>;
// Tests only: replaces the random source; an empty function restores it.
void SetReceiptRandomSourceForTesting(RandomSource source);

}  // namespace quarn::learning

#endif  // QUARN_LEARNING_LEARNING_RECEIPT_H_
