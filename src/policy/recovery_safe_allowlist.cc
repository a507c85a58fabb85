/*
 * Holds the compiled-in allowlist document, decodes it once per process into a shared
 * RecoverySafeArtifact, and decides whether a tool call is admitted by it. A match call first
 * loads that artifact. Where the caller asks for it, it checks read-only tool names. It then turns
 * a shell tool's input into one lower-cased argument vector and compares it with each entry of the
 * chosen sections in order. The first entry that matches is returned with its section and the
 * artifact's version. A load failure, or any input that is not a single simple command, gives no
 * match.
 */
#include "policy/recovery_safe_allowlist.h"

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "policy/recovery_recogniser.h"
#include "policy/rules.h"

namespace quarn::policy {
namespace {

// The allowlist artifact, exactly as shipped. Any change needs a new version.
constexpr std::string_view kRecoverySafeArtifactJSON = R"json({
  "artifact": "quarn-recovery-safe-allowlist",
  "version": "recovery-safe-v1",
  "adr": "adr-0011 amendment 2",
  "notes": "Closed, static and versioned. Membership is decided by exact or prefix matching of the command argv only, never by meaning. Every use in the degraded state is receipted. Any change to this list requires a new version.",
  "read_only_tools": ["Read", "Glob", "Grep"],
  "recovery_safe_commands": [
    {"id": "recovery.quarn.status", "argv": ["quarn", "status"], "match": "exact"},
    {"id": "recovery.quarn.status.json", "argv": ["quarn", "status", "--json"], "match": "exact"},
    {"id": "recovery.quarn.doctor", "argv": ["quarn", "doctor"], "match": "exact"},
    {"id": "recovery.quarn.verify", "argv": ["quarn", "verify"], "match": "exact"},
    {"id": "recovery.quarn_hook.whoami", "argv": ["quarn-hook", "whoami"], "match": "exact"},
    {"id": "recovery.quarn_hook.version", "argv": ["quarn-hook", "--version"], "match": "exact"},
    {"id": "recovery.quarn_hook.conformance.status", "argv": ["quarn-hook", "conformance", "status"], "match": "exact"},
    {"id": "recovery.hostname", "argv": ["hostname"], "match": "exact"},
    {"id": "recovery.whoami", "argv": ["whoami"], "match": "exact"},
    {"id": "recovery.id", "argv": ["id"], "match": "exact"},
    {"id": "recovery.uname", "argv": ["uname"], "match": "exact"},
    {"id": "recovery.uname.all", "argv": ["uname", "-a"], "match": "exact"},
    {"id": "recovery.date", "argv": ["date"], "match": "exact"},
    {"id": "recovery.uptime", "argv": ["uptime"], "match": "exact"},
    {"id": "recovery.df", "argv": ["df", "-h"], "match": "exact"},
    {"id": "recovery.git.status", "argv": ["git", "status"], "match": "exact"}
  ],
  "bootstrap_commands": [
    {"id": "bootstrap.quarn_hook.install", "argv": ["quarn-hook", "install"], "match": "prefix"},
    {"id": "bootstrap.quarn_hook.whoami", "argv": ["quarn-hook", "whoami"], "match": "exact"},
    {"id": "bootstrap.quarn_hook.test", "argv": ["quarn-hook", "test"], "match": "exact"},
    {"id": "bootstrap.quarn_hook.version", "argv": ["quarn-hook", "--version"], "match": "exact"},
    {"id": "bootstrap.quarn_hook.conformance", "argv": ["quarn-hook", "conformance"], "match": "prefix"},
    {"id": "bootstrap.quarn.status", "argv": ["quarn", "status"], "match": "exact"},
    {"id": "bootstrap.quarn.doctor", "argv": ["quarn", "doctor"], "match": "exact"}
  ],
  "break_glass_commands": [
    {"id": "break_glass.quarn.disable", "argv": ["quarn", "disable"], "match": "exact"},
    {"id": "break_glass.quarn.uninstall", "argv": ["quarn", "uninstall"], "match": "exact"},
    {"id": "break_glass.sudo.quarn.disable", "argv": ["sudo", "quarn", "disable"], "match": "exact"},
    {"id": "break_glass.sudo.quarn.uninstall", "argv": ["sudo", "quarn", "uninstall"], "match": "exact"},
    {"id": "break_glass.quarn_hook.uninstall", "argv": ["quarn-hook", "uninstall"], "match": "prefix"}
  ]
}
)json";

