#include "hook/ladder.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/output.h"
#include "base/process.h"
#include "base/text.h"
#include "hook/banner.h"
#include "hook/canonical_bridge.h"
#include "hook/charter.h"
#include "hook/charter_cache.h"
#include "hook/deny_receipt.h"
#include "hook/escalation.h"
#include "hook/evaluate_response.h"
#include "hook/gate_hooks.h"
#include "hook/gateway.h"
#include "hook/gateway_eval.h"
#include "hook/identity.h"
#include "hook/local_eval.h"
#include "hook/org_info.h"
#include "hook/pre.h"
#include "hook/shadow_log.h"
#include "hook/summary.h"
#include "hook/verdict.h"
#include "policy/recovery_safe_allowlist.h"

namespace quarn::hook {

namespace {

using text::kDash;
constexpr char kCheck[] = "\xE2\x9C\x93";  // ✓
constexpr char kWarn[] = "\xE2\x9A\xA0";   // ⚠

// One local decision recorded through the bridge (same root and effective
// verdict, no leaf verdict).
void PostDecision(const CanonicalEvent& event, const std::string& verdict,
                  const std::string& source, std::vector<std::string> ruleIDs) {
  (void)CanonicalPostDecision(event, verdict, std::nullopt, verdict, source, ruleIDs);
}

// No charter is at hand: the gateway evaluates the call, unless the
// organisation evaluates locally; then the gate decides when active, else
// enforce mode denies and advisory mode allows.
int DecideWithoutCharter(const PreInput& req, const std::string& apiKey, const std::string& base,
                         const OrgInfo& org, bool enforce) {
  if (org.evaluationMode != "local") {
    return EvaluateWithGateway(req, apiKey, base, enforce, std::nullopt);
  }
  if (GateActive()) return GateNoCharter(req, apiKey, base);
  if (!enforce) return 0;
  output::Err("[QUARN] FAIL CLOSED: no valid charter available, denying all tool calls\n");
  OutputDeny(std::string("QUARN: no valid charter available ") + kDash +
             " all tool calls denied until charter is restored");
  return 2;
}

// A charter is at hand: the recovery allowlist of the bundled minimum-safe
// charter, then the charter's rules, then the gateway unless the organisation
// evaluates locally.
int DecideWithCharter(const PreInput& req, const std::string& apiKey, const std::string& base,
                      const OrgInfo& org, bool enforce, const CanonicalEvent& event,
                      const std::optional<CharterCacheEntry>& charter) {
  const CharterCacheEntry& ch = *charter;
  if (Status s = ValidateCharter(ch); !s.ok()) {
    output::Err("[QUARN] charter validation warning: " + s.message() + "\n");
  }

  if (ch.schemaVersion == kBundledMinimumSafeSchema && text::EqualFold(ch.defaultVerdict, "deny")) {
    if (std::optional<policy::RecoverySafeMatch> m =
            policy::MatchRecoverySafeAction(req.toolName, req.toolInput)) {
      PostDecision(event, "allow", "bundled_minimum_safe_recovery", {m->entryID});
      output::Err("[QUARN] bundled minimum-safe recovery allowlist " + m->entryID + " permitted\n");
      return 0;
    }
  }

  policy::EvalResult rr = EvaluateRulesLocally(ch, req);
  if (!rr.error.ok()) {
    // A pattern of this charter does not compile after all: the charter
    // counts as rejected for it, and what stands in for such a charter
    // decides (its rules are all compiled, so this happens at most once).
    std::optional<CharterCacheEntry> standIn = StandInForFaultyCharter(org.orgID, rr.error);
    if (!standIn) return DecideWithoutCharter(req, apiKey, base, org, enforce);
    return DecideWithCharter(req, apiKey, base, org, enforce, event, standIn);
  }

  if (!rr.matched && rr.verdict == "deny") {
    if (enforce) {
      PostDecision(event, "deny", "root", {});
      output::Err("[QUARN] default policy deny: " + req.toolName + "\n");
      OutputDeny("QUARN: default policy deny");
      return 2;
    }
    output::Err(std::string("QUARN ") + kWarn + " " + req.toolName + " " + kDash +
                " default policy deny (advisory)\n");
    return 0;
  }

  if (rr.matched && rr.rule != nullptr) {
    const policy::CharterRule& rule = *rr.rule;
    output::Err("[QUARN] rule matched: " + rule.tool + " " + rule.pattern + " " + kDash +
                " verdict: " + rr.verdict + "\n");
    if (rr.verdict == "deny") {
      std::string reason = rule.reason.empty() ? "action denied by charter rule" : rule.reason;
      PostDecision(event, "deny", "root", {rule.ruleID});
      ReportLocalDeny(apiKey, base, req, &rule, &ch);
      if (enforce) {
        OutputDeny("QUARN: " + reason);
        return 2;
      }
      output::Err(std::string("QUARN ") + kWarn + " " + req.toolName + " " + kDash +
                  " local rule deny (advisory)\n");
      return 0;
    }
    if (rr.verdict == "escalate") {
      if (!enforce) {
        output::Err("[QUARN] would escalate: " + Summarize(req.toolName, req.toolInput) +
                    " (advisory mode " + kDash + " upgrade to enforce)\n");
        return 0;
      }
      PostDecision(event, "escalate", "root", {rule.ruleID});
      output::Err("[QUARN] escalating: " + rule.tool + " " + rule.pattern + "\n");
      EvaluateResponse local;
      local.verdict = "escalate";
      local.ruleID = rule.ruleID;
      local.denialReason =
          rule.reason.empty() ? std::string("matched Agent Policy escalation rule") : rule.reason;
      HandleEscalation(req, local);
    }
  }

  if (org.evaluationMode == "local") {
    PostDecision(event, "allow", "root", {});
    output::Err(std::string("QUARN ") + kCheck + " " + req.toolName + "\n");
    return 0;
  }
  return EvaluateWithGateway(req, apiKey, base, enforce, charter);
}

}  // namespace

int RunGovernedPreWith(std::string_view input) {
  const bool gate = GateActive();

  // Without an API key the call is not governed (denied under the gate).
  std::string apiKey = env::Get("QUARN_API_KEY");
  if (apiKey.empty()) {
    if (!gate) return 0;
    GateDeny("no QUARN identity (API key) present in " + GateStateName() + " state");
    return 2;
  }

  // In enforce mode and under the gate an unattributable agent is denied.
  if (gate || NormalizeQuarnMode(env::Get("QUARN_MODE")) == "enforce") {
    auto [code, denied] = DenyIfUnattributedAgent();
    if (denied) return code;
  }

  // The banner, once a day.
  PrintBannerOnce(apiKey);

  // The hook input; input that cannot be read proceeds (denied under the gate).
  Result<PreInput> decoded = DecodePreInput(input);
  if (!decoded.ok()) {
    if (gate) {
      GateDeny("tool call unparseable");
      return 2;
    }
    output::Err(std::string("QUARN governance unavailable ") + kDash + " tool call proceeding\n");
    return 0;
  }
  const PreInput& req = *decoded;

  // The gateway, the organisation, and whether its plan enforces.
  std::string base = GatewayBaseURL();
  OrgInfo org = FetchOrgInfo(apiKey, base);
  const bool enforce = gate || IsEnforceMode(org.tier);
  if (!enforce) NoteAdvisoryPosture();

  // The call's canonical event.
  InitCanonical(apiKey, base);
  CanonicalEvent event = CanonicalPreHook(req);

  // A host below the minimum version is denied in enforce mode, else warned of.
  std::string version;
  if (Status s = CheckClaudeCodeVersion(&version); !s.ok()) {
    if (enforce) {
      OutputDeny(s.message());
      output::Err(s.message() + "\n");
      return 2;
    }
    output::Err("[QUARN] Warning: " + s.message() + "\n");
  } else if (!version.empty()) {
    output::Err("[QUARN] Claude Code " + version + "\n");
  }

  // The shadow log tallies the call; it decides nothing.
  ShadowEvaluate(req);

  // The active charter, from the cache or the gateway.
  std::optional<CharterCacheEntry> charter = FetchActiveCharter(apiKey, base, org.orgID);
  if (!charter) return DecideWithoutCharter(req, apiKey, base, org, enforce);

  return DecideWithCharter(req, apiKey, base, org, enforce, event, charter);
}

Status CheckClaudeCodeVersion(std::string* version) {
  version->clear();
  process::Options opts;
  opts.argv = {"claude", "--version"};
  opts.timeout = kClaudeVersionTimeout;
  process::Outcome out = process::Run(opts);
  if (!out.Success() || out.timedOut) return Status::OK();
  std::vector<std::string_view> fields = text::Fields(text::TrimSpace(out.out));
  if (fields.empty()) return Status::OK();
  *version = std::string(fields[0]);
  if (CompareVersions(*version, kMinClaudeCodeVersion) < 0) {
    return Error("QUARN: Claude Code " + *version + " is below minimum " + kMinClaudeCodeVersion +
                 ". Run: claude update");
  }
  return Status::OK();
}

int CompareVersions(std::string_view a, std::string_view b) {
  std::vector<std::string_view> pa = text::Split(a, ".");
  std::vector<std::string_view> pb = text::Split(b, ".");
  auto part = [](const std::vector<std::string_view>& parts, size_t i) -> int64_t {
    if (i >= parts.size()) return 0;
    int64_t v = 0;
    (void)text::ParseInt64(parts[i], &v);  // clamped when out of range, 0 when not a number
    return v;
  };
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    int64_t x = part(pa, i), y = part(pb, i);
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

bool IsEnforceMode(std::string_view plan) {
  for (const char* p : kEnforcingPlans) {
    if (plan == p) return true;
  }
  return false;
}

}  // namespace quarn::hook
