#include "policy/recovery_recogniser.h"

#include <random>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"

namespace quarn::policy {
namespace {

std::string BashInput(std::string_view command) {
  return "{\"command\":" + json::Quote(command) + "}";
}

struct Case {
  const char* command;
  bool recognised;
};

const Case kCases[] = {
    {"quarn status", true},
    {"QUARN Status --json", true},
    {"\"quarn\" \"doctor\"", true},
    {"/opt/bin/quarn verify", true},
    {"D:\\tools\\quarn.exe disable", true},
    {"quarn uninstall --yes", true},
    {"  quarn status  ", true},
    {"quarn", false},
    {"quarn help", false},
    {"quarn --json status", false},
    {"quarn install-pomrak.ps1", false},
    // Prologues.
    {"cd /repo && quarn doctor", true},
    {"export A=1; quarn verify", true},
    {"set -e; quarn status", true},
    {"A=1 B=2 quarn disable", true},
    {"a=1 quarn disable", true},
    {"env A=1 quarn status", true},
    {"A=1; quarn status", true},
    {"cd $HOME && quarn doctor", false},
    {"export A=1 quarn status", false},
    {"cd /repo", false},
    // Executables and scripts.
    {"sudo quarn status", false},
    {"bash install.mjs", false},
    {"pwsh ./install-pomrak.ps1", false},
    {"pwsh -File ./install-pomrak.ps1", true},
    {"powershell.exe -file D:\\x\\revert-pomrak.ps1", true},
    {"node ./scripts/install.mjs --flag", true},
    {"node install-pomrak.ps1", true},
    {"./install-pomrak.ps1", true},
    {"C:\\x\\INSTALL.MJS", true},
    {"python install.mjs", false},
    {"node", false},
    // Anything that could carry a second command, redirection or expansion.
    {"quarn status | cat", false},
    {"quarn status; quarn doctor", false},
    {"quarn status\nquarn doctor", false},
    {"quarn status\r\nquarn doctor", false},
    {"quarn status > out.txt", false},
    {"quarn status&", false},
    {"quarn status `id`", false},
    {"quarn status $(id)", false},
    {"quarn status || true", false},
    {"quarn \"status;\"", true},      // quotes give no protection: pieces `quarn "status` and `"`
    {"quarn \"status;\" x; y", false},
    {"quarn status &&", true},     // empty pieces carry no tokens
    {"; quarn status", true},
    {"", false},
    {"   \t\n ", false},
    // Quoting.
    {"quarn 'status'", true},
    {"quarn \"doc tor\"", false},
    {"q\"uarn status", false},  // a lone quote splits the token
};

TEST(RecoveryRecogniserTest, Commands) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(IsSanctionedQuarnRecoveryCommand("Bash", BashInput(c.command)), c.recognised);
    EXPECT_EQ(IsSanctionedQuarnRecoveryCommand("exec", BashInput(c.command)), c.recognised);
  }
}

TEST(RecoveryRecogniserTest, ToolNamesAndInputShapes) {
  EXPECT_FALSE(IsSanctionedQuarnRecoveryCommand("bash", BashInput("quarn status")));
  EXPECT_FALSE(IsSanctionedQuarnRecoveryCommand("Write", BashInput("quarn status")));
  // Not JSON: the raw text is the command.
  EXPECT_TRUE(IsSanctionedQuarnRecoveryCommand("Bash", "quarn status"));
  // No command string: judged on the rendering, which here is one segment
  // "map[cmd:quarn status]" whose executable is "map[cmd:quarn".
  EXPECT_FALSE(IsSanctionedQuarnRecoveryCommand("Bash", R"({"cmd":"quarn status"})"));
  EXPECT_TRUE(IsSanctionedQuarnRecoveryCommand("Bash", R"({"command":5,"path":"quarn doctor"})"));
  EXPECT_FALSE(IsSanctionedQuarnRecoveryCommand("Bash", ""));
  EXPECT_FALSE(IsSanctionedQuarnRecoveryCommand("Bash", "quarn status\xff"));
  EXPECT_TRUE(IsSanctionedQuarnRecoveryCommand("Bash", BashInput("quarn status \xff")));
}

