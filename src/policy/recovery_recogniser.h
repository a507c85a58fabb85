// Sanctioned recovery command recogniser: is a shell tool call exactly one
// invocation of the companion `quarn` tool with a recovery subcommand, or a
// run of one of the sanctioned recovery scripts? Anything that could carry a
// second command, a redirection or an expansion answers no. Pure functions
// over fixed data; safe from any thread.
#ifndef QUARN_POLICY_RECOVERY_RECOGNISER_H_
#define QUARN_POLICY_RECOVERY_RECOGNISER_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"

namespace quarn::policy {

// The whole question, for a tool name and its raw JSON tool input.
bool IsSanctionedQuarnRecoveryCommand(std::string_view toolName, std::string_view toolInput);

// The same question for a command text already taken with ExtractMatchString.
bool IsSanctionedQuarnRecoveryMatchString(std::string_view toolName, std::string_view command);

// The building blocks, shared with the recovery-safe allowlist.

// Splits a command at "&&", "||", ";", "|" and line breaks (quotes give no
// protection) and tokenizes each piece; pieces without tokens are dropped.
std::vector<std::vector<std::string>> recoveryShellSegments(std::string_view command);
// Unquoted runs, "double-quoted" and 'single-quoted' strings, with every
// leading and trailing quote character removed; empty results dropped.
std::vector<std::string> tokenizeRecoveryShellSegment(std::string_view segment);
// cd / set / export segments, and segments made only of VAR=value tokens.
bool isRecoveryPolicyPrologue(const std::vector<std::string>& tokens);
// Any token holding one of | ; & < > ` $.
bool hasUnsafeRecoveryShellToken(const std::vector<std::string>& tokens);
// Backslashes to slashes, last path element, lower case, one ".exe" removed.
std::string normalizeRecoveryExecutable(std::string_view token);
// As normalizeRecoveryExecutable, keeping ".exe".
std::string recoveryTokenBasename(std::string_view token);
// The normalized executable after an optional "env", "export" and assignments.
std::string recoveryExecutableFromTokens(const std::vector<std::string>& tokens);
bool isSanctionedRecoveryTokens(const std::vector<std::string>& tokens);
bool containsRecoveryArg(const std::vector<std::string>& args, std::string_view target);

// An environment assignment token: (?i)^[A-Z_][A-Z0-9_]*=
const Regex& recoveryAssignmentRE();

// The fixed catalogue.
namespace recovery_catalog {
inline constexpr const char* kSanctionedQuarnRecoveryScriptNames[] = {
    "install-pomrak.ps1", "revert-pomrak.ps1", "install.mjs"};
inline constexpr char kQuarnExecutable[] = "quarn";
inline constexpr const char* kQuarnRecoverySubcommands[] = {"doctor", "status", "verify", "disable",
                                                            "uninstall"};
inline constexpr const char* kPowerShellInterpreters[] = {"powershell", "pwsh"};
inline constexpr char kNodeInterpreter[] = "node";
inline constexpr char kPowerShellFileFlag[] = "-file";
inline constexpr char kUnsafeShellChars[] = "|;&<>`$";
inline constexpr const char* kPrologueCommands[] = {"cd", "set", "export"};
// Segment separator and token patterns. Both are applied by hand-written
// linear scanners with exactly these semantics (tests compare the two), so
// that a hostile command cannot make the scan quadratic.
inline constexpr char kSegmentSeparatorRE[] = R"(\s*(?:&&|\|\||[;|]|\r?\n)\s*)";
inline constexpr char kTokenRE[] = R"([^\s"']+|"[^"]*"|'[^']*')";
inline constexpr char kRecoveryAssignmentRE[] = R"((?i)^[A-Z_][A-Z0-9_]*=)";
}  // namespace recovery_catalog

}  // namespace quarn::policy

#endif  // QUARN_POLICY_RECOVERY_RECOGNISER_H_
