/*
 * Builds a learning policy receipt for one call, wraps it in the shared upload envelope and posts
 * it to the gateway, reporting only whether it was accepted. BuildLearningPolicyReceipt fills the
 * policy fields from the decision and describes the action through the taxonomy helpers.
 * EncodeLearningPolicyReceipt and WriteEnvelope turn the receipt into compact JSON in a fixed
 * member order. EncodeLearningReceiptUpload then places that JSON under payloadMember, beside the
 * envelope fields sorted by name. Receipt ids take their random part from RandomSlot, which tests
 * may replace.
 */
#include "learning/learning_receipt.h"

#include <chrono>
#include <map>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/env.h"
#include "base/http.h"
#include "base/json.h"
#include "base/output.h"
#include "base/process.h"
#include "base/text.h"
#include "hook/escalation.h"
#include "hook/gateway.h"
#include "hook/summary.h"
#include "hook/tenant.h"
#include "learning/action_taxonomy.h"
#include "policy/adapter_version.h"
#include "policy/gateway_request.h"

namespace quarn::learning {

namespace {

// Empty until a test sets it; never deleted.
RandomSource& RandomSlot() {
  static RandomSource& r = *new RandomSource;
  return r;
}

Result<std::string> RandomBytes(size_t n) {
  const RandomSource& r = RandomSlot();
  // An empty function means no replacement, so the crypto source is used.
  return r ? r(n) : crypto::RandomBytes(n);
}

void WriteStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// Members are written in the fixed order shown; array members are always present, as [] when
// empty, while repo is left out when empty.
void WriteEnvelope(json::Writer& w, const LearningActionEnvelope& e) {
  w.BeginObject();
  w.Key("version").String(e.version);
  w.Key("runtime").String(e.runtime);
  w.Key("lane").String(e.lane);
  w.Key("tool").String(e.tool);
  w.Key("action").String(e.action);
  w.Key("identity").BeginObject();
  w.Key("agentId").String(e.identity.agentId);
  w.Key("sessionId").String(e.identity.sessionId);
  w.Key("accountId").String(e.identity.accountId);
  w.EndObject();
  w.Key("target").BeginObject();
  w.Key("paths");
  WriteStrings(w, e.target.paths);
  w.Key("host").String(e.target.host);
  w.Key("environment").String(e.target.environment);
  w.Key("resourceIds");
  WriteStrings(w, e.target.resourceIds);
  if (!e.target.repo.empty()) w.Key("repo").String(e.target.repo);
  w.EndObject();
  w.Key("operationClass").String(e.operationClass);
  w.Key("normalizedCommand").BeginObject();
  w.Key("kind").String(e.normalizedCommand.kind);
  w.Key("executable").String(e.normalizedCommand.executable);
  w.Key("argv");
  WriteStrings(w, e.normalizedCommand.argv);
  w.EndObject();
  w.Key("payloadHash").String(e.payloadHash);
  w.Key("confidence").String(e.confidence);
  w.Key("unknown");
  WriteStrings(w, e.unknown);
  w.Key("canonicalScopeKey").String(e.canonicalScopeKey);
  w.EndObject();
}

}  // namespace

void SetReceiptRandomSourceForTesting(RandomSource source) { RandomSlot() = std::move(source); }

std::string EncodeLearningPolicyReceipt(const LearningPolicyReceipt& r) {
  json::Writer w;
  w.BeginObject();
  w.Key("policyVersion").String(r.policyVersion);
  w.Key("policyHash").String(r.policyHash);
  w.Key("policyProfile").String(r.policyProfile);
  w.Key("ruleId").String(r.ruleId);
  w.Key("canonicalRiskId").String(r.canonicalRiskId);
  w.Key("verdict").String(r.verdict);
  w.Key("wouldBeVerdict").String(r.wouldBeVerdict);
  w.Key("wouldStepUp").Bool(r.wouldStepUp);
  w.Key("wouldDeny").Bool(r.wouldDeny);
  w.Key("actionEnvelope");
  WriteEnvelope(w, r.actionEnvelope);
  w.Key("evidence").BeginObject();
  w.Key("toolName").String(r.evidence.toolName);
  w.Key("summary").String(r.evidence.summary);
  // raw is a nested object holding only the tool name.
  w.Key("raw").BeginObject().Key("tool").String(r.evidence.rawTool).EndObject();
  w.EndObject();
  w.Key("occurredAt").String(r.occurredAt);
  w.EndObject();
  return w.Take();
}

std::string EncodeLearningReceiptUpload(const LearningReceiptUpload& u) {
  // Each member's value as compact JSON, keyed by name: the map keeps them in
  // byte order of their names.
  std::map<std::string, std::string> members;
  members["adapter"] = json::Quote(u.adapter);
  // count is written as a bare number; every other member except the payload is a JSON string.
  members["count"] = std::to_string(u.count);
  members["occurred_at"] = json::Quote(u.occurred_at);
  members["outcome"] = json::Quote(u.outcome);
  // The payload goes under the caller's member name; e.g. "policy_receipt" sorts between "outcome"
  // and "receipt_id".
  members[u.payloadMember] = json::Compact(u.payloadJSON);
  members["receipt_id"] = json::Quote(u.receipt_id);
  members["source"] = json::Quote(u.source);
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // Before the first member out holds only the opening brace, so that member gets no leading
    // comma.
    if (out.size() > 1) out += ',';
    json::AppendString(&out, name);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

std::string LearningRuntimeName() {
  std::string name = hook::FirstNonEmptyEnv({"QUARN_ADAPTER_ID", "QUARN_ADAPTER"});
  // Unset or blank adapter variables fall back to the fixed default name.
  return name.empty() ? "openclaw" : name;
}

LearningPolicyReceipt BuildLearningPolicyReceipt(const hook::PreInput& req, std::string_view agent,
                                                 std::string_view profile,
                                                 const policy::FloorDecision& decision) {
  const LearningDerivedAction action = DeriveLearningAction(req.toolName, req.toolInput);
  const std::string path = LearningPathFromTool(req.toolInput);
  const std::string resource = LearningResourceFromTool(req.toolInput);
  const std::string runtime = LearningRuntimeName();

  LearningPolicyReceipt r;
  r.policyVersion = policy::kAgentPolicyVersion;
  r.policyHash = policy::AgentPolicyCatalogHash();
  // The profile is normalised again here, so callers may pass a raw value.
  r.policyProfile = policy::NormalizeAgentPolicyProfile(profile);
  r.ruleId = decision.ruleID;
  r.canonicalRiskId = decision.canonicalRiskID;
  r.verdict = decision.verdict;
  // In learning mode the would-be verdict is the decision's own verdict.
  r.wouldBeVerdict = decision.verdict;
  r.wouldStepUp = decision.wouldStepUp;
  r.wouldDeny = decision.wouldDeny;

  LearningActionEnvelope& e = r.actionEnvelope;
  e.version = kActionEnvelopeVersion;
  e.runtime = runtime;
  e.lane = "pre_execution";
  e.tool = req.toolName;
  e.action = runtime + ":" + action.operationClass;
  // The account id is always "unknown".
  e.identity = {std::string(agent), req.sessionID, "unknown"};
  // The taxonomy helpers return "unknown" when nothing was found; that value is kept out of the
  // lists and recorded in unknown instead.
  if (path != "unknown") e.target.paths.push_back(path);
  e.target.host = process::Hostname();
  std::string environment(text::TrimSpace(env::Get("ENV")));
  e.target.environment = environment.empty() ? "unknown" : environment;
  if (resource != "unknown") e.target.resourceIds.push_back(resource);
  e.operationClass = action.operationClass;
  const bool shell = req.toolName == "Bash";
  e.normalizedCommand.kind = shell ? "shell" : "tool";
  e.normalizedCommand.executable = action.executable;
  // For a shell call argv holds the executable; otherwise it holds the lower-cased tool name, e.g.
  // "Read" gives ["read"].
  e.normalizedCommand.argv = {shell ? action.executable : text::ToLower(req.toolName)};
  // Empty tool input is hashed as "{}", so missing input and an empty object share one hash.
  e.payloadHash =
      "sha256:" + crypto::Sha256Hex(req.toolInput.empty() ? std::string_view("{}") : req.toolInput);
  // Partial only when both path and resource are unknown; one known target makes it complete.
  e.confidence = path == "unknown" && resource == "unknown" ? "partial" : "complete";
  // repo is always listed because it is never filled in here.
  e.unknown.push_back("repo");
  if (path == "unknown") e.unknown.push_back("path");
  if (resource == "unknown") e.unknown.push_back("resource");
  e.canonicalScopeKey =
      LearningScopeKey(runtime, agent, "unknown", "unknown", path, resource, action.scopedAction);

  r.evidence.toolName = req.toolName;
  r.evidence.summary = hook::Summarize(req.toolName, req.toolInput);
  r.evidence.rawTool = req.toolName;

  r.occurredAt = timefmt::RFC3339(GetClock().Now());
  return r;
}

std::string LearningReceiptID(std::string_view sessionID) {
  std::string session = hook::SafeStateScopeSegment(sessionID);
  // The scope segment "unknown-account" appears as "nosession" in the id.
  if (session == "unknown-account") session = "nosession";
  const WallTime now = GetClock().Now();
  std::string bytes;
  // A random result of any other length counts as a failure.
  if (Result<std::string> random = RandomBytes(8); random.ok() && random->size() == 8) {
    bytes = std::move(*random);
  } else {
    // Fallback: the first eight decimal digits of the nanosecond clock, e.g. 123456789012 gives
    // "12345678", hex-encoded as "3132333435363738".
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    bytes = std::to_string(nanos).substr(0, 8);
  }
  // Eight bytes hex-encode to the 16 digits of the id's last part.
  return "quarn_hook_" + session + "_" + std::to_string(timefmt::UnixMillis(now)) + "_" +
         crypto::HexEncode(bytes);
}

bool PostLearningReceiptBestEffort(std::string_view gatewayURL, std::string_view apiKey,
                                   std::string_view agent, const hook::PreInput& req,
                                   std::string_view profile,
                                   const policy::FloorDecision& decision) {
  // The receipt's occurredAt also becomes the envelope's occurred_at, so both times agree.
  const LearningPolicyReceipt receipt = BuildLearningPolicyReceipt(req, agent, profile, decision);
  const std::string id = LearningReceiptID(req.sessionID);

  LearningReceiptUpload upload;
  upload.adapter = policy::CapturedByString();
  upload.occurred_at = receipt.occurredAt;
  upload.payloadMember = "policy_receipt";
  upload.payloadJSON = EncodeLearningPolicyReceipt(receipt);
  upload.receipt_id = id;
  upload.source = kLearningReceiptSource;

  http::Request hr =
      policy::NewGatewayRequest(gatewayURL, apiKey, "POST", kLearningReceiptsPath,
                                hook::GatingHTTPTimeout(), EncodeLearningReceiptUpload(upload));
  hook::SetObservabilityHeaders(&hr, req.sessionID);
  const http::Response resp = http::Send(hr);
  // A request that could not be built returns false without a log line; a send failure or a
  // non-2xx status is logged as non-blocking and also returns false.
  if (resp.failure == http::Failure::kBuild) return false;
  if (resp.failure == http::Failure::kSend) {
    output::Err("[QUARN] quarn-hook learning receipt unavailable (non-blocking): " + resp.error +
                "\n");
    return false;
  }
  // E.g. 204 counts as accepted, while 300 or 404 count as rejected.
  if (resp.status < 200 || resp.status > 299) {
    output::Err("[QUARN] quarn-hook learning receipt rejected (non-blocking): HTTP " +
                std::to_string(resp.status) + "\n");
    return false;
  }
  output::Err("[QUARN] learning receipt posted receipt_id=" + id + "\n");
  return true;
}

}  // namespace quarn::learning
