// Redaction of shell commands and file names before they are shown or
// recorded: credentials are removed, personal and system paths are cut to
// their last element, and the length is capped.
#ifndef QUARN_POLICY_REDACTION_H_
#define QUARN_POLICY_REDACTION_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"

namespace quarn::policy {

// Cap used for one-line command summaries.
inline constexpr int kCommandPreviewMaxLen = 240;

// Trims white space, applies the fixed redactions in order and, when
// maxLen > 0 and the result is longer than maxLen bytes, keeps its first
// maxLen - 3 bytes followed by "..." (the cut counts bytes and may split a
// character). maxLen <= 0 means no limit.
std::string RedactCommandPreview(std::string_view command, int maxLen);

// The redacted one-line form of a shell command: at most 240 bytes, plus
// " [truncated]" when the trimmed command itself was longer than 240 bytes
// and the preview ends with "...". "[empty command]" for a blank command.
std::string SummarizeBashCommand(std::string_view command);

// The redacted last element of a path ("." for an empty path).
std::string SafeBasename(std::string_view path);

namespace redaction_catalog {
// The redaction patterns in the order they apply, exposed for tests.
std::vector<const GuardedRegex*> GuardedPatterns();
}  // namespace redaction_catalog

}  // namespace quarn::policy

#endif  // QUARN_POLICY_REDACTION_H_
