// quarn-hook: policy-enforcement hook for AI coding agents.
//
// Every run resolves the API key and the adapter version, then dispatches on
// the first argument. Every exit goes through output::Finish, also when
// something is thrown.
#include <string>
#include <string_view>
#include <vector>

#include "base/build_info.h"
#include "base/output.h"
#include "conformance/command.h"
#include "conformance/gate.h"
#include "hook/credentials.h"
#include "hook/post.h"
#include "hook/pre.h"
#include "learning/learning_mode.h"
#include "policy/adapter_version.h"
#include "setup/install.h"
#include "setup/lint_charter.h"
#include "setup/selftest.h"
#include "setup/survival.h"
#include "setup/whoami.h"

namespace quarn {
namespace {

using Args = std::vector<std::string>;

constexpr char kUsage[] =
    "usage: quarn-hook <pre|post|whoami|test|survival|install|uninstall|conformance|lint-charter|"
    "--version>\n";

int RunPre(const Args&) { return hook::RunPre(); }

int RunPost(const Args&) { return hook::RunPost(); }

int RunConformance(const Args& args) {
  return conformance::RunConformanceCmd(args, output::Out, output::Err);
}

int RunInstall(const Args& args) { return setup::RunInstall(args, output::Out, output::Err); }

int RunUninstall(const Args& args) { return setup::RunUninstall(args, output::Out, output::Err); }

int RunSurvival(const Args& args) { return setup::RunSurvivalSmoke(args, output::Out, output::Err); }

int RunTest(const Args&) { return setup::RunTest(); }

int RunWhoami(const Args&) { return setup::RunWhoami(); }

int RunLintCharter(const Args& args) {
  return setup::RunLintCharter(args, output::Out, output::Err);
}

int RunVersion(const Args&) {
  output::Err(std::string("quarn-hook ") + kBuildVersion + " (" + kBuildCommit + ")\n");
  return 0;
}

// A subcommand and its handler. The handler gets every argument after the
// subcommand.
struct Command {
  std::string_view name;
  int (*run)(const Args& args);
};

constexpr Command kCommands[] = {
    {"pre", RunPre},
    {"post", RunPost},
    {"test", RunTest},
    {"whoami", RunWhoami},
    {"install", RunInstall},
    {"uninstall", RunUninstall},
    {"conformance", RunConformance},
    {"lint-charter", RunLintCharter},
    {"survival", RunSurvival},
    {"--version", RunVersion},
    {"version", RunVersion},
};

int Dispatch(std::string_view name, const Args& args) {
  for (const Command& c : kCommands) {
    if (c.name == name) return c.run(args);
  }
  output::Err("unknown subcommand: " + std::string(name) + "\n");
  return 1;
}

// Anything thrown past a command ends the process with the command's answer
// to an internal failure: for pre the verdict of its posture, for post 0 (as
// always), for the other commands 1.
int InternalFailure(std::string_view command, const char* what) noexcept {
  if (command == "pre") return hook::PreInternalFailure(what);
  hook::ReportInternalFailure(what);
  return command == "post" ? 0 : 1;
}

void InstallPostures() {
  hook::PrePostures p;
  p.gateConfigured = conformance::ConformanceGateConfigured;
  p.runConformancePre = conformance::RunConfiguredConformancePre;
  p.runLearningPre = learning::RunLearningPre;
  hook::SetPrePostures(p);
}

}  // namespace
}  // namespace quarn

int main(int argc, char** argv) {
  using namespace quarn;
  output::Init();
  const std::string_view command = argc >= 2 ? argv[1] : "";
  try {
    hook::ResolveQuarnAPIKey();  // exports a key found in a file; result unused here
    std::string_view buildVersion = kBuildVersion;
    if (!buildVersion.empty() && buildVersion != "dev") policy::SetAdapterVersion(buildVersion);

    if (argc < 2) {
      output::Err(kUsage);
      output::Finish(1);
    }
    InstallPostures();
    Args args(argv + 2, argv + argc);
    output::Finish(Dispatch(command, args));
  } catch (const std::exception& e) {
    output::Finish(InternalFailure(command, e.what()));
  } catch (...) {
    output::Finish(InternalFailure(command, "unknown exception"));
  }
}
