// Shell words: the words of a piece of command text as bash reads them, that
// is the arguments it hands the program it runs. Words end at unquoted spaces
// and tabs only (a carriage return, form feed, vertical tab or non-ASCII space
// is part of a word); quoted and unquoted pieces join into one word; outside
// single quotes a backslash escapes the next character (inside double quotes
// only $ ` " \ and a line break). Whatever bash would do beyond that marks the
// reading unsafe: an expansion ($, `, an unquoted glob character, brace or
// tilde; a history expansion where it is on: '!' outside single quotes, a
// line that starts with '^'), an operator, a comment, or an unterminated
// quote. Linear in the text; safe from any thread.
#ifndef QUARN_POLICY_SHELL_WORDS_H_
#define QUARN_POLICY_SHELL_WORDS_H_

#include <string>
#include <string_view>
#include <vector>

namespace quarn::policy {

struct ShellWord {
  enum class Quoting {
    kNone,   // no quote characters (backslash escapes may stand in it)
    kWhole,  // one quoted string and nothing else: "a b", '', 'x"y'
    kPart,   // quotes glued to other text or to other quotes: set"sid", 'a'\b, "a"'b'
  };
  std::string_view raw;  // the word as written, a view into the text read
  std::string text;      // the argument bash hands the program
  Quoting quoting = Quoting::kNone;
};

struct ShellWords {
  std::vector<ShellWord> words;
  // Bash would read more than these words say: expand or split one of them
  // further, take an operator or a comment, or fail on the text. The words
  // are then only the reading above, not what bash hands a program.
  bool unsafe = false;
};

ShellWords ReadShellWords(std::string_view text);

// The characters that end a word: space and tab.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// The characters a backslash escapes inside double quotes.
constexpr bool EscapableInDoubleQuotes(char c) {
  return c == '$' || c == '`' || c == '"' || c == '\\' || c == '\n';
}
// The first index at or after `i` that is not a blank (s.size() at most).
size_t SkipBlanks(std::string_view s, size_t i);

// The text with every quote character and backslash taken out, nothing else
// changed. Not what bash hands a program, but a reading in which no word is
// hidden by quoting spliced into it (e''nv, \rm, "sudo"): for checks that
// look for a word to refuse, never for one that approves.
std::string WithoutQuoting(std::string_view text);
// Appends WithoutQuoting(text) to `out`.
void AppendWithoutQuoting(std::string& out, std::string_view text);

}  // namespace quarn::policy

#endif  // QUARN_POLICY_SHELL_WORDS_H_
