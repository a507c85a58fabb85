// The conformance gate's persisted state: the state file, the compiled-in
// table of legal edges with the assertions each requires, loading with
// activation from the environment, first initialisation, and the one
// operation that moves the gate between states.
//
// Operations of the gate that live in other components (the receipt journal,
// the outage record, the dispatch) are free functions taking a
// conformanceGate& in their own headers.
#ifndef QUARN_CONFORMANCE_STATE_H_
#define QUARN_CONFORMANCE_STATE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quarn::conformance {

inline constexpr char kConformanceStateVersion[] = "conformance-state-v1";
inline constexpr char kGenesisHash[] = "genesis";

// The five state names.
inline constexpr char kStateBootstrap[] = "bootstrap";
inline constexpr char kStateRegistered[] = "registered";
inline constexpr char kStateEnforcing[] = "enforcing";
inline constexpr char kStateDegraded[] = "degraded";
inline constexpr char kStateBreakGlass[] = "break_glass";

// Degraded postures.
inline constexpr char kPostureLearning[] = "learning";
inline constexpr char kPostureEnforce[] = "enforce";

// Files of the conformance state directory owned here.
inline constexpr char kStateFileName[] = "state.json";

// The content of state.json. JSON members in field order; previous_state and
// degraded_posture omitted when empty.
struct conformanceStateFile {
  std::string Version;          // version
  std::string State;            // state
  std::string PreviousState;    // previous_state
  std::string EnteredAt;        // entered_at (RFC 3339 UTC, whole seconds)
  std::string UpdatedAt;        // updated_at
  uint64_t ReceiptSeq = 0;      // receipt_seq: seq of the last journal receipt
  std::string LastReceiptHash;  // last_receipt_hash: its hash, "genesis" before any
  std::string DegradedPosture;  // degraded_posture: "learning" or "enforce" while degraded
};

// Compact JSON, no trailing newline.
std::string encodeConformanceState(const conformanceStateFile& s);
// Whole-document decode with lenient member matching; wrong types fail.
Result<conformanceStateFile> decodeConformanceState(std::string_view data);

// What a caller hands to Transition. A name absent from Assertions counts as
// false; the whole map is recorded in the transition receipt.
struct TransitionEvidence {
  std::string Reason;
  std::map<std::string, bool> Assertions;
};

// One legal edge and its required assertions, in the order they are reported.
struct conformanceTransition {
  std::string From;
  std::string To;
  std::vector<std::string> Required;
};

// The compiled-in table of the eleven legal edges, built once.
const std::vector<conformanceTransition>& conformanceTransitions();

// The gate of one process.
class conformanceGate {
 public:
  explicit conformanceGate(std::string dir) : dir(std::move(dir)) {}

  // The conformance state directory.
  std::string dir;
  // The in-memory copy of the state file; the truth for the rest of the process.
  conformanceStateFile state;

  // Path of a file in the directory.
  std::string path(std::string_view name) const;

  // State bootstrap with its first transition receipt, then the state file.
  Status initialize();
  // Writes the in-memory state to state.json through state.json.tmp, setting
  // version and updated_at first.
  Status persistState();
  // The only way the state changes after initialisation. Errors:
  //   conformance: unknown current state "x"
  //   conformance: transition a → b is not a legal edge
  //   conformance: transition a → b refused; failed assertions: x, y
  //   conformance: transition receipt write failed: <cause>
  //   conformance: state persist failed: <cause>
  // On success prints "[QUARN] conformance: a → b (reason)" on standard error.
  Status Transition(std::string_view to, const TransitionEvidence& ev);
};

// ~/.config/quarn/conformance from HOME; "" when HOME is unset or empty.
std::string conformanceStateDir();

// QUARN_CONFORMANCE trimmed and lower-cased is "1", "on", "true" or "enforce".
bool conformanceEnvActivated();

// The hook's load: nullptr means the gate is off. A readable state file keeps
// the gate on; without one, QUARN_CONFORMANCE creates it (in memory when it
// cannot be written); a readable but unusable one gives degraded in memory.
std::unique_ptr<conformanceGate> loadConformanceGate();

// The posture and its semantics text for the hook mode in QUARN_MODE.
std::pair<std::string, std::string> degradedPostureForEnv();

// The gate that took the current PreToolUse call; nullptr while inactive.
// Set once by the dispatch (not owned); nothing clears it.
conformanceGate* activeConformanceGate();
void setActiveConformanceGate(conformanceGate* g);

}  // namespace quarn::conformance

#endif  // QUARN_CONFORMANCE_STATE_H_
