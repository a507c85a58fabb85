// The Agent Policy floor: one tool call judged against the compiled-in risk
// catalog under a policy profile ("low", "medium" or "high") and a session
// origin ("interactive" or "autonomous"). At profile "low" it is the
// catastrophic floor.
//
// Evaluation is pure apart from the catalog, which is decoded at most once per
// process (at the first evaluation, not at start-up), its outcome, catalog or
// error, kept for the process. A rule's pattern is compiled only when a call
// reaches the rule (its profile and tool apply) with evidence that may match
// it, once per process. Safe from any thread.
#ifndef QUARN_POLICY_AGENT_POLICY_FLOOR_H_
#define QUARN_POLICY_AGENT_POLICY_FLOOR_H_

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"
#include "base/result.h"
#include "policy/pattern_screen.h"

namespace quarn::policy {

// The catalog's format version tag.
inline constexpr char kAgentPolicyVersion[] = "agent-policy-v1";

// The decision for one call. wouldStepUp and wouldDeny follow verdict.
struct FloorDecision {
  std::string verdict;          // "approve", "deny" or "escalate"
  std::string ruleID;           // deciding catalog rule, or a fixed id (agent_policy_ids)
  std::string canonicalRiskID;  // the rule's risk class, or the fixed one
  std::string reason;           // one sentence for people
  bool wouldStepUp = false;     // verdict == "escalate"
  bool wouldDeny = false;       // verdict == "deny"
  std::string policyProfile;    // the normalised profile the evaluation ran under

  bool operator==(const FloorDecision&) const = default;
};

// Judges one call. `toolName` exactly as the host sends it, `toolInput` the
// raw JSON tool input, `profile` any text (normalised inside), `sessionOrigin`
// "autonomous" (exactly) or anything else for an interactive session. A call
// of any shell tool (policy/shell_tools.h) meets the catalog as a Bash call;
// its command is matched as written, as bash expands it and as the simple
// commands bash runs (ExpandStatically), and a tool's paths as given and as
// AgentPolicyPathReadings reads them: a further reading decides where the
// first matches nothing or where its verdict is stricter. A command whose
// reading passes its bound or meets a renamed program gets the unchecked
// decision with the origin default verdict, unless a rule gives that verdict
// or a stricter one. Never fails: a catalog that cannot be loaded gives the
// unavailable decision with the origin default verdict.
FloorDecision EvaluateAgentPolicy(std::string_view toolName, std::string_view toolInput,
                                  std::string_view profile, std::string_view sessionOrigin);

// EvaluateAgentPolicy at profile "low".
FloorDecision EvaluateCatastrophicFloor(std::string_view toolName, std::string_view toolInput,
                                        std::string_view sessionOrigin);

// Trimmed and lower-cased; "low", "medium" and "high" as such, anything else
// (the empty text included) "medium".
std::string NormalizeAgentPolicyProfile(std::string_view value);

// "sha256:" and 64 lower-case hex digits of SHA-256 over the exact stored
// bytes of the catalog document. Computed on every call, whether or not the
// catalog loads.
std::string AgentPolicyCatalogHash();

// The fixed decisions' ids.
namespace agent_policy_ids {
inline constexpr char kRecoveryRuleID[] = "agent.allowlist.sanctioned_quarn_recovery";
inline constexpr char kRecoveryRiskID[] = "sanctioned_recovery_path";
inline constexpr char kUnavailableRuleID[] = "agent.policy.catalog_unavailable";
inline constexpr char kUnavailableRiskID[] = "policy_catalog_unavailable";
inline constexpr char kHighDefaultRuleID[] = "agent.high.default_step_up";
inline constexpr char kHighDefaultRiskID[] = "high_profile_action_tool_default";
inline constexpr char kDefaultRuleID[] = "agent.default.allow";
inline constexpr char kDefaultRiskID[] = "default_allow";
inline constexpr char kCatastrophicRmRuleID[] = "agent.fs.catastrophic_rm";
inline constexpr char kUncheckedExpansionRuleID[] = "agent.shell.expansion_unchecked";
inline constexpr char kUncheckedExpansionRiskID[] = "shell_expansion_unchecked";
}  // namespace agent_policy_ids

// --- The catalog and its parts (exposed for tests) --------------------------

// One catalog entry as the document holds it.
struct AgentPolicyRule {
  std::string id;                     // id
  std::string canonicalRiskID;        // canonicalRiskId
  std::string description;            // description (never used in a decision)
  std::vector<std::string> tools;     // tools; "*" stands for every tool
  std::string pattern;                // pattern, matched against the evidence text
  std::string verdict;                // verdict; empty means the origin default
  std::vector<std::string> profiles;  // profiles
};

// An entry with its pattern ("(?i)" + pattern), compiled on first use, or,
// for the catastrophic rm rule only, its hand-written matcher.
//
// Evidence that holds none of the texts of Screen() cannot match (for the
// matcher rule: cannot match its head pattern), and the pattern is not
// compiled for it. The texts are found by the first call that reaches the
// rule, the pattern is compiled by the first that needs it, each at most once
// and from any thread; copies share them.
class CompiledAgentPolicyRule {
 public:
  // The catastrophic rm rule.
  CompiledAgentPolicyRule(AgentPolicyRule rule, bool (*matcher)(std::string_view));
  // Any other rule.
  explicit CompiledAgentPolicyRule(AgentPolicyRule rule);

