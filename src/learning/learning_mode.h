// Learning mode: the observing posture of the PreToolUse hook. It enforces
// only the catastrophic floor of the Agent Policy and the user's protected
// paths, and records every other call with a learning receipt.
#ifndef QUARN_LEARNING_LEARNING_MODE_H_
#define QUARN_LEARNING_LEARNING_MODE_H_

#include <functional>
#include <string>
#include <string_view>

#include "hook/evaluate_response.h"
#include "hook/verdict.h"
#include "policy/agent_policy_floor.h"

namespace quarn::learning {

// Reads all of standard input and decides it with RunLearningPreWith.
int RunLearningPre();

// The decision for one raw hook input: 0 to allow, 2 after a deny line, or the
// code of the approval flow or of the gate's degraded handling.
int RunLearningPreWith(std::string_view input);

// "autonomous" when QUARN_SESSION_ORIGIN is exactly "autonomous"; else by the
// trimmed OPENCLAW_TRIGGER: "interactive" when it is empty, "user", "manual"
// or "interactive", else "autonomous". Read afresh on every call.
std::string LearningSessionOrigin();

// The fixed step-up decision for a call that touches a protected path.
policy::FloorDecision ProtectedPathDecision(std::string_view profile);

// The hand-off of a step-up to the approval flow. Its value from start-up
// runs hook::HandleEscalation (which ends the process); should that return,
// the operation returns 2.
using LearningEscalateFn =
    std::function<int(const hook::PreInput& req, const hook::EvaluateResponse& resp)>;
const LearningEscalateFn& LearningEscalate();
// Replaces it (tests only).
void SetLearningEscalateForTesting(LearningEscalateFn fn);

}  // namespace quarn::learning

#endif  // QUARN_LEARNING_LEARNING_MODE_H_
