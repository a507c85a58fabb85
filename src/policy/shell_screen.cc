#include "policy/shell_screen.h"

#include <algorithm>
#include <cstdint>

#include "base/byte_masks.h"
#include "base/text.h"
#include "policy/shell_words.h"

namespace quarn::policy {
namespace {

// Every name ends in "sh": the screen finds them by that ending.
constexpr std::string_view kShellNames[] = {
    "sh",   "bash", "dash", "zsh",  "ksh",   "ash", "mksh", "pdksh",
    "oksh", "lksh", "yash", "posh", "rbash", "csh", "tcsh", "fish",
};
// The screen finds each by its first letter, its last and its length.
constexpr std::string_view kRenames[] = {"alias", "enable", "hash"};
constexpr std::string_view kPrecommands[] = {
    "env",    "exec",   "command", "builtin", "nohup", "nice", "ionice", "timeout",
    "stdbuf", "setsid", "taskset", "chrt",    "xargs", "sudo", "doas",   "time"};

enum Set {
  kBlank,
  kNewline,
  kOperator,
  kSlash,
  kDot,
  kEquals,
  kSpecial,
  kQuote,
  kLower,
  kBang,
  kA,
  kS,
  kH,
  kE,
  kBracket,
  kOptionStart,
  kSets
};

const text::ByteMasks& Masks() {
  static const text::ByteMasks* masks = new text::ByteMasks({
      {" \t"},
      {"\n"},
      {";&|"},
      {"/"},
      {"."},
      {"="},
      {"()<>`\\{}"},
      {"'\""},
      {"", 'a', 'z'},
      {"!"},
      {"aA"},
      {"sS"},
      {"hH"},
      {"eE"},
      {"["},
      {"-+", '0', '9'},
  });
  return *masks;
}

bool IsTokenChar(char c) {
  return c != ' ' && c != '\t' && c != '\n' && c != ';' && c != '&' && c != '|';
}

// The word that ends just before `end`.
std::string_view TokenBefore(std::string_view s, size_t end) {
  size_t start = end;
  while (start > 0 && IsTokenChar(s[start - 1])) --start;
  return s.substr(start, end - start);
}

// a + b + carry, with the carry out.
uint64_t Add(uint64_t a, uint64_t b, bool& carry) {
  uint64_t sum;
  const bool first = __builtin_add_overflow(a, b, &sum);
  const bool second = __builtin_add_overflow(sum, static_cast<uint64_t>(carry), &sum);
  carry = first || second;
  return sum;
}

// What one block leaves to the next: the masks its shifts reach back to,
// and the carries of its additions.
struct Scan {
  uint64_t token = 0, separator = ~uint64_t{0}, op = 0, slash = 0, dot = 0, s = 0, h = 0, e = 0;
  uint64_t tokenStartA = 0, tokenStartE = 0, tokenStartH = 0;
  bool nonKeyword = false, equals = false, commandRun = true;
  bool shell = false, slashes = false;
};

// `cur` shifted up by k bits, the previous block's top bits coming in.
uint64_t Prev(uint64_t cur, uint64_t before, int k) { return (cur << k) | (before >> (64 - k)); }

}  // namespace

bool IsShellName(std::string_view name) {
  if (name.size() < 2 || text::FoldASCII(name[name.size() - 2]) != 's' ||
      text::FoldASCII(name.back()) != 'h') {
    return false;
  }
  return std::any_of(std::begin(kShellNames), std::end(kShellNames),
                     [name](std::string_view shell) { return text::EqualFold(name, shell); });
}

bool IsPrecommandName(std::string_view name) {
  return std::find(std::begin(kPrecommands), std::end(kPrecommands), name) !=
         std::end(kPrecommands);
}

bool IsRenamingName(std::string_view name) {
  return std::find(std::begin(kRenames), std::end(kRenames), name) != std::end(kRenames);
}

bool NamesRenamingVariables(std::string_view text) {
  return text.find("BASH_ALIASES") != std::string_view::npos ||
         text.find("BASH_CMDS") != std::string_view::npos;
}

bool MayReadOtherwise(std::string_view text, ShellQuotes quotes) {
  if (NamesRenamingVariables(text)) return true;
  const text::ByteMasks& masks = Masks();
  const bool written = quotes == ShellQuotes::kWritten;
  Scan scan;
  for (size_t at = 0;; at += text::ByteMasks::kBlock) {
    uint64_t m[kSets] = {};
    const size_t size = at < text.size() ? masks.Block(text, at, m) : 0;
    const uint64_t valid = size == 64 ? ~uint64_t{0} : (uint64_t{1} << size) - 1;
    // The text ends as if a blank followed it.
    const uint64_t end = size == 64 ? 0 : uint64_t{1} << size;
    const uint64_t separator = m[kBlank] | m[kNewline] | end;
    const uint64_t op = m[kOperator];
    const uint64_t token = valid & ~(separator | op);
    const uint64_t prevToken = Prev(token, scan.token, 1);
    const uint64_t prevOp = Prev(op, scan.op, 1);
    const uint64_t prevSlash = Prev(m[kSlash], scan.slash, 1);

    uint64_t bad = m[kSpecial] | (written ? m[kQuote] : m[kSlash]);
    // An operator glued to a word.
    bad |= op & ~(prevOp | Prev(separator, scan.separator, 1));
    bad |= prevOp & valid & ~(op | separator);
    // "//", and "/." ending an element.
    bad |= m[kSlash] & prevSlash;
    bad |= Prev(m[kSlash], scan.slash, 2) & Prev(m[kDot], scan.dot, 1) &
           (m[kSlash] | m[kDot] | separator | op | m[kQuote]);

    // Words that may be alias, enable or hash, and (until one is found, and
    // only where it counts) a shell's name: the bits just after them. Each
    // is looked at in full.
    const uint64_t tokenStart = token & ~prevToken;
    const uint64_t after = (separator | op) & prevToken;
    const uint64_t endsSh = Prev(m[kH], scan.h, 1) & Prev(m[kS], scan.s, 2);
    uint64_t renames =
        after & ((Prev(m[kS], scan.s, 1) & Prev(tokenStart & m[kA], scan.tokenStartA, 5)) |
                 (Prev(m[kE], scan.e, 1) & Prev(tokenStart & m[kE], scan.tokenStartE, 6)) |
                 (endsSh & Prev(tokenStart & m[kH], scan.tokenStartH, 4)));
    for (; renames != 0; renames &= renames - 1) {
      if (IsRenamingName(TokenBefore(text, at + __builtin_ctzll(renames)))) return true;
    }
    uint64_t shells = written && !scan.shell ? after & endsSh : 0;
    for (; shells != 0 && !scan.shell; shells &= shells - 1) {
      const std::string_view word = TokenBefore(text, at + __builtin_ctzll(shells));
      scan.shell = IsShellName(word.substr(word.rfind('/') + 1));
    }

    if (written) {
      // The words in command position: from each operator or line break
      // (and the start) through every word of lower-case letters and "!"
      // (7 at most) or holding "=", and the first other word.
      uint64_t longWord = token;
      for (int k = 1; k <= 7; ++k) longWord &= Prev(token, scan.token, k);
      const uint64_t nonKeyword = (token & ~(m[kLower] | m[kBang] | m[kEquals])) | longWord;
      const uint64_t nonKeywordAfter = Add(token, nonKeyword, scan.nonKeyword) & ~token;
      const uint64_t equalsAfter = Add(token, token & m[kEquals], scan.equals) & ~token;
      const uint64_t boundary = op | m[kNewline];
      const uint64_t runs = ~(nonKeywordAfter & ~equalsAfter) | boundary;
      const uint64_t command = (Add(runs, boundary, scan.commandRun) ^ runs) & token;
      // A "[" there may open a subscript that reads on past blanks.
      bad |= command & (m[kSlash] | m[kBracket]);
      // An option or a number there after a precommand: the program it runs
      // may come later (nice -n 5 /bin/rm).
      for (uint64_t o = command & tokenStart & m[kOptionStart]; o != 0; o &= o - 1) {
        size_t k = at + __builtin_ctzll(o);
        while (k > 0 && IsBlank(text[k - 1])) --k;
        if (IsPrecommandName(TokenBefore(text, k))) return true;
      }
    }
    if (bad != 0) return true;
    scan.slashes |= m[kSlash] != 0;

    scan.token = token;
    scan.separator = separator;
    scan.op = op;
    scan.slash = m[kSlash];
    scan.dot = m[kDot];
    scan.s = m[kS];
    scan.h = m[kH];
    scan.e = m[kE];
    scan.tokenStartA = tokenStart & m[kA];
    scan.tokenStartE = tokenStart & m[kE];
    scan.tokenStartH = tokenStart & m[kH];
    if (size < text::ByteMasks::kBlock) break;
  }
  // A shell's -c argument is a command of its own, whatever word it is.
  return scan.shell && scan.slashes;
}

}  // namespace quarn::policy
