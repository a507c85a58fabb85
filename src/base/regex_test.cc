/*
 * Tests that pin down how Regex and GuardedRegex behave: which pattern syntax compiles, where
 * named groups are rewritten, the defaults for "$", "." and (?i), how FindAll, ReplaceAll and
 * Split step past empty matches, how templates expand, and how invalid UTF-8 matches as U+FFFD
 * while offsets still index the original bytes. Most tests are tables run through Must, which
 * records a compile failure as a test failure and returns null. The last tests cover one compiled
 * Regex shared by threads, GuardedRegex's needle pre-check, and the aborts of MustCompile and of a
 * bad guarded pattern.
 */
#include "base/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace {

// Returns the compiled pattern, or nullptr after recording the failure, so one bad case fails the
// test without stopping the others.
RegexPtr Must(std::string_view p) {
  auto r = Regex::Compile(p);
  // The message is read only when compilation failed, because error() on a successful Result
  // reaches std::get for the wrong alternative.
  EXPECT_TRUE(r.ok()) << p << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : nullptr;
}

struct SyntaxCase {
  const char* pattern;
  bool ok;
};

// Lookbehind openers and empty or hyphenated names are refused, so "(?<" only starts a name made
// of word characters. "\C" is refused outside a class even under (?s), while an escaped backslash
// and \Q...\E leave it literal. "a{1001}" exceeds RE2's repeat limit of 1000.
TEST(RegexTest, CompileAcceptsThePatternSyntax) {
  const SyntaxCase cases[] = {
      {"(?<name>x)", true},
      {"(?<1>x)", true},
      {"(?P<name>x)", true},
      {"(?<n>a)(?<n>b)", true},  // duplicate names are accepted
      {"(?<=x)y", false},
      {"(?<!x)y", false},
      {"(?<>x)", false},
      {"(?<a-b>x)", false},
      {"\\C", false},
      {"a\\Cb", false},
      {"(?s)x\\C*", false},
      {"[\\C]", false},
      {"\\\\C", true},  // a literal backslash, then C
      {"\\Q\\C\\E", true},
      {"[(?<a>]", true},
      {"(a", false},
      {"a{1001}", false},
      {"a{2,1}", false},
      {"[[:foo:]]", false},
      {"(?i)\\pL{100}", true},
      {"", true},
      {"\\", false},
      {"(?i)k", true},
  };
  for (const auto& c : cases) {
    auto compiled = Regex::Compile(c.pattern);
    EXPECT_EQ(compiled.ok(), c.ok) << c.pattern;
    if (!c.ok) {
      // Every refusal must carry a message that callers can show.
      EXPECT_FALSE(compiled.error().message().empty()) << c.pattern;
    }
  }
}

// Each class case tells rewriting apart by "P": if "(?<" inside a class or quote became "(?P<",
// "P" would join the class. "[]a(?<b>]" has a literal "]" first; "[^](?<b>]" is negated, so "P"
// matches. "^\\(?<a>" is an optional literal "(" followed by "<a>".
TEST(RegexTest, NamedGroupRewriteOnlyOutsideClassesAndQuotes) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"(?<year>\\d{4})-(?<m>\\d\\d)", "on 2026-12", true},
      {"[(?<a>]", "P", false},  // inside a class nothing is rewritten
      {"[(?<a>]", "<", true},
      {"[]a(?<b>]", "P", false},
      {"[^](?<b>]", "P", true},
      {"[[:digit:](?<b>]", "P", false},
      {"\\Q(?<a>\\E", "(?<a>", true},
      {"\\Q(?<a>\\E", "(?P<a>", false},
      {"^\\(?<a>", "(<a>", true},
      {"^\\(?<a>", "(?P<a>", false},
  };
  for (const auto& c : cases) {
    RegexPtr re = Must(c.pattern);
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ(re->Match(c.text), c.match) << c.pattern << " on " << c.text;
  }
  // Three groups, the first and third named.
  RegexPtr re = Must("(?<year>\\d{4})-(\\d\\d)-(?<day>\\d\\d)");
  // Unnamed groups are still numbered, so $3 is the day group by index. $day gives 31, ${2} gives
  // 12, $year gives 2026, and $4 names no group, so it expands to nothing.
  EXPECT_EQ(re->ReplaceAll("on 2026-12-31", "$day.${2}.$year|$3|$4"), "on 31.12.2026|31|");
  EXPECT_EQ(re->pattern(), "(?<year>\\d{4})-(\\d\\d)-(?<day>\\d\\d)");
}

