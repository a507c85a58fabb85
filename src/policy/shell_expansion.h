// Shell expansion: the second reading of a shell command, for the checks
// that look for something to refuse in it (the Agent Policy floor, the spawn
// and delete classifiers, the protected paths), never for one that approves.
//
// The command is read as bash reads and expands it without running
// anything: line continuations (backslash, line feed) joined, $'...'
// decoded (every escape bash knows; \u and \U as UTF-8), $"..." read as
// "...", each word brace-expanded as bash does (policy/shell_braces.h) and
// its quotes and backslashes removed; a word that expands to nothing
// unquoted is dropped. Blanks, operators, comments, here-document bodies
// and arithmetic stay as written, and so does what no static reading can
// give (parameters, substitutions' output, globs, tildes); the commands of
// a substitution are read the same way inside it.
//
// Bounded: brace expansion may make the reading at most
// ExpansionGrowthBound(command size) bytes longer than the command, and
// substitutions and brace expressions nest at most kMaxExpansionNesting
// deep. Past either bound the reading stops there and is incomplete. So is
// a reading that may switch history expansion on (set -H, histexpand) and
// holds a '!' or a line-initial '^' it would expand: history draws on lines
// run before, which no static reading follows. A quote the command leaves
// open (bash refuses to run it) reads to the end.
// Linear in the command and the reading; safe from any thread.
#ifndef QUARN_POLICY_SHELL_EXPANSION_H_
#define QUARN_POLICY_SHELL_EXPANSION_H_

#include <cstddef>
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
  // False when the reading stopped at a bound (`text` holds it up to there)
  // or meets history expansion: the command is one the checks cannot clear.
  bool complete = true;
};

// The second reading of `command`. When `words` is given, the words bash
// hands the program of each top-level simple command are appended to it, as
// bash has them (quote characters and all).
StaticExpansion ExpandStatically(std::string_view command,
                                 std::vector<std::string>* words = nullptr);

// Whether ExpandStatically could give anything but the command itself,
// complete: false only when the command holds no quote character, backslash
// or brace, fewer than kMaxExpansionNesting "(" and "`" in all, and no
// history expansion it may switch on.
bool MayExpand(std::string_view command);

}  // namespace quarn::policy

#endif  // QUARN_POLICY_SHELL_EXPANSION_H_
