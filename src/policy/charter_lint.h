// The charter linter: finds the rules whose pattern the matcher would refuse
// (and so reject the whole charter), and the patterns that compile but are
// really pipe-joined scope-key literals matching far more than they say.
// It reports; it changes nothing.
#ifndef QUARN_POLICY_CHARTER_LINT_H_
#define QUARN_POLICY_CHARTER_LINT_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quarn::policy {

// One problem with one rule. JSON members: rule_id, pattern, severity, kind,
// message, hint.
struct RuleLintFinding {
  std::string ruleID;    // the rule's rule_id
  std::string pattern;   // the rule's pattern as written
  std::string severity;  // "error" or "warn"
  std::string kind;      // "unsupported_construct", "compile_error" or "scopekey_literal"
  std::string message;   // what is wrong
  std::string hint;      // how to fix it

  bool operator==(const RuleLintFinding&) const = default;
};

inline constexpr char kLintSeverityError[] = "error";
inline constexpr char kLintSeverityWarn[] = "warn";
inline constexpr char kLintUnsupportedConstruct[] = "unsupported_construct";
inline constexpr char kLintCompileError[] = "compile_error";
inline constexpr char kLintScopekeyLiteral[] = "scopekey_literal";

// Reads `rulesJSON` as CompileCharterRules does (a JSON array of charter
// rules; null is an empty list) and returns at most one finding per rule, in
// rule order. Only an unreadable list is an error:
// "invalid charter rules JSON: <decoder error>".
Result<std::vector<RuleLintFinding>> LintCharterRules(std::string_view rulesJSON);

// A look-ahead or look-behind opener, or a numbered back-reference.
bool UsesUnsupportedConstruct(std::string_view pattern);
// An unanchored pattern with a '|' and at least two "name=" field assignments.
bool LooksLikeScopekeyLiteral(std::string_view pattern);

}  // namespace quarn::policy

#endif  // QUARN_POLICY_CHARTER_LINT_H_
