// The pre command: routes a PreToolUse call to the conformance gate, to
// learning mode or to the governed path.
#ifndef QUARN_HOOK_PRE_H_
#define QUARN_HOOK_PRE_H_

namespace quarn::hook {

// The postures that live in layers above this one, filled in by the entry
// before dispatch. A null member means that posture is absent: no gate is
// configured, and learning mode lets every call proceed.
struct PrePostures {
  // True when a conformance gate is configured for this run.
  bool (*gateConfigured)() = nullptr;
  // The gate's decision for the call; reads standard input itself.
  int (*runConformancePre)() = nullptr;
  // Learning mode's decision for the call; reads standard input itself.
  int (*runLearningPre)() = nullptr;
};

void setPrePostures(const PrePostures& postures);

// 0 (allow) or 2 (deny line written).
int runPre();

}  // namespace quarn::hook

#endif  // QUARN_HOOK_PRE_H_
