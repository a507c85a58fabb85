#include "policy/pattern_screen.h"

#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/regex.h"

namespace quarn::policy {
namespace {

TEST(PatternScreenTest, Examples) {
  const char* plain[] = {"rm -rf", "^git\\s+push\\b.*--force", "(?i)drop table", "a|b|", "()",
                         "[a-z0-9_.-]+@x", "[]a]", "[^-a]", "x*?y+?z??", "(?:a|b)*", "\\.env$",
                         "(?is:a.b)c", "\\$HOME", ""};
  for (const char* p : plain) EXPECT_TRUE(IsPlainPattern(p)) << p;
  const char* engine[] = {"a{2}", "\\pL", "(?<n>a)", "(?P<n>a)", "a**", "*a", "(?i)*", "[z-a]",
                          "[[:alpha:]]", "a(?=b)", "\\1", "\\C", "(a", "a)", "\xc3\xa9", "a\tb",
                          "\\b*", "[a", "\\"};
  for (const char* p : engine) EXPECT_FALSE(IsPlainPattern(p)) << p;
  EXPECT_FALSE(IsPlainPattern(std::string(kMaxPlainPatternBytes + 1, 'a')));
  EXPECT_FALSE(IsPlainPattern(std::string(kMaxPlainPatternDepth + 1, '(') +
                              std::string(kMaxPlainPatternDepth + 1, ')')));
}

// Whatever the screen passes, the engine must compile: random patterns over
// the screen's alphabet, and the costliest atoms at the length limit.
TEST(PatternScreenTest, NeverPassesWhatTheEngineRejects) {
  const char* atoms[] = {"a",  "Z",  "-",  ".",  "^",  "$",  "|",    "(",   ")",   "(?:",
                         "(?i)", "(?s:", "(?imsU)", "(?ii)", "(?", "*",  "+",  "?",  "[",  "]",
                         "[^", "\\", "\\s", "\\W", "\\b", "\\.", "\\-", "\\ ", "\\q", "a-z",
                         "{",  "}",  ":",  "=",  "<",  "!",  "'",  "\""};
  std::mt19937 rng(11);
  int passed = 0;
  for (int iter = 0; iter < 200000; ++iter) {
    std::string p;
    int len = rng() % 10;
    for (int i = 0; i < len; ++i) p += atoms[rng() % std::size(atoms)];
    if (!IsPlainPattern(p)) continue;
    ++passed;
    ASSERT_TRUE(Regex::Compile(p).ok()) << p;
  }
  EXPECT_GT(passed, 1000);

  const char* costly[] = {"\\S", "\\W", "[^a]", ".", "(?i)[^a]"};
  for (const char* atom : costly) {
    std::string p;
    while (p.size() + std::strlen(atom) <= kMaxPlainPatternBytes) p += atom;
    ASSERT_TRUE(IsPlainPattern(p)) << atom;
    EXPECT_TRUE(Regex::Compile(p).ok()) << atom;
  }
}

}  // namespace
}  // namespace quarn::policy
