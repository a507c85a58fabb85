// Child-agent spawn detector: recognises shell commands that start another
// agent outside governance, either by stripping this system's identity or
// hook from the child's environment, or by launching a foreign agent runtime
// that has no adapter here. Pure; safe from any thread.
#ifndef QUARN_POLICY_SPAWN_CLASSIFIER_H_
#define QUARN_POLICY_SPAWN_CLASSIFIER_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"

namespace quarn::policy {

struct StaticExpansion;

struct ChildAgentSpawn {
  std::string category;  // "spawn.governance_stripped" or "spawn.ungoverned_foreign_agent"
  bool stepUp = false;   // needs human approval
  bool deny = false;     // is to be refused
  std::string reason;
};

// Classifies a command text (as ExtractMatchString yields it); nullopt when
// the command is not a spawn. First match wins: governance stripping, then
// a foreign agent runtime, each on the text as written, as bash expands it
// and as the simple commands it runs (ExpandStatically), so e''nv -i,
// {env,-i}, e\<line feed>nv -i, (env -i x) and /usr/bin/env -i are read as
// env -i.
std::optional<ChildAgentSpawn> ClassifyChildAgentSpawn(std::string_view command);
// The same, given the command's second reading, null when it has none to
// add (MayExpand is false): one reading serves several classifiers.
std::optional<ChildAgentSpawn> ClassifyChildAgentSpawn(std::string_view command,
                                                       const StaticExpansion* expanded);

// The fixed catalogue, exposed for tests and benchmarks.
namespace spawn_catalog {
extern const char kGovernanceStrippedSpawnRE[];
extern const char kUngovernedForeignAgentRE[];
extern const char kGovernanceStrippedCategory[];
extern const char kGovernanceStrippedReason[];
extern const char kForeignAgentCategory[];
extern const char kForeignAgentReason[];
// The two patterns as the classifier holds them, in that order.
std::vector<const GuardedRegex*> GuardedPatterns();
}  // namespace spawn_catalog

}  // namespace quarn::policy

#endif  // QUARN_POLICY_SPAWN_CLASSIFIER_H_
