#include "policy/shell_expansion.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/file.h"
#include "base/text.h"
#include "policy/shell_braces.h"
#include "policy/shell_screen.h"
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

// What the readers of one command share: the bytes the readings may still
// grow by, the bytes the look-aheads and second readings may still scan,
// whether the reading is complete, and whether a command renames programs.
struct Budget {
  size_t growthLeft = 0;
  size_t scanLeft = 0;
  bool complete = true;
  bool renamed = false;
};

const std::string_view kReservedCommandStarts[] = {"!",  "{",     "if",    "then", "else",  "elif",
                                                   "do", "while", "until", "time", "coproc"};
// Reserved words that end a compound command: what follows them is no command.
const std::string_view kReservedEnds[] = {"}", "fi", "done", "esac"};
// Reserved words whose next words, up to the body, are no commands.
const std::string_view kReservedHeads[] = {"for", "select", "function"};
// The builtins whose arguments may assign an array's list (declare -a x=(a b)).
const std::string_view kDeclarations[] = {"declare", "typeset", "local", "export", "readonly"};
template <size_t N>
bool OneOf(std::string_view word, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), word) != std::end(set);
}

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

// A redirection's file descriptor written before it: a number, or {NAME}
// or {NAME[...]}, the variable bash puts the one it opens in.
bool IsDescriptor(std::string_view raw) {
  if (!raw.empty() && std::all_of(raw.begin(), raw.end(), [](char c) { return IsDigit(c); })) {
    return true;
  }
  if (raw.size() < 3 || raw.front() != '{' || raw.back() != '}') return false;
  std::string_view name = raw.substr(1, raw.size() - 2);
  if (const size_t open = name.find('['); open != std::string_view::npos && name.back() == ']') {
    name = name.substr(0, open);
  }
  return IsName(name);
}

bool IsBlankText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return IsBlank(c) || c == '\n'; });
}

bool IsOption(std::string_view word) { return !word.empty() && (word[0] == '-' || word[0] == '+'); }

// Whether a path holds a ".." element.
bool HoldsDotDot(std::string_view path) {
  for (size_t at = path.find(".."); at != std::string_view::npos; at = path.find("..", at + 1)) {
    if ((at == 0 || path[at - 1] == '/') && (at + 2 == path.size() || path[at + 2] == '/')) {
      return true;
    }
  }
  return false;
}

// How the commands reading spells a word: a command word given by a path
// as the program's name; a path as the kernel opens it, "//" and "/./"
// made one "/" and a "." ending it dropped (but a URL's "//"), a trailing
// "/" kept; and a path with a ".." element followed by a blank and the
// path with it resolved. Empty when it is the word as written.
std::string CommandsSpelling(std::string_view word, bool commandWord) {
  // One look decides whether anything may change: a "/" in a command word,
  // or "//" or "/." ending an element ("/./", "/..") anywhere.
  bool slash = false;
  bool odd = false;
  for (size_t i = 0; i < word.size() && !odd; ++i) {
    if (word[i] != '/') continue;
    slash = true;
    const char next = i + 1 < word.size() ? word[i + 1] : '\0';
    const char after = i + 2 < word.size() ? word[i + 2] : '/';
    odd = next == '/' || (next == '.' && (after == '/' || after == '.'));
  }
  if (!odd && !(commandWord && slash)) return {};
  std::string out(commandWord && slash ? text::LastPathElement(word) : word);
  if ((out.find("//") != std::string::npos || out.find("/.") != std::string::npos) &&
      out.find("://") == std::string::npos) {
    const bool trailingSlash = out.back() == '/';
    out = file::CleanSlashes(out);
    if (trailingSlash && out != "/") out += '/';
  }
  if (HoldsDotDot(out)) {
    const std::string resolved = file::Clean(out);
    if (resolved != file::CleanSlashes(out)) {
      out += ' ';
      out += resolved;
    }
  }
  if (out == word) out.clear();
  return out;
}

// Reads one piece of shell text: a command, the text of a substitution, of
// one in backquotes, or a second shell's text. Beside the expansion it
// writes the commands reading: the expansion with each operator set apart
// by blanks and the words spelled as CommandsSpelling says; the commands
// reading of every substitution, and of the text a second shell reads where
// that reads otherwise than written, go to `trailer`.
class Reader {
 public:
  Reader(std::string_view s, Budget& budget, std::string& trailer,
         std::vector<std::string>* commands)
      : s_(s), budget_(budget), trailer_(trailer), commands_(commands) {}

  // Reads commands up to the end of the text or, with `toParen`, up to the
  // ")" that closes a command substitution (left unread), and appends their
  // expansion to `out`. `words` takes the words of this level. Returns the
  // commands reading of this level where it differs from the expansion.
  std::optional<std::string> ReadCode(size_t depth, bool toParen, std::string& out,
                                      std::vector<std::string>* words);
  // Reads the command substitutions of text that is otherwise data (an
  // arithmetic expression, a parameter, a here-document's body); in
  // `literal` text, one a backslash escapes too.
  void ReadSubstitutionsIn(size_t depth, bool literal);

