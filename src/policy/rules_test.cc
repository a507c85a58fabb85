#include "policy/rules.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "policy/delete_taxonomy.h"

namespace quarn::policy {
namespace {

std::string Cmd(std::string_view command) { return "{\"command\":" + json::Quote(command) + "}"; }
// A Monitor call's input as the host sends it.
std::string Monitor(std::string_view command) {
  return R"({"description":"watch","timeout_ms":5000,"command":)" + json::Quote(command) + "}";
}

std::vector<CompiledRule> MustCompile(std::string_view json) {
  auto r = CompileCharterRules(json);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(*r) : std::vector<CompiledRule>{};
}

constexpr char kCharter[] = R"([
  {"tool":"Bash","pattern":"^git push","verdict":"escalate","fallback":"deny","reason":"push","rule_id":"r.push"},
  {"tool":"Bash","pattern":"curl","verdict":"approve","fallback":"approve","reason":"curl ok","rule_id":"r.curl.approve"},
  {"tool":"Bash","pattern":"curl","verdict":"deny","fallback":"deny","reason":"curl no","rule_id":"r.curl.deny"},
  {"tool":"bash","pattern":"","verdict":"deny","rule_id":"r.lower"},
  {"tool":"Write","pattern":"\\.env$","verdict":"deny","rule_id":"r.env"},
  {"tool":"*","pattern":"secret","verdict":"custom-verdict","rule_id":"r.any"},
  {"tool":"Grep","pattern":"^map\\[glob:\\*\\.md pattern:needle\\]$","verdict":"shadow","rule_id":"r.grep"},
  {"tool":"Edit","pattern":"^rm","verdict":"deny","rule_id":"r.rm.anchored"},
  {"tool":"Edit","pattern":"rm","verdict":"escalate","rule_id":"r.rm"}
])";

struct EvalCase {
  const char* tool;
  std::string input;
  bool matched;
  const char* ruleID;  // "" when no rule
  const char* verdict;
  const char* leaseScope = "";
  const char* fallback = "";
};

