#include "policy/rules.h"

#include <optional>
#include <utility>

#include "base/text.h"
#include "policy/delete_taxonomy.h"
#include "policy/pattern_screen.h"
#include "policy/recovery_recogniser.h"
#include "policy/shell_expansion.h"
#include "policy/shell_tools.h"
#include "policy/spawn_classifier.h"

namespace quarn::policy {

namespace {

constexpr char kRulesJSONError[] = "invalid charter rules JSON";
constexpr char kRuleTypeName[] = "policy.CharterRule";
constexpr char kRuleListTypeName[] = "[]policy.CharterRule";

// Member names of the match-string candidates, in order of preference.
constexpr std::string_view kMatchMembers[] = {"command", "path", "file_path", "url"};

EvalResult Decided(std::shared_ptr<const CharterRule> rule) {
  EvalResult r;
  r.matched = true;
  r.verdict = rule->verdict;
  r.rule = std::move(rule);
  return r;
}

EvalResult Faulted(Error fault) {
  EvalResult r;
  r.error = std::move(fault);
  return r;
}

// The error of a rule whose pattern the engine refuses.
Error InvalidPattern(const CharterRule& rule, std::string_view engineError) {
  return Error("rule " + text::Quote(rule.ruleID) + " has invalid regex " +
               text::Quote(rule.pattern) + ": " + std::string(engineError));
}

EvalResult Undecided(std::string_view defaultVerdict) {
  EvalResult r;
  r.verdict = std::string(defaultVerdict);
  return r;
}

std::shared_ptr<const CharterRule> RecoveryRule(std::string_view toolName) {
  using namespace synthetic_rules;
  auto rule = std::make_shared<CharterRule>();
  rule->tool = std::string(toolName);
  rule->verdict = "approve";
  rule->fallback = "approve";
  rule->reason = kRecoveryReason;
  rule->ruleID = kRecoveryRuleID;
  rule->actionCategory = kRecoveryActionCategory;
  rule->receiptPolicy = kReceiptPolicy;
  return rule;
}

// A rule of the shell classifiers: for Bash, its id the action category.
std::shared_ptr<const CharterRule> ShellRule(std::string_view verdict, std::string_view fallback,
                                             std::string reason, std::string_view id,
                                             std::string_view leaseScope) {
  auto rule = std::make_shared<CharterRule>();
  rule->tool = "Bash";
  rule->verdict = std::string(verdict);
  rule->fallback = std::string(fallback);
  rule->reason = std::move(reason);
  rule->ruleID = std::string(id);
  rule->actionCategory = std::string(id);
  rule->leaseScope = std::string(leaseScope);
  rule->receiptPolicy = synthetic_rules::kReceiptPolicy;
  return rule;
}

// A spawn's rule; its stepUp is not consulted.
std::shared_ptr<const CharterRule> SpawnRule(const ChildAgentSpawn& spawn) {
  return ShellRule(spawn.deny ? "deny" : "escalate", "deny", spawn.reason, spawn.category,
                   synthetic_rules::kLeaseExactAction);
}

// A command the classifiers cannot clear: a person decides, one call at a time.
std::shared_ptr<const CharterRule> UncheckedExpansionRule() {
  using namespace synthetic_rules;
  return ShellRule("escalate", "deny", kUncheckedExpansionReason, kUncheckedExpansionRuleID,
                   kLeaseExactAction);
}

std::shared_ptr<const CharterRule> DeleteRule(const DeleteClassification& del) {
  using namespace synthetic_rules;
  const bool shadow = del.receiptOnly && !del.stepUp;
  return ShellRule(shadow ? "shadow" : "escalate", shadow ? "approve" : "deny", del.reason,
                   del.category, del.leaseEligible ? kLeaseCategoryWindow : kLeaseExactAction);
}

}  // namespace

// --- CharterRule JSON -------------------------------------------------------

void WriteCharterRule(json::Writer& w, const CharterRule& rule) {
  w.BeginObject();
  w.Key("tool").String(rule.tool);
  w.Key("pattern").String(rule.pattern);
  w.Key("verdict").String(rule.verdict);
  w.Key("fallback").String(rule.fallback);
  w.Key("reason").String(rule.reason);
  w.Key("rule_id").String(rule.ruleID);
  if (!rule.actionCategory.empty()) w.Key("action_category").String(rule.actionCategory);
  if (!rule.leaseScope.empty()) w.Key("lease_scope").String(rule.leaseScope);
  if (!rule.receiptPolicy.empty()) w.Key("receipt_policy").String(rule.receiptPolicy);
  w.EndObject();
}

std::string CharterRuleJSON(const CharterRule& rule) {
  json::Writer w;
  WriteCharterRule(w, rule);
  return w.Take();
}

Result<CharterRule> ReadCharterRule(const json::Value& v) {
  CharterRule rule;
  Status s = json::BindCheckObject(v, kRuleTypeName);
  if (!s.ok()) return s.error();
  if (v.IsNull()) return rule;
  struct Field {
    std::string_view name;
    std::string CharterRule::*member;
  };
  static constexpr Field kFields[] = {
      {"tool", &CharterRule::tool},
      {"pattern", &CharterRule::pattern},
      {"verdict", &CharterRule::verdict},
      {"fallback", &CharterRule::fallback},
      {"reason", &CharterRule::reason},
      {"rule_id", &CharterRule::ruleID},
      {"action_category", &CharterRule::actionCategory},
      {"lease_scope", &CharterRule::leaseScope},
      {"receipt_policy", &CharterRule::receiptPolicy},
  };
  // One pass over the members in document order, so that the last of
  // several members naming one field wins; a name binds to the field it
  // equals exactly, else to the one it equals under case folding.
  for (const auto& [name, value] : v.members) {
    const Field* field = nullptr;
    for (const Field& f : kFields) {
      if (name == f.name) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      for (const Field& f : kFields) {
        if (text::EqualFold(name, f.name)) {
          field = &f;
          break;
        }
      }
    }
    if (field == nullptr || value.IsNull()) continue;
    if (!value.IsString()) {
      return json::UnmarshalTypeError(json::TypeName(value.type), "string",
                                      "CharterRule." + std::string(field->name));
    }
    rule.*(field->member) = value.str;
  }
  return rule;
}

// --- CompiledRule -------------------------------------------------------------

CompiledRule::CompiledRule(CharterRule r, RegexPtr regex) : rule(std::move(r)) {
  if (rule.pattern.empty()) return;
  lazy_ = std::make_shared<Lazy>();
  if (regex != nullptr) {
    lazy_->regex = std::move(regex);
    lazy_->ready.store(lazy_->regex.get(), std::memory_order_release);
  } else if (IsPlainPattern(rule.pattern)) {
    lazy_->screen = FindRequiredLiterals(rule.pattern);
  }
}

RegexPtr CompiledRule::Regex() const {
  if (lazy_ == nullptr) return nullptr;
  Get();
  std::lock_guard<std::mutex> lock(lazy_->mu);
  return lazy_->regex;
}

const ::quarn::Regex* CompiledRule::Get() const {
  Lazy& lazy = *lazy_;
  if (const ::quarn::Regex* re = lazy.ready.load(std::memory_order_acquire)) return re;
  std::lock_guard<std::mutex> lock(lazy.mu);
  if (lazy.regex == nullptr && !lazy.failed) {
    // The pattern passed the validity screen when the list was compiled, and
    // screened patterns stay far below the engine's limits, so this succeeds;
    // should it fail all the same, callers get the error, never "no match".
    auto compiled = ::quarn::Regex::Compile(rule.pattern);
    if (compiled.ok()) {
      lazy.regex = std::move(*compiled);
      lazy.ready.store(lazy.regex.get(), std::memory_order_release);
    } else {
      lazy.error = compiled.error().message();
      lazy.failed = true;
    }
  }
  return lazy.regex.get();
}

Error CompiledRule::Failure() const {
  std::lock_guard<std::mutex> lock(lazy_->mu);
  return InvalidPattern(rule, lazy_->error);
}

Result<bool> CompiledRule::Matches(std::string_view text) const {
  if (lazy_ == nullptr) return true;
  if (!lazy_->screen.MayMatch(text)) return false;
  const ::quarn::Regex* re = Get();
  if (re == nullptr) return Failure();
  return re->Match(text);
}

Status CompiledRule::Compile() const {
  if (lazy_ == nullptr || Get() != nullptr) return Status::OK();
  return Failure();
}

// --- Compilation --------------------------------------------------------------

Result<std::vector<CompiledRule>> CompileCharterRules(std::string_view rulesJSON) {
  auto parsed = json::ParseWhole(rulesJSON);
  if (!parsed.ok()) return parsed.error().Wrap(kRulesJSONError);
  const json::Value& list = *parsed;
  std::vector<CharterRule> rules;
  if (!list.IsNull()) {
    if (!list.IsArray()) {
      return json::UnmarshalTypeError(json::TypeName(list.type), kRuleListTypeName)
          .Wrap(kRulesJSONError);
    }
    rules.reserve(list.items.size());
    for (const json::Value& item : list.items) {
      auto rule = ReadCharterRule(item);
      if (!rule.ok()) return rule.error().Wrap(kRulesJSONError);
      rules.push_back(std::move(*rule));
    }
  }

  std::vector<CompiledRule> compiled;
  compiled.reserve(rules.size());
  for (CharterRule& rule : rules) {
    RegexPtr regex;
    if (!rule.pattern.empty() && !IsPlainPattern(rule.pattern)) {
      auto re = Regex::Compile(rule.pattern);
      if (!re.ok()) return InvalidPattern(rule, re.error().message());
      regex = std::move(*re);
    }
    compiled.emplace_back(std::move(rule), std::move(regex));
  }
  return compiled;
}

Status CompileDeferredPatterns(const std::vector<CompiledRule>& compiled) {
  for (const CompiledRule& c : compiled) {
    if (Status s = c.Compile(); !s.ok()) return s;
  }
  return Status::OK();
}

// --- Evaluation ---------------------------------------------------------------

EvalResult EvaluateRules(const std::vector<CompiledRule>& compiled, std::string_view toolName,
                         std::string_view toolInput, std::string_view defaultVerdict) {
  // The match string is taken once, and only when something needs it.
  std::optional<std::string> match;
  auto matchString = [&]() -> const std::string& {
    if (!match) match = ExtractMatchString(toolInput);
    return *match;
  };

  if ((toolName == "Bash" || toolName == "exec") &&
      IsSanctionedQuarnRecoveryMatchString(toolName, matchString())) {
    return Decided(RecoveryRule(toolName));
  }
  if (compiled.empty()) return Undecided(defaultVerdict);

  for (const CompiledRule& c : compiled) {
    if (c.rule.tool != "*" && c.rule.tool != toolName) continue;
    if (!c.rule.pattern.empty()) {
      Result<bool> found = c.Matches(matchString());
      if (!found.ok()) return Faulted(found.error());
      if (!*found) continue;
    }
    // Non-owning: the rule lives in the caller's list.
    return Decided(std::shared_ptr<const CharterRule>(std::shared_ptr<void>(), &c.rule));
  }

  if (IsShellToolCall(toolName, toolInput)) {
    // The command as written and once more as bash expands it, read once
    // for both classifiers.
    const std::string& command = matchString();
    std::optional<StaticExpansion> expanded;
    if (MayExpand(command)) expanded = ExpandStatically(command);
    const StaticExpansion* second = expanded ? &*expanded : nullptr;
    if (auto spawn = ClassifyChildAgentSpawn(command, second)) return Decided(SpawnRule(*spawn));
    // What a reading cut short did not reach may hold anything; such a
    // command rides no delete category's lease either.
    if (second != nullptr && !second->complete) return Decided(UncheckedExpansionRule());
    if (auto del = ClassifyDeleteCommand(command, second)) return Decided(DeleteRule(*del));
  }
  return Undecided(defaultVerdict);
}

// --- Match string ---------------------------------------------------------------

std::string ExtractMatchString(std::string_view toolInput) {
  auto parsed = json::ParseWholeAnyDepth(toolInput);
  if (!parsed.ok()) return std::string(toolInput);
  const json::Value& v = *parsed;
  if (v.IsNull()) return "map[]";
  if (!v.IsObject() || !json::ValidateGeneric(v).ok()) return std::string(toolInput);
  for (std::string_view name : kMatchMembers) {
    const json::Value* m = v.FindExact(name);
    if (m != nullptr && m->IsString()) return m->str;
  }
  return json::FormatV(v);
}

}  // namespace quarn::policy
