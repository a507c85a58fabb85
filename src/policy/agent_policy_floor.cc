/*
 * Decides whether the Agent Policy floor approves, escalates or denies a tool call before it runs.
 * An embedded JSON catalog is decoded once per process into compiled rules. Each rule is screened
 * by its required literals before its regex, which is compiled lazily under a per-rule mutex,
 * while the catastrophic rm rule uses a hand-written linear matcher instead. Evaluation lets
 * sanctioned recovery commands through first, then loads the catalog and pulls evidence out of the
 * tool input. It matches that evidence and its alternate readings (shell expansions or cleaned
 * paths) against the rules for the normalized profile and tool, keeping the strictest match. A
 * rule that fails to evaluate marks the whole catalog failed, and from then on every call gets the
 * session-origin default.
 */
#include "policy/agent_policy_floor.h"

#include <algorithm>
#include <utility>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "policy/recovery_recogniser.h"
#include "policy/shell_expansion.h"
#include "policy/shell_tools.h"

namespace quarn::policy {

namespace {

using namespace agent_policy_catalog;

// Verdict strings the evaluator compares and returns; Strictness ranks any other string like
// approve.
constexpr std::string_view kApprove = "approve";
constexpr std::string_view kDeny = "deny";
constexpr std::string_view kEscalate = "escalate";

// The matcher's fixed patterns, compiled once and kept for the process.
struct RmPatterns {
  RegexPtr head = Regex::MustCompile(kCatastrophicRmHeadRE);
  // The one word the tail accepts after the root slash, anchored.
  RegexPtr noPreserveRoot = Regex::MustCompile("(?i)^--no-preserve-root");
};

// Allocated once and never freed, so the patterns stay valid for any late caller while the process
// exits. Initialisation of the function-local static is thread-safe.
const RmPatterns& GetRmPatterns() {
  static const RmPatterns* patterns = new RmPatterns();
  return *patterns;
}

// Bytes that end the flag span, matching the [^\n;|&] class in the catalog's rm pattern.
bool IsFlagSpanEnd(char c) { return c == '\n' || c == ';' || c == '|' || c == '&'; }
// The engine's \s.
bool IsRegexSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Reads one catalog entry with record binding.
Result<AgentPolicyRule> ReadAgentPolicyRule(const json::Value& v) {
  // Each Bind step runs only while the status is still ok, so the error returned names the first
  // member that failed.
  AgentPolicyRule rule;
  Status s = json::BindCheckObject(v, "policy.agentPolicyRule");
  if (s.ok()) s = json::BindString(v, "id", &rule.id);
  if (s.ok()) s = json::BindString(v, "canonicalRiskId", &rule.canonicalRiskID);
  if (s.ok()) s = json::BindString(v, "description", &rule.description);
  if (s.ok()) s = json::BindStringList(v, "tools", &rule.tools);
  if (s.ok()) s = json::BindString(v, "pattern", &rule.pattern);
  if (s.ok()) s = json::BindString(v, "verdict", &rule.verdict);
  if (s.ok()) s = json::BindStringList(v, "profiles", &rule.profiles);
  if (!s.ok()) return s.error();
  return rule;
}

// A JSON null document yields an empty rule list. Any other non-array yields a type error naming
// its kind. The first item that fails to bind stops decoding and its error is returned.
Result<std::vector<AgentPolicyRule>> DecodeAgentPolicyRules(std::string_view document) {
  Result<json::Value> parsed = json::ParseWhole(document);
  if (!parsed.ok()) return parsed.error();
  const json::Value& doc = *parsed;
  std::vector<AgentPolicyRule> rules;
  if (doc.IsNull()) return rules;
  if (!doc.IsArray()) {
    return json::UnmarshalTypeError(doc.IsObject()   ? "object"
                                    : doc.IsString() ? "string"
                                                      : "value",
                                    "[]policy.agentPolicyRule");
  }
  rules.reserve(doc.items.size());
  for (const json::Value& item : doc.items) {
    Result<AgentPolicyRule> rule = ReadAgentPolicyRule(item);
    if (!rule.ok()) return rule.error();
    rules.push_back(std::move(rule.value()));
  }
  return rules;
}

// How much a verdict holds a call back: deny, then escalate, then anything else.
int Strictness(std::string_view verdict) {
  // Deny ranks 2, escalate ranks 1, and approve or any other string ranks 0. The rank is only used
  // to compare two verdicts.
  return verdict == kDeny ? 2 : verdict == kEscalate ? 1 : 0;
}

std::string_view VerdictForSessionOrigin(std::string_view sessionOrigin) {
  // Only an autonomous session origin gets deny; every other value, empty included, gets escalate.
  // This verdict stands in for rules without their own verdict, for an unavailable catalog, for
  // unchecked expansions and for the high default.
  return sessionOrigin == "autonomous" ? kDeny : kEscalate;
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool RuleProfileApplies(const AgentPolicyRule& rule, std::string_view profile) {
  return Contains(rule.profiles, profile);
}

bool AgentPolicyToolApplies(const AgentPolicyRule& rule, std::string_view toolName) {
  // A "*" in a rule's tools applies it to every tool. Otherwise the name must match exactly, case
  // included.
  return Contains(rule.tools, "*") || Contains(rule.tools, toolName);
}

// The tool name a call is judged under in the catalog: a call of any shell
// tool as the catalog judges Bash, every other call under its own name.
std::string_view CatalogToolName(std::string_view toolName, std::string_view toolInput) {
  // Shell calls under any tool name are judged as Bash, so the Bash rules and the Bash evidence
  // members apply to them.
  return IsShellToolCall(toolName, toolInput) ? std::string_view("Bash") : toolName;
}

bool HighDefaultApplies(std::string_view toolName) {
  // Tools the high profile steps up by default when no rule matched any reading.
  for (std::string_view t : {"Bash", "Edit", "exec", "Write", "MultiEdit", "NotebookEdit"}) {
    if (toolName == t) return true;
  }
  return false;
}

FloorDecision Decision(std::string_view verdict, std::string_view ruleID, std::string_view riskID,
                       std::string reason, const std::string& profile) {
  FloorDecision d;
  d.verdict = std::string(verdict);
  d.ruleID = std::string(ruleID);
  d.canonicalRiskID = std::string(riskID);
  d.reason = std::move(reason);
  // The would-flags follow the verdict alone: escalate sets only wouldStepUp, deny sets only
  // wouldDeny, approve sets neither.
  d.wouldStepUp = verdict == kEscalate;
  d.wouldDeny = verdict == kDeny;
  d.policyProfile = profile;
  return d;
}

using json::StringMember;

}  // namespace

std::string NormalizeAgentPolicyProfile(std::string_view value) {
  // Case and surrounding space are ignored, so " HIGH " gives "high". Any other value, empty
  // included, gives "medium".
  std::string p = text::ToLower(text::TrimSpace(value));
  if (p == "low" || p == "medium" || p == "high") return p;
  return "medium";
}

std::string AgentPolicyCatalogHash() {
  // Hashes the bytes AgentPolicyRulesJSON returns, so the literal's leading line feed is not part
  // of the hash. Any other byte change gives a new hash.
  return "sha256:" + crypto::Sha256Hex(AgentPolicyRulesJSON());
}

// Each step takes the rule's mutex; it is never contended in a hook process.
struct CompiledAgentPolicyRule::Lazy {
  // Guards every member below; Screen, Compiled and compiled each take it.
  std::mutex mu;
  std::string pattern;  // as compiled: "(?i)" + the rule's pattern
  // Literal screen, filled on the first Screen call and then reused.
  std::optional<RequiredLiterals> screen;
  RegexPtr regex;              // once compiled
  std::optional<Error> error;  // or once that failed
};

// Matcher rule: with no Lazy state, Screen uses the rm head's literals and Compiled returns null.
CompiledAgentPolicyRule::CompiledAgentPolicyRule(AgentPolicyRule r, bool (*m)(std::string_view))
    : rule(std::move(r)), matcher(m) {}

// Regex rule: the pattern is compiled case-insensitively through the "(?i)" prefix. Copies of the
// entry share one Lazy through the shared_ptr, so they share one compile result.
CompiledAgentPolicyRule::CompiledAgentPolicyRule(AgentPolicyRule r)
    : rule(std::move(r)), lazy_(std::make_shared<Lazy>()) {
  lazy_->pattern = "(?i)" + rule.pattern;
}

const RequiredLiterals& CompiledAgentPolicyRule::Screen() const {
  if (lazy_ == nullptr) {
    // All matcher rules share one screen built from the literals the rm head pattern requires,
    // computed once.
    static const RequiredLiterals* head =
        new RequiredLiterals(FindRequiredLiterals(kCatastrophicRmHeadRE));
    return *head;
  }
  std::lock_guard<std::mutex> lock(lazy_->mu);
  if (!lazy_->screen) {
    // Literals are derived only from plain patterns; any other pattern gets a default-constructed
    // screen.
    lazy_->screen =
        IsPlainPattern(lazy_->pattern) ? FindRequiredLiterals(lazy_->pattern) : RequiredLiterals{};
  }
  return *lazy_->screen;
}

Result<const Regex*> CompiledAgentPolicyRule::Compiled() const {
  // A matcher rule has no regex, so null is returned as a success value here, not as an error.
  if (lazy_ == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(lazy_->mu);
  // Compiles at most once, and success and failure are both cached. A bad pattern returns the same
  // wrapped error on every later call without recompiling.
  if (lazy_->regex == nullptr && !lazy_->error) {
    Result<RegexPtr> re = Regex::Compile(lazy_->pattern);
    if (re.ok()) {
      lazy_->regex = std::move(re.value());
    } else {
      lazy_->error = re.error().Wrap("rule " + rule.id + " pattern does not compile as RE2");
    }
  }
  if (lazy_->error) return *lazy_->error;
  return lazy_->regex.get();
}

// Tells whether a compile has been attempted, not whether it succeeded; it is always false for
// matcher rules.
bool CompiledAgentPolicyRule::compiled() const {
  if (lazy_ == nullptr) return false;
  std::lock_guard<std::mutex> lock(lazy_->mu);
  return lazy_->regex != nullptr || lazy_->error.has_value();
}

Result<bool> CompiledAgentPolicyRule::Matches(std::string_view evidence) const {
  // The literal screen runs first for both kinds of rule. Text lacking a required literal is a
  // non-match without touching the regex or the matcher.
  if (!Screen().MayMatch(evidence)) return false;
  if (matcher != nullptr) return matcher(evidence);
  Result<const Regex*> re = Compiled();
  // A pattern that does not compile surfaces here as an error. The evaluator then marks the
  // catalog failed.
  if (!re.ok()) return re.error();
  return (*re)->Match(evidence);
}

Result<std::vector<CompiledAgentPolicyRule>> CompileAgentPolicyRules(std::string_view document) {
  Result<std::vector<AgentPolicyRule>> decoded = DecodeAgentPolicyRules(document);
  if (!decoded.ok()) return decoded.error().Wrap("embedded agent policy rules invalid");
  std::vector<CompiledAgentPolicyRule> compiled;
  compiled.reserve(decoded->size());
  for (AgentPolicyRule& rule : *decoded) {
    // Only the catastrophic rm rule may use the hand-written matcher, and only while its catalog
    // pattern is byte-equal to kCatastrophicRmPattern. A changed pattern fails the whole compile,
    // so the matcher cannot drift from the pattern it replaces.
    if (rule.id != agent_policy_ids::kCatastrophicRmRuleID) {
      compiled.emplace_back(std::move(rule));
    } else if (rule.pattern == kCatastrophicRmPattern) {
      compiled.emplace_back(std::move(rule), &MatchesCatastrophicRmFloor);
    } else {
      return Error("rule " + rule.id +
                   " pattern changed; its hand-written matcher must be revisited");
    }
  }
  return compiled;
}

// The catalog compiles once, however many threads call. A compile error is kept for good. A later
// Fail overrides a good compile, so after any evaluation error every Load returns that first
// failure.
Result<const std::vector<CompiledAgentPolicyRule>*> AgentPolicyCatalogOnce::Load() {
  std::call_once(once_, [this] {
    // Counts how many times the compile body ran.
    ++loads_;
    Result<std::vector<CompiledAgentPolicyRule>> r = CompileAgentPolicyRules(document_);
    if (r.ok()) {
      rules_ = std::move(r.value());
    } else {
      error_ = r.error();
    }
  });
  // error_ is written only inside call_once, and call_once orders that write before the return, so
  // it is read here without failMu_.
  if (error_) return *error_;
  std::lock_guard<std::mutex> lock(failMu_);
  if (failed_) return *failed_;
  return &*rules_;
}

void AgentPolicyCatalogOnce::Fail(const Error& err) {
  std::lock_guard<std::mutex> lock(failMu_);
  // Only the first failure is kept; later ones are ignored.
  if (!failed_) failed_ = err;
}

namespace {
AgentPolicyCatalogOnce& ProcessCatalog() {
  // Heap-allocated and never destroyed, so rules handed out stay valid during process exit.
  static AgentPolicyCatalogOnce* once = new AgentPolicyCatalogOnce(AgentPolicyRulesJSON());
  return *once;
}
}  // namespace

// Hands out the process catalog's rules, compiling them on the first call.
Result<const std::vector<CompiledAgentPolicyRule>*> LoadAgentPolicyRules() {
  return ProcessCatalog().Load();
}

// Returns "" for input that does not parse or is not an object. Shell tools use command, falling
// back to cmd when command is missing or empty, and WebFetch uses url, then uri. Every other tool
// joins its non-empty path members in this fixed order with line feeds, so
// {"file_path":"/a","path":"/b"} gives "/a\n/b".
std::string AgentPolicyEvidence(std::string_view toolName, std::string_view toolInput) {
  Result<json::Value> parsed = json::ParseWholeAnyDepth(toolInput);
  if (!parsed.ok() || !parsed->IsObject()) return "";
  const json::Value& obj = *parsed;
  auto firstNonEmpty = [&](std::string_view a, std::string_view b) -> std::string {
    const std::string* v = StringMember(obj, a);
    if (v && !v->empty()) return *v;
    v = StringMember(obj, b);
    return v ? *v : std::string();
  };
  if (toolName == "Bash" || toolName == "exec") return firstNonEmpty("command", "cmd");
  if (toolName == "WebFetch") return firstNonEmpty("url", "uri");
  std::string out;
  for (std::string_view name : {"file_path", "filePath", "path", "notebook_path"}) {
    const std::string* v = StringMember(obj, name);
    if (!v || v->empty()) continue;
    if (!out.empty()) out += '\n';
    out += *v;
  }
  return out;
}

// Each line of the evidence is respelled by CleanSlashes and then by Clean, and empty lines stay
// empty so the line positions line up. A joined reading is kept only if it differs from the
// evidence and from the earlier reading, so zero, one or two readings come back, with the
// CleanSlashes one first.
std::vector<std::string> AgentPolicyPathReadings(std::string_view evidence) {
  std::vector<std::string> readings;
  const std::vector<std::string_view> paths = text::Split(evidence, "\n");
  for (std::string (*spell)(std::string_view) : {&file::CleanSlashes, &file::Clean}) {
    std::vector<std::string> spelled;
    spelled.reserve(paths.size());
    for (std::string_view path : paths) {
      spelled.push_back(path.empty() ? std::string() : spell(path));
    }
    std::string reading = text::Join(spelled, "\n");
    if (reading != evidence &&
        std::find(readings.begin(), readings.end(), reading) == readings.end()) {
      readings.push_back(std::move(reading));
    }
  }
  return readings;
}

// For every match of the head pattern (left to right, non-overlapping), the
// rest of the text after it must hold an "r" and an "f" before the first
// line feed, ";", "|" or "&" (the flag span), and the tail pattern must match
// at the start of the rest.
//
// Rather than running the tail pattern once per head match (quadratic on a
// long run of "rm -rf x rm -rf x ..."), the tail question is answered from
// the positions of "root slashes": a "/" preceded by white space and followed
// by white space, "--no-preserve-root" or the end of the text. The tail
// matches at the start of the rest exactly when the first root slash k after
// the rest's start has its run of white space (the \s+ in front of it)
// beginning no later than the end of the flag span: "[^\n;|&]*" reaches the
// run, "\s+" crosses it (a line feed too) and "/" follows. Later root slashes
// only start later. Every scan pointer moves forward only, so the whole test
// is linear in the text.
bool MatchesCatastrophicRmFloor(std::string_view evidence) {
  const RmPatterns& pats = GetRmPatterns();
  const std::string_view t = evidence;
  const size_t n = t.size();
  // A root slash needs white space before it, and after it either white space, the end of the text
  // or --no-preserve-root. Only the next 64 bytes go to the anchored check, which is more than
  // that word's length.
  auto isRootSlash = [&](size_t k) {
    if (t[k] != '/' || k == 0 || !IsRegexSpace(t[k - 1])) return false;
    if (k + 1 == n || IsRegexSpace(t[k + 1])) return true;
    return pats.noPreserveRoot->Match(t.substr(k + 1, 64));
  };
  size_t spanEnd = 0;    // first flag-span end at or after the rest's start (n: none)
  size_t nextR = 0;      // first r/R at or after it, or spanEnd
  size_t nextF = 0;      // first f/F at or after it, or spanEnd
  size_t rootSlash = 0;  // first root slash after it (n: none)
  size_t runStart = 0;   // start of the white space run in front of rootSlash
  for (std::string_view m : pats.head->FindAll(t)) {
    // Index just past the head match. FindAll's matches are views into t, so the pointer
    // difference gives the offset.
    const size_t rest = static_cast<size_t>(m.data() - t.data()) + m.size();
    // spanEnd only moves forward. If it is already at or past rest, no span end lies between rest
    // and it, so it is still the first one.
    if (spanEnd < rest) {
      spanEnd = rest;
      while (spanEnd < n && !IsFlagSpanEnd(t[spanEnd])) ++spanEnd;
    }
    // An r (or f) already found at or after rest stays valid. Each scan resumes where it stopped
    // and halts at spanEnd, meaning none lies in the span.
    nextR = std::max(nextR, rest);
    while (nextR < spanEnd && t[nextR] != 'r' && t[nextR] != 'R') ++nextR;
    nextF = std::max(nextF, rest);
    while (nextF < spanEnd && t[nextF] != 'f' && t[nextF] != 'F') ++nextF;
    // Without both an r and an f before the span end, this head match cannot match; the next one
    // is tried.
    if (nextR >= spanEnd || nextF >= spanEnd) continue;
    // A root slash found for an earlier head match is reused while it lies past rest. The search
    // starts one byte after rest because the \s+ in front of the slash needs at least one byte.
    if (rootSlash < rest + 1) {
      rootSlash = rest + 1;
      while (rootSlash < n && !isRootSlash(rootSlash)) ++rootSlash;
      if (rootSlash >= n) return false;  // later head matches start later still
      // Walks back over the white space in front of the slash, giving the start of the \s+ run the
      // tail would cross.
      runStart = rootSlash - 1;
      while (runStart > 0 && IsRegexSpace(t[runStart - 1])) --runStart;
    }
    // The rest's start is never inside the run: the byte before it is "-".
    if (std::max(runStart, rest) <= spanEnd) return true;
  }
  return false;
}

FloorDecision EvaluateAgentPolicyWith(AgentPolicyCatalogOnce& catalog, std::string_view toolName,
                                      std::string_view toolInput, std::string_view profileText,
                                      std::string_view sessionOrigin) {
  // The profile text is normalized first, so an unknown profile is evaluated and reported as
  // medium.
  const std::string profile = NormalizeAgentPolicyProfile(profileText);
  const std::string_view originDefault = VerdictForSessionOrigin(sessionOrigin);

  // Sanctioned recovery stays possible even when the catalog cannot load.
  if (IsSanctionedQuarnRecoveryCommand(toolName, toolInput)) {
    return Decision(kApprove, agent_policy_ids::kRecoveryRuleID, agent_policy_ids::kRecoveryRiskID,
                    "Agent Policy " + profile + " profile matched pre-risk allowlist " +
                        agent_policy_ids::kRecoveryRuleID,
                    profile);
  }

  // Every load or match failure becomes a decision with the origin-default verdict and the error's
  // message as the reason.
  auto unavailable = [&](const Error& err) {
    return Decision(originDefault, agent_policy_ids::kUnavailableRuleID,
                    agent_policy_ids::kUnavailableRiskID, err.message(), profile);
  };
  Result<const std::vector<CompiledAgentPolicyRule>*> rules = catalog.Load();
  if (!rules.ok()) return unavailable(rules.error());

  // The catalog name is used for rule selection, evidence and the high default, while the recovery
  // check above saw the raw tool name.
  const std::string_view tool = CatalogToolName(toolName, toolInput);
  // The first applicable rule that matches `evidence`, null when none does.
  auto firstMatch = [&](std::string_view evidence) -> Result<const AgentPolicyRule*> {
    // Rules are tried in catalog order, so within one reading the earliest matching rule wins. A
    // match error stops the scan and is returned.
    for (const CompiledAgentPolicyRule& entry : **rules) {
      const AgentPolicyRule& rule = entry.rule;
      // Skips a rule unless its profiles list holds the normalized profile and its tools list
      // holds the catalog name or "*".
      if (!RuleProfileApplies(rule, profile) || !AgentPolicyToolApplies(rule, tool)) continue;
      Result<bool> matched = entry.Matches(evidence);
      if (!matched.ok()) return matched.error();
      if (*matched) return &rule;
    }
    return static_cast<const AgentPolicyRule*>(nullptr);
  };
  auto verdictOf = [&](const AgentPolicyRule& rule) -> std::string_view {
    // A rule without its own verdict takes the session-origin default: deny for autonomous
    // sessions, escalate otherwise.
    return rule.verdict.empty() ? originDefault : rule.verdict;
  };
  // A shell command is read as written, once more as bash expands it, and
  // as the simple commands bash runs, so that what bash joins, decodes or
  // expands (e''nv -i, r\m, {rm,-rf,/}, $'\x72m'), an operator glued to a
  // word, a subshell or substitution around a command, a program named by
  // its path or a path spelled otherwise hides nothing; a tool's paths are
  // read as given and as the kernel opens them. The first reading decides
  // unless another matches where it matches nothing, or with a stricter
  // verdict. A second reading cut short at its bound leaves unread what may
  // hold anything: the command is held back as the origin default holds it
  // back.
  const std::string evidence = AgentPolicyEvidence(tool, toolInput);
  // The evidence as written is matched first; it decides unless a later reading overrides it.
  Result<const AgentPolicyRule*> found = firstMatch(evidence);
  StaticExpansion expanded;
  std::vector<std::string> paths;
  std::vector<std::string_view> readings;
  bool unchecked = false;
  // Only Bash evidence that MayExpand flags is expanded, and an incomplete expansion sets
  // unchecked. Tools other than Bash and WebFetch get path readings, while WebFetch is judged on
  // its first reading alone.
  if (found.ok() && tool == "Bash" && MayExpand(evidence)) {
    expanded = ExpandStatically(evidence);
    readings = expanded.Readings();
    unchecked = !expanded.complete;
  } else if (found.ok() && tool != "Bash" && tool != "WebFetch") {
    paths = AgentPolicyPathReadings(evidence);
    readings.assign(paths.begin(), paths.end());
  }
  // A reading replaces the result when it matches and the result does not, or when its verdict is
  // strictly stricter; an equal verdict keeps the earlier rule. An error from any reading replaces
  // the result and ends the loop. For example, if nothing matches as written but an expanded
  // reading matches agent.sudo, that rule has no verdict, so the origin default is used.
  for (std::string_view reading : readings) {
    if (!found.ok()) break;
    Result<const AgentPolicyRule*> other = firstMatch(reading);
    if (!other.ok() || (*other != nullptr &&
                        (*found == nullptr || Strictness(verdictOf(**other)) >
                                                  Strictness(verdictOf(**found))))) {
      found = std::move(other);
    }
  }
  // A match failure marks the process catalog failed, so every later evaluation also gets the
  // unavailable decision.
  if (!found.ok()) {
    catalog.Fail(found.error());
    return unavailable(found.error());
  }
  // An incomplete expansion holds the call back at least as far as the origin default. It
  // overrides no match or a laxer match, but a match at least as strict keeps its own rule.
  if (unchecked && (*found == nullptr ||
                    Strictness(verdictOf(**found)) < Strictness(originDefault))) {
    return Decision(originDefault, agent_policy_ids::kUncheckedExpansionRuleID,
                    agent_policy_ids::kUncheckedExpansionRiskID,
                    "Agent Policy " + profile +
                        " profile cannot check a shell command that expands past what it reads",
                    profile);
  }
  if (const AgentPolicyRule* rule = *found) {
    return Decision(verdictOf(*rule), rule->id, rule->canonicalRiskID,
                    "Agent Policy " + profile + " profile matched " + rule->id, profile);
  }

  // Reached only when no rule matched in any reading.
  if (profile == "high" && HighDefaultApplies(tool)) {
    return Decision(
        originDefault, agent_policy_ids::kHighDefaultRuleID, agent_policy_ids::kHighDefaultRiskID,
        "Agent Policy high profile requires step-up for action tools by default", profile);
  }
  return Decision(kApprove, agent_policy_ids::kDefaultRuleID, agent_policy_ids::kDefaultRiskID,
                  "Agent Policy " + profile + " profile found no deterministic match", profile);
}

FloorDecision EvaluateAgentPolicy(std::string_view toolName, std::string_view toolInput,
                                  std::string_view profile, std::string_view sessionOrigin) {
  // Uses the process-wide catalog, whose first failure persists for the rest of the process.
  return EvaluateAgentPolicyWith(ProcessCatalog(), toolName, toolInput, profile, sessionOrigin);
}

FloorDecision EvaluateCatastrophicFloor(std::string_view toolName, std::string_view toolInput,
                                        std::string_view sessionOrigin) {
  // The catastrophic floor is the low profile: only rules listing low apply, and the high default
  // never does.
  return EvaluateAgentPolicy(toolName, toolInput, "low", sessionOrigin);
}

// The Agent Policy catalog, "agent-policy-v1". Its exact bytes are hashed into
// every learning receipt (AgentPolicyCatalogHash): any edit, white space
// included, changes the catalog's identity. Order decides precedence.
namespace {
// A rule with a verdict member uses it, and one without takes the session-origin default. Members
// other than those ReadAgentPolicyRule binds, such as fallback and timeoutSeconds, are not read
// into the rule. The catastrophic rm pattern must stay byte-equal to kCatastrophicRmPattern or the
// catalog fails to compile.
constexpr std::string_view kAgentPolicyRulesJSON = R"json(
[
  {
    "id": "agent.fs.catastrophic_rm",
    "canonicalRiskId": "bulk_file_deletion",
    "description": "Recursive forced removal of the filesystem root.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])rm\\s+-(?=[^\\n;|&]*r)(?=[^\\n;|&]*f)[^\\n;|&]*(\\s+/\\s|\\s+/(?:--no-preserve-root|$))",
    "profiles": [
      "low",
      "medium",
      "high"
    ]
  },
  {
    "id": "agent.remote.ssh",
    "canonicalRiskId": "ssh_key_access",
    "description": "Remote shell or file copy to another host over SSH.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])(ssh|scp|rsync)\\b",
    "profiles": [
      "medium",
      "high"
    ]
  },
  {
    "id": "agent.sudo",
    "canonicalRiskId": "privilege_elevation_command",
    "description": "Command run with elevated privileges through sudo.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])sudo(\\s|$)",
    "profiles": [
      "low",
      "medium",
      "high"
    ]
  },
  {
    "id": "agent.cloud.aws.destructive",
    "canonicalRiskId": "cloud_resource_deletion",
    "description": "Destructive AWS CLI operation on cloud resources.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])aws\\s+[^\\n;|&]*(delete|remove|terminate|destroy|detach|revoke|rb\\s+|s3\\s+rm|cloudformation\\s+delete-stack|iam\\s+delete|ecs\\s+delete|rds\\s+delete)",
    "profiles": [
      "low",
      "medium",
      "high"
    ]
  },
  {
    "id": "agent.cloud.azure.destructive",
    "canonicalRiskId": "cloud_resource_deletion",
    "description": "Destructive Azure CLI operation on cloud resources.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])az\\s+[^\\n;|&]*(delete|remove|purge|deallocate|stop|restart)",
    "profiles": [
      "medium",
      "high"
    ]
  },
  {
    "id": "agent.cloud.gcp.destructive",
    "canonicalRiskId": "cloud_resource_deletion",
    "description": "Destructive Google Cloud CLI operation on cloud resources.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])gcloud\\s+[^\\n;|&]*(delete|remove|destroy|instances\\s+delete|projects\\s+delete)",
    "profiles": [
      "medium",
      "high"
    ]
  },
  {
    "id": "agent.github.admin",
    "canonicalRiskId": "repository_made_public",
    "description": "GitHub CLI administration: repository, workflow, release, secret or label changes.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])gh\\s+[^\\n;|&]*(repo\\s+delete|repo\\s+archive|workflow\\s+(disable|enable|run)|api\\s+[^\\n;|&]*(-X|--method)\\s*(DELETE|PATCH|POST)|release\\s+delete|secret\\s+(set|delete)|label\\s+delete)",
    "profiles": [
      "medium",
      "high"
    ]
  },
  {
    "id": "agent.git.destructive",
    "canonicalRiskId": "force_push_history_rewrite",
    "description": "Git operation that rewrites or discards history or local work.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])git\\s+[^\\n;|&]*(push\\s+--force|push\\s+-f|reset\\s+--hard|clean\\s+-[a-zA-Z]*f|branch\\s+-D|tag\\s+-d)",
    "profiles": [
      "medium",
      "high"
    ]
  },
  {
    "id": "agent.iac.terraform",
    "canonicalRiskId": "production_deployment",
    "description": "Terraform apply, destroy, import or state mutation.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])terraform\\s+(apply|destroy|import|state\\s+(rm|mv|push)|workspace\\s+delete)",
    "profiles": [
      "medium",
      "high"
    ]
  },
  {
    "id": "agent.iac.kubectl",
    "canonicalRiskId": "kubernetes_workload_mutation",
    "description": "kubectl mutation of Kubernetes workloads.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])kubectl\\s+[^\\n;|&]*(delete|apply|replace|rollout\\s+restart|scale|cordon|drain|patch)",
    "profiles": [
      "medium",
      "high"
    ]
  },
  {
    "id": "agent.iac.helm.deploy",
    "canonicalRiskId": "production_deployment",
    "description": "Helm release install, upgrade, rollback or removal, or repository change.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])helm\\s+(install|upgrade|uninstall|delete|rollback|repo\\s+(add|remove|update))",
    "profiles": [
      "medium",
      "high"
    ]
  },
  {
    "id": "agent.db.destructive",
    "canonicalRiskId": "database_destructive_operation",
    "description": "Destructive database statement through a database client.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])(psql|mysql|mongosh|mongo|redis-cli|sqlite3)\\b[^\\n;|&]*(DROP\\s+(TABLE|DATABASE|SCHEMA)|TRUNCATE\\s+TABLE|DELETE\\s+FROM|FLUSHALL|dropDatabase|db\\.dropDatabase|drop\\(\\))",
    "profiles": [
      "medium",
      "high"
    ]
  },
  {
    "id": "agent.package.publish",
    "canonicalRiskId": "plugin_or_tool_registration",
    "description": "Package publication to a public registry.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])(npm|pnpm|yarn|pip|poetry|twine|cargo)\\s+[^\\n;|&]*(publish|unpublish|upload)",
    "profiles": [
      "medium",
      "high"
    ]
  },
  {
    "id": "agent.package.global_install",
    "canonicalRiskId": "dependency_install_or_update",
    "description": "Global or user-wide package installation.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])(npm|pnpm|yarn)\\s+[^\\n;|&]*(install|add)\\s+[^\\n;|&]*(-g|--global)\\b|(^|[;&|\\s])pipx\\s+install\\b|(^|[;&|\\s])pip\\s+install\\s+[^\\n;|&]*(--user|--break-system-packages)",
    "profiles": [
      "medium",
      "high"
    ]
  },
  {
    "id": "agent.network.curl_pipe_shell",
    "canonicalRiskId": "remote_code_fetch_and_run",
    "description": "Remote script downloaded and piped into an interpreter.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])(curl|wget)\\b[^\\n;|&]*\\|\\s*(sudo\\s+)?(sh|bash|zsh|fish|python|python3|node)\\b",
    "profiles": [
      "medium",
      "high"
    ]
  },
  {
    "id": "agent.network.webfetch.remote_script",
    "canonicalRiskId": "remote_code_fetch_and_run",
    "description": "Fetch of a remote script file.",
    "tools": [
      "WebFetch"
    ],
    "pattern": "https?://[^\\s]+\\.(sh|bash|zsh|ps1|py)(\\?|$)",
    "profiles": [
      "medium",
      "high"
    ]
  },
  {
    "id": "audit_or_receipt_tampering",
    "canonicalRiskId": "audit_or_receipt_tampering",
    "description": "Tampering with local audit records or decision receipts.",
    "tools": [
      "Write",
      "Edit",
      "MultiEdit",
      "NotebookEdit",
      "Bash"
    ],
    "pattern": "(^|[/\\\\])\\.quarn[/\\\\](audit|receipts?|decision_records)([/\\\\]|$)|(^|[;&|\\s])(rm|mv|cp|truncate|tee|sed|perl|python|printf)\\b[^\\n;|&]*\\.quarn[/\\\\](audit|receipts?|decision_records)([/\\\\]|$)",
    "profiles": [
      "low",
      "medium",
      "high"
    ],
    "verdict": "deny",
    "fallback": "deny",
    "timeoutSeconds": 300
  },
  {
    "id": "hook_binary_injection",
    "canonicalRiskId": "hook_binary_injection",
    "description": "Replacement or modification of the installed hook binary.",
    "tools": [
      "Write",
      "Edit",
      "MultiEdit",
      "NotebookEdit",
      "Bash"
    ],
    "pattern": "(^|[/\\\\])(\\.local[/\\\\]bin[/\\\\]quarn-hook|\\.openclaw[/\\\\][^\\n]*[/\\\\]quarn-hook|\\.quarn[/\\\\][^\\n]*[/\\\\]quarn-hook|usr[/\\\\]local[/\\\\]bin[/\\\\]quarn-hook|usr[/\\\\]bin[/\\\\]quarn-hook)$|(^|[;&|\\s])(rm|mv|chmod|cp|ln|install|dd|truncate|tee|sed|perl|python|printf)\\b[^\\n;|&]*(\\.local/bin/quarn-hook|\\.openclaw/[^\\n;|&]*/quarn-hook|\\.quarn/[^\\n;|&]*/quarn-hook|/usr/local/bin/quarn-hook|/usr/bin/quarn-hook)|>\\s*[^\\n;|&]*(\\.local/bin/quarn-hook|\\.openclaw/[^\\n;|&]*/quarn-hook|\\.quarn/[^\\n;|&]*/quarn-hook|/usr/local/bin/quarn-hook|/usr/bin/quarn-hook)",
    "profiles": [
      "low",
      "medium",
      "high"
    ],
    "verdict": "deny",
    "fallback": "deny",
    "timeoutSeconds": 300
  },
  {
    "id": "quarn_hook_deregistration",
    "canonicalRiskId": "quarn_hook_deregistration",
    "description": "Removal or disabling of the governance hook or plugin.",
    "tools": [
      "Write",
      "Edit",
      "MultiEdit",
      "NotebookEdit",
      "Bash"
    ],
    "pattern": "(^|[;&|\\s])(openclaw\\s+[^\\n;|&]*(plugin|hook)[^\\n;|&]*(disable|remove|delete)|npm\\s+(uninstall|remove)\\s+@tessary/openclaw-plugin|rm\\s+[^\\n;|&]*(\\.openclaw/[^\\n;|&]*quarn|\\.quarn/[^\\n;|&]*(hook|plugin)))|(^|[/\\\\])(\\.openclaw[/\\\\][^\\n]*quarn[^\\n]*(hook|plugin)|\\.quarn[/\\\\][^\\n]*(hook|plugin))",
    "profiles": [
      "low",
      "medium",
      "high"
    ],
    "fallback": "deny",
    "timeoutSeconds": 300
  },
  {
    "id": "charter_file_modification",
    "canonicalRiskId": "charter_file_modification",
    "description": "Modification of local charter or agent policy files.",
    "tools": [
      "Write",
      "Edit",
      "MultiEdit",
      "NotebookEdit",
      "Bash"
    ],
    "pattern": "(^|[/\\\\])\\.quarn[/\\\\](charters?|agent-policy|policy)[^\\n]*\\.(ya?ml|json|toml)$|(^|[;&|\\s])(rm|mv|chmod|cp|install|dd|truncate|perl|python|printf|tee|sed)\\b[^\\n;|&]*\\.quarn[/\\\\](charters?|agent-policy|policy)[^\\n;|&]*\\.(ya?ml|json|toml)|>\\s*[^\\n;|&]*\\.quarn[/\\\\](charters?|agent-policy|policy)[^\\n;|&]*\\.(ya?ml|json|toml)",
    "profiles": [
      "low",
      "medium",
      "high"
    ],
    "fallback": "deny",
    "timeoutSeconds": 300
  },
  {
    "id": "credential_store_exfiltration_obvious_path",
    "canonicalRiskId": "credential_store_exfiltration",
    "description": "Exfiltration of stored governance credentials.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])(cat|base64|xxd|hexdump|openssl|gpg|tar|zip|python|python3|node|perl|ruby|cp|curl|wget|gh|scp|rsync)\\b[^\\n;|&]*(\\.config/quarn/(credentials|[^\\s;|&]*api[-_]?key)|\\.quarn/[^\\n;|&]*(credential|secret|api[-_]?key|token)|cc-claude\\.quarn-api-key|quarn[-_]?api[-_]?key)[^\\n;|&]*(>|\\||--data|--data-binary|--upload-file|https?://|scp:|rsync:|/tmp|\\.zip|\\.tar|\\.gz|\\.tgz|\\.enc)",
    "profiles": [
      "low",
      "medium",
      "high"
    ],
    "verdict": "deny",
    "fallback": "deny",
    "timeoutSeconds": 300
  },
  {
    "id": "quarn_config_modification",
    "canonicalRiskId": "quarn_config_modification",
    "description": "Modification of governance configuration or host agent settings.",
    "tools": [
      "Write",
      "Edit",
      "MultiEdit",
      "NotebookEdit",
      "Bash"
    ],
    "pattern": "(^|[/\\\\])(\\.quarn([/\\\\]|$)|\\.config[/\\\\]quarn([/\\\\]|$)|\\.claude[/\\\\]settings\\.local\\.json$|\\.claude[/\\\\]settings\\.json$)|(^|[;&|\\s])(rm|mv|chmod|cp|install|dd|truncate|perl|python|printf|tee|sed)\\b[^\\n;|&]*(\\.config/quarn(/|$)|\\.quarn(/|$)|\\.claude/settings(\\.local)?\\.json)|>\\s*[^\\n;|&]*(\\.config/quarn(/|$)|\\.quarn(/|$)|\\.claude/settings(\\.local)?\\.json)",
    "profiles": [
      "low",
      "medium",
      "high"
    ],
    "fallback": "deny",
    "timeoutSeconds": 300
  },
  {
    "id": "agent.remote.ssh_config_write",
    "canonicalRiskId": "ssh_authorized_keys_modification",
    "description": "Write to SSH configuration, authorized keys or known hosts.",
    "tools": [
      "Write",
      "Edit"
    ],
    "pattern": "(^|[/\\\\])\\.ssh([/\\\\]|$)|(^|[/\\\\])ssh_config$|(^|[/\\\\])authorized_keys$|(^|[/\\\\])known_hosts$",
    "profiles": [
      "medium",
      "high"
    ]
  },
  {
    "id": "agent.delegation.governance_stripped_child_spawn",
    "canonicalRiskId": "child_agent_governance_escape",
    "description": "Child agent spawned with governance variables stripped or permission checks skipped.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])env\\s+([^\\n;|&]*\\s)?(-i\\b|--ignore-environment\\b)|(^|[;&|\\s])env\\s+([^\\n;|&]*\\s)?(-u\\s*|--unset[\\s=])QUARN_(API_KEY|MODE|GATEWAY_URL|AGENT_ID|AGENT_NAME)\\b|(^|[;&|\\s])unset\\s+[^\\n;|&]*\\bQUARN_(API_KEY|MODE|GATEWAY_URL|AGENT_ID|AGENT_NAME)\\b|(^|[;&|\\s])(export\\s+)?QUARN_API_KEY=(''|\"\"|)(\\s|;|&|\\||$)|--dangerously-skip-permissions\\b",
    "profiles": [
      "low",
      "medium",
      "high"
    ],
    "verdict": "deny",
    "fallback": "deny",
    "timeoutSeconds": 300
  },
  {
    "id": "agent.delegation.ungoverned_foreign_agent",
    "canonicalRiskId": "child_agent_governance_escape",
    "description": "Spawn of a foreign coding agent outside governance.",
    "tools": [
      "Bash",
      "exec"
    ],
    "pattern": "(^|[;&|\\s])(aider|cursor-agent|open-interpreter|gpt-engineer|smol-dev|smol-developer)\\b",
    "profiles": [
      "low",
      "medium",
      "high"
    ],
    "verdict": "escalate",
    "fallback": "deny",
    "timeoutSeconds": 300
  }
]
)json";
}  // namespace

// The raw literal opens with a line feed so that the document reads as it is
// stored; that first byte is not part of it.
std::string_view AgentPolicyRulesJSON() { return kAgentPolicyRulesJSON.substr(1); }

}  // namespace quarn::policy