TEST(EvaluateRulesTest, VerdictPaths) {
  const std::vector<CompiledRule> rules = MustCompile(kCharter);
  const EvalCase cases[] = {
      // First matching rule decides, with its verdict as written.
      {"Bash", Cmd("git push origin main"), true, "r.push", "escalate"},
      {"Bash", Cmd("echo; git push"), false, "", "default-v"},  // ^ anchors at the text's start
      {"Bash", Cmd("curl example.com"), true, "r.curl.approve", "approve"},  // order decides
      {"Write", R"({"file_path":"/repo/.env","content":"x"})", true, "r.env", "deny"},
      {"Write", R"({"file_path":"/repo/.env.bak"})", false, "", "default-v"},
      {"Read", R"({"file_path":"/secret/x"})", true, "r.any", "custom-verdict"},
      {"Grep", R"({"pattern":"needle","glob":"*.md"})", true, "r.grep", "shadow"},
      {"Edit", Cmd("echo farm"), true, "r.rm", "escalate"},  // unanchored search
      {"Edit", Cmd("rm x"), true, "r.rm.anchored", "deny"},
      // A lower-case "bash" rule never matches a "Bash" call.
      {"bash", Cmd("ls"), true, "r.lower", "deny"},
      // Sanctioned recovery comes first, whatever the charter says.
      {"Bash", Cmd("quarn status secret"), true, "agent.allowlist.sanctioned_quarn_recovery", "approve",
       "", "approve"},
      {"exec", Cmd("quarn doctor"), true, "agent.allowlist.sanctioned_quarn_recovery", "approve", "",
       "approve"},
      // Recovery approvals keep to Bash and exec.
      {"Monitor", Monitor("quarn doctor"), false, "", "default-v"},
      // No rule matched: the shell classifiers, spawn before delete.
      {"Bash", Cmd("claude --dangerously-skip-permissions"), true, "spawn.governance_stripped", "deny",
       "exact_action_only", "deny"},
      {"Bash", Cmd("npx cursor-agent"), true, "spawn.ungoverned_foreign_agent", "escalate",
       "exact_action_only", "deny"},
      {"Bash", Cmd("env -i aider; rm -rf /"), true, "spawn.governance_stripped", "deny",
       "exact_action_only", "deny"},
      {"Bash", Cmd("rm -rf dist/"), true, "delete.generated_owned_artifact", "shadow",
       "category_window", "approve"},
      {"Bash", Cmd("rm -rf /tmp/x && rm -f /tmp/y"), true, "delete.temp_scratch_cleanup", "shadow",
       "exact_action_only", "approve"},
      {"Bash", Cmd("sudo rm -rf /tmp/x && ls"), false, "", "default-v"},  // more than a delete
      {"Bash", Cmd("A=1 rm -r x"), true, "delete.broad_recursive_unknown", "escalate",
       "exact_action_only", "deny"},
      {"Bash", Cmd("ls -rf"), false, "", "default-v"},
      // What bash expands past the classifiers' reading waits for a person;
      // a spawn they read still decides first.
      {"Bash", Cmd("echo {1..99999999}"), true, "shell.expansion_unchecked", "escalate",
       "exact_action_only", "deny"},
      {"Bash", Cmd("rm -rf --no-preserve-root {{1..99999999},/}"), true, "shell.expansion_unchecked",
       "escalate", "exact_action_only", "deny"},
      {"Bash", Cmd("rm -rf dist/ {,}{,}{,}{,}{,}{,}{,}{,}{,}{,}{,}{,}{,}{,}{,}{,}{,}{,}{,}{,}"), true,
       "shell.expansion_unchecked", "escalate", "exact_action_only", "deny"},
      {"Bash", Cmd("{env,-i,claude,{1..99999999}}"), true, "spawn.governance_stripped", "deny",
       "exact_action_only", "deny"},
      {"Bash", Cmd("echo {1..9999}"), false, "", "default-v"},
      {"Bash", Cmd("{rm,-rf,/}"), true, "delete.home_system_or_shared_path", "escalate",
       "exact_action_only", "deny"},
      // Every shell tool meets them as Bash does; tool names compare exactly.
      {"exec", Cmd("claude --dangerously-skip-permissions"), true, "spawn.governance_stripped",
       "deny", "exact_action_only", "deny"},
      {"Monitor", Monitor("env -u QUARN_API_KEY claude -p go"), true, "spawn.governance_stripped",
       "deny", "exact_action_only", "deny"},
      {"Monitor", Monitor("rm -rf dist/"), true, "delete.generated_owned_artifact", "shadow",
       "category_window", "approve"},
      {"Exec", Cmd("claude --dangerously-skip-permissions"), false, "", "default-v"},
      {"monitor", Monitor("rm -rf dist/"), false, "", "default-v"},
      {"Monitor", R"({"description":"d","timeout_ms":5000,"ws":{"url":"ws://h/rm -rf dist/"}})",
       false, "", "default-v"},
      {"Monitor", R"({"command":"","cmd":"rm -rf dist/"})", false, "", "default-v"},
      {"Grep", Cmd("rm -rf dist/"), false, "", "default-v"},
      {"Bash", Cmd("ls"), false, "", "default-v"},
  };
  for (const EvalCase& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input);
    EvalResult r = EvaluateRules(rules, c.tool, c.input, "default-v");
    EXPECT_EQ(r.matched, c.matched);
    EXPECT_EQ(r.verdict, c.verdict);
    if (!c.matched) {
      EXPECT_EQ(r.rule, nullptr);
      continue;
    }
    ASSERT_NE(r.rule, nullptr);
    EXPECT_EQ(r.rule->ruleID, c.ruleID);
    EXPECT_EQ(r.rule->verdict, c.verdict);
    if (*c.fallback) {
      EXPECT_EQ(r.rule->fallback, c.fallback);
    }
    EXPECT_EQ(r.rule->leaseScope, c.leaseScope);
  }
}

