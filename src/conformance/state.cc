#include "conformance/state.h"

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
constexpr char kDash[] = "\xE2\x80\x94";   // —

const char kLearningSemantics[] =
    "degraded semantics: catastrophic-floor actions fail closed; non-floor actions observe with "
    "local receipts (Phase-1 learning posture, ADR-0011 amendments 1+5)";
const char kEnforceSemantics[] =
    "degraded semantics: governed actions fail closed; only the frozen recovery-safe allowlist "
    "proceeds, receipted per use (ADR-0011 amendments 2+3+5)";

std::string nowRFC3339() { return timefmt::RFC3339(GetClock().Now()); }

// A fresh chain: version set, nothing else but the state and the head.
conformanceStateFile bareState(std::string state, uint64_t seq, std::string hash) {
  conformanceStateFile s;
  s.Version = kConformanceStateVersion;
  s.State = std::move(state);
  s.ReceiptSeq = seq;
  s.LastReceiptHash = std::move(hash);
  return s;
}

conformanceGate*& activeSlot() {
  static conformanceGate* g = nullptr;
  return g;
}

}  // namespace

std::string encodeConformanceState(const conformanceStateFile& s) {
  json::Writer w;
  w.BeginObject();
  w.Key("version").String(s.Version);
  w.Key("state").String(s.State);
  if (!s.PreviousState.empty()) w.Key("previous_state").String(s.PreviousState);
  w.Key("entered_at").String(s.EnteredAt);
  w.Key("updated_at").String(s.UpdatedAt);
  w.Key("receipt_seq").Uint(s.ReceiptSeq);
  w.Key("last_receipt_hash").String(s.LastReceiptHash);
  if (!s.DegradedPosture.empty()) w.Key("degraded_posture").String(s.DegradedPosture);
  w.EndObject();
  return w.Take();
}

Result<conformanceStateFile> decodeConformanceState(std::string_view data) {
  Result<json::Value> v = json::ParseWhole(data);
  if (!v.ok()) return v.error();
  conformanceStateFile s;
  for (Status st : {json::BindCheckObject(*v, "main.conformanceStateFile"),
                    json::BindString(*v, "version", &s.Version),
                    json::BindString(*v, "state", &s.State),
                    json::BindString(*v, "previous_state", &s.PreviousState),
                    json::BindString(*v, "entered_at", &s.EnteredAt),
                    json::BindString(*v, "updated_at", &s.UpdatedAt),
                    json::BindUint64(*v, "receipt_seq", &s.ReceiptSeq),
                    json::BindString(*v, "last_receipt_hash", &s.LastReceiptHash),
                    json::BindString(*v, "degraded_posture", &s.DegradedPosture)}) {
    if (!st.ok()) return st.error();
  }
  return s;
}

const std::vector<conformanceTransition>& conformanceTransitions() {
  static const std::vector<conformanceTransition>& table = *new std::vector<conformanceTransition>{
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
      {kStateDegraded,
       kStateRegistered,
       {"gateway_reachable", "policy_fetched", "receipts_reconciled"}},
      {kStateDegraded,
       kStateEnforcing,
       {"native_gate_disabled", "gateway_reachable", "posture_verified",
        "reachability_probe_round_trip", "receipts_reconciled"}},
      {kStateDegraded, kStateBreakGlass, {"operator_break_glass"}},
      {kStateBreakGlass, kStateBootstrap, {"reinstall"}},
  };
  return table;
}

std::string conformanceGate::path(std::string_view name) const {
  return file::Join({dir, name});
}

Status conformanceGate::initialize() {
  if (Status s = file::MkdirAll(dir); !s.ok()) return s;
  std::string now = nowRFC3339();
  // A journal that already holds receipts (the state file was lost) is
  // continued rather than restarted, so that it stays one chain and the
  // report cursor keeps pointing into it.
  auto [head_hash, head_seq] = recoverChainHead(*this);
  state = bareState(kStateBootstrap, head_seq, head_hash);
  state.EnteredAt = now;
  state.UpdatedAt = now;

  conformanceReceipt r;
  r.Kind = kKindTransition;
  r.To = kStateBootstrap;
  r.Reason = "conformance gate initialized";
  if (Result<conformanceReceipt> a = appendReceipt(*this, std::move(r)); !a.ok()) {
    return a.error();
  }
  return persistState();
}

