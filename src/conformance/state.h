// The conformance gate's persisted state: the state file, the compiled-in
// table of legal edges with the assertions each requires, loading with
// activation from the environment, first initialisation, and the one
// operation that moves the gate between states.
//
// Operations of the gate that live in other components (the receipt journal,
// the outage record, the dispatch) are free functions taking a
// ConformanceGate& in their own headers.
#ifndef QUARN_CONFORMANCE_STATE_H_
#define QUARN_CONFORMANCE_STATE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file.h"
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
inline constexpr char kLockFileName[] = "gate.lock";
// A state file is read only when it holds at most this many bytes (a real
// one holds a few hundred); a larger one is unusable.
inline constexpr size_t kStateFileMaxBytes = 64 * 1024;

// What a hook call that could not write one of the gate's files reports as it
// fails closed (ConformanceGate::FailClosed).
inline constexpr char kGateFilesUnwritable[] = "gate files unwritable";

// How long a call waits for another process to finish its writes before it
// fails closed.
inline constexpr std::chrono::seconds kGateLockWait{5};

// The content of state.json. JSON members in field order; previous_state and
// degraded_posture omitted when empty.
struct ConformanceStateFile {
  std::string version;          // version
  std::string state;            // state
  std::string previousState;    // previous_state
  std::string enteredAt;        // entered_at (RFC 3339 UTC, whole seconds)
  std::string updatedAt;        // updated_at
  uint64_t receiptSeq = 0;      // receipt_seq: seq of the last journal receipt
  std::string lastReceiptHash;  // last_receipt_hash: its hash, "genesis" before any
  std::string degradedPosture;  // degraded_posture: "learning" or "enforce" while degraded
};

// Compact JSON, no trailing newline.
std::string EncodeConformanceState(const ConformanceStateFile& s);
// Whole-document decode with lenient member matching; wrong types fail.
Result<ConformanceStateFile> DecodeConformanceState(std::string_view data);

// What a caller hands to Transition. A name absent from Assertions counts as
// false; the whole map is recorded in the transition receipt.
struct TransitionEvidence {
  std::string reason;
  std::map<std::string, bool> assertions;
};

// One legal edge and its required assertions, in the order they are reported.
struct ConformanceTransition {
  std::string from;
  std::string to;
  std::vector<std::string> required;
};

// The compiled-in table of the eleven legal edges, built once. Degraded →
// registered does not require receipts_reconciled: a recovery moves once its
// evidence holds and records in it whether every receipt had been sent,
// leaving the rest to later calls; a reconciliation that failed refuses the
// move before it is asked for (UnreconciledRefusal).
const std::vector<ConformanceTransition>& ConformanceTransitions();

// The refusal of an edge whose assertions `missing` do not hold:
// "conformance: transition a → b refused; failed assertions: x, y".
Error TransitionRefused(std::string_view from, std::string_view to,
                        const std::vector<std::string>& missing);

// The gate of one process.
//
// One writer at a time: every write of the state file, the journal, the
// outage record and the report cursor happens inside a GateSection, which
// holds an advisory lock on gate.lock in the directory. No network request is
// made inside one; reports of the receipts appended in a section go out once
// it has ended.
class ConformanceGate {
 public:
  explicit ConformanceGate(std::string dir);
  ~ConformanceGate();
  ConformanceGate(ConformanceGate&&) = default;
  ConformanceGate& operator=(ConformanceGate&&) = default;

  // The conformance state directory.
  std::string dir;
  // The in-memory copy of the state file; the truth for the rest of the
  // process, brought up to date whenever a section starts.
  ConformanceStateFile state;
  // state.json exists but could not be read (not a regular file, no
  // permission, an I/O error): the gate runs degraded in memory, never
  // replaces the file (it may hold a state this process could not see) and
  // never recovers by itself.
  bool stateUnreadable = false;
  // Neither the state file nor the journal gave the chain head (the state file
  // is unusable and the journal cannot be read, or holds no receipt near its
  // end), the journal could not be read when the state caught up with it or
  // a section began (another process may have appended), or a failed append
  // left it unknown whether the journal holds its receipt: no receipt is
  // appended, since it could repeat a seq. A later section that reads the
  // head clears it.
  Status journalHeadError = Status::OK();
  // The gate could not be initialised and its journal holds no transition
  // (it runs bootstrap in memory), or its state file cannot be read or used
  // and its journal holds no receipt (it runs degraded in memory): it writes
  // nothing, since neither a receipt nor a state file may stand without the
  // gate's "initialized" transition.
  Status uninitialized = Status::OK();
  // The hook's gate: when the lock cannot be had, the gate fails closed
  // (FailClosed). The conformance command leaves it off and reports the
  // error instead.
  bool degradeWithoutLock = false;
  // Set by a recovery while it moves the gate: the receipts appended
  // meanwhile are not reported at once but by the reconciliation that
  // follows, in order, so that none is sent before the one ahead of it.
  bool deferReports = false;

  // Path of a file in the directory.
  std::string Path(std::string_view name) const;

