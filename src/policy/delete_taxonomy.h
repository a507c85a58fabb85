// Delete taxonomy: sorts recursive or forced deletions (rm with an r or f
// flag, git clean) into eight categories, from bounded scratch cleanup to
// deletions of home, system, policy or secret paths. Safe from any thread;
// reads nothing but the environment's TMPDIR.
#ifndef QUARN_POLICY_DELETE_TAXONOMY_H_
#define QUARN_POLICY_DELETE_TAXONOMY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"

namespace quarn::policy {

struct StaticExpansion;

struct DeleteClassification {
  std::string category;        // "delete.*"
  bool receiptOnly = false;    // only needs to be recorded
  bool leaseEligible = false;  // an approval may cover the category for a time window
  bool stepUp = false;         // needs human approval
  std::string reason;
};

// Classifies a command text (as ExtractMatchString yields it); nullopt when
// the command is not a recursive or forced delete. The rows that let a
// delete through (mktemp proof, temp scratch, generated artifact) hold only
// when every operand of every rm in the command is such a target, none
// climbs out with "..", no git clean runs beside them, and a variable counts
// as proven only when the command's first statements assigned it from
// mktemp and nothing after them names it but to read it. Such a bounded
// delete lets through only itself: when the command also runs anything but
// those rm (and its leading mktemp assignments), it is no delete, unless the
// protected-path or home row holds. $TMPDIR/ counts as a temporary folder
// only while this process's TMPDIR names one (see ScratchRmReach); a
// temporary folder itself (/tmp/, /tmp//, $TMPDIR/) is no target in it. A
// command whose written text is no delete is read once more as bash expands
// it and as the simple commands it runs (ExpandStatically); a delete found
// only there counts when it needs approval.
std::optional<DeleteClassification> ClassifyDeleteCommand(std::string_view command);
// The same, given the command's second reading, null when it has none to
// add (MayExpand is false): one reading serves several classifiers.
std::optional<DeleteClassification> ClassifyDeleteCommand(std::string_view command,
                                                          const StaticExpansion* expanded);

// The fixed catalogue, exposed for tests and benchmarks.
namespace delete_catalog {
extern const char kRmCommandRE[];
extern const char kMktempBoundedRE[];
extern const char kTempPathRE[];
extern const char kGeneratedPathRE[];
extern const char kWorktreeCleanupRE[];
extern const char kProtectedPathRE[];
extern const char kHomeSystemRE[];
extern const char kUnknownVariableRE[];
// The patterns above as the classifier holds them, in that order.
std::vector<const GuardedRegex*> GuardedPatterns();
}  // namespace delete_catalog

}  // namespace quarn::policy

#endif  // QUARN_POLICY_DELETE_TAXONOMY_H_
