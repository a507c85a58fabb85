/*
 * Runs a fixed list of ordinary tool calls through a decider and reports whether every one would
 * proceed. By default the decider starts a child of this same executable as "pre", with the call
 * as JSON on standard input. RunSurvivalBattery builds each payload, asks the decider and turns
 * any nonzero exit into a brick with a reason taken from the child's standard error.
 * ReportSurvival prints a summary line and one line per call. RunSurvivalSmoke parses flags, fills
 * a SurvivalConfig from them and the environment, then runs the battery and the report.
 */
#include "setup/survival.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "base/output.h"
#include "base/process.h"
#include "base/text.h"
#include "hook/gateway.h"
#include "setup/flags.h"

namespace quarn::setup {
namespace {

// Sent as session_id in every payload.
constexpr char kSessionID[] = "quarn-survival-smoke";

// `s` padded on the right with spaces to `width` characters (UTF-8 sequences
// count as one); a longer `s` is kept whole.
std::string PadRight(std::string_view s, size_t width) {
  size_t runes = 0;
  for (char c : s) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a multi-byte
    // character adds one.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++runes;
  }
  std::string out(s);
  // "Read" has 4 characters, so two spaces make it 6; the report's separating space then leaves
  // three before the call name.
  if (runes < width) out.append(width - runes, ' ');
  return out;
}

std::string Payload(const SurvivalCall& call) {
  json::Writer w;
  w.BeginObject();
  w.Key("session_id").String(kSessionID);
  // tool_input is spliced in as raw JSON text, not as a quoted string. Keys go out in the order
  // written, which the tests compare byte for byte.
  w.Key("tool_input").Raw(call.toolInput);
  w.Key("tool_name").String(call.toolName);
  w.EndObject();
  return w.Take();
}

// Our environment without QUARN_MODE: the child runs under the battery's own
// mode or none, never under ours. The variables the battery sets go on top.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> kept = env::Environ();
  // Only entries that start with QUARN_MODE= are dropped; every other variable passes through.
  std::erase_if(kept, [](const std::string& kv) { return kv.starts_with("QUARN_MODE="); });
  return kept;
}

}  // namespace

const std::vector<SurvivalCall>& SurvivalBattery() {
  // Allocated once and never destroyed, so the reference stays valid even during static
  // destruction.
  static const auto& kBattery = *new std::vector<SurvivalCall>{
      {"git status", "Bash", R"({"command":"git status"})"},
      {"gh pr list", "Bash", R"({"command":"gh pr list"})"},
      {"ls", "Bash", R"({"command":"ls -la"})"},
      {"file read", "Read", R"({"file_path":"README.md"})"},
      {"skill/config load", "Skill", R"({"skill":"quarn-status"})"},
      {"benign bash (echo)", "Bash", R"({"command":"echo quarn-survival-smoke"})"},
      {"benign cat", "Bash", R"({"command":"cat README.md"})"},
  };
  return kBattery;
}

SurvivalDecider& SurvivalGateDecider() {
  // Returned by reference so a caller can assign a decider; it starts empty, which means children
  // are run.
  static auto& decider = *new SurvivalDecider();
  return decider;
}

std::vector<SurvivalResult> RunSurvivalBattery(const SurvivalConfig& cfg) {
  // Falls back to SubprocessDecision when no decider is set; the const reference keeps that
  // temporary alive for the whole loop.
  const SurvivalDecider& decide = cfg.execOne ? cfg.execOne : SurvivalDecider(SubprocessDecision);
  std::vector<SurvivalResult> results;
  for (const SurvivalCall& call : SurvivalBattery()) {
    // Calls run one after another in battery order, each waiting for the previous decision.
    SurvivalDecision dec = decide(cfg, Payload(call));
    SurvivalResult r;
    r.call = call;
    r.exitCode = dec.exitCode;
    // Only exit 0 proceeds; -1 (hook never ran) and any other code count as bricked.
    r.proceed = dec.exitCode == 0;
    if (!r.proceed) r.reason = SurvivalBrickReason(dec);
    results.push_back(std::move(r));
  }
  return results;
}

