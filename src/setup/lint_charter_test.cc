/*
 * Tests JsonKind and ExtractCharterRules against tables of inputs. The command is then run in a
 * fresh mkdtemp directory. Those runs cover argument handling, each failure path with exit 66 and
 * its message, the layout of the finding blocks and tally, and how --strict turns warnings into
 * exit 1.
 */
#include "setup/lint_charter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/file.h"

namespace quarn::setup {
namespace {

TEST(JsonKindTest, Table) {
  struct Case {
    const char* raw;
    const char* kind;
  } cases[] = {
      {"", "empty input"},   {" \n\t", "empty input"}, {" [1", "an array"},
      {"{}", "an object"},   {"\"x\"", "a string"},    {" null ", "null"},
      {"true", "a boolean"}, {"false\n", "a boolean"}, {"nullx", "a scalar"},
      {"12", "a scalar"},    {"-1e3", "a scalar"},     {"xyz", "a scalar"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonKind(c.raw), c.kind) << c.raw;
}

TEST(ExtractCharterRulesTest, Accepted) {
  struct Case {
    const char* data;
    const char* rules;
  } cases[] = {
      {R"({"name":"c","rules":[{"pattern":"x"}]})", R"([{"pattern":"x"}])"},
      {R"({"rules": [ 1, 2 ] })", "[ 1, 2 ]"},  // the member's own text, unchanged
      {R"({"RULES":[]})", "[]"},                // member names match case-insensitively
      {R"({"rules":{},"rules":[]})", "[]"},     // the last duplicate wins
      {" [ {\"pattern\":\"a\"} ]\n", " [ {\"pattern\":\"a\"} ]\n"},  // a bare array, unchanged
      {"[1,2]", "[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Result<std::string> got = ExtractCharterRules(c.data);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.rules);
  }
}

// Cases ending in ": " carry a parse error whose detail comes from the JSON parser, so only the
// prefix is fixed and some detail must follow it.
TEST(ExtractCharterRulesTest, Refused) {
  constexpr char kExpected[] =
      "expected a charter object with a \"rules\" array, or a bare rules array";
  struct Case {
    std::string data;
    std::string error;  // exact, or a prefix when ending in ": "
  } cases[] = {
      {R"({"rules":{}})", R"(charter "rules" must be a JSON array, got an object)"},
      {R"({"rules":"x"})", R"(charter "rules" must be a JSON array, got a string)"},
      {R"({"rules":null})", R"(charter "rules" must be a JSON array, got null)"},
      {R"({"rules":5})", R"(charter "rules" must be a JSON array, got a scalar)"},
      {R"({"rules":true})", R"(charter "rules" must be a JSON array, got a boolean)"},
      {R"({"name":"c"})", std::string(kExpected) + ", got an object"},
      {"", std::string(kExpected) + ", got empty input"},
      {"42", std::string(kExpected) + ", got a scalar"},
      {"null", std::string(kExpected) + ", got null"},
      {R"("rules")", std::string(kExpected) + ", got a string"},
      {R"({"rules":[1,2])", std::string(kExpected) + ", got an object"},  // cut-off object
      {R"([{"pattern":"x"},)", std::string(kExpected) + ": "},            // cut-off array
      {"[1] [2]", std::string(kExpected) + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Result<std::string> got = ExtractCharterRules(c.data);
    ASSERT_FALSE(got.ok());
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
      EXPECT_GT(got.error().message().size(), c.error.size());
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

class LintCharterCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lint-charter-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the temporary directory, including the link, FIFO and sparse file made by the failure
  // tests.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(file::WriteFile(path, content, file::Flush::kNo).ok());
    return path;
  }
  int Run(const std::vector<std::string>& args) {
    out_.clear();
    err_.clear();
    return RunLintCharter(args, output::BufferSink(&out_), output::BufferSink(&err_));
  }

  std::string dir_, out_, err_;
};

// An extra argument before --help refuses with 64, while --help after a single path prints the
// help. A lone "" counts as no path at all.
TEST_F(LintCharterCommandTest, Arguments) {
  const std::string usage = "usage: quarn-hook lint-charter [--strict] <charter.json>\n";
  const std::string help = usage +
                           "  reads a charter artifact (or a bare rules array) and reports\n"
                           "  any rule whose regex is invalid or RE2-incompatible.\n"
                           "  --strict: also fail (exit 1) on warn-severity findings.\n";
  std::string clean = Write("clean.json", R"({"rules":[]})");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 64, "", usage},
      {{"--strict"}, 64, "", usage},
      {{""}, 64, "", usage},
      {{"a.json", "b.json"}, 64, "", "unexpected extra argument: b.json\n"},
      {{"a.json", "b.json", "--help"}, 64, "", "unexpected extra argument: b.json\n"},
      {{"a.json", "--help", "b.json"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"--strict", "", clean},
       0,
       "lint-charter: OK \xE2\x80\x94 " + clean + " has no invalid or RE2-incompatible rules\n",
       ""},
      {{clean, "--strict"},
       0,
       "lint-charter: OK \xE2\x80\x94 " + clean + " has no invalid or RE2-incompatible rules\n",
       ""},
      // A leading dash does not make an argument a flag.
      {{"-x"}, 66, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args), c.code);
    EXPECT_EQ(out_, c.out);
    if (c.code == 66) {
      EXPECT_TRUE(err_.starts_with("cannot read charter file \"-x\": ")) << err_;
    } else {
      EXPECT_EQ(err_, c.err);
    }
  }
}

TEST_F(LintCharterCommandTest, Failures) {
  struct Case {
    std::string content;
    std::string prefix;
  } cases[] = {
      {"",
       "cannot parse charter %q: expected a charter object with a \"rules\" array, or a bare "
       "rules array, got empty input\n"},
      {R"({"rules":null})",
       "cannot parse charter %q: charter \"rules\" must be a JSON array, got "
       "null\n"},
      {"[1,",
       "cannot parse charter %q: expected a charter object with a \"rules\" array, or a "
       "bare rules array: "},
      {"[1,2]", "invalid charter rules in %q: invalid charter rules JSON: "},
      {R"({"rules":[{"pattern":7}]})", "invalid charter rules in %q: invalid charter rules JSON: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    std::string path = Write("c" + std::to_string(n++) + ".json", c.content);
    std::string prefix = c.prefix;
    prefix.replace(prefix.find("%q"), 2, "\"" + path + "\"");
    EXPECT_EQ(Run({path}), 66);
    EXPECT_EQ(out_, "");
    EXPECT_TRUE(err_.starts_with(prefix)) << err_;
    EXPECT_TRUE(err_.ends_with("\n"));
  }
  // The file is read through a link; a FIFO is refused without waiting for a writer.
  std::string clean = Write("clean.json", R"({"rules":[]})");
  ASSERT_EQ(symlink(clean.c_str(), (dir_ + "/link.json").c_str()), 0);
  // The symlink is followed to the clean file, so the run exits 0.
  EXPECT_EQ(Run({dir_ + "/link.json"}), 0) << err_;
  ASSERT_EQ(mkfifo((dir_ + "/fifo.json").c_str(), 0600), 0);
  // The FIFO is refused as not a regular file, so the run returns without waiting for a writer.
  EXPECT_EQ(Run({dir_ + "/fifo.json"}), 66);
  EXPECT_EQ(err_, "cannot read charter file \"" + dir_ + "/fifo.json\": open " + dir_ +
                      "/fifo.json: not a regular file\n");
  // A giant file (a sparse hole) is refused without being read whole.
  const std::string giant = Write("giant.json", "[");
  // Truncating to 64 << 30 bytes makes a sparse file whose size alone exceeds the read bound, and
  // the refusal message ends in " bytes".
  ASSERT_EQ(truncate(giant.c_str(), off_t{64} << 30), 0);
  EXPECT_EQ(Run({giant}), 66);
  EXPECT_TRUE(err_.ends_with(" bytes\n")) << err_;
  // A path is written quoted, with escapes for what needs them (text::Quote).
  EXPECT_EQ(Run({dir_ + "/no\tsuch\"file"}), 66);
  // text::Quote escapes the tab as \t and the quote as \".
  EXPECT_TRUE(err_.starts_with("cannot read charter file \"" + dir_ + "/no\\tsuch\\\"file\": "))
      << err_;
}

// The "ok" rule has no finding and prints nothing. The lookahead rule yields an error and the
// alternation rule a warning, in rule order, so the exit is 1.
TEST_F(LintCharterCommandTest, Report) {
  std::string path = Write("charter.json", R"J({"name":"demo","rules":[
      {"tool":"Bash","pattern":"^ls","rule_id":"ok"},
      {"tool":"Bash","pattern":"x(?!y)","rule_id":"look\"ahead"},
      {"tool":"Bash","pattern":"tool=Bash|op=exec","rule_id":"sk"}]})J");
  EXPECT_EQ(Run({path}), 1);
  EXPECT_EQ(err_, "");
  // Block by block: blank line, header, pattern, problem, fix.
  std::vector<std::string> lines;
  for (size_t start = 0; start < out_.size();) {
    size_t nl = out_.find('\n', start);
    lines.push_back(out_.substr(start, nl - start));
    start = nl + 1;
  }
  // Two five-line blocks, a blank line and the tally make 12 lines.
  ASSERT_EQ(lines.size(), 12u) << out_;
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], R"([error] rule "look\"ahead" (unsupported_construct))");
  EXPECT_EQ(lines[2], "  pattern: x(?!y)");
  EXPECT_TRUE(lines[3].starts_with("  problem: ")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with("  fix:     ") && lines[4].ends_with("carves the exception)."));
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], R"([warn] rule "sk" (scopekey_literal))");
  EXPECT_EQ(lines[7], "  pattern: tool=Bash|op=exec");
  EXPECT_EQ(lines[8],
            "  problem: pattern compiles, but its '|' read as regex alternation rather than "
            "literal delimiters");
  EXPECT_TRUE(lines[9].starts_with("  fix:     Looks like a literal scopekey/token"));
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11], "lint-charter: 1 error(s), 1 warning(s)");
}

// A warning alone gives 0, while the same file under --strict gives 1 with the same tally.
TEST_F(LintCharterCommandTest, WarningsFailOnlyWhenStrict) {
  std::string path = Write("warn.json", R"([{"pattern":"a=1|b=2","rule_id":"w"}])");
  EXPECT_EQ(Run({path}), 0);
  EXPECT_TRUE(out_.ends_with("\nlint-charter: 0 error(s), 1 warning(s)\n")) << out_;
  EXPECT_EQ(Run({"--strict", path}), 1);
  EXPECT_TRUE(out_.ends_with("\nlint-charter: 0 error(s), 1 warning(s)\n")) << out_;
}

}  // namespace
}  // namespace quarn::setup
