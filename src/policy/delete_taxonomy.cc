#include "policy/delete_taxonomy.h"

#include "base/regex.h"
#include "policy/delete_targets.h"
#include "policy/shell_expansion.h"

namespace quarn::policy {

namespace delete_catalog {

// Every rm pattern wants the word rm at the start or after white space and a
// first argument that is a single-dash flag group holding r or f; the path
// patterns want the path as the argument right after it (one optional ").
const char kRmCommandRE[] = R"((?i)(^|[;&|[:space:]])rm[[:space:]]+-[A-Za-z]*[rf][A-Za-z]*)";
const char kMktempBoundedRE[] =
    R"((?is)(mktemp[[:space:]]+-d|mktemp[[:space:]].*).*(rm[[:space:]]+-[A-Za-z]*[rf][A-Za-z]*[[:space:]]+"?\$[A-Za-z_][A-Za-z0-9_]*"?))";
const char kTempPathRE[] =
    R"((?i)(^|[[:space:]])rm[[:space:]]+-[A-Za-z]*[rf][A-Za-z]*[[:space:]]+("?)(/tmp/|/var/tmp/|/run/user/[0-9]+/|\$TMPDIR/))";
const char kGeneratedPathRE[] =
    R"((?i)(^|[[:space:]])rm[[:space:]]+-[A-Za-z]*[rf][A-Za-z]*[[:space:]]+("?)(\.next/|dist/|build/|coverage/|node_modules/|target/|\.pytest_cache/|\.ruff_cache/|\.cache/))";
const char kWorktreeCleanupRE[] =
    R"((?i)(^|[;&|[:space:]])git[[:space:]]+clean[[:space:]]+-[A-Za-z]*[df][A-Za-z]*)"
    R"(|(^|[[:space:]])rm[[:space:]]+-[A-Za-z]*[rf][A-Za-z]*[[:space:]]+("?)(\.git/worktrees/|\.worktrees/|worktrees/))";
// Not tied to the rm word: such a path anywhere in the command counts.
const char kProtectedPathRE[] =
    R"((?i)(\.hermes/(agent-hooks|audit|receipts|polic|memories)|quarn-enforce-shell|guard_rules\.json|/etc/|/usr/|/var/lib/|\.ssh/|\.env|secrets?))";
const char kHomeSystemRE[] =
    R"((?i)(^|[[:space:]])rm[[:space:]]+-[A-Za-z]*[rf][A-Za-z]*[[:space:]]+("?)(/|~|\$HOME|/home/[^[:space:]/]+)([[:space:]]|/|$))";
const char kUnknownVariableRE[] =
    R"((?i)(^|[[:space:]])rm[[:space:]]+-[A-Za-z]*[rf][A-Za-z]*[[:space:]]+"?\$[A-Za-z_][A-Za-z0-9_]*"?)";

}  // namespace delete_catalog

