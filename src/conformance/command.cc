#include "conformance/command.h"

#include <string>

#include "base/env.h"
#include "base/file.h"
#include "base/output.h"
#include "base/text.h"
#include "conformance/journal.h"
#include "hook/charter.h"
#include "hook/gateway.h"
#include "hook/identity.h"
#include "hook/org_info.h"
#include "policy/recovery_safe_allowlist.h"

namespace quarn::conformance {

namespace {

constexpr char kUsage[] = "usage: quarn-hook conformance <status|init|advance|reconcile>\n";

// The gate counts as loaded when its state file reads, parses and names a
// state, and the journal shows what it may have missed (TakeJournalHead). A
// state file that exists but cannot be read (other than for its size) leaves
// *unreadable set.
bool LoadGate(ConformanceGate& g, Status* unreadable = nullptr) {
  GateFileRead rd = ReadGateFile(g.Path(kStateFileName), kStateFileMaxBytes);
  if (!rd.absent && !rd.error.ok() && !rd.tooLarge) {
    if (unreadable != nullptr) *unreadable = rd.error;
    return false;
  }
  if (rd.absent || !rd.error.ok()) return false;
  Result<ConformanceStateFile> st = DecodeConformanceState(rd.data);
  if (!st.ok() || st->state.empty()) return false;
  g.state = std::move(*st);
  return TakeJournalHead(g);
}

void PrintStatus(const ConformanceGate& g, const output::Sink& out) {
  const ConformanceStateFile& s = g.state;
  out("state: " + s.state + "\n");
  out("entered_at: " + s.enteredAt + "\n");
  if (s.state == kStateDegraded) {
    out("degraded_posture: " +
        (s.degradedPosture.empty() ? std::string(kPostureEnforce) : s.degradedPosture) + "\n");
    OutageTracker tr = ReadOutageTracker(g);
    if (!tr.nextProbeAt.empty()) out("next_recovery_probe_at: " + tr.nextProbeAt + "\n");
    if (Status blocked = OutageRecordBlocked(g.dir); !blocked.ok()) {
      out("recovery_blocked: " + blocked.message() + "\n");
    }
  }
  out("receipt_seq: " + std::to_string(s.receiptSeq) + "\n");
  out("receipt_chain_head: " + ShortHash(s.lastReceiptHash) + "\n");
  out("allowlist_version: " + policy::RecoverySafeAllowlistVersion() + "\n");
  out("state_dir: " + g.dir + "\n");
}

// Evidence for bootstrap → registered.
TransitionEvidence BootstrapEvidence(const std::string& key, const std::string& gatewayURL) {
  TransitionEvidence ev;
  ev.reason = "bootstrap assertions";
  ev.assertions["identity_present"] =
      !key.empty() && !hook::IsForbiddenGenericAgentID(hook::AgentID());
  const bool reachable = ProbeReachabilityOnly(gatewayURL, key);
  ev.assertions["gateway_reachable"] = reachable;
  if (reachable) {
    hook::OrgInfo org = hook::FetchOrgInfo(key, gatewayURL);
    ev.assertions["policy_fetched"] =
        hook::FetchActiveCharter(key, gatewayURL, org.orgID).has_value();
  }
  return ev;
}

int Refused(const Status& st, const output::Sink& errOut) {
  errOut(st.message() + "\n");
  return kExitRefused;
}

// A transition to `to` whose write left unknown whether the journal holds it
// is made when the journal, read again, shows it; the failure is then a
// warning.
bool Made(ConformanceGate& g, const Status& st, std::string_view to, const output::Sink& errOut) {
  if (st.ok()) return true;
  if (g.journalHeadError.ok() || !RereadState(g) || g.state.state != to) return false;
  errOut("[QUARN] conformance: " + st.message() + "; the journal shows state " + g.state.state +
         "\n");
  return true;
}

}  // namespace

int ConformanceAdvance(ConformanceGate& g, const output::Sink& out, const output::Sink& errOut) {
  const std::string key = env::Get("QUARN_API_KEY");
  const std::string gatewayURL = hook::GatewayBaseURL();
  const std::string& state = g.state.state;

  if (state == kStateBootstrap) {
    TransitionEvidence ev = BootstrapEvidence(key, gatewayURL);
    Status st = g.Transition(kStateRegistered, ev);
    if (!Made(g, st, kStateRegistered, errOut)) return Refused(st, errOut);
    out("conformance: advanced bootstrap \xE2\x86\x92 registered\n");
    return kExitOK;
  }
  if (state == kStateRegistered) {
    TransitionEvidence ev = GatherEarnEvidence(key, gatewayURL);
    Status st;
    {
      GateSection section(g);
      st = g.Transition(kStateEnforcing, ev);
      if (st.ok()) (void)ResetOutageTracker(g);
    }
    if (!Made(g, st, kStateEnforcing, errOut)) return Refused(st, errOut);
    out("conformance: advanced registered \xE2\x86\x92 enforcing (earned)\n");
    return kExitOK;
  }
  if (state == kStateDegraded) {
    TransitionEvidence ev = GatherEarnEvidence(key, gatewayURL);
    ReconcileTurn turn(g);
    ReconcileResult rec = ReconcileConformanceReceipts(g, turn, gatewayURL, key);
    if (rec.skipped > 0) errOut("reconcile: " + SkippedLinesNote(rec) + "\n");
    if (!rec.error.ok()) {
      errOut("reconcile before recovery failed: " + rec.error.message() + "\n");
      return Refused(UnreconciledRefusal(), errOut);
    }
    out("reconcile: " + std::to_string(rec.reported) + " receipt(s) reported\n");
    ev.assertions["receipts_reconciled"] = true;
    Status st;
    {
      GateSection section(g);
      st = g.Transition(kStateRegistered, ev);
      if (st.ok()) (void)ResetOutageTracker(g);
    }
    if (!Made(g, st, kStateRegistered, errOut)) return Refused(st, errOut);
    // The transition's receipt, left by the journal to reconciliation, is
    // reported now, after the backlog: the receipts that follow it are then
    // reported at once with nothing left ahead of them.
    (void)ReconcileConformanceReceipts(g, turn, gatewayURL, key);
    out("conformance: advanced degraded \xE2\x86\x92 registered\n");
    return kExitOK;
  }
  if (state == kStateEnforcing) {
    out("conformance: already enforcing\n");
    return kExitOK;
  }
  if (state == kStateBreakGlass) {
    errOut(
        "conformance: break_glass \xE2\x80\x94 reinstall required (quarn-hook install) before "
        "re-entering bootstrap\n");
    return kExitRefused;
  }
  errOut("conformance: unknown state " + text::Quote(state) + "\n");
  return kExitRefused;
}

int RunConformanceCmd(const std::vector<std::string>& args, const output::Sink& out,
                      const output::Sink& errOut) {
  if (args.empty()) {
    errOut(kUsage);
    return output::kExitUsage;
  }
  const std::string dir = ConformanceStateDir();
  if (dir.empty()) {
    errOut("BLOCKED cannot resolve home directory\n");
    return kExitBlocked;
  }
  ConformanceGate g(dir);
  const std::string& sub = args[0];

  if (sub == "init") {
    // Under the lock, so that of two inits one finds the other's gate.
    Status st = file::MkdirAll(dir);
    GateSection section(g);
    if (st.ok()) st = section.status();
    Status unreadable = Status::OK();
    bool active = st.ok() && LoadGate(g, &unreadable);
    // A state file that cannot be read may hold a live gate: never replaced.
    if (st.ok() && !active) st = unreadable;
    // The journal may hold the gate already (an init killed before its state
    // file was in place, or the file lost): then only the state file is written.
    if (st.ok() && !active) st = g.Initialize(&active);
    if (!st.ok()) {
      errOut("BLOCKED conformance init failed: " + st.message() + "\n");
      return kExitBlocked;
    }
    if (active) {
      out("conformance: already active (state=" + g.state.state + ")\n");
      return kExitOK;
    }
    out("conformance: initialized (state=bootstrap)\n");
    return kExitOK;
  }
  // The other subcommands read without the lock; advance takes it for its
  // transition, after the requests that gather its evidence.
  const bool loaded = LoadGate(g);
  if (sub == "status") {
    if (!loaded) {
      out("conformance: inactive (no state file; legacy behavior)\n");
      out("state_dir: " + dir + "\n");
      return kExitOK;
    }
    PrintStatus(g, out);
    return kExitOK;
  }
  if (sub == "advance") {
    if (!loaded) {
      errOut("BLOCKED conformance not initialized; run `quarn-hook conformance init` first\n");
      return kExitBlocked;
    }
    return ConformanceAdvance(g, out, errOut);
  }
  if (sub == "reconcile") {
    if (!loaded) {
      errOut("BLOCKED conformance not initialized\n");
      return kExitBlocked;
    }
    const std::string key = env::Get("QUARN_API_KEY");
    if (key.empty()) {
      errOut("BLOCKED no QUARN_API_KEY for reconciliation\n");
      return kExitBlocked;
    }
    ReconcileTurn turn(g);
    if (turn.busy()) {
      out("reconcile: " + turn.status().message() + "; reporting left to it\n");
      return kExitOK;
    }
    ReconcileResult rec = ReconcileConformanceReceipts(g, turn, hook::GatewayBaseURL(), key);
    if (rec.skipped > 0) errOut("reconcile: " + SkippedLinesNote(rec) + "\n");
    if (!rec.error.ok()) {
      errOut("reconcile: " + rec.error.message() + "\n");
      return kExitRefused;
    }
    out("reconcile: " + std::to_string(rec.reported) + " receipt(s) reported\n");
    return kExitOK;
  }
  errOut("unknown conformance subcommand: " + sub + "\n");
  return output::kExitUsage;
}

}  // namespace quarn::conformance
