#include "setup/install.h"

#include <cerrno>
#include <cstdio>

#include "base/env.h"
#include "base/file.h"
#include "base/output.h"
#include "base/process.h"
#include "hook/gateway.h"
#include "hook/settings.h"
#include "policy/shell_words.h"
#include "setup/flags.h"
#include "setup/settings_merge.h"
#include "setup/survival.h"

namespace quarn::setup {
namespace {

// Stands for any API key in the AUTH lines; no character of a key is shown.
constexpr char kAuthMask[] = "quarn_***last8";

constexpr char kNoHome[] = "BLOCKED cannot resolve home directory; set $HOME or pass --home\n";

// The home that --home or HOME names; none after the refusal on `errOut`
// when neither does.
std::optional<std::string> HomeOrRefuse(std::string_view homeFlag, const output::Sink& errOut) {
  std::optional<std::string> home = ResolveHome(homeFlag);
  if (!home) errOut(kNoHome);
  return home;
}

std::string SettingsPath(const std::string& home) {
  return file::Join({home, ".claude", "settings.json"});
}

// The normalised hook path (from --hook-path, else the bare command name). It
// must give commands that uninstall recognises as ours (the settings-file
// reader's rule), or uninstall would leave them behind and every reinstall
// would add another copy for the host to run.
Result<std::string> RecognisableHookPath(const std::string& hookPathFlag) {
  Result<std::string> path = NormalizeHookPath(hookPathFlag);
  if (!path.ok() || hook::IsQuarnHookCommand(*path + " pre")) return path;
  return Error("\"" + *path +
               " pre\" would not be recognised as a quarn-hook entry, so uninstall could not "
               "remove it: the path's last element must be quarn-hook (or quarn-hook.exe), "
               "outside any quotes");
}

struct InstallFlags {
  bool apply = false;
  bool print = false;
  bool nonInteractive = false;
  std::string apiKey;
  std::string gatewayURL;
  std::string hookPath;
  std::string homeFlag;
};

// False after the usage or a flag error on `errOut`.
bool ParseInstallFlags(const std::vector<std::string>& argv, InstallFlags* f,
                       const output::Sink& errOut) {
  FlagSet flags("quarn-hook install");
  flags.Bool("apply", &f->apply, false,
             "Perform the install by merging QUARN hooks into ~/.claude/settings.json.");
  flags.Bool("print", &f->print, false,
             "Print just the settings.json fragment that would be merged and exit 0.");
  flags.String("api-key", &f->apiKey, "",
               "API key. Use '-' to read one line from stdin (preferred). A literal value emits "
               "AUTH flag-warn citing shell-history exposure.");
  flags.String("gateway-url", &f->gatewayURL, hook::kDefaultGatewayURL,
               "Gateway URL. Override via QUARN_GATEWAY_URL env.");
  flags.String("hook-path", &f->hookPath, "",
               "Path to the quarn-hook binary the settings will invoke. Defaults to the binary on "
               "$PATH.");
  flags.String("home", &f->homeFlag, "", "Override $HOME (for tests).");
  flags.Bool("non-interactive", &f->nonInteractive, false,
             "Refuse to prompt; rely on flags + env only.");
  return flags.Parse(argv, errOut);
}

// The report's head: the version, what was found where, and the AUTH line.
void PrintDetection(const std::string& home, std::string_view source, const output::Sink& out) {
  out(std::string("quarn-hook install ") + kInstallerVersion + "\n");
  out("DETECT claude-cli settings-json\n");
  out("DETECT home " + home + "\n");
  out("DETECT claude-settings " + SettingsPath(home) + "\n");
  PrintAuthLine(out, source);
}

// What --apply would do, and the fragment it would merge.
void PrintDryRun(const std::string& settingsPath, const std::string& fragment,
                 const output::Sink& out) {
  out("WOULD WRITE " + settingsPath + " (merge-quarn-hooks)\n");
  out("\n");
  out("--- begin settings.json fragment ---\n");
  out(fragment + "\n");
  out("--- end fragment ---\n");
  out("\n");
  out("VERIFY would-run-quarn-hook-on-path\n");
  out("NOOP dry-run: no file written. Re-run with --apply to install.\n");
}

// The survival battery under the configuration the hook will run with; false
// after the refusal on `errOut` when any everyday call would be blocked.
bool PassesSurvivalGate(const std::string& gatewayURLFlag, const output::Sink& out,
                        const output::Sink& errOut) {
  out("GATE enforce-survival-smoke (gov#660): proving normal calls proceed under enforcement\n");
  SurvivalConfig cfg;
  cfg.apiKey = env::Get("QUARN_API_KEY");
  cfg.gatewayURL = ResolveGatewayURL(gatewayURLFlag);
  cfg.mode = env::Get("QUARN_MODE");
  cfg.execOne = SurvivalGateDecider();
  if (ReportSurvival(RunSurvivalBattery(cfg), out)) return true;
  errOut(
      "BLOCKED install refused: enforce-survival-smoke failed \xe2\x80\x94 enabling enforcement "
      "would brick normal operation (gov#660).\n");
  errOut(
      "Fix the enforce config/policy (see BRICK lines above), then re-run install. Do NOT "
      "enforce a config that denies everyday calls.\n");
  return false;
}

// Merges our hooks into the settings file (ApplyInstall) and reports it; the
// command's exit code.
int WriteInstall(const std::string& settingsPath, const std::string& hookPath,
                 const output::Sink& out, const output::Sink& errOut) {
  Result<std::string> backup = ApplyInstall(settingsPath, hookPath);
  if (!backup.ok()) {
    errOut("BLOCKED install failed: " + backup.error().message() + "\n");
    return kExitRefused;
  }
  if (!backup->empty()) out("BACKUP " + *backup + "\n");
  out("WROTE " + settingsPath + " (merged QUARN PreToolUse/PostToolUse hooks)\n");
  out("VERIFY PreToolUse timeout=120\n");
  out("VERIFY wrapper command propagates quarn-hook exit/decision (no force-exit-0 wrapper)\n");
  return 0;
}

// The host runs "<hook path> pre" through its shell: the bare quarn-hook by
// its PATH search, a --hook-path as it stands. When this environment finds
// nothing it could run there, the host most likely will not either: it fails
// to start the hook, takes that for a non-blocking error and runs every tool
// call ungoverned. Install still writes (the binary may come later).
void WarnWhenHookCannotRun(const std::string& hookPathFlag, const output::Sink& errOut) {
  if (hookPathFlag.empty()) {
    if (process::LookPath("quarn-hook").ok()) return;
    errOut(
        "WARNING quarn-hook is not on PATH: the host will not find the hook command "
        "\"quarn-hook pre\" and every tool call would run ungoverned; put the binary on PATH or "
        "pass --hook-path /path/to/quarn-hook\n");
    return;
  }
  // The path as the host's shell reads it; one it would expand (a ~, a $) is
  // not known here and goes unchecked.
  const policy::ShellWords read = policy::ReadShellWords(hookPathFlag);
  if (read.unsafe || read.words.size() != 1) return;
  const std::string& path = read.words[0].text;
  const bool bare = path.find('/') == std::string::npos;
  // The host runs a relative path from each session's own directory.
  if (!bare && !path.starts_with('/')) {
    errOut("WARNING --hook-path " + hookPathFlag +
           " is relative: the host runs the hook command \"" + hookPathFlag +
           " pre\" from each session's own directory, where it may find nothing, " +
           "and every tool call would run ungoverned; pass the absolute path of quarn-hook\n");
    return;
  }
  // A bare name is found along PATH, as the default is.
  Status runnable = !bare                          ? process::CheckExecutable(path)
                    : process::LookPath(path).ok() ? Status::OK()
                                                   : Error("not found on PATH");
  if (runnable.ok()) return;
  errOut("WARNING --hook-path " + hookPathFlag + " is not an executable file (" +
         runnable.message() + "): the host will not run the hook command \"" + hookPathFlag +
         " pre\" and every tool call would run ungoverned; put the binary there or pass "
         "--hook-path with the path of an executable quarn-hook\n");
}

}  // namespace

std::optional<std::string> ResolveHome(std::string_view homeFlag) {
  if (!homeFlag.empty()) return std::string(homeFlag);
  std::string home = env::Get("HOME");
  if (!home.empty()) return home;
  return std::nullopt;
}

Result<std::string> ReadStdinLine() {
  std::string line;
  for (;;) {
    int c = std::fgetc(stdin);
    if (c == EOF) {
      if (std::ferror(stdin)) return file::PathErrno("read", "/dev/stdin", errno);
      return line;
    }
    line.push_back(static_cast<char>(c));
    if (c == '\n') return line;
  }
}

Result<std::string> ResolveInstallAPIKey(std::string_view flagValue, bool nonInteractive,
                                         const LineReader& in) {
  if (flagValue == "-") {
    Result<std::string> line = in ? in() : ReadStdinLine();
    if (!line.ok())
      return Error("BLOCKED could not read api key from stdin: " + line.error().message());
    return std::string("stdin");  // the key itself is dropped here
  }
  if (!flagValue.empty()) return std::string("flag");
  if (!env::Get("QUARN_API_KEY").empty()) return std::string("env");
  if (nonInteractive) {
    return Error(
        "BLOCKED no api key resolved (--api-key *** QUARN_API_KEY env, or --api-key - stdin "
        "required)");
  }
  return std::string();
}

void PrintAuthLine(const output::Sink& out, std::string_view source) {
  const std::string mask = kAuthMask;
  if (source == "stdin") {
    out("AUTH stdin pass " + mask + " (preferred; no shell-history leak)\n");
  } else if (source == "flag") {
    out("AUTH flag-warn pass " + mask +
        " (value may leak to shell history/process listings; prefer --api-key -)\n");
  } else if (source == "env") {
    out("AUTH env pass " + mask + "\n");
  } else {
    out("AUTH absent (settings installed; quarn-hook will allow on missing credentials until "
        "credentials are configured)\n");
  }
}

int RunInstall(const std::vector<std::string>& argv, const output::Sink& out,
               const output::Sink& errOut, const LineReader& in) {
  InstallFlags f;
  if (!ParseInstallFlags(argv, &f, errOut)) return output::kExitUsage;
  std::optional<std::string> home = HomeOrRefuse(f.homeFlag, errOut);
  if (!home) return kExitRefused;
  Result<std::string> source = ResolveInstallAPIKey(f.apiKey, f.nonInteractive, in);
  if (!source.ok()) {
    errOut(source.error().message() + "\n");
    return kExitRefused;
  }
  Result<std::string> path = RecognisableHookPath(f.hookPath);
  if (!path.ok()) {
    errOut("BLOCKED invalid hook path: " + path.error().message() + "\n");
    return kExitRefused;
  }
  if (f.print) {
    out(SettingsFragment(*path, f.gatewayURL) + "\n");
    return 0;
  }

  PrintDetection(*home, *source, out);
  WarnWhenHookCannotRun(f.hookPath, errOut);
  if (!f.apply) {
    PrintDryRun(SettingsPath(*home), SettingsFragment(*path, f.gatewayURL), out);
    return 0;
  }
  if (!PassesSurvivalGate(f.gatewayURL, out, errOut)) return kExitRefused;
  return WriteInstall(SettingsPath(*home), *path, out, errOut);
}

int RunUninstall(const std::vector<std::string>& argv, const output::Sink& out,
                 const output::Sink& errOut) {
  bool apply = false;
  std::string homeFlag;
  FlagSet flags("quarn-hook uninstall");
  flags.Bool("apply", &apply, false, "Remove QUARN hooks from ~/.claude/settings.json.");
  flags.String("home", &homeFlag, "", "Override $HOME (for tests).");
  if (!flags.Parse(argv, errOut)) return output::kExitUsage;

  std::optional<std::string> home = HomeOrRefuse(homeFlag, errOut);
  if (!home) return kExitRefused;
  const std::string settingsPath = SettingsPath(*home);
  out(std::string("quarn-hook uninstall ") + kInstallerVersion + "\n");
  out("DETECT claude-settings " + settingsPath + "\n");

  if (!apply) {
    out("WOULD WRITE " + settingsPath + " (remove-quarn-hooks)\n");
    out("NOOP dry-run: no file written. Re-run with --apply to uninstall.\n");
    return 0;
  }
  Result<std::string> backup = ApplyUninstall(settingsPath);
  if (!backup.ok()) {
    errOut("BLOCKED uninstall failed: " + backup.error().message() + "\n");
    return kExitRefused;
  }
  if (!backup->empty()) {
    out("BACKUP " + *backup + "\n");
    out("WROTE " + settingsPath + " (removed QUARN hooks)\n");
  }
  return 0;
}

}  // namespace quarn::setup