// "a$" fails before a trailing newline, "\s" excludes "\v", and (?i)k folds to the Kelvin sign.
TEST(RegexTest, GoDefaults) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"a$", "a\n", false},       {"(?m)a$", "a\n", true}, {"a.b", "a\nb", false},
      {"(?s)a.b", "a\nb", true},  {"a[^x]b", "a\nb", true}, {"^\\s$", "\v", false},
      {"(?i)k", "\xE2\x84\xAA", true},  // Kelvin sign
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Must(c.pattern)->Match(c.text), c.match) << c.pattern;
  }
}

TEST(RegexTest, GroupsOfAMatch) {
  RegexPtr re = Must("(a)|(b)");
  // In "xb" only (b) participated, so $1 is empty. In "xyz" nothing matches, so the text comes
  // back unchanged.
  EXPECT_EQ(re->ReplaceAll("xb", "[$0|$1|$2]"), "x[b||b]");
  EXPECT_EQ(re->ReplaceAll("xyz", "[$0]"), "xyz");

  // An empty match on empty text is still a match.
  RegexPtr empty = Must("(x*)");
  EXPECT_EQ(empty->ReplaceAll("", "[$0|$1]"), "[|]");
  // A default string_view is treated like "", so the empty match still occurs once.
  EXPECT_EQ(empty->ReplaceAll(std::string_view(), "[$0|$1]"), "[|]");

  // An empty group that participated is present: of two groups of one name
  // it is the one expanded; one that did not participate is passed over.
  EXPECT_EQ(Must("(?<n>x*)(?<n>b)")->ReplaceAll("b", "[$n]"), "[]");
  // The optional first group did not participate, so $n falls through to the second group.
  EXPECT_EQ(Must("(?<n>x)?(?<n>b)")->ReplaceAll("b", "[$n]"), "[b]");
}

// Trace of "a*" on "baaac": an empty match at 0, then "aaa" from 1 to 4. The empty match at 4 is
// dropped because it directly follows that match. The last result is an empty match at 5.
TEST(RegexTest, FindAllLoop) {
  struct Case {
    const char* pattern;
    const char* text;
    int n;
    std::vector<std::string> want;
  } cases[] = {
      {"a*", "baaac", -1, {"", "aaa", ""}},
      {"", "abc", -1, {"", "", "", ""}},
      {"", "\xC3\xA9", -1, {"", ""}},  // steps by character
      {"a", "aaaa", 2, {"a", "a"}},
      {"a", "aaaa", 0, {}},
      {"^a", "aaa", -1, {"a"}},  // ^ sees the text before the search position
      {"\\bx", "x xx", -1, {"x", "x"}},
      {"b*", "abc", -1, {"", "b", ""}},
  };
  for (const auto& c : cases) {
    auto got = Must(c.pattern)->FindAll(c.text, c.n);
    std::vector<std::string> strs(got.begin(), got.end());
    EXPECT_EQ(strs, c.want) << c.pattern << " on " << c.text;
  }
}

// ReplaceAll uses the same stepping as FindAll. For "b*" on "abc", the empty match at 2 directly
// follows "b" and is skipped, giving "-a-c-".
TEST(RegexTest, ReplaceAllLoop) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* repl;
    const char* want;
  } cases[] = {
      {"", "abc", "-", "-a-b-c-"},
      {"a*", "baaac", "-", "-b-c-"},
      {"b*", "abc", "-", "-a-c-"},
      {"x*", "", "-", "-"},
      {"", "\xC3\xA9", "-", "-\xC3\xA9-"},
      {"^a", "aaa", "-", "-aa"},
      {"\\b", "ab cd", "|", "|ab| |cd|"},
      {"o", "foo", "0", "f00"},
      {"z", "foo", "0", "foo"},
  };
  for (const auto& c : cases) {
    RegexPtr re = Must(c.pattern);
    EXPECT_EQ(re->ReplaceAll(c.text, c.repl), c.want) << c.pattern << " on " << c.text;
    // A function that returns a constant must give the same text as the template.
    EXPECT_EQ(re->ReplaceAllFunc(c.text, [&](std::string_view) { return std::string(c.repl); }), c.want)
        << c.pattern << " on " << c.text;
  }
  // What the function returns is not expanded.
  EXPECT_EQ(Must("a(x*)b")->ReplaceAllFunc("-ab-axxb-", [](std::string_view) { return "$1"; }),
            "-$1-$1-");
  // The function receives each match's text, here "ab" and "cd".
  EXPECT_EQ(Must("[a-z]+")->ReplaceAllFunc("ab 12 cd", [](std::string_view m) { return "<" + std::string(m) + ">"; }),
            "<ab> 12 <cd>");
}