Status conformanceGate::persistState() {
  if (Status s = file::MkdirAll(dir); !s.ok()) return s;
  state.Version = kConformanceStateVersion;
  state.UpdatedAt = nowRFC3339();
  return file::WriteFileAtomic(path(kStateFileName), encodeConformanceState(state));
}

Status conformanceGate::Transition(std::string_view to, const TransitionEvidence& ev) {
  const std::string from = state.State;
  bool known = false;
  const conformanceTransition* edge = nullptr;
  for (const conformanceTransition& t : conformanceTransitions()) {
    if (t.From != from) continue;
    known = true;
    if (t.To == to) edge = &t;
  }
  if (!known) return Error("conformance: unknown current state " + text::Quote(from));
  std::string arrow = from + " " + kArrow + " " + std::string(to);
  if (edge == nullptr) return Error("conformance: transition " + arrow + " is not a legal edge");

  std::vector<std::string> missing;
  for (const std::string& name : edge->Required) {
    auto it = ev.Assertions.find(name);
    if (it == ev.Assertions.end() || !it->second) missing.push_back(name);
  }
  if (!missing.empty()) {
    return Error("conformance: transition " + arrow +
                 " refused; failed assertions: " + text::Join(missing, ", "));
  }

  conformanceReceipt r;
  r.Kind = kKindTransition;
  r.From = from;
  r.To = std::string(to);
  r.Reason = ev.Reason;
  r.Assertions = ev.Assertions;
  r.AgentID = hook::agentID();
  std::string posture;
  if (to == kStateDegraded) {
    auto [p, semantics] = degradedPostureForEnv();
    posture = p;
    r.Posture = std::move(p);
    r.Summary = std::move(semantics);
  }
  if (Result<conformanceReceipt> a = appendReceipt(*this, std::move(r)); !a.ok()) {
    return a.error().Wrap("conformance: transition receipt write failed");
  }

  WallTime now = GetClock().Now();
  state.PreviousState = from;
  state.State = std::string(to);
  state.EnteredAt = timefmt::RFC3339(now);
  state.DegradedPosture = posture;
  if (Status s = persistState(); !s.ok()) {
    return s.error().Wrap("conformance: state persist failed");
  }
  if (to == kStateDegraded) scheduleRecoveryProbe(dir, now, 0);
  output::Err("[QUARN] conformance: " + arrow + " (" + ev.Reason + ")\n");
  return Status::OK();
}

std::string conformanceStateDir() {
  std::string home = env::Get("HOME");
  if (home.empty()) return "";
  return file::Join({home, ".config", "quarn", "conformance"});
}

bool conformanceEnvActivated() {
  std::string v = text::ToLower(text::TrimSpace(env::Get("QUARN_CONFORMANCE")));
  return v == "1" || v == "on" || v == "true" || v == "enforce";
}

std::unique_ptr<conformanceGate> loadConformanceGate() {
  std::string dir = conformanceStateDir();
  if (dir.empty()) return nullptr;
  auto g = std::make_unique<conformanceGate>(dir);

  Result<std::string> data = file::ReadFile(g->path(kStateFileName));
  if (!data.ok()) {
    if (!conformanceEnvActivated()) return nullptr;
    if (Status s = g->initialize(); !s.ok()) {
      // Run in bootstrap from the journal's head, so that this process's
      // receipts continue whatever chain the journal already holds.
      auto [hash, seq] = recoverChainHead(*g);
      g->state = bareState(kStateBootstrap, seq, hash);
      output::Err(std::string("[QUARN] conformance: cannot persist state (") + s.message() + ") " +
                  kDash + " running bootstrap in memory\n");
    }
    return g;
  }

  Result<conformanceStateFile> parsed = decodeConformanceState(*data);
  if (!parsed.ok() || parsed->State.empty()) {
    output::Err(std::string("[QUARN] conformance: state file unreadable ") + kDash +
                " treating state as degraded (fail closed)\n");
    auto [hash, seq] = recoverChainHead(*g);
    g->state = bareState(kStateDegraded, seq, hash);
    return g;
  }
  g->state = std::move(*parsed);
  return g;
}

std::pair<std::string, std::string> degradedPostureForEnv() {
  if (hook::normalizeQuarnMode(env::Get("QUARN_MODE")) == "learning") {
    return {kPostureLearning, kLearningSemantics};
  }
  return {kPostureEnforce, kEnforceSemantics};
}

conformanceGate* activeConformanceGate() { return activeSlot(); }

void setActiveConformanceGate(conformanceGate* g) { activeSlot() = g; }

}  // namespace quarn::conformance
