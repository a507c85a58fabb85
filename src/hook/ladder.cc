#include "hook/ladder.h"

#include "base/output.h"

namespace quarn::hook {

int runGovernedPreWith(std::string_view input) {
  output::Err("[QUARN] governed decision path not built yet\n");
  return 0;
}

}  // namespace quarn::hook
