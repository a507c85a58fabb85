#include "policy/pattern_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/regex.h"

namespace quarn::policy {
namespace {

TEST(PatternScreenTest, Examples) {
  const char* plain[] = {"rm -rf",
                         "^git\\s+push\\b.*--force",
                         "(?i)drop table",
                         "a|b|",
                         "()",
                         "[a-z0-9_.-]+@x",
                         "[]a]",
                         "[^-a]",
                         "x*?y+?z??",
                         "(?:a|b)*",
                         "\\.env$",
                         "(?is:a.b)c",
                         "\\$HOME",
                         // Classes as the engine reads them: ranges after a
                         // range, escaped range ends, named classes.
                         "[a-c-e]",
                         "[--/]",
                         "[\\[-\\]]",
                         "[!-\\[]",
                         "[\\d-z]",
                         "[[]",
                         "[^]-a]",
                         "[[:alpha:][:^space:]_]",
                         "[\\t- ]",
                         ""};
  for (const char* p : plain) {
    EXPECT_TRUE(IsPlainPattern(p)) << p;
    EXPECT_TRUE(Regex::Compile(p).ok()) << p;
  }
  const char* engine[] = {"a{2}",      "\\pL",       "(?<n>a)",   "(?P<n>a)", "a**", "*a", "(?i)*",
                          "[z-a]",     "a(?=b)",     "\\1",       "\\C",      "(a",  "a)", "\xc3\xa9",
                          "a\tb",      "\\b*",       "[a",        "\\",
                          // An escaped bracket is a range end like any other.
                          "[\\[^-X]",  "[a\\[-A]",   "[x\\[-!]",  "[a-\\d]",  "[a-\\b]",
                          // Named classes: unknown names, and a name the
                          // engine takes from beyond the class.
                          "[[:nope:]]", "[[:a]x:]]", "[[::]]"};
  for (const char* p : engine) {
    EXPECT_FALSE(IsPlainPattern(p)) << p;
  }
  // Every named class the engine knows passes, negated or not; nothing else.
  for (const char* name : {"alnum", "alpha", "ascii", "blank", "cntrl", "digit", "graph", "lower",
                           "print", "punct", "space", "upper", "word", "xdigit", "Alpha", "^^word"}) {
    for (const char* negated : {"", "^"}) {
      std::string p = std::string("[[:") + negated + name + ":]]";
      EXPECT_EQ(IsPlainPattern(p), Regex::Compile(p).ok()) << p;
    }
  }
  EXPECT_FALSE(IsPlainPattern(std::string(kMaxPlainPatternBytes + 1, 'a')));
  EXPECT_FALSE(IsPlainPattern(std::string(kMaxPlainPatternDepth + 1, '(') +
                              std::string(kMaxPlainPatternDepth + 1, ')')));
}

// Whatever the screen passes, the engine must compile: random patterns over
// the screen's alphabet, and the costliest atoms at the length limit.
TEST(PatternScreenTest, NeverPassesWhatTheEngineRejects) {
  const char* atoms[] = {
      "a",     "Z",   "-",   ".",   "^", "$", "|", "(",  ")",  "(?:", "(?i)", "(?s:", "(?imsU)",
      "(?ii)", "(?",  "*",   "+",   "?", "[", "]", "[^", "\\", "\\s", "\\W",  "\\b",  "\\.",
      "\\-",   "\\ ", "\\q", "a-z", "{", "}", ":", "=",  "<",  "!",   "'",    "\"",
      "\\[",   "\\]", "X",   "[:alpha:]", "[:", ":]", "\\t", "\\d"};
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

// Every class of up to four items over characters, escapes, set escapes and
// brackets: the screen passes none the engine refuses, and where the class
// is the whole pattern it judges exactly as the engine does, so it sends none
// the engine accepts to be compiled at once. (A ']' after the first place
// ends the class early and leaves a bare ']', which the screen leaves to the
// engine.)
TEST(PatternScreenTest, ShortClassesAgreeWithTheEngine) {
  const std::string items[] = {"a", "z", "A", "-", "^", "]", "[", "\\[", "\\]", "\\-", "\\d", "\\n", "!"};
  struct Body {
    std::string text;
    bool whole;  // no ']' ends the class before the last byte
  };
  std::vector<Body> bodies = {{"", true}};
  int exact = 0, passed = 0;
  for (int len = 1; len <= 4; ++len) {
    std::vector<Body> longer;
    for (const Body& b : bodies) {
      for (const std::string& item : items) {
        bool first = b.text.empty() || b.text == "^";
        longer.push_back({b.text + item, b.whole && (item != "]" || first)});
      }
    }
    for (const Body& b : longer) {
      std::string p = "[" + b.text + "]";
      bool screened = IsPlainPattern(p);
      bool compiles = Regex::Compile(p).ok();
      ASSERT_TRUE(!screened || compiles) << p;
      if (b.whole) {
        ASSERT_EQ(screened, compiles) << p;
        ++exact;
      }
      passed += screened;
    }
    bodies = std::move(longer);
  }
  EXPECT_GT(exact, 10000);
  EXPECT_GT(passed, exact / 2);
}

TEST(RequiredLiteralsTest, Examples) {
  struct Case {
    const char* pattern;
    std::vector<std::string> anyOf;
    bool fold = false;
  };
  const Case cases[] = {
      {"^(deploy-1|release-1)\\s+--force", {"deploy-1", "release-1"}},
      {"rm -rf", {"rm -rf"}},
      {"^git\\s+push\\b\\s+origin", {"origin"}},
      {"abc*d", {"ab"}},
      {"ab+c", {"ab"}},
      {"ab?c", {"a"}},
      {"x*?yz", {"yz"}},
      {"\\.env$", {".env"}},
      {"\\$HOME/x[0-9]+/", {"$HOME/x"}},
      {"(?s)secret.key", {"secret"}},
      {"(?m)^a(b|c)de", {"de"}},
      {"(?:drop|truncate) table", {" table"}},
      {"[(]ab(c)", {"ab"}},
      {"(abc)+d", {"abc"}},
      {"(abc)*d", {"d"}},
      {"(abc)?", {}},
      // Alternatives: one text each, those holding another dropped.
      {"a|bcd", {"a", "bcd"}},
      {"x(ab|abc|cd)y", {"ab", "cd"}},
      {"(^|[;&\\s])(ssh|scp)\\b", {"scp", "ssh"}},
      {"ab|(c|d)", {"ab", "c", "d"}},
      {"a|bcd|", {}},
      {"(^|x)y", {"y"}},
      {"(^|x)", {}},
      {"a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p",
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p"}},
      {"a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p|q", {}},  // more than kMaxRequiredLiterals
      {"(a|b|c|d|e|f|g|h|i|j|k|l|m|n|o|p|q)rst", {"rst"}},
      // Case folding: lower-case texts, held ASCII case aside.
      {"(?i)DROP Table", {"drop table"}, true},
      {"x(?i:Y)zz", {"zz"}, true},
      {"(?i)Sudo|KubeCTL", {"kubectl", "sudo"}, true},
      {"(?U)a*", {}},
      {".*", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(IsPlainPattern(c.pattern)) << c.pattern;
    RequiredLiterals r = FindRequiredLiterals(c.pattern);
    std::vector<std::string> got = r.anyOf;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.anyOf) << c.pattern;
    EXPECT_EQ(r.foldCase, c.fold) << c.pattern;
  }
}

TEST(RequiredLiteralsTest, MayMatch) {
  const RequiredLiterals exact{{"ssh", "Key"}, false};
  EXPECT_TRUE(exact.MayMatch("x ssh"));
  EXPECT_TRUE(exact.MayMatch("Key"));
  EXPECT_FALSE(exact.MayMatch("SSH KEY"));
  EXPECT_FALSE(exact.MayMatch(""));
  const RequiredLiterals folded{{"ssh", "key"}, true};
  EXPECT_TRUE(folded.MayMatch("x SsH"));
  EXPECT_TRUE(folded.MayMatch("KEY"));
  EXPECT_FALSE(folded.MayMatch("sh ke y"));
  // KELVIN SIGN and LONG S fold to "k" and "s": text holding them may match.
  EXPECT_TRUE(folded.MayMatch("\xE2\x84\xAA"));
  EXPECT_TRUE(folded.MayMatch("\xC5\xBF"));
  EXPECT_FALSE(exact.MayMatch("\xC5\xBF\xC5\xBFh"));
  EXPECT_TRUE(RequiredLiterals{}.MayMatch(""));
}

// The engine folds an ASCII letter to a character outside ASCII only for
// "k" (KELVIN SIGN) and "s" (LONG S): the two MayMatch lets through.
TEST(RequiredLiteralsTest, OnlyKAndSFoldOutsideASCII) {
  auto letter = Regex::Compile("(?i)[a-z]");
  ASSERT_TRUE(letter.ok());
  std::vector<uint32_t> folding;
  for (uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string utf8;
    if (cp < 0x800) {
      utf8 = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
      utf8 = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
      utf8 = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    if ((*letter)->Match(utf8)) folding.push_back(cp);
  }
  EXPECT_EQ(folding, (std::vector<uint32_t>{0x17F, 0x212A}));
}

// Text the engine finds a match in always holds one of the required literals:
// random plain patterns against random texts over a small alphabet.
TEST(RequiredLiteralsTest, EveryMatchHoldsOne) {
  const char* atoms[] = {"a", "b",    "ab",   " ",   "-",    ".",    "^",  "$",
                         "|", "(",    ")",    "(?:", "(?s)", "(?i)", "*",  "+",
                         "?", "[ab]", "[^a]", "\\s", "\\b",  "\\.",  "\\-"};
  const char* textChars[] = {"a", "b", " ", "-", ".", "A", "B", "\xC5\xBF"};
  std::mt19937 rng(7);
  int checked = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    std::string p;
    int len = 1 + rng() % 8;
    for (int i = 0; i < len; ++i) p += atoms[rng() % std::size(atoms)];
    if (!IsPlainPattern(p)) continue;
    RequiredLiterals literals = FindRequiredLiterals(p);
    if (literals.anyOf.empty()) continue;
    auto re = Regex::Compile(p);
    ASSERT_TRUE(re.ok()) << p;
    for (int t = 0; t < 20; ++t) {
      std::string text;
      int tlen = rng() % 12;
      for (int i = 0; i < tlen; ++i) text += textChars[rng() % std::size(textChars)];
      if ((*re)->Match(text)) {
        ++checked;
        ASSERT_TRUE(literals.MayMatch(text)) << p << " on [" << text << "]";
      }
    }
  }
  EXPECT_GT(checked, 500);
}

}  // namespace
}  // namespace quarn::policy
