// Text helpers with Go's string semantics: byte strings, UTF-8 decoding where
// each invalid byte is one U+FFFD, Unicode white space and simple case mapping.
#ifndef QUARN_BASE_TEXT_H_
#define QUARN_BASE_TEXT_H_

#include <cstdint>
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
constexpr bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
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
// Decodes the rune that ends just before s[end] (Go utf8.DecodeLastRune).
char32_t DecodeLastRune(std::string_view s, size_t end, int* width);
void AppendRune(std::string* out, char32_t r);
bool ValidUTF8(std::string_view s);
// Each invalid byte replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);

bool IsSpace(char32_t r);  // Go unicode.IsSpace
// Go strings.TrimSpace.
std::string_view TrimSpace(std::string_view s);
// Go strings.Fields.
std::vector<std::string_view> Fields(std::string_view s);
// Go strings.Split (sep non-empty).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

// Go strings.ToLower / ToUpper (Unicode simple mapping; invalid bytes become
// U+FFFD in non-ASCII input).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Go strings.EqualFold.
bool EqualFold(std::string_view a, std::string_view b);

// Go strconv.IsPrint.
bool IsPrint(char32_t r);
// Go %q / strconv.Quote.
std::string Quote(std::string_view s);

// Go %v of a float64 ('g' with shortest digits).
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

// Go strconv.ParseInt(s, 10, 64): optional sign, digits only. Out of range is
// an error ("value out of range") with *out clamped; other errors give 0.
Status ParseInt64(std::string_view s, int64_t* out);
// Go strconv.ParseUint(s, 10, 64): digits only, no sign. Out of range clamps
// to the maximum; other errors give 0.
Status ParseUint64(std::string_view s, uint64_t* out);
// Go strconv.ParseBool.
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
// True when `s` starts with `prefix`, ASCII letter case aside on both sides.
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix);
// Go strings.ReplaceAll.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// Percent-encoding: ASCII letters, ASCII digits and the bytes of `keep` stay
// as they are; every other byte is written as "%" and two upper-case
// hexadecimal digits.
std::string PercentEscape(std::string_view s, std::string_view keep);

}  // namespace quarn::text

#endif  // QUARN_BASE_TEXT_H_
