#include "policy/shell_expansion.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>

#include "base/text.h"
#include "policy/shell_words.h"

namespace quarn::policy {
namespace {

using text::IsAlpha;
using text::IsDigit;
using text::IsNameChar;

constexpr size_t kGrowthSlack = 64 << 10;
constexpr size_t kGrowthPerByte = 16;
constexpr size_t kGrowthMost = 1 << 20;

constexpr char kQuoteCharacters[] = "'\"\\";

bool IsOperator(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}

// Characters that end a run of plain word text: what ends a word, starts a
// quote, an escape or an expansion, or may start an array subscript.
constexpr std::array<bool, 256> kWordSpecial = [] {
  std::array<bool, 256> table{};
  for (char c : std::string_view(" \t\n;&|()<>\\'\"$`[")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();
// The same inside double quotes.
constexpr std::array<bool, 256> kDoubleQuotedSpecial = [] {
  std::array<bool, 256> table{};
  for (char c : std::string_view("\"\\$`")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool HasQuoteCharacter(std::string_view s) {
  return s.find_first_of(kQuoteCharacters) != std::string_view::npos;
}

// --- Quoting as bash's parser leaves it -------------------------------------

// `s` as one single-quoted string, as bash quotes a decoded $'...' ('
// becomes '\''; a lone ' is \').
void AppendSingleQuoted(std::string& out, std::string_view s) {
  if (s == "'") {
    out += "\\'";
    return;
  }
  out += '\'';
  for (char c : s) {
    out += c;
    if (c == '\'') out += "\\''";
  }
  out += '\'';
}

// `s` as literal text inside double quotes.
void AppendDoubleQuotedText(std::string& out, std::string_view s) {
  for (char c : s) {
    if (EscapableInDoubleQuotes(c) && c != '\n') out += '\\';
    out += c;
  }
}

// A word as bash hands it on: its quotes and backslashes removed.
std::string RemoveQuotes(std::string_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t k = 0; k < w.size(); ++k) {
    const char c = w[k];
    if (c == '\\') {
      if (k + 1 < w.size()) out += w[++k];
    } else if (c == '\'') {
      const size_t end = std::min(w.find('\'', k + 1), w.size());
      out.append(w.substr(k + 1, end - k - 1));
      k = end;
    } else if (c == '"') {
      for (++k; k < w.size() && w[k] != '"'; ++k) {
        if (w[k] == '\\' && k + 1 < w.size() && EscapableInDoubleQuotes(w[k + 1])) ++k;
        out += w[k];
      }
    } else {
      out += c;
    }
  }
  return out;
}

// --- ANSI-C quotes ------------------------------------------------------------

// A code point as bash writes it in UTF-8: any value below 2^31, surrogates
// and values past U+10FFFF included (in up to six bytes); nothing above.
void AppendCodePoint(std::string& out, uint32_t v) {
  int n = v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : v < 0x200000 ? 4 : v < 0x4000000 ? 5
        : v < 0x80000000 ? 6 : 0;
  if (n == 0) return;
  if (n == 1) {
    out += static_cast<char>(v);
    return;
  }
  static constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
  out += static_cast<char>(kLead[n] | (v >> (6 * (n - 1))));
  for (int k = n - 2; k >= 0; --k) out += static_cast<char>(0x80 | ((v >> (6 * k)) & 0x3F));
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The text of $'body' as bash decodes it. bash keeps it as a C string, so a
// decoded NUL byte ends it.
std::string DecodeAnsiC(std::string_view body) {
  std::string out;
  const size_t n = body.size();
  size_t i = 0;
  auto hexRun = [&](size_t most, uint32_t* v) {
    size_t digits = 0;
    for (; i < n && digits < most && text::IsHex(body[i]); ++i, ++digits) {
      *v = *v * 16 + static_cast<uint32_t>(text::HexValue(body[i]));
    }
    return digits;
  };
  while (i < n) {
    const char c = body[i++];
    if (c != '\\' || i == n) {
      out += c;
      continue;
    }
    const char e = body[i++];
    uint32_t v = 0;
    switch (e) {
      case 'a': v = '\a'; break;
      case 'b': v = '\b'; break;
      case 'e': case 'E': v = 0x1B; break;
      case 'f': v = '\f'; break;
      case 'n': v = '\n'; break;
      case 'r': v = '\r'; break;
      case 't': v = '\t'; break;
      case 'v': v = '\v'; break;
      case '\\': case '\'': case '"': case '?': v = static_cast<unsigned char>(e); break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7':
        v = static_cast<uint32_t>(e - '0');
        for (int more = 0; more < 2 && i < n && IsOctal(body[i]); ++more) {
          v = v * 8 + static_cast<uint32_t>(body[i++] - '0');
        }
        v &= 0xFF;
        break;
      case 'x': {
        const bool braced = i < n && body[i] == '{';
        if (braced) ++i;
        const size_t digits = hexRun(braced ? n : 2, &v);
        if (braced && i < n && body[i] == '}') ++i;
        if (!braced && digits == 0) {
          out += "\\x";
          continue;
        }
        v &= 0xFF;
        break;
      }
      case 'u': case 'U':
        if (hexRun(e == 'u' ? 4 : 8, &v) == 0) {
          out += '\\';
          out += e;
          continue;
        }
        if (v == 0) return out;
        AppendCodePoint(out, v);
        continue;
      case 'c':
        if (i == n) {
          out += "\\c";
          continue;
        } else {  // a control character: \c? is DEL, \cX the letter's code & 0x1F
          const char x = body[i++];
          if (x == '\\' && i < n && body[i] == '\\') ++i;
          const char upper = x >= 'a' && x <= 'z' ? static_cast<char>(x - 'a' + 'A') : x;
          v = x == '?' ? 0x7F : static_cast<unsigned char>(upper) & 0x1F;
        }
        break;
      default:
        out += '\\';
        out += e;
        continue;
    }
    if (v == 0) return out;
    out += static_cast<char>(v);
  }
  return out;
}

// --- Brace expansion ---------------------------------------------------------

// A sequence expression's terms, as bash counts them.
struct Sequence {
  enum Kind { kNumber, kPadded, kLetter };
  Kind kind = kNumber;
  int64_t first = 0;
  int64_t last = 0;
  int64_t step = 1;
  int width = 0;

  // The term `value` as bash writes it.
  void Format(int64_t value, std::string& out) const {
    char buf[32];
    int n;
    if (kind == kLetter) {
      out += static_cast<char>(value);
      return;
    }
    if (kind == kPadded) {  // bash pads an int: the value wraps to 32 bits
      n = std::snprintf(buf, sizeof buf, "%0*d", width,
                        static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(value))));
    } else {
      n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
    }
    out.append(buf, static_cast<size_t>(n));
  }
};

// A leading run of `s` that strtoimax reads as a decimal (optional sign,
// digits): its length, 0 when none or out of range.
size_t ReadInteger(std::string_view s, int64_t* value) {
  size_t k = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
  const size_t digitsFrom = k;
  while (k < s.size() && IsDigit(s[k])) ++k;
  if (k == digitsFrom || !text::ParseInt64(s.substr(0, k), value).ok()) return 0;
  return k;
}

// The sequence `amble` (the text between the braces) stands for, or none
// when bash would leave the braces as they are: both ends integers or both
// single letters, an optional integer step, and at most INT_MAX - 3 terms.
std::optional<Sequence> ParseSequence(std::string_view amble) {
  const size_t dots = amble.find("..");
  if (dots == std::string_view::npos) return std::nullopt;
  const std::string_view lhs = amble.substr(0, dots);
  std::string_view rhs = amble.substr(dots + 2);
  if (lhs.empty() || rhs.empty()) return std::nullopt;

  Sequence seq;
  int64_t lhsValue = 0;
  const bool lhsNumber = ReadInteger(lhs, &lhsValue) == lhs.size();
  const bool lhsLetter = !lhsNumber && lhs.size() == 1 && IsAlpha(lhs[0]);
  size_t rhsEnd;
  int64_t rhsValue = 0;
  bool rhsNumber = false;
  if (IsDigit(rhs[0]) || ((rhs[0] == '+' || rhs[0] == '-') && rhs.size() > 1 && IsDigit(rhs[1]))) {
    rhsEnd = ReadInteger(rhs, &rhsValue);
    if (rhsEnd == 0 || (rhsEnd < rhs.size() && rhs[rhsEnd] != '.')) return std::nullopt;
    rhsNumber = true;
  } else if (IsAlpha(rhs[0]) && (rhs.size() == 1 || rhs[1] == '.')) {
    rhsEnd = 1;
    rhsValue = static_cast<unsigned char>(rhs[0]);
  } else {
    return std::nullopt;
  }
  if (rhsEnd < rhs.size()) {
    const std::string_view step = rhs.substr(rhsEnd);
    if (step.size() < 3 || step.substr(0, 2) != ".." ||
        ReadInteger(step.substr(2), &seq.step) != step.size() - 2) {
      return std::nullopt;
    }
    rhs = rhs.substr(0, rhsEnd);
  }
  if (lhsNumber != rhsNumber || (!lhsNumber && !lhsLetter)) return std::nullopt;

  if (lhsLetter) {
    seq.kind = Sequence::kLetter;
    seq.first = static_cast<unsigned char>(lhs[0]);
  } else {
    seq.first = lhsValue;
    // Zero padding when an end is written with a leading zero, to the
    // longer end's width.
    const int lhsWidth = static_cast<int>(lhs.size());
    const int rhsWidth = static_cast<int>(rhs.size());
    auto padded = [](std::string_view end) {
      return (end.size() > 1 && end[0] == '0') ||
             (end.size() > 2 && end[0] == '-' && end[1] == '0');
    };
    if (padded(lhs) || padded(rhs)) {
      seq.kind = Sequence::kPadded;
      seq.width = std::max(lhsWidth, rhsWidth);
    }
  }
  seq.last = rhsValue;

  // The step goes the way from the first term to the last; terms past the
  // 64-bit range or too many of them make bash leave the braces.
  __int128 step = seq.step == 0 ? 1 : seq.step;
  if ((seq.first > seq.last && step > 0) || (seq.first < seq.last && step < 0)) step = -step;
  const __int128 span = static_cast<__int128>(seq.last) - seq.first;
  if (span < static_cast<__int128>(INT64_MIN) + 3 || span > static_cast<__int128>(INT64_MAX) - 2) {
    return std::nullopt;
  }
  const __int128 count = (span < 0 ? -span : span) / (step < 0 ? -step : step);
  if (count > 0x7FFFFFFF - 3) return std::nullopt;
  seq.step = static_cast<int64_t>(step > INT64_MAX ? INT64_MIN : step);  // bash's -INT64_MIN
  return seq;
}

// Expands one word's braces as bash does, on the word as parsed (its quotes
// still in it), and calls emit(word) for each word in bash's order. A brace
// expression is an unquoted, unescaped { with its matching } and, between
// them at its own level, an unquoted comma or ".." (not right before the
// }); the first such in a piece of text expands: the text before it, then
// each of its comma-separated parts in turn (itself expanded) or each term
// of its sequence, then the text after it (itself expanded). Stops, false,
// once the words would pass `most` bytes (a space counted after each) or the
// expressions nest past kMaxExpansionNesting.
template <class Emit>
class BraceExpander {
 public:
  BraceExpander(std::string_view word, size_t most, Emit& emit)
      : w_(word), most_(most), emit_(emit) {
    Index();
  }

  bool Run() {
    pending_.push_back({0, w_.size()});
    return Next(0);
  }
  // The bytes the words took (a space counted after each).
  size_t bytes() const { return bytes_; }

 private:
  static constexpr size_t kNone = std::string_view::npos;
  struct Brace {
    size_t open;
    size_t close = kNone;
    bool separated = false;  // a comma or ".." at its own level
    bool valid() const { return separated && close != kNone; }
  };
  struct Span {
    size_t begin, end;
  };

  // Finds the braces, their matching closes and whether each is an
  // expression, in one pass over the word with bash's quoting.
  void Index() {
    active_.assign(w_.size(), false);
    char quote = 0;
    for (size_t k = 0; k < w_.size(); ++k) {
      const char c = w_[k];
      if (c == '\\' && quote != '\'') {
        ++k;
      } else if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else {
        active_[k] = true;
      }
    }
    std::vector<size_t> open;
    braceAt_.assign(w_.size(), kNone);
    for (size_t k = 0; k < w_.size(); ++k) {
      if (!active_[k]) continue;
      const char c = w_[k];
      if (c == '{') {
        braceAt_[k] = braces_.size();
        open.push_back(braces_.size());
        braces_.push_back(Brace{k});
      } else if (open.empty()) {
        continue;
      } else if (c == '}') {
        braces_[open.back()].close = k;
        open.pop_back();
      } else if (c == ',' || (c == '.' && k + 1 < w_.size() && w_[k + 1] == '.' &&
                              (k + 2 >= w_.size() || w_[k + 2] != '}'))) {
        braces_[open.back()].separated = true;
      }
    }
    nextValid_.assign(braces_.size() + 1, kNone);
    for (size_t j = braces_.size(); j-- > 0;) {
      nextValid_[j] = braces_[j].valid() ? j : nextValid_[j + 1];
    }
  }

  // The first brace expression that opens in [b, e) (and so closes there).
  size_t FirstExpression(size_t b, size_t e) const {
    auto it = std::lower_bound(braces_.begin(), braces_.end(), b,
                               [](const Brace& br, size_t at) { return br.open < at; });
    const size_t j = nextValid_[static_cast<size_t>(it - braces_.begin())];
    return j != kNone && braces_[j].open < e ? j : kNone;
  }

  // Expands the pending pieces of text, last pushed first, after head_.
  bool Next(size_t depth) {
    if (pending_.empty()) return EmitHead();
    const Span span = pending_.back();
    pending_.pop_back();
    const size_t mark = head_.size();
    bool ok;
    const size_t j = FirstExpression(span.begin, span.end);
    if (j == kNone) {
      head_.append(w_.substr(span.begin, span.end - span.begin));
      ok = Next(depth);
    } else if (depth >= kMaxExpansionNesting) {
      ok = false;
    } else {
      const Brace& br = braces_[j];
      head_.append(w_.substr(span.begin, br.open - span.begin));
      pending_.push_back({br.close + 1, span.end});
      ok = Expression(br, depth + 1);
      pending_.pop_back();
    }
    head_.resize(mark);
    pending_.push_back(span);
    return ok;
  }

  // Each alternative of one expression, then what is pending after it.
  bool Expression(const Brace& br, size_t depth) {
    const std::string_view inside = w_.substr(br.open + 1, br.close - br.open - 1);
    if (!HasUnescapedComma(inside)) {
      const std::optional<Sequence> seq = ParseSequence(inside);
      const size_t mark = head_.size();
      if (!seq) {  // left as written
        head_.append(w_.substr(br.open, br.close - br.open + 1));
        return Next(depth);
      }
      for (int64_t v = seq->first;;) {
        seq->Format(v, head_);
        if (!Next(depth)) return false;
        head_.resize(mark);
        __int128 after = static_cast<__int128>(v) + seq->step;
        if (after < INT64_MIN || after > INT64_MAX) break;
        v = static_cast<int64_t>(after);
        if ((seq->step < 0 && v < seq->last) || (seq->step > 0 && v > seq->last)) break;
      }
      return true;
    }
    // The parts between the commas at this expression's own level.
    size_t from = br.open + 1;
    for (size_t k = from; k <= br.close; ++k) {
      if (k < br.close && braceAt_[k] != kNone) {
        k = braces_[braceAt_[k]].close;  // nested: matched inside
        continue;
      }
      if (k < br.close && !(active_[k] && w_[k] == ',')) continue;
      pending_.push_back({from, k});
      const bool ok = Next(depth);
      pending_.pop_back();
      if (!ok) return false;
      from = k + 1;
    }
    return true;
  }

  // bash tells a list from a sequence by any comma between the braces that
  // a backslash does not escape, quoted or not.
  static bool HasUnescapedComma(std::string_view s) {
    for (size_t k = 0; k < s.size(); ++k) {
      if (s[k] == '\\') {
        ++k;
      } else if (s[k] == ',') {
        return true;
      }
    }
    return false;
  }

  bool EmitHead() {
    bytes_ += head_.size() + 1;
    if (bytes_ > most_) return false;
    emit_(std::string_view(head_));
    return true;
  }

  std::string_view w_;
  size_t most_;
  Emit& emit_;
  std::vector<bool> active_;  // outside quotes and not escaped
  std::vector<Brace> braces_;  // by opening position
  std::vector<size_t> braceAt_;
  std::vector<size_t> nextValid_;
  std::vector<Span> pending_;
  std::string head_;
  size_t bytes_ = 0;
};

// --- Reading ------------------------------------------------------------------

// What the readers of one command share.
struct Budget {
  size_t growthLeft = 0;
  bool complete = true;
};

const std::string_view kReservedCommandStarts[] = {"!",  "{",    "if",    "then", "else",
                                                   "elif", "do", "while", "until", "time"};

// NAME=..., NAME+=... or NAME[...]=... (the subscript as read).
bool IsAssignment(std::string_view raw) {
  size_t k = 0;
  if (raw.empty() || IsDigit(raw[0]) || !IsNameChar(raw[0])) return false;
  while (k < raw.size() && IsNameChar(raw[k])) ++k;
  if (k < raw.size() && raw[k] == '[') {
    k = raw.find(']', k);
    if (k == std::string_view::npos) return false;
    ++k;
  }
  if (k < raw.size() && raw[k] == '+') ++k;
  return k < raw.size() && raw[k] == '=';
}

bool IsName(std::string_view raw) {
  return !raw.empty() && !IsDigit(raw[0]) &&
         std::all_of(raw.begin(), raw.end(), [](char c) { return IsNameChar(c); });
}

// Reads one piece of shell text: a command, the text of a command
// substitution, or of one in backquotes.
class Reader {
 public:
  Reader(std::string_view s, Budget& budget) : s_(s), budget_(budget) {}

  // Reads commands up to the end of the text or, with `toParen`, up to the
  // ")" that closes a command substitution (left unread), and appends their
  // reading to `out`. `words` takes the words of this level.
  void ReadCode(size_t depth, bool toParen, std::string& out, std::vector<std::string>* words);

 private:
  struct HereDocument {
    std::string delimiter;
    bool stripTabs;
  };
  // Where the reader stands at the state of one level of code.
  struct Code {
    bool tokenStart = true;
    bool commandStart = true;
    bool redirectionTarget = false;
    size_t parens = 0;
    size_t arithmeticAt = std::string_view::npos;  // ((: the parens it opened at
    bool delimiterNext = false;
    bool stripTabsNext = false;
    std::vector<HereDocument> hereDocuments;
  };

  // The index of the character bash reads at or after k: a line
  // continuation (backslash, line feed) is not there.
  size_t Skip(size_t k) const {
    while (k + 1 < s_.size() && s_[k] == '\\' && s_[k + 1] == '\n') k += 2;
    return k;
  }
  char At(size_t k) const { return k < s_.size() ? s_[k] : '\0'; }
  // The character after the one at i_, as bash reads it.
  size_t NextIndex() const { return Skip(i_ + 1); }
  char Next() const { return At(NextIndex()); }

  void ReadOperator(Code& code, bool toParen, std::string& out);
  void ReadHereDocuments(Code& code, std::string& out);
  void ReadWord(size_t depth, bool commandStart, std::string& raw);
  void ReadDoubleQuoted(size_t depth, std::string& raw);
  void ReadDollar(size_t depth, bool quoted, std::string& raw);
  void ReadSubstitution(size_t depth, bool quoted, std::string_view open, std::string& raw);
  void ReadBackquoted(size_t depth, bool quoted, std::string& raw);
  void ReadBalanced(size_t from, char open, char close, bool quoted, std::string& raw);
  void ExpandWord(std::string_view raw, std::string& out, std::vector<std::string>* words);

  std::string_view s_;
  Budget& budget_;
  size_t i_ = 0;
};

void Reader::ReadCode(size_t depth, bool toParen, std::string& out,
                      std::vector<std::string>* words) {
  Code code;
  while (budget_.complete && (i_ = Skip(i_)) < s_.size()) {
    const char c = s_[i_];
    const bool arithmetic = code.arithmeticAt != std::string_view::npos;
    if (IsBlank(c)) {
      out += c;
      ++i_;
      code.tokenStart = true;
    } else if (c == '\n') {
      out += c;
      ++i_;
      code.delimiterNext = false;  // << with no word after it
      ReadHereDocuments(code, out);
      code.tokenStart = code.commandStart = true;
      code.redirectionTarget = false;
    } else if (c == '#' && code.tokenStart && !arithmetic) {  // a comment, to the line's end
      const size_t end = std::min(s_.find('\n', i_), s_.size());
      out.append(s_.substr(i_, end - i_));
      i_ = end;
    } else if (c == ')' && toParen && code.parens == 0) {
      return;
    } else if (IsOperator(c) && !((c == '<' || c == '>') && Next() == '(')) {
      if (c == '(' && code.tokenStart && !arithmetic && Next() == '(') {
        code.arithmeticAt = code.parens;  // ((: an arithmetic command
      }
      ReadOperator(code, toParen, out);
    } else {
      const size_t start = i_;
      std::string raw;
      ReadWord(depth, code.commandStart, raw);
      if (code.delimiterNext) {
        code.hereDocuments.push_back({RemoveQuotes(raw), code.stripTabsNext});
        code.delimiterNext = false;
        out.append(s_.substr(start, i_ - start));
      } else {
        const bool ioNumber =
            std::all_of(raw.begin(), raw.end(), [](char d) { return IsDigit(d); }) &&
            (At(Skip(i_)) == '<' || At(Skip(i_)) == '>');
        if (code.redirectionTarget) {
          code.redirectionTarget = false;
        } else if (!ioNumber && code.commandStart) {
          code.commandStart =
              IsAssignment(raw) || std::find(std::begin(kReservedCommandStarts),
                                             std::end(kReservedCommandStarts),
                                             raw) != std::end(kReservedCommandStarts);
        }
        ExpandWord(raw, out, words);
      }
      code.tokenStart = false;
    }
  }
}

// One operator, written as read. A redirection marks the next word as its
// target; << and <<- mark it as a here-document's delimiter; any other
// operator starts a command.
void Reader::ReadOperator(Code& code, bool toParen, std::string& out) {
  const char c = s_[i_];
  auto take = [&] {
    out += s_[i_];
    i_ = Skip(i_ + 1);
  };
  code.tokenStart = true;
  const bool arithmetic = code.arithmeticAt != std::string_view::npos;
  if (c == '<' || c == '>' || (c == '&' && Next() == '>')) {
    take();
    const char d = At(i_);
    if (c == '<' && d == '<' && !arithmetic) {
      take();
      if (At(i_) == '<') {
        take();  // <<<: a here-string
      } else {
        code.stripTabsNext = At(i_) == '-';
        if (code.stripTabsNext) take();
        code.delimiterNext = true;
        return;
      }
    } else if ((d == '>' && c != '<') || d == '&' || (c == '<' && d == '>') ||
               (c == '>' && d == '|')) {
      take();
      if (c == '&' && At(i_) == '>') take();  // &>>
    }
    if (!arithmetic) code.redirectionTarget = true;
    return;
  }
  if (c == '(') {
    ++code.parens;
  } else if (c == ')' && code.parens > 0) {
    --code.parens;
    if (code.parens <= code.arithmeticAt) code.arithmeticAt = std::string_view::npos;
  }
  take();
  code.commandStart = true;
  code.redirectionTarget = false;
}

// The bodies of the here-documents whose delimiters this line read, as
// written. A line continuation does not join body lines here: ending a
// body early reads the rest as commands, never the other way round.
void Reader::ReadHereDocuments(Code& code, std::string& out) {
  for (const HereDocument& doc : code.hereDocuments) {
    while (i_ < s_.size()) {
      const size_t end = std::min(s_.find('\n', i_), s_.size());
      std::string_view line = s_.substr(i_, end - i_);
      out.append(s_.substr(i_, std::min(end + 1, s_.size()) - i_));
      i_ = std::min(end + 1, s_.size());
      if (doc.stripTabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
      if (line == doc.delimiter) break;
    }
  }
  code.hereDocuments.clear();
}

// One word as bash's parser leaves it: line continuations gone, $'...'
// decoded and single-quoted, $"..." double-quoted, substitutions read
// (their reading quoted), every other quote and backslash in place.
void Reader::ReadWord(size_t depth, bool commandStart, std::string& raw) {
  while (budget_.complete && (i_ = Skip(i_)) < s_.size()) {
    const char c = s_[i_];
    if (!kWordSpecial[static_cast<unsigned char>(c)]) {
      const size_t start = i_;
      while (i_ < s_.size() && !kWordSpecial[static_cast<unsigned char>(s_[i_])]) ++i_;
      raw.append(s_.substr(start, i_ - start));
      continue;
    }
    switch (c) {
      case '\\':
        raw.append(s_.substr(i_, 2));
        i_ = std::min(i_ + 2, s_.size());
        break;
      case '\'': {
        const size_t close = s_.find('\'', i_ + 1);
        raw.append(s_.substr(i_, close == std::string_view::npos ? close : close - i_ + 1));
        if (close == std::string_view::npos) raw += '\'';  // unterminated
        i_ = close == std::string_view::npos ? s_.size() : close + 1;
        break;
      }
      case '"':
        ReadDoubleQuoted(depth, raw);
        break;
      case '$':
        ReadDollar(depth, /*quoted=*/false, raw);
        break;
      case '`':
        ReadBackquoted(depth, /*quoted=*/false, raw);
        break;
      case '[':  // an array subscript where an assignment may stand
        if (commandStart && IsName(raw)) {
          ReadBalanced(i_, '[', ']', /*quoted=*/false, raw);
        } else {
          raw += c;
          ++i_;
        }
        break;
      case '<': case '>':
        if (Next() != '(') return;
        ReadSubstitution(depth, /*quoted=*/false, c == '<' ? "<(" : ">(", raw);
        break;
      default:  // a blank, a line feed or an operator ends the word
        return;
    }
  }
}

void Reader::ReadDoubleQuoted(size_t depth, std::string& raw) {
  raw += '"';
  ++i_;
  while (budget_.complete && (i_ = Skip(i_)) < s_.size()) {
    const char c = s_[i_];
    if (!kDoubleQuotedSpecial[static_cast<unsigned char>(c)]) {
      const size_t start = i_;
      while (i_ < s_.size() && !kDoubleQuotedSpecial[static_cast<unsigned char>(s_[i_])]) ++i_;
      raw.append(s_.substr(start, i_ - start));
    } else if (c == '"') {
      raw += '"';
      ++i_;
      return;
    } else if (c == '\\') {
      raw.append(s_.substr(i_, 2));
      i_ = std::min(i_ + 2, s_.size());
    } else if (c == '$') {
      ReadDollar(depth, /*quoted=*/true, raw);
    } else {
      ReadBackquoted(depth, /*quoted=*/true, raw);
    }
  }
  raw += '"';  // unterminated
}

// A $ and what it starts: an ANSI-C or locale quote (unquoted only), a
// command substitution or arithmetic expansion, a parameter in braces, or
// nothing.
void Reader::ReadDollar(size_t depth, bool quoted, std::string& raw) {
  const size_t next = NextIndex();
  const char d = At(next);
  if (!quoted && d == '\'') {
    size_t close = next + 1;
    while (close < s_.size() && s_[close] != '\'') close += s_[close] == '\\' ? 2 : 1;
    close = std::min(close, s_.size());
    AppendSingleQuoted(raw, DecodeAnsiC(s_.substr(next + 1, close - next - 1)));
    i_ = std::min(close + 1, s_.size());
  } else if (!quoted && d == '"') {
    i_ = next;
    ReadDoubleQuoted(depth, raw);
  } else if (d == '(' && At(Skip(next + 1)) == '(') {
    ReadBalanced(i_, '(', ')', quoted, raw);  // $((...)): arithmetic, as written
  } else if (d == '(') {
    ReadSubstitution(depth, quoted, "$(", raw);
  } else if (d == '{') {
    ReadBalanced(i_, '{', '}', quoted, raw);  // a parameter, as written
  } else {
    raw += '$';
    ++i_;
  }
}

// $(...), <(...) or >(...): its commands read in turn, the reading quoted.
void Reader::ReadSubstitution(size_t depth, bool quoted, std::string_view open,
                              std::string& raw) {
  if (depth + 1 >= kMaxExpansionNesting) {
    budget_.complete = false;
    return;
  }
  std::string piece(open);
  i_ = NextIndex() + 1;
  ReadCode(depth + 1, /*toParen=*/true, piece, nullptr);
  if (i_ < s_.size() && s_[i_] == ')') {
    piece += ')';
    ++i_;
  }
  if (quoted) {
    AppendDoubleQuotedText(raw, piece);
  } else {
    AppendSingleQuoted(raw, piece);
  }
}

// `...`: its text up to the first unescaped backquote, with \`, \\ and \$
// unescaped, read as commands; the reading quoted.
void Reader::ReadBackquoted(size_t depth, bool quoted, std::string& raw) {
  if (depth + 1 >= kMaxExpansionNesting) {
    budget_.complete = false;
    return;
  }
  std::string inner;
  size_t k = i_ + 1;
  for (; k < s_.size() && s_[k] != '`'; ++k) {
    if (s_[k] == '\\' && k + 1 < s_.size() &&
        (s_[k + 1] == '`' || s_[k + 1] == '\\' || s_[k + 1] == '$')) {
      ++k;
    }
    inner += s_[k];
  }
  const bool closed = k < s_.size();
  i_ = closed ? k + 1 : s_.size();
  std::string piece = "`";
  Reader(inner, budget_).ReadCode(depth + 1, /*toParen=*/false, piece, nullptr);
  if (closed) piece += '`';
  if (quoted) {
    AppendDoubleQuotedText(raw, piece);
  } else {
    AppendSingleQuoted(raw, piece);
  }
}

// Text from `from` through the `close` that balances the first `open` after
// it (or to the end), quotes and backslashes hiding brackets, as written;
// quoted, outside double quotes, as a whole.
void Reader::ReadBalanced(size_t from, char open, char close, bool quoted, std::string& raw) {
  size_t level = 0;
  size_t k = from;
  for (; k < s_.size(); ++k) {
    const char c = s_[k];
    if (c == '\\') {
      ++k;
    } else if (c == '\'' && !quoted) {
      k = s_.find('\'', k + 1);
      if (k == std::string_view::npos) k = s_.size();
    } else if (c == '"' && !quoted) {
      for (++k; k < s_.size() && s_[k] != '"'; ++k) {
        if (s_[k] == '\\') ++k;
      }
    } else if (c == open) {
      ++level;
    } else if (c == close && level > 0 && --level == 0) {
      break;
    }
  }
  const size_t end = std::min(k + 1, s_.size());
  const std::string_view piece = s_.substr(from, end - from);
  i_ = end;
  if (open == '[') {
    raw.append(piece);  // a subscript stays part of the word's own text
  } else if (quoted) {
    AppendDoubleQuotedText(raw, piece);
  } else {
    AppendSingleQuoted(raw, piece);
  }
}

// Appends the words `raw` expands to, joined by spaces.
void Reader::ExpandWord(std::string_view raw, std::string& out, std::vector<std::string>* words) {
  bool first = true;
  auto emit = [&](std::string_view w) {
    std::string text = RemoveQuotes(w);
    if (text.empty() && !HasQuoteCharacter(w)) return;  // an unquoted empty word is dropped
    if (!first) out += ' ';
    first = false;
    out += text;
    if (words != nullptr) words->push_back(std::move(text));
  };
  if (raw.find('{') == std::string_view::npos) {
    emit(raw);
    return;
  }
  const size_t own = raw.size() + 1;
  BraceExpander<decltype(emit)> expander(raw, own + budget_.growthLeft, emit);
  if (!expander.Run()) {
    budget_.complete = false;
    return;
  }
  budget_.growthLeft -= std::max(expander.bytes(), own) - own;
}

// Whether `command` holds one of `chars` or kMaxExpansionNesting "(" and "`"
// in all, the most substitutions it can nest.
bool HoldsAnyOrNestings(std::string_view command, std::string_view chars) {
  return command.find_first_of(chars) != std::string_view::npos ||
         static_cast<size_t>(std::count(command.begin(), command.end(), '(') +
                             std::count(command.begin(), command.end(), '`')) >=
             kMaxExpansionNesting;
}

}  // namespace

size_t ExpansionGrowthBound(size_t commandSize) {
  return std::min(kGrowthMost, kGrowthSlack + kGrowthPerByte * std::min(commandSize, kGrowthMost));
}

StaticExpansion ExpandStatically(std::string_view command, std::vector<std::string>* words) {
  Budget budget;
  budget.growthLeft = ExpansionGrowthBound(command.size());
  StaticExpansion out;
  out.text.reserve(command.size());
  Reader(command, budget).ReadCode(0, /*toParen=*/false, out.text, words);
  out.complete = budget.complete;
  if (HasQuoteCharacter(out.text)) out.text = WithoutQuoting(out.text);
  return out;
}

bool MayExpand(std::string_view command) { return HoldsAnyOrNestings(command, "'\"\\{"); }

bool ExpandsWithinBounds(std::string_view command) {
  return !HoldsAnyOrNestings(command, "{") || ExpandStatically(command).complete;
}

}  // namespace quarn::policy
