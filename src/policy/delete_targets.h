// Delete targets: reads every rm invocation of a shell command text and
// judges its operands, so that a delete is taken for bounded only when all
// it removes is. Conservative: whatever cannot be read plainly (quoting
// inside a word, expansions, "..", redirections other than to /dev/null, an
// rm word inside a string, an rm without operands) counts as unbounded.
// Pure; linear in the command; safe from any thread.
#ifndef QUARN_POLICY_DELETE_TARGETS_H_
#define QUARN_POLICY_DELETE_TARGETS_H_

#include <string_view>
#include <vector>

namespace quarn::policy {

// Every operand of every rm lies in a temporary folder (/tmp/, /var/tmp/,
// /run/user/<uid>/, or $TMPDIR/ when nothing in the command may assign
// TMPDIR or IFS) or is a variable proven by LeadingMktempVariables.
bool RmTargetsAreScratch(std::string_view command);
// Every operand of every rm lies in a generated-artifact folder (dist/,
// node_modules/, ...: kGeneratedTargetPrefixes).
bool RmTargetsAreGenerated(std::string_view command);

// The variables the command assigns from mktemp before anything else runs:
// a run of statements NAME=$(mktemp ARGS) (also "$(...)" or backquotes;
// ARGS plain words) at its very start, each ended by ';' or a line break,
// the last also by && or ||. A name counts only when nothing after the run
// names it but to read it ($NAME, ${NAME}), and none counts when the
// command names IFS.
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
