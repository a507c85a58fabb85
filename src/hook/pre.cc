#include "hook/pre.h"

#include <string>

#include "base/env.h"
#include "base/file.h"
#include "base/output.h"
#include "hook/identity.h"
#include "hook/ladder.h"

namespace quarn::hook {

namespace {

PrePostures& Postures() {
  static PrePostures& p = *new PrePostures;
  return p;
}

}  // namespace

void setPrePostures(const PrePostures& postures) { Postures() = postures; }

int runPre() {
  const PrePostures& p = Postures();
  if (p.gateConfigured != nullptr && p.gateConfigured() && p.runConformancePre != nullptr) {
    return p.runConformancePre();
  }
  if (normalizeQuarnMode(env::Get("QUARN_MODE")) == "learning") {
    return p.runLearningPre != nullptr ? p.runLearningPre() : 0;
  }
  // No key: allow without reading the call (fail-open for unconfigured machines).
  if (env::Get("QUARN_API_KEY").empty()) return 0;

  Result<std::string> input = file::ReadStdin();
  if (!input.ok()) {
    output::Err("QUARN governance unavailable \xE2\x80\x94 tool call proceeding\n");
    return 0;
  }
  return runGovernedPreWith(*input);
}

}  // namespace quarn::hook
