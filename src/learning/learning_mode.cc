#include "learning/learning_mode.h"

#include <utility>

#include "base/env.h"
#include "base/text.h"
#include "hook/escalation.h"

namespace quarn::learning {

namespace {

LearningEscalateFn& EscalateSlot() {
  static LearningEscalateFn& fn = *new LearningEscalateFn(
      [](const hook::preInput& req, const hook::evaluateResponse& resp) -> int {
        hook::handleEscalation(req, resp);
      });
  return fn;
}

}  // namespace

const LearningEscalateFn& learningEscalate() { return EscalateSlot(); }

void setLearningEscalateForTesting(LearningEscalateFn fn) { EscalateSlot() = std::move(fn); }

std::string learningSessionOrigin() {
  if (env::Get("QUARN_SESSION_ORIGIN") == "autonomous") return "autonomous";
  std::string trigger(text::TrimSpace(env::Get("OPENCLAW_TRIGGER")));
  if (trigger.empty() || trigger == "user" || trigger == "manual" || trigger == "interactive") {
    return "interactive";
  }
  return "autonomous";
}

int runLearningPre() { return 0; }

int runLearningPreWith(std::string_view) { return 0; }

}  // namespace quarn::learning
