/*
 * Checks the text helpers against tables of inputs and expected results, each table a local struct
 * array walked by one loop of EXPECTs so that every failing case is reported, not only the first.
 * Failure messages print the input through Quote so that invalid bytes show as escapes, and Quote
 * has its own table of cases. One test compares ContainsAnyFoldASCII with a per-needle search over
 * seeded random texts. The locale test changes the process-wide C locale and sets it back before
 * it returns.
 */
#include "base/text.h"

#include <algorithm>
#include <clocale>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::text {
namespace {

// One pass over a long text finds what asking of each needle in turn finds:
// needles across the 64-byte blocks, sharing bytes, in either case, holding
// other bytes, and texts on both sides of the length the pass starts at.
TEST(TextTest, ContainsAnyFoldASCIIFindsWhatEachSearchFinds) {
  // The sets cover needles that share letters, a one-byte needle and nine needles at once. The
  // reference search folds only the text byte, so "Ab" can match nowhere, and the one-pass search
  // must agree with that.
  const std::vector<std::vector<std::string_view>> needleSets = {
      {"env", "quarn_", "dangerou"},
      {"rm"},
      {"ab", "ba", "a-"},
      {"a", "rm"},
      {"Ab"},
      {"ab", "cd", "ef", "gh", "ij", "lm", "no", "pq", "rt"},
  };
  // A fixed seed makes every run draw the same texts, so a failure repeats.
  std::mt19937 rng(7);
  // Few letters, some capitals, "-", "_", space, newline and one byte at or above 0x80 make chance
  // matches and near misses common.
  const std::string_view alphabet = "abenvrmxyEQRMAB-_ \n\xC3";
  for (const auto& needles : needleSets) {
    for (int round = 0; round < 3000; ++round) {
      // Lengths run from 0 to 599, so the texts fall on both sides of the length at which the
      // one-pass search starts.
      std::string s(rng() % 600, ' ');
      for (char& c : s) c = alphabet[rng() % alphabet.size()];
      if (rng() % 2 == 0) {  // one needle planted anywhere, perhaps in capitals
        std::string n(needles[rng() % needles.size()]);
        if (rng() % 2 == 0) {
          // Clearing bit 0x20 turns an ASCII lower-case letter into its capital; "-" and "_" are
          // skipped because IsAlpha is false for them.
          for (char& c : n) c = IsAlpha(c) ? static_cast<char>(c & ~0x20) : c;
        }
        // Any offset up to s.size() is allowed, so a planted needle can sit at either end or
        // straddle a 64-byte block.
        s.insert(rng() % (s.size() + 1), n);
      }
      // The reference answer asks std::search once per needle and folds only the text byte, as the
      // lower-case needle contract expects.
      const bool each = std::any_of(needles.begin(), needles.end(), [&](std::string_view n) {
        return std::search(s.begin(), s.end(), n.begin(), n.end(),
                           [](char a, char b) { return FoldASCII(a) == b; }) != s.end();
      });
      // ASSERT ends this test at the first mismatch and prints the text that caused it.
      ASSERT_EQ(ContainsAnyFoldASCII(s, needles), each) << s;
    }
  }
}

TEST(TextTest, DecodeRuneReplacesEachInvalidByte) {
  // Each case lists the runes expected when the input is walked by the widths DecodeRune reports.
  struct Case {
    std::string in;
    std::vector<char32_t> runes;
  } cases[] = {
      {"a\xC3\xA9", {'a', 0xE9}},
      {"\xE2\x82\x41", {0xFFFD, 0xFFFD, 'A'}},            // truncated sequence
      {"\xC0\xAF", {0xFFFD, 0xFFFD}},                     // overlong
      {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},         // encoded surrogate
      {"\xF4\x90\x80\x80", {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},  // above U+10FFFF
      {"\x80", {0xFFFD}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xEF\xBF\xBD", {0xFFFD}},  // a real U+FFFD is valid
  };
  for (const Case& c : cases) {
    std::vector<char32_t> got;
    // The loop advances by the returned width, so a width of 1 on each invalid byte turns the
    // three-byte surrogate case into three U+FFFD; a width of 0 would never end the loop.
    for (size_t i = 0; i < c.in.size();) {
      int w;
      got.push_back(DecodeRune(c.in, i, &w));
      i += w;
    }
    EXPECT_EQ(got, c.runes) << Quote(c.in);
  }
  // The trailing real U+FFFD keeps the text valid, while a sequence cut after two bytes does not.
  EXPECT_TRUE(ValidUTF8("h\xC3\xA9\xEF\xBF\xBD"));
  EXPECT_FALSE(ValidUTF8("\xE2\x82"));
  // Each of the two cut bytes becomes its own three-byte U+FFFD, so 4 input bytes give 8.
  EXPECT_EQ(ToValidUTF8("a\xE2\x82z"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

// Trimming stops at the first rune outside the set at each end, and an invalid byte decodes as
// U+FFFD, which is not white space.
TEST(TextTest, TrimSpaceUsesGoSet) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t\n\v\f\rx\r\n", "x"},
      {"\xC2\x85\xC2\xA0x\xE2\x80\xAF", "x"},                 // U+0085, U+00A0, U+202F
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8Ax\xE3\x80\x80", "x"},  // U+1680, U+2000, U+200A, U+3000
      {"\xE2\x80\xA8x\xE2\x80\xA9\xE2\x81\x9F", "x"},         // U+2028, U+2029, U+205F
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                     // U+FEFF is not space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                     // U+200B is not space
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                     // U+180E is not space
      {" \x80 ", "\x80"},                                     // invalid byte stops trimming
      {"x \xE2\x80", "x \xE2\x80"},                           // cut sequence at the end
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

TEST(TextTest, FieldsAndSplit) {
  // The literal is split in two because a hex escape would otherwise also read the "c" as a hex
  // digit; the two-byte space rune between b and c separates them.
  EXPECT_EQ(Fields("  a b\xC2\xA0" "c\t\n"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \xE3\x80\x80 ").empty());
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string_view>{"a", "b", "", "c"}));
  // With no separators, n + 1 pieces is one piece, even for an empty text.
  EXPECT_EQ(Split("", ","), (std::vector<std::string_view>{""}));
  // An empty separator splits by UTF-8 sequence, so the two-byte sequence stays whole.
  EXPECT_EQ(Split("a\xC3\xA9", ""), (std::vector<std::string_view>{"a", "\xC3\xA9"}));
}

TEST(TextTest, ToLowerAndUpperUseSimpleMapping) {
  struct Case {
    std::string in, lower;
  } cases[] = {
      {"HeLLo-World_09", "hello-world_09"},
      {"\xC4\xB0", "i"},                        // U+0130 -> i
      {"\xE2\x84\xAA", "k"},                    // KELVIN SIGN
      {"\xE2\x84\xA6", "\xCF\x89"},             // OHM SIGN -> omega
      {"\xE1\xBA\x9E", "\xC3\x9F"},             // capital sharp s -> sharp s
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},  // Sigma -> sigma, never final sigma
      {"\xC3\x89\x80", "\xC3\xA9\xEF\xBF\xBD"},  // invalid byte grows to U+FFFD
      {"A\x80", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToLower(c.in), c.lower) << Quote(c.in);
  // Sharp s has no single-rune upper case under simple mapping, so it is left as it is.
  EXPECT_EQ(ToUpper("abc\xC3\xA9\xC3\x9F"), "ABC\xC3\x89\xC3\x9F");
  EXPECT_EQ(ToUpper("\xC7\x85"), "\xC7\x84");  // title-case dz
}

// In the "C" locale the standard character functions know only ASCII, so a correct result here
// shows that the mapping does not come from the locale.
TEST(TextTest, CaseMappingIgnoresGlobalLocale) {
  // A null argument only queries the locale; the name is copied because a later setlocale call may
  // overwrite the buffer it points to.
  const char* old = std::setlocale(LC_ALL, nullptr);
  std::string saved = old ? old : "C";
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(ToLower("\xC3\x89"), "\xC3\xA9");
  EXPECT_TRUE(EqualFold("\xC3\x89", "\xC3\xA9"));
  // An EXPECT failure does not return early, so this restore always runs.
  std::setlocale(LC_ALL, saved.c_str());
}

TEST(TextTest, EqualFoldGroups) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Tool_Name", "tool_name", true},
      {"k", "\xE2\x84\xAA", true},                   // KELVIN SIGN
      {"S", "\xC5\xBF", true},                       // LONG S
      {"\xC3\x9F", "\xE1\xBA\x9E", true},            // sharp s and capital sharp s
      {"\xC2\xB5", "\xCE\x9C", true},                // micro sign and capital mu
      {"\xC2\xB5", "\xCE\xBC", true},
      {"\xC7\x85", "\xC7\x84", true},                // dz title and upper
      {"\xC7\x85", "\xC7\x86", true},
      {"\xCF\x82", "\xCE\xA3", true},                // final sigma
      {"i", "\xC4\xB0", false},                      // U+0130 folds alone
      {"I", "\xC4\xB1", false},                      // U+0131 folds alone
      {"\xC4\xB0", "\xC4\xB0", true},
      {"a", "ab", false},
      {"\x80", "\xFF", true},                        // both decode as U+FFFD
      {"[", "{", false},
  };
  // Each pair is checked in both orders, since folding must give the same answer either way.
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << Quote(c.a) << " vs " << Quote(c.b);
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << Quote(c.b) << " vs " << Quote(c.a);
  }
}

// The expected strings are C++ escapes of the output, so "\\x00" stands for the four characters
// backslash, x, 0, 0.
TEST(TextTest, QuoteMatchesGoPercentQ) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"\xFF" "a\xE2\x82", "\"\\xffa\\xe2\\x82\""},
      {"\xC3\xA9\xE2\x86\x92", "\"\xC3\xA9\xE2\x86\x92\""},  // printable stays
      {"\xC2\xA0\xC2\xAD", "\"\\u00a0\\u00ad\""},
      {"\xE2\x80\xA8\xEF\xBB\xBF", "\"\\u2028\\ufeff\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},  // tag character, format category
      {"\xF0\x9F\x98\x80 x", "\"\xF0\x9F\x98\x80 x\""},
      {"(?=x)", "\"(?=x)\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(TextTest, IsPrintCategories) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_FALSE(IsPrint('\t'));
  EXPECT_FALSE(IsPrint(0x3000));  // ideographic space (Zs)
  EXPECT_TRUE(IsPrint(0x4E2D));
  EXPECT_TRUE(IsPrint(0x0301));   // combining mark
  EXPECT_FALSE(IsPrint(0xE000));  // private use
  EXPECT_FALSE(IsPrint(0x0378));  // unassigned
  EXPECT_TRUE(IsPrint(0x1F600));
}

// 123456 has power 5 and stays plain, while 1e6 has power 6 and takes exponent form; 0.0001 at
// power -4 is plain and 0.00001 at -5 is not. 9007199254740993 is not a double and is read as
// 9007199254740992.
TEST(TextTest, FormatFloatGThresholds) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {42, "42"},           {0.5, "0.5"},          {-3, "-3"},
      {123456, "123456"},   {1e6, "1e+06"},        {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},   {0.00001, "1e-05"},    {1e21, "1e+21"},
      {-0.0, "-0"},         {0, "0"},              {1.5e-300, "1.5e-300"},
      {100, "100"},         {123.456, "123.456"},  {9007199254740993.0, "9.007199254740992e+15"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
  };
  // A failure is labelled by its expected text because the double itself is not printed.
  for (const Case& c : cases) EXPECT_EQ(FormatFloatG(c.x), c.want) << c.want;
  EXPECT_EQ(FormatFloatG(std::nan("")), "NaN");
}

TEST(TextTest, ParseInt64AndBool) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"0", true, 0},
      {"+17", true, 17},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"9223372036854775808", false, std::numeric_limits<int64_t>::max()},
      {"-99999999999999999999", false, std::numeric_limits<int64_t>::min()},
      {"", false, 0},
      {"-", false, 0},
      {" 1", false, 0},
      {"1_000", false, 0},
      {"0x10", false, 0},
      {"1.0", false, 0},
  };
  for (const Case& c : cases) {
    // v starts at 123, so each case shows that ParseInt64 wrote *out: the bound on overflow and 0
    // on bad syntax.
    int64_t v = 123;
    Status st = ParseInt64(c.in, &v);
    EXPECT_EQ(st.ok(), c.ok) << c.in;
    EXPECT_EQ(v, c.want) << c.in;
  }
  int64_t v;
  // Twenty nines overflow int64, which gives the out-of-range message with the input quoted.
  EXPECT_EQ(ParseInt64("99999999999999999999", &v).message(),
            "strconv.ParseInt: parsing \"99999999999999999999\": value out of range");
  uint64_t u;
  EXPECT_TRUE(ParseUint64("18446744073709551615", &u).ok());
  // ParseUint64 takes no sign, not even "+".
  EXPECT_FALSE(ParseUint64("+1", &u).ok());

  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  // Other mixes of case, and surrounding space, are rejected.
  for (const char* bad : {"", "yes", "tRUE", " true"}) EXPECT_FALSE(ParseBool(bad).ok()) << bad;
}

