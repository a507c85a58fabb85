// Where the API key comes from: QUARN_API_KEY, three raw key files and a
// credentials file, searched once at start-up; a key found in a file is
// exported into QUARN_API_KEY for the rest of the process and its children.
#ifndef QUARN_HOOK_CREDENTIALS_H_
#define QUARN_HOOK_CREDENTIALS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"

namespace quarn::hook {

// Longest credentials-file line, its line feed included.
inline constexpr size_t kMaxCredentialsLine = 64 * 1024;
// Largest key or credentials file read; a larger one is unreadable, so a giant
// (or sparse) file at a key path costs no call its time.
inline constexpr size_t kCredentialsFileMaxBytes = 1 << 20;

struct CredentialFileCandidate {
  std::string path;
  bool toml = false;  // false: raw key file; true: credentials file
};

// In search order: ~/.quarn/quarn_api_key, ~/.openclaw/quarn_api_key,
// ~/.hermes/quarn_api_key, then $XDG_CONFIG_HOME/quarn/credentials (when
// XDG_CONFIG_HOME is non-empty) or ~/.config/quarn/credentials. Empty when the
// home directory is unknown.
std::vector<CredentialFileCandidate> QuarnCredentialFileCandidates();

// The first non-blank line, with a leading byte-order mark and surrounding
// white space removed. The error is that of opening or reading the file.
Result<std::string> ReadRawAPIKeyFile(const std::string& path);

// api_key of the [default] section of a credentials file (a small TOML subset;
// the first key line wins, even with an empty value).
Result<std::string> ReadDefaultAPIKeyFromCredentialsTOML(const std::string& path);

// The trimmed QUARN_API_KEY when not blank; else the first key found in the
// candidate files, which is then exported into QUARN_API_KEY. Records the
// credential source. Empty when there is no key.
std::string ResolveQuarnAPIKey();

// The recorded credential source; else "QUARN_API_KEY env var" when the
// variable is non-empty; else the path of the first candidate holding a key;
// else "unknown".
std::string DetectCredentialSource();

// Clears the recorded credential source (tests only).
void ResetCredentialSourceForTesting();

}  // namespace quarn::hook

#endif  // QUARN_HOOK_CREDENTIALS_H_