// Put in front of a read-only tool's name to form the match's entry id; for example, Read gives
// tool:Read.
constexpr std::string_view kReadOnlyToolPrefix = "tool:";
// Compared case-sensitively with an entry's match field, so any other value, even PREFIX, means
// exact matching.
constexpr std::string_view kPrefixMatch = "prefix";
// Only shell tools carry a command the allowlist can judge.
constexpr std::string_view kShellTools[] = {"Bash", "exec"};
// Compared with the lower-cased first word; when it matches, the second word is also reduced to an
// executable base name.
constexpr std::string_view kSudoToken = "sudo";

// Binds one list of command entries as the json Bind helpers bind a field:
// absent or null leaves an empty list; anything but an array of objects fails.
Status BindEntries(const json::Value& obj, std::string_view field,
                   std::vector<RecoverySafeCommandEntry>* out) {
  // An absent field leaves out untouched, which for a freshly built artifact is an empty list.
  const json::Value* list = obj.Find(field);
  if (list == nullptr) return Status::OK();
  // A null section is cleared, so it admits nothing.
  if (list->IsNull()) {
    out->clear();
    return Status::OK();
  }
  if (!list->IsArray()) {
    return Error("json: cannot unmarshal value into Go struct field recoverySafeArtifact." +
                 std::string(field) + " of type []policy.recoverySafeCommandEntry");
  }
  // Cleared before filling so earlier contents never mix with decoded entries; on a failing item,
  // the entries bound so far stay in out.
  out->clear();
  for (const json::Value& item : list->items) {
    RecoverySafeCommandEntry entry;
    // The first item that is not an object, or whose id, argv or match cannot be bound, stops the
    // whole decode with that error.
    if (Status s = json::BindCheckObject(item, "policy.recoverySafeCommandEntry"); !s.ok()) return s;
    if (Status s = json::BindString(item, "id", &entry.id); !s.ok()) return s;
    if (Status s = json::BindStringList(item, "argv", &entry.argv); !s.ok()) return s;
    if (Status s = json::BindString(item, "match", &entry.match); !s.ok()) return s;
    out->push_back(std::move(entry));
  }
  return Status::OK();
}

// Pairs a section name to report on a match with the entries searched under it; entries points
// into the loaded artifact.
struct CommandSection {
  std::string_view name;
  const std::vector<RecoverySafeCommandEntry>* entries;
};

// The comparison is exact and case-sensitive, so bash or BASH is not a shell tool.
bool IsShellTool(std::string_view toolName) {
  for (std::string_view tool : kShellTools) {
    if (toolName == tool) return true;
  }
  return false;
}

