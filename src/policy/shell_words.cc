#include "policy/shell_words.h"

#include <algorithm>
#include <array>

namespace quarn::policy {
namespace {

// Unquoted characters by what they do to a word: end a run of plain text
// (blanks, quotes, the backslash), or make bash's words other than the
// text's (operators and a line break, the expansions, history expansion's
// '!', glob characters, an opening brace and the tilde).
enum : unsigned char { kEndsRun = 1, kUnsafe = 2 };
constexpr std::array<unsigned char, 256> kUnquoted = [] {
  std::array<unsigned char, 256> table{};
  for (char c : std::string_view(" \t'\"\\")) table[static_cast<unsigned char>(c)] = kEndsRun;
  for (char c : std::string_view("|&;<>()\n$`!*?[{~"))
    table[static_cast<unsigned char>(c)] = kUnsafe;
  return table;
}();

unsigned char UnquotedKind(char c) { return kUnquoted[static_cast<unsigned char>(c)]; }

// Whether a line of the text starts with '^', which history expansion reads
// as a substitution in the line before ("^old^new"), inside quotes too.
bool StartsALineWithCaret(std::string_view text) {
  return text.starts_with('^') || text.find("\n^") != std::string_view::npos;
}

}  // namespace

ShellWords ReadShellWords(std::string_view text) {
  ShellWords out;
  bool& unsafe = out.unsafe;
  // No argument can hold a NUL.
  unsafe = text.find('\0') != std::string_view::npos || StartsALineWithCaret(text);
  const size_t n = text.size();
  size_t i = 0;
  for (;;) {
    i = SkipBlanks(text, i);
    if (i >= n) break;
    const size_t start = i;
    if (text[i] == '#') unsafe = true;  // a comment
    ShellWord word;
    std::string& w = word.text;
    int quotedStrings = 0;
    bool other = false;  // unquoted text or an escape beside the quoted strings
    while (i < n && !IsBlank(text[i])) {
      const char c = text[i];
      if (c == '\'') {
        ++quotedStrings;
        size_t close = text.find('\'', i + 1);
        if (close == std::string_view::npos) {
          unsafe = true;  // unterminated
          close = n;
        }
        w.append(text.substr(i + 1, close - i - 1));
        i = std::min(close + 1, n);
      } else if (c == '"') {
        ++quotedStrings;
        for (++i; i < n && text[i] != '"';) {
          const size_t run = text.find_first_of("\"\\$`!", i);
          const size_t end = run == std::string_view::npos ? n : run;
          w.append(text.substr(i, end - i));
          i = end;
          if (i >= n || text[i] == '"') break;
          char d = text[i++];
          if (d == '\\' && i < n && EscapableInDoubleQuotes(text[i])) {
            d = text[i++];
            if (d == '\n') unsafe = true;  // a line continuation
          } else if (d != '\\') {
            unsafe = true;  // an expansion
          }
          w.push_back(d);
        }
        if (i >= n) unsafe = true;  // unterminated
        i = std::min(i + 1, n);
      } else if (c == '\\') {
        other = true;
        if (i + 1 >= n || text[i + 1] == '\n') unsafe = true;  // trailing, or a line continuation
        if (i + 1 < n) ++i;
        w.push_back(text[i++]);
      } else {
        other = true;
        const size_t runStart = i;
        for (; i < n && UnquotedKind(text[i]) != kEndsRun; ++i) {
          if (UnquotedKind(text[i]) == kUnsafe) unsafe = true;
        }
        w.append(text.substr(runStart, i - runStart));
      }
    }
    word.raw = text.substr(start, i - start);
    word.quoting = quotedStrings == 0             ? ShellWord::Quoting::kNone
                   : quotedStrings == 1 && !other ? ShellWord::Quoting::kWhole
                                                  : ShellWord::Quoting::kPart;
    out.words.push_back(std::move(word));
  }
  return out;
}

std::string WithoutQuoting(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendWithoutQuoting(out, text);
  return out;
}

void AppendWithoutQuoting(std::string& out, std::string_view text) {
  // Each character written, the write position moved past those kept.
  const size_t at = out.size();
  out.resize(at + text.size());
  char* w = out.data() + at;
  for (char c : text) {
    *w = c;
    w += !(c == '"' || c == '\'' || c == '\\');
  }
  out.resize(static_cast<size_t>(w - out.data()));
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

}  // namespace quarn::policy