  // The gate's first state file. Without one, a journal that already holds
  // the gate's chain (a writer killed before the state file was in place, or
  // the file lost) decides: the state its last transition entered, with its
  // head, and no transition written; *restored (when given) tells so.
  // Otherwise state bootstrap with its first transition receipt, continuing
  // whatever chain the journal holds.
  Status Initialize(bool* restored = nullptr);
  // Writes the in-memory state to state.json by an atomic replace, setting
  // version and updated_at first; flushed to disk when asked (the state a
  // transition leads to), not after an ordinary receipt, whose head the
  // journal restores. Writes nothing (and succeeds) for a state file that
  // could not be read.
  Status PersistState(file::Flush flush);
  // PersistState once a receipt is in the journal. The journal is the truth
  // every reader catches up with, so a state file that cannot be written is
  // left behind with the line "[QUARN] conformance: state persist failed:
  // <cause>" rather than failing what the receipt records.
  void PersistAfterAppend(file::Flush flush);
  // The only way the state changes after initialisation. Errors, after
  // which nothing has changed (but for the last, with journalHeadError then
  // set: the journal may hold the transition, and the next read decides):
  //   conformance: unknown current state "x"
  //   conformance: transition a → b is not a legal edge
  //   conformance: transition a → b refused; failed assertions: x, y
  //   conformance: transition receipt write failed: <cause>
  // Once its receipt is in the journal the transition is made, also when
  // the write reported an error or the state file cannot be written (each
  // then warned of: the journal is the truth). On success prints
  // "[QUARN] conformance: a → b (reason)" on standard error.
  Status Transition(std::string_view to, const TransitionEvidence& ev);

  // The call cannot keep the gate's files (`what`: its lock is unavailable,
  // or a file it had to write could not be): the gate is degraded in memory
  // after the line "[QUARN] conformance: <what> (<why>) — treating state as
  // degraded (fail closed)", and no section succeeds for the rest of the
  // process, so the degraded handling decides every call with nothing
  // written (the state file is never made to contradict the journal).
  void FailClosed(std::string_view what, const Status& why);
  // No section succeeds for the rest of the process: the lock could not be
  // had, or the gate failed closed.
  bool Blocked() const { return blocked_; }
  // Whether this process holds the lock (inside a section that got it).
  bool Locked() const { return depth_ > 0 && !blocked_; }
  // Whether a section could have the lock now, found without waiting and
  // without failing closed: the work a call does for others (reporting what
  // earlier calls left) goes ahead only then.
  bool LockFree();
  // Runs `fn` once the outermost section has ended (at once outside one).
  void AfterUnlock(std::function<void()> fn);

 private:
  friend class GateSection;
  Status Enter();
  // Opens the lock file once per process.
  Status OpenLock();
  void Leave();
  // Catches up with what other processes wrote since this one last looked.
  void Refresh();

  std::unique_ptr<file::FileLock> lock_;
  int depth_ = 0;
  // The lock could not be had, or the gate failed closed: no section
  // succeeds for the rest of the process.
  bool blocked_ = false;
  Status blockedBy_;
  std::vector<std::function<void()>> deferred_;
};

// One stretch of writes by this process. The outermost section takes the
// lock, waiting at most kGateLockWait, and first brings the in-memory state
// up to date: when the journal's head is no longer the one this process last
// saw, the state file is read again and takes the journal's head
// (TakeJournalHead). Sections nest; inner ones share the outer one's lock.
// When the outermost one ends, the lock is released and the work left for
// afterwards runs. A section that cannot get the lock is not ok, and neither
// is any later one.
class GateSection {
 public:
  explicit GateSection(ConformanceGate& g);
  ~GateSection() { Release(); }
  GateSection(const GateSection&) = delete;
  GateSection& operator=(const GateSection&) = delete;
  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  // Ends the section early, before a network request.
  void Release();

 private:
  ConformanceGate* g_;
  Status status_;
};

// A file of the gate's directory as found: absent (no such file), unreadable
// (it exists but cannot be read), or its content. Never blocks on a FIFO,
// never follows a link, and reads at most `limit` bytes: a larger file is
// unreadable and tooLarge, which its reader may treat as unusable rather
// than unreadable.
struct GateFileRead {
  bool absent = false;
  Status error = Status::OK();  // the read failure when neither absent nor read
  bool tooLarge = false;
  std::string data;
};
GateFileRead ReadGateFile(const std::string& path, size_t limit);

// The journal is the truth: its last receipt is the head whenever the
// in-memory state holds another. When the journal has gone further (a writer
// killed between its journal line and the state file, or a state file a power
// loss took back), the state also takes, when a transition receipt is among
// the receipts it missed, the state the last of them entered (with the state
// it left, its time and its posture). The head alone when the journal's last
// receipt is another one at the same seq, or an earlier one (a journal tail a
// power loss took back while the state file's rename survived, or an edited
// state file). In memory only. False when the journal has gone further than
// its tail window shows: the state cannot be known, and the caller treats the
// state file as unusable.
bool TakeJournalHead(ConformanceGate& g);

// Reads the gate afresh from its files in a section of its own (called
// outside any other): after a transition whose write left unknown whether the
// journal holds it (journalHeadError set), the journal decides whether it
// was made. False when the section cannot be had.
bool RereadState(ConformanceGate& g);

// ~/.config/quarn/conformance from HOME; "" when HOME is unset or empty.
std::string ConformanceStateDir();

// QUARN_CONFORMANCE trimmed and lower-cased is "1", "on", "true" or "enforce".
bool ConformanceEnvActivated();

// The hook's load: nullptr means the gate is off. A state file keeps the gate
// on; without one, QUARN_CONFORMANCE creates it as Initialize does (in memory
// when it cannot be written); one that cannot be read, does not parse or
// names no state gives degraded in memory. Reads without the lock: a state
// file is only ever replaced whole.
std::unique_ptr<ConformanceGate> LoadConformanceGate();

// The posture and its semantics text for the hook mode in QUARN_MODE.
std::pair<std::string, std::string> DegradedPostureForEnv();

// The gate that took the current PreToolUse call; nullptr while inactive.
// Set once by the dispatch (not owned); nothing clears it.
ConformanceGate* ActiveConformanceGate();
void SetActiveConformanceGate(ConformanceGate* g);

}  // namespace quarn::conformance

#endif  // QUARN_CONFORMANCE_STATE_H_
