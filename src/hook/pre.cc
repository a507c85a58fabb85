#include "hook/pre.h"

#include <cstdio>
#include <string>

#include "base/env.h"
#include "base/output.h"
#include "hook/identity.h"
#include "hook/ladder.h"

namespace quarn::hook {

namespace {

PrePostures& Postures() {
  static PrePostures& p = *new PrePostures;
  return p;
}

// All of standard input, however long. False when reading fails.
bool ReadAllStdin(std::string* out) {
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, stdin);
    out->append(buf, n);
    if (n < sizeof buf) return !std::ferror(stdin);
  }
}

}  // namespace

void setPrePostures(const PrePostures& postures) { Postures() = postures; }

int runPre() {
  const PrePostures& p = Postures();
  if (p.gateConfigured != nullptr && p.gateConfigured() && p.runConformancePre != nullptr) {
    return p.runConformancePre();
  }
  if (normalizeQuarnMode(env::Get("QUARN_MODE")) == "learning") {
    if (p.runLearningPre != nullptr) return p.runLearningPre();
    output::Err("[QUARN] learning mode not built yet \xE2\x80\x94 tool call proceeding\n");
    return 0;
  }
  // No key: allow without reading the call (fail-open for unconfigured machines).
  if (env::Get("QUARN_API_KEY").empty()) return 0;

  std::string input;
  if (!ReadAllStdin(&input)) {
    output::Err("QUARN governance unavailable \xE2\x80\x94 tool call proceeding\n");
    return 0;
  }
  return runGovernedPreWith(input);
}

}  // namespace quarn::hook
