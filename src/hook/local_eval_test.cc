/*
 * Tests that local evaluation reads the process-wide ActiveCompiledRules rather than the charter
 * entry's rules text, and covers each branch of the outage fallback. The fixture clears the active
 * rules before and after each test, because they are shared process state. Activate compiles a
 * rules string and installs the result. ApplyOutageFallback runs through RunInChild, so its return
 * code, stdout deny line and stderr line can be compared.
 */
#include "hook/local_eval.h"

#include <gtest/gtest.h>

#include "hook/charter.h"
#include "tests/support/run_in_child.h"

namespace quarn::hook {
namespace {

using quarn::testing::ChildRun;
using quarn::testing::RunInChild;

std::string DenyLineFor(const std::string& reason) { return DenyLine(reason); }

class LocalEvalTest : public ::testing::Test {
 protected:
  void SetUp() override { ActiveCompiledRules().clear(); }
  void TearDown() override { ActiveCompiledRules().clear(); }
  void Activate(const std::string& rules) {
    CharterCacheEntry e;
    e.rules = rules;
    Result<std::vector<policy::CompiledRule>> compiled = CompileCharterRules(e);
    ASSERT_TRUE(compiled.ok()) << compiled.error().message();
    ActiveCompiledRules() = std::move(*compiled);
  }
  // The tool input is built by plain concatenation without escaping, so commands passed here must
  // contain no quotes or backslashes.
  static PreInput Bash(const std::string& command) {
    return PreInput{"Bash", R"({"command":")" + command + R"("})", "s-1"};
  }
};

TEST_F(LocalEvalTest, MatchesTheActiveRulesNotTheEntryText) {
  Activate(R"([{"tool":"Bash","pattern":"^git push","verdict":"escalate","rule_id":"push"}])");
  CharterCacheEntry charter;
  charter.rules = R"([{"tool":"*","verdict":"deny"}])";  // ignored
  charter.defaultVerdict = "approve";

  policy::EvalResult hit = EvaluateRulesLocally(charter, Bash("git push origin"));
  EXPECT_TRUE(hit.matched);
  ASSERT_NE(hit.rule, nullptr);
  // The result points at the active rule itself, not a copy, so it stays valid only while those
  // rules are in force.
  EXPECT_EQ(hit.rule.get(), &ActiveCompiledRules()[0].rule);
  EXPECT_EQ(hit.verdict, "escalate");

  policy::EvalResult miss = EvaluateRulesLocally(charter, PreInput{"Read", R"({"path":"/x"})", ""});
  EXPECT_FALSE(miss.matched);
  EXPECT_EQ(miss.rule, nullptr);
  // On a miss, rule is null and the verdict is the charter's defaultVerdict.
  EXPECT_EQ(miss.verdict, "approve");
}

TEST_F(LocalEvalTest, NoRulesInTheProcessLeaveTheDefaultVerdict) {
  CharterCacheEntry charter;
  charter.defaultVerdict = "deny";
  // With no active rules nothing can match, so the defaultVerdict "deny" comes back unchanged.
  policy::EvalResult r = EvaluateRulesLocally(charter, Bash("rm -rf /"));
  EXPECT_FALSE(r.matched);
  EXPECT_EQ(r.verdict, "deny");
}

TEST_F(LocalEvalTest, OutageFallbackDecisions) {
  Activate(R"([
    {"tool":"Bash","pattern":"^deploy","verdict":"escalate","reason":"deploys need review","rule_id":"d"},
    {"tool":"Bash","pattern":"^publish","verdict":"escalate","fallback":"escalate","rule_id":"p"},
    {"tool":"Bash","pattern":"^make","verdict":"approve","fallback":"approve","rule_id":"m"},
    {"tool":"Bash","pattern":"^lint","verdict":"approve","fallback":"Approve","reason":"lint","rule_id":"l"}
  ])");
  // Traces: "deploy prod" has no fallback, so it falls back to "deny" with the rule's reason.
  // "publish pkg" has fallback "escalate", which is not "approve", so it denies with the generic
  // reason. "lint src" has fallback "Approve", which is compared case-sensitively, so it denies.
  // Unmatched "ls" denies only for the exact default "deny"; "", "escalate" and "Deny" allow.
  struct Case {
    const char* command;
    const char* defaultVerdict;
    int code;
    const char* err;
    const char* reason;  // "" = nothing on standard output
  } cases[] = {
      {"deploy prod", "approve", 2,
       "[QUARN] Server unreachable — applying cached rule fallback: deny\n",
       "QUARN: deploys need review"},
      {"publish pkg", "approve", 2,
       "[QUARN] Server unreachable — applying cached rule fallback: escalate\n",
       "QUARN: server unreachable, rule fallback: deny"},
      {"make all", "deny", 0,
       "[QUARN] Server unreachable — applying cached rule fallback: approve\n", ""},
      {"lint src", "approve", 2,
       "[QUARN] Server unreachable — applying cached rule fallback: Approve\n", "QUARN: lint"},
      {"ls", "deny", 2,
       "[QUARN] Server unreachable — no matching rule, default_verdict: deny\n",
       "QUARN: server unreachable, default policy: deny"},
      {"ls", "escalate", 0,
       "[QUARN] Server unreachable — no matching rule, default_verdict: escalate\n", ""},
      {"ls", "", 0,
       "[QUARN] Server unreachable — no matching rule, default_verdict: approve\n", ""},
      {"ls", "Deny", 0,
       "[QUARN] Server unreachable — no matching rule, default_verdict: Deny\n", ""},
  };
  for (const Case& c : cases) {
    CharterCacheEntry charter;
    charter.defaultVerdict = c.defaultVerdict;
    PreInput in = Bash(c.command);
    ChildRun r = RunInChild([&] { return ApplyOutageFallback(charter, in); });
    SCOPED_TRACE(std::string(c.command) + " / " + c.defaultVerdict);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    // A non-empty reason expects exactly one deny line; an empty one expects no standard output at
    // all.
    EXPECT_EQ(r.out, *c.reason ? DenyLineFor(c.reason) : "");
  }
}

// The ladder meets a rule that fails to compile before it asks the gateway;
// should the outage path meet one all the same, the call is denied.
TEST_F(LocalEvalTest, OutageFallbackDeniesOnARuleFault) {
  policy::CharterRule bad;
  bad.tool = "Bash";
  bad.pattern = "ls(?=x)";
  bad.verdict = "approve";
  bad.fallback = "approve";
  bad.ruleID = "bad";
  // A null compiled pattern leaves compilation to first use, where the engine refuses this
  // pattern.
  ActiveCompiledRules() = {policy::CompiledRule(bad, nullptr)};  // left for first use
  CharterCacheEntry charter;
  charter.defaultVerdict = "approve";
  policy::EvalResult r = EvaluateRulesLocally(charter, Bash("ls"));
  // An error comes back with nothing matched, so no verdict can be taken from this result.
  EXPECT_FALSE(r.error.ok());
  EXPECT_FALSE(r.matched);
  ChildRun run = RunInChild([&] { return ApplyOutageFallback(charter, Bash("ls")); });
  EXPECT_EQ(run.code, 2);
  EXPECT_EQ(run.out, DenyLineFor("QUARN: no valid charter available — all tool calls denied until "
                                 "charter is restored"));
  // rfind with position 0 checks only that stderr starts with the rejection prefix; the engine's
  // own detail after the colon is left unchecked.
  EXPECT_EQ(run.err.rfind("[QUARN] charter rejected — invalid regex: rule \"bad\" has invalid "
                          "regex \"ls(?=x)\": ",
                          0),
            0u)
      << run.err;
}

}  // namespace
}  // namespace quarn::hook
