#include "hook/escalation.h"

#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/output.h"
#include "base/text.h"
#include "base/thread.h"
#include "hook/credentials.h"
#include "hook/escalation_client.h"
#include "hook/identity.h"
#include "hook/summary.h"
#include "policy/delete_taxonomy.h"
#include "policy/rules.h"

namespace quarn::hook {

const char kTmplEscalationHold[] =
    "QUARN: HOLD. Approval not received within the allowed window ({max} polls). Tell the user: "
    "\"I need your approval to {tool_input_summary}. Approve or deny in your QUARN browser "
    "session, then tell me to try again when you are ready.\"";
const char kTmplEscalationDenied[] =
    "QUARN: HOLD. Action denied by human approver. Tell the user: \"Your QUARN approver denied "
    "{tool_input_summary}. Please provide guidance on how to proceed.\"";
const char kTmplEscalationTimeout[] =
    "QUARN: HOLD. Approval window expired. Action denied by timeout policy. Tell the user: \"The "
    "QUARN approval window expired for {tool_input_summary}. The action was not taken. Tell me "
    "what to do next.\"";
const char kTmplStandingApproved[] =
    "QUARN: approved via standing authorization (expires {expires_at}). Proceeding.";

namespace {

constexpr char kWatchdogReason[] = "QUARN: watchdog timeout. Failing closed.";
constexpr char kUnavailableReason[] = "QUARN: escalation unavailable. Failing closed.";
constexpr char kRateLimitReason[] = "QUARN: Rate limit reached. Failing closed.";
constexpr char kMonthlyLimitReason[] =
    "QUARN: Monthly escalation limit reached for your plan. The limit resets on the first day of "
    "next month; upgrade your plan at https://console.quarn.dev/billing to raise it. Failing "
    "closed.";
constexpr char kUnusualActivityReason[] =
    "QUARN: Unusual activity detected; governance is paused for this agent. Contact your QUARN "
    "administrator to review the activity and resume. Failing closed.";

constexpr char kNoticeStart[] = "QUARN: this action needs your user's approval before it can run.";
constexpr char kNoticeLink[] =
    " Tell your user to open this link and approve (they may need to sign in first): ";
constexpr char kNoticeSignIn[] =
    " Tell your user to sign in to the QUARN web console at https://console.quarn.dev and approve "
    "this request under Pending approvals.";
constexpr char kNoticeEnd[] =
    " Approval is waiting in your QUARN browser session. If you've enabled notifications, QUARN "
    "will alert you; unattended requests time out and deny.";

constexpr char kDefaultPolicyReason[] = "approval required by governance policy";
constexpr size_t kPromptSessionBytes = 24;
constexpr size_t kShownIDBytes = 8;

EscalationTiming& TimingSlot() {
  static EscalationTiming* t = new EscalationTiming();
  return *t;
}

TaskStarter& TaskStarterSlot() {
  static TaskStarter starter = thread::StartDetached;
  return starter;
}

// The flow's endings. Each claims the verdict before writing anything that
// belongs to it, so that once the watchdog has won the flow stays silent (the
// loser of the claim blocks until the winner's exit). The deny line is built
// before the claim: once the verdict is claimed nothing may fail.
[[noreturn]] void Deny(std::string_view reason, std::string_view errBefore = {},
                       std::string_view errAfter = {}) {
  const std::string line = DenyLine(reason);
  if (!output::ClaimVerdict()) output::Finish(2);
  if (!errBefore.empty()) output::Err(errBefore);
  if (errAfter.empty()) output::Finish(2, line);
  output::Out(line);
  output::Err(errAfter);
  output::Finish(2);
}

[[noreturn]] void Allow(std::string_view errLine) {
  if (!output::ClaimVerdict()) output::Finish(0);
  output::Err(errLine);
  output::Finish(0);
}

Status StartWatchdog(std::chrono::milliseconds delay) {
  // The line is built here, so that the watchdog itself never allocates. It
  // waits in real time whatever clock is installed: it bounds how long the
  // host is kept waiting.
  return TaskStarterSlot()([delay, line = DenyLine(kWatchdogReason)]() noexcept {
    std::this_thread::sleep_for(delay);
    output::Finish(2, line);
  });
}

bool IsAttendedTrigger(const std::string& trigger) {
  return trigger.empty() || trigger == "interactive" || trigger == "user" || trigger == "manual";
}

std::string ShortenForPrompt(std::string_view s, size_t max) {
  std::string_view t = text::TrimSpace(s);
  return std::string(t.substr(0, max));
}

std::string PolicyReason(const EvaluateResponse& evalResp) {
  if (evalResp.denialReason) {
    std::string_view r = text::TrimSpace(*evalResp.denialReason);
    if (!r.empty()) return std::string(r);
  }
  return kDefaultPolicyReason;
}

// The `error` member of a 429 body, or none when the body is not a JSON
// object of string members (or null).
std::optional<std::string> RateLimitCode(std::string_view body) {
  Result<json::Value> doc = json::ParseWhole(body);
  if (!doc.ok()) return std::nullopt;
  std::string code, message;
  Status s = json::BindCheckObject(*doc, "hook.rateLimitBody");
  if (s.ok()) s = json::BindString(*doc, "error", &code);
  if (s.ok()) s = json::BindString(*doc, "message", &message);
  if (!s.ok()) return std::nullopt;
  return code;
}

std::string RateLimitReason(std::string_view code) {
  if (code == "monthly_escalation_limit") return kMonthlyLimitReason;
  if (code == "escalation_rate_limit") return kUnusualActivityReason;
  return kRateLimitReason;
}

std::string WaitingNotice(const EscalationResponse& esc) {
  std::string notice = kNoticeStart;
  if (!esc.approvalURL.empty()) {
    notice += kNoticeLink;
    notice += esc.approvalURL;
  } else {
    notice += kNoticeSignIn;
  }
  notice += kNoticeEnd;
  return notice;
}

std::string PollLine(int attempt, int polls, std::string_view rest) {
  return "QUARN: poll " + std::to_string(attempt) + "/" + std::to_string(polls) + std::string(rest);
}

}  // namespace

const EscalationTiming& CurrentEscalationTiming() { return TimingSlot(); }

void SetEscalationTimingForTesting(const EscalationTiming& timing) { TimingSlot() = timing; }

void SetTaskStarterForTesting(TaskStarter starter) {
  TaskStarterSlot() = starter != nullptr ? starter : thread::StartDetached;
}

std::string FirstNonEmptyEnv(std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    std::string value = env::Get(key);
    std::string_view t = text::TrimSpace(value);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

std::string RenderTemplate(std::string_view tmpl, const std::map<std::string, std::string>& vars) {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{') {
      size_t close = tmpl.find('}', i + 1);
      if (close != std::string_view::npos) {
        auto it = vars.find(std::string(tmpl.substr(i + 1, close - i - 1)));
        if (it != vars.end()) {
          out += it->second;
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(tmpl[i]);
    ++i;
  }
  return out;
}

std::string NotifyAddress() {
  // Like every credentials lookup, only HOME names the home directory here.
  std::string home = env::Get("HOME");
  if (home.empty()) return "";
  Result<std::string> data =
      file::ReadUserFile(file::Join({home, ".config/quarn/credentials"}), kCredentialsFileMaxBytes);
  if (!data.ok()) return "";
  std::string_view rest = *data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.size() >= kMaxCredentialsLine) return "";
    std::string_view t = text::TrimSpace(line);
    if (text::HasPrefix(t, "notify_phone=")) return std::string(t.substr(t.find('=') + 1));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "";
}

std::string EscalationPromptSummary(const PreInput& req, const EvaluateResponse& evalResp) {
  const std::string what = Summarize(req.toolName, req.toolInput);
  const std::string why = PolicyReason(evalResp);
  std::vector<std::string> parts;
  parts.push_back(what);
  std::string task = FirstNonEmptyEnv({"HERMES_KANBAN_TASK", "QUARN_TASK_ID", "OPENCLAW_TASK_ID"});
  if (!task.empty()) parts.push_back("task=" + task);
  if (!req.sessionID.empty()) {
    parts.push_back("session=" + ShortenForPrompt(req.sessionID, kPromptSessionBytes));
  }
  if (!evalResp.ruleID.empty()) parts.push_back("rule=" + evalResp.ruleID);
  parts.push_back("policy=" + why);
  parts.push_back("what=" + what);
  parts.push_back("why=" + why);
  parts.push_back(
      "procedure=approve only if this matches the intended task; deny or ignore to block; timeout "
      "denies by default");
  parts.push_back("risk=human approval required before execution");
  parts.push_back("redaction=secret values redacted; raw tool input withheld from durable receipt");
  return text::Join(parts, " | ");
}

std::string ActionCategoryForEscalation(const PreInput& req, const EvaluateResponse& evalResp) {
  if (!evalResp.ruleID.empty()) return evalResp.ruleID;
  if (req.toolName == "Bash") {
    std::optional<policy::DeleteClassification> c =
        policy::ClassifyDeleteCommand(policy::ExtractMatchString(req.toolInput));
    if (c) return c->category;
  }
  return "";
}

void HandleEscalation(const PreInput& req, const EvaluateResponse& evalResp) {
  const EscalationTiming timing = CurrentEscalationTiming();

  // Only a real agent identity can be attributed an approval request.
  std::string id = AgentID();
  if (IsForbiddenGenericAgentID(id)) {
    Deny(
        "QUARN: invalid agent identity. This action requires human approval, but the acting "
        "agent has no real identity (" +
            text::Quote(id) +
            ") to attribute the request to; set QUARN_AGENT_ID to this agent instance name.",
        {},
        "[QUARN] quarn-hook escalation refused — unattributable agent identity (fail-closed): " +
            id + "\n");
  }

  // Nobody is there to approve an unattended run: it is denied at once and
  // needs no watchdog.
  if (!IsAttendedTrigger(env::Get("OPENCLAW_TRIGGER"))) {
    Deny(RenderTemplate(kTmplEscalationTimeout,
                        {{"tool_input_summary", Summarize(req.toolName, req.toolInput)}}));
  }

  // From here on the wait is bounded; a wait that cannot be bounded is
  // not started.
  if (Status st = StartWatchdog(timing.watchdog); !st.ok()) {
    Deny(kUnavailableReason, "QUARN: escalation watchdog cannot start: " + st.message() + "\n");
  }

  // What the request is about: a summary, the input's hash and the category.
  const EscalationClient client = NewEscalationClient();
  const std::string summary = EscalationPromptSummary(req, evalResp);
  const std::string inputHash = HashInput(req.toolInput);
  const std::string category = ActionCategoryForEscalation(req, evalResp);

  // A standing approval lets the call through; a failed check is passed over.
  Result<std::optional<StandingApproval>> standing =
      client.CheckStandingApproval(req.toolName, inputHash, req.sessionID, {category});
  if (standing.ok() && standing->has_value()) {
    Allow(RenderTemplate(kTmplStandingApproved, {{"expires_at", (*standing)->expiresAt}}) + "\n");
  }

  // The approval request, falling back to deny.
  EscalationRequest er;
  er.toolName = req.toolName;
  er.toolInputHash = inputHash;
  er.toolInputSummary = summary;
  er.sessionID = req.sessionID;
  er.agentID = AgentID();
  er.timeoutSeconds = 0;
  er.maxAttempts = timing.polls;
  er.fallbackVerdict = "deny";
  er.notifyChannel = "web,web_push";
  er.notifyAddress = NotifyAddress();
  er.actionCategory = category;
  CreateEscalationResult created = client.CreateEscalation(er);

  // Every failed creation denies; a rate limit that names its code, with that
  // code's reason.
  if (const auto* rl = std::get_if<EscalationRateLimitError>(&created)) {
    if (std::optional<std::string> code = RateLimitCode(rl->body)) {
      Deny(RateLimitReason(*code), {}, "QUARN: escalation rate limited: " + *code + "\n");
    }
    Deny(kUnavailableReason, "QUARN: escalation create failed: " + rl->Message() + "\n");
  }
  if (const auto* err = std::get_if<Error>(&created)) {
    Deny(kUnavailableReason, "QUARN: escalation create failed: " + err->message() + "\n");
  }
  const EscalationResponse& esc = std::get<EscalationResponse>(created);

  // Where the approver decides, and which request the call waits for.
  output::Err(WaitingNotice(esc) + " Waiting for their decision (escalation " +
              esc.escalationID.substr(0, kShownIDBytes) + ")...\n");

  // Polls for the decision: approved lets the call run, denied or timed out denies.
  const std::map<std::string, std::string> vars = {{"tool_input_summary", summary}};
  for (int attempt = 1; attempt <= timing.polls; ++attempt) {
    GetClock().Sleep(timing.pollInterval);
    Result<EscalationStatus> st = client.GetEscalation(esc.escalationID);
    if (!st.ok()) {
      output::Err(PollLine(attempt, timing.polls, " failed: " + st.error().message() + "\n"));
      continue;
    }
    output::Err(PollLine(attempt, timing.polls, " — status: " + st->status + "\n"));
    if (st->status == "approved") Allow("QUARN ✓ " + req.toolName + " [escalation approved]\n");
    if (st->status == "denied") Deny(RenderTemplate(kTmplEscalationDenied, vars));
    if (st->status == "timeout") Deny(RenderTemplate(kTmplEscalationTimeout, vars));
  }

  // No decision in time: withdraw the request and hold the call.
  (void)client.CancelEscalation(esc.escalationID);
  Deny(RenderTemplate(kTmplEscalationHold,
                      {{"tool_input_summary", summary}, {"max", std::to_string(timing.polls)}}));
}

}  // namespace quarn::hook
