// The install and uninstall commands: dry runs unless --apply; install --apply
// runs the survival battery first and refuses to write when any everyday call
// would be blocked. A hook path whose entries uninstall could not recognise
// is refused; without --hook-path, install warns on `errOut` when the PATH
// search finds no quarn-hook (the host would not find it either). Reports go
// to `out`, refusals ("BLOCKED ...") to `errOut`.
// Exit codes: 0 success, 64 flag error or help, 78 refused or not written.
#ifndef QUARN_SETUP_INSTALL_H_
#define QUARN_SETUP_INSTALL_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/output.h"
#include "base/result.h"

namespace quarn::setup {

inline constexpr char kInstallerVersion[] = "0.1.0";
inline constexpr int kExitRefused = 78;

// `homeFlag` when non-empty, else HOME when non-empty, else none.
std::optional<std::string> ResolveHome(std::string_view homeFlag);

// Reads one line (through the first line feed, or to the end of input).
// Reaching the end of input is not an error.
using LineReader = std::function<Result<std::string>()>;

// One line of standard input.
Result<std::string> ReadStdinLine();

// Where the API key comes from: "stdin", "flag", "env" or "" for none. The
// key itself is never kept. Errors are the BLOCKED refusals.
Result<std::string> ResolveInstallAPIKey(std::string_view flagValue, bool nonInteractive,
                                         const LineReader& in);

// The AUTH line for a source (the key is shown only as a fixed mask).
void PrintAuthLine(const output::Sink& out, std::string_view source);

// The commands; `argv` is the command line after the command word. `in` is
// what `install --api-key -` reads from (standard input when unset).
int RunInstall(const std::vector<std::string>& argv, const output::Sink& out,
               const output::Sink& errOut, const LineReader& in = nullptr);
int RunUninstall(const std::vector<std::string>& argv, const output::Sink& out,
                 const output::Sink& errOut);

}  // namespace quarn::setup

#endif  // QUARN_SETUP_INSTALL_H_
