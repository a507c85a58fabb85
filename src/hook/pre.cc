#include "hook/pre.h"

#include <cstdio>
#include <exception>
#include <string>

#include "base/env.h"
#include "base/file.h"
#include "base/output.h"
#include "hook/identity.h"
#include "hook/ladder.h"

namespace quarn::hook {

// The two reasons are spelled once, as literals, so that their deny lines can
// be written out in advance: an internal failure may be a lack of memory.
#define QUARN_GATE_INTERNAL_FAILURE \
  "QUARN: internal error (conformance gate active \xE2\x80\x94 failing closed)"
#define QUARN_INTERNAL_FAILURE "QUARN: internal error \xE2\x80\x94 failing closed."
#define QUARN_DENY_LINE(reason)                                                                   \
  "{\"hookSpecificOutput\":{\"hookEventName\":\"PreToolUse\",\"permissionDecision\":\"deny\"," \
  "\"permissionDecisionReason\":\"" reason "\"}}\n"

const char kGateInternalFailureReason[] = QUARN_GATE_INTERNAL_FAILURE;
const char kInternalFailureReason[] = QUARN_INTERNAL_FAILURE;

namespace {

constexpr char kUnavailable[] = "QUARN governance unavailable \xE2\x80\x94 tool call proceeding\n";

constexpr char kGateInternalFailureLine[] = QUARN_DENY_LINE(QUARN_GATE_INTERNAL_FAILURE);
constexpr char kInternalFailureLine[] = QUARN_DENY_LINE(QUARN_INTERNAL_FAILURE);

#undef QUARN_DENY_LINE
#undef QUARN_INTERNAL_FAILURE
#undef QUARN_GATE_INTERNAL_FAILURE

// What an internal failure ends the call with, as far as the routing has got.
enum class FailurePosture { kFailClosed, kGate, kAdvisory };
FailurePosture failurePosture = FailurePosture::kFailClosed;

PrePostures& Postures() {
  static PrePostures& p = *new PrePostures;
  return p;
}

int RoutePre() {
  failurePosture = FailurePosture::kFailClosed;
  const PrePostures& p = Postures();
  if (p.gateConfigured != nullptr && p.gateConfigured() && p.runConformancePre != nullptr) {
    failurePosture = FailurePosture::kGate;
    return p.runConformancePre();
  }
  if (NormalizeQuarnMode(env::Get("QUARN_MODE")) == "learning") {
    return p.runLearningPre != nullptr ? p.runLearningPre() : 0;
  }
  // No key: allow without reading the call (fail-open for unconfigured machines).
  if (env::Get("QUARN_API_KEY").empty()) return 0;

  Result<std::string> input = file::ReadStdin();
  if (!input.ok()) {
    output::Err(kUnavailable);
    return 0;
  }
  return RunGovernedPreWith(*input);
}

}  // namespace

void SetPrePostures(const PrePostures& postures) { Postures() = postures; }

int RunPre() {
  try {
    return RoutePre();
  } catch (const std::exception& e) {
    return PreInternalFailure(e.what());
  } catch (...) {
    return PreInternalFailure("unknown exception");
  }
}

void ReportInternalFailure(const char* what) noexcept {
  char line[512];
  int n = std::snprintf(line, sizeof line, "[QUARN] internal error: %s\n", what);
  if (n < 0) return;
  if (static_cast<size_t>(n) >= sizeof line) {  // cut long texts, keep the line
    n = sizeof line - 1;
    line[n - 1] = '\n';
  }
  output::Err(std::string_view(line, static_cast<size_t>(n)));
}

int PreInternalFailure(const char* what) noexcept {
  ReportInternalFailure(what);
  if (output::OwnsVerdict()) return 2;  // the deny line is out already
  switch (failurePosture) {
    case FailurePosture::kAdvisory:
      output::Err(kUnavailable);
      return 0;
    case FailurePosture::kGate:
      if (output::ClaimVerdict()) output::Out(kGateInternalFailureLine);
      return 2;
    case FailurePosture::kFailClosed:
      break;
  }
  if (output::ClaimVerdict()) output::Out(kInternalFailureLine);
  return 2;
}

void NoteAdvisoryPosture() { failurePosture = FailurePosture::kAdvisory; }

}  // namespace quarn::hook
