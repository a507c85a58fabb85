// The survival battery: seven everyday tool calls run through this program's
// own PreToolUse hook, each in a child process of the running executable;
// every one must proceed. It gates `install --apply` and is the `survival`
// command.
#ifndef QUARN_SETUP_SURVIVAL_H_
#define QUARN_SETUP_SURVIVAL_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/output.h"

namespace quarn::setup {

struct SurvivalCall {
  std::string name;  // shown in the report
  std::string toolName;
  std::string toolInput;  // raw JSON
};

// The battery, in order.
const std::vector<SurvivalCall>& SurvivalBattery();

struct SurvivalDecision {
  int exitCode = -1;  // -1 when the hook did not run to an exit status
  std::string stderrText;
};

struct SurvivalConfig;
using SurvivalDecider =
    std::function<SurvivalDecision(const SurvivalConfig& cfg, std::string_view payload)>;

struct SurvivalConfig {
  std::string apiKey;
  std::string gatewayURL;
  std::string mode;         // QUARN_MODE imposed on the child; "" imposes none
  SurvivalDecider execOne;  // unset: SubprocessDecision
};

struct SurvivalResult {
  SurvivalCall call;
  bool proceed = false;
  int exitCode = 0;
  std::string reason;  // empty when the call proceeded
};

// The decider install passes to the battery. Unset: children are run.
SurvivalDecider& SurvivalGateDecider();

// Runs every call of the battery, one after another, and judges each.
std::vector<SurvivalResult> RunSurvivalBattery(const SurvivalConfig& cfg);

// Writes the SURVIVAL report; true when every call proceeded.
bool ReportSurvival(const std::vector<SurvivalResult>& results, const output::Sink& out);

// Runs "<self> pre" with `payload` on standard input, standard output
// discarded and standard error captured. The child's environment is ours
// without QUARN_API_KEY, QUARN_GATEWAY_URL, QUARN_MODE and
// QUARN_HOOK_SELFEXEC, then QUARN_API_KEY=<apiKey>,
// QUARN_GATEWAY_URL=<gatewayURL>, QUARN_HOOK_SELFEXEC=pre and, when `mode` is
// not empty, QUARN_MODE=<mode>. No time-out.
SurvivalDecision SubprocessDecision(const SurvivalConfig& cfg, std::string_view payload);

// The last line of `s` that is not blank, trimmed ("" when none); CR LF
// counts as LF.
std::string LastMeaningfulLine(std::string_view s);

// Why a call did not proceed.
std::string SurvivalBrickReason(const SurvivalDecision& dec);

// `flagValue` when non-empty, else QUARN_GATEWAY_URL when non-empty, else the
// built-in gateway URL. Nothing is trimmed.
std::string ResolveGatewayURL(std::string_view flagValue);

// The `survival` command: 0 when the battery passed, 1 when it failed, 64 on
// a flag error or help request.
int RunSurvivalSmoke(const std::vector<std::string>& argv, const output::Sink& out,
                     const output::Sink& errOut);

}  // namespace quarn::setup

#endif  // QUARN_SETUP_SURVIVAL_H_
