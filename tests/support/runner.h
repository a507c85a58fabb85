// Runs the built quarn-hook binary with a clean environment, a temporary HOME
// and TMPDIR, chosen standard input, and captured output.
#ifndef QUARN_TESTS_SUPPORT_RUNNER_H_
#define QUARN_TESTS_SUPPORT_RUNNER_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarn::testing {

struct RunResult {
  int exitCode = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
  bool timedOut = false;
  long peakRssKib = 0;  // the child's peak resident memory (ru_maxrss)
  // stderr split into lines (no trailing newline).
  std::vector<std::string> ErrLines() const;
};

class HookRunner {
 public:
  // Creates fresh temporary HOME and TMPDIR directories (removed on destruction).
  HookRunner();
  ~HookRunner();

  const std::string& home() const { return home_; }
  const std::string& tmpdir() const { return tmpdir_; }

  // Environment given to the child besides HOME, TMPDIR, PATH and
  // LANG=C.UTF-8. Nothing else is inherited. PATH is only this runner's own
  // tool folder (bindir()), empty until a test puts tools there, so what is
  // installed on the machine (a real `claude`, say) never reaches the child.
  // An entry here with one of those four names replaces the default value.
  std::map<std::string, std::string> env;

  // What the child gets as standard error: a pipe read into RunResult::err,
  // no descriptor at all, or a pipe whose reading end is already closed.
  enum class Stderr { kCaptured, kClosed, kBrokenPipe };
  Stderr stderrMode = Stderr::kCaptured;

  // Writes `content` to HOME-relative `rel` (parents created).
  void WriteHomeFile(const std::string& rel, const std::string& content, int mode = 0600);
  std::string ReadHomeFile(const std::string& rel) const;
  bool HomeFileExists(const std::string& rel) const;
  // Puts an executable script named `name` into the fake-tool directory on PATH.
  void AddTool(const std::string& name, const std::string& script);
  // Links `name` in the tool directory to `target`, or, when `target` is
  // empty, to the program of that name on the test's own PATH.
  void LinkTool(const std::string& name, const std::string& target = "");
  // A fake `claude` whose `--version` prints `versionLine`.
  void FakeClaude(const std::string& versionLine);
  const std::string& bindir() const { return bindir_; }

  // Runs the binary with `args`; `stdinData` nullopt means stdin is at end of file.
  // The child starts in HOME with default signal dispositions; it is killed
  // when `timeout` passes.
  RunResult Run(const std::vector<std::string>& args,
                const std::optional<std::string>& stdinData = std::nullopt,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // The same for another program (tests of the runner and of fake tools).
  RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                       const std::optional<std::string>& stdinData = std::nullopt,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  static std::string BinaryPath();

 private:
  std::string root_, home_, tmpdir_, bindir_;
};

}  // namespace quarn::testing

#endif  // QUARN_TESTS_SUPPORT_RUNNER_H_