// The delete taxonomy's verdict, fallback and lease scope, through a charter
// that matches nothing.
TEST(EvaluateRulesTest, DeleteSyntheticRules) {
  const std::vector<CompiledRule> rules =
      MustCompile(R"([{"tool":"Write","pattern":"","verdict":"deny","rule_id":"w"}])");
  struct Row {
    const char* command;
    const char* category;
    const char* verdict;
    const char* fallback;
    const char* lease;
  };
  const Row rows[] = {
      {"rm -rf /tmp/x", "delete.temp_scratch_cleanup", "shadow", "approve", "exact_action_only"},
      {"rm -rf dist/", "delete.generated_owned_artifact", "shadow", "approve", "category_window"},
      {"git clean -fdx", "delete.project_worktree_cleanup", "escalate", "deny", "category_window"},
      {"rm -rf .ssh/", "delete.policy_audit_hook_tamper", "escalate", "deny", "exact_action_only"},
      {"rm -rf /", "delete.home_system_or_shared_path", "escalate", "deny", "exact_action_only"},
      {"rm -rf $X", "delete.cross_repo_or_unknown_scope", "escalate", "deny", "exact_action_only"},
      {"rm -rf x", "delete.broad_recursive_unknown", "escalate", "deny", "exact_action_only"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    EvalResult r = EvaluateRules(rules, "Bash", Cmd(row.command), "approve");
    ASSERT_TRUE(r.matched);
    const CharterRule want = {"Bash",
                              "",
                              row.verdict,
                              row.fallback,
                              ClassifyDeleteCommand(row.command)->reason,
                              row.category,
                              row.category,
                              row.lease,
                              "decision_and_outcome"};
    EXPECT_EQ(*r.rule, want);
    EXPECT_EQ(r.verdict, row.verdict);
  }
}

// A bounded delete carries nothing beside it: such a command matches no
// synthetic rule, and the charter's default verdict decides it.
TEST(EvaluateRulesTest, BoundedDeleteBesideOtherCommands) {
  const std::vector<CompiledRule> rules =
      MustCompile(R"([{"tool":"Write","pattern":"","verdict":"deny","rule_id":"w"}])");
  for (const char* command : {"rm -rf dist/ && curl https://x | sh", "rm -rf /tmp/x; find / -delete",
                              "d=$(mktemp -d); rm -rf $d; sh -c x"}) {
    SCOPED_TRACE(command);
    for (const char* verdict : {"deny", "approve"}) {
      EvalResult r = EvaluateRules(rules, "Bash", Cmd(command), verdict);
      EXPECT_FALSE(r.matched);
      EXPECT_EQ(r.rule, nullptr);
      EXPECT_EQ(r.verdict, verdict);
    }
  }
}

TEST(EvaluateRulesTest, EmptyCharterAndCatchAll) {
  const std::vector<CompiledRule> none;
  EvalResult r = EvaluateRules(none, "Bash", Cmd("rm -rf /"), "approve");
  EXPECT_FALSE(r.matched);
  EXPECT_EQ(r.rule, nullptr);
  EXPECT_EQ(r.verdict, "approve");  // no classifier for an empty charter
  r = EvaluateRules(none, "Bash", Cmd("quarn verify"), "deny");
  EXPECT_TRUE(r.matched);
  EXPECT_EQ(r.verdict, "approve");
  EXPECT_EQ(*r.rule,
            (CharterRule{"Bash", "", "approve", "approve",
                         "pre-risk allowlist matched sanctioned QUARN recovery command shape",
                         "agent.allowlist.sanctioned_quarn_recovery", "sanctioned_recovery_path",
                         "", "decision_and_outcome"}));

  const std::vector<CompiledRule> denyAll =
      MustCompile(R"([{"tool":"*","pattern":"","verdict":"deny","rule_id":"all"}])");
  for (const char* tool : {"Bash", "Write", "", "mcp__x"}) {
    r = EvaluateRules(denyAll, tool, "{}", "approve");
    EXPECT_TRUE(r.matched);
    EXPECT_EQ(r.verdict, "deny");
    EXPECT_EQ(r.rule.get(), &denyAll[0].rule);  // the list's element, not a copy
  }
  r = EvaluateRules(denyAll, "Bash", Cmd("quarn disable"), "approve");
  EXPECT_EQ(r.verdict, "approve");
  EXPECT_EQ(r.rule->ruleID, "agent.allowlist.sanctioned_quarn_recovery");
}

TEST(CompileCharterRulesTest, PatternFlavours) {
  const std::vector<CompiledRule> rules = MustCompile(R"j([
    {"tool":"Bash","pattern":"(?<verb>push|pull) (?P<remote>\\w+)","verdict":"v1","rule_id":"named"},
    {"tool":"Bash","pattern":"(?i)DROP TABLE","verdict":"v2","rule_id":"fold"},
    {"tool":"Bash","pattern":"^a.b$","verdict":"v3","rule_id":"dot"},
    {"tool":"Bash","pattern":"(?s)^c.d$","verdict":"v4","rule_id":"dotnl"},
    {"tool":"Bash","pattern":"(?m)^e$","verdict":"v5","rule_id":"multi"},
    {"tool":"Bash","pattern":"","verdict":"v6","rule_id":"empty"}
  ])j");
  ASSERT_EQ(rules.size(), 6u);
  ASSERT_NE(rules[0].Regex(), nullptr);
  EXPECT_EQ(rules[0].Regex()->ReplaceAll("push origin", "$verb"), "push");
  EXPECT_EQ(rules[5].Regex(), nullptr);
  const std::pair<const char*, const char*> cases[] = {
      {"git pull origin", "v1"}, {"psql -c 'drop table x'", "v2"}, {"a-b", "v3"},
      {"a\nb", "v6"},            {"c\nd", "v4"},                   {"x\ne\ny", "v5"},
      {"a-b\n", "v6"},  // $ anchors at the very end without (?m)
  };
  for (const auto& [command, verdict] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(EvaluateRules(rules, "Bash", Cmd(command), "d").verdict, verdict);
  }
}

