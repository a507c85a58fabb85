// Who the caller is and where its per-account state lives: the tenant id, the
// path segment made from an identifier, the key scope derived from the API key,
// and the account directories under ~/.config/quarn/<key scope>/<account>/.
#ifndef QUARN_HOOK_TENANT_H_
#define QUARN_HOOK_TENANT_H_

#include <string>
#include <string_view>

namespace quarn::hook {

// The trimmed account id when non-empty, else the trimmed organisation id
// (possibly empty).
std::string TenantID(std::string_view accountID, std::string_view orgID);

// One safe path segment: trimmed; blank gives "unknown-account"; ASCII letters,
// digits, '-', '_' and '.' are kept and every other code point (or invalid
// byte) becomes one '_'. Never empty, never "." or ".." (those become "_" and
// "__"), never containing '/'.
std::string SafeStateScopeSegment(std::string_view value);

// The process-wide account scope ("unknown-account" at start).
std::string QuarnAccountScopeID();
// Sets it from a tenant id: "unknown-account" when blank, else its segment.
void SetQuarnAccountScope(std::string_view orgID);

// "default" when QUARN_API_KEY is empty, else the first 8 bytes of its SHA-256
// (untrimmed key) as 16 lower-case hex digits.
std::string QuarnKeyScope();

// Paths only; nothing is touched. Each is "" when the home directory is
// unknown (HOME unset or empty and no password-database entry): then no
// charter state is read or written at all.
std::string QuarnLocalStateDirForAccount(std::string_view accountScope);
std::string QuarnLocalStateDir();
std::string CharterCachePath();
std::string CharterCachePathForOrg(std::string_view orgID);
std::string CharterEpochPathForOrg(std::string_view orgID);
std::string SigningSeenPath();
std::string SigningSeenPathForOrg(std::string_view orgID);

}  // namespace quarn::hook

#endif  // QUARN_HOOK_TENANT_H_
