// Child processes, the executable lookup of the host, and the process's own path.
#ifndef QUARN_BASE_PROCESS_H_
#define QUARN_BASE_PROCESS_H_

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quarn::process {

// The program `name` stands for. A name with a "/" is itself, when it is an
// executable non-directory. Any other is searched along PATH (":"-split, an
// empty element meaning "."): the first executable non-directory wins; a hit
// through a relative directory is refused (error) and ends the search. An
// empty PATH finds nothing. Errors read "exec: <quoted name>: <cause>".
Result<std::string> LookPath(const std::string& name);
// OK when `path` is an existing non-directory with an execute bit; else the
// cause: "is a directory", "permission denied" or "stat <path>: <errno text>"
// (the errno as the code). Never opens the path.
Status CheckExecutable(const std::string& path);

struct Options {
  std::vector<std::string> argv;  // argv[0] is the program path
  // The child's whole environment as "NAME=value" entries; a name left out is
  // not set in the child. nullopt: ours (env::Environ()).
  std::optional<std::vector<std::string>> environment;
  // Extra variables on top of that environment (last occurrence wins).
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> stdinData;  // nullopt: end of file at once
  // Kill the child after this long; zero means no limit.
  std::chrono::milliseconds timeout{0};
};

struct Outcome {
  bool started = false;  // false when spawn failed (error says why)
  std::string error;
  int exitCode = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
  bool timedOut = false;

  bool Success() const { return started && exitCode == 0; }
};

// Runs the child, feeding stdin and draining stdout/stderr without deadlock.
// An argv[0] without '/' is first found with LookPath (the child still sees
// argv[0] as given). The child's environment is
// `environment` (else the inherited one, first occurrence of each name) with
// `env` on top, each name at its last occurrence; its SIGPIPE is at the
// default action. EPIPE on the child's stdin is not an error. Safe to call
// while other threads run. With default Options: stdin at end of file, stdout and
// stderr captured (stderr for the caller to drop), no time limit.
// Errors: "exec: \"name\": executable file not found in $PATH" and the other
// LookPath texts, or "fork/exec <path>: <errno text>".
Outcome Run(const Options& opts);

// readlink("/proc/self/exe") without a trailing " (deleted)".
Result<std::string> SelfExe();
std::string Hostname();

}  // namespace quarn::process

#endif  // QUARN_BASE_PROCESS_H_