// "(x)?" never participates on this text, so $3 exercises the non-participating case.
TEST(RegexTest, TemplateExpansion) {
  RegexPtr re = Must("(?<first>\\w+)\\s(?<second>\\w+)(x)?");
  const char* text = "hello world";
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"$1", "hello"},
      {"${1}", "hello"},
      {"$2-$1", "world-hello"},
      {"$0", "hello world"},
      {"$1x", ""},  // the group named "1x"
      {"${1}x", "hellox"},
      {"$first.$second", "hello.world"},
      {"${second}${first}", "worldhello"},
      {"$$1", "$1"},
      {"$", "$"},
      {"a$", "a$"},
      {"$ x", "$ x"},
      {"${1", "${1"},
      {"${}", "${}"},
      {"$3", ""},  // did not participate
      {"$9", ""},  // no such group
      {"$01", ""},  // a leading zero makes it a name
      {"$first\xC3\xA9", ""},  // letters run on beyond ASCII
      {"${first}\xC3\xA9", "hello\xC3\xA9"},
      {"$1\xC3\xA9", ""},
      {"$1\xE2\x86\x92", "hello\xE2\x86\x92"},  // an arrow is not a letter
      {"[$second]", "[world]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(re->ReplaceAll(text, c.tmpl), c.want) << c.tmpl;
  }
  // Duplicate names: the first participating group of that name.
  RegexPtr dup = Must("(?<n>a)|(?<n>b)");
  // Each match expands on its own: in the first match only group 1 took part, and in the second
  // only group 2.
  EXPECT_EQ(dup->ReplaceAll("ab", "[$n]"), "[a][b]");
}

TEST(RegexTest, InvalidUTF8MatchesAsReplacementChar) {
  EXPECT_TRUE(Must("^.$")->Match("\xFF"));
  EXPECT_TRUE(Must("^a.c$")->Match("a\xFF" "c"));
  EXPECT_TRUE(Must("^[^x]$")->Match("\xFE"));
  EXPECT_TRUE(Must("^\\PL$")->Match("\x80"));
  EXPECT_TRUE(Must("^\\x{FFFD}$")->Match("\xC0"));
  EXPECT_TRUE(Must("^...$")->Match("\xED\xA0\x80"));  // an encoded surrogate is three bad bytes
  EXPECT_FALSE(Must("^.$")->Match("\xE2\x82"));       // two bad bytes, two characters

  // Offsets map back to the original bytes.
  EXPECT_EQ(Must("(.)(b)")->ReplaceAll("\xE2\x82" "b", "[$0|$1|$2]"), "\xE2[\x82" "b|\x82|b]");

  // Each invalid byte is one match of ".", and the valid two-byte sequence is a single match.
  auto all = Must(".")->FindAll("a\xFF\xC3\xA9\xFE" "b");
  std::vector<std::string> strs(all.begin(), all.end());
  EXPECT_EQ(strs, (std::vector<std::string>{"a", "\xFF", "\xC3\xA9", "\xFE", "b"}));

  EXPECT_EQ(Must(".")->ReplaceAll("a\xFF", "<$0>"), "<a><\xFF>");
  EXPECT_EQ(Must("x")->ReplaceAll("\xFFx\xFE", "y"), "\xFFy\xFE");
  EXPECT_EQ(Must("")->ReplaceAll("\xFF" "a", "-"), "-\xFF-a-");
  // Only the run "bb" is replaced, by its length; the invalid bytes around it are copied.
  EXPECT_EQ(Must("b+")->ReplaceAllFunc("\xF0\x9F" "bb\x80", [](std::string_view m) { return std::to_string(m.size()); }),
            "\xF0\x9F" "2\x80");
  // "\x{FFFD}" matches each invalid byte, so the bytes act as separators and are dropped.
  auto parts = Must("\\x{FFFD}")->Split("a\xFF" "b\xFE" "c");
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "b", "c"}));
}

