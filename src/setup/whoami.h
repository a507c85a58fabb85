// The whoami command: which organisation, plan and active charter the
// configured API key reaches, at which gateway, and where the key came from.
// Two GET requests of its own (nothing cached, verified or written); the
// report goes to standard error. 0 when the report was printed, 1 when there
// is no key or the organisation request failed.
#ifndef QUARN_SETUP_WHOAMI_H_
#define QUARN_SETUP_WHOAMI_H_

#include <string>
#include <string_view>

#include "base/output.h"

namespace quarn::setup {

// The command, reporting to standard error.
int RunWhoami();
// The same, reporting to `errOut`.
int RunWhoamiTo(const output::Sink& errOut);

// The part of the key the report shows, without the "..." that follows it:
// at most the first 12 bytes, and never more than half of the key.
std::string KeyPrefix(std::string_view apiKey);

}  // namespace quarn::setup

#endif  // QUARN_SETUP_WHOAMI_H_
