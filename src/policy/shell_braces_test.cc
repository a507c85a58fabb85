#include "policy/shell_braces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::policy {
namespace {

struct Expansion {
  std::vector<std::string> words;
  bool complete;
};

Expansion Expand(std::string_view word, size_t mostBytes, size_t mostNesting) {
  Expansion out;
  out.complete = BraceExpander(mostNesting).Expand(word, mostBytes, [&](std::string_view w) {
    out.words.emplace_back(w);
  });
  return out;
}

// On the word as parsed: quotes and backslashes stay for the quote removal
// that follows (ShellExpansionTest has bash's words for whole commands).
TEST(ShellBracesTest, ExpandsTheParsedWord) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"a{b,c}d", {"abd", "acd"}},
      {"{'a,b',\"c\"}{1..2}", {"'a,b'1", "'a,b'2", "\"c\"1", "\"c\"2"}},
      {"\\{a,b}", {"\\{a,b}"}},
      {"{a\\,b}", {"{a\\,b}"}},
      {"'{a,b}'", {"'{a,b}'"}},
      {"{a,{b,{c,d}}}", {"a", "b", "c", "d"}},
      {"{Z..X}{3..1..2}", {"Z3", "Z1", "Y3", "Y1", "X3", "X1"}},
      {"{1..2147483646}", {"{1..2147483646}"}},  // more terms than bash counts
      {"{}{a}{1..x}", {"{}{a}{1..x}"}},
  };
  for (const auto& [word, words] : cases) {
    const Expansion got = Expand(word, 1 << 20, 64);
    EXPECT_EQ(got.words, words) << word;
    EXPECT_TRUE(got.complete) << word;
  }
}

// One expander, word after word, as from new.
TEST(ShellBracesTest, OneExpanderForManyWords) {
  BraceExpander expander(64);
  for (int round = 0; round < 2; ++round) {
    for (const char* word : {"{a,b}{1..2}", "x", "{c,{d,e}}", "{1..3}"}) {
      std::vector<std::string> words;
      EXPECT_TRUE(
          expander.Expand(word, 1 << 20, [&](std::string_view w) { words.emplace_back(w); }));
      EXPECT_EQ(words, Expand(word, 1 << 20, 64).words) << word;
    }
  }
  EXPECT_FALSE(expander.Expand("{1..99}", 10, [](std::string_view) {}));
  EXPECT_TRUE(expander.Expand("{1..9}", 100, [](std::string_view) {}));
}

TEST(ShellBracesTest, StopsAtItsBounds) {
  // Three bytes a word (its space counted): the fourth passes 11.
  Expansion got = Expand("{a,b}{c,d}", 11, 64);
  EXPECT_EQ(got.words, (std::vector<std::string>{"ac", "ad", "bc"}));
  EXPECT_FALSE(got.complete);
  EXPECT_TRUE(Expand("{a,b}{c,d}", 12, 64).complete);
  // Expressions one after or inside another count alike.
  EXPECT_FALSE(Expand("{a..a}{b..b}{c..c}", 100, 2).complete);
  EXPECT_FALSE(Expand("{a,{b,{c,d}}}", 100, 2).complete);
  EXPECT_TRUE(Expand("{a..a}{b..b}", 100, 2).complete);
  EXPECT_FALSE(Expand("{1..999999999}", 1 << 20, 64).complete);
}

}  // namespace
}  // namespace quarn::policy
