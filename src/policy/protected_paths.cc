#include "policy/protected_paths.h"

namespace quarn::policy {

std::string normalizedHomeDir() { return ""; }
std::string normalizeProtectedPath(std::string_view value, std::string_view) {
  return std::string(value);
}
std::vector<std::string> parseProtectedPathsWithHome(std::string_view, std::string_view) {
  return {};
}
std::vector<std::string> ParseProtectedPaths(std::string_view raw) {
  return parseProtectedPathsWithHome(raw, normalizedHomeDir());
}
std::string protectedPathEvidence(std::string_view) { return ""; }
std::string expandHomeReferences(std::string_view evidence, std::string_view) {
  return std::string(evidence);
}
std::string matchingProtectedPathWithHome(std::string_view, const std::vector<std::string>&,
                                          std::string_view) {
  return "";
}
std::string MatchingProtectedPath(std::string_view toolInput,
                                  const std::vector<std::string>& protectedPaths) {
  return matchingProtectedPathWithHome(toolInput, protectedPaths, normalizedHomeDir());
}

}  // namespace quarn::policy
