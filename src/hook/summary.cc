#include "hook/summary.h"

#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "policy/redaction.h"

namespace quarn::hook {
namespace {

constexpr std::string_view kHashPrefix = "sha256:";
constexpr std::string_view kSeparator = ": ";
constexpr std::string_view kCommandUnavailable = "Bash: [command unavailable]";
constexpr std::string_view kDetailsRedacted = "[details redacted]";

constexpr std::string_view kCommandMember = "command";
constexpr std::string_view kFilePathMember = "file_path";

// Tools summarised by a fixed text that shows none of their input.
struct FixedSummary {
  std::string_view tool;
  std::string_view summary;
};
constexpr FixedSummary kFixedSummaries[] = {
    {"Glob", "Glob: [pattern redacted]"},
    {"Grep", "Grep: [pattern redacted]"},
    {"WebFetch", "WebFetch: [url redacted]"},
};

// Tools summarised by the redacted last element of their file_path.
constexpr std::string_view kFilePathTools[] = {"Write", "Edit", "Read"};

// Decodes one string member of a tool input as a record with that single
// field would be bound: the whole input must be one JSON value that is an
// object or null; every member whose name equals `field` exactly or under case
// folding is applied in order (last string wins, null leaves the value as it
// is) and any other type fails the decode. nullopt when the decode fails.
std::optional<std::string> DecodeStringMember(std::string_view toolInput,
                                              std::string_view field) {
  Result<json::Value> parsed = json::ParseWholeAnyDepth(toolInput);
  if (!parsed.ok()) return std::nullopt;
  std::string out;
  if (!json::BindCheckObject(*parsed, "").ok() || !json::BindString(*parsed, field, &out).ok()) {
    return std::nullopt;
  }
  return out;
}

std::string Generic(std::string_view toolName) {
  std::string out(toolName);
  out += kSeparator;
  out += kDetailsRedacted;
  return out;
}

}  // namespace

std::string Summarize(std::string_view toolName, std::string_view toolInput) {
  if (toolName == "Bash") {
    std::optional<std::string> command = DecodeStringMember(toolInput, kCommandMember);
    if (!command || text::TrimSpace(*command).empty()) return std::string(kCommandUnavailable);
    std::string out(toolName);
    out += kSeparator;
    out += policy::SummarizeBashCommand(*command);
    return out;
  }
  for (std::string_view tool : kFilePathTools) {
    if (toolName != tool) continue;
    std::optional<std::string> path = DecodeStringMember(toolInput, kFilePathMember);
    if (!path || path->empty()) return Generic(toolName);
    std::string out(toolName);
    out += kSeparator;
    out += policy::SafeBasename(*path);
    return out;
  }
  for (const FixedSummary& fixed : kFixedSummaries) {
    if (toolName == fixed.tool) return std::string(fixed.summary);
  }
  return Generic(toolName);
}

std::string HashInput(std::string_view toolInput) {
  std::string out(kHashPrefix);
  out += crypto::Sha256Hex(toolInput);
  return out;
}

}  // namespace quarn::hook