 private:
  struct HereDocument {
    std::string delimiter;
    bool stripTabs;
    bool quoted;           // its body is not expanded
    bool toShell = false;  // its body is a second shell's text
  };
  // Where a case statement stands: its subject next, the word "in", its
  // patterns (up to a ")"), or the commands of one of its branches.
  enum class Case { kSubject, kIn, kPatterns, kBody };
  // What a word is to the command it stands in.
  enum class Role {
    kCommandWord,  // names the program
    kArgument,
    kAssignment,
    kReserved,
    kRedirection,  // a redirection's target
    kHereString,   // a here-string's
    kDescriptor,   // the file descriptor a redirection names
    kConstruct,    // a case statement's subject or pattern, a loop's or function's head
  };
  // One level's two readings: the expansion goes to `e` (the caller's); the
  // commands reading is the expansion with a few edits, kept apart from the
  // first edit on.
  struct Out {
    explicit Out(std::string& text) : e(text), begin(text.size()) {}
    std::string& e;
    size_t begin;
    std::string p;
    bool edited = false;

    void Put(std::string_view s) {
      e.append(s);
      if (edited) p.append(s);
    }
    void Put(char c) {
      e += c;
      if (edited) p += c;
    }
    void PutWithoutQuoting(std::string_view s) {
      const size_t from = e.size();
      AppendWithoutQuoting(e, s);
      if (edited) p.append(e, from);
    }
    // The expansion's text from `from` on is one word; the commands reading
    // spells it `spelling` unless that is empty.
    void Word(size_t from, std::string_view spelling) {
      if (spelling.empty()) {
        if (edited) p.append(e, from);
        return;
      }
      if (!edited) p.assign(e, begin, from - begin);
      edited = true;
      p.append(spelling);
    }
    // A blank in the commands reading alone.
    void Pad() {
      if (!edited) p.assign(e, begin);
      edited = true;
      p += ' ';
    }
  };
  // The simple command being read: what it asks of a second reading.
  struct Command {
    std::string line;  // its words, for the list of simple commands
    std::string program;
    bool special = false;       // a word of it asks for one of the readings below
    bool shell = false;         // a shell is named
    bool shellCommand = false;  // and given -c: its words are commands
    bool eval = false;
    std::string evalText;
    bool source = false;
    bool hereStringNext = false;
    std::vector<std::string> texts;        // -c's words
    std::vector<std::string> hereStrings;  // fed to the program
    size_t hereDocumentsFrom = 0;

    // For the next command, its here-documents from `hereDocuments` on.
    void Clear(size_t hereDocuments) {
      line.clear();
      program.clear();
      special = shell = shellCommand = eval = source = hereStringNext = false;
      evalText.clear();
      texts.clear();
      hereStrings.clear();
      hereDocumentsFrom = hereDocuments;
    }
  };
  // What one level of code has read so far.
  struct Code {
    explicit Code(std::string& out) : out(out) {}
    Out out;
    Command command;
    bool tokenStart = true;    // a "#" here starts a comment
    bool commandStart = true;  // an assignment, or a command name, may come next
    bool precommand = false;   // a program name may come next: the word before runs it
    // A wrapper's option may take the next word as its value (env -u X,
    // timeout -s KILL): the word after the option is read as the program, and
    // a later one as well while `programMayFollow` (only ever refusing more).
    bool afterOption = false;  // the last word of the command was an option
    bool programMayFollow = false;
    bool maybeProgram = false;  // the word being read may be the program too
    bool head = false;          // the words of a for, select or function head
    bool redirectionTarget = false;
    bool delimiterNext = false;
    bool stripTabsNext = false;
    bool afterWord = false;        // the last token was a word
    bool afterDescriptor = false;  // that word was a redirection's file descriptor
    bool afterOperator = false;    // the last token was a control operator
    bool coprocNext = false;       // that word was coproc: a name and a group may follow
    bool arrayNext = false;        // that word assigns: a "(" glued to it opens an array's list
    bool inArray = false;          // in an array's list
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

  // Whether the next token after i_ opens a group or a subshell: after
  // coproc, the word before it names the coprocess (coproc x { a; }).
  bool GroupFollows() const {
    size_t k = Skip(i_);
    while (IsBlank(At(k))) k = Skip(k + 1);
    return At(k) == '(' || (At(k) == '{' && (IsBlank(At(k + 1)) || At(k + 1) == '\n'));
  }

  // Appends the characters from i_ up to the first that `special` marks.
  void TakeRun(const std::array<bool, 256>& special, std::string& raw) {
    const size_t start = i_;
    while (i_ < s_.size() && !special[static_cast<unsigned char>(s_[i_])]) ++i_;
    raw.append(s_.substr(start, i_ - start));
  }
  void ReadOperator(size_t depth, Code& code);
  void ReadHereDocuments(size_t depth, Code& code);
  void ReadCodeWord(size_t depth, Code& code, std::vector<std::string>* words);
  Role RoleOf(std::string_view raw, const Code& code) const;
  void NoteWord(Role role, std::string_view raw, Code& code) const;
  bool EmitWord(Code& code, Role role, std::string_view w, bool first,
                std::vector<std::string>* words);
  void NoteArgument(Code& code, Role role, std::string_view w, std::string_view text);
  void EndCommand(size_t depth, Code& code);
  void ReadWord(size_t depth, bool commandStart, std::string& raw, size_t from);
  void ReadDoubleQuoted(size_t depth, std::string& raw);
  void ReadDollar(size_t depth, bool quoted, std::string& raw);
  void ReadSubstitution(size_t depth, bool quoted, std::string_view open, std::string& raw);
  void ReadBackquoted(size_t depth, bool quoted, std::string& raw);
  bool ReadArithmeticCommand(size_t depth, Code& code);
  size_t ArithmeticEnd(size_t second);
  size_t FindClose(size_t from, char open, char close, bool quoted);
  void ReadBalanced(size_t depth, char open, char close, bool quoted, std::string& raw);
  bool ExpandWord(size_t depth, Code& code, Role role, std::string_view raw, bool literal,
                  std::vector<std::string>* words);
  void ReadAgain(size_t depth, std::string_view text, bool standsApart = true);
  void ReadSubstitutionsOf(size_t depth, std::string_view text, bool literal = false);
  void AppendCommands(std::string_view commands);
  bool Scan(size_t bytes);
  bool Grow(size_t bytes);
  void Incomplete() {
    budget_.complete = false;
    budget_.growthLeft = 0;
  }
  // Notes literal text of the word being read.
  void NoteLiteral(std::string_view text) {
    literalDollar_ = literalDollar_ || text.find_first_of("$`") != std::string_view::npos;
  }

