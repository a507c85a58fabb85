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

void SetLearningGateSeam(LearningGateSeam seam) { Seam() = std::move(seam); }

void ConformanceLearningReceiptOutcome(bool posted) {
  const LearningGateSeam& s = Seam();
  if (hook::ConformanceGateActive() && s.receiptOutcome) s.receiptOutcome(posted);
}

bool ConformanceLearningObserveOutcome(bool posted, const hook::PreInput& req) {
  const LearningGateSeam& s = Seam();
  if (!hook::ConformanceGateActive() || !s.observeOutcome) return false;
  return s.observeOutcome(posted, req);
}

int ConformanceDegradedGate(const hook::PreInput& req) {
  const LearningGateSeam& s = Seam();
  if (s.degradedGate) return s.degradedGate(req);
  hook::ConformanceDeny("degraded handling unavailable");
  return 2;
}

}  // namespace quarn::learning