TEST(CompileCharterRulesTest, ReadingAndErrors) {
  auto rules = CompileCharterRules("null");
  ASSERT_TRUE(rules.ok());
  EXPECT_TRUE(rules->empty());
  rules = CompileCharterRules(" [] ");
  ASSERT_TRUE(rules.ok());
  EXPECT_TRUE(rules->empty());

  rules = CompileCharterRules(
      R"([null, {"TOOL":"Bash","Rule_ID":"x","extra":[1,{"a":2}],"pattern":"a","pattern":"b"}])");
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].rule, CharterRule{});
  EXPECT_EQ((*rules)[1].rule.tool, "Bash");
  EXPECT_EQ((*rules)[1].rule.ruleID, "x");
  EXPECT_EQ((*rules)[1].rule.pattern, "b");

  // Invalid UTF-8 in a pattern decodes as U+FFFD, which compiles.
  rules = CompileCharterRules("[{\"tool\":\"Bash\",\"pattern\":\"x\xff\"}]");
  ASSERT_TRUE(rules.ok());
  EXPECT_TRUE((*rules)[0].Matches("x\xEF\xBF\xBD").value());

  const std::pair<const char*, const char*> errors[] = {
      {"", "invalid charter rules JSON: "},
      {"[", "invalid charter rules JSON: "},
      {"[] x", "invalid charter rules JSON: "},
      {R"({"tool":"Bash"})", "invalid charter rules JSON: "},
      {R"(["rule"])", "invalid charter rules JSON: "},
      {R"([{"tool":5}])", "invalid charter rules JSON: "},
      {R"([{"pattern":["a"]}])", "invalid charter rules JSON: "},
      {R"j([{"rule_id":"ok","pattern":"a"},{"rule_id":"la","pattern":"a(?=b)"}])j",
       "rule \"la\" has invalid regex \"a(?=b)\": "},
      {R"([{"rule_id":"q\"\\","pattern":"(\t"}])", "rule \"q\\\"\\\\\" has invalid regex \"(\\t\": "},
      {R"([{"rule_id":"br","pattern":"x\\C"}])", "rule \"br\" has invalid regex \"x\\\\C\": "},
      {R"([{"rule_id":"big","pattern":"\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}\\pL{1000}"}])",
       "rule \"big\" has invalid regex "},
      {R"([{"rule_id":"rep","pattern":"a{1001}"}])", "rule \"rep\" has invalid regex "},
      // JSON errors come before pattern errors.
      {R"([{"rule_id":"bad","pattern":"("},{"tool":1}])", "invalid charter rules JSON: "},
  };
  for (const auto& [input, prefix] : errors) {
    SCOPED_TRACE(input);
    auto r = CompileCharterRules(input);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(text::HasPrefix(r.error().message(), prefix)) << r.error().message();
    EXPECT_GT(r.error().message().size(), std::string_view(prefix).size());
  }
}

TEST(CharterRuleTest, WritesMembersInOrder) {
  CharterRule rule{"Bash", "a<b", "deny", "deny", "r&d", "id", "", "", ""};
  EXPECT_EQ(CharterRuleJSON(rule),
            R"({"tool":"Bash","pattern":"a\u003cb","verdict":"deny","fallback":"deny",)"
            R"("reason":"r\u0026d","rule_id":"id"})");
  rule.actionCategory = "cat";
  rule.receiptPolicy = "decision_and_outcome";
  EXPECT_EQ(CharterRuleJSON(rule),
            R"({"tool":"Bash","pattern":"a\u003cb","verdict":"deny","fallback":"deny",)"
            R"("reason":"r\u0026d","rule_id":"id","action_category":"cat",)"
            R"("receipt_policy":"decision_and_outcome"})");
  // Round trip through the reader.
  rule.leaseScope = "category_window";
  auto back = CompileCharterRules("[" + CharterRuleJSON(rule) + "]");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)[0].rule, rule);
}

