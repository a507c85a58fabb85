#include "policy/redaction.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/guard_check.h"

namespace quarn::policy {
namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(RedactCommandPreviewTest, RemovesSecretsAndPaths) {
  const Case cases[] = {
      // Paths cut to their last element.
      {"cat /home/alice/notes.txt", "cat [path:notes.txt]"},
      {"ls /Users/bob/Desktop/", "ls [path:Desktop]"},
      {"ls ~/projects/demo/", "ls [path:demo]"},
      {"cat /etc/hosts", "cat [path:hosts]"},
      {"cat /ROOT/.ssh/id_rsa", "cat [path:id_rsa]"},
      {R"(type C:\Users\bob\secret.txt)", "type [path:secret.txt]"},
      {R"(type d:\users\eve\docs\plan.md)", "type [path:plan.md]"},
      {"ls /tmp/build ~ /opt/x", "ls /tmp/build ~ /opt/x"},
      // Credentials in URLs.
      {"git clone https://alice:hunter2@example.com/r.git",
       "git clone https://[REDACTED]@example.com/r.git"},
      {"git clone https://ghp_abcDEF123@github.com/org/repo.git", "git clone https://ghp_[REDACTED]"},
      {"git clone https://github_pat_11AB_cd@github.com/o/r", "git clone https://github_pat_[REDACTED]"},
      {"git clone https://ghu_x1@github.com/o/r https://GHR_y2@h/p",
       "git clone https://ghu_[REDACTED] https://GHR_[REDACTED]"},
      // Secret-looking assignments keep the name and the equals sign.
      {"export AWS_SECRET_ACCESS_KEY=abc123 && deploy", "export AWS_SECRET_ACCESS_KEY=[REDACTED] && deploy"},
      {"DB_PASS=hunter2 ./run", "DB_PASS=[REDACTED] ./run"},
      {"github_token = xyz", "github_token = [REDACTED]"},
      {"my_cred=1 app_dsn=2 jwt=3", "my_cred=[REDACTED] app_dsn=[REDACTED] jwt=[REDACTED]"},
      {"NAME=value ./run", "NAME=value ./run"},
      // Flags, headers, bearer tokens and query parameters.
      {"mysql --password hunter2 db", "mysql --password [REDACTED] db"},
      {"cli --api-key=abc --verbose", "cli --api-key=[REDACTED] --verbose"},
      {"cli --TOKEN  abc", "cli --TOKEN  [REDACTED]"},
      {"curl -H 'Authorization: Basic dXNlcjpwYXNz' x", "curl -H 'Authorization: Basic [REDACTED]' x"},
      {"curl -H \"authorization: bearer abc.def\" x", "curl -H \"authorization: bearer [REDACTED]\" x"},
      {"send Bearer tok123;", "send Bearer [REDACTED];"},
      {"curl 'https://x.io/a?secret=s3&page=2'", "curl 'https://x.io/a?secret=[REDACTED]&page=2'"},
      // Vendor tokens.
      {"echo AKIAIOSFODNN7EXAMPLE", "echo AKIA[REDACTED]"},
      {"echo akiaiosfodnn7example", "echo akiaiosfodnn7example"},
      {"echo ghp_abc123 GHO_X", "echo ghp_[REDACTED] GHO_[REDACTED]"},
      {"echo ghu_abc123 ghs_x GHR_9z_q", "echo ghu_[REDACTED] ghs_[REDACTED] GHR_[REDACTED]"},
      {"echo github_pat_11AB_cd", "echo github_pat_[REDACTED]"},
      {"echo xoxb-123-abc", "echo xoxb-[REDACTED]"},
      {"echo eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig_-1", "echo [JWT REDACTED]"},
      {"echo sk_live_abc sk_test_def sk-ghi pk_live_jkl", "echo sk_live_[REDACTED] sk_test_[REDACTED] sk-[REDACTED] pk_live_[REDACTED]"},
      {"echo pk_test_abc", "echo pk_test_abc"},
      // A private key block across lines.
      {"printf '-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc==\n-----END RSA PRIVATE KEY-----' > k",
       "printf '[PRIVATE KEY REDACTED]' > k"},
      {"x -----begin private key-----\n1\n-----end private key----- y", "x [PRIVATE KEY REDACTED] y"},
      // Trimmed; nothing to redact.
      {"  \t git status \n", "git status"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactCommandPreview(c.in, 0), c.want) << "input: " << c.in;
  }
}

TEST(RedactCommandPreviewTest, InvalidUTF8IsKeptAndNeverBreaksMatching) {
  EXPECT_EQ(RedactCommandPreview("cat /home/a/\xff\xfe.txt \xc3", 0), "cat [path:\xff\xfe.txt] \xc3");
  EXPECT_EQ(RedactCommandPreview("TOKEN=\xff\xff rest", 0), "TOKEN=[REDACTED] rest");
}

TEST(RedactCommandPreviewTest, CapCountsBytesAndMayCutACharacter) {
  const std::string plain(300, 'a');
  EXPECT_EQ(RedactCommandPreview(plain, 0), plain);
  EXPECT_EQ(RedactCommandPreview(plain, 240), std::string(237, 'a') + "...");
  EXPECT_EQ(RedactCommandPreview(std::string(240, 'a'), 240), std::string(240, 'a'));

  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";  // é, 2 bytes each
  const std::string got = RedactCommandPreview(accents, 240);
  ASSERT_EQ(got.size(), 240u);
  EXPECT_EQ(got, accents.substr(0, 237) + "...");
  EXPECT_EQ(got[236], '\xc3');  // cut inside the 119th character

  // Limits below the marker's length stay within the limit.
  EXPECT_LE(RedactCommandPreview(plain, 1).size(), 1u);
  EXPECT_LE(RedactCommandPreview(plain, 2).size(), 2u);
  EXPECT_EQ(RedactCommandPreview(plain, 3), "...");
}

TEST(SummarizeBashCommandTest, EmptyAndTruncation) {
  EXPECT_EQ(SummarizeBashCommand(""), "[empty command]");
  EXPECT_EQ(SummarizeBashCommand(" \t\n "), "[empty command]");
  EXPECT_EQ(SummarizeBashCommand("ls /home/x/y"), "ls [path:y]");

  const std::string summary = SummarizeBashCommand(std::string(300, 'a'));
  EXPECT_EQ(summary, std::string(237, 'a') + "... [truncated]");
  EXPECT_EQ(summary.size(), 252u);

  // Trimmed length decides: 240 bytes plus surrounding spaces is not cut.
  EXPECT_EQ(SummarizeBashCommand("  " + std::string(240, 'b') + "  "), std::string(240, 'b'));

  // A short command whose redacted form outgrows the cap: cut, but not marked.
  std::string grows;
  for (int i = 0; i < 40; ++i) grows += "ghp_a ";
  ASSERT_LE(grows.size(), 240u);
  const std::string cut = SummarizeBashCommand(grows);
  EXPECT_EQ(cut.size(), 240u);
  EXPECT_TRUE(cut.ends_with("...")) << cut;

  // A long command whose redacted form fits and ends with "..." is marked.
  const std::string key = "-----BEGIN PRIVATE KEY-----\n" + std::string(300, 'Q') +
                          "\n-----END PRIVATE KEY----- ...";
  EXPECT_EQ(SummarizeBashCommand(key), "[PRIVATE KEY REDACTED] ... [truncated]");
}

TEST(SummarizeBashCommandTest, HugeCommandIsRedactedThenCut) {
  std::string huge;
  while (huge.size() < (1u << 20)) huge += "TOKEN=abc cat /home/u/f.txt ghp_x \xff ";
  const std::string summary = SummarizeBashCommand(huge);
  EXPECT_EQ(summary.size(), 252u);
  EXPECT_TRUE(summary.starts_with("TOKEN=[REDACTED] cat [path:f.txt] ghp_[REDACTED] \xff TOKEN=")) << summary;
  EXPECT_TRUE(summary.ends_with("... [truncated]"));
}

TEST(SafeBasenameTest, LastElementRedacted) {
  const Case cases[] = {
      {"", "."},
      {"/a/b/", "b"},
      {"///", "/"},
      {"/srv/app/config.yaml", "config.yaml"},
      {"/srv/API_KEY=abc", "API_KEY=[REDACTED]"},
      {"notes.txt", "notes.txt"},
      {R"(C:\Users\bob\f.txt)", "[path:f.txt]"},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeBasename(c.in), c.want) << "path: " << c.in;
  }
}

