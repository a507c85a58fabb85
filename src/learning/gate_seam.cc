/*
 * Keeps one process-wide LearningGateSeam, empty until SetLearningGateSeam replaces it, and
 * answers learning mode's gate queries from it: the two outcome queries return false unless
 * hook::GateActive holds and the matching operation is set.
 */
#include "learning/gate_seam.h"

#include <utility>

#include "hook/gate_hooks.h"

namespace quarn::learning {

namespace {

LearningGateSeam& Seam() {
  // Never deleted, so it stays valid through static destruction at exit.
  static LearningGateSeam& s = *new LearningGateSeam;
  return s;
}

}  // namespace

void SetLearningGateSeam(LearningGateSeam seam) { Seam() = std::move(seam); }

bool GateReceiptOutcome(bool posted) {
  const LearningGateSeam& s = Seam();
  return hook::GateActive() && s.receiptOutcome && s.receiptOutcome(posted);
}

bool GateObserveOutcome(bool posted, const hook::PreInput& req) {
  const LearningGateSeam& s = Seam();
  if (!hook::GateActive() || !s.observeOutcome) return false;
  return s.observeOutcome(posted, req);
}

int GateDegraded(const hook::PreInput& req) {
  const LearningGateSeam& s = Seam();
  if (s.degradedGate) return s.degradedGate(req);
  hook::GateDeny("degraded handling unavailable");
  return 2;
}

}  // namespace quarn::learning
