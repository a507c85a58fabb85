/*
 * Keeps one process-wide session store, session-state writer and adapter, which InitCanonical
 * builds once, and turns each governed call into a canonical pre-tool-call event. CanonicalPreHook
 * needs InitCanonical to have run first. For a session the store lacks, it writes a synthesized
 * origin, then builds the event with a time-based action id. CanonicalPostDecision packs the local
 * verdict into an InternalDecision, which EncodeInternalDecision writes as JSON for debug output.
 */
#include "hook/canonical_bridge.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/build_info.h"
#include "base/clock.h"
#include "base/env.h"
#include "base/json.h"
#include "base/output.h"
#include "policy/canonical_events.h"
#include "policy/gateway_writer.h"
#include "policy/session_store.h"

namespace quarn::hook {

namespace {

// Built once per process and never destroyed: the store's sweep thread runs
// until the process ends.
policy::SessionStateStore* canonicalStore = nullptr;
policy::GatewayWriter* canonicalWriter = nullptr;
// Stored after the store and writer with release order, so a reader whose acquire load sees it
// non-null also sees the other two built.
std::atomic<policy::ClaudeCodeAdapter*> canonicalAdapter{nullptr};  // set last
std::once_flag canonicalOnce;

// "quarn-hook-" and the local time as YYYYMMDD-HHMMSS.
std::string DefaultSessionID(WallTime now) { return "quarn-hook-" + timefmt::LocalStamp(now); }

// The action id is the session, the tool name and the nanoseconds since the epoch; at
// 2026-03-01T12:00:00Z, session "s-once" and tool "Bash" give "s-once-Bash-1772366400000000000".
std::string ActionID(const std::string& sessionID, const std::string& toolName, WallTime now) {
  int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return sessionID + "-" + toolName + "-" + std::to_string(nanos);
}

void WriteIDs(json::Writer* w, const std::optional<std::vector<std::string>>& ids) {
  // An absent list is written as null, while a present but empty one would be written as [].
  if (!ids) {
    w->Null();
    return;
  }
  w->BeginArray();
  for (const std::string& id : *ids) w->String(id);
  w->EndArray();
}

void WriteOptional(json::Writer* w, const std::optional<std::string>& s) {
  if (s) {
    w->String(*s);
  } else {
    w->Null();
  }
}

}  // namespace

std::string EncodeInternalDecision(const InternalDecision& d) {
  json::Writer w;
  w.BeginObject();
  w.Key("root_verdict");
  WriteOptional(&w, d.rootVerdict);
  w.Key("leaf_verdict");
  WriteOptional(&w, d.leafVerdict);
  w.Key("winning_resolution").String(d.winningResolution);
  w.Key("winning_source").String(d.winningSource);
  w.Key("root_matched_rule_ids");
  WriteIDs(&w, d.rootMatchedRuleIDs);
  w.Key("leaf_matched_rule_ids");
  WriteIDs(&w, d.leafMatchedRuleIDs);
  w.Key("standing_approval_rule_id");
  WriteOptional(&w, d.standingApprovalRuleID);
  w.Key("standing_approval_applied").Bool(d.standingApprovalApplied);
  w.EndObject();
  return w.Take();
}

void InitCanonical(const std::string& apiKey, const std::string& gatewayURL) {
  // Only the first call's key and URL are used; later calls change nothing, whatever their
  // arguments.
  std::call_once(canonicalOnce, [&] {
    canonicalStore = policy::NewSessionStateStore();
    canonicalWriter = new policy::GatewayWriter(gatewayURL, apiKey);
    canonicalAdapter.store(new policy::ClaudeCodeAdapter(canonicalStore, kBuildVersion),
                           std::memory_order_release);
  });
}

CanonicalEvent CanonicalPreHook(const PreInput& req) {
  policy::ClaudeCodeAdapter* adapter = canonicalAdapter.load(std::memory_order_acquire);
  if (adapter == nullptr) return nullptr;
  std::string sessionID = req.sessionID;
  if (sessionID.empty()) sessionID = DefaultSessionID(GetClock().Now());

  // The origin is written only when the store has no state for the session. The bridge tests show
  // that later calls of the same session write nothing, even after a failed write that only
  // printed a report.
  if (canonicalStore->Get(sessionID) == nullptr) {
    policy::OriginCaptured origin = adapter->SynthesizeOrigin(sessionID);
    canonicalWriter->WriteSessionState(origin);
  }

  std::string action = ActionID(sessionID, req.toolName, GetClock().Now());
  return std::make_shared<const policy::ToolCallPre>(
      adapter->TranslateToolCall(sessionID, req.toolName, req.toolInput, action));
}

std::optional<InternalDecision> CanonicalPostDecision(
    const CanonicalEvent& event, const std::string& rootVerdict,
    const std::optional<std::string>& leafVerdict, const std::string& effectiveVerdict,
    const std::string& source, const std::vector<std::string>& matchedRuleIDs) {
  if (event == nullptr) return std::nullopt;
  InternalDecision d;
  d.rootVerdict = rootVerdict;
  d.leafVerdict = leafVerdict;
  d.winningResolution = effectiveVerdict;
  d.winningSource = source;
  // An empty list stays absent, so the record shows null rather than [].
  if (!matchedRuleIDs.empty()) d.rootMatchedRuleIDs = matchedRuleIDs;
  if (env::Get("QUARN_DEBUG") == "1") {
    output::Err("[QUARN] decision: " + EncodeInternalDecision(d) + "\n");
  }
  return d;
}

}  // namespace quarn::hook
