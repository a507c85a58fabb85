// Delete targets: reads every rm invocation of a shell command text and
// judges its operands, so that a delete is taken for bounded only when all
// it removes is, and notes whether the command runs anything else.
// Conservative: whatever cannot be read plainly (quoting inside a word,
// expansions, "..", redirections other than to /dev/null, an rm word inside
// a string, an rm without operands) counts as unbounded, and every command
// other than a plain rm counts as something else. Linear in the command;
// safe from any thread. Reads TMPDIR from the environment.
#ifndef QUARN_POLICY_DELETE_TARGETS_H_
#define QUARN_POLICY_DELETE_TARGETS_H_

#include <string_view>
#include <vector>

namespace quarn::policy {

// How far the rm invocations of a command reach, and what else it runs.
// Statements end at ;, &&, ||, |, &, parentheses, backquotes and line
// breaks. Only a statement whose command word is rm itself (rm or rm.exe,
// bare or in /bin or /usr/bin, spelt with quotes or backslashes or not) and
// whose other words are all plain options, operands and redirections to
// /dev/null is an rm; any other statement (an assignment before rm, sudo,
// xargs, ./rm, an expansion in command position) is something else.
enum class RmReach {
  kUnbounded,     // an rm operand does not qualify, or an rm cannot be read
  kAlone,         // every rm operand qualifies, and nothing but those rm runs
  kBesideOthers,  // every rm operand qualifies, but something else runs too
};

// Scratch: every operand of every rm lies in a temporary folder (/tmp/,
// /var/tmp/, /run/user/<uid>/, or $TMPDIR/ when this process's TMPDIR, which
// the command inherits, is an absolute path other than the root, and
// nothing in the command may assign TMPDIR or IFS) as the kernel opens it
// (file::CleanSlashes: /tmp/ and /tmp// are the folder, not in it), or is a
// variable proven by LeadingMktempVariables. The command's leading mktemp
// assignments count as part of the delete, not as something else.
RmReach ScratchRmReach(std::string_view command);
// Generated: every operand of every rm lies in a generated-artifact folder
// (dist/, node_modules/, ...: kGeneratedTargetPrefixes).
RmReach GeneratedRmReach(std::string_view command);

// The variables the command assigns from mktemp before anything else runs:
// a run of statements NAME=$(mktemp ARGS) (also "$(...)" or backquotes) at
// its very start, each ended by ';' or a line break, the last also by && or
// ||, where ARGS are plain words that keep mktemp printing one path: -d, -q,
// -u, -t and their long names, -p DIR, --tmpdir[=DIR], --suffix=SUFF and at
// most one template. A name counts only when nothing after the run names it
// but to read it ($NAME, ${NAME}), and none counts when the command names
// IFS.
std::vector<std::string_view> LeadingMktempVariables(std::string_view command);

// Target prefixes, ASCII letter case aside, as the delete taxonomy's
// temp-path and generated-path patterns name them.
inline constexpr std::string_view kTempTargetPrefixes[] = {"/tmp/", "/var/tmp/"};
inline constexpr std::string_view kRunUserPrefix = "/run/user/";  // then the uid and '/'
inline constexpr std::string_view kTmpdirPrefix = "$TMPDIR/";     // exact case
inline constexpr std::string_view kGeneratedTargetPrefixes[] = {
    ".next/",  "dist/",          "build/",       "coverage/", "node_modules/",
    "target/", ".pytest_cache/", ".ruff_cache/", ".cache/"};

}  // namespace quarn::policy

#endif  // QUARN_POLICY_DELETE_TARGETS_H_
