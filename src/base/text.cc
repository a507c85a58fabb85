/*
 * UTF-8 decoding and encoding, whitespace trimming and splitting, case mapping and folding,
 * quoting, shortest float formatting, integer and bool parsing, and byte-level search and
 * escaping. Every rune-by-rune walk goes through DecodeRune, which returns U+FFFD with width 1 for
 * each byte that starts no valid sequence. Invalid input is therefore never rejected, only stepped
 * over one byte at a time, and a real U+FFFD (width 3) can be told from a bad byte by its width.
 * Case mapping beyond ASCII uses one C.UTF-8 ctype locale shared by every caller. Parse failures
 * carry EINVAL or ERANGE.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/byte_masks.h"
#include "base/unicode_tables.h"

namespace quarn::text {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// The C.UTF-8 character-type locale, created once; the global locale is never
// touched. Null when the C library lacks it (then only ASCII maps).
locale_t Utf8Locale() {
  // A function-local static is initialised once, even under concurrent first calls, and is never
  // freed, so every caller shares it for the life of the process.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t SimpleLower(char32_t r) {
  // ASCII is mapped by hand, so the common case never touches the locale.
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  locale_t loc = Utf8Locale();
  // Without the locale, non-ASCII runes map to themselves.
  if (!loc) return r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

char32_t SimpleUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  locale_t loc = Utf8Locale();
  if (!loc) return r;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(r), loc));
}

// One representative per simple case-folding orbit.
char32_t FoldKey(char32_t r) {
  // Upper-then-lower puts every member of a case orbit on one key, e.g. 'k', 'K' and the Kelvin
  // sign all reach 'k'. U+0130 would lower to plain 'i' and U+0131 would upper to 'I', which would
  // merge them with i/I, so both are kept as their own keys.
  if (r == 0x130 || r == 0x131) return r;  // Turkish dotted and dotless i fold alone
  return SimpleLower(SimpleUpper(r));
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Maps every rune of s (invalid bytes as U+FFFD) through f.
template <class F>
std::string MapRunes(std::string_view s, F f) {
  // Each invalid byte becomes U+FFFD, so the output is valid UTF-8 and can be longer than the
  // input: one bad byte grows to three. The reserve is only a starting size.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    int w;
    char32_t r = DecodeRune(s, i, &w);
    AppendRune(&out, f(r));
    i += w;
  }
  return out;
}

// "<fn>: parsing <quoted s>: invalid syntax", code EINVAL.
Error SyntaxError(std::string_view fn, std::string_view s) {
  // The input is quoted, so bytes that cannot be printed show up as escapes in the message.
  return Error(std::string(fn) + ": parsing " + Quote(s) + ": invalid syntax", EINVAL);
}

// "<fn>: parsing <quoted s>: value out of range", code ERANGE.
Error RangeError(std::string_view fn, std::string_view s) {
  return Error(std::string(fn) + ": parsing " + Quote(s) + ": value out of range", ERANGE);
}

}  // namespace

// Requires i < s.size(). Every failure leaves *width at 1, so callers advance exactly one byte per
// invalid byte.
char32_t DecodeRune(std::string_view s, size_t i, int* width) {
  const size_t n = s.size() - i;
  const unsigned char c0 = static_cast<unsigned char>(s[i]);
  *width = 1;
  if (c0 < 0x80) return c0;
  // Bytes 0x80–0xC1 are continuations or overlong two-byte leads, and leads above 0xF4 would
  // exceed U+10FFFF. A lead with nothing after it is truncated.
  if (c0 < 0xC2 || c0 > 0xF4 || n < 2) return kReplacementChar;
  const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  if (c0 < 0xE0) {
    if ((c1 & 0xC0) != 0x80) return kReplacementChar;
    *width = 2;
    return (char32_t(c0 & 0x1F) << 6) | (c1 & 0x3F);
  }
  // Second-byte range excludes overlong forms, surrogates and values past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // For example, "\xED\xA0\x80" would encode a surrogate: 0xA0 exceeds hi = 0x9F, so the lead
  // counts as one bad byte, and the two continuations after it fail on their own.
  if (c0 == 0xE0)
    lo = 0xA0;
  else if (c0 == 0xED)
    hi = 0x9F;
  else if (c0 == 0xF0)
    lo = 0x90;
  else if (c0 == 0xF4)
    hi = 0x8F;
  // A valid second byte with the text ending after it is still one bad byte, not two.
  if (c1 < lo || c1 > hi || n < 3) return kReplacementChar;
  const unsigned char c2 = static_cast<unsigned char>(s[i + 2]);
  if ((c2 & 0xC0) != 0x80) return kReplacementChar;
  if (c0 < 0xF0) {
    *width = 3;
    // Worked number: E0 A0 80 gives (0 << 12) | (0x20 << 6) | 0 = 0x800, the smallest three-byte
    // value.
    return (char32_t(c0 & 0x0F) << 12) | (char32_t(c1 & 0x3F) << 6) | (c2 & 0x3F);
  }
  if (n < 4) return kReplacementChar;
  const unsigned char c3 = static_cast<unsigned char>(s[i + 3]);
  if ((c3 & 0xC0) != 0x80) return kReplacementChar;
  *width = 4;
  return (char32_t(c0 & 0x07) << 18) | (char32_t(c1 & 0x3F) << 12) | (char32_t(c2 & 0x3F) << 6) |
         (c3 & 0x3F);
}

// Walks back over at most three continuation bytes, then decodes forward from there. Width 1 is
// kept for end == 0, so callers must stop at zero themselves.
char32_t DecodeLastRune(std::string_view s, size_t end, int* width) {
  *width = 1;
  if (end == 0) return kReplacementChar;
  const unsigned char last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return last;
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  int w;
  // Cutting at end keeps the forward decode from reading bytes past the sequence being examined.
  char32_t r = DecodeRune(s.substr(0, end), start, &w);
  // If the sequence found does not end exactly at end, the last byte is a stray. For example, in
  // "a\x80" the walk back reaches 'a', which decodes with width 1 and ends at 1, not 2, so the
  // result is one U+FFFD.
  if (start + w != end) return kReplacementChar;
  *width = w;
  return r;
}

void AppendRune(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
    return;
  }
  // Values past U+10FFFF and surrogates are written as U+FFFD, so the output is always valid
  // UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  char buf[4];
  int n;
  // Worked number: 0x800 is not below 0x800, so it takes three bytes: 0xE0, 0x80 | 0x20 = 0xA0,
  // then 0x80.
  if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (r >> 18));
    buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out->append(buf, n);
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    int w;
    // Only width 1 marks a bad byte: a U+FFFD actually present in the text decodes with width 3
    // and passes.
    if (DecodeRune(s, i, &w) == kReplacementChar && w == 1) return false;
    i += w;
  }
  return true;
}

// Copies valid runs in bulk and writes each bad byte as its own U+FFFD, so "\xE2\x82" becomes two
// replacement characters.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t run = 0;  // start of the pending valid run
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    int w;
    if (DecodeRune(s, i, &w) == kReplacementChar && w == 1) {
      out.append(s.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      run = i + 1;
    }
    i += w;
  }
  out.append(s.substr(run));
  return out;
}

// Covers the Unicode White_Space set. U+FFFD is not in it, so invalid bytes are never trimmed or
// treated as separators.
bool IsSpace(char32_t r) {
  if (r <= 0xFF) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

// Returns a view into s. Leading runes are decoded forwards and trailing ones backwards.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    int w;
    char32_t r = DecodeRune(s, start, &w);
    if (!IsSpace(r)) break;
    start += w;
  }
  size_t end = s.size();
  // Stopping at start keeps the two trims from crossing, so text made only of spaces gives an
  // empty view.
  while (end > start) {
    int w;
    char32_t r = DecodeLastRune(s, end, &w);
    if (!IsSpace(r)) break;
    end -= w;
  }
  return s.substr(start, end - start);
}

// Splits on runs of whitespace runes and never yields an empty field; empty or all-space text
// gives an empty vector. The fields are views into s.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t fieldStart = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    int w;
    char32_t r = DecodeRune(s, i, &w);
    if (IsSpace(r)) {
      if (fieldStart != std::string_view::npos) {
        out.push_back(s.substr(fieldStart, i - fieldStart));
        fieldStart = std::string_view::npos;
      }
    } else if (fieldStart == std::string_view::npos) {
      fieldStart = i;
    }
    i += w;
  }
  if (fieldStart != std::string_view::npos) out.push_back(s.substr(fieldStart));
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // Here empty s gives no elements, while with a non-empty separator empty s gives one empty
  // element.
  if (sep.empty()) {  // one element per UTF-8 sequence (invalid bytes alone)
    for (size_t i = 0; i < s.size();) {
      int w;
      DecodeRune(s, i, &w);
      out.push_back(s.substr(i, w));
      i += w;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    // Search resumes after each separator, so matches do not overlap: "a,b," with "," gives "a",
    // "b" and "".
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) break;
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

std::string ToLower(std::string_view s) {
  // The fast path keeps every byte. The rune path also turns invalid bytes into U+FFFD, so the
  // output can differ in more than case.
  if (IsASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  }
  // Outside ASCII the mapping depends on the C.UTF-8 locale; without it only ASCII letters change.
  return MapRunes(s, SimpleLower);
}

std::string ToUpper(std::string_view s) {
  if (IsASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  }
  return MapRunes(s, SimpleUpper);
}

// Compares one rune at a time: ASCII pairs by lower case, all others by FoldKey. "K" and the
// Kelvin sign are equal because both fold to 'k'. Any two invalid bytes are equal, since both
// decode as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra, rb;
    int wa = 1, wb = 1;
    unsigned char ca = static_cast<unsigned char>(a[i]);
    unsigned char cb = static_cast<unsigned char>(b[j]);
    ra = ca < 0x80 ? ca : DecodeRune(a, i, &wa);
    rb = cb < 0x80 ? cb : DecodeRune(b, j, &wb);
    i += wa;
    j += wb;
    if (ra == rb) continue;
    if (ra < 0x80 && rb < 0x80) {
      if (SimpleLower(ra) != SimpleLower(rb)) return false;
      continue;
    }
    if (FoldKey(ra) != FoldKey(rb)) return false;
  }
  // Both strings must be used up, so a prefix alone is not equal.
  return i == a.size() && j == b.size();
}

bool IsPrint(char32_t r) {
  using internal::kPrintRanges;
  using internal::kPrintRangesCount;
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const internal::RuneRange* end = kPrintRanges + kPrintRangesCount;
  // upper_bound finds the first range whose lo exceeds r, and the range before it is the last one
  // starting at or below r. This relies on kPrintRanges being sorted by lo.
  const internal::RuneRange* it =
      std::upper_bound(kPrintRanges, end, static_cast<uint32_t>(r),
                       [](uint32_t v, const internal::RuneRange& range) { return v < range.lo; });
  if (it == kPrintRanges) return false;
  --it;
  return r <= it->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    int w = 1;
    char32_t r = static_cast<unsigned char>(s[i]);
    if (r >= 0x80) r = DecodeRune(s, i, &w);
    // A U+FFFD actually present in the text has width 3 and is treated as an ordinary rune.
    if (w == 1 && r == kReplacementChar) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
      ++i;
      continue;
    }
    i += w;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(&out, r);
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    // For example, 0x01 becomes \x01.
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      out.push_back(kLowerHex[r >> 4]);
      out.push_back(kLowerHex[r & 0xF]);
    } else if (r < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

// Scientific to_chars without a precision gives the shortest digits that read back to the same
// double. Worked number: 1234.5 prints as "1.2345e+03", giving digits "12345" and exp 3. The sign
// comes from signbit, so -0 keeps it.
ShortestDecimal ShortestDigits(double x) {
  ShortestDecimal d;
  d.negative = std::signbit(x);
  if (x == 0) {
    d.digits.assign(1, '0');
    return d;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), std::fabs(x), std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // "d.ddde+XX"
  size_t e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  const char* first = sci.data() + e + 1;
  // from_chars does not accept a leading '+', so it is skipped.
  if (*first == '+') ++first;
  std::from_chars(first, sci.data() + sci.size(), d.exp);
  return d;
}

// exp is the power of ten of the first digit. "12345" with exp 3 gives "1234.5", "5" with exp -2
// gives "0.05", and "12" with exp 4 gives "12000".
std::string FormatFixed(const ShortestDecimal& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  const std::string& digits = d.digits;
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(d.exp) + 1 >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(d.exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, d.exp + 1);
    out.push_back('.');
    out.append(digits, d.exp + 1);
  }
  return out;
}

// "12345" with exp 3 and minExpDigits 2 gives "1.2345e+03"; the exponent is zero-padded to the
// minimum width.
std::string FormatExponent(const ShortestDecimal& d, int minExpDigits) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.push_back(d.exp < 0 ? '-' : '+');
  std::string e = std::to_string(d.exp < 0 ? -d.exp : d.exp);
  if (static_cast<int>(e.size()) < minExpDigits) out.append(minExpDigits - e.size(), '0');
  out += e;
  return out;
}

std::string FormatFloatG(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  ShortestDecimal d = ShortestDigits(x);
  // The exponent form is used outside 1e-4 ≤ |x| < 1e6. For example 123456 (exp 5) prints
  // "123456", 1e6 prints "1e+06", 0.0001 prints "0.0001" and 0.00001 prints "1e-05". Zero always
  // takes the fixed form: "0", or "-0" for negative zero.
  if (x != 0 && (d.exp < -4 || d.exp >= 6)) return FormatExponent(d, 2);
  return FormatFixed(d);
}

Status ParseInt64(std::string_view s, int64_t* out) {
  *out = 0;
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t u;
  Status st = ParseUint64(digits, &u);
  // The negative limit is one larger, so "-9223372036854775808" is accepted.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (!st.ok()) {
    // Any failure other than overflow, including a sign with no digits, is reported as a ParseInt
    // syntax error on the whole input.
    if (st.error().code() != ERANGE) {
      return SyntaxError("strconv.ParseInt", s);
    }
    // A magnitude too large even for uint64 is forced past the limit so that it takes the same
    // range path.
    u = limit + 1;
  }
  if (u > limit) {
    *out = neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return RangeError("strconv.ParseInt", s);
  }
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return Status::OK();
}

// Accepts ASCII decimal digits only: no sign, no spaces, no base prefix. *out is 0 on a syntax
// error and the maximum on a range error.
Status ParseUint64(std::string_view s, uint64_t* out) {
  *out = 0;
  if (s.empty()) return SyntaxError("strconv.ParseUint", s);
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return SyntaxError("strconv.ParseUint", s);
    unsigned d = static_cast<unsigned>(c - '0');
    // Checking before the multiply keeps v * 10 + d within range. Worked number: with v =
    // 1844674407370955161, (max - 6) / 10 = 1844674407370955160, so a final 6 overflows, while
    // (max - 5) / 10 = 1844674407370955161, so a final 5 gives exactly the maximum.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {  // at the first digit too many
      *out = std::numeric_limits<uint64_t>::max();
      return RangeError("strconv.ParseUint", s);
    }
    v = v * 10 + d;
  }
  *out = v;
  return Status::OK();
}

Result<bool> ParseBool(std::string_view s) {
  // Only these exact spellings count; "yes" or " true" is a syntax error.
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return SyntaxError("strconv.ParseBool", s);
}

std::string LastPathElement(std::string_view path) {
  // Empty gives "." and all slashes give "/". Trailing slashes are dropped first, so "a/b/" gives
  // "b".
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool Contains(std::string_view s, std::string_view sub) {
  return s.find(sub) != std::string_view::npos;
}

char FoldASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool ContainsFoldASCII(std::string_view s, std::string_view lower) {
  // The needle must already be lower case: only the text side is folded, so an upper-case needle
  // letter never matches.
  return ContainsAnyFoldASCII(s, std::span<const std::string_view>(&lower, 1));
}

bool ContainsAnyFoldASCII(std::string_view s, std::span<const std::string_view> lowers) {
  auto atFold = [](char a, char b) { return FoldASCII(a) == b; };
  auto holds = [s, &atFold](std::string_view lower) {
    return std::search(s.begin(), s.end(), lower.begin(), lower.end(), atFold) != s.end();
  };
  // A short text, a needle under two bytes long, or more distinct leading
  // bytes than one pass tells apart: each needle in turn.
  constexpr size_t kShort = 256;
  // Each needle uses two sets, one for each of its first two bytes, hence the halved limit.
  if (s.size() < kShort || lowers.size() > ByteMasks::kMaxSets / 2 ||
      std::any_of(lowers.begin(), lowers.end(), [](std::string_view n) { return n.size() < 2; })) {
    return std::any_of(lowers.begin(), lowers.end(), holds);
  }
  // Otherwise one pass marks where each needle's first two bytes stand
  // together (a set per byte: the bytes that fold to it) and compares the
  // rest of it there.
  std::string bytes[ByteMasks::kMaxSets];
  ByteSet sets[ByteMasks::kMaxSets];
  for (size_t i = 0; i < 2 * lowers.size(); ++i) {
    // Set 2i holds the bytes that can stand for needle i's first byte, and set 2i+1 those for its
    // second.
    const char c = lowers[i / 2][i % 2];
    if (c >= 'a' && c <= 'z') {
      bytes[i] = {c, static_cast<char>(c - ('a' - 'A'))};
    } else if (c < 'A' || c > 'Z') {  // a capital stands for nothing
      bytes[i] = std::string(1, c);
    }
    // The set refers to bytes[i], so that array must outlive masks, which is why it is declared
    // first.
    sets[i].bytes = bytes[i];
  }
  const ByteMasks masks(std::span<const ByteSet>(sets, 2 * lowers.size()));
  uint64_t before[ByteMasks::kMaxSets] = {};
  for (size_t at = 0; at < s.size(); at += ByteMasks::kBlock) {
    uint64_t m[ByteMasks::kMaxSets] = {};
    masks.Block(s, at, m);
    for (size_t i = 0; i < lowers.size(); ++i) {
      // Bit k: the needle may start at byte k - 1 of the block (bit 0: the
      // previous block's last byte).
      uint64_t starts = ((m[2 * i] << 1) | (before[2 * i] >> 63)) & m[2 * i + 1];
      // Each step clears the lowest set bit, so each candidate start is checked once.
      for (; starts != 0; starts &= starts - 1) {
        const std::string_view rest = s.substr(at + __builtin_ctzll(starts) - 1);
        if (rest.size() >= lowers[i].size() &&
            std::equal(rest.begin(), rest.begin() + lowers[i].size(), lowers[i].begin(), atFold)) {
          return true;
        }
      }
    }
    // The masks are kept so that the next block can see a pair that crosses the boundary.
    std::copy(m, m + ByteMasks::kMaxSets, before);
  }
  return false;
}

// Unlike ContainsFoldASCII, both sides are folded, so the prefix may be in either case.
bool HasPrefixFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), s.begin(),
                    [](char a, char b) { return FoldASCII(a) == FoldASCII(b); });
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty from inserts to before, between and after every sequence: "ab" with "-" gives
  // "-a-b-", and empty s gives "-".
  if (from.empty()) {  // matches at the start and after every UTF-8 sequence
    out.append(to);
    for (size_t i = 0; i < s.size();) {
      int w;
      DecodeRune(s, i, &w);
      out.append(s.substr(i, w));
      out.append(to);
      i += w;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    // Matches do not overlap and are taken left to right: "aaa" with from "aa" is replaced once.
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

// The separator goes only between parts; no parts gives an empty string.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// Works byte by byte. A byte passing IsAlnum or listed in keep is copied; any other becomes '%'
// with two upper-case hex digits, so a space becomes "%20" and each byte of a multi-byte sequence
// is escaped separately.
std::string PercentEscape(std::string_view s, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsAlnum(c) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else {
      const unsigned char b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace quarn::text
