// Checks the needles of guarded patterns (see GuardedRegex): a text the
// pattern matches must never be turned away by them. Texts are built at
// random from the pattern's own words and from separators and token-like runs.
#ifndef QUARN_TESTS_SUPPORT_GUARD_CHECK_H_
#define QUARN_TESTS_SUPPORT_GUARD_CHECK_H_

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "base/regex.h"
#include "base/text.h"

namespace quarn::testing {

// The pattern's words, each also in lower and upper case and with k and s
// spelt as KELVIN SIGN and LONG S.
inline std::vector<std::string> GuardWords(std::string_view pattern) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::string kelvin = text::ReplaceAll(text::ReplaceAll(word, "k", "\u212A"), "K", "\u212A");
    std::string longS = text::ReplaceAll(text::ReplaceAll(word, "s", "\u017F"), "S", "\u017F");
    for (const std::string& w : {word, text::ToLower(word), text::ToUpper(word), kelvin, longS}) {
      out.push_back(w);
    }
    word.clear();
  };
  for (char c : pattern) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      word.push_back(c);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

// Checks `g` on random texts built from the pattern's words and glue, and
// on variants of `seeds` (texts meant to match) with their letters' case
// changed at random and k and s now and then spelt as KELVIN SIGN and LONG S.
// Returns how many texts the pattern matched.
inline int ExpectNeedlesHold(const GuardedRegex& g, const std::vector<std::string>& seeds,
                             int texts = 5000, unsigned seed = 1) {
  static const std::vector<std::string> kGlue = {" ",
                                                 "  ",
                                                 ";",
                                                 "=",
                                                 "/",
                                                 ":",
                                                 "\\",
                                                 "~/",
                                                 "--",
                                                 "\"",
                                                 "'",
                                                 "\n",
                                                 "$",
                                                 "_",
                                                 ".",
                                                 "-",
                                                 "&&",
                                                 "|",
                                                 "@",
                                                 "://",
                                                 " -rf ",
                                                 " -",
                                                 "0123456789ABCDEFGHIJ",
                                                 "abcDEF123",
                                                 "-----"};
  RegexPtr re = Regex::MustCompile(g.pattern());
  std::vector<std::string> words = GuardWords(g.pattern());
  std::mt19937 rng(seed);
  int matched = 0;
  auto check = [&](const std::string& t) {
    if (!re->Match(t)) return;
    ++matched;
    EXPECT_TRUE(g.MayMatch(t)) << g.pattern() << " matches [" << t << "]";
  };
  for (int i = 0; i < texts; ++i) {
    std::string t;
    for (int n = 1 + rng() % 12; n > 0; --n) {
      bool word = !words.empty() && rng() % 5 < 2;
      t += word ? words[rng() % words.size()] : kGlue[rng() % kGlue.size()];
    }
    check(t);
  }
  for (const std::string& s : seeds) {
    for (int i = 0; i < 50; ++i) {
      std::string t;
      for (char c : s) {
        unsigned r = rng() % 8;
        if ((c == 'k' || c == 'K') && r == 0) {
          t += "\u212A";
        } else if ((c == 's' || c == 'S') && r == 0) {
          t += "\u017F";
        } else if (std::isalpha(static_cast<unsigned char>(c)) && r < 4) {
          t += static_cast<char>(r < 2 ? std::toupper(c) : std::tolower(c));
        } else {
          t += c;
        }
      }
      check(t);
    }
  }
  return matched;
}

// The same for each of `patterns`, each of which must match some of the texts.
inline void ExpectNeedlesHoldForAll(const std::vector<const GuardedRegex*>& patterns,
                                    const std::vector<std::string>& seeds) {
  for (const GuardedRegex* g : patterns) {
    EXPECT_GT(ExpectNeedlesHold(*g, seeds), 0) << g->pattern() << " matched no text";
  }
}

}  // namespace quarn::testing

#endif  // QUARN_TESTS_SUPPORT_GUARD_CHECK_H_
