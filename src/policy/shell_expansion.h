// Shell expansion: the second reading of a shell command, for the checks
// that look for something to refuse in it (the Agent Policy floor, the spawn
// and delete classifiers, the protected paths), never for one that approves.
//
// The command is read as bash reads and expands it without running
// anything: line continuations (backslash, line feed) joined, $'...'
// decoded (every escape bash knows; \u and \U as UTF-8), $"..." read as
// "...", each word brace-expanded as bash does (policy/shell_braces.h) and
// its quotes and backslashes removed; a word that expands to nothing
// unquoted is dropped, and so is a command substitution with nothing but
// blanks in it. Blanks, operators, comments, here-document bodies and
// arithmetic stay as written, and so does what no static reading can give
// (parameters, substitutions' output, globs, tildes); the commands of a
// substitution are read the same way inside it.
//
// Beside it comes the commands reading: the simple commands bash would run,
// each as it reads. For the command itself it is the expansion with every
// operator set apart from the words by blanks (rm -rf /;x reads
// rm -rf / ; x), the word that names the program by a path given as the
// program's name (/bin/rm reads rm; where a wrapper's option may have taken
// the word before as its value, followed by that name: env -u X /bin/rm
// reads env -u X /bin/rm rm), and every path spelled as the kernel
// opens it ("//" and "/./" made one "/", a "." ending it dropped; a path
// with a ".." element is followed by the path with it resolved). The
// commands that stand apart from it are read the same way: those of every
// command substitution (also one in arithmetic, in ${...} or in an expanded
// here-document) and of the text a second shell reads, where that reads
// otherwise than written: the words after a shell's -c (sh, bash, dash, zsh
// and the like, anywhere in the command), eval's words, and a here-string or
// here-document fed to a shell or to source or ".". So are those of every
// substitution a word hands its program as its own text (a "$" or "`" in
// single quotes, $'...', after a backslash, or a "$" that starts nothing:
// let 'a[$(b)]=1'), which a program that reads the word as code runs (an
// array's subscript to let, declare, test -v, printf -v or read; ${x@P},
// PS4); they are no simple commands of the text. Nor is the path of a
// program named by a path spelled otherwise (/srv//vault/run reads run, and
// /srv/vault/run apart). A simple command ends at
// ; & && || | |& ( ) and a line break.
//
// Bounded: both readings may grow the command by at most
// ExpansionGrowthBound(command size) bytes between them (the blanks set
// around operators aside, at most two per operator), and substitutions,
// brace expressions and second readings nest at most kMaxExpansionNesting
// deep. Past either bound the reading stops there and is incomplete. So is
// a reading that may switch history expansion on (set -H, histexpand) and
// holds a '!' or a line-initial '^' it would expand: history draws on lines
// run before, which no static reading follows; and one with a command that
// renames programs (alias with a definition, hash -p, enable with a name,
// BASH_ALIASES or BASH_CMDS named): which program a name runs then has no
// static reading; and one with an operator in an array's list (x=(a; b)),
// which bash refuses with the rest of its line before it runs the next. A
// quote the command leaves open (bash refuses to run it) reads to the end.
// Linear in the command and the readings; safe from any thread.
#ifndef QUARN_POLICY_SHELL_EXPANSION_H_
#define QUARN_POLICY_SHELL_EXPANSION_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::policy {

inline constexpr size_t kMaxExpansionNesting = 64;

// 64 KiB plus 16 bytes per byte of the command, and 1 MiB at most.
size_t ExpansionGrowthBound(size_t commandSize);

struct StaticExpansion {
  // The reading, with every quote character and backslash left in it (a
  // literal one, or one bash hands on to another shell as in
  // sh -c 'r\m -rf /') taken out as well.
  std::string text;
  // The commands reading of the command itself; empty when it is `text`.
  std::string commands;
  // The commands reading of the commands that stand apart from it, each
  // after " ;" and a line break; empty when there are none.
  std::string inner;
  // False when the reading stopped at a bound (`text` and `commands` hold it
  // up to there), meets history expansion or a renamed program: the command
  // is one the checks cannot clear.
  bool complete = true;

  // The readings a check looks in (`text`, `commands`, `inner`), the empty
  // ones left out.
  std::vector<std::string_view> Readings() const;
};

// The readings of `command`. When `words` is given, the words bash hands
// the program of each top-level simple command are appended to it, as bash
// has them (quote characters and all); when `commands` is given, each simple
// command the commands reading finds outside a second shell's text and a
// literal substitution, as its words joined by spaces (assignments included,
// redirections left out).
StaticExpansion ExpandStatically(std::string_view command,
                                 std::vector<std::string>* words = nullptr,
                                 std::vector<std::string>* commands = nullptr);

// Whether ExpandStatically could give anything but the command itself (as
// its text, no other commands reading), complete: false only when the
// shell screen (policy/shell_screen.h) finds the command reads as written
// and it holds no history expansion it may switch on.
bool MayExpand(std::string_view command);

// Whether a reading of `command` (its text, its commands reading, or what
// stands apart from it) may hold a text `holds` looks for, where that text
// holds no blank, line feed, ";", "&", "|" or "/": the readings of a command
// whose only change is its quotes are made of pieces of the command without
// them, set apart or joined at those characters. False only when `holds`
// is false for the command without its quotes; true, without asking, for a
// command that holds more to change.
bool ReadingsMayHold(std::string_view command, const std::function<bool(std::string_view)>& holds);

}  // namespace quarn::policy

#endif  // QUARN_POLICY_SHELL_EXPANSION_H_
