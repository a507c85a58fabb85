/*
 * Checks the hook merge at two levels. MergeQuarnHooks and RemoveQuarnHooks run on parsed
 * documents and are compared as compact JSON, while NormalizeHookPath and SettingsFragment are
 * compared against exact text. The SettingsFileTest fixture puts a StateEnv home and its
 * adjustable clock behind a settings path. That lets ApplyInstall, ApplyUninstall and
 * WriteSettings be checked on disk for bytes, modes, backup names and the file left behind after a
 * refusal or a failed write. Each file test plants its own settings first, and gtest builds a
 * fresh fixture for each test.
 */
#include "setup/settings_merge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "hook/settings.h"
#include "tests/support/charter_testenv.h"
#include "tests/support/scoped_env.h"

namespace quarn::setup {
namespace {

using quarn::testing::StateEnv;

// Our PreToolUse group for the default path, in the form Compact produces: members in byte order.
// That is why "hooks" precedes "matcher" here and why "model" moves after "hooks" in the
// expectations below.
const std::string kPre =
    R"({"hooks":[{"command":"quarn-hook pre","timeout":120,"type":"command"}],"matcher":""})";
// The PostToolUse counterpart has no timeout member.
const std::string kPost =
    R"({"hooks":[{"command":"quarn-hook post","type":"command"}],"matcher":""})";
// A foreign group that must come through install and uninstall unchanged.
const std::string kF1 =
    R"({"hooks":[{"command":"lint --fast","type":"command"}],"matcher":"Bash"})";
// A second foreign group; its unknown "extra" member shows that members the merge does not know
// are carried along.
const std::string kF2 =
    R"({"extra":true,"hooks":[{"command":"audit","type":"command"}],"matcher":"*"})";

// Text that does not parse records a failure and yields a default Value, so the case goes on and
// fails again on its comparison, with the case name attached.
json::Value Parse(const std::string& text) {
  Result<json::Value> v = json::ParseWhole(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// One-line JSON of `v`; every expected string in the merge tests is written in this form.
std::string Compact(const json::Value& v) {
  json::Writer w;
  w.Generic(v);
  return w.Take();
}

// Settings before, after install, and after uninstall (of the original).
struct MergeCase {
  std::string name;
  std::string before;
  std::string installed;
  std::string uninstalled;
};

TEST(MergeQuarnHooksTest, InstallAndUninstallKeepForeignHooks) {
  // Notable cases follow. An old entry with a Windows path, an upper-case name and its own timeout
  // is still recognised as ours and dropped. New groups are appended after the foreign ones. A
  // group holding a foreign entry beside ours keeps the foreign one. Non-array events are replaced
  // on install and deleted on uninstall. A non-object hooks is replaced on install but left alone
  // on uninstall.
  const MergeCase cases[] = {
      {"empty", "{}", R"({"hooks":{"PostToolUse":[)" + kPost + R"(],"PreToolUse":[)" + kPre + "]}}",
       "{}"},
      {"foreign groups around an old entry of ours",
       R"({"model":"x","hooks":{"PreToolUse":[)" + kF1 +
           R"(,{"matcher":"","hooks":[{"type":"command","command":"D:\\bin\\QUARN-HOOK.EXE pre","timeout":5}]},)" +
           kF2 + "]}}",
       R"({"hooks":{"PostToolUse":[)" + kPost + R"(],"PreToolUse":[)" + kF1 + "," + kF2 + "," +
           kPre + R"(]},"model":"x"})",
       R"({"hooks":{"PreToolUse":[)" + kF1 + "," + kF2 + R"(]},"model":"x"})"},
      {"foreign entry shares a group with ours (post entry under PreToolUse)",
       R"({"hooks":{"PreToolUse":[{"matcher":"Bash","hooks":[{"type":"command","command":"lint --fast"},)"
       R"({"type":"command","command":"env A=1 /usr/bin/quarn-hook post"}]}]}})",
       R"({"hooks":{"PostToolUse":[)" + kPost + R"(],"PreToolUse":[)" + kF1 + "," + kPre + "]}}",
       R"({"hooks":{"PreToolUse":[)" + kF1 + "]}}"},
      {"empty foreign group dropped, other events untouched",
       R"({"hooks":{"PreToolUse":[{"matcher":"x","hooks":[]}],"Stop":[1,{"hooks":[]}]}})",
       R"({"hooks":{"PostToolUse":[)" + kPost + R"(],"PreToolUse":[)" + kPre +
           R"(],"Stop":[1,{"hooks":[]}]}})",
       R"({"hooks":{"Stop":[1,{"hooks":[]}]}})"},
      {"event that is not a list", R"({"hooks":{"PreToolUse":{"a":1},"PostToolUse":"x"}})",
       R"({"hooks":{"PostToolUse":[)" + kPost + R"(],"PreToolUse":[)" + kPre + "]}}",
       R"({"hooks":{}})"},
      {"hooks that is not an object", R"({"hooks":[1,2]})",
       R"({"hooks":{"PostToolUse":[)" + kPost + R"(],"PreToolUse":[)" + kPre + "]}}",
       R"({"hooks":[1,2]})"},
      {"odd groups are carried along",
       R"({"hooks":{"PostToolUse":["odd",{"matcher":"m"},{"hooks":"x"},null]}})",
       R"({"hooks":{"PostToolUse":["odd",{"matcher":"m"},{"hooks":"x"},null,)" + kPost +
           R"(],"PreToolUse":[)" + kPre + "]}}",
       R"({"hooks":{"PostToolUse":["odd",{"matcher":"m"},{"hooks":"x"},null]}})"},
      {"only ours", R"({"hooks":{"PostToolUse":[)" + kPost + R"(],"PreToolUse":[)" + kPre + "]}}",
       R"({"hooks":{"PostToolUse":[)" + kPost + R"(],"PreToolUse":[)" + kPre + "]}}",
       R"({"hooks":{}})"},
      {"duplicate hooks members: the last counts",
       R"({"hooks":[1],"hooks":{"PreToolUse":[)" + kF1 + "]}}",
       R"({"hooks":{"PostToolUse":[)" + kPost + R"(],"PreToolUse":[)" + kF1 + "," + kPre + "]}}",
       R"({"hooks":{"PreToolUse":[)" + kF1 + "]}}"},
  };
  // Each case checks install, a second install on that result, and uninstall on the original text.
  for (const MergeCase& c : cases) {
    json::Value installed = Parse(c.before);
    MergeQuarnHooks(&installed, "quarn-hook");
    EXPECT_EQ(Compact(installed), c.installed) << c.name;

    // Installing again changes nothing.
    json::Value twice = installed;
    // The second merge must first remove the group the first one appended, or each event would end
    // with two groups of ours.
    MergeQuarnHooks(&twice, "quarn-hook");
    EXPECT_EQ(Compact(twice), c.installed) << c.name;

    json::Value removed = Parse(c.before);
    // Starting from `before` shows what removal alone keeps, including foreign content that
    // install would have replaced.
    RemoveQuarnHooks(&removed);
    EXPECT_EQ(Compact(removed), c.uninstalled) << c.name;
  }
}

// Entries written for another path are still recognised as ours, so the second merge leaves one
// group per event, and the backslashes of the new path pass through unchanged.
TEST(MergeQuarnHooksTest, ReinstallWithAnotherPathReplacesOurEntries) {
  json::Value s = Parse("{}");
  MergeQuarnHooks(&s, "/opt/old/quarn-hook");
  MergeQuarnHooks(&s, "C:\\Tools\\Quarn-Hook.exe");
  EXPECT_EQ(Compact(s),
            R"({"hooks":{"PostToolUse":[{"hooks":[{"command":"C:\\Tools\\Quarn-Hook.exe post",)"
            R"("type":"command"}],"matcher":""}],"PreToolUse":[{"hooks":[{"command":)"
            R"("C:\\Tools\\Quarn-Hook.exe pre","timeout":120,"type":"command"}],"matcher":""}]}})");
}

// Characters such as a single quote, an ampersand or backslashes pass; the listed separators and
// the double quote are refused, even when the whole path is one space.
TEST(NormalizeHookPathTest, RefusesSeparatorsAndDoubleQuotes) {
  EXPECT_EQ(*NormalizeHookPath(""), "quarn-hook");
  for (const char* ok : {"/usr/local/bin/quarn-hook", "x'y", "C:\\a\\b.exe", "a&b"}) {
    Result<std::string> r = NormalizeHookPath(ok);
    ASSERT_TRUE(r.ok()) << ok;
    EXPECT_EQ(*r, ok);
  }
  for (const char* bad : {"/opt/my tools/quarn-hook", "a\tb", "a\nb", "a\rb", "a\"b", " "}) {
    Result<std::string> r = NormalizeHookPath(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "path contains unsupported whitespace/control/quote characters");
  }
}

TEST(SettingsFragmentTest, ExactText) {
  EXPECT_EQ(SettingsFragment("/opt/a&b/quarn-hook", "http://gw<1>"),
            "{\n"
            "  \"hooks\": {\n"
            "    \"PostToolUse\": [\n"
            "      {\n"
            "        \"hooks\": [\n"
            "          {\n"
            "            \"command\": \"/opt/a&b/quarn-hook post\",\n"
            "            \"type\": \"command\"\n"
            "          }\n"
            "        ],\n"
            "        \"matcher\": \"\"\n"
            "      }\n"
            "    ],\n"
            "    \"PreToolUse\": [\n"
            "      {\n"
            "        \"hooks\": [\n"
            "          {\n"
            "            \"command\": \"/opt/a&b/quarn-hook pre\",\n"
            "            \"timeout\": 120,\n"
            "            \"type\": \"command\"\n"
            "          }\n"
            "        ],\n"
            "        \"matcher\": \"\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}\n"
            "\n"
            "Note: quarn-hook reads QUARN_API_KEY and QUARN_GATEWAY_URL from the inherited process "
            "environment. Gateway default: http://gw<1>");
}

class SettingsFileTest : public ::testing::Test {
 protected:
  // With umask 022 a file created as 0644 keeps that mode, so the 0600 and 0700 seen later come
  // from the code under test rather than from the mask.
  void SetUp() override { umask(022); }
  std::string Dir() const { return env_.home() + "/.claude"; }
  std::string Path() const { return Dir() + "/settings.json"; }
  // The backup name at the test clock's time (2026-03-01T12:00:00Z).
  std::string Backup() const { return Path() + ".quarn-backup-20260301T120000Z"; }
  // Plants settings with mode 0644, so any 0600 checked afterwards was set by the rewrite or the
  // backup.
  void WriteSettings(const std::string& data) {
    ASSERT_TRUE(file::MkdirAll(Dir()).ok());
    StateEnv::Write(Path(), data, 0644);
  }
  // Permission bits via lstat, so a symbolic link reports itself rather than its target; -1 when
  // the path is missing.
  static int Mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }
  // Supplies the temporary home and the clock that decides backup names.
  StateEnv env_;
};

TEST_F(SettingsFileTest, WriteSettingsLayout) {
  json::Value s = Parse(R"({"z":{"b":[],"a":{}},"a":[1.50,1e21,9007199254740993,"<&>",true,null],)"
                        R"("m":"\u2028/é"})");
  ASSERT_TRUE(setup::WriteSettings(Path(), s).ok());
  EXPECT_EQ(StateEnv::Read(Path()),
            "{\n"
            "  \"a\": [\n"
            "    1.5,\n"
            "    1e+21,\n"
            "    9007199254740992,\n"
            "    \"\\u003c\\u0026\\u003e\",\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"m\": \"\\u2028/é\",\n"
            "  \"z\": {\n"
            "    \"a\": {},\n"
            "    \"b\": []\n"
            "  }\n"
            "}\n");
  // The directory did not exist, so WriteSettings created it with 0700.
  EXPECT_EQ(Mode(Dir()), 0700);
  EXPECT_EQ(Mode(Path()), 0600);
  // The temporary file beside the target was renamed over it, not left behind.
  EXPECT_FALSE(StateEnv::Exists(Path() + ".tmp"));
}

TEST_F(SettingsFileTest, InstallWithoutSettingsFile) {
  // The ampersand checks how the command string is escaped in the file.
  Result<std::string> backup = ApplyInstall(Path(), "/x/a&b/quarn-hook");
  ASSERT_TRUE(backup.ok()) << backup.error().message();
  // No file existed, so there is no backup and the result is the empty string.
  EXPECT_EQ(*backup, "");
  EXPECT_EQ(Mode(Dir()), 0700);
  EXPECT_EQ(StateEnv::Read(Path()),
            "{\n"
            "  \"hooks\": {\n"
            "    \"PostToolUse\": [\n"
            "      {\n"
            "        \"hooks\": [\n"
            "          {\n"
            "            \"command\": \"/x/a\\u0026b/quarn-hook post\",\n"
            "            \"type\": \"command\"\n"
            "          }\n"
            "        ],\n"
            "        \"matcher\": \"\"\n"
            "      }\n"
            "    ],\n"
            "    \"PreToolUse\": [\n"
            "      {\n"
            "        \"hooks\": [\n"
            "          {\n"
            "            \"command\": \"/x/a\\u0026b/quarn-hook pre\",\n"
            "            \"timeout\": 120,\n"
            "            \"type\": \"command\"\n"
            "          }\n"
            "        ],\n"
            "        \"matcher\": \"\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}\n");
  // What was written is recognised as ours.
  Result<hook::Settings> s = hook::ReadSettings(Path());
  ASSERT_TRUE(s.ok());
  const json::Value* pre = s->doc.FindExact("hooks")->FindExact("PreToolUse");
  // The written entry passes hook::IsQuarnCommandHook, the check used to recognise our entries.
  EXPECT_TRUE(hook::IsQuarnCommandHook(pre->items[0].FindExact("hooks")->items[0]));
}

TEST_F(SettingsFileTest, InstallBacksUpTheExactBytes) {
  // A rewrite would lose both the odd spacing and 1.50, so comparing the backup with this text
  // proves it is a byte copy and not a re-serialisation.
  const std::string original = "{ \"model\" : \"opus\",\n  \"n\": 1.50 }\n";
  WriteSettings(original);
  Result<std::string> backup = ApplyInstall(Path(), "quarn-hook");
  ASSERT_TRUE(backup.ok()) << backup.error().message();
  EXPECT_EQ(*backup, Backup());
  EXPECT_EQ(StateEnv::Read(Backup()), original);
  // The backup gets 0600 although the original was 0644.
  EXPECT_EQ(Mode(Backup()), 0600);
  EXPECT_EQ(Mode(Path()), 0600);  // the rewrite takes the temporary file's mode
  const std::string installed = StateEnv::Read(Path());
  // Foreign members survive in rewritten form: spacing normalised and 1.50 written as 1.5.
  EXPECT_NE(installed.find("  \"model\": \"opus\",\n  \"n\": 1.5\n}\n"), std::string::npos)
      << installed;

  // A second install in the same second reuses the name and keeps the state
  // before it; a later one gets its own name.
  ASSERT_TRUE(ApplyInstall(Path(), "quarn-hook").ok());
  // The same-second backup was overwritten with the state just before the second install, which is
  // the first install's output.
  EXPECT_EQ(StateEnv::Read(Backup()), installed);
  // 61 seconds later the name moves by one minute and one second, so the suffix ends in 120101Z
  // instead of 120000Z.
  env_.clock().Advance(std::chrono::seconds(61));
  Result<std::string> later = ApplyInstall(Path(), "quarn-hook");
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(*later, Path() + ".quarn-backup-20260301T120101Z");
  // Installing onto an already installed file gives the same bytes again.
  EXPECT_EQ(StateEnv::Read(Path()), installed);
}

TEST_F(SettingsFileTest, BlankOrNullFileCountsAsEmptyObject) {
  // Empty text, whitespace only and null are all read as {}. Uninstall still backs up the original
  // bytes and writes {} with a line break.
  for (const char* content : {"", " \n", "null"}) {
    WriteSettings(content);
    Result<std::string> backup = ApplyUninstall(Path());
    ASSERT_TRUE(backup.ok()) << content;
    EXPECT_EQ(StateEnv::Read(*backup), content);
    EXPECT_EQ(StateEnv::Read(Path()), "{}\n") << content;

    WriteSettings(content);
    ASSERT_TRUE(ApplyInstall(Path(), "quarn-hook").ok());
    // rfind at position 0 is a prefix test: the installed file starts with our hooks object.
    EXPECT_EQ(StateEnv::Read(Path()).rfind("{\n  \"hooks\": {\n    \"PostToolUse\": [", 0), 0u);
  }
}

TEST_F(SettingsFileTest, UninstallWithoutSettingsFileWritesNothing) {
  Result<std::string> backup = ApplyUninstall(Path());
  ASSERT_TRUE(backup.ok());
  EXPECT_EQ(*backup, "");
  // Not even the settings directory is created when there is nothing to remove.
  EXPECT_FALSE(StateEnv::Exists(Dir()));
}

TEST_F(SettingsFileTest, InvalidFileIsLeftAlone) {
  // [1] parses but is not an object. Both commands refuse it with the same message prefix before
  // any backup or write.
  WriteSettings("[1]");
  for (bool install : {true, false}) {
    Result<std::string> r = install ? ApplyInstall(Path(), "quarn-hook") : ApplyUninstall(Path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("settings.json is not valid JSON: ", 0), 0u);
    EXPECT_FALSE(StateEnv::Exists(Backup()));
    EXPECT_EQ(StateEnv::Read(Path()), "[1]");
  }
}

TEST_F(SettingsFileTest, FailedRewriteKeepsFileAndBackup) {
  WriteSettings("{\"a\":1}");
  // A file size limit the small backup fits and the rewritten settings do not:
  // the temporary file cannot be written.
  Result<std::string> r = [&] {
    // 64 bytes leave room for the seven-byte backup but not for the indented rewrite. The limit
    // lives only inside the lambda, so the checks below run without it.
    quarn::testing::ScopedFileSizeLimit limit(64);
    return ApplyInstall(Path(), "quarn-hook");
  }();
  ASSERT_FALSE(r.ok());
  // The error names the temporary file, so the failure came before any rename could touch the
  // settings.
  EXPECT_NE(r.error().message().find(Path() + ".tmp"), std::string::npos) << r.error().message();
  EXPECT_EQ(StateEnv::Read(Path()), "{\"a\":1}");
  // The backup made before the failed write stays in place.
  EXPECT_EQ(StateEnv::Read(Backup()), "{\"a\":1}");
}

// The deepest document the reader accepts is merged, written and removed
// without copying or recursing through it.
// Foreign content nested deeply survives install and uninstall; nested so
// deeply that the indented rewrite would pass the settings reader's bound, it
// makes both refuse and leave the file as it was.
TEST_F(SettingsFileTest, DeeplyNestedForeignContent) {
  // Indentation grows with depth: each deep array costs about 2·depth² bytes of leading spaces
  // over its opening and closing lines. That is about 4.5 million at 1500, so two copies fit under
  // the 16777216-byte bound, and about 200 million at 9990, which does not.
  for (int depth : {1500, 9990}) {
    SCOPED_TRACE(depth);
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    const std::string before =
        R"({"deep":)" + deep + R"(,"hooks":{"PreToolUse":[{"matcher":"","x":)" + deep +
        R"(,"hooks":[{"type":"command","command":"other"},{"type":"command","command":"quarn-hook pre"}]}]}})";
    WriteSettings(before);
    // 2000 only separates the two depths tried.
    if (depth > 2000) {
      Result<std::string> refused = ApplyInstall(Path(), "quarn-hook");
      ASSERT_FALSE(refused.ok());
      EXPECT_NE(refused.error().message().find(" bytes, more than 16777216"), std::string::npos)
          << refused.error().message();
      // Uninstall writes the same deep content and is refused the same way, leaving `before`
      // intact.
      EXPECT_FALSE(ApplyUninstall(Path()).ok());
      EXPECT_EQ(StateEnv::Read(Path()), before);
      continue;
    }
    ASSERT_TRUE(ApplyInstall(Path(), "quarn-hook").ok());
    // Uninstall runs on the installed file, not on the original.
    Result<std::string> backup = ApplyUninstall(Path());
    ASSERT_TRUE(backup.ok()) << backup.error().message();
    Result<hook::Settings> s = hook::ReadSettings(Path());
    ASSERT_TRUE(s.ok()) << s.error().message();
    const json::Value* pre = s->doc.FindExact("hooks")->FindExact("PreToolUse");
    ASSERT_NE(pre, nullptr);
    // The foreign "other" entry keeps its group alive while our pre entry is removed from it.
    // PostToolUse, holding only ours, is deleted.
    ASSERT_EQ(pre->items.size(), 1u);
    const json::Value* entries = pre->items[0].FindExact("hooks");
    ASSERT_EQ(entries->items.size(), 1u);
    EXPECT_EQ(entries->items[0].FindExact("command")->str, "other");
    EXPECT_EQ(s->doc.FindExact("hooks")->FindExact("PostToolUse"), nullptr);
  }
}

TEST_F(SettingsFileTest, SymbolicLinkIsReplacedByARegularFile) {
  ASSERT_TRUE(file::MkdirAll(Dir()).ok());
  const std::string target = env_.home() + "/real-settings.json";
  StateEnv::Write(target, "{\"keep\":1}");
  // Path() becomes a link to a file outside the settings directory.
  ASSERT_EQ(symlink(target.c_str(), Path().c_str()), 0);
  ASSERT_TRUE(ApplyInstall(Path(), "quarn-hook").ok());
  EXPECT_TRUE(file::RegularFileExists(Path()));
  struct stat st;
  ASSERT_EQ(lstat(Path().c_str(), &st), 0);
  // The rename replaced the link itself with a regular file.
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The link's target keeps its old contents.
  EXPECT_EQ(StateEnv::Read(target), "{\"keep\":1}");
  // The backup was read through the link, so it holds the target's bytes.
  EXPECT_EQ(StateEnv::Read(Backup()), "{\"keep\":1}");
}

}  // namespace
}  // namespace quarn::setup
