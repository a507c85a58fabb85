#include "policy/delete_targets.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::policy {
namespace {

TEST(DeleteTargetsTest, LeadingMktempVariables) {
  using V = std::vector<std::string_view>;
  struct Case {
    const char* command;
    V want;
  };
  const Case cases[] = {
      {"d=$(mktemp -d); rm -rf $d", {"d"}},
      {"  \nd=\"$(mktemp -d -t x.XXXX)\"\nrm -rf \"$d\"", {"d"}},
      {"d=`mktemp`; e=$( mktemp --tmpdir=/var/tmp ) && rm -f $d $e", {"d", "e"}},
      {"d=$(mktemp -d) || exit 1; rm -rf ${d}", {"d"}},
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
    EXPECT_EQ(LeadingMktempVariables(c.command), c.want);
  }
}

// How operands are read: options, "--", redirections, quoting, globs, and
// rm words in every spelling the shell runs.
TEST(DeleteTargetsTest, Operands) {
  struct Case {
    const char* command;
    bool scratch;
    bool generated;
  };
  const Case cases[] = {
      {"rm -rf /tmp/a", true, false},
      {"rm /tmp/a -rf --no-preserve-root", true, false},
      {"rm -rf -- /tmp/a", true, false},
      {"rm -rf -- -x", false, false},
      {"rm -r \"/tmp/a b\" /TMP/c /run/user/0/d", true, false},
      {"rm -rf /run/user/x/d", false, false},
      {"rm -rf /tmp/a* /tmp/[ab]? /tmp/.cache", true, false},
      {"rm -rf /tmp/.c* /tmp/.?", false, false},
      {"rm -rf /tmp/a >/dev/null 2>&1", true, false},
      {"rm -rf /tmp/a 2>/dev/null &>>/dev/null", true, false},
      {"rm -rf /tmp/a > /dev/null", false, false},
      {"rm -rf /tmp/a >/tmp/log", false, false},
      {"rm -rf /tmp/a 2&>/dev/null", false, false},
      {"rm -rf '/tmp/a'", false, false},
      {"rm -rf /tmp/\"a\"", false, false},
      {"rm -rf /tmp/$X", false, false},
      {"rm -rf /tmp/~x /tmp/{a,b}", false, false},
      {"rm -rf $TMPDIR/a", true, false},
      {"rm -rf $TMPDIR/a; export TMPDIR", false, false},
      {"rm -rf dist/ Build/ ./dist/", false, false},
      {"rm -rf dist/ Build/", false, true},
      {"rm -rf", false, false},
      {"rm -rf /tmp/a; ls", true, false},
      {"rm -rf /tmp/a; \\rm -rf /", false, false},
      {"rm -rf /tmp/a; \"rm\" -rf /", false, false},
      {"rm -rf /tmp/a; RM.EXE -rf /", false, false},
      {"rm -rf /tmp/a; $(rm -rf /)", false, false},
      {"rm -rf /tmp/a; `rm -rf /`", false, false},
      {"rm -rf /tmp/a; echo \"$(rm -rf /)\"", false, false},
      {"rm -rf /tmp/a; git rm -r --cached x", false, false},
      {"rm -rf /tmp/a; docker run --rm img; ls confirm farm", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(RmTargetsAreScratch(c.command), c.scratch);
    EXPECT_EQ(RmTargetsAreGenerated(c.command), c.generated);
  }
}

TEST(DeleteTargetsTest, HugeCommandsAreReadInOnePass) {
  std::string operands = "rm -rf";
  for (int i = 0; i < 100000; ++i) operands += " /tmp/x/rm";
  EXPECT_TRUE(RmTargetsAreScratch(operands));
  std::string reads = "d=$(mktemp -d); rm -rf $d";
  for (int i = 0; i < 100000; ++i) reads += " $d";
  reads += std::string(1 << 20, 'd');
  EXPECT_FALSE(RmTargetsAreScratch(reads));
  std::string quotes = "rm -rf /tmp/a " + std::string(1 << 20, '"');
  EXPECT_FALSE(RmTargetsAreScratch(quotes));
}

}  // namespace
}  // namespace quarn::policy
