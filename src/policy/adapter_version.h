// The adapter identity every record and request the hook sends about itself
// carries: a fixed adapter name and a process-wide version.
#ifndef QUARN_POLICY_ADAPTER_VERSION_H_
#define QUARN_POLICY_ADAPTER_VERSION_H_

#include <string>
#include <string_view>

namespace quarn::policy {

inline constexpr char kAdapterName[] = "quarn-claude-code";
inline constexpr char kDefaultAdapterVersion[] = "0.2.0";

// The process-wide adapter version: "0.2.0" until the entry replaces it at
// start-up. Read it each time a record or request is built; never cache it.
const std::string& AdapterVersion();

// Replaces the adapter version. Only the entry calls this, on the main thread,
// before any command runs or any background thread exists.
void SetAdapterVersion(std::string_view version);

// "quarn-claude-code@" + AdapterVersion().
std::string CapturedByString();

}  // namespace quarn::policy

#endif  // QUARN_POLICY_ADAPTER_VERSION_H_
