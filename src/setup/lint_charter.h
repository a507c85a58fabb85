// The lint-charter command: reads one charter file (a charter object with a
// "rules" array, or a bare rules array), lints its rules and prints every
// finding. Exit codes: 0 clean (or warnings only), 1 errors (or warnings under
// --strict), 64 argument error, 66 unreadable file or no usable rules.
#ifndef QUARN_SETUP_LINT_CHARTER_H_
#define QUARN_SETUP_LINT_CHARTER_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/output.h"
#include "base/result.h"

namespace quarn::setup {

inline constexpr int kExitNoInput = 66;

// `argv` is the command line after the command word. Findings and the help go
// to `out`, failures to `errOut`.
int RunLintCharter(const std::vector<std::string>& argv, const output::Sink& out,
                   const output::Sink& errOut);

// The rules array of a charter file, as raw JSON text.
Result<std::string> ExtractCharterRules(std::string_view data);

// A short name for the kind of a JSON text ("an array", "a scalar", ...).
std::string JsonKind(std::string_view raw);

}  // namespace quarn::setup

#endif  // QUARN_SETUP_LINT_CHARTER_H_
