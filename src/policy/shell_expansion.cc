#include "policy/shell_expansion.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/text.h"
#include "policy/shell_braces.h"
#include "policy/shell_words.h"

namespace quarn::policy {
namespace {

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
  for (char c : std::string_view(" \t\n;&|()<>\\'\"$`["))
    table[static_cast<unsigned char>(c)] = true;
  return table;
}();
// The same, and a brace: a word made of none reads as written.
constexpr std::array<bool, 256> kWordNotPlain = [] {
  std::array<bool, 256> table = kWordSpecial;
  table['{'] = true;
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
  int n = v < 0x80         ? 1
          : v < 0x800      ? 2
          : v < 0x10000    ? 3
          : v < 0x200000   ? 4
          : v < 0x4000000  ? 5
          : v < 0x80000000 ? 6
                           : 0;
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

// The byte an escape of one letter or sign stands for in $'...', 0 for
// another escape.
char SimpleEscape(char e) {
  static constexpr std::pair<char, char> kEscapes[] = {
      {'a', '\a'}, {'b', '\b'}, {'e', '\x1b'}, {'E', '\x1b'}, {'f', '\f'}, {'n', '\n'}, {'r', '\r'},
      {'t', '\t'}, {'v', '\v'}, {'\\', '\\'},  {'\'', '\''},  {'"', '"'},  {'?', '?'},
  };
  for (const auto& [letter, byte] : kEscapes) {
    if (letter == e) return byte;
  }
  return 0;
}

// Reads up to `most` hex digits of `s` from i into *v; how many it read.
size_t ReadHex(std::string_view s, size_t& i, size_t most, uint32_t* v) {
  size_t digits = 0;
  for (; i < s.size() && digits < most && text::IsHex(s[i]); ++i, ++digits) {
    *v = *v * 16 + static_cast<uint32_t>(text::HexValue(s[i]));
  }
  return digits;
}

// What an escape of $'...' stands for: a byte, or a code point to write in
// UTF-8.
struct Escaped {
  uint32_t value;
  bool codePoint;
};

// The escape of `body` whose letter is at i, read past: what it stands for,
// or none when bash leaves it as written.
std::optional<Escaped> ReadEscape(std::string_view body, size_t& i) {
  const char e = body[i++];
  if (const char byte = SimpleEscape(e)) return Escaped{static_cast<unsigned char>(byte), false};
  uint32_t v = 0;
  if (IsOctal(e)) {  // one to three octal digits, the value's low byte
    v = static_cast<uint32_t>(e - '0');
    for (int more = 0; more < 2 && i < body.size() && IsOctal(body[i]); ++more) {
      v = v * 8 + static_cast<uint32_t>(body[i++] - '0');
    }
    return Escaped{v & 0xFF, false};
  }
  switch (e) {
    case 'x': {  // one or two hex digits, or any number in braces: the low byte
      const bool braced = i < body.size() && body[i] == '{';
      if (braced) ++i;
      const size_t digits = ReadHex(body, i, braced ? body.size() : 2, &v);
      if (braced && i < body.size() && body[i] == '}') ++i;
      if (!braced && digits == 0) return std::nullopt;
      return Escaped{v & 0xFF, false};
    }
    case 'u':
    case 'U':
      if (ReadHex(body, i, e == 'u' ? 4 : 8, &v) == 0) return std::nullopt;
      return Escaped{v, true};
    case 'c': {  // a control character: \c? is DEL, \cX the letter's code & 0x1F
      if (i == body.size()) return std::nullopt;
      const char x = body[i++];
      if (x == '\\' && i < body.size() && body[i] == '\\') ++i;
      const char upper = x >= 'a' && x <= 'z' ? static_cast<char>(x - 'a' + 'A') : x;
      return Escaped{x == '?' ? 0x7Fu : static_cast<unsigned char>(upper) & 0x1Fu, false};
    }
    default:
      return std::nullopt;
  }
}

// The text of $'body' as bash decodes it. bash keeps it as a C string, so a
// decoded NUL byte ends it.
std::string DecodeAnsiC(std::string_view body) {
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    const char c = body[i++];
    if (c != '\\' || i == body.size()) {
      out += c;
      continue;
    }
    const char letter = body[i];
    const std::optional<Escaped> escaped = ReadEscape(body, i);
    if (!escaped) {
      out += '\\';
      out += letter;
    } else if (escaped->value == 0) {
      break;
    } else if (escaped->codePoint) {
      AppendCodePoint(out, escaped->value);
    } else {
      out += static_cast<char>(escaped->value);
    }
  }
  return out;
}

// --- Reading ------------------------------------------------------------------

// What the readers of one command share: the bytes brace expansion may still
// add, the bytes the look-aheads for an arithmetic "))" may still scan, and
// whether the reading is complete.
struct Budget {
  size_t growthLeft = 0;
  size_t scanLeft = 0;
  bool complete = true;
};

const std::string_view kReservedCommandStarts[] = {"!",    "{",  "if",    "then",  "else",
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
  // Where a case statement stands: its subject next, the word "in", its
  // patterns (up to a ")"), or the commands of one of its branches.
  enum class Case { kSubject, kIn, kPatterns, kBody };
  // What one level of code has read so far.
  struct Code {
    bool tokenStart = true;    // a "#" here starts a comment
    bool commandStart = true;  // an assignment, or a command name, may come next
    bool redirectionTarget = false;
    bool delimiterNext = false;
    bool stripTabsNext = false;
    size_t parens = 0;
    std::vector<Case> cases;  // the innermost last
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
  // Whether a word ends before k: at the end, a blank, a line feed or an
  // operator, but for a "<(" or ">(" that goes on with it.
  bool EndsWordAt(size_t k) const {
    if (k >= s_.size()) return true;
    const char c = s_[k];
    if (c == '<' || c == '>') return At(Skip(k + 1)) != '(';
    return IsBlank(c) || c == '\n' || IsOperator(c);
  }

  // Appends the characters from i_ up to the first that `special` marks.
  void TakeRun(const std::array<bool, 256>& special, std::string& raw) {
    const size_t start = i_;
    while (i_ < s_.size() && !special[static_cast<unsigned char>(s_[i_])]) ++i_;
    raw.append(s_.substr(start, i_ - start));
  }
  void ReadOperator(Code& code, std::string& out);
  void ReadHereDocuments(Code& code, std::string& out);
  void ReadCodeWord(size_t depth, Code& code, std::string& out, std::vector<std::string>* words);
  void NoteWord(std::string_view raw, Code& code) const;
  void ReadWord(size_t depth, bool commandStart, std::string& raw, size_t from);
  void ReadDoubleQuoted(size_t depth, std::string& raw);
  void ReadDollar(size_t depth, bool quoted, std::string& raw);
  void ReadSubstitution(size_t depth, bool quoted, std::string_view open, std::string& raw);
  void ReadBackquoted(size_t depth, bool quoted, std::string& raw);
  bool ReadArithmeticCommand(std::string& out);
  size_t ArithmeticEnd(size_t second);
  size_t FindClose(size_t from, char open, char close, bool quoted);
  void ReadBalanced(char open, char close, bool quoted, std::string& raw);
  void ExpandWord(std::string_view raw, std::string& out, std::vector<std::string>* words);
  void Incomplete() {
    budget_.complete = false;
    budget_.growthLeft = 0;
  }

  std::string_view s_;
  Budget& budget_;
  size_t i_ = 0;
  // Here-documents whose operator a substitution read but whose body comes
  // after it: bash reads them at the next line break outside.
  std::vector<HereDocument> carried_;
  // The words being read, one after the other from the outermost: a word's
  // text from where it began to the end.
  std::string raw_;
  BraceExpander braces_{kMaxExpansionNesting};
};

void Reader::ReadCode(size_t depth, bool toParen, std::string& out,
                      std::vector<std::string>* words) {
  Code code;
  while (budget_.complete && (i_ = Skip(i_)) < s_.size()) {
    const char c = s_[i_];
    const bool patterns = !code.cases.empty() && code.cases.back() == Case::kPatterns;
    if (IsBlank(c)) {
      const size_t start = i_;
      while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
      out.append(s_.substr(start, i_ - start));
      code.tokenStart = true;
    } else if (c == '\n') {
      out += c;
      ++i_;
      code.delimiterNext = false;  // << with no word after it
      ReadHereDocuments(code, out);
      code.tokenStart = code.commandStart = true;
      code.redirectionTarget = false;
    } else if (c == '#' && code.tokenStart) {  // a comment, to the line's end
      const size_t end = std::min(s_.find('\n', i_), s_.size());
      AppendWithoutQuoting(out, s_.substr(i_, end - i_));
      i_ = end;
    } else if (c == ')' && patterns) {  // a case branch's patterns end
      out += c;
      ++i_;
      code.cases.back() = Case::kBody;
      code.tokenStart = code.commandStart = true;
    } else if (c == ')' && toParen && code.parens == 0) {
      break;
    } else if (c == '(' && code.tokenStart && Next() == '(' && ReadArithmeticCommand(out)) {
      code.tokenStart = code.commandStart = false;
    } else if (IsOperator(c) && EndsWordAt(i_)) {
      ReadOperator(code, out);
    } else {
      ReadCodeWord(depth, code, out, words);
    }
  }
  // Here-documents still to be read go on to the level that reads on.
  for (HereDocument& doc : code.hereDocuments) carried_.push_back(std::move(doc));
}

// One operator, written as read. A redirection marks the next word as its
// target; << and <<- mark it as a here-document's delimiter; ;; and the like
// end a case branch; any other operator starts a command.
void Reader::ReadOperator(Code& code, std::string& out) {
  const char c = s_[i_];
  auto take = [&] {
    out += s_[i_];
    i_ = Skip(i_ + 1);
  };
  code.tokenStart = true;
  if (c == '<' || c == '>' || (c == '&' && Next() == '>')) {
    take();
    const char d = At(i_);
    if (c == '<' && d == '<') {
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
    code.redirectionTarget = true;
    return;
  }
  const bool inCase = !code.cases.empty();
  if (c == ';' && inCase && code.cases.back() == Case::kBody && (Next() == ';' || Next() == '&')) {
    take();
    take();
    if (At(i_) == '&') take();  // ;;&
    code.cases.back() = Case::kPatterns;
    return;
  }
  if (c == '(' && !(inCase && code.cases.back() == Case::kPatterns)) {
    ++code.parens;  // not the one a case pattern may open with
  } else if (c == ')' && code.parens > 0) {
    --code.parens;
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
      AppendWithoutQuoting(out, s_.substr(i_, std::min(end + 1, s_.size()) - i_));
      i_ = std::min(end + 1, s_.size());
      if (doc.stripTabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
      if (line == doc.delimiter) break;
    }
  }
  code.hereDocuments.clear();
}

// A word of code: a here-document's delimiter (as written), or the words it
// expands to; what it makes of the command around it.
void Reader::ReadCodeWord(size_t depth, Code& code, std::string& out,
                          std::vector<std::string>* words) {
  const size_t start = i_;
  // A word of plain characters only reads as written.
  size_t end = start;
  while (end < s_.size() && !kWordNotPlain[static_cast<unsigned char>(s_[end])]) ++end;
  if (!code.delimiterNext && end > start && EndsWordAt(end)) {
    const std::string_view word = s_.substr(start, end - start);
    out.append(word);
    if (words != nullptr) words->emplace_back(word);
    i_ = end;
    code.tokenStart = false;
    NoteWord(word, code);
    return;
  }
  const size_t from = raw_.size();
  ReadWord(depth, code.commandStart, raw_, from);
  if (!budget_.complete) return;  // stopped inside the word
  const std::string_view raw = std::string_view(raw_).substr(from);
  for (HereDocument& doc : carried_) code.hereDocuments.push_back(std::move(doc));
  carried_.clear();
  code.tokenStart = false;
  if (code.delimiterNext) {
    code.hereDocuments.push_back({RemoveQuotes(raw), code.stripTabsNext});
    code.delimiterNext = false;
    AppendWithoutQuoting(out, s_.substr(start, i_ - start));
  } else {
    ExpandWord(raw, out, words);
    NoteWord(raw, code);
  }
  raw_.resize(from);
}

// What a word (`raw`, as parsed) makes of the command around it.
void Reader::NoteWord(std::string_view raw, Code& code) const {
  if (code.redirectionTarget) {
    code.redirectionTarget = false;
    return;
  }
  const bool ioNumber = (At(Skip(i_)) == '<' || At(Skip(i_)) == '>') &&
                        std::all_of(raw.begin(), raw.end(), [](char d) { return IsDigit(d); });
  if (ioNumber) return;
  if (!code.cases.empty() && code.cases.back() != Case::kBody) {
    Case& state = code.cases.back();
    if (state == Case::kSubject) {
      state = Case::kIn;
    } else if (state == Case::kIn) {
      state = Case::kPatterns;
    } else if (raw == "esac") {
      code.cases.pop_back();
    }
  } else if (code.commandStart && raw == "case") {
    code.cases.push_back(Case::kSubject);
    code.commandStart = false;
  } else if (code.commandStart && raw == "esac" && !code.cases.empty()) {
    code.cases.pop_back();
    code.commandStart = false;
  } else if (code.commandStart) {
    code.commandStart = IsAssignment(raw) || std::find(std::begin(kReservedCommandStarts),
                                                       std::end(kReservedCommandStarts),
                                                       raw) != std::end(kReservedCommandStarts);
  }
}

// One word as bash's parser leaves it: line continuations gone, $'...'
// decoded and single-quoted, $"..." double-quoted, substitutions read
// (their reading quoted), every other quote and backslash in place.
void Reader::ReadWord(size_t depth, bool commandStart, std::string& raw, size_t from) {
  while (budget_.complete && (i_ = Skip(i_)) < s_.size()) {
    const char c = s_[i_];
    if (!kWordSpecial[static_cast<unsigned char>(c)]) {
      TakeRun(kWordSpecial, raw);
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
        if (close == std::string_view::npos) raw += '\'';  // left open: to the end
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
      case '[':  // an array subscript where an assignment may stand, as written
        if (commandStart && IsName(std::string_view(raw).substr(from))) {
          ReadBalanced('[', ']', /*quoted=*/false, raw);
        } else {
          raw += c;
          ++i_;
        }
        break;
      case '<':
      case '>':
        if (EndsWordAt(i_)) return;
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
      TakeRun(kDoubleQuotedSpecial, raw);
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
  raw += '"';  // left open: to the end
}

// A $ and what it starts: an ANSI-C or locale quote (outside double quotes),
// an arithmetic expansion, a command substitution, a parameter in braces, an
// old-style arithmetic $[...], or nothing.
void Reader::ReadDollar(size_t depth, bool quoted, std::string& raw) {
  const size_t next = NextIndex();
  const char d = At(next);
  if (!quoted && d == '\'') {
    size_t close = next + 1;
    while (close < s_.size() && s_[close] != '\'') close += s_[close] == '\\' ? 2 : 1;
    close = std::min(close, s_.size());  // left open: to the end
    AppendSingleQuoted(raw, DecodeAnsiC(s_.substr(next + 1, close - next - 1)));
    i_ = std::min(close + 1, s_.size());
  } else if (!quoted && d == '"') {
    i_ = next;
    ReadDoubleQuoted(depth, raw);
  } else if (d == '(') {
    const size_t second = Skip(next + 1);
    const size_t end = At(second) == '(' ? ArithmeticEnd(second) : std::string_view::npos;
    if (end == std::string_view::npos) return ReadSubstitution(depth, quoted, "$(", raw);
    const std::string_view piece = s_.substr(i_, end - i_);  // $((...)): as written
    i_ = end;
    if (quoted) {
      AppendDoubleQuotedText(raw, piece);
    } else {
      AppendSingleQuoted(raw, piece);
    }
  } else if (d == '{') {
    ReadBalanced('{', '}', quoted, raw);
  } else if (d == '[') {
    ReadBalanced('[', ']', quoted, raw);
  } else {
    raw += '$';
    ++i_;
  }
}

// $(...), <(...) or >(...): its commands read in turn, the reading quoted.
void Reader::ReadSubstitution(size_t depth, bool quoted, std::string_view open, std::string& raw) {
  if (depth + 1 >= kMaxExpansionNesting) return Incomplete();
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
  if (depth + 1 >= kMaxExpansionNesting) return Incomplete();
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
  Reader reader(inner, budget_);
  reader.ReadCode(depth + 1, /*toParen=*/false, piece, nullptr);
  for (HereDocument& doc : reader.carried_) carried_.push_back(std::move(doc));
  if (closed) piece += '`';
  if (quoted) {
    AppendDoubleQuotedText(raw, piece);
  } else {
    AppendSingleQuoted(raw, piece);
  }
}

// ((...)) at i_, as written, when bash reads it as an arithmetic command;
// false (nothing read) when its parentheses do not close so.
bool Reader::ReadArithmeticCommand(std::string& out) {
  const size_t end = ArithmeticEnd(NextIndex());
  if (end == std::string_view::npos) return false;
  AppendWithoutQuoting(out, s_.substr(i_, end - i_));
  i_ = end;
  return true;
}

// Where "((" whose second "(" is at `second` ends when bash reads it as
// arithmetic: just past the "))" of which the first ")" balances that
// second "(" (npos when it does not end so).
size_t Reader::ArithmeticEnd(size_t second) {
  const size_t close = FindClose(second, '(', ')', /*quoted=*/false);
  if (close == std::string_view::npos) return close;
  const size_t after = Skip(close + 1);
  return At(after) == ')' ? after + 1 : std::string_view::npos;
}

// The index of the `close` that balances the `open` at or after `from`
// (npos when none does), quotes and backslashes hiding brackets (single and
// double quotes only outside double quotes). Scanning is paid from the
// budget; once it runs out the reading is incomplete.
size_t Reader::FindClose(size_t from, char open, char close, bool quoted) {
  size_t level = 0;
  size_t k = from;
  for (; k < s_.size(); ++k) {
    const char c = s_[k];
    if (c == '\\') {
      ++k;
    } else if (c == '\'' && !quoted) {
      k = std::min(s_.find('\'', k + 1), s_.size());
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
  const size_t scanned = std::min(k, s_.size()) - from;
  if (scanned > budget_.scanLeft) {
    budget_.scanLeft = 0;
    Incomplete();
    return std::string_view::npos;
  }
  budget_.scanLeft -= scanned;
  return k < s_.size() ? k : std::string_view::npos;
}

// ${...}, $[...] or a subscript [...], from i_ through the bracket that
// balances its first `open` (to the end if none does), as written: a
// subscript as part of the word's text, the others quoted.
void Reader::ReadBalanced(char open, char close, bool quoted, std::string& raw) {
  const size_t closeAt = FindClose(i_, open, close, quoted);
  const size_t end = closeAt == std::string_view::npos ? s_.size() : closeAt + 1;
  const std::string_view piece = s_.substr(i_, end - i_);
  i_ = end;
  if (piece.front() == '[') {  // a subscript, not $[
    raw.append(piece);
  } else if (quoted) {
    AppendDoubleQuotedText(raw, piece);
  } else {
    AppendSingleQuoted(raw, piece);
  }
}

// Appends the words `raw` expands to, joined by spaces, without the quote
// characters and backslashes left in them; a word that expands to nothing
// unquoted is dropped. `words` takes them with their own.
void Reader::ExpandWord(std::string_view raw, std::string& out, std::vector<std::string>* words) {
  bool first = true;
  auto append = [&](std::string_view w) {
    std::string text;
    if (words != nullptr) {
      text = RemoveQuotes(w);
      if (text.empty() && !HasQuoteCharacter(w)) return;
    } else if (w.empty()) {  // no quotes to remove: nothing unquoted
      return;
    }
    if (!first) out += ' ';
    first = false;
    // Taking out the quote characters and backslashes left after the
    // quotes' removal takes out the same as taking them all out at once.
    AppendWithoutQuoting(out, words != nullptr ? std::string_view(text) : w);
    if (words != nullptr) words->push_back(std::move(text));
  };
  if (raw.find('{') == std::string_view::npos) return append(raw);
  const size_t own = raw.size() + 1;
  size_t bytes = 0;
  const bool complete = braces_.Expand(raw, own + budget_.growthLeft, [&](std::string_view w) {
    append(w);
    bytes += w.size() + 1;
  });
  if (!complete) return Incomplete();
  budget_.growthLeft -= std::max(bytes, own) - own;
}

// Characters by what they may change in a reading: a quote character, a
// backslash, a brace, a "(" or "`" that may nest a substitution, and a $
// that a quote makes $'...' or $"...".
enum : unsigned char { kQuote = 1, kBackslash = 2, kBrace = 4, kNesting = 8, kDollar = 16 };
constexpr std::array<unsigned char, 256> kChangeKind = [] {
  std::array<unsigned char, 256> table{};
  table['\''] = table['"'] = kQuote;
  table['\\'] = kBackslash;
  table['{'] = kBrace;
  table['('] = table['`'] = kNesting;
  table['$'] = kDollar;
  return table;
}();

// The reading of a command whose only change is its quote characters (no
// backslash, brace, $' or $", and too few "(" and "`" to nest past the
// bound): the command without them, which the reader would give too. False
// when the command holds more to change. Without branches on the
// characters: quotes come thick in some commands.
bool ReadQuotesOnly(std::string_view command, std::string& out) {
  out.resize(command.size());
  char* w = out.data();
  size_t nestings = 0;
  bool afterDollar = false;
  bool more = false;
  for (char c : command) {
    const unsigned char kind = kChangeKind[static_cast<unsigned char>(c)];
    more |= (kind & (kBackslash | kBrace)) != 0 || (afterDollar && kind == kQuote);
    afterDollar = kind == kDollar;
    nestings += kind == kNesting;
    *w = c;
    w += kind != kQuote;
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return !more && nestings < kMaxExpansionNesting;
}

// --- History expansion --------------------------------------------------------

// A '!' that history expansion reads (one followed by anything but a blank,
// a line break, '=' or '('; quotes are not looked at) or a line that starts
// with '^'.
bool HoldsHistoryExpansion(std::string_view text) {
  for (size_t at = text.find('!'); at != std::string_view::npos; at = text.find('!', at + 1)) {
    if (at + 1 < text.size() &&
        std::string_view(" \t\n=(").find(text[at + 1]) == std::string_view::npos) {
      return true;
    }
  }
  return text.starts_with('^') || text.find("\n^") != std::string_view::npos;
}

// Whether the text may switch history expansion on: it names the option
// (set -o histexpand, the SHELLOPTS a new bash starts with) or holds a word
// of option letters with H in it (set -H, set -eH, bash -H).
bool MaySwitchHistoryOn(std::string_view text) {
  if (text.find("histexpand") != std::string_view::npos) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((text[i] != '-' && text[i] != '+') || (i > 0 && IsNameChar(text[i - 1]))) continue;
    for (; i + 1 < text.size() && text::IsAlpha(text[i + 1]); ++i) {
      if (text[i + 1] == 'H') return true;
    }
  }
  return false;
}

// History expansion draws on lines run before; no static reading follows it.
bool UsesHistoryExpansion(std::string_view text) {
  return HoldsHistoryExpansion(text) && MaySwitchHistoryOn(text);
}

// The reading before history expansion is looked at.
StaticExpansion Expand(std::string_view command, std::vector<std::string>* words) {
  StaticExpansion out;
  // The words' reading is always the reader's.
  if (words == nullptr && ReadQuotesOnly(command, out.text)) return out;
  out.text.clear();
  Budget budget;
  budget.growthLeft = ExpansionGrowthBound(command.size());
  // Each "((" looks ahead at most once over the command, and each "(" opens
  // at most one: fewer than kMaxExpansionNesting of them never run out.
  budget.scanLeft = (kMaxExpansionNesting + 1) * (command.size() + 1);
  out.text.reserve(command.size());
  Reader(command, budget).ReadCode(0, /*toParen=*/false, out.text, words);
  out.complete = budget.complete;
  return out;
}

}  // namespace

size_t ExpansionGrowthBound(size_t commandSize) {
  return std::min(kGrowthMost, kGrowthSlack + kGrowthPerByte * std::min(commandSize, kGrowthMost));
}

StaticExpansion ExpandStatically(std::string_view command, std::vector<std::string>* words) {
  StaticExpansion out = Expand(command, words);
  if (out.complete && UsesHistoryExpansion(out.text)) out.complete = false;
  return out;
}

bool MayExpand(std::string_view command) {
  size_t nestings = 0;
  for (char c : command) {
    const unsigned char kind = kChangeKind[static_cast<unsigned char>(c)];
    if ((kind & (kQuote | kBackslash | kBrace)) != 0) return true;
    if (kind == kNesting && ++nestings >= kMaxExpansionNesting) return true;
  }
  // Read as written, and so incomplete exactly when the written text is.
  return UsesHistoryExpansion(command);
}

}  // namespace quarn::policy
