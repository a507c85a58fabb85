/*
 * Exercises LintCharterRules on JSON rule lists built by Rules. The tests check which finding kind
 * each pattern gets, the exact hint and message texts, that findings keep rule order, how null,
 * empty and case-folded member names are read, and the wrapped errors for unreadable input. Lint
 * unwraps the result and records a test failure on error, so the tests can inspect the finding
 * vector directly. The two public predicates are also checked on their own.
 */
#include "policy/charter_lint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/regex.h"

namespace quarn::policy {
namespace {

// Builds an array of Bash deny rules. Id and pattern go through json::Quote, so patterns holding
// quotes or backslashes stay valid JSON. A comma goes before every entry except the first, which
// is detected by the output holding more than the opening bracket.
std::string Rules(const std::vector<std::pair<std::string, std::string>>& idAndPattern) {
  std::string out = "[";
  for (const auto& [id, pattern] : idAndPattern) {
    if (out.size() > 1) out += ",";
    out += R"({"tool":"Bash","verdict":"deny","rule_id":)" + json::Quote(id) + R"(,"pattern":)" +
           json::Quote(pattern) + "}";
  }
  return out + "]";
}

std::vector<RuleLintFinding> Lint(const std::string& rules) {
  auto r = LintCharterRules(rules);
  EXPECT_TRUE(r.ok()) << r.error().message();
  // On error it returns an empty vector, so a failed decode shows up as a recorded failure plus a
  // size mismatch rather than a crash.
  return r.ok() ? *r : std::vector<RuleLintFinding>{};
}

// Each case lints one rule with id r-1 and expects at most one finding.
TEST(CharterLintTest, FindingPerPattern) {
  struct Case {
    std::string pattern;
    std::string kind;  // "" for no finding
  } cases[] = {
      {"foo(?=bar)", kLintUnsupportedConstruct},
      {"foo(?!bar)", kLintUnsupportedConstruct},
      {"(?<=foo)bar", kLintUnsupportedConstruct},
      {"(?<!foo)bar", kLintUnsupportedConstruct},
      {R"((a)\1)", kLintUnsupportedConstruct},
      {R"((a)\9)", kLintUnsupportedConstruct},
      {"rm (-rf", kLintCompileError},
      {"[a-", kLintCompileError},
      {"a{2,1}", kLintCompileError},
      {R"(a\8)", kLintUnsupportedConstruct},
      {R"(a\012)", ""},  // octal escapes compile
      // \C (any byte) is refused by the compiler, as an ordinary compile error.
      {R"(a\Cb)", kLintCompileError},
      {"tool=Bash|op=exec", kLintScopekeyLiteral},
      {"tool=Bash|op=exec|path=/tmp/x.txt", kLintScopekeyLiteral},
      {"a_1=x|b=y", kLintScopekeyLiteral},
      {"^tool=Bash|op=exec", ""},
      {"tool=Bash|op=exec$", ""},
      {"a|b", ""},
      {"tool=Bash|other", ""},
      {"tool=Bash op=exec", ""},  // no pipe
      {"a==|=b", ""},             // one field assignment only
      {"(?<name>rm) -rf", ""},
      {"(?P<name>rm) -rf", ""},
      {"rm -rf /", ""},
      {R"(\.env$)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::vector<RuleLintFinding> got = Lint(Rules({{"r-1", c.pattern}}));
    if (c.kind.empty()) {
      // The streamed got[0].kind is evaluated only when the expectation fails, which is exactly
      // when got is non-empty.
      EXPECT_TRUE(got.empty()) << got[0].kind;
      continue;
    }
    // ASSERT returns from the whole test body, so a wrong count also ends the remaining cases.
    ASSERT_EQ(got.size(), 1u);
    const RuleLintFinding& f = got[0];
    EXPECT_EQ(f.ruleID, "r-1");
    EXPECT_EQ(f.pattern, c.pattern);
    EXPECT_EQ(f.kind, c.kind);
    if (c.kind == kLintScopekeyLiteral) {
      EXPECT_EQ(f.severity, "warn");
      EXPECT_EQ(f.message,
                "pattern compiles, but its '|' read as regex alternation rather than literal "
                "delimiters");
    } else {
      EXPECT_EQ(f.severity, "error");
      // The message is the engine's own compile error for the pattern.
      auto re = Regex::Compile(c.pattern);
      // This guards the table: an error kind listed for a pattern that actually compiles stops the
      // test here.
      ASSERT_FALSE(re.ok());
      EXPECT_EQ(f.message, re.error().message());
    }
  }
}

TEST(CharterLintTest, HintTexts) {
  // There is one rule per kind, and the hints show how '.', '(' and '|' are escaped in the
  // suggested literal.
  std::vector<RuleLintFinding> got =
      Lint(Rules({{"la", "x(?=y)"}, {"paren", "a.b(c"}, {"sk", "tool=Bash|path=a.b"}}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].hint.find("RE2"), std::string::npos);
  EXPECT_TRUE(got[0].hint.ends_with(
      "Re-express as ordered first-match rules: put a narrow allow rule AHEAD of a broad deny "
      "(charter evaluation is first-match-wins, so the earlier rule carves the exception)."))
      << got[0].hint;
  EXPECT_EQ(got[1].hint,
            "Check for unbalanced parentheses/brackets. If this is a literal token (e.g. a "
            "scopekey), don't write it as a regex \xE2\x80\x94 use an exact match, or anchor and "
            R"(escape it: ^a\.b\(c$.)");
  EXPECT_EQ(got[2].hint,
            "Looks like a literal scopekey/token, not a pattern. As a regex the '|' are "
            "alternation \xE2\x80\x94 this matches ANY '|'-separated fragment (over-broad) and '.' "
            "matches any char. Use an exact match, or anchor and escape it: "
            R"(^tool=Bash\|path=a\.b$.)");
  // The suggested form is itself a valid pattern that matches exactly the token.
  auto re = Regex::Compile(R"(^tool=Bash\|path=a\.b$)");
  ASSERT_TRUE(re.ok());
  EXPECT_TRUE((*re)->Match("tool=Bash|path=a.b"));
  // The anchors reject a bare prefix of the token such as tool=Bash, which the unanchored
  // alternation would accept.
  EXPECT_FALSE((*re)->Match("tool=Bash"));
}

TEST(CharterLintTest, FindingsKeepRuleOrderAndSkipCleanRules) {
  // The empty pattern and both clean rules produce nothing. The id "bad" appears twice, so the
  // last finding is identified by its kind rather than its id.
  std::vector<RuleLintFinding> got = Lint(Rules({{"clean", "^ls"},
                                                 {"empty", ""},
                                                 {"bad", "("},
                                                 {"clean2", "sudo"},
                                                 {"sk", "a=1|b=2"},
                                                 {"bad", "(?!x)"}}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ruleID, "bad");
  EXPECT_EQ(got[0].kind, kLintCompileError);
  EXPECT_EQ(got[1].ruleID, "sk");
  EXPECT_EQ(got[2].kind, kLintUnsupportedConstruct);
}

TEST(CharterLintTest, CleanListsHaveNoFindings) {
  // Covers a missing pattern, a null element, blanks around the array, and upper-case member names
  // whose pattern ^ok$ compiles cleanly; each gives no error and no findings.
  for (const char* rules : {"[]", "null", " [ ] ", R"([{"tool":"Bash"}])", R"([null])",
                            R"([{"tool":"Bash","pattern":""},{"tool":"*","pattern":"^git push"}])",
                            // Members are matched by name as the rule compiler does.
                            R"([{"PATTERN":"^ok$","Rule_ID":"x"}])"}) {
    SCOPED_TRACE(rules);
    auto r = LintCharterRules(rules);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->empty());
  }
  // A case-folded member name still reaches the pattern.
  std::vector<RuleLintFinding> got = Lint(R"([{"Pattern":"(","RULE_ID":"up"}])");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ruleID, "up");
}

TEST(CharterLintTest, UnreadableListsAreErrors) {
  struct Case {
    const char* rules;
    const char* error;
  } cases[] = {
      {R"({"rules":[]})",
       "invalid charter rules JSON: json: cannot unmarshal object into Go value of type "
       "[]policy.CharterRule"},
      {R"("x")",
       "invalid charter rules JSON: json: cannot unmarshal string into Go value of type "
       "[]policy.CharterRule"},
      {"", "invalid charter rules JSON: unexpected end of JSON input"},
      {"not json", "invalid charter rules JSON: "},
      {"[1,2]", "invalid charter rules JSON: "},
      {R"([{"pattern":5}])", "invalid charter rules JSON: "},
      {R"([{"pattern":"(" )", "invalid charter rules JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rules);
    auto r = LintCharterRules(c.rules);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

TEST(CharterLintTest, Predicates) {
  // The predicates run without compiling, so they can be fed fragments such as (?= that are not
  // valid patterns.
  EXPECT_TRUE(UsesUnsupportedConstruct("(?="));
  EXPECT_TRUE(UsesUnsupportedConstruct("x(?<!y)"));
  EXPECT_TRUE(UsesUnsupportedConstruct(R"(\1)"));
  EXPECT_FALSE(UsesUnsupportedConstruct(R"(\0)"));
  EXPECT_FALSE(UsesUnsupportedConstruct("(?<name>x)"));
  EXPECT_FALSE(UsesUnsupportedConstruct("(?:x)"));

  EXPECT_TRUE(LooksLikeScopekeyLiteral("a=|b="));
  // The pipe only has to appear somewhere, not sit between the assignments.
  EXPECT_TRUE(LooksLikeScopekeyLiteral("x=1 y=2 |"));
  EXPECT_FALSE(LooksLikeScopekeyLiteral("x=1|y"));
  EXPECT_FALSE(LooksLikeScopekeyLiteral("x=1 y=2"));
  // The trailing $ alone is enough to suppress the warning.
  EXPECT_FALSE(LooksLikeScopekeyLiteral("x=1|y=2$"));
}

}  // namespace
}  // namespace quarn::policy
