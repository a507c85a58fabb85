// The conformance receipt journal: an append-only file of hash-chained
// receipts, one compact JSON object per line, each reported to the gateway
// at once (outside degraded and break_glass) or later by reconciliation
// above a report cursor.
#ifndef QUARN_CONFORMANCE_JOURNAL_H_
#define QUARN_CONFORMANCE_JOURNAL_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/file.h"
#include "base/http.h"
#include "base/result.h"
#include "conformance/state.h"
#include "hook/verdict.h"
#include "policy/recovery_safe_allowlist.h"

namespace quarn::conformance {

inline constexpr char kConformanceReceiptVersion[] = "conformance-receipt-v1";
inline constexpr char kJournalFileName[] = "receipts.jsonl";
inline constexpr char kReportCursorFileName[] = "report_cursor";
// Held by the one process reconciling the journal (ReconcileTurn).
inline constexpr char kReconcileLockFileName[] = "reconcile.lock";
// Time-out of one receipt's POST.
inline constexpr std::chrono::seconds kReportTimeout{3};
// A journal line is read only when it fits, with its newline, in this many
// bytes; a longer one counts as a line that does not parse.
inline constexpr size_t kJournalMaxLine = 1 << 20;
// Each free-text member of a receipt (tool, reason, summary, agent and session
// id) holds at most this many bytes; a longer one is cut at a character
// boundary and ends with kReceiptCutMarker. Serialised, every byte takes at
// most six (an escape), so a receipt always fits in a journal line.
inline constexpr size_t kReceiptFieldMaxBytes = 4096;
inline constexpr char kReceiptCutMarker[] = " [truncated]";
// The journal's head, and what the state file may have missed, are looked
// for in at most this many bytes from its end: a few of the longest lines. A
// longer stretch without a receipt is damage no write of ours leaves.
inline constexpr size_t kJournalTailWindow = 4 * kJournalMaxLine;
// The report cursor is read only when it holds at most this many bytes.
inline constexpr size_t kReportCursorMaxBytes = 1024;

// Receipt kinds.
inline constexpr char kKindTransition[] = "transition";
inline constexpr char kKindBootstrapAllow[] = "bootstrap_allow";
inline constexpr char kKindBootstrapDeny[] = "bootstrap_deny";
inline constexpr char kKindDegradedAllowlistUse[] = "degraded_allowlist_use";
inline constexpr char kKindDegradedObserve[] = "degraded_observe";
inline constexpr char kKindDegradedDeny[] = "degraded_deny";
inline constexpr char kKindLearningObserveUnrecorded[] = "learning_observe_unrecorded";
inline constexpr char kKindGovernedDeny[] = "governed_deny";
inline constexpr char kKindProvisioningDeny[] = "provisioning_deny";

// One journal record. JSON members in field order; version, seq, kind,
// occurred_at, state, prev_hash and hash always written, the others omitted
// when empty (assertions when it has no entries; its members in byte order).
struct ConformanceReceipt {
  std::string version;                     // version
  uint64_t seq = 0;                        // seq
  std::string kind;                        // kind
  std::string occurredAt;                  // occurred_at
  std::string state;                       // state
  std::string from;                        // from
  std::string to;                          // to
  std::string reason;                      // reason
  std::string posture;                     // posture
  std::map<std::string, bool> assertions;  // assertions
  std::string tool;                        // tool
  std::string allowlistEntryID;            // allowlist_entry_id
  std::string allowlistVersion;            // allowlist_version
  std::string inputHash;                   // input_hash
  std::string summary;                     // summary
  std::string agentID;                     // agent_id
  std::string sessionID;                   // session_id
  std::string prevHash;                    // prev_hash
  std::string hash;                        // hash
};

// The exact bytes that are hashed, written and posted.
std::string EncodeConformanceReceipt(const ConformanceReceipt& r);
// Whole-document decode with lenient member matching; wrong types fail.
Result<ConformanceReceipt> DecodeConformanceReceipt(std::string_view line);
// Lower-case hex SHA-256 of the receipt serialised with an empty hash.
std::string ConformanceReceiptHash(const ConformanceReceipt& r);

// The first eight characters of a hash (all of it when shorter).
std::string ShortHash(std::string_view hash);
// "conformance_<seq>_<ShortHash>".
std::string ConformanceReceiptID(const ConformanceReceipt& r);
// The POST /v1/learning/receipts body carrying the receipt.
std::string ConformanceReceiptUploadBody(const ConformanceReceipt& r);

// Completes (version, seq, occurred_at, state, prev_hash, hash; every string
// made valid UTF-8, free text cut to kReceiptFieldMaxBytes), writes the line
// in one write, on a line of its own (flushed to disk for a transition), and
// reports it unless the gate is degraded or in break_glass, or a recovery
// defers its reports: once the lock is released, moving the cursor when every
// receipt before it has been reported.
// Runs in a GateSection. On success the gate's chain head moves in memory
// only; the caller persists the state.
Result<ConformanceReceipt> AppendReceipt(ConformanceGate& g, ConformanceReceipt r);

// A receipt of `kind` for the hook input: its tool, input hash, summary,
// session and the acting agent; built, not appended.
ConformanceReceipt ActionReceipt(std::string_view kind, const hook::PreInput& req);

// An action receipt of `kind` for the hook input, with the allowlist match's
// entry id and version when given; appended, then the state persisted
// (PersistAfterAppend). The error is the append's: the receipt is not in
// the journal, or, with journalHeadError set, whether it is is unknown.
Status AppendActionReceipt(ConformanceGate& g, std::string_view kind, const hook::PreInput& req,
                           const std::optional<policy::RecoverySafeMatch>& match);

// What the end of the journal says, read backwards within
// kJournalTailWindow of its end. The head is the hash and seq of the last
// parsable line with a hash ({"genesis", 0} without one, or without a
// journal); nothing is verified.
struct JournalTail {
  std::string hash = kGenesisHash;
  uint64_t seq = 0;
  std::string occurredAt;  // the head's
  // The last transition receipt with a seq above the one asked about.
  std::optional<ConformanceReceipt> transition;
  // False when the window ended before a receipt at or below that seq (or
  // the start of the journal) was reached: a transition may lie further back.
  bool complete = true;
};
// The tail for a state whose head is at `seq`. An error when the journal
// exists but cannot be read, or holds no receipt within the window.
Result<JournalTail> ReadJournalTail(const ConformanceGate& g, uint64_t seq);
// The head alone: {hash, seq}.
Result<std::pair<std::string, uint64_t>> ReadChainHead(const ConformanceGate& g);

// Posts one receipt when QUARN_API_KEY is set; true when the gateway accepted it.
bool ReportConformanceReceiptBestEffort(const ConformanceReceipt& r);
// One POST with the time-out given (kReportTimeout unless a budget leaves
// less); true for a 2xx status. `answer`, when given, receives what came back.
bool PostConformanceReceipt(const std::string& gatewayURL, const std::string& apiKey,
                            const ConformanceReceipt& r,
                            std::chrono::milliseconds timeout = kReportTimeout,
                            http::Response* answer = nullptr);

// The highest seq the gateway accepted; 0 when missing or unparsable.
uint64_t ReadReportCursor(const ConformanceGate& g);
// Moves the cursor forward only, in a GateSection; never creates the directory.
Status WriteReportCursor(ConformanceGate& g, uint64_t seq);

// The right to reconcile a gate's journal: one reconciler at a time, so that
// no two post the same backlog. A lock on reconcile.lock in the directory,
// taken without waiting and held while the turn lives (a process that dies
// lets go). A process that finds it held leaves reporting to the holder.
class ReconcileTurn {
 public:
  explicit ReconcileTurn(const ConformanceGate& g);
  ReconcileTurn(const ReconcileTurn&) = delete;
  ReconcileTurn& operator=(const ReconcileTurn&) = delete;
  bool held() const { return status_.ok(); }
  // Another process holds the turn ("another process is reconciling").
  bool busy() const { return busy_; }
  // Why the turn is not held: busy, or the lock file cannot be used.
  const Status& status() const { return status_; }

