// Protected paths: locations the user designates (QUARN_PROTECTED_PATHS,
// read by the caller) and the first of them a tool call touches. Matching is
// a plain case-insensitive substring test on what the call reaches: its path
// and command members, a Glob's pattern, where its paths lead from the
// directory the host runs it in, and that directory itself for the calls that
// act in it; references to the home directory are expanded. The only outside
// input read here is the home directory (HOME), afresh on every call.
#ifndef QUARN_POLICY_PROTECTED_PATHS_H_
#define QUARN_POLICY_PROTECTED_PATHS_H_

#include <string>
#include <string_view>
#include <vector>

namespace quarn::policy {

// The protected path list for the raw value of QUARN_PROTECTED_PATHS:
// entries split at "," and ";", trimmed, backslashes made slashes, quotes
// stripped, a leading "~" expanded, trailing slashes removed, lower-cased;
// entries shorter than 2 bytes dropped. Empty for a blank value.
std::vector<std::string> ParseProtectedPaths(std::string_view raw);

// The first entry of `protectedPaths` (list order, text unchanged) that the
// call touches; "" when none does. `toolName` exactly as the host sends it,
// `toolInput` the raw JSON tool input, `cwd` the hook input's cwd (may be
// empty). Entries are expected in the form ParseProtectedPaths gives and are
// not normalised again.
std::string MatchingProtectedPath(std::string_view toolName, std::string_view toolInput,
                                  std::string_view cwd,
                                  const std::vector<std::string>& protectedPaths);

// --- Parts (exposed for tests) ----------------------------------------------

// HOME with backslashes made slashes, lower-cased, trailing slashes removed;
// "" when unset (and for "/").
std::string NormalizedHomeDir();
std::string NormalizeProtectedPath(std::string_view value, std::string_view home);
std::vector<std::string> ParseProtectedPathsWithHome(std::string_view raw, std::string_view home);
// Joined by line feeds: the JSON string members file_path, filePath, path,
// notebook_path, command and cmd (empty strings included) and a Glob's
// pattern, as given; a shell tool's command and cmd as bash expands them and
// as the simple commands it runs (ExpandStatically), when that may differ;
// the non-empty path members as the kernel opens them (file::CleanSlashes)
// and where they lead (joined to `cwd` when relative, cleaned lexically),
// each when that differs from the member, and where a Glob's pattern leads
// from the directory it searches; `cwd` itself for a shell tool's call and
// for a Glob or Grep without an absolute path. "" for input that is not a
// JSON object.
std::string ProtectedPathEvidence(std::string_view toolName, std::string_view toolInput,
                                  std::string_view cwd);
// ${home}, $home and a free-standing "~" replaced by `home` in lower-cased
// evidence; unchanged without a home directory.
std::string ExpandHomeReferences(std::string_view evidence, std::string_view home);
std::string MatchingProtectedPathWithHome(std::string_view toolName, std::string_view toolInput,
                                          std::string_view cwd,
                                          const std::vector<std::string>& protectedPaths,
                                          std::string_view home);

}  // namespace quarn::policy

#endif  // QUARN_POLICY_PROTECTED_PATHS_H_
