// The conformance gate as learning mode sees it. The gate lives in a higher
// layer; it fills in these operations (SetLearningGateSeam) before it hands a
// call to learning mode. Whether a gate is active, and its state name, come
// from the hook layer's gate flag (hook/gate_hooks.h: GateActive,
// GateStateName); the operations below are consulted only while that flag is
// set. Until the gate registers, learning mode sees no gate.
#ifndef QUARN_LEARNING_GATE_SEAM_H_
#define QUARN_LEARNING_GATE_SEAM_H_

#include <functional>

#include "hook/verdict.h"

namespace quarn::learning {

struct LearningGateSeam {
  // After posting the receipt of a floor deny or step-up: the gate counts the
  // post's outcome. True means the gate failed closed (its lock or its files)
  // and its degraded handling decides a step-up; what was counted does not
  // change the call's decision otherwise.
  std::function<bool(bool posted)> receiptOutcome;
  // After posting the receipt of an observed (allowed) call. True means the
  // gate's degraded handling decides the call, and learning mode must return
  // degradedGate(req) instead of allowing it: the gate has just moved to
  // degraded, or the receipt could not even be addressed (a gateway URL that
  // does not parse), which fails closed.
  std::function<bool(bool posted, const hook::PreInput& req)> observeOutcome;
  // The active gate's degraded handling: the exit code (deny line written on 2).
  std::function<int(const hook::PreInput& req)> degradedGate;
};

// Registers the gate's operations for the rest of the process (replacing any
// earlier registration). Call from the main thread before the decision runs.
void SetLearningGateSeam(LearningGateSeam seam);

// False without an active gate; else the gate's receiptOutcome (if set).
bool GateReceiptOutcome(bool posted);
// False without an active gate or without a registered observeOutcome.
bool GateObserveOutcome(bool posted, const hook::PreInput& req);
// The active gate's degraded handling. Without a registered degradedGate it
// fails closed: the gate's deny line and 2.
int GateDegraded(const hook::PreInput& req);

}  // namespace quarn::learning

#endif  // QUARN_LEARNING_GATE_SEAM_H_