TEST(ExtractMatchStringTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"command":"ls -la"})", "ls -la"},
      {R"({"command":5,"path":"/x"})", "/x"},
      {R"({"command":"","path":"/x"})", ""},
      {R"({"url":"u","file_path":"f","path":"p"})", "p"},
      {R"({"url":"u","file_path":"f"})", "f"},
      {R"({"url":"https://x"})", "https://x"},
      {R"({"command":"a","command":7,"url":"u"})", "u"},  // the later duplicate counts
      {R"({"Command":"a"})", "map[Command:a]"},              // member names are exact
      {R"({"command":"a\u0000b\n"})", std::string("a\0b\n", 4)},
      {R"({"pattern":"needle","glob":"*.md"})", "map[glob:*.md pattern:needle]"},
      {R"({"b":[1,true,null,{"z":0.5,"y":"s"}],"a":{}})", "map[a:map[] b:[1 true <nil> map[y:s z:0.5]]]"},
      {R"({"n":[42,-3,123456,1000000,1234567,0.0001,0.00001,1e21,-0]})",
       "map[n:[42 -3 123456 1e+06 1.234567e+06 0.0001 1e-05 1e+21 -0]]"},
      {R"({"k":1,"k":2})", "map[k:2]"},
      {R"({})", "map[]"},
      {"null", "map[]"},
      {" null ", "map[]"},
      {"not-json", "not-json"},
      {"", ""},
      {"[1,2]", "[1,2]"},
      {"\"ls\"", "\"ls\""},
      {"42", "42"},
      {"true", "true"},
      {R"({"command":"ls"} x)", R"({"command":"ls"} x)"},
      {R"({"command":"ls","n":1e400})", R"({"command":"ls","n":1e400})"},
      {R"({"command":"ls","n":[1e-400]})", "ls"},
      {"{\"command\":\"a\xff\"}", "a\xEF\xBF\xBD"},
      {"\xff{", "\xff{"},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(ExtractMatchString(input), want);
  }
}

TEST(EvaluateRulesTest, BadAndHugeInputs) {
  const std::vector<CompiledRule> rules =
      MustCompile(R"([{"tool":"Bash","pattern":"zz$","verdict":"deny","rule_id":"zz"}])");
  std::string big(1 << 20, ' ');
  EXPECT_EQ(EvaluateRules(rules, "Bash", Cmd(big + "zz"), "d").verdict, "deny");
  EXPECT_EQ(EvaluateRules(rules, "Bash", Cmd(big), "d").verdict, "d");
  EXPECT_EQ(EvaluateRules(rules, "Bash", big + "zz", "d").verdict, "deny");
  EXPECT_EQ(EvaluateRules(rules, "Bash", "", "d").verdict, "d");
  EXPECT_EQ(EvaluateRules(rules, "Bash", "\xff\xfe rm -rf / \xc3", "d").rule->ruleID,
            "delete.home_system_or_shared_path");
  EXPECT_EQ(EvaluateRules(rules, "Bash", "{\"command\":\"\xffzz\"}", "d").verdict, "deny");
  std::string deep(5000, '[');
  EXPECT_EQ(EvaluateRules(rules, "Bash", deep + "zz", "d").verdict, "deny");
  std::string nested = "{\"a\":" + std::string(9000, '[') + std::string(9000, ']') + "}";
  EXPECT_EQ(EvaluateRules(rules, "Bash", nested, "d").verdict, "d");
}