namespace {

using namespace delete_catalog;

// Compiled on first use. The three patterns that open the classification
// need "rm" (the git clean cleanup "clean"), ASCII case aside (see
// GuardedRegex), so a command without them compiles nothing.
struct Patterns {
  GuardedRegex rmCommand{kRmCommandRE, {"rm"}};
  GuardedRegex mktempBounded{kMktempBoundedRE, {"rm"}};
  GuardedRegex tempPath{kTempPathRE, {}};
  GuardedRegex generatedPath{kGeneratedPathRE, {}};
  GuardedRegex worktreeCleanup{kWorktreeCleanupRE, {"clean", "rm"}};
  GuardedRegex protectedPath{kProtectedPathRE, {}};
  GuardedRegex homeSystem{kHomeSystemRE, {}};
  GuardedRegex unknownVariable{kUnknownVariableRE, {}};
};

const Patterns& GetPatterns() {
  static const Patterns* patterns = new Patterns();
  return *patterns;
}

// One row of the classification table: the test that selects it is applied
// in ClassifyDeleteCommand, in this order.
struct Row {
  const char* category;
  bool receiptOnly;
  bool leaseEligible;
  bool stepUp;
  const char* reason;
};

constexpr Row kTempScratch = {"delete.temp_scratch_cleanup", true, false, false,
                              "bounded temp/scratch cleanup"};
constexpr Row kPolicyAuditHookTamper = {
    "delete.policy_audit_hook_tamper", false, false, true,
    "policy, audit, hook, or secret path deletion requires explicit approval"};
constexpr Row kHomeSystemOrShared = {
    "delete.home_system_or_shared_path", false, false, true,
    "home, root, or system path deletion requires explicit approval"};
constexpr Row kGeneratedOwnedArtifact = {"delete.generated_owned_artifact", true, true, false,
                                         "generated owned artifact cleanup"};
constexpr Row kProjectWorktreeCleanup = {
    "delete.project_worktree_cleanup", false, true, true,
    "project worktree cleanup is lease eligible but requires scoped approval"};
constexpr Row kCrossRepoOrUnknownScope = {
    "delete.cross_repo_or_unknown_scope", false, false, true,
    "delete target uses unresolved variable without same-command temp proof"};
constexpr Row kBroadRecursiveUnknown = {
    "delete.broad_recursive_unknown", false, false, true,
    "broad or unknown recursive delete requires explicit approval"};

DeleteClassification Make(const Row& row) {
  return DeleteClassification{row.category, row.receiptOnly, row.leaseEligible, row.stepUp,
                              row.reason};
}

std::optional<DeleteClassification> ClassifyWritten(std::string_view command) {
  const Patterns& p = GetPatterns();
  // The rows that let a delete through hold only when everything the
  // command deletes is bounded (every rm operand qualifies and no git clean
  // runs beside it) and the command runs nothing else. A bounded delete
  // beside other commands neither grants nor withholds approval for them:
  // once the protected-path and home rows have had their say, the command
  // counts as no delete. A same-command mktemp proves bounded only the
  // variables the command assigned from it.
  const bool worktree = p.worktreeCleanup.Match(command);
  std::optional<RmReach> scratch;
  auto scratchReach = [&] {
    if (!scratch) scratch = ScratchRmReach(command);
    return *scratch;
  };
  bool besideOthers = false;
  if (!worktree && p.mktempBounded.Match(command)) {
    if (scratchReach() == RmReach::kAlone) return Make(kTempScratch);
    besideOthers = scratchReach() == RmReach::kBesideOthers;
  }
  if (!worktree && !p.rmCommand.Match(command)) return std::nullopt;
  if (p.protectedPath.Match(command)) return Make(kPolicyAuditHookTamper);
  if (p.homeSystem.Match(command)) return Make(kHomeSystemOrShared);
  if (!worktree) {
    if (besideOthers) return std::nullopt;
    if (p.tempPath.Match(command) && scratchReach() != RmReach::kUnbounded) {
      if (scratchReach() == RmReach::kBesideOthers) return std::nullopt;
      return Make(kTempScratch);
    }
    if (p.generatedPath.Match(command)) {
      const RmReach generated = GeneratedRmReach(command);
      if (generated == RmReach::kBesideOthers) return std::nullopt;
      if (generated == RmReach::kAlone) return Make(kGeneratedOwnedArtifact);
    }
  }
  if (worktree) return Make(kProjectWorktreeCleanup);
  if (p.unknownVariable.Match(command)) return Make(kCrossRepoOrUnknownScope);
  return Make(kBroadRecursiveUnknown);
}

// The delete the further readings find (as bash expands the command, as
// the simple commands it runs, and those that stand apart from it), when it
// needs approval.
std::optional<DeleteClassification> ClassifyExpanded(const StaticExpansion& expanded) {
  for (std::string_view reading : expanded.Readings()) {
    std::optional<DeleteClassification> del = ClassifyWritten(reading);
    if (del && del->stepUp) return del;
  }
  return std::nullopt;
}

}  // namespace

std::vector<const GuardedRegex*> delete_catalog::GuardedPatterns() {
  const Patterns& p = GetPatterns();
  return {&p.rmCommand,       &p.mktempBounded, &p.tempPath,   &p.generatedPath,
          &p.worktreeCleanup, &p.protectedPath, &p.homeSystem, &p.unknownVariable};
}

// The command as written and, when that finds no delete, as bash expands it
// (r''m -rf, \rm -rf, {rm,-rf,/}, $'\x72m' -rf) and as the simple commands
// it runs ((rm -rf /), /bin/rm -rf /, sh -c "{rm,-rf,/}"): what bash joins,
// decodes, expands or runs apart hides no delete that needs approval. The
// further readings only ever ask for approval; they never let a delete
// through. Where the written text is a delete, its own operand reading
// ("/tmp/my dir" one word) decides.
std::optional<DeleteClassification> ClassifyDeleteCommand(std::string_view command) {
  // The texts the classification needs ("rm", "clean") hold no blank,
  // operator or "/": where no reading may hold one, there is no delete.
  const Patterns& p = GetPatterns();
  if (!ReadingsMayHold(command, [&p](std::string_view text) {
        return p.rmCommand.MayMatch(text) || p.worktreeCleanup.MayMatch(text);
      })) {
    return std::nullopt;
  }
  std::optional<DeleteClassification> del = ClassifyWritten(command);
  if (del || !MayExpand(command)) return del;
  return ClassifyExpanded(ExpandStatically(command));
}

std::optional<DeleteClassification> ClassifyDeleteCommand(std::string_view command,
                                                          const StaticExpansion* expanded) {
  std::optional<DeleteClassification> del = ClassifyWritten(command);
  if (del || expanded == nullptr) return del;
  return ClassifyExpanded(*expanded);
}

}  // namespace quarn::policy