// With no match, one piece holds the whole text. n=2 stops after the first split and leaves the
// rest, "nana", in the last piece. The empty pattern on empty text yields nothing, while "x*" on
// empty text yields one empty piece.
TEST(RegexTest, Split) {
  struct Case {
    const char* pattern;
    const char* text;
    int n;
    std::vector<std::string> want;
  } cases[] = {
      {"a", "banana", -1, {"b", "n", "n", ""}},
      {"a", "banana", 0, {}},
      {"a", "banana", 1, {"banana"}},
      {"a", "banana", 2, {"b", "nana"}},
      {"z+", "pizza", -1, {"pi", "a"}},
      {"", "abc", -1, {"a", "b", "c"}},
      {"", "", -1, {}},
      {"x*", "", -1, {""}},
      {",", "a,b,", -1, {"a", "b", ""}},
      {"\\s+", " a  b ", -1, {"", "a", "b", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Must(c.pattern)->Split(c.text, c.n), c.want) << c.pattern << " on " << c.text << " n=" << c.n;
  }
}

TEST(RegexTest, LargeTextLoops) {
  // A 1 MiB command with scattered invalid bytes: every character is found
  // once and replacement keeps the bytes.
  std::string text;
  // Every 64th piece is a lone invalid byte; the others are "ab ".
  for (int i = 0; text.size() < (1u << 20); ++i) text += (i % 64 == 0) ? "\xFF" : "ab ";
  RegexPtr word = Must("\\S+");
  auto words = word->FindAll(text);
  size_t total = 0;
  // Each word is counted with the single space after it, so the sum covers the whole text.
  for (auto w : words) total += w.size() + 1;
  EXPECT_EQ(total, text.size());
  // "x*" matches only empty strings here, and replacing them with nothing must keep every byte.
  EXPECT_EQ(Must("x*")->ReplaceAll(text, "").size(), text.size());
  // Every character is one byte here, ASCII or a lone invalid byte, so the empty pattern matches
  // once per byte plus once at the end.
  EXPECT_EQ(Must("")->FindAll(text).size(), text.size() + 1);  // one byte per character
}

// Eight threads share one const Regex, and every one of their 200 replacements must give the same
// result.
TEST(RegexTest, ConcurrentUse) {
  RegexPtr re = Must("(?<k>[a-z]+)=(?<v>\\d+)");
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (re->ReplaceAll("a=1 b=22 c=x", "$v:$k") == "1:a 22:b c=x") ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_EQ(v, 200);
}

// "BeArEr" passes the needle check but not the pattern, which needs whitespace and more text after
// the word.
TEST(GuardedRegexTest, NeedlesDecideWhetherThePatternRuns) {
  GuardedRegex g("(?i)\\bbearer\\s+\\S+", {"bearer"});
  EXPECT_FALSE(g.MayMatch("curl -H x"));
  EXPECT_FALSE(g.Match("curl -H x"));
  EXPECT_TRUE(g.MayMatch("BeArEr"));
  EXPECT_FALSE(g.Match("BeArEr"));
  EXPECT_TRUE(g.Match("Authorization: BEARER abc"));
  EXPECT_TRUE(g.Get().Match("bearer x"));

  // With no needles the pre-check passes any text, even empty text.
  GuardedRegex any("a+", {});
  EXPECT_TRUE(any.MayMatch(""));
  EXPECT_TRUE(any.Match("caa"));
  // Containing any one needle is enough to run the pattern.
  GuardedRegex either("x|y", {"x", "y"});
  EXPECT_TRUE(either.Match("zy"));
  EXPECT_FALSE(either.MayMatch("z"));
}

// "none" holds no "u", so the bad pattern is never compiled and nothing aborts. "unclosed" holds
// one, so the first compile dies with the "regexp: Compile" message.
TEST(RegexDeathTest, GuardedRegexAbortsOnBadPatternWhenFirstUsed) {
  GuardedRegex bad("(unclosed", {"u"});
  EXPECT_FALSE(bad.Match("none"));
  EXPECT_DEATH(bad.Match("unclosed"), "regexp: Compile");
}

TEST(RegexDeathTest, MustCompileAbortsOnBadPattern) {
  EXPECT_DEATH(Regex::MustCompile("(unclosed"), "regexp: Compile");
  EXPECT_TRUE(Regex::MustCompile("(?<ok>x)")->Match("x"));
}

}  // namespace
}  // namespace quarn