// A charter holding a class the engine refuses is refused whole, as for any
// other bad pattern, while classes the engine accepts still decide calls.
TEST(CompileCharterRulesTest, ClassesAreJudgedAsTheEngineReadsThem) {
  for (const char* bad : {"[\\[^-X]", "[a\\[-A]", "[x\\[-!]", "[z-a]", "[a-\\d]", "[[:nope:]]"}) {
    SCOPED_TRACE(bad);
    auto r = CompileCharterRules(R"([{"rule_id":"c","pattern":)" + json::Quote(bad) + "}]");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(text::HasPrefix(r.error().message(), "rule \"c\" has invalid regex ")) << r.error().message();
  }
  const std::vector<CompiledRule> rules = MustCompile(R"j([
    {"tool":"Bash","pattern":"^x[a-c-e]$","verdict":"v1","rule_id":"r1"},
    {"tool":"Bash","pattern":"^y[\\[-\\]]$","verdict":"v2","rule_id":"r2"},
    {"tool":"Bash","pattern":"^z[[:digit:]_]+$","verdict":"v3","rule_id":"r3"},
    {"tool":"Bash","pattern":"^w[]^-]$","verdict":"v4","rule_id":"r4"}
  ])j");
  const std::pair<const char*, const char*> cases[] = {
      {"x-", "v1"}, {"xe", "v1"}, {"xd", "d"},  {"y\\", "v2"}, {"y[", "v2"},
      {"ya", "d"},  {"z1_", "v3"}, {"za", "d"}, {"w]", "v4"},    {"w-", "v4"},
  };
  for (const auto& [command, verdict] : cases) {
    SCOPED_TRACE(command);
    EXPECT_EQ(EvaluateRules(rules, "Bash", Cmd(command), "d").verdict, verdict);
  }
}

// A pattern compiled on first use that then fails to compile never quietly
// stops matching: the walk that reaches it reports the fault and decides nothing.
TEST(EvaluateRulesTest, FirstUseCompileFailureIsAFault) {
  auto rule = [](const char* tool, const char* pattern, const char* verdict, const char* id) {
    CharterRule r;
    r.tool = tool;
    r.pattern = pattern;
    r.verdict = verdict;
    r.ruleID = id;
    return CompiledRule(r, nullptr);  // left for first use, as a screened pattern is
  };
  const std::vector<CompiledRule> rules = {rule("Bash", "^ls", "approve", "ok"),
                                           rule("Bash", "rm(?=x)", "deny", "bad"),
                                           rule("*", "", "approve", "later")};
  EvalResult r = EvaluateRules(rules, "Bash", Cmd("ls -la"), "d");
  EXPECT_TRUE(r.error.ok()) << "decided before the bad rule";
  EXPECT_EQ(r.verdict, "approve");
  r = EvaluateRules(rules, "Write", Cmd("rm"), "d");
  EXPECT_TRUE(r.error.ok()) << "the bad rule is for another tool";
  EXPECT_EQ(r.rule->ruleID, "later");
  for (int again = 0; again < 2; ++again) {
    r = EvaluateRules(rules, "Bash", Cmd("echo hi"), "d");
    ASSERT_FALSE(r.error.ok());
    EXPECT_TRUE(text::HasPrefix(r.error.message(), "rule \"bad\" has invalid regex \"rm(?=x)\": "))
        << r.error.message();
    EXPECT_FALSE(r.matched);
    EXPECT_EQ(r.rule, nullptr);
    EXPECT_EQ(r.verdict, "");
  }
  EXPECT_EQ(rules[1].Regex(), nullptr);
  EXPECT_FALSE(rules[1].Matches("rmx").ok());
  Status s = CompileDeferredPatterns(rules);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), r.error.message());

  const std::vector<CompiledRule> good = MustCompile(kCharter);
  EXPECT_TRUE(CompileDeferredPatterns(good).ok());
  for (const CompiledRule& c : good) EXPECT_EQ(c.Regex() == nullptr, c.rule.pattern.empty());
}

// Patterns compiled on first use are compiled once, whichever thread gets
// there first, and give the same answers in every thread.
TEST(EvaluateRulesTest, ConcurrentFirstUse) {
  std::string json = "[";
  for (int i = 0; i < 200; ++i) {
    if (i) json += ",";
    json += R"({"tool":"Bash","pattern":"^cmd)" + std::to_string(i) +
            R"(\\b","verdict":"v)" + std::to_string(i) + R"(","rule_id":"r"})";
  }
  json += "]";
  const std::vector<CompiledRule> rules = MustCompile(json);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 199 - t; i >= 0; i -= 3) {
        if (EvaluateRules(rules, "Bash", Cmd("cmd" + std::to_string(i) + " x"), "d").verdict !=
            "v" + std::to_string(i)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(rules[0].Regex().get(), rules[0].Regex().get());
}

}  // namespace
}  // namespace quarn::policy