 private:
  file::FileLock lock_;
  Status status_;
  bool busy_ = false;
};

// What reconciliation did: receipts accepted, lines skipped, whether the
// deadline came first (the rest is left to a later reconciliation), and the
// error that stopped it.
struct ReconcileResult {
  int reported = 0;
  int skipped = 0;
  bool unfinished = false;
  Status error;
};
// Posts the journal's receipts above the cursor in file order, stopping at
// the first one the gateway does not accept ("gateway rejected receipt seq
// <n>; <k> reconciled", followed by the cause in parentheses when the gateway
// gave no answer), or at `deadline`: no post starts after it and none is
// given longer than the time left (a post whose shortened time-out ran out
// leaves the rest unfinished, not refused). Lines that do not parse (or are
// too long) are skipped and counted: no receipt we write is either, so
// they are damage (a torn write). The journal is read as a stream; each
// accepted receipt moves the cursor, under the lock, and no request is made
// under it. The cursor marks the end of a run of reported receipts, so
// receipts appended while degraded, or whose report failed, are found here
// even when a later one was accepted first. Without the turn, its status is
// the error and nothing is posted.
ReconcileResult ReconcileConformanceReceipts(ConformanceGate& g, const ReconcileTurn& turn,
                                             const std::string& gatewayURL,
                                             const std::string& apiKey,
                                             WallTime deadline = WallTime::max());
// Reports what a healthy gate left unreported, by `deadline`: the receipts
// above the cursor when it is behind the head (a report that failed, a
// recovery cut short by its bound or killed after its move). Nothing
// without QUARN_API_KEY, while another process reconciles, or while the
// gate's lock is taken (ConformanceGate::LockFree); silent, like the reports
// made at once.
void ReportBacklog(ConformanceGate& g, WallTime deadline);

// "<n> damaged journal line(s) skipped": what the callers of reconciliation
// print when it skipped lines.
std::string SkippedLinesNote(const ReconcileResult& r);

}  // namespace quarn::conformance

#endif  // QUARN_CONFORMANCE_JOURNAL_H_
