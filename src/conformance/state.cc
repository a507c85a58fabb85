#include "conformance/state.h"

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/output.h"
#include "base/text.h"
#include "conformance/journal.h"
#include "conformance/outage.h"
#include "hook/identity.h"

namespace quarn::conformance {

namespace {

constexpr char kArrow[] = "\xE2\x86\x92";  // →
using text::kDash;

const char kLearningSemantics[] =
    "degraded semantics: catastrophic-floor actions fail closed; non-floor actions observe with "
    "local receipts (Phase-1 learning posture, ADR-0011 amendments 1+5)";
const char kEnforceSemantics[] =
    "degraded semantics: governed actions fail closed; only the frozen recovery-safe allowlist "
    "proceeds, receipted per use (ADR-0011 amendments 2+3+5)";

std::string NowRFC3339() { return timefmt::RFC3339(GetClock().Now()); }

// A fresh chain: version set, nothing else but the state and the head.
ConformanceStateFile BareState(std::string state, uint64_t seq, std::string hash) {
  ConformanceStateFile s;
  s.version = kConformanceStateVersion;
  s.state = std::move(state);
  s.receiptSeq = seq;
  s.lastReceiptHash = std::move(hash);
  return s;
}

ConformanceGate*& ActiveSlot() {
  static ConformanceGate* g = nullptr;
  return g;
}

}  // namespace

std::string EncodeConformanceState(const ConformanceStateFile& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("version").String(s.version);
  w.Key("state").String(s.state);
  if (!s.previousState.empty()) w.Key("previous_state").String(s.previousState);
  w.Key("entered_at").String(s.enteredAt);
  w.Key("updated_at").String(s.updatedAt);
  w.Key("receipt_seq").Uint(s.receiptSeq);
  w.Key("last_receipt_hash").String(s.lastReceiptHash);
  if (!s.degradedPosture.empty()) w.Key("degraded_posture").String(s.degradedPosture);
  w.EndObject();
  return w.Take();
}

Result<ConformanceStateFile> DecodeConformanceState(std::string_view data) {
  Result<json::Value> v = json::ParseWhole(data);
  if (!v.ok()) return v.error();
  ConformanceStateFile s;
  for (Status st :
       {json::BindCheckObject(*v, "main.conformanceStateFile"),
        json::BindString(*v, "version", &s.version), json::BindString(*v, "state", &s.state),
        json::BindString(*v, "previous_state", &s.previousState),
        json::BindString(*v, "entered_at", &s.enteredAt),
        json::BindString(*v, "updated_at", &s.updatedAt),
        json::BindUint64(*v, "receipt_seq", &s.receiptSeq),
        json::BindString(*v, "last_receipt_hash", &s.lastReceiptHash),
        json::BindString(*v, "degraded_posture", &s.degradedPosture)}) {
    if (!st.ok()) return st.error();
  }
  return s;
}

const std::vector<ConformanceTransition>& ConformanceTransitions() {
  static const std::vector<ConformanceTransition>& table = *new std::vector<ConformanceTransition>{
      {kStateBootstrap, kStateRegistered, {"identity_present", "gateway_reachable", "policy_fetched"}},
      {kStateBootstrap, kStateBreakGlass, {"operator_break_glass"}},
      {kStateRegistered,
       kStateEnforcing,
       {"native_gate_disabled", "gateway_reachable", "posture_verified",
        "reachability_probe_round_trip"}},
      {kStateRegistered, kStateDegraded, {"quarn_unreachable"}},
      {kStateRegistered, kStateBreakGlass, {"operator_break_glass"}},
      {kStateEnforcing, kStateDegraded, {"quarn_unreachable"}},
      {kStateEnforcing, kStateBreakGlass, {"operator_break_glass"}},
      {kStateDegraded, kStateRegistered, {"gateway_reachable", "policy_fetched"}},
      {kStateDegraded,
       kStateEnforcing,
       {"native_gate_disabled", "gateway_reachable", "posture_verified",
        "reachability_probe_round_trip", "receipts_reconciled"}},
      {kStateDegraded, kStateBreakGlass, {"operator_break_glass"}},
      {kStateBreakGlass, kStateBootstrap, {"reinstall"}},
  };
  return table;
}

Error TransitionRefused(std::string_view from, std::string_view to,
                        const std::vector<std::string>& missing) {
  return Error("conformance: transition " + std::string(from) + " " + kArrow + " " +
               std::string(to) + " refused; failed assertions: " + text::Join(missing, ", "));
}

ConformanceGate::ConformanceGate(std::string dir) : dir(std::move(dir)) {}

ConformanceGate::~ConformanceGate() = default;

std::string ConformanceGate::Path(std::string_view name) const {
  return file::Join({dir, name});
}

void ConformanceGate::AfterUnlock(std::function<void()> fn) {
  if (depth_ > 0) {
    deferred_.push_back(std::move(fn));
  } else {
    fn();
  }
}

Status ConformanceGate::OpenLock() {
  if (lock_) return Status::OK();
  if (Status s = file::MkdirAll(dir); !s.ok()) return s;
  auto lock = std::make_unique<file::FileLock>();
  if (Status s = lock->Open(Path(kLockFileName)); !s.ok()) return s;
  lock_ = std::move(lock);
  return Status::OK();
}

bool ConformanceGate::LockFree() {
  if (blocked_) return false;
  if (depth_ > 0) return true;
  if (!OpenLock().ok() || !lock_->TryLock().ok()) return false;
  lock_->Unlock();
  return true;
}

Status ConformanceGate::Enter() {
  if (blocked_) return blockedBy_;
  Status s = OpenLock();
  if (s.ok()) s = lock_->Lock(kGateLockWait);
  if (!s.ok()) {
    if (degradeWithoutLock) {
      FailClosed("state lock unavailable", s);
    } else {
      blocked_ = true;
      blockedBy_ = s;
    }
    return s;
  }
  Refresh();
  return Status::OK();
}

void ConformanceGate::FailClosed(std::string_view what, const Status& why) {
  if (blocked_) return;
  blocked_ = true;
  blockedBy_ = why;
  output::Err("[QUARN] conformance: " + std::string(what) + " (" + why.message() + ") " + kDash +
              " treating state as degraded (fail closed)\n");
  state = BareState(kStateDegraded, state.receiptSeq, state.lastReceiptHash);
}

void ConformanceGate::Leave() {
  if (lock_) lock_->Unlock();
  std::vector<std::function<void()>> work;
  work.swap(deferred_);
  for (std::function<void()>& fn : work) fn();
}

namespace {

std::string HeadHash(const ConformanceStateFile& s) {
  return s.lastReceiptHash.empty() ? kGenesisHash : s.lastReceiptHash;
}

enum class StateFileKind { kAbsent, kUnreadable, kUnusable, kUsable };

// The bare `state` from the journal's head; without a head (the journal
// cannot be read, or holds no receipt near its end) from the genesis, with
// appending barred.
void StartFromJournalHead(ConformanceGate& g, std::string state) {
  Result<std::pair<std::string, uint64_t>> head = ReadChainHead(g);
  g.journalHeadError = head.status();
  g.state = head.ok() ? BareState(std::move(state), head->second, head->first)
                      : BareState(std::move(state), 0, kGenesisHash);
}

// The state the journal's last transition entered, with the journal's head;
// false when the journal shows no transition (none written yet, or the last
// one lies beyond the tail window).
bool StartFromJournalTransition(ConformanceGate& g) {
  g.state = BareState("", 0, kGenesisHash);
  g.journalHeadError = Status::OK();
  return TakeJournalHead(g) && !g.state.state.empty();
}

// Reads state.json into the gate. An unusable or unreadable file gives the
// bare degraded state with the journal's head; an absent one leaves the
// in-memory state alone.
StateFileKind LoadStateFile(ConformanceGate& g) {
  GateFileRead rd = ReadGateFile(g.Path(kStateFileName), kStateFileMaxBytes);
  if (rd.absent) return StateFileKind::kAbsent;
  StateFileKind kind = rd.tooLarge ? StateFileKind::kUnusable : StateFileKind::kUnreadable;
  if (rd.error.ok()) {
    Result<ConformanceStateFile> parsed = DecodeConformanceState(rd.data);
    if (parsed.ok() && !parsed->state.empty()) {
      g.state = std::move(*parsed);
      g.stateUnreadable = false;
      g.journalHeadError = Status::OK();
      if (TakeJournalHead(g)) return StateFileKind::kUsable;
    }
    kind = StateFileKind::kUnusable;
  }
  StartFromJournalHead(g, kStateDegraded);
  g.stateUnreadable = kind == StateFileKind::kUnreadable;
  // Without a receipt in the journal (or when the journal cannot be read to
  // show one) there is no gate to continue: whatever this process wrote
  // could stand without the gate's "initialized".
  if (g.state.receiptSeq == 0) {
    g.uninitialized = g.journalHeadError.ok()
                          ? Error("conformance: gate not initialized (no receipt in the journal)")
                          : g.journalHeadError.error().Wrap("conformance: journal head unknown");
  }
  return kind;
}

}  // namespace

void ConformanceGate::Refresh() {
  Result<std::pair<std::string, uint64_t>> head = ReadChainHead(*this);
  if (!head.ok()) {
    // A journal that cannot be read now may hold receipts appended since
    // this process last read it: none is appended from a head that may be
    // stale. (One that holds no receipt near its end is damage; the state
    // file's head continues the chain.)
    if (head.error().code() != 0) journalHeadError = head.status();
    return;
  }
  journalHeadError = Status::OK();  // what an earlier read left unknown is known
  if (head->first == HeadHash(state) && head->second == state.receiptSeq) return;
  // Another process has appended since this one last looked. Without a
  // state file the in-memory state catches up by itself.
  if (LoadStateFile(*this) == StateFileKind::kAbsent) (void)TakeJournalHead(*this);
}

GateSection::GateSection(ConformanceGate& g) : g_(&g) {
  if (++g.depth_ == 1) {
    status_ = g.Enter();
  } else if (g.blocked_) {
    status_ = g.blockedBy_;
  }
}

void GateSection::Release() {
  if (g_ == nullptr) return;
  if (--g_->depth_ == 0) g_->Leave();
  g_ = nullptr;
}

bool RereadState(ConformanceGate& g) {
  GateSection section(g);
  return section.ok();
}

GateFileRead ReadGateFile(const std::string& path, size_t limit) {
  GateFileRead rd;
  // ReadFile itself neither blocks on a FIFO nor follows a link; this names
  // every entry that is not a regular file alike, a directory included.
  if (file::Exists(path) && !file::RegularFileExists(path)) {
    rd.error = Error("open " + path + ": not a regular file");
    return rd;
  }
  Result<std::string> data = file::ReadFile(path, limit);
  if (data.ok()) {
    rd.data = std::move(*data);
  } else if (file::IsNotExist(data.error()) || data.error().code() == ENOTDIR) {
    // A path through something that is not a directory holds no file either.
    rd.absent = true;
  } else {
    rd.error = data.error();
    rd.tooLarge = file::IsTooLarge(data.error());
  }
  return rd;
}

bool TakeJournalHead(ConformanceGate& g) {
  Result<JournalTail> tail = ReadJournalTail(g, g.state.receiptSeq);
  // A journal that cannot be read may hold receipts past the state's head:
  // nothing is appended until a read shows it (ConformanceGate::Refresh).
  if (!tail.ok() && tail.error().code() != 0) g.journalHeadError = tail.status();
  // Without a receipt in the journal to continue from, the state's head stands.
  if (!tail.ok() || tail->seq == 0) return true;
  if (tail->seq == g.state.receiptSeq && tail->hash == HeadHash(g.state)) return true;
  const bool behind = tail->seq > g.state.receiptSeq;
  g.state.receiptSeq = tail->seq;
  g.state.lastReceiptHash = tail->hash;
  if (!behind) return true;
  if (!tail->complete) return false;
  g.state.updatedAt = tail->occurredAt;
  if (tail->transition) {
    const ConformanceReceipt& t = *tail->transition;
    g.state.previousState = t.from;
    g.state.state = t.to;
    g.state.enteredAt = t.occurredAt;
    g.state.degradedPosture = t.to == kStateDegraded ? t.posture : "";
  }
  return true;
}

Status ConformanceGate::Initialize(bool* restored) {
  if (restored != nullptr) *restored = false;
  if (Status s = file::MkdirAll(dir); !s.ok()) return s;
  GateSection section(*this);
  if (!section.ok()) return section.status();
  stateUnreadable = false;
  if (!file::Exists(Path(kStateFileName)) && StartFromJournalTransition(*this)) {
    if (restored != nullptr) *restored = true;
    return PersistState(file::Flush::kYes);
  }
  // A journal that could not be read may hold the gate already.
  if (!journalHeadError.ok()) {
    return journalHeadError.error().Wrap("conformance: journal head unknown");
  }
  std::string now = NowRFC3339();
  // A journal that holds receipts but shows no transition (its last one lies
  // beyond the tail window, or a state file that cannot be used is replaced)
  // is continued rather than restarted, so that it stays one chain and the
  // report cursor keeps pointing into it.
  StartFromJournalHead(*this, kStateBootstrap);
  if (!journalHeadError.ok()) {
    return journalHeadError.error().Wrap("conformance: journal head unknown");
  }
  state.enteredAt = now;
  state.updatedAt = now;

  ConformanceReceipt r;
  r.kind = kKindTransition;
  r.to = kStateBootstrap;
  r.reason = "conformance gate initialized";
  if (Result<ConformanceReceipt> a = AppendReceipt(*this, std::move(r)); !a.ok()) {
    return a.error();
  }
  return PersistState(file::Flush::kYes);
}

Status ConformanceGate::PersistState(file::Flush flush) {
  GateSection section(*this);
  if (!section.ok()) return section.status();
  if (!uninitialized.ok()) return uninitialized;
  // The journal holds this process's receipts; a state file that could not
  // be read is left as found.
  if (stateUnreadable) return Status::OK();
  if (Status s = file::MkdirAll(dir); !s.ok()) return s;
  state.version = kConformanceStateVersion;
  state.updatedAt = NowRFC3339();
  return file::WriteFileAtomic(Path(kStateFileName), EncodeConformanceState(state), flush);
}

void ConformanceGate::PersistAfterAppend(file::Flush flush) {
  if (Status s = PersistState(flush); !s.ok()) {
    output::Err("[QUARN] conformance: state persist failed: " + s.message() + "\n");
  }
}

Status ConformanceGate::Transition(std::string_view to, const TransitionEvidence& ev) {
  GateSection section(*this);
  if (!section.ok()) {
    return section.status().error().Wrap("conformance: transition receipt write failed");
  }
  const std::string from = state.state;
  bool known = false;
  const ConformanceTransition* edge = nullptr;
  for (const ConformanceTransition& t : ConformanceTransitions()) {
    if (t.from != from) continue;
    known = true;
    if (t.to == to) edge = &t;
  }
  if (!known) return Error("conformance: unknown current state " + text::Quote(from));
  std::string arrow = from + " " + kArrow + " " + std::string(to);
  if (edge == nullptr) return Error("conformance: transition " + arrow + " is not a legal edge");

  std::vector<std::string> missing;
  for (const std::string& name : edge->required) {
    auto it = ev.assertions.find(name);
    if (it == ev.assertions.end() || !it->second) missing.push_back(name);
  }
  if (!missing.empty()) return TransitionRefused(from, to, missing);

  ConformanceReceipt r;
  r.kind = kKindTransition;
  r.from = from;
  r.to = std::string(to);
  r.reason = ev.reason;
  r.assertions = ev.assertions;
  r.agentID = hook::AgentID();
  std::string posture;
  if (to == kStateDegraded) {
    auto [p, semantics] = DegradedPostureForEnv();
    posture = p;
    r.posture = std::move(p);
    r.summary = std::move(semantics);
  }
  if (Result<ConformanceReceipt> a = AppendReceipt(*this, std::move(r)); !a.ok()) {
    return a.error().Wrap("conformance: transition receipt write failed");
  }

  WallTime now = GetClock().Now();
  state.previousState = from;
  state.state = std::string(to);
  state.enteredAt = timefmt::RFC3339(now);
  state.degradedPosture = posture;
  PersistAfterAppend(file::Flush::kYes);
  // A schedule that cannot be written is reported by each call that finds none.
  if (to == kStateDegraded) (void)ScheduleRecoveryProbe(dir, now, 0);
  output::Err("[QUARN] conformance: " + arrow + " (" + ev.reason + ")\n");
  return Status::OK();
}

std::string ConformanceStateDir() {
  std::string home = env::Get("HOME");
  if (home.empty()) return "";
  return file::Join({home, ".config", "quarn", "conformance"});
}

bool ConformanceEnvActivated() {
  std::string v = text::ToLower(text::TrimSpace(env::Get("QUARN_CONFORMANCE")));
  return v == "1" || v == "on" || v == "true" || v == "enforce";
}

namespace {

// The first call to find no state file creates it, under the lock, unless
// another process created it in the meantime; *kind tells what was found.
Status InitializeOnce(ConformanceGate& g, StateFileKind* kind) {
  if (Status s = file::MkdirAll(g.dir); !s.ok()) return s;
  GateSection section(g);
  if (!section.ok()) return section.status();
  *kind = LoadStateFile(g);
  if (*kind != StateFileKind::kAbsent) return Status::OK();
  return g.Initialize();
}

}  // namespace

std::unique_ptr<ConformanceGate> LoadConformanceGate() {
  std::string dir = ConformanceStateDir();
  if (dir.empty()) return nullptr;
  auto g = std::make_unique<ConformanceGate>(dir);

  StateFileKind kind = LoadStateFile(*g);
  if (kind == StateFileKind::kAbsent) {
    if (!ConformanceEnvActivated()) return nullptr;
    // A lock that cannot be taken fails the call closed, as in every state.
    g->degradeWithoutLock = true;
    if (Status s = InitializeOnce(*g, &kind); !s.ok() && !g->Blocked()) {
      // Run in memory as the journal has it: the state its last transition
      // entered, so that this process's receipts continue the chain. A
      // journal without one has no "initialized": bootstrap, writing nothing.
      if (!StartFromJournalTransition(*g)) {
        StartFromJournalHead(*g, kStateBootstrap);
        g->uninitialized = s.error().Wrap("conformance: gate not initialized");
      }
      output::Err(std::string("[QUARN] conformance: cannot persist state (") + s.message() + ") " +
                  kDash + " running " + g->state.state + " in memory\n");
    }
  }
  if (kind == StateFileKind::kUnreadable || kind == StateFileKind::kUnusable) {
    output::Err(std::string("[QUARN] conformance: state file unreadable ") + kDash +
                " treating state as degraded (fail closed)\n");
  }
  g->degradeWithoutLock = true;
  return g;
}

std::pair<std::string, std::string> DegradedPostureForEnv() {
  if (hook::NormalizeQuarnMode(env::Get("QUARN_MODE")) == "learning") {
    return {kPostureLearning, kLearningSemantics};
  }
  return {kPostureEnforce, kEnforceSemantics};
}

ConformanceGate* ActiveConformanceGate() { return ActiveSlot(); }

void SetActiveConformanceGate(ConformanceGate* g) { ActiveSlot() = g; }

}  // namespace quarn::conformance
