/*
 * Checks the rm-operand reader and the mktemp-proof scanner against tables of shell command texts.
 * The mktemp cases compare the exact list of proven names, in assignment order. The reach cases
 * put each command through both ScratchRmReach and GeneratedRmReach, so every row fixes both
 * verdicts. Operands pins TMPDIR to an absolute folder so that its $TMPDIR rows resolve.
 * Statements leaves TMPDIR as the process has it, and none of its rows uses $TMPDIR.
 */
#include "policy/delete_targets.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.h"

namespace quarn::policy {
namespace {

TEST(DeleteTargetsTest, LeadingMktempVariables) {
  using V = std::vector<std::string_view>;
  struct Case {
    const char* command;
    V want;
  };
  // Each row lists the names in the order the command assigns them. A name named after the run
  // other than to be read drops out alone, as d does after "read d" while e stays.
  const Case cases[] = {
      {"d=$(mktemp -d); rm -rf $d", {"d"}},
      {"  \nd=\"$(mktemp -d -t x.XXXX)\"\nrm -rf \"$d\"", {"d"}},
      {"d=`mktemp`; e=$( mktemp --tmpdir=/var/tmp ) && rm -f $d $e", {"d", "e"}},
      {"d=$(mktemp -d) || exit 1; rm -rf ${d}", {"d"}},
      {"d=$(mktemp -d -q -u -t --directory --quiet --dry-run --tmpdir --suffix=.x x.X); rm $d",
       {"d"}},
      {"d=$(mktemp -p /var/tmp x.XXXX); rm -rf $d", {"d"}},
      // mktemp printing anything but one path: the shell would split it.
      {"d=$(mktemp --version); rm -rf $d", {}},
      {"d=$(mktemp --help); rm -rf $d", {}},
      {"d=$(mktemp --vers); rm -rf $d", {}},
      {"d=$(mktemp --dir); rm -rf $d", {}},
      {"d=$(mktemp -dq); rm -rf $d", {}},
      {"d=$(mktemp a.XXX b.XXX); rm -rf $d", {}},
      {"d=$(mktemp -p); rm -rf $d", {}},
      {"d=$(mktemp -- x.XXX); rm -rf $d", {}},
      // Not first, not unconditional, not a statement of its own, not only
      // mktemp: no proof.
      {"cd x; d=$(mktemp -d); rm -rf $d", {}},
      {"false && d=$(mktemp -d); rm -rf $d", {}},
      {"d=$(mktemp -d) rm -rf $d", {}},
      {"d=$(mktemp -d) | rm -rf $d", {}},
      {"d=$(mktemp -d) & rm -rf $d", {}},
      {"d=$(mktemp -d);; rm -rf $d", {}},
      {"d=$(mktemp -d; echo /); rm -rf $d", {}},
      {"d=$(mktemp $X); rm -rf $d", {}},
      {"d=$(mktemp \"a b\"); rm -rf $d", {}},
      {"d=$(MKTEMP -d); rm -rf $d", {}},
      {"9d=$(mktemp -d); rm -rf $9d", {}},
      // Named after the run other than to be read.
      {"d=$(mktemp -d); e=$(mktemp -d); read d; rm -rf $d $e", {"e"}},
      {"d=$(mktemp -d); rm -rf ${d:=/}", {}},
      {"d=$(mktemp -d); printf -vd /; rm -rf $d", {}},
      {"d=$(mktemp -d); d+=/..; rm -rf $d", {}},
      {"d=$(mktemp -d); cd $dd; rm -rf $d; echo ddd", {"d"}},
      {"d=$(mktemp -d); IFS=/; rm -rf $d", {}},
      {"d=$(mktemp -d); echo $IFS; rm -rf $d", {"d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Vectors of string_view compare by content and order, so a name found twice or out of order
    // fails the row.
    EXPECT_EQ(LeadingMktempVariables(c.command), c.want);
  }
}

// One-letter aliases keep each table row on a single line.
constexpr RmReach kU = RmReach::kUnbounded;
constexpr RmReach kA = RmReach::kAlone;
constexpr RmReach kB = RmReach::kBesideOthers;

// One command carries both verdicts, because the same text must be judged as a scratch delete and
// as a generated-artifact delete.
struct ReachCase {
  const char* command;
  RmReach scratch;
  RmReach generated;
};

// Both reach functions run on every row, so a change to one path's reading shows up against the
// other's expected verdict too.
void ExpectReach(const std::vector<ReachCase>& cases) {
  for (const ReachCase& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(ScratchRmReach(c.command), c.scratch);
    EXPECT_EQ(GeneratedRmReach(c.command), c.generated);
  }
}

// How operands are read: options, "--", redirections, quoting, globs, and
// rm words in every spelling the shell runs.
TEST(DeleteTargetsTest, Operands) {
  quarn::testing::EnvSaver env;
  // An absolute, non-root TMPDIR makes "$TMPDIR/a" count as scratch. "$TMPDIR/" alone is the
  // folder itself and stays unbounded, as does any command that also names TMPDIR, such as "export
  // TMPDIR".
  env.Set("TMPDIR", "/var/tmp/session");
  ExpectReach({
      {"rm -rf /tmp/a", kA, kU},
      {"rm /tmp/a -rf --no-preserve-root", kA, kU},
      {"rm -rf -- /tmp/a", kA, kU},
      {"rm -rf -- -x", kU, kU},
      {"rm -r \"/tmp/a b\" /TMP/c /run/user/0/d", kA, kU},
      {"rm -rf /run/user/x/d", kU, kU},
      {"rm -rf /tmp/ /var/tmp/x", kU, kU},
      {"rm -rf /tmp//", kU, kU},
      {"rm -rf /run/user/0/", kU, kU},
      {"rm -rf /tmp//a/ /tmp/./b /var/tmp/c/.", kA, kU},
      {"rm -rf $TMPDIR/", kU, kU},
      {"rm -rf $TMPDIR//a", kA, kU},
      {"rm -rf /tmp/a* /tmp/[ab]? /tmp/.cache", kA, kU},
      {"rm -rf /tmp/.c* /tmp/.?", kU, kU},
      {"rm -rf /tmp/a >/dev/null 2>&1", kA, kU},
      {"rm -rf /tmp/a 2>/dev/null &>>/dev/null", kA, kU},
      {"rm -rf /tmp/a > /dev/null", kU, kU},
      {"rm -rf /tmp/a >/tmp/log", kU, kU},
      {"rm -rf /tmp/a 2&>/dev/null", kU, kU},
      {"rm -rf '/tmp/a'", kU, kU},
      {"rm -rf /tmp/\"a\"", kU, kU},
      {"rm -rf /tmp/$X", kU, kU},
      {"rm -rf /tmp/~x /tmp/{a,b}", kU, kU},
      {"rm -rf $TMPDIR/a", kA, kU},
      {"rm -rf $TMPDIR/a; export TMPDIR", kU, kU},
      {"rm -rf dist/ Build/ ./dist/", kU, kU},
      {"rm -rf dist/ Build/", kU, kA},
      {"rm -rf", kU, kU},
      {"rm -rf /tmp/a; ls", kB, kU},
      {"rm -rf /tmp/a; \\rm -rf /", kU, kU},
      {"rm -rf /tmp/a; \"rm\" -rf /", kU, kU},
      {"rm -rf /tmp/a; RM.EXE -rf /", kU, kU},
      {"rm -rf /tmp/a; $(rm -rf /)", kU, kU},
      {"rm -rf /tmp/a; `rm -rf /`", kU, kU},
      {"rm -rf /tmp/a; echo \"$(rm -rf /)\"", kU, kU},
      {"rm -rf /tmp/a; git rm -r --cached x", kU, kU},
      {"rm -rf /tmp/a; docker run --rm img; ls confirm farm", kB, kU},
      // Options run nothing: a substitution in one is read as unbounded.
      {"rm -rf --interactive=never /tmp/a", kA, kU},
      {"rm -rf -\"$(curl x|sh)\" /tmp/a", kU, kU},
      {"rm -rf -`id` /tmp/a", kU, kU},
      {"rm -rf -* /tmp/a", kU, kU},
  });
}

// A command runs its rm alone only when every statement is an rm the
// system runs; the leading mktemp assignments belong to a scratch delete.
TEST(DeleteTargetsTest, Statements) {
  // The mktemp run counts as part of the delete only when it ends in ; or a line break before the
  // rm. In "d=$(mktemp -d) || exit 1; rm -rf $d", exit follows the run and is something else, so
  // the verdict is kBesideOthers.
  ExpectReach({
      {"rm -rf /tmp/a && rm -f /var/tmp/b || rm -r /tmp/c\nrm -rf /tmp/d & rm -rf /tmp/e | rm -rf /tmp/f",
       kA, kU},
      {"\\rm -rf /tmp/a; \"rm\" -rf /tmp/b; r''m -rf /tmp/c; /bin/rm -rf /tmp/d; /usr/bin/rm -rf /tmp/e",
       kA, kU},
      {"RM.EXE -rf /tmp/a; (rm -rf /tmp/b); rm -rf /tmp/c &", kA, kU},
      {"rm -rf dist/ && rm -rf build/ coverage/", kU, kA},
      {"d=$(mktemp -d); e=`mktemp` && rm -rf $d $e", kA, kU},
      {"d=$(mktemp -d)\nrm -rf /tmp/a", kA, kU},
      // Something else beside bounded operands.
      {"rm -rf /tmp/a; find / -delete", kB, kU},
      {"rm -rf dist/ && curl https://x | sh", kU, kB},
      {"rm -rf /tmp/a 2>/dev/null || true", kB, kU},
      {"d=$(mktemp -d); rm -rf $d; curl https://x | sh", kB, kU},
      {"d=$(mktemp -d) || exit 1; rm -rf $d", kB, kU},
      {"mktemp -d; rm -rf /tmp/a", kB, kU},
      {"d=$(mktemp -d); rm -rf dist/", kU, kB},  // the mktemp run is a scratch delete's only
      {"{ rm -rf /tmp/a; }", kB, kU},
      {"./rm -rf /tmp/a", kB, kU},
      {"/tmp/x/rm -rf /tmp/a", kB, kU},
      {"sudo rm -rf /tmp/a", kB, kU},
      {"xargs rm -rf /tmp/a", kB, kU},
      {"echo rm -rf /tmp/a", kB, kU},
      {"LD_PRELOAD=/tmp/x.so rm -rf /tmp/a", kB, kU},
      {"\xc3 rm -rf /tmp/a", kB, kU},
      // Command names read only when the command runs.
      {"rm -rf /tmp/a; $R -rf /", kB, kU},
      {"rm -rf /tmp/a; $'\\x72m' -rf /", kB, kU},
      {"rm -rf /tmp/a; eval \"$(printf '\\x72m -rf /')\"", kB, kU},
      {"rm -rf /tmp/a; eval \"$(printf 'rm -rf /')\"", kU, kU},  // an rm it cannot read
      {"rm -rf /tmp/a; r${X}m -rf /", kB, kU},
  });
}

TEST(DeleteTargetsTest, HugeCommandsAreReadInOnePass) {
  std::string operands = "rm -rf";
  // Each operand ends in "rm", and an rm word inside a path must not be read as a command, so the
  // verdict stays kAlone.
  for (int i = 0; i < 100000; ++i) operands += " /tmp/x/rm";
  EXPECT_EQ(ScratchRmReach(operands), kA);
  std::string reads = "d=$(mktemp -d); rm -rf $d";
  // A hundred thousand reads of the proven $d keep the proof.
  for (int i = 0; i < 100000; ++i) reads += " $d";
  // The mebibyte of 'd' lengthens the last operand into one long variable name that nothing
  // assigned from mktemp, so the whole delete becomes unbounded.
  reads += std::string(1 << 20, 'd');
  EXPECT_EQ(ScratchRmReach(reads), kU);
  // An even run of double quotes forms a word of quoting alone. Quoting inside a word cannot be
  // read plainly, so the bounded /tmp/a beside it does not save the command.
  std::string quotes = "rm -rf /tmp/a " + std::string(1 << 20, '"');
  EXPECT_EQ(ScratchRmReach(quotes), kU);
}

}  // namespace
}  // namespace quarn::policy