// Returns the first matching entry across the sections in the given order, so an earlier section
// wins when two lists hold the same argv; for example, quarn status is reported as
// recovery_safe_command by the recovery matcher.
std::optional<RecoverySafeMatch> MatchCommandSections(const RecoverySafeArtifact& artifact,
                                                      std::string_view toolName,
                                                      std::string_view toolInput,
                                                      std::initializer_list<CommandSection> sections) {
  if (!IsShellTool(toolName)) return std::nullopt;
  // Any input that does not reduce to one simple command gives no argv and therefore no match.
  std::optional<std::vector<std::string>> argv = SingleRecoveryCommandArgv(ExtractMatchString(toolInput));
  if (!argv) return std::nullopt;
  for (const CommandSection& section : sections) {
    for (const RecoverySafeCommandEntry& entry : *section.entries) {
      if (CommandArgvMatches(*argv, entry)) {
        // The version is attached so a caller can record which version of the list admitted the
        // action.
        return RecoverySafeMatch{entry.id, std::string(section.name), artifact.version};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view RecoverySafeArtifactJSON() { return kRecoverySafeArtifactJSON; }

// Binds the fields one at a time and returns the first failure; anything already bound into a is
// dropped.
Result<RecoverySafeArtifact> DecodeRecoverySafeArtifact(std::string_view document) {
  Result<json::Value> parsed = json::ParseWhole(document);
  // A document that is not whole valid JSON fails here, such as an empty string or a lone {.
  if (!parsed.ok()) return parsed.error();
  const json::Value& v = parsed.value();
  RecoverySafeArtifact a;
  // The top-level value must be an object, so [] fails here.
  if (Status s = json::BindCheckObject(v, "policy.recoverySafeArtifact"); !s.ok()) return s.error();
  if (Status s = json::BindString(v, "artifact", &a.artifact); !s.ok()) return s.error();
  if (Status s = json::BindString(v, "version", &a.version); !s.ok()) return s.error();
  if (Status s = json::BindStringList(v, "read_only_tools", &a.readOnlyTools); !s.ok())
    return s.error();
  if (Status s = BindEntries(v, "recovery_safe_commands", &a.recoverySafeCommands); !s.ok())
    return s.error();
  if (Status s = BindEntries(v, "bootstrap_commands", &a.bootstrapCommands); !s.ok())
    return s.error();
  if (Status s = BindEntries(v, "break_glass_commands", &a.breakGlassCommands); !s.ok())
    return s.error();
  return a;
}

Result<const RecoverySafeArtifact*> RecoverySafeArtifactOnce::Load() {
  // call_once runs the decode once even when first calls are concurrent, and the other callers
  // wait for it. The lambda sets either catalog_ or error_, and later calls only read that
  // outcome.
  std::call_once(once_, [this] {
    ++decodings_;
    Result<RecoverySafeArtifact> decoded = DecodeRecoverySafeArtifact(document_);
    if (decoded.ok()) {
      catalog_ = std::move(decoded.value());
    } else {
      error_ = decoded.error();
    }
  });
  // A kept error is returned on every call, so a bad document is never decoded again.
  if (error_) return *error_;
  // The pointer aims into catalog_ and stays valid while this object lives.
  return &*catalog_;
}

Result<const RecoverySafeArtifact*> LoadRecoverySafeArtifact() {
  // Shared with any thread for the life of the process; never destroyed.
  static RecoverySafeArtifactOnce& once = *new RecoverySafeArtifactOnce(kRecoverySafeArtifactJSON);
  return once.Load();
}

std::optional<RecoverySafeMatch> MatchRecoverySafeAction(std::string_view toolName,
                                                         std::string_view toolInput) {
  Result<const RecoverySafeArtifact*> loaded = LoadRecoverySafeArtifact();
  // An artifact that cannot be loaded admits nothing, so both failure forms deny.
  if (!loaded.ok() || loaded.value() == nullptr) return std::nullopt;
  const RecoverySafeArtifact& a = *loaded.value();
  // Read-only tools are matched by exact, case-sensitive name before the input is looked at, so
  // their input is never parsed at all.
  for (const std::string& tool : a.readOnlyTools) {
    if (toolName == tool) {
      return RecoverySafeMatch{std::string(kReadOnlyToolPrefix) + tool,
                               std::string(kSectionReadOnlyTool), a.version};
    }
  }
  // Recovery-safe entries are tried before break-glass ones.
  return MatchCommandSections(a, toolName, toolInput,
                              {{kSectionRecoverySafeCommand, &a.recoverySafeCommands},
                               {kSectionBreakGlassCommand, &a.breakGlassCommands}});
}

std::optional<RecoverySafeMatch> MatchBootstrapAction(std::string_view toolName,
                                                      std::string_view toolInput) {
  Result<const RecoverySafeArtifact*> loaded = LoadRecoverySafeArtifact();
  if (!loaded.ok() || loaded.value() == nullptr) return std::nullopt;
  const RecoverySafeArtifact& a = *loaded.value();
  // No read-only tools are admitted here; break-glass entries are still reachable in this posture.
  return MatchCommandSections(a, toolName, toolInput,
                              {{kSectionBootstrapCommand, &a.bootstrapCommands},
                               {kSectionBreakGlassCommand, &a.breakGlassCommands}});
}

std::string RecoverySafeAllowlistVersion() {
  Result<const RecoverySafeArtifact*> loaded = LoadRecoverySafeArtifact();
  // An empty string here stands for a load failure.
  if (!loaded.ok() || loaded.value() == nullptr) return "";
  return loaded.value()->version;
}

// Leading env, export and assignment words are dropped, and every remaining word is lower-cased.
// Only the command word, and the word after sudo, is rewritten to its normalised executable name.
// For example, sudo D:\bin\Quarn.EXE Status becomes sudo quarn status.
std::optional<std::vector<std::string>> SingleRecoveryCommandArgv(std::string_view command) {
  std::optional<ShellWords> segment = SoleRecoverySegment(command);
  if (!segment) return std::nullopt;
  const std::span<const ShellWord> words = StripRecoveryEnvPrefix(segment->words);
  // Nothing left after the prefix, as with env A=1, means there is no command to match.
  if (words.empty()) return std::nullopt;
  // A command word with '=' is an assignment the pattern does not take
  // (X+=..., env's x.y=..., a quoted one) or a path through a folder so
  // named: what runs is not what its last path element says.
  auto commandWord = [](const ShellWord& word, std::string* out) {
    // Checks the word's text before lower-casing; any '=' rejects the whole command rather than
    // just skipping the word.
    if (word.text.find('=') != std::string::npos) return false;
    *out = NormalizeRecoveryExecutable(RecoveryPathSpelling(word));
    return true;
  };
  std::vector<std::string> argv;
  argv.reserve(words.size());
  for (const ShellWord& word : words) argv.push_back(text::ToLower(word.text));
  // argv already holds lower-cased copies of every word; this replaces argv[0] with the normalised
  // name or rejects the command.
  if (!commandWord(words[0], &argv[0])) return std::nullopt;
  // A bare sudo keeps its one-word argv unchanged; otherwise the next word must also pass the
  // command-word check.
  if (argv[0] == kSudoToken && argv.size() > 1 && !commandWord(words[1], &argv[1]))
    return std::nullopt;
  return argv;
}

std::span<const ShellWord> StripRecoveryEnvPrefix(const std::vector<ShellWord>& words) {
  // RecoveryExecutableIndex gives the first word to keep; the span views words, so it must not
  // outlive that vector.
  return std::span(words).subspan(RecoveryExecutableIndex(words));
}

// Entry words are lower-cased at comparison time, while argv must already be lower-case. Exact
// entries need equal lengths; prefix entries need argv at least as long, with extra words ignored.
// Whole words are compared, so quarn-hook install --apply matches the prefix entry but quarn-hook
// installer does not.
bool CommandArgvMatches(const std::vector<std::string>& argv, const RecoverySafeCommandEntry& entry) {
  if (entry.argv.empty()) return false;
  if (entry.match == kPrefixMatch) {
    if (argv.size() < entry.argv.size()) return false;
  } else if (argv.size() != entry.argv.size()) {
    return false;
  }
  for (size_t i = 0; i < entry.argv.size(); ++i) {
    if (text::ToLower(entry.argv[i]) != argv[i]) return false;
  }
  return true;
}

}  // namespace quarn::policy
