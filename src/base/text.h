// Text helpers over byte strings: UTF-8 decoding in which each invalid byte is
// one U+FFFD, Unicode white space and simple case mapping, quoting, and the
// number formats the program's texts use.
#ifndef QUARN_BASE_TEXT_H_
#define QUARN_BASE_TEXT_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quarn::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;
// An em dash, as the program's messages write it.
inline constexpr char kDash[] = "\xE2\x80\x94";

// ASCII classes of one byte; a byte at or above 0x80 is in none of them.
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
// A letter, a digit or "_": a byte of a name (a shell variable, a group of a pattern).
constexpr bool IsNameChar(char c) { return IsAlnum(c) || c == '_'; }
constexpr bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of a hexadecimal digit; -1 for any other byte.
constexpr int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the rune at s[i]; *width gets its byte length (1 for an invalid byte,
// which decodes as U+FFFD).
char32_t DecodeRune(std::string_view s, size_t i, int* width);
// Decodes the rune that ends just before s[end]; *width as for DecodeRune
// (U+FFFD and 1 when the bytes before `end` do not end a valid sequence).
char32_t DecodeLastRune(std::string_view s, size_t end, int* width);
void AppendRune(std::string* out, char32_t r);
bool ValidUTF8(std::string_view s);
// Each invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

// White space: "\t" to "\r", " ", U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);
// `s` without the white space (IsSpace) at either end.
std::string_view TrimSpace(std::string_view s);
// The runs of `s` between white space; none when `s` is only white space.
std::vector<std::string_view> Fields(std::string_view s);
// The pieces of `s` around each `sep`, empty ones included: n separators give
// n + 1 pieces. An empty `sep` gives each UTF-8 sequence (an invalid byte alone).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// Each rune by its simple (one-to-one) Unicode case mapping. ASCII text is
// mapped byte by byte; in other text each invalid byte becomes U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Whether `a` and `b` are equal rune by rune under Unicode simple case
// folding ("k", "K" and U+212A KELVIN SIGN are one).
bool EqualFold(std::string_view a, std::string_view b);

// Letters, marks, numbers, punctuation, symbols and the ASCII space: what
// Quote shows as it is.
bool IsPrint(char32_t r);
// `s` in double quotes: printable runes (IsPrint) as they are, the quote and
// the backslash after a backslash; \a \b \f \n \r \t \v; other bytes below
// 0x20, DEL and each invalid UTF-8 byte as \xNN; other runes as \uNNNN or
// \UNNNNNNNN.
std::string Quote(std::string_view s);

// The shortest digits that read back to `x`: in exponent form ("1e+06",
// "1.5e-07") when the power of ten of the first digit is below -4 or 6 and
// above, else plain ("0.0001", "123456"); "NaN", "+Inf", "-Inf".
std::string FormatFloatG(double x);

// The shortest decimal digits that read back to a finite double: |x| is
// 0.d1d2d3... times 10^(exp+1), so `exp` is the power of ten of the first
// digit. Zero gives digits "0" and exp 0.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int exp = 0;
};
ShortestDecimal ShortestDigits(double x);
// Plain notation of shortest digits: "123.45", "0.001", "1200", "-0".
std::string FormatFixed(const ShortestDecimal& d);
// Exponent notation "d[.ddd]e±X" with at least `minExpDigits` exponent digits.
std::string FormatExponent(const ShortestDecimal& d, int minExpDigits);

// A decimal integer: an optional sign, then digits only. Out of range is the
// error "strconv.ParseInt: parsing <quoted s>: value out of range" (code
// ERANGE) with *out held at the bound; anything else not a number is
// "...: invalid syntax" (code EINVAL) with *out 0.
Status ParseInt64(std::string_view s, int64_t* out);
// As ParseInt64 without a sign ("strconv.ParseUint: ..."); out of range holds
// *out at the maximum.
Status ParseUint64(std::string_view s, uint64_t* out);
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
// "False"; anything else is "strconv.ParseBool: parsing <quoted s>: invalid
// syntax" (code EINVAL).
Result<bool> ParseBool(std::string_view s);

// Last path element: slashes only, trailing slashes removed first, "" gives
// ".", all slashes give "/".
std::string LastPathElement(std::string_view path);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view sub);
// `c` with an ASCII upper-case letter made lower case.
char FoldASCII(char c);
// True when `s` holds `lower` with ASCII letters in either case; `lower` is
// lower-case ASCII.
bool ContainsFoldASCII(std::string_view s, std::string_view lower);
// True when `s` holds one of `lowers` so (the same answer as asking of each
// in turn, in one pass over a long text).
bool ContainsAnyFoldASCII(std::string_view s, std::span<const std::string_view> lowers);
// True when `s` starts with `prefix`, ASCII letter case aside on both sides.
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);
// `s` with each `from`, left to right and not overlapping, replaced by `to`;
// an empty `from` matches at the start and after each UTF-8 sequence.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Percent-encoding: ASCII letters, ASCII digits and the bytes of `keep` stay
// as they are; every other byte is written as "%" and two upper-case
// hexadecimal digits.
std::string PercentEscape(std::string_view s, std::string_view keep);

}  // namespace quarn::text

#endif  // QUARN_BASE_TEXT_H_