// The texts that let a pattern skip its compilation never turn away a text
// the pattern matches.
TEST(RedactCommandPreviewTest, NeedlesNeverTurnAwayAMatch) {
  const std::vector<std::string> seeds = {
      R"(-----BEGIN RSA PRIVATE KEY-----abc-----END RSA PRIVATE KEY-----)",
      R"(git clone https://user:pass@host/x)",
      R"(https://ghp_abc123@github.com/x)",
      R"(API_KEY=abc)",
      R"(AWS_SECRET_ACCESS_KEY=xyz)",
      R"(mysql --password=hunter2)",
      R"(--api-key tok)",
      R"(Authorization: Bearer abc)",
      R"(Authorization: Basic abc)",
      R"(bearer xyz)",
      R"(?token=abc&x=1)",
      R"(apikey=zz)",
      R"(AKIAABCDEFGHIJKLMNOP)",
      R"(ghs_abcdef)",
      R"(ghu_abcdef)",
      R"(ghr_abcdef)",
      R"(github_pat_abc)",
      R"(xoxb-123-abc)",
      R"(xoxs-1)",
      R"(eyJhbGciOi.eyJzdWIi.sig_x)",
      R"(sk_live_abc)",
      R"(sk-abc)",
      R"(pk_live_x)",
      R"(sk_test_y)",
      R"(cat /home/bob/notes)",
      R"(ls /Users/kim/x)",
      R"(cat ~/secret/file)",
      R"(cat /etc/passwd)",
      R"(ls /root/.ssh)",
      "dir C:\\Users\\kim\\x",
  };
  quarn::testing::ExpectNeedlesHoldForAll(redaction_catalog::GuardedPatterns(), seeds);
}

}  // namespace
}  // namespace quarn::policy
