// The recovery-safe allowlist: a closed, static, versioned list compiled into
// the program of the actions that stay possible in a restricted posture
// (read-only tools, a few diagnostic commands, this program's bootstrap
// commands and the break-glass commands that disable or uninstall it).
// Membership is decided by exact or prefix matching of a command's argument
// vector only; nothing at run time can change an entry.
#ifndef QUARN_POLICY_RECOVERY_SAFE_ALLOWLIST_H_
#define QUARN_POLICY_RECOVERY_SAFE_ALLOWLIST_H_

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "policy/shell_words.h"

namespace quarn::policy {

// Section names reported on a match.
inline constexpr std::string_view kSectionReadOnlyTool = "read_only_tool";
inline constexpr std::string_view kSectionRecoverySafeCommand = "recovery_safe_command";
inline constexpr std::string_view kSectionBootstrapCommand = "bootstrap_command";
inline constexpr std::string_view kSectionBreakGlassCommand = "break_glass_command";

// The entry that admitted an action.
struct RecoverySafeMatch {
  std::string entryID;  // the entry's id, or "tool:" + tool name for a read-only tool
  std::string section;  // one of the section names above
  std::string version;  // the artifact's version
};

// Read-only tools, then recovery-safe commands, then break-glass commands.
// `toolInput` is the raw JSON of the call's tool input.
std::optional<RecoverySafeMatch> MatchRecoverySafeAction(std::string_view toolName,
                                                         std::string_view toolInput);

// Bootstrap commands, then break-glass commands (no read-only tools).
std::optional<RecoverySafeMatch> MatchBootstrapAction(std::string_view toolName,
                                                      std::string_view toolInput);

// The artifact's version ("recovery-safe-v1"), or "" when it cannot be loaded.
std::string RecoverySafeAllowlistVersion();

// --- The artifact and its parts (exposed for tests) -------------------------

struct RecoverySafeCommandEntry {
  std::string id;                 // id
  std::vector<std::string> argv;  // argv
  std::string match;              // match: "prefix", anything else is exact
};

struct RecoverySafeArtifact {
  std::string artifact;                    // artifact (carried, not used for decisions)
  std::string version;                     // version
  std::vector<std::string> readOnlyTools;  // read_only_tools
  std::vector<RecoverySafeCommandEntry> recoverySafeCommands;  // recovery_safe_commands
  std::vector<RecoverySafeCommandEntry> bootstrapCommands;     // bootstrap_commands
  std::vector<RecoverySafeCommandEntry> breakGlassCommands;    // break_glass_commands
};

// The compiled-in document.
std::string_view RecoverySafeArtifactJSON();

// Decodes an artifact document (whole-body JSON, record binding rules).
Result<RecoverySafeArtifact> DecodeRecoverySafeArtifact(std::string_view document);

// Decodes a document on the first Load only and keeps the outcome, data or
// error, for every later Load. Concurrent first calls decode once.
class RecoverySafeArtifactOnce {
 public:
  explicit RecoverySafeArtifactOnce(std::string_view document) : document_(document) {}
  RecoverySafeArtifactOnce(const RecoverySafeArtifactOnce&) = delete;
  RecoverySafeArtifactOnce& operator=(const RecoverySafeArtifactOnce&) = delete;

  // The decoded artifact (never null on success), or the decode error.
  Result<const RecoverySafeArtifact*> Load();
  // Number of decodings done so far (0 or 1).
  int decodings() const { return decodings_; }

 private:
  std::string_view document_;
  std::once_flag once_;
  std::optional<RecoverySafeArtifact> catalog_;
  std::optional<Error> error_;
  int decodings_ = 0;
};

// The process-wide artifact, decoded on first use.
Result<const RecoverySafeArtifact*> LoadRecoverySafeArtifact();

// The command's argument vector when it is exactly one simple command (after
// dropping cd/set/export and assignment-only prologue segments and stripping
// an env/export/assignment prefix): its words as the shell hands them to the
// program, lower-cased, the executable (and the one after "sudo") reduced to
// its normalised base name.
std::optional<std::vector<std::string>> SingleRecoveryCommandArgv(std::string_view command);
// The words after an optional "env", one "export" and the assignments.
std::span<const ShellWord> StripRecoveryEnvPrefix(const std::vector<ShellWord>& words);
bool CommandArgvMatches(const std::vector<std::string>& argv, const RecoverySafeCommandEntry& entry);

}  // namespace quarn::policy

#endif  // QUARN_POLICY_RECOVERY_SAFE_ALLOWLIST_H_
