// The pre command: routes a PreToolUse call to the conformance gate, to
// learning mode or to the governed path, and ends a call whose decision stops
// on something unexpected with the verdict its posture gives on an internal
// failure.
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

void SetPrePostures(const PrePostures& postures);

// 0 (allow) or 2 (deny line written). Nothing thrown while deciding escapes:
// it ends the call through PreInternalFailure.
int RunPre();

// The deny reasons of an internal failure: with a conformance gate configured,
// and in every other posture that fails closed.
extern const char kGateInternalFailureReason[];
extern const char kInternalFailureReason[];

// Writes "[QUARN] internal error: <what>" on standard error. Never allocates.
void ReportInternalFailure(const char* what) noexcept;

// Ends a pre call whose decision stopped on something unexpected (an
// exception): reports `what`, then gives the verdict of the current posture
// on an internal failure and returns its exit code. Never allocates.
// - A conformance gate is configured: deny with kGateInternalFailureReason.
// - Learning mode, or the governed path while it enforces or before it knows
//   whether it does: deny with kInternalFailureReason.
// - The governed path once it knows that it only advises: the fail-open
//   notice, and the call proceeds.
// A deny line this thread has already written stands (2, nothing more
// written); one written by another thread wins the race as usual.
int PreInternalFailure(const char* what) noexcept;

// Called by the governed path once it knows that the organisation's plan only
// advises: an internal failure from then on lets the call proceed.
void NoteAdvisoryPosture();

}  // namespace quarn::hook

#endif  // QUARN_HOOK_PRE_H_
