#include "hook/shadow_log.h"

namespace quarn::hook {

// The guard-rule match, the locked tally update and the summary upload go here.
void shadowEvaluate(const preInput& req) {}

}  // namespace quarn::hook