TEST(TextTest, LastPathElementAndHelpers) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"a/b/", "b"}, {"/usr/bin/rm", "rm"},
      {"rm", "rm"}, {"C:\\x\\rm.exe", "C:\\x\\rm.exe"},
  };
  // A backslash is not a separator, so a Windows-style path comes back whole.
  for (const Case& c : cases) EXPECT_EQ(LastPathElement(c.in), c.want) << c.in;

  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  // An empty `from` matches before "a", before the two-byte sequence and at the end, which gives
  // three dashes.
  EXPECT_EQ(ReplaceAll("a\xC3\xA9", "", "-"), "-a-\xC3\xA9-");
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_TRUE(HasPrefix("abc", "ab"));
  EXPECT_FALSE(HasSuffix("abc", "abcd"));
  EXPECT_TRUE(Contains("abc", ""));
  EXPECT_TRUE(ContainsFoldASCII("git CLEAN -fd", "clean"));
  // An empty needle is found in any text.
  EXPECT_TRUE(ContainsFoldASCII("x", ""));
  EXPECT_FALSE(ContainsFoldASCII("cle an", "clean"));
  EXPECT_FALSE(ContainsFoldASCII("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
  EXPECT_TRUE(HasPrefixFoldASCII("Node_Options", "NODE_"));
  EXPECT_TRUE(HasPrefixFoldASCII("/TMP/x", "/tmp/"));
  // A text shorter than the prefix never matches.
  EXPECT_FALSE(HasPrefixFoldASCII("/tm", "/tmp/"));
  EXPECT_FALSE(HasPrefixFoldASCII("\xC3\x89", "\xC3\xA9"));
}

TEST(TextTest, PercentEscapeKeepsLettersDigitsAndTheGivenBytes) {
  struct Case {
    std::string in;
    const char* keep;
    const char* want;
  } cases[] = {
      {"AZaz09", "", "AZaz09"},
      {"a-b_c.d~e", "", "a%2Db%5Fc%2Ed%7Ee"},
      {"a-b_c.d~e", "-._~", "a-b_c.d~e"},
      {"a b+c", " ", "a b%2Bc"},
      {std::string("%\0\x7f\x80\xff", 5), "", "%25%00%7F%80%FF"},
      {"\xC3\xA9/", "/", "%C3%A9/"},
      {"", "-", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentEscape(c.in, c.keep), c.want) << c.in;
}

}  // namespace
}  // namespace quarn::text