  AgentPolicyRule rule;
  bool (*matcher)(std::string_view) = nullptr;

  // Texts of which every match holds one (none for a pattern outside the
  // screen's grammar).
  const RequiredLiterals& Screen() const;
  // Whether the rule matches `evidence`. A pattern that does not compile
  // gives "rule <id> pattern does not compile as RE2: <engine error>", on
  // this call and every later one.
  Result<bool> Matches(std::string_view evidence) const;
  // The compiled pattern, compiling it now if no call has; null for the
  // matcher rule. The same error.
  Result<const Regex*> Compiled() const;
  // Whether the pattern has been compiled (or has failed to).
  bool compiled() const;

 private:
  struct Lazy;
  std::shared_ptr<Lazy> lazy_;  // null for the matcher rule
};

// The compiled-in catalog document, byte for byte.
std::string_view AgentPolicyRulesJSON();

// Decodes a catalog document and prepares its rules, compiling no pattern.
// Errors: "embedded agent policy rules invalid: <reader error>" and a changed
// catastrophic rm pattern.
Result<std::vector<CompiledAgentPolicyRule>> CompileAgentPolicyRules(std::string_view document);

// Prepares a document on the first Load only and keeps the outcome, catalog or
// error, for every later Load. Concurrent first callers wait for the one load.
// A pattern that fails to compile on first use fails the catalog from then
// on, as a load error would have.
class AgentPolicyCatalogOnce {
 public:
  explicit AgentPolicyCatalogOnce(std::string_view document) : document_(document) {}
  AgentPolicyCatalogOnce(const AgentPolicyCatalogOnce&) = delete;
  AgentPolicyCatalogOnce& operator=(const AgentPolicyCatalogOnce&) = delete;

  // The prepared list (never null on success), or the error.
  Result<const std::vector<CompiledAgentPolicyRule>*> Load();
  // Fails the loaded catalog: every later Load gives `err` (the first one kept).
  void Fail(const Error& err);
  // Number of loads done so far (0 or 1).
  int loads() const { return loads_; }

 private:
  std::string_view document_;
  std::once_flag once_;
  std::optional<std::vector<CompiledAgentPolicyRule>> rules_;
  std::optional<Error> error_;
  int loads_ = 0;
  std::mutex failMu_;
  std::optional<Error> failed_;  // guarded by failMu_
};

// The process-wide catalog, loaded on first use.
Result<const std::vector<CompiledAgentPolicyRule>*> LoadAgentPolicyRules();

// EvaluateAgentPolicy against the given catalog.
FloorDecision EvaluateAgentPolicyWith(AgentPolicyCatalogOnce& catalog, std::string_view toolName,
                                      std::string_view toolInput, std::string_view profile,
                                      std::string_view sessionOrigin);

// The text a call's rules are matched against: for "Bash"/"exec" the command
// (else cmd), for "WebFetch" the url (else uri), for other tools the non-empty
// path members joined by line feeds.
std::string AgentPolicyEvidence(std::string_view toolName, std::string_view toolInput);

// Further readings of a tool's paths (the evidence of a call that is neither
// a shell command nor a fetch), each path as the kernel opens it
// (file::CleanSlashes) and with ".." resolved as well (file::Clean); those
// that differ from the evidence. They may only refuse.
std::vector<std::string> AgentPolicyPathReadings(std::string_view evidence);

// Exactly what the catastrophic rm pattern would decide, case-insensitively,
// in time linear in the evidence length.
bool MatchesCatastrophicRmFloor(std::string_view evidence);

// The matcher's steps: every match of the head pattern whose flag span (up to
// the first line feed, ";", "|" or "&") holds an "r" and an "f" and after which
// the tail pattern matches. The matcher answers the tail question without
// running the tail pattern per head match; the catalog's pattern for the rule
// must equal kCatastrophicRmPattern byte for byte.
namespace agent_policy_catalog {
inline constexpr char kCatastrophicRmHeadRE[] = R"((?i)(^|[;&|\s])rm\s+-)";
inline constexpr char kCatastrophicRmTailRE[] =
    R"((?i)^[^\n;|&]*(\s+/\s|\s+/(--no-preserve-root|$)))";
inline constexpr char kCatastrophicRmPattern[] =
    R"((^|[;&|\s])rm\s+-(?=[^\n;|&]*r)(?=[^\n;|&]*f)[^\n;|&]*(\s+/\s|\s+/(?:--no-preserve-root|$)))";
}  // namespace agent_policy_catalog

}  // namespace quarn::policy

#endif  // QUARN_POLICY_AGENT_POLICY_FLOOR_H_