  std::string_view s_;
  Budget& budget_;
  std::string& trailer_;
  std::vector<std::string>* commands_;  // the list of simple commands, when asked for
  size_t i_ = 0;
  // Here-documents whose operator a substitution read but whose body comes
  // after it: bash reads them at the next line break outside.
  std::vector<HereDocument> carried_;
  // The words being read, one after the other from the outermost: a word's
  // text from where it began to the end.
  std::string raw_;
  // The word being read hands its program a "$" or "`" of its own text (in
  // single quotes, $'...', after a backslash, or a "$" that starts nothing).
  bool literalDollar_ = false;
  BraceExpander braces_{kMaxExpansionNesting};
};

std::optional<std::string> Reader::ReadCode(size_t depth, bool toParen, std::string& out,
                                            std::vector<std::string>* words) {
  Code code(out);
  while (budget_.complete && (i_ = Skip(i_)) < s_.size()) {
    const char c = s_[i_];
    const bool patterns = !code.cases.empty() && code.cases.back() == Case::kPatterns;
    if (IsBlank(c)) {
      const size_t start = i_;
      while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
      code.out.Put(s_.substr(start, i_ - start));
      code.tokenStart = true;
      code.afterWord = code.afterOperator = false;
    } else if (c == '\n') {
      EndCommand(depth, code);
      code.out.Put(c);
      ++i_;
      code.delimiterNext = false;  // << with no word after it
      ReadHereDocuments(depth, code);
      code.tokenStart = code.commandStart = true;
      code.redirectionTarget = code.head = false;
      code.afterWord = code.afterOperator = false;
    } else if (c == '#' && code.tokenStart) {  // a comment, to the line's end
      const size_t end = std::min(s_.find('\n', i_), s_.size());
      if (code.afterOperator) code.out.Pad();
      code.out.PutWithoutQuoting(s_.substr(i_, end - i_));
      i_ = end;
      code.afterOperator = false;
    } else if (c == ')' && patterns) {  // a case branch's patterns end
      if (code.afterWord) code.out.Pad();
      code.out.Put(c);
      ++i_;
      code.cases.back() = Case::kBody;
      code.tokenStart = code.commandStart = true;
      code.afterWord = false;
      code.afterOperator = true;
    } else if (c == ')' && toParen && code.parens == 0) {
      break;
    } else if (c == '(' && code.tokenStart && Next() == '(' && ReadArithmeticCommand(depth, code)) {
      code.tokenStart = code.commandStart = false;
    } else if (IsOperator(c) && EndsWordAt(i_)) {
      ReadOperator(depth, code);
    } else {
      ReadCodeWord(depth, code, words);
    }
  }
  EndCommand(depth, code);
  // Here-documents still to be read go on to the level that reads on.
  for (HereDocument& doc : code.hereDocuments) carried_.push_back(std::move(doc));
  if (!code.out.edited) return std::nullopt;
  return std::move(code.out.p);
}

// One operator, written as read; in the commands reading with a blank on
// each side, a redirection's only before it and not after a file
// descriptor. A redirection marks the next word as its target; << and <<-
// mark it as a here-document's delimiter; ;; and the like end a case
// branch; any other operator ends the command before it and starts one.
void Reader::ReadOperator(size_t depth, Code& code) {
  const char c = s_[i_];
  auto take = [&] {
    code.out.Put(s_[i_]);
    i_ = Skip(i_ + 1);
  };
  // In an array's list only its ")" is an operator. Bash refuses any other
  // with the rest of its line and, outside posix mode, runs the next line as
  // a command of its own, whatever the line refused opened (x=(a; 'b).
  if (code.inArray && c != ')') return Incomplete();
  const bool redirection = c == '<' || c == '>' || (c == '&' && Next() == '>');
  const bool array = c == '(' && code.afterWord && code.arrayNext;
  if (code.afterWord && !(redirection && code.afterDescriptor)) code.out.Pad();
  code.afterWord = false;
  code.afterOperator = !redirection;
  code.tokenStart = true;
  if (redirection) {
    take();
    const char d = At(i_);
    if (c == '<' && d == '<') {
      take();
      if (At(i_) == '<') {
        take();  // <<<: a here-string
        code.command.hereStringNext = true;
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
  // A name followed by "(" is a function's, not a command.
  if (c == '(' && !code.commandStart) code.command.line.clear();
  EndCommand(depth, code);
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
    code.inArray = array;
  } else if (c == ')' && code.parens > 0) {
    code.inArray = false;
    --code.parens;
  }
  take();
  code.commandStart = true;
  code.redirectionTarget = code.head = false;
}

// The bodies of the here-documents whose delimiters this line read, as
// written. A line continuation does not join body lines here: ending a
// body early reads the rest as commands, never the other way round. A body
// fed to a shell is read again as its commands; the substitutions of one
// that is expanded are read.
void Reader::ReadHereDocuments(size_t depth, Code& code) {
  for (const HereDocument& doc : code.hereDocuments) {
    const size_t bodyStart = i_;
    size_t bodyEnd = i_;
    while (i_ < s_.size()) {
      const size_t lineStart = i_;
      const size_t end = std::min(s_.find('\n', i_), s_.size());
      std::string_view line = s_.substr(i_, end - i_);
      code.out.PutWithoutQuoting(s_.substr(i_, std::min(end + 1, s_.size()) - i_));
      i_ = std::min(end + 1, s_.size());
      if (doc.stripTabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
      if (line == doc.delimiter) {
        bodyEnd = lineStart;
        break;
      }
      bodyEnd = i_;
    }
    const std::string_view body = s_.substr(bodyStart, bodyEnd - bodyStart);
    if (doc.toShell) {
      ReadAgain(depth, body);
    } else if (!doc.quoted) {
      ReadSubstitutionsOf(depth, body);
    }
  }
  code.hereDocuments.clear();
}

// A word of code: a here-document's delimiter (as written), or the words it
// expands to; what it makes of the command around it.
void Reader::ReadCodeWord(size_t depth, Code& code, std::vector<std::string>* words) {
  const size_t start = i_;
  // A word of plain characters only reads as written.
  size_t end = start;
  while (end < s_.size() && !kWordNotPlain[static_cast<unsigned char>(s_[end])]) ++end;
  const bool plain = !code.delimiterNext && end > start && EndsWordAt(end);
  const size_t from = raw_.size();
  std::string_view raw;
  bool literal = false;
  if (plain) {
    raw = s_.substr(start, end - start);
    i_ = end;
  } else {
    // A substitution in the word reads words of its own.
    const bool outer = literalDollar_;
    literalDollar_ = false;
    ReadWord(depth, code.commandStart, raw_, from);
    literal = literalDollar_;
    literalDollar_ = outer;
    if (!budget_.complete) return;  // stopped inside the word
    raw = std::string_view(raw_).substr(from);
    for (HereDocument& doc : carried_) code.hereDocuments.push_back(std::move(doc));
    carried_.clear();
  }
  if (code.afterOperator) code.out.Pad();
  code.afterOperator = false;
  code.afterWord = true;
  code.tokenStart = false;
  const bool coproc = code.coprocNext;
  code.coprocNext = code.arrayNext = false;
  if (code.delimiterNext) {
    code.hereDocuments.push_back({RemoveQuotes(raw), code.stripTabsNext, HasQuoteCharacter(raw)});
    code.delimiterNext = false;
    code.out.PutWithoutQuoting(s_.substr(start, i_ - start));
  } else {
    const Role role = coproc && IsName(raw) && GroupFollows() ? Role::kReserved : RoleOf(raw, code);
    code.afterDescriptor = role == Role::kDescriptor;
    const bool optionValue =
        role == Role::kCommandWord && code.precommand && !code.commandStart && code.afterOption;
    code.maybeProgram = role == Role::kArgument && code.programMayFollow && !raw.empty() &&
                        !IsOption(raw) && !IsDigit(raw[0]) && !IsAssignment(raw);
    const bool emitted = plain ? EmitWord(code, role, raw, /*first=*/true, words)
                               : ExpandWord(depth, code, role, raw, literal, words);
    // A word that expands to nothing ($() or {,} unquoted) is no word of the
    // command: the next may still name its program.
    const bool vanished = !emitted && (role == Role::kCommandWord || role == Role::kAssignment ||
                                       role == Role::kArgument);
    if (!vanished) {
      NoteWord(role, raw, code);
      if (role == Role::kCommandWord) code.programMayFollow = optionValue;
      if (role == Role::kCommandWord || role == Role::kArgument || role == Role::kAssignment) {
        code.afterOption = IsOption(raw);
      }
    }
    code.maybeProgram = false;
    code.arrayNext = !raw.empty() && raw.back() == '=' &&
                     (role == Role::kAssignment || (role == Role::kArgument && IsAssignment(raw) &&
                                                    OneOf(code.command.program, kDeclarations)));
  }
  raw_.resize(from);
}

// What a word (`raw`, as parsed) is to the command it stands in.
Reader::Role Reader::RoleOf(std::string_view raw, const Code& code) const {
  if (code.redirectionTarget) {
    return code.command.hereStringNext ? Role::kHereString : Role::kRedirection;
  }
  const bool descriptor = (At(Skip(i_)) == '<' || At(Skip(i_)) == '>') && IsDescriptor(raw);
  if (descriptor) return Role::kDescriptor;
  if (!code.cases.empty() && code.cases.back() != Case::kBody) return Role::kConstruct;
  if (code.head) return raw == "{" || raw == "do" ? Role::kReserved : Role::kConstruct;
  if (code.commandStart) {
    // time's own options (time -p /bin/rm).
    if (code.precommand && IsOption(raw)) return Role::kReserved;
    if (raw == "case" || OneOf(raw, kReservedCommandStarts) || OneOf(raw, kReservedEnds) ||
        OneOf(raw, kReservedHeads)) {
      return Role::kReserved;
    }
    return IsAssignment(raw) ? Role::kAssignment : Role::kCommandWord;
  }
  if (code.precommand) {
    if (IsOption(raw) || (!raw.empty() && IsDigit(raw[0]))) return Role::kArgument;
    return IsAssignment(raw) ? Role::kAssignment : Role::kCommandWord;
  }
  return Role::kArgument;
}

// What a word makes of the command around it.
void Reader::NoteWord(Role role, std::string_view raw, Code& code) const {
  switch (role) {
    case Role::kRedirection:
    case Role::kHereString:
      code.redirectionTarget = false;
      code.command.hereStringNext = false;
      return;
    case Role::kDescriptor:
      return;
    case Role::kConstruct:
      if (!code.cases.empty() && code.cases.back() != Case::kBody) {
        Case& state = code.cases.back();
        if (state == Case::kSubject) {
          state = Case::kIn;
        } else if (state == Case::kIn) {
          state = Case::kPatterns;
        } else if (raw == "esac") {
          code.cases.pop_back();
        }
      }
      return;
    case Role::kReserved:
      code.head = false;
      code.precommand = raw == "time" || (code.precommand && IsOption(raw));
      code.coprocNext = raw == "coproc";
      if (raw == "case") {
        code.cases.push_back(Case::kSubject);
        code.commandStart = false;
      } else if (raw == "esac" && !code.cases.empty()) {
        code.cases.pop_back();
        code.commandStart = false;
      } else if (OneOf(raw, kReservedHeads)) {
        code.head = true;
        code.commandStart = false;
      } else {
        code.commandStart = !OneOf(raw, kReservedEnds);
      }
      return;
    case Role::kAssignment:
    case Role::kArgument:
      return;
    case Role::kCommandWord:
      code.commandStart = false;
      code.precommand = IsPrecommandName(code.command.program);
      return;
  }
}

// Emits one word a word expands to, `w` as the parser leaves it: in the
// expansion without the quote characters and backslashes left in it, in
// the commands reading as CommandsSpelling spells it. False for a word that
// expands to nothing unquoted, which is dropped. `words` takes the words with
// their own.
bool Reader::EmitWord(Code& code, Role role, std::string_view w, bool first,
                      std::vector<std::string>* words) {
  // The words brace expansion makes of a command word after the first are
  // its arguments.
  if (role == Role::kCommandWord && !first) role = Role::kArgument;
  std::string text;
  if (words != nullptr) {
    text = RemoveQuotes(w);
    if (text.empty() && !HasQuoteCharacter(w)) return false;
  } else if (w.empty()) {  // no quotes to remove: nothing unquoted
    return false;
  }
  Out& out = code.out;
  if (!first) out.Put(' ');
  const size_t from = out.e.size();
  // Taking out the quote characters and backslashes left after the
  // quotes' removal takes out the same as taking them all out at once.
  AppendWithoutQuoting(out.e, words != nullptr ? std::string_view(text) : w);
  const std::string_view word = std::string_view(out.e).substr(from);
  const bool slash = std::find(word.begin(), word.end(), '/') != word.end();
  const std::string spelling = slash ? CommandsSpelling(word, role == Role::kCommandWord) : "";
  // A word that may be the program as well (env -u X /bin/rm) is followed
  // by its spelling as the program.
  std::string both;
  if (code.maybeProgram && first) {
    code.programMayFollow = code.afterOption || IsPrecommandName(text::LastPathElement(word));
    if (const std::string program = slash ? CommandsSpelling(word, true) : ""; !program.empty()) {
      both = spelling.empty() ? std::string(word) : spelling;
      both += ' ';
      both += program;
    }
  }
  const std::string_view spelled = both.empty() ? std::string_view(spelling) : both;
  if (spelled.size() > word.size() && !Grow(spelled.size() - word.size())) return true;
  out.Word(from, spelled);
  // The path of a program named by one spelled otherwise (/srv//vault/run)
  // is a reading of its own, as the kernel opens it: the command word reads
  // as the program's name.
  if (role == Role::kCommandWord && slash) AppendCommands(CommandsSpelling(word, false));
  if (commands_ != nullptr &&
      (role == Role::kCommandWord || role == Role::kArgument || role == Role::kAssignment)) {
    if (!code.command.line.empty()) code.command.line += ' ';
    code.command.line += spelling.empty() ? word : std::string_view(spelling);
  }
  if (role == Role::kCommandWord) code.command.program = text::LastPathElement(word);
  NoteArgument(code, role, w, std::string_view(out.e).substr(from));
  if (words != nullptr) words->push_back(std::move(text));
  return true;
}

// What a word asks of the command's second reading: a shell's -c and the
// words after it, eval's words, a here-string; whether it renames programs
// (alias with a definition, hash -p, enable).
void Reader::NoteArgument(Code& code, Role role, std::string_view w, std::string_view text) {
  Command& command = code.command;
  if (role == Role::kHereString) {
    command.hereStrings.push_back(RemoveQuotes(w));
    return;
  }
  if (role == Role::kCommandWord) {
    const std::string_view program = command.program;
    command.eval = program == "eval";
    command.source = command.source || program == "source" || program == ".";
    command.shell = command.shell || IsShellName(program);
    command.special = command.eval || command.shell || IsRenamingName(program);
    return;
  }
  if (role != Role::kArgument && role != Role::kAssignment) return;
  if (!command.shell && IsShellName(text.substr(text.rfind('/') + 1))) {
    command.shell = command.special = true;
    return;
  }
  if (!command.special) return;
  const std::string_view program = command.program;
  if ((program == "alias" && text.find('=') != std::string_view::npos) ||
      (program == "hash" && IsOption(text) && text.find('p') != std::string_view::npos) ||
      program == "enable") {
    budget_.renamed = true;
  }
  if (command.eval) {
    if (!command.evalText.empty()) command.evalText += ' ';
    command.evalText += RemoveQuotes(w);
  }
  if (command.shellCommand && !IsOption(text)) {
    command.texts.push_back(RemoveQuotes(w));
  } else if (command.shell && text.size() > 1 && text[0] == '-' && text[1] != '-' &&
             text.find('c') != std::string_view::npos) {
    command.shellCommand = true;
  }
}

// A simple command ends: the text it hands a second shell is read again,
// and here-documents it feeds a shell are marked so.
void Reader::EndCommand(size_t depth, Code& code) {
  Command& command = code.command;
  if (command.eval && !command.evalText.empty()) ReadAgain(depth, command.evalText);
  for (const std::string& text : command.texts) ReadAgain(depth, text);
  if (command.shell || command.source) {
    // A here-string may be glued to its operator (<<<'rm -rf /'), where
    // the text as the command holds it begins no command.
    for (const std::string& text : command.hereStrings) {
      ReadAgain(depth, text, /*standsApart=*/false);
    }
    for (size_t k = command.hereDocumentsFrom; k < code.hereDocuments.size(); ++k) {
      code.hereDocuments[k].toShell = true;
    }
  }
  if (commands_ != nullptr && !command.line.empty()) commands_->push_back(command.line);
  command.Clear(code.hereDocuments.size());
  code.precommand = code.afterOption = code.programMayFollow = false;
}

// Text a second shell reads: read again, within the same bounds; its
// commands reading goes after the command's where it is not the text as
// the command holds it, standing apart from what goes before it there.
void Reader::ReadAgain(size_t depth, std::string_view text, bool standsApart) {
  if (!budget_.complete) return;
  if (depth + 1 >= kMaxExpansionNesting) return Incomplete();
  if (!Scan(text.size())) return;
  std::string expansion;
  Reader reader(text, budget_, trailer_, nullptr);
  const std::optional<std::string> commands =
      reader.ReadCode(depth + 1, /*toParen=*/false, expansion, nullptr);
  if (!budget_.complete) return;
  if (standsApart && !commands && expansion == WithoutQuoting(text)) return;
  AppendCommands(commands ? *commands : expansion);
}

// The command substitutions of text that is otherwise data, or of
// `literal` text a program may read as code.
void Reader::ReadSubstitutionsOf(size_t depth, std::string_view text, bool literal) {
  if (text.find("$(") == std::string_view::npos && text.find('`') == std::string_view::npos) {
    return;
  }
  if (!budget_.complete) return;
  if (depth + 1 >= kMaxExpansionNesting) return Incomplete();
  if (!Scan(text.size())) return;
  // What literal text would run is no command the text runs itself.
  Reader(text, budget_, trailer_, literal ? nullptr : commands_)
      .ReadSubstitutionsIn(depth + 1, literal);
}

void Reader::ReadSubstitutionsIn(size_t depth, bool literal) {
  std::string ignored;
  while (budget_.complete && i_ < s_.size()) {
    const char c = s_[i_];
    if (c == '\\' && !literal) {
      i_ += 2;
    } else if (c == '$' && Next() == '(' &&
               (At(Skip(NextIndex() + 1)) != '(' ||
                (literal && ArithmeticEnd(Skip(NextIndex() + 1)) == std::string_view::npos))) {
      // In literal text, "$((" that does not end as arithmetic does ends as
      // a substitution, as bash reads it.
      ReadSubstitution(depth, /*quoted=*/true, "$(", ignored);
    } else if (c == '`') {
      ReadBackquoted(depth, /*quoted=*/true, ignored);
    } else {
      ++i_;
    }
    ignored.clear();
  }
}

// Commands that stand apart from the text: after the commands reading,
// each after a blank, ";" and a line break.
void Reader::AppendCommands(std::string_view commands) {
  if (commands.empty() || !Grow(commands.size() + 3)) return;
  trailer_ += " ;\n";
  trailer_.append(commands);
}

// Pays `bytes` of scanning from the budget; false, and the reading
// incomplete, once it runs out.
bool Reader::Scan(size_t bytes) {
  if (bytes > budget_.scanLeft) {
    budget_.scanLeft = 0;
    Incomplete();
    return false;
  }
  budget_.scanLeft -= bytes;
  return true;
}

// Pays `bytes` of growth from the budget, the same way.
bool Reader::Grow(size_t bytes) {
  if (bytes > budget_.growthLeft) {
    Incomplete();
    return false;
  }
  budget_.growthLeft -= bytes;
  return true;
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
        NoteLiteral(s_.substr(i_ + 1, 1));
        raw.append(s_.substr(i_, 2));
        i_ = std::min(i_ + 2, s_.size());
        break;
      case '\'': {
        const size_t close = s_.find('\'', i_ + 1);
        NoteLiteral(s_.substr(i_ + 1, close == std::string_view::npos ? close : close - i_ - 1));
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
          ReadBalanced(depth, '[', ']', /*quoted=*/false, raw);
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
      NoteLiteral(s_.substr(i_ + 1, 1));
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
    const std::string decoded = DecodeAnsiC(s_.substr(next + 1, close - next - 1));
    NoteLiteral(decoded);
    AppendSingleQuoted(raw, decoded);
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
    ReadSubstitutionsOf(depth, piece);
    if (quoted) {
      AppendDoubleQuotedText(raw, piece);
    } else {
      AppendSingleQuoted(raw, piece);
    }
  } else if (d == '{') {
    ReadBalanced(depth, '{', '}', quoted, raw);
  } else if (d == '[') {
    ReadBalanced(depth, '[', ']', quoted, raw);
  } else {
    if (!IsNameChar(d)) literalDollar_ = true;  // a "$" that starts nothing
    raw += '$';
    ++i_;
  }
}

// $(...), <(...) or >(...): its commands read in turn, the reading quoted;
// $(...) with nothing but blanks in it stands for nothing.
void Reader::ReadSubstitution(size_t depth, bool quoted, std::string_view open, std::string& raw) {
  if (depth + 1 >= kMaxExpansionNesting) return Incomplete();
  std::string piece(open);
  i_ = NextIndex() + 1;
  const std::optional<std::string> commands = ReadCode(depth + 1, /*toParen=*/true, piece, nullptr);
  const bool closed = i_ < s_.size() && s_[i_] == ')';
  if (closed) ++i_;
  const std::string_view inner = std::string_view(piece).substr(open.size());
  if (open == "$(" && IsBlankText(inner)) return;
  AppendCommands(commands ? std::string_view(*commands) : inner);
  if (closed) piece += ')';
  if (quoted) {
    AppendDoubleQuotedText(raw, piece);
  } else {
    AppendSingleQuoted(raw, piece);
  }
}

// `...`: its text up to the first unescaped backquote, with \`, \\ and \$
// unescaped, read as commands; the reading quoted. With nothing but blanks
// in it, it stands for nothing.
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
  Reader reader(inner, budget_, trailer_, commands_);
  const std::optional<std::string> commands =
      reader.ReadCode(depth + 1, /*toParen=*/false, piece, nullptr);
  for (HereDocument& doc : reader.carried_) carried_.push_back(std::move(doc));
  const std::string_view read = std::string_view(piece).substr(1);
  if (IsBlankText(read)) return;
  AppendCommands(commands ? std::string_view(*commands) : read);
  if (closed) piece += '`';
  if (quoted) {
    AppendDoubleQuotedText(raw, piece);
  } else {
    AppendSingleQuoted(raw, piece);
  }
}

// ((...)) at i_, as written, when bash reads it as an arithmetic command;
// false (nothing read) when its parentheses do not close so.
bool Reader::ReadArithmeticCommand(size_t depth, Code& code) {
  const size_t end = ArithmeticEnd(NextIndex());
  if (end == std::string_view::npos) return false;
  const std::string_view piece = s_.substr(i_, end - i_);
  if (code.afterOperator) code.out.Pad();
  code.out.PutWithoutQuoting(piece);
  code.afterOperator = false;
  code.afterWord = true;
  i_ = end;
  ReadSubstitutionsOf(depth, piece);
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
  if (!Scan(std::min(k, s_.size()) - from)) return std::string_view::npos;
  return k < s_.size() ? k : std::string_view::npos;
}

// ${...}, $[...] or a subscript [...], from i_ through the bracket that
// balances its first `open` (to the end if none does), as written: a
// subscript as part of the word's text, the others quoted. The command
// substitutions in it are read.
void Reader::ReadBalanced(size_t depth, char open, char close, bool quoted, std::string& raw) {
  const size_t closeAt = FindClose(i_, open, close, quoted);
  const size_t end = closeAt == std::string_view::npos ? s_.size() : closeAt + 1;
  const std::string_view piece = s_.substr(i_, end - i_);
  i_ = end;
  ReadSubstitutionsOf(depth, piece);
  if (piece.front() == '[') {  // a subscript, not $[
    raw.append(piece);
  } else if (quoted) {
    AppendDoubleQuotedText(raw, piece);
  } else {
    AppendSingleQuoted(raw, piece);
  }
}

// Emits the words `raw` expands to, joined by spaces; false when it expands
// to none. Where the word hands its program a "$" or "`" of its own text
// (`literal`) and may hold a substitution, each word's substitutions are
// read as well: a program that reads its argument as code (let, declare,
// test -v and printf -v on an array's subscript, ${x@P}, PS4) runs them.
// This reading may only refuse.
bool Reader::ExpandWord(size_t depth, Code& code, Role role, std::string_view raw, bool literal,
                        std::vector<std::string>* words) {
  literal = literal && raw.find_first_of("(`") != std::string_view::npos;
  bool first = true;
  auto emit = [&](std::string_view w) {
    if (literal) ReadSubstitutionsOf(depth, RemoveQuotes(w), /*literal=*/true);
    if (EmitWord(code, role, w, first, words)) first = false;
  };
  if (raw.find('{') == std::string_view::npos) {
    emit(raw);
    return !first;
  }
  // What the words take beyond the word itself is paid as they come, so
  // that it shares the bound with what the commands reading adds to them.
  const size_t own = raw.size() + 1;
  size_t bytes = 0;
  const bool complete = braces_.Expand(raw, own + budget_.growthLeft, [&](std::string_view w) {
    const size_t before = std::max(bytes, own);
    bytes += w.size() + 1;
    if (budget_.complete && Grow(std::max(bytes, own) - before)) emit(w);
  });
  if (!complete) Incomplete();
  return !first;
}

// Characters by what they may change in a reading: a quote character, a
// backslash, a brace, a "(" or "`" that may start a substitution, a $ that
// a quote makes $'...' or $"...", and an operator that a quote beside it
// glues to a word.
enum : unsigned char {
  kQuote = 1,
  kBackslash = 2,
  kBrace = 4,
  kNesting = 8,
  kDollar = 16,
  kOperatorChar = 32,
};
constexpr std::array<unsigned char, 256> kChangeKind = [] {
  std::array<unsigned char, 256> table{};
  table['\''] = table['"'] = kQuote;
  table['\\'] = kBackslash;
  table['{'] = kBrace;
  table['('] = table['`'] = kNesting;
  table['$'] = kDollar;
  table[';'] = table['&'] = table['|'] = kOperatorChar;
  return table;
}();

// The reading of a command whose only change is its quote characters (no
// backslash, brace, "(", "`", $' or $", no quote beside an operator): the
// command without them, which the reader would give too. False when the
// command holds more to change. Without branches on the characters: quotes
// come thick in some commands.
bool ReadQuotesOnly(std::string_view command, std::string& out) {
  out.resize(command.size());
  char* w = out.data();
  unsigned char before = 0;
  unsigned char more = 0;
  // Branches only between runs of 64 characters, to stop at the first that
  // holds more to change.
  for (size_t at = 0; at < command.size() && more == 0; at += 64) {
    for (char c : command.substr(at, 64)) {
      const unsigned char kind = kChangeKind[static_cast<unsigned char>(c)];
      more |= static_cast<unsigned char>((kind & (kBackslash | kBrace | kNesting)) |
                                         (before == kDollar && kind == kQuote) |
                                         (before == kQuote && kind == kOperatorChar) |
                                         (before == kOperatorChar && kind == kQuote));
      before = kind;
      *w = c;
      w += kind != kQuote;
    }
  }
  out.resize(static_cast<size_t>(w - out.data()));
  return more == 0;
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

StaticExpansion Expand(std::string_view command, std::vector<std::string>* words,
                       std::vector<std::string>* commands) {
  StaticExpansion out;
  // The words' and the commands' lists are always the reader's.
  if (words == nullptr && commands == nullptr && ReadQuotesOnly(command, out.text) &&
      !MayReadOtherwise(out.text, ShellQuotes::kRemoved)) {
    return out;
  }
  out.text.clear();
  Budget budget;
  budget.growthLeft = ExpansionGrowthBound(command.size());
  // Every look-ahead, and every second reading, of one level scans at most
  // the command; levels nest at most kMaxExpansionNesting deep.
  budget.scanLeft = (kMaxExpansionNesting + 1) * (command.size() + 1);
  out.text.reserve(command.size());
  std::string trailer;
  std::optional<std::string> read =
      Reader(command, budget, trailer, commands).ReadCode(0, /*toParen=*/false, out.text, words);
  if (read) out.commands = std::move(*read);
  out.inner = std::move(trailer);
  out.complete = budget.complete && !budget.renamed && !NamesRenamingVariables(out.text);
  return out;
}

}  // namespace

std::vector<std::string_view> StaticExpansion::Readings() const {
  std::vector<std::string_view> readings;
  for (const std::string* reading : {&text, &commands, &inner}) {
    if (!reading->empty()) readings.push_back(*reading);
  }
  return readings;
}

size_t ExpansionGrowthBound(size_t commandSize) {
  return std::min(kGrowthMost, kGrowthSlack + kGrowthPerByte * std::min(commandSize, kGrowthMost));
}

StaticExpansion ExpandStatically(std::string_view command, std::vector<std::string>* words,
                                 std::vector<std::string>* commands) {
  StaticExpansion out = Expand(command, words, commands);
  if (out.complete && UsesHistoryExpansion(out.text)) out.complete = false;
  return out;
}

bool ReadingsMayHold(std::string_view command, const std::function<bool(std::string_view)>& holds) {
  constexpr unsigned char kMore = kBackslash | kBrace | kNesting;
  unsigned char kinds = 0;
  for (size_t at = 0; at < command.size() && (kinds & kMore) == 0; at += 64) {
    for (char c : command.substr(at, 64)) kinds |= kChangeKind[static_cast<unsigned char>(c)];
  }
  if ((kinds & kMore) != 0) return true;
  if ((kinds & kQuote) == 0) return holds(command);
  std::string text;
  return !ReadQuotesOnly(command, text) || holds(text);
}

bool MayExpand(std::string_view command) {
  // Read as written, and so incomplete exactly when the written text is.
  return MayReadOtherwise(command, ShellQuotes::kWritten) || UsesHistoryExpansion(command);
}

}  // namespace quarn::policy
