// The charter rule engine: charter rule records, their compiled form, and the
// decision of one tool call against a compiled charter.
//
// Everything here is pure (no files, environment or clock). A compiled list
// is only read by EvaluateRules, so one list may serve any number of threads.
#ifndef QUARN_POLICY_RULES_H_
#define QUARN_POLICY_RULES_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/regex.h"
#include "base/result.h"
#include "policy/pattern_screen.h"

namespace quarn::policy {

// One rule as a charter carries it. JSON members, in writing order: tool,
// pattern, verdict, fallback, reason, rule_id, then action_category,
// lease_scope and receipt_policy, each left out when empty.
struct CharterRule {
  std::string tool;      // exact tool name; "*" applies to every tool
  std::string pattern;   // searched in the match string; empty = every call of the tool
  std::string verdict;   // "approve", "deny", "escalate", "shadow" or anything, passed through
  std::string fallback;  // decision during a gateway outage
  std::string reason;
  std::string ruleID;
  std::string actionCategory;
  std::string leaseScope;     // "exact_action_only" or "category_window" on synthetic rules
  std::string receiptPolicy;  // "decision_and_outcome" on synthetic rules

  bool operator==(const CharterRule&) const = default;
};

// Writes `rule` as a JSON object into `w` (strings as json::Quote writes them,
// "<", ">" and "&" escaped).
void WriteCharterRule(json::Writer& w, const CharterRule& rule);
// The same as a compact JSON text.
std::string CharterRuleJSON(const CharterRule& rule);
// Reads one rule from a parsed JSON value with record binding (unknown
// members ignored, names matched exactly then case-insensitively, null gives
// the empty rule; a wrong member type is an error).
Result<CharterRule> ReadCharterRule(const json::Value& v);

// A charter rule with its compiled pattern.
//
// Patterns are compiled when first needed: CompileCharterRules proves every
// pattern valid up front (short plain patterns by a syntax screen that reads
// them as the engine does, all others by compiling them on the spot), and a
// pattern that was screened is compiled by the first Regex(), Matches() or
// Compile() call that reaches it; Matches() skips even that for text that
// lacks every literal of which each match must contain one. The compilation
// is thread-safe and happens at most once per rule and list (copies of a
// CompiledRule share it). Other code should use these calls, never assume the
// pattern was compiled eagerly.
class CompiledRule {
 public:
  CompiledRule() = default;
  // `regex` may be null for a rule whose pattern is to be compiled on first use.
  CompiledRule(CharterRule rule, RegexPtr regex);

  CharterRule rule;

  // The compiled pattern; nullptr when the pattern is empty or does not compile.
  RegexPtr Regex() const;
  // Whether the pattern is empty or found somewhere in `text`. A pattern
  // that fails to compile on first use is the error CompileCharterRules gives
  // for it ("rule \"<id>\" has invalid regex \"<pattern>\": ..."), never a
  // quiet "no match".
  Result<bool> Matches(std::string_view text) const;
  // Compiles the pattern now if it was left for first use; the same error.
  Status Compile() const;

 private:
  // First use takes the mutex; later ones only read `ready` (std::call_once
  // would cost a futex system call per rule on first use).
  struct Lazy {
    std::atomic<const ::quarn::Regex*> ready{nullptr};
    RequiredLiterals screen;  // of a screened pattern; may tell nothing
    bool failed = false;      // guarded by mu
    std::string error;        // the engine's error once failed; guarded by mu
    std::mutex mu;
    RegexPtr regex;  // written once under mu, before ready is published
  };
  const ::quarn::Regex* Get() const;  // compiles on first use; null if that failed
  Error Failure() const;              // the error of a pattern that failed to compile
  std::shared_ptr<Lazy> lazy_;        // null when the pattern is empty
};

// The decision for one call.
//
// `rule` is the deciding rule, null when nothing matched. For a charter rule
// it points at the rule member of the compiled list's element (it does not
// own it: the list must outlive the result, and `rule.get() == &list[i].rule`
// identifies the element). For a synthetic rule (sanctioned recovery, spawn,
// unchecked expansion, delete) the result owns it.
//
// `error` is set when the walk reached a rule whose pattern, compiled on first
// use, does not compile. A list holding that pattern is no charter at all
// (CompileCharterRules refuses it), so the call is not decided: `matched` is
// false, `rule` null and `verdict` empty, and the caller treats the charter
// as one rejected for that pattern.
struct EvalResult {
  bool matched = false;
  std::shared_ptr<const CharterRule> rule;
  std::string verdict;
  Status error;
};

// Reads a JSON array of CharterRule (null reads as an empty array) and
// compiles every non-empty pattern exactly as written. Errors:
// "invalid charter rules JSON: <decoder error>" and
// "rule <id> has invalid regex <pattern>: <engine error>" with the id and the
// pattern quoted by text::Quote; one bad pattern rejects the whole list.
Result<std::vector<CompiledRule>> CompileCharterRules(std::string_view rulesJSON);

// Compiles every pattern of the list that was left for first use; the first
// that fails gives its error. Afterwards no rule of the list can fault.
Status CompileDeferredPatterns(const std::vector<CompiledRule>& compiled);

// Decides one call; the first step that decides wins: a sanctioned recovery
// command is approved; an empty charter gives `defaultVerdict`; the first rule
// whose tool is "*" or `toolName` and whose pattern matches decides with its
// own verdict (a rule reached whose pattern fails to compile ends the walk
// with `error` set); a call of a shell tool (policy/shell_tools.h) then goes
// to the spawn classifier, is escalated when the classifiers' second reading
// of its command stops at a bound (ExpandStatically), and goes to the delete
// classifier; otherwise `defaultVerdict`.
EvalResult EvaluateRules(const std::vector<CompiledRule>& compiled, std::string_view toolName,
                         std::string_view toolInput, std::string_view defaultVerdict);

// The one text of a tool call that patterns are matched against: the first
// string among the members "command", "path", "file_path" and "url"; else the
// "map[...]" rendering of the whole object; else (input not a JSON object)
// the raw input unchanged.
std::string ExtractMatchString(std::string_view toolInput);

// The fixed texts of the synthetic rules.
namespace synthetic_rules {
inline constexpr char kRecoveryReason[] =
    "pre-risk allowlist matched sanctioned QUARN recovery command shape";
inline constexpr char kRecoveryRuleID[] = "agent.allowlist.sanctioned_quarn_recovery";
inline constexpr char kRecoveryActionCategory[] = "sanctioned_recovery_path";
inline constexpr char kReceiptPolicy[] = "decision_and_outcome";
inline constexpr char kLeaseExactAction[] = "exact_action_only";
inline constexpr char kLeaseCategoryWindow[] = "category_window";
inline constexpr char kUncheckedExpansionRuleID[] = "shell.expansion_unchecked";
inline constexpr char kUncheckedExpansionReason[] =
    "shell command expands past what the classifiers read; approval required";
}  // namespace synthetic_rules

}  // namespace quarn::policy

#endif  // QUARN_POLICY_RULES_H_