TEST(RecoveryRecogniserTest, Tokenizer) {
  using V = std::vector<std::string>;
  EXPECT_EQ(tokenizeRecoveryShellSegment("a\"b"), (V{"a", "b"}));
  EXPECT_EQ(tokenizeRecoveryShellSegment("A=\"x y\" cmd"), (V{"A=", "x y", "cmd"}));
  EXPECT_EQ(tokenizeRecoveryShellSegment("'' \"\" x"), (V{"x"}));
  EXPECT_EQ(tokenizeRecoveryShellSegment("\"'a'\""), (V{"a"}));
  EXPECT_EQ(tokenizeRecoveryShellSegment("a\x0b" "b"), (V{"a\x0b" "b"}));  // \v is no \s
  EXPECT_EQ(recoveryShellSegments("a && b || c ; d | e \n f\r\ng &x"),
            (std::vector<V>{{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}, {"g", "&x"}}));
}

TEST(RecoveryRecogniserTest, ExecutableHelpers) {
  EXPECT_EQ(normalizeRecoveryExecutable("D:\\Tools\\QUARN.EXE"), "quarn");
  EXPECT_EQ(normalizeRecoveryExecutable("x.exe.exe"), "x.exe");
  EXPECT_EQ(normalizeRecoveryExecutable("/usr/bin/"), "bin");
  EXPECT_EQ(normalizeRecoveryExecutable(""), ".");
  EXPECT_EQ(normalizeRecoveryExecutable("//"), "/");
  EXPECT_EQ(recoveryTokenBasename("a\\B.EXE"), "b.exe");
  EXPECT_EQ(recoveryExecutableFromTokens({"env", "export", "A=1", "b=2", "Quarn"}), "quarn");
  EXPECT_EQ(recoveryExecutableFromTokens({"A=1"}), "");
  EXPECT_TRUE(isRecoveryPolicyPrologue({"_A=1", "b9="}));
  EXPECT_FALSE(isRecoveryPolicyPrologue({"9A=1"}));
  EXPECT_FALSE(isRecoveryPolicyPrologue({}));
  EXPECT_FALSE(isRecoveryPolicyPrologue({"CD", "/x"}));
}

// The hand-written scanners must agree with the patterns they stand for.
TEST(RecoveryRecogniserTest, ScannersAgreeWithPatterns) {
  RegexPtr sep = Regex::MustCompile(recovery_catalog::kSegmentSeparatorRE);
  RegexPtr token = Regex::MustCompile(recovery_catalog::kTokenRE);
  const std::string alphabet[] = {"a", "b", " ", "\t", "\n", "\r", "\"", "'", "&", "|",
                                  ";", "\xc2\xa0", "\xff", "\x0b", "$"};
  std::mt19937 rng(7);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string s;
    int len = rng() % 14;
    for (int i = 0; i < len; ++i) s += alphabet[rng() % std::size(alphabet)];
    SCOPED_TRACE(json::Quote(s));

    std::vector<std::string> want_tokens;
    for (std::string_view m : token->FindAll(s)) {
      size_t b = 0, e = m.size();
      while (b < e && (m[b] == '"' || m[b] == '\'')) ++b;
      while (e > b && (m[e - 1] == '"' || m[e - 1] == '\'')) --e;
      if (e > b) want_tokens.emplace_back(m.substr(b, e - b));
    }
    ASSERT_EQ(tokenizeRecoveryShellSegment(s), want_tokens);

    std::vector<std::vector<std::string>> want_segments;
    std::string_view trimmed = text::TrimSpace(s);
    if (!trimmed.empty()) {
      for (const std::string& piece : sep->Split(std::string(trimmed))) {
        auto toks = tokenizeRecoveryShellSegment(text::TrimSpace(piece));
        if (!toks.empty()) want_segments.push_back(toks);
      }
    }
    ASSERT_EQ(recoveryShellSegments(s), want_segments);
  }
}

TEST(RecoveryRecogniserTest, HugeAndAdversarialCommands) {
  std::string quotes = "quarn status";
  for (int i = 0; i < 200000; ++i) quotes += " \"a";
  EXPECT_TRUE(IsSanctionedQuarnRecoveryCommand("Bash", BashInput(quotes)));
  std::string segments;
  for (int i = 0; i < 200000; ++i) segments += "A=1; ";
  EXPECT_TRUE(IsSanctionedQuarnRecoveryCommand("Bash", BashInput(segments + "quarn verify")));
  EXPECT_FALSE(IsSanctionedQuarnRecoveryCommand("Bash", BashInput(segments + "x; quarn verify")));
  EXPECT_FALSE(IsSanctionedQuarnRecoveryCommand("Bash", BashInput(std::string(1 << 20, ' '))));
}

}  // namespace
}  // namespace quarn::policy