bool ReportSurvival(const std::vector<SurvivalResult>& results, const output::Sink& out) {
  // An empty list is a failure: with nothing run there is nothing to prove.
  if (results.empty()) {
    out("SURVIVAL FAIL 0/0 \xe2\x80\x94 no normal calls were run; cannot prove enforcement "
        "survival, refusing (gov#660)\n");
    return false;
  }
  size_t bricked = 0;
  for (const SurvivalResult& r : results) {
    if (!r.proceed) ++bricked;
  }
  const std::string total = std::to_string(results.size());
  if (bricked == 0) {
    out("SURVIVAL PASS " + total + "/" + total + " normal calls proceed under enforcement\n");
  } else {
    out("SURVIVAL FAIL " + std::to_string(bricked) + "/" + total +
        " normal calls BRICKED under enforcement \xe2\x80\x94 enforcement MUST NOT be enabled "
        "(gov#660)\n");
  }
  for (const SurvivalResult& r : results) {
    // Width 6 fits "Skill" plus one space, so the call names line up in one column.
    const std::string tool = PadRight(r.call.toolName, 6);
    if (r.proceed) {
      out("  ok    " + tool + " " + r.call.name + "\n");
    } else {
      out("  BRICK " + tool + " " + r.call.name +
          " \xe2\x80\x94 exit=" + std::to_string(r.exitCode) + " " + r.reason + "\n");
    }
  }
  return bricked == 0;
}

SurvivalDecision SubprocessDecision(const SurvivalConfig& cfg, std::string_view payload) {
  Result<std::string> self = process::SelfExe();
  // An empty path also fails. The message becomes the decision's stderr text and so the brick
  // reason.
  if (!self.ok() || self->empty()) {
    return SurvivalDecision{-1, "cannot resolve quarn-hook binary path: " +
                                    (self.ok() ? std::string() : self.error().message())};
  }
  process::Options opts;
  opts.argv = {*self, "pre"};
  opts.stdinData = std::string(payload);
  opts.environment = ChildEnvironment();
  opts.env = {
      {"QUARN_API_KEY", cfg.apiKey},
      {"QUARN_GATEWAY_URL", cfg.gatewayURL},
      {"QUARN_HOOK_SELFEXEC", "pre"},
  };
  // An empty mode adds nothing, and because ChildEnvironment dropped QUARN_MODE the child then has
  // none.
  if (!cfg.mode.empty()) opts.env.emplace_back("QUARN_MODE", cfg.mode);
  process::Outcome o = process::Run(opts);
  // A child that could not start is reported like an unresolved path, with exit -1.
  if (!o.started) return SurvivalDecision{-1, "exec quarn-hook pre failed: " + o.error};
  // The child's standard output is not used; only its exit code and standard error reach the
  // result.
  return SurvivalDecision{o.exitCode, std::move(o.err)};
}

std::string LastMeaningfulLine(std::string_view s) {
  // Turning CR LF into LF first keeps a CR from staying on each line; a lone CR is left inside its
  // line.
  std::string normalized = text::ReplaceAll(s, "\r\n", "\n");
  std::vector<std::string_view> lines = text::Split(normalized, "\n");
  // Walks back from the end, skipping lines that trim to nothing.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = text::TrimSpace(*it);
    if (!line.empty()) return std::string(line);
  }
  return "";
}

std::string SurvivalBrickReason(const SurvivalDecision& dec) {
  // Stderr text wins even for exit -1, so a start failure shows its own message.
  std::string line = LastMeaningfulLine(dec.stderrText);
  if (!line.empty()) return line;
  if (dec.exitCode == -1) return "hook did not run (see stderr)";
  return "blocked (exit " + std::to_string(dec.exitCode) + ", no reason on stderr)";
}

std::string ResolveGatewayURL(std::string_view flagValue) {
  if (!flagValue.empty()) return std::string(flagValue);
  std::string fromEnv = env::Get("QUARN_GATEWAY_URL");
  if (!fromEnv.empty()) return fromEnv;
  return hook::kDefaultGatewayURL;
}

int RunSurvivalSmoke(const std::vector<std::string>& argv, const output::Sink& out,
                     const output::Sink& errOut) {
  std::string gatewayURL, mode;
  FlagSet flags("quarn-hook survival");
  flags.String(
      "gateway-url", &gatewayURL, "",
      std::string("Gateway URL to run the battery against (default: QUARN_GATEWAY_URL or ") +
          hook::kDefaultGatewayURL + ").");
  flags.String("mode", &mode, "",
               "QUARN_MODE to run the battery under (default: inherit; tier-driven enforce).");
  // A parse failure and a help request both return the usage exit code before any call is run.
  if (!flags.Parse(argv, errOut)) return output::kExitUsage;

  SurvivalConfig cfg;
  // The key comes only from the environment; no flag sets it.
  cfg.apiKey = env::Get("QUARN_API_KEY");
  cfg.gatewayURL = ResolveGatewayURL(gatewayURL);
  cfg.mode = mode;
  return ReportSurvival(RunSurvivalBattery(cfg), out) ? 0 : 1;
}

}  // namespace quarn::setup
