// The human-approval flow: holds a tool call, asks a person through the
// gateway and ends the process with the answer (exit 0 to let the call run,
// or the deny line and exit 2). A watchdog ends the wait after 115 s; exactly
// one verdict reaches standard output, whichever of the two ends the process.
#ifndef QUARN_HOOK_ESCALATION_H_
#define QUARN_HOOK_ESCALATION_H_

#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "hook/evaluate_response.h"
#include "hook/verdict.h"

namespace quarn::hook {

// The approval prompts. Placeholders are names in braces.
extern const char kTmplEscalationHold[];
extern const char kTmplEscalationDenied[];
extern const char kTmplEscalationTimeout[];
extern const char kTmplStandingApproved[];

// The flow's waits: the watchdog's delay, the sleep before each poll and the
// number of polls (also the escalation's max_attempts and the hold message's
// {max}).
struct EscalationTiming {
  std::chrono::milliseconds watchdog{115000};
  std::chrono::milliseconds pollInterval{6000};
  int polls = 18;
};

const EscalationTiming& CurrentEscalationTiming();
// Tests only: shorter waits. Call before HandleEscalation.
void SetEscalationTimingForTesting(const EscalationTiming& timing);

// How the flow starts its watchdog task (thread::StartDetached); an error
// means no watchdog can run, and the flow then denies.
using TaskStarter = Status (*)(std::function<void()> task);
// Tests only: replaces the starter; nullptr restores thread::StartDetached.
void SetTaskStarterForTesting(TaskStarter starter);

// Runs the approval flow for `req`; reads only rule_id and denial_reason of
// `evalResp`. Never returns: ends the process with 0 or 2.
[[noreturn]] void HandleEscalation(const PreInput& req, const EvaluateResponse& evalResp);

// The one-line prompt that tells the approver what is asked and why.
std::string EscalationPromptSummary(const PreInput& req, const EvaluateResponse& evalResp);

// rule_id when set; else, for Bash, the delete taxonomy's category of the
// command; else "".
std::string ActionCategoryForEscalation(const PreInput& req, const EvaluateResponse& evalResp);

// The value of the first notify_phone= line of ~/.config/quarn/credentials,
// or "".
std::string NotifyAddress();

// The first of the variables whose trimmed value is not empty, trimmed; "".
std::string FirstNonEmptyEnv(std::initializer_list<const char*> keys);

// Replaces each "{key}" of a key in `vars` by its value, in one pass (text
// from a value is not searched again). Unknown placeholders stay.
std::string RenderTemplate(std::string_view tmpl, const std::map<std::string, std::string>& vars);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_ESCALATION_H_
