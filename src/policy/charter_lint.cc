/*
 * Lints a JSON list of charter rules. Each rule's pattern is compiled. A pattern that fails
 * becomes an error finding, classed as an unsupported construct or a plain compile error. A
 * pattern that compiles but looks like a pipe-joined field-assignment literal becomes a warning.
 * ReadRules decodes the whole list first, and any decode failure ends the lint with a wrapped
 * error instead of findings. Hints are built from the pattern itself, offering its anchored,
 * escaped literal form.
 */
#include "policy/charter_lint.h"

#include "base/json.h"
#include "base/regex.h"
#include "policy/rules.h"

namespace quarn::policy {

namespace {

constexpr char kRulesJSONError[] = "invalid charter rules JSON";

// The fixed patterns, compiled once per process and never destroyed.
const Regex& LookaroundRE() {
  // The RegexPtr is heap-allocated and never freed, so the returned reference stays valid for the
  // whole process. It matches the openers (?=, (?!, (?<= and (?<!, but not a named group such as
  // (?<name>.
  static const RegexPtr& re = *new RegexPtr(Regex::MustCompile(R"(\(\?[=!]|\(\?<[=!])"));
  return *re;
}
const Regex& BackrefRE() {
  // Only a digit from 1 to 9 after the backslash counts, so \0 and an octal escape such as \012
  // are not taken as back-references.
  static const RegexPtr& re = *new RegexPtr(Regex::MustCompile(R"(\\[1-9])"));
  return *re;
}
const Regex& FieldAssignRE() {
  // Unanchored, so it finds assignments anywhere; in "a==|=b" only "a=" matches.
  static const RegexPtr& re = *new RegexPtr(Regex::MustCompile(R"([A-Za-z_][A-Za-z0-9_]*=)"));
  return *re;
}

// The token as a regular expression that matches exactly itself: every
// metacharacter escaped, anchored at both ends.
std::string AnchoredLiteral(std::string_view token) {
  std::string out = "^";
  for (char c : token) {
    // For "a.b(c" this yields ^a\.b\(c$, which matches that token and nothing else.
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  out += '$';
  return out;
}

constexpr char kUnsupportedHint[] =
    "The pattern engine is RE2, which has no look-ahead, look-behind or back-references. "
    "Re-express as ordered first-match rules: put a narrow allow rule AHEAD of a broad deny "
    "(charter evaluation is first-match-wins, so the earlier rule carves the exception).";

std::string CompileErrorHint(std::string_view pattern) {
  return "Check for unbalanced parentheses/brackets. If this is a literal token (e.g. a "
         "scopekey), don't write it as a regex \xE2\x80\x94 use an exact match, or anchor and "
         "escape it: " +
         AnchoredLiteral(pattern) + ".";
}

constexpr char kScopekeyMessage[] =
    "pattern compiles, but its '|' read as regex alternation rather than literal delimiters";

std::string ScopekeyHint(std::string_view pattern) {
  return "Looks like a literal scopekey/token, not a pattern. As a regex the '|' are alternation "
         "\xE2\x80\x94 this matches ANY '|'-separated fragment (over-broad) and '.' matches any "
         "char. Use an exact match, or anchor and escape it: " +
         AnchoredLiteral(pattern) + ".";
}

// The rule list, read as the rule compiler reads it.
Result<std::vector<CharterRule>> ReadRules(std::string_view rulesJSON) {
  Result<json::Value> parsed = json::ParseWhole(rulesJSON);
  if (!parsed.ok()) return parsed.error().Wrap(kRulesJSONError);
  std::vector<CharterRule> rules;
  // JSON null reads as an empty list and yields no findings.
  if (parsed->IsNull()) return rules;
  if (!parsed->IsArray()) {
    return json::UnmarshalTypeError(json::TypeName(parsed->type), "[]policy.CharterRule")
        .Wrap(kRulesJSONError);
  }
  rules.reserve(parsed->items.size());
  for (const json::Value& item : parsed->items) {
    Result<CharterRule> rule = ReadCharterRule(item);
    if (!rule.ok()) return rule.error().Wrap(kRulesJSONError);
    rules.push_back(std::move(*rule));
  }
  return rules;
}

}  // namespace

bool UsesUnsupportedConstruct(std::string_view pattern) {
  return LookaroundRE().Match(pattern) || BackrefRE().Match(pattern);
}

bool LooksLikeScopekeyLiteral(std::string_view pattern) {
  if (pattern.find('|') == std::string_view::npos) return false;
  // Any ^ or $ anywhere in the pattern rules the warning out, as in "x=1|y=2$".
  if (pattern.find_first_of("^$") != std::string_view::npos) return false;
  // The second argument caps the search; two assignments are enough to reach the threshold.
  return FieldAssignRE().FindAll(pattern, 2).size() >= 2;
}

Result<std::vector<RuleLintFinding>> LintCharterRules(std::string_view rulesJSON) {
  Result<std::vector<CharterRule>> rules = ReadRules(rulesJSON);
  if (!rules.ok()) return rules.error();

  std::vector<RuleLintFinding> findings;
  for (const CharterRule& rule : *rules) {
    // A rule with an empty pattern gets no finding.
    if (rule.pattern.empty()) continue;
    Result<RegexPtr> re = Regex::Compile(rule.pattern);
    if (!re.ok()) {
      // The construct check runs only on a pattern that failed to compile, which decides whether
      // the hint is the rule-reordering advice or the escaping advice.
      bool unsupported = UsesUnsupportedConstruct(rule.pattern);
      findings.push_back(RuleLintFinding{
          rule.ruleID, rule.pattern, kLintSeverityError,
          unsupported ? kLintUnsupportedConstruct : kLintCompileError, re.error().message(),
          unsupported ? std::string(kUnsupportedHint) : CompileErrorHint(rule.pattern)});
      continue;
    }
    // Reached only by patterns that compiled, so each rule gets at most one finding.
    if (LooksLikeScopekeyLiteral(rule.pattern)) {
      findings.push_back(RuleLintFinding{rule.ruleID, rule.pattern, kLintSeverityWarn,
                                         kLintScopekeyLiteral, kScopekeyMessage,
                                         ScopekeyHint(rule.pattern)});
    }
  }
  return findings;
}

}  // namespace quarn::policy
