// Shell screen: a cheap, conservative test that a shell command reads as it
// is written, so that the checks may skip reading it as bash does
// (policy/shell_expansion.h). It answers "may read otherwise" whenever the
// command holds any of:
// - a character the second reading changes or reads further: a quote
//   character (only where the quotes are still in the text), backslash,
//   brace, "(", ")", "<", ">" or "`";
// - an operator (";", "&", "|") glued to a word;
// - a path the kernel spells otherwise: "//", or "/." ending an element;
// - a word in command position holding a "/" or "[": the first word after the
//   start, an operator or a line break, and the word after one made only of
//   lower-case letters and "!" (at most 7 of them: the reserved words and
//   the builtins that run the next word) or holding "=" (an assignment);
//   where quotes were taken out, or a shell (sh, bash, ...) is named, every
//   word counts;
// - a word that renames a program (alias, enable, hash) or BASH_ALIASES or
//   BASH_CMDS;
// - a word in command position that starts with "-", "+" or a digit after a
//   precommand (IsPrecommandName): the program it runs may come later.
// Linear in the text, 64 bytes at a time; safe from any thread.
#ifndef QUARN_POLICY_SHELL_SCREEN_H_
#define QUARN_POLICY_SHELL_SCREEN_H_

#include <string_view>

namespace quarn::policy {

enum class ShellQuotes {
  kWritten,  // the command as written: a quote character reads otherwise
  kRemoved,  // its quote characters were taken out, nothing else changed
};

// False only when the command's readings (its expansion and its simple
// commands) are the text itself, and hold nothing that stops them.
bool MayReadOtherwise(std::string_view text, ShellQuotes quotes);

// The names of the shells whose -c argument is read again, compared without
// regard to case.
bool IsShellName(std::string_view name);
// The names of the builtins and programs that run a later word of their
// command as a program: the first that is neither an option nor a number
// (env -i /bin/rm, nice -n 5 /bin/rm, timeout 1.5s /bin/rm).
bool IsPrecommandName(std::string_view name);
// The names of the builtins that rename programs: alias, enable and hash.
bool IsRenamingName(std::string_view name);
// Whether the text names the variables whose entries are aliases and
// remembered program paths (BASH_ALIASES, BASH_CMDS).
bool NamesRenamingVariables(std::string_view text);

}  // namespace quarn::policy

#endif  // QUARN_POLICY_SHELL_SCREEN_H_
