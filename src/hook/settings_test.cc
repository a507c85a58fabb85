/*
 * Exercises ReadSettings against real files under a per-test home directory. The cases cover
 * missing, blank and null files, duplicate members, non-object and malformed bodies, read errors
 * passed through, symbolic links and FIFOs. Table tests then pin down HookGroups, the command-line
 * splitter and the recognition of this program's hook entries.
 */
#include "hook/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "tests/support/charter_testenv.h"

namespace quarn::hook {
namespace {

using quarn::testing::StateEnv;

class ReadSettingsTest : public ::testing::Test {
 protected:
  // The path the host agent reads, rooted at env_.home(), the home directory that StateEnv
  // provides for the test.
  std::string Path() const { return env_.home() + "/.claude/settings.json"; }
  void WriteSettings(const std::string& data) {
    // The .claude directory is made on every write; the table tests call this repeatedly and
    // overwrite the same file each time.
    ASSERT_TRUE(file::MkdirAll(env_.home() + "/.claude").ok());
    StateEnv::Write(Path(), data);
  }
  StateEnv env_;
};

TEST_F(ReadSettingsTest, MissingFileIsEmptyAndNotExisting) {
  Result<Settings> s = ReadSettings(Path());
  ASSERT_TRUE(s.ok()) << s.error().message();
  // A missing file is the only case in which existed is false.
  EXPECT_FALSE(s->existed);
  EXPECT_TRUE(s->doc.IsObject());
  EXPECT_TRUE(s->doc.members.empty());
}

TEST_F(ReadSettingsTest, BlankOrNullIsEmptyButExisting) {
  // Each content overwrites the file in turn. The last one also relies on TrimSpace removing its
  // two leading non-ASCII bytes before null.
  for (const char* content : {"", " \n\t ", "null", "  null\n", "\xc2\xa0null"}) {
    WriteSettings(content);
    Result<Settings> s = ReadSettings(Path());
    ASSERT_TRUE(s.ok()) << content << ": " << s.error().message();
    EXPECT_TRUE(s->existed) << content;
    EXPECT_TRUE(s->doc.IsObject()) << content;
    EXPECT_TRUE(s->doc.members.empty()) << content;
  }
}

TEST_F(ReadSettingsTest, ObjectIsReadWithLastDuplicateWinning) {
  // model appears twice, so its last value, y, must win. n shows that a non-integer number is
  // accepted.
  WriteSettings(R"({"model":"x","hooks":{"PreToolUse":[]},"model":"y","n":1.50})");
  Result<Settings> s = ReadSettings(Path());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->existed);
  ASSERT_NE(s->doc.FindExact("model"), nullptr);
  EXPECT_EQ(s->doc.FindExact("model")->str, "y");
  EXPECT_TRUE(s->doc.FindExact("hooks")->IsObject());
  // Raw spans are cleared at the root and in nested members alike, because the buffer they pointed
  // into is gone.
  EXPECT_TRUE(s->doc.raw.empty());
  EXPECT_TRUE(s->doc.FindExact("hooks")->raw.empty());
}

TEST_F(ReadSettingsTest, AnythingButOneObjectIsInvalid) {
  const std::string prefix = "settings.json is not valid JSON: ";
  struct Case {
    const char* content;
    const char* detail;  // "" when only the prefix is ours
  } cases[] = {
      {"[]", "json: cannot unmarshal array into Go value of type map[string]interface {}"},
      {"\"x\"", "json: cannot unmarshal string into Go value of type map[string]interface {}"},
      {"12", "json: cannot unmarshal number into Go value of type map[string]interface {}"},
      {"true", "json: cannot unmarshal bool into Go value of type map[string]interface {}"},
      {"{\"a\":1} x", ""},
      {"{\"a\":", ""},
      {"\xef\xbb\xbf{}", ""},  // a byte-order mark is not white space
      {"{\"a\":1e400}", ""},
  };
  // Only the four well-formed non-object cases have a fixed reason. For the others the test
  // demands the prefix and some reason after it, whatever its wording.
  for (const Case& c : cases) {
    WriteSettings(c.content);
    Result<Settings> s = ReadSettings(Path());
    ASSERT_FALSE(s.ok()) << c.content;
    const std::string& m = s.error().message();
    // An rfind starting at position 0 acts as a starts-with test.
    EXPECT_EQ(m.rfind(prefix, 0), 0u) << m;
    EXPECT_GT(m.size(), prefix.size()) << m;
    if (*c.detail != '\0') {
      EXPECT_EQ(m, prefix + c.detail);
    }
  }
}

TEST_F(ReadSettingsTest, ReadErrorsPassThrough) {
  // A directory in place of the file gives a read error. That error must name the path and must
  // not be wrapped as invalid JSON.
  ASSERT_TRUE(file::MkdirAll(Path()).ok());  // a directory where the file belongs
  Result<Settings> s = ReadSettings(Path());
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find(Path()), std::string::npos) << s.error().message();
  EXPECT_EQ(s.error().message().find("not valid JSON"), std::string::npos);

  // Root ignores mode bits, so the unreadable-file half of this test would not fail for it.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  std::string locked = env_.home() + "/locked.json";
  // Mode 0000 makes the open itself fail, and the message must begin with open, the path and a
  // colon.
  StateEnv::Write(locked, "{}", 0000);
  s = ReadSettings(locked);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().rfind("open " + locked + ": ", 0), 0u) << s.error().message();
}

