// Sanctioned recovery command recogniser: is a shell tool call exactly one
// invocation of the companion `quarn` tool with a recovery subcommand, or a
// run of one of the sanctioned recovery scripts? Anything that could carry a
// second command, a redirection or an expansion answers no. Pure functions
// over fixed data; safe from any thread.
#ifndef QUARN_POLICY_RECOVERY_RECOGNISER_H_
#define QUARN_POLICY_RECOVERY_RECOGNISER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"
#include "policy/shell_words.h"

namespace quarn::policy {

// The whole question, for a tool name and its raw JSON tool input.
bool IsSanctionedQuarnRecoveryCommand(std::string_view toolName, std::string_view toolInput);

// The same question for a command text already taken with ExtractMatchString.
bool IsSanctionedQuarnRecoveryMatchString(std::string_view toolName, std::string_view command);

// The building blocks, shared with the recovery-safe allowlist. A segment's
// words are read as bash reads them (see shell_words.h) and view the command.

// Splits a command at "&&", "||", ";", "|" and line feeds (quotes give no
// protection: a piece cut inside quotes reads as unterminated, so unsafe)
// and reads each piece's words; pieces without words that read safely are
// dropped.
std::vector<ShellWords> RecoveryShellSegments(std::string_view command);
// The one segment of a command that is left once the cd / set / export and
// assignment prologues are set aside; none when any segment is unsafe
// (HasUnsafeRecoveryShellToken) or more than one is left.
std::optional<ShellWords> SoleRecoverySegment(std::string_view command);
// A cd segment (that whole first word), an export segment with at least one
// argument and no option, a set segment with at least one argument, each one
// of the options that change nothing about how later words are read or run
// (kHarmlessSetFlags in short groups such as -eu or +x, -o / +o with one of
// kHarmlessSetOptionNames), or one made only of VAR=value assignments. A
// bare set, a bare export and export -p list the shell's variables, the API
// key among them: those segments are ordinary commands.
bool IsRecoveryPolicyPrologue(const std::vector<ShellWord>& words);
// A segment bash would read otherwise (see ShellWords::unsafe), a quote glued
// to other text in a word, any word holding one of | ; & < > ` $, or one
// assigning a loader variable.
bool HasUnsafeRecoveryShellToken(const ShellWords& segment);
// A token that assigns (NAME=..., NAME+=... or NAME[...]=...) a variable that
// decides which program runs, what code it loads, or where the recovery
// tools send the API key and whom they trust with it (see kLoaderVariables).
bool AssignsLoaderVariable(std::string_view token);
// The spelling of an executable or script word for the two functions below:
// as written when unquoted, so that a backslash reads as a Windows path
// separator; the text when wholly quoted.
std::string_view RecoveryPathSpelling(const ShellWord& word);
// Backslashes to slashes, last path element, lower case, one ".exe" removed.
std::string NormalizeRecoveryExecutable(std::string_view token);
// As NormalizeRecoveryExecutable, keeping ".exe".
std::string RecoveryTokenBasename(std::string_view token);
// Index of the executable: after an optional "env", one "export" and every
// assignment; words.size() when none is left.
size_t RecoveryExecutableIndex(const std::vector<ShellWord>& words);
// The normalized executable after an optional "env", "export" and assignments.
std::string RecoveryExecutableFromTokens(const std::vector<ShellWord>& words);
// True when the command segment runs a sanctioned script or recovery
// subcommand. The interpreters must run the script itself: node takes it as
// its first argument (no node option before it: every option that loads or
// evaluates code is thereby refused, and none can take the script for its
// value); PowerShell takes it as the value of -file, after nothing but the
// switches that load no code (-NoProfile, -NoLogo, -NonInteractive and
// -ExecutionPolicy with a policy name). An argument is an option when the
// text bash hands the program starts with '-'.
bool IsSanctionedRecoveryTokens(const ShellWords& segment);

// An environment assignment token: (?i)^[A-Z_][A-Z0-9_]*=
const Regex& RecoveryAssignmentRE();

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
// PowerShell parameters allowed before -file: the full name and every prefix
// of it PowerShell takes for it (at least `shortest` letters), after one '-',
// in any case; plus the alias "ep". Anything else (-Command, -EncodedCommand,
// -CommandWithArgs and their prefixes, -ConfigurationFile, -SettingsFile,
// a positional script...) makes the command not recognised.
struct PowerShellParameter {
  const char* name;
  size_t shortest;
  bool takesPolicy;  // followed by one of kPowerShellExecutionPolicies
};
inline constexpr PowerShellParameter kPowerShellSafeParameters[] = {
    {"noprofile", 3, false},      {"nologo", 3, false}, {"noninteractive", 4, false},
    {"executionpolicy", 2, true}, {"ep", 2, true},
};
inline constexpr const char* kPowerShellExecutionPolicies[] = {
    "allsigned", "bypass", "default", "remotesigned", "restricted", "undefined", "unrestricted"};
// Variables that decide which program runs, what code it loads, or where
// the recovery tools send the API key and whom they trust with it, compared
// without regard to case. An assignment to one makes a command neither
// recognised nor allowlisted.
inline constexpr std::string_view kLoaderVariables[] = {
    // Shells: search paths and what they pass over, start-up files, options,
    // word splitting.
    "PATH", "PATHEXT", "CDPATH", "FPATH", "EXECIGNORE", "HOME", "ZDOTDIR", "ENV", "IFS", "SHELL",
    "SHELLOPTS", "PROMPT_COMMAND", "COMSPEC",
    // The C library's loadable modules and tunables.
    "GCONV_PATH", "GLIBC_TUNABLES", "LOCPATH", "NLSPATH",
    // Java's start-up options and class path.
    "CLASSPATH", "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS",
    // Programs that tools start on their own.
    "PAGER", "EDITOR", "VISUAL", "SSH_ASKPASS",
    // The companion tool's gateway, to which it sends the API key.
    "QUARN_GATEWAY_URL",
    // The proxies the recovery tools send through.
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
    // The certificates they trust.
    "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE"};
// Families of such variables: BASH_ENV, BASHOPTS...; LD_PRELOAD,
// LD_LIBRARY_PATH, LD_AUDIT...; DYLD_INSERT_LIBRARIES...; OPENSSL_CONF...;
// PS4, PSModulePath...; NODE_OPTIONS, NODE_PATH...; npm's settings;
// PYTHONPATH, PYTHONSTARTUP...; PERL5OPT, PERL5LIB...; RUBYOPT, RUBYLIB...;
// GIT_CONFIG_COUNT/KEY_n/VALUE_n, GIT_EXEC_PATH, GIT_SSH_COMMAND, GIT_DIR...;
// XDG_CONFIG_HOME...; the .NET runtime's start-up settings that pwsh obeys
// (DOTNET_STARTUP_HOOKS, COMPlus_..., CORECLR_PROFILER...).
inline constexpr std::string_view kLoaderVariablePrefixes[] = {
    "BASH", "LD_",  "DYLD_", "OPENSSL_", "PS",      "NODE_",    "NPM_CONFIG_", "PYTHON",
    "PERL", "RUBY", "GIT_",  "XDG_",     "DOTNET_", "COMPlus_", "CORECLR_"};
inline constexpr char kUnsafeShellChars[] = "|;&<>`$";
// The commands of a prologue segment. cd makes one whatever follows it;
// export only with names or assignments; set only with the options below.
// Any other set option (-H, -o history, -k, -a, -T, -o posix, --) or a
// positional word changes how later lines are read or run and makes the
// segment an ordinary command.
inline constexpr char kCdCommand[] = "cd";
inline constexpr char kExportCommand[] = "export";
inline constexpr char kSetCommand[] = "set";
inline constexpr char kHarmlessSetFlags[] = "euxv";
inline constexpr const char* kHarmlessSetOptionNames[] = {"errexit", "nounset", "xtrace", "verbose",
                                                          "pipefail"};
// The segment separator, applied by a hand-written linear scanner with
// exactly these semantics (tests compare the two). The blanks around it, and
// a carriage return before a line feed, are left to the words: for bash the
// return is part of the word before it.
inline constexpr char kSegmentSeparatorRE[] = R"(&&|\|\||[;|]|\n)";
inline constexpr char kRecoveryAssignmentRE[] = R"((?i)^[A-Z_][A-Z0-9_]*=)";
}  // namespace recovery_catalog

}  // namespace quarn::policy

#endif  // QUARN_POLICY_RECOVERY_RECOGNISER_H_
