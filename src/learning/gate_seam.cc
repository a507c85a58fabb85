#include "learning/gate_seam.h"

#include <utility>

#include "hook/gate_hooks.h"

namespace quarn::learning {

namespace {

LearningGateSeam& Seam() {
  static LearningGateSeam& s = *new LearningGateSeam;
  return s;
}

}  // namespace

void setLearningGateSeam(LearningGateSeam seam) { Seam() = std::move(seam); }

void conformanceLearningReceiptOutcome(bool posted) {
  const LearningGateSeam& s = Seam();
  if (hook::conformanceGateActive() && s.receiptOutcome) s.receiptOutcome(posted);
}

bool conformanceLearningObserveOutcome(bool posted, const hook::PreInput& req) {
  const LearningGateSeam& s = Seam();
  if (!hook::conformanceGateActive() || !s.observeOutcome) return false;
  return s.observeOutcome(posted, req);
}

int conformanceDegradedGate(const hook::PreInput& req) {
  const LearningGateSeam& s = Seam();
  if (s.degradedGate) return s.degradedGate(req);
  hook::conformanceDeny("degraded handling unavailable");
  return 2;
}

}  // namespace quarn::learning