// Users may keep the file as a link (into a dotfiles repository, say); a FIFO
// in its place is an error at once, not a wait for a writer.
TEST_F(ReadSettingsTest, LinksAreFollowedFifosRefused) {
  const std::string real = env_.home() + "/dotfiles-settings.json";
  StateEnv::Write(real, R"({"model":"opus"})");
  ASSERT_TRUE(file::MkdirAll(env_.home() + "/.claude").ok());
  // The settings path becomes a symbolic link to the real file, and ReadSettings must read through
  // it.
  ASSERT_EQ(symlink(real.c_str(), Path().c_str()), 0);
  Result<Settings> s = ReadSettings(Path());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s->existed);
  EXPECT_EQ(s->doc.FindExact("model")->str, "opus");

  ASSERT_EQ(unlink(Path().c_str()), 0);
  // The link is replaced by a FIFO at the same path, and the whole error text is checked.
  ASSERT_EQ(mkfifo(Path().c_str(), 0600), 0);
  s = ReadSettings(Path());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "open " + Path() + ": not a regular file");
}

TEST(HookGroupsTest, OnlyArraysHoldGroups) {
  // No non-array value yields groups, including an object shaped like a hook group.
  for (const char* text : {"null", "{}", "\"x\"", "3", "true", "{\"matcher\":\"\"}"}) {
    Result<json::Value> v = json::ParseWhole(text);
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(HookGroups(*v).empty()) << text;
  }
  EXPECT_TRUE(HookGroups(nullptr).empty());
  Result<json::Value> v = json::ParseWhole(R"([{"matcher":""},"odd",null])");
  ASSERT_TRUE(v.ok());
  // Array elements come back as they are, even a string and a null, so callers see each element's
  // own type.
  EXPECT_EQ(HookGroups(*v).size(), 3u);
}

TEST(CommandFieldsTest, QuotesGroupAndNothingEscapes) {
  struct Case {
    const char* cmd;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {"quarn-hook  pre", {"quarn-hook", "pre"}},
      {"a\tb\nc\rd", {"a", "b", "c", "d"}},
      {"\"a b\"c", {"a bc"}},
      {"x \"\" y", {"x", "y"}},
      {"'it\"s' x", {"it\"s", "x"}},
      {"a\\ b", {"a\\", "b"}},
      {"sh -c 'quarn-hook pre", {"sh", "-c", "quarn-hook pre"}},  // unclosed quote runs to the end
      {"a\xc2\xa0"
       "b",
       {"a\xc2\xa0"
        "b"}},  // only four separators
  };
  // The cases cover empty quotes, which add nothing; a backslash kept as an ordinary character;
  // and an unclosed quote that takes the rest of the line.
  for (const Case& c : cases) EXPECT_EQ(CommandFields(c.cmd), c.want) << c.cmd;
}

TEST(IsQuarnHookCommandTest, RecognisesOurEntriesOnly) {
  struct Case {
    const char* cmd;
    bool want;
  } cases[] = {
      {"quarn-hook pre", true},
      {"/usr/local/bin/quarn-hook post", true},
      {"D:\\Tools\\QUARN-HOOK.EXE pre", true},
      {"'/opt/my tools/quarn-hook' pre", true},
      {"\"/opt/my tools/quarn-hook\" post", true},
      {"env A=1 quarn-hook pre --x", true},
      {"quarn-hook     post", true},
      {"quarn-hook\tpost", true},
      {"  quarn-hook pre  ", true},
      {"quarn-hook.exe.exe pre", false},
      {"quarn-hook", false},
      {"quarn-hook PRE", false},
      {"quarn-hook test", false},
      {"my-quarn-hook pre", false},
      {"quarn-hook.sh pre", false},
      {"sh -c 'quarn-hook pre'", false},
      {"pre quarn-hook", false},
      {"", false},
  };
  // The program field must come right before a lowercase pre or post. Inside sh -c the whole
  // script is one quoted field, so it is not recognised.
  for (const Case& c : cases) EXPECT_EQ(IsQuarnHookCommand(c.cmd), c.want) << c.cmd;
}

TEST(IsQuarnCommandHookTest, NeedsAnObjectWithAStringCommand) {
  struct Case {
    const char* entry;
    bool want;
  } cases[] = {
      {R"({"type":"command","command":"quarn-hook pre","timeout":120})", true},
      {R"({"command":"quarn-hook post"})", true},
      {R"({"type":"other","command":"/x/quarn-hook pre"})", true},
      {R"({"command":"quarn-hook pre","command":"other pre"})", false},  // last duplicate counts
      {R"({"Command":"quarn-hook pre"})", false},
      {R"({"command":["quarn-hook","pre"]})", false},
      {R"({"command":null})", false},
      {R"("quarn-hook pre")", false},
      {R"(["quarn-hook pre"])", false},
      {"null", false},
  };
  // Each entry is parsed first. Only the command member matters, with exact key case and the last
  // duplicate winning.
  for (const Case& c : cases) {
    Result<json::Value> v = json::ParseWhole(c.entry);
    ASSERT_TRUE(v.ok()) << c.entry;
    EXPECT_EQ(IsQuarnCommandHook(*v), c.want) << c.entry;
  }
}

}  // namespace
}  // namespace quarn::hook
