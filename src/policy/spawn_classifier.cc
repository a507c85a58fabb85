#include "policy/spawn_classifier.h"

#include "base/regex.h"
#include "policy/shell_expansion.h"

namespace quarn::policy {

namespace spawn_catalog {

// env clearing the environment; env removing a governance variable; the
// shell's unset of one; QUARN_API_KEY blanked; the host's permission bypass.
const char kGovernanceStrippedSpawnRE[] =
    R"((?i)(^|[;&|\s])env\s+([^\n;|&]*\s)?(-i\b|--ignore-environment\b))"
    R"(|(^|[;&|\s])env\s+([^\n;|&]*\s)?(-u\s*|--unset[\s=])QUARN_(API_KEY|MODE|GATEWAY_URL|AGENT_ID|AGENT_NAME)\b)"
    R"(|(^|[;&|\s])unset\s+[^\n;|&]*\bQUARN_(API_KEY|MODE|GATEWAY_URL|AGENT_ID|AGENT_NAME)\b)"
    R"(|(^|[;&|\s])(export\s+)?QUARN_API_KEY=(''|""|)(\s|;|&|\||$))"
    R"(|--dangerously-skip-permissions\b)";

const char kUngovernedForeignAgentRE[] =
    R"((?i)(^|[;&|\s])(aider|cursor-agent|open-interpreter|gpt-engineer|smol-dev|smol-developer)\b)";

const char kGovernanceStrippedCategory[] = "spawn.governance_stripped";
const char kGovernanceStrippedReason[] =
    "child-agent spawn strips QUARN governance (cleared env, blanked/unset QUARN identity, or "
    "disabled hook) \xE2\x80\x94 the child would run un-governed";
const char kForeignAgentCategory[] = "spawn.ungoverned_foreign_agent";
const char kForeignAgentReason[] =
    "spawns a foreign agent runtime with no QUARN adapter \xE2\x80\x94 its tool calls cannot be "
    "governed on this host; step-up required to delegate";

}  // namespace spawn_catalog

namespace {

// Each pattern with texts of which every match holds one, ASCII case aside
// (see GuardedRegex): "env" or "quarn_" or the bypass flag's "dangerou"; a
// name of the foreign runtimes or a part of it free of 'k' and 's'.
struct Patterns {
  GuardedRegex governanceStripped{spawn_catalog::kGovernanceStrippedSpawnRE,
                                  {"env", "quarn_", "dangerou"}};
  GuardedRegex foreignAgent{spawn_catalog::kUngovernedForeignAgentRE,
                            {"aider", "agent", "interpreter", "engineer", "mol-dev"}};
};

const Patterns& GetPatterns() {
  static const Patterns* patterns = new Patterns();
  return *patterns;
}

}  // namespace

std::vector<const GuardedRegex*> spawn_catalog::GuardedPatterns() {
  const Patterns& p = GetPatterns();
  return {&p.governanceStripped, &p.foreignAgent};
}

std::optional<ChildAgentSpawn> ClassifyChildAgentSpawn(std::string_view command) {
  // The texts the patterns need hold no blank, operator or "/": where no
  // reading may hold one, there is no spawn to read.
  const Patterns& p = GetPatterns();
  if (!ReadingsMayHold(command, [&p](std::string_view text) {
        return p.governanceStripped.MayMatch(text) || p.foreignAgent.MayMatch(text);
      })) {
    return std::nullopt;
  }
  if (!MayExpand(command)) return ClassifyChildAgentSpawn(command, nullptr);
  const StaticExpansion expanded = ExpandStatically(command);
  return ClassifyChildAgentSpawn(command, &expanded);
}

std::optional<ChildAgentSpawn> ClassifyChildAgentSpawn(std::string_view command,
                                                       const StaticExpansion* expanded) {
  using namespace spawn_catalog;
  const Patterns& p = GetPatterns();
  // Each row on the command as written, as bash expands it (e''nv -i,
  // "aider", {sudo,id}) and as the simple commands it runs ((env -i x),
  // /usr/bin/env -i x, sh -c "{env,-i} x"): what bash joins, decodes,
  // expands or runs apart hides nothing.
  auto matches = [&](const GuardedRegex& re) {
    if (re.Match(command)) return true;
    if (expanded == nullptr) return false;
    for (std::string_view reading : expanded->Readings()) {
      if (re.Match(reading)) return true;
    }
    return false;
  };
  if (matches(p.governanceStripped)) {
    return ChildAgentSpawn{kGovernanceStrippedCategory, /*stepUp=*/false, /*deny=*/true,
                           kGovernanceStrippedReason};
  }
  if (matches(p.foreignAgent)) {
    return ChildAgentSpawn{kForeignAgentCategory, /*stepUp=*/true, /*deny=*/false,
                           kForeignAgentReason};
  }
  return std::nullopt;
}

}  // namespace quarn::policy
