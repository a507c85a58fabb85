#include "base/file.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "tests/support/scoped_env.h"

namespace quarn::file {
namespace {

using quarn::testing::MakeTempDir;
using quarn::testing::ScopedEnv;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = umask(022);
    dir_ = MakeTempDir("quarn_file_");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    umask(old_umask_);
  }
  std::string P(std::string_view name) const { return dir_ + "/" + std::string(name); }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

// The message starts with our own "<op> <path>: " and the OS text that follows
// is in lower case.
void ExpectPathError(const Status& s, const std::string& prefix) {
  ASSERT_FALSE(s.ok());
  const std::string& m = s.message();
  ASSERT_EQ(m.compare(0, prefix.size(), prefix), 0) << m;
  ASSERT_GT(m.size(), prefix.size()) << m;
  EXPECT_TRUE(islower(static_cast<unsigned char>(m[prefix.size()]))) << m;
}

TEST_F(FileTest, ModesAndReplacement) {
  ASSERT_TRUE(MkdirAll(P("a/b/c/")).ok());
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(Mode(P(d)), 0700u) << d;
  ASSERT_TRUE(MkdirAll(P("a/b")).ok());  // existing: nothing to do

  const std::string f = P("a/f");
  ASSERT_TRUE(WriteFile(f, "first contents").ok());
  EXPECT_EQ(Mode(f), 0600u);
  ASSERT_TRUE(WriteFile(f, "new").ok());  // truncated in place
  EXPECT_EQ(*ReadFile(f), "new");
  ASSERT_EQ(chmod(f.c_str(), 0644), 0);
  ASSERT_TRUE(WriteFile(f, "kept").ok());
  EXPECT_EQ(Mode(f), 0644u);  // an existing file keeps its mode

  const std::string log = P("a/log");
  ASSERT_TRUE(AppendFile(log, "one\n").ok());
  ASSERT_TRUE(AppendFile(log, "two\n").ok());
  EXPECT_EQ(*ReadFile(log), "one\ntwo\n");
  EXPECT_EQ(Mode(log), 0600u);

  const std::string atomic = P("a/state.json");
  ASSERT_TRUE(WriteFileAtomic(atomic, "{\"v\":1}").ok());
  ASSERT_TRUE(WriteFileAtomic(atomic, "{\"v\":2}").ok());
  EXPECT_EQ(*ReadFile(atomic), "{\"v\":2}");
  EXPECT_EQ(Mode(atomic), 0600u);
  EXPECT_FALSE(Exists(atomic + ".tmp"));
}

TEST_F(FileTest, ErrorsReadLikeGo) {
  ExpectPathError(ReadFile(P("missing")).status(), "open " + P("missing") + ": ");
  EXPECT_TRUE(IsNotExist(ReadFile(P("missing")).error()));
  // A directory opens but cannot be read.
  ExpectPathError(ReadFile(dir_).status(), "read " + dir_ + ": ");
  EXPECT_FALSE(IsNotExist(ReadFile(dir_).error()));
  ExpectPathError(WriteFile(P("no/such/f"), "x"), "open " + P("no/such/f") + ": ");

  ASSERT_TRUE(WriteFile(P("plain"), "x").ok());
  ExpectPathError(MkdirAll(P("plain")), "mkdir " + P("plain") + ": ");
  ExpectPathError(MkdirAll(P("plain/sub/dir")), "mkdir " + P("plain") + ": ");
  ExpectPathError(Remove(P("missing")), "remove " + P("missing") + ": ");
  ExpectPathError(Rename(P("missing"), P("other")),
                  "rename " + P("missing") + " " + P("other") + ": ");

  // Remove takes files and empty directories.
  ASSERT_TRUE(MkdirAll(P("empty")).ok());
  EXPECT_TRUE(Remove(P("empty")).ok());
  EXPECT_TRUE(Remove(P("plain")).ok());
  EXPECT_FALSE(Exists(P("plain")));
}

TEST_F(FileTest, PredicatesOnLinks) {
  ASSERT_TRUE(WriteFile(P("f"), "x").ok());
  ASSERT_EQ(symlink(P("f").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(symlink(P("gone").c_str(), P("dangling").c_str()), 0);
  EXPECT_TRUE(Exists(P("dangling")));
  EXPECT_FALSE(IsRegular(P("dangling")));
  EXPECT_TRUE(IsRegular(P("link")));
  EXPECT_FALSE(RegularFileExists(P("link")));
  EXPECT_TRUE(RegularFileExists(P("f")));
  EXPECT_FALSE(RegularFileExists(dir_));
  EXPECT_TRUE(IsDir(dir_));
  EXPECT_FALSE(IsDir(P("f")));
}

TEST_F(FileTest, PrivateFilesRefuseLinksAndLooseModes) {
  const std::string good = P("good");
  ASSERT_TRUE(WriteNoFollow(good, "secret").ok());
  EXPECT_EQ(Mode(good), 0600u);
  EXPECT_EQ(*ReadPrivateFile(good), "secret");
  ASSERT_TRUE(WriteNoFollow(good, "new").ok());  // truncates
  EXPECT_EQ(*ReadPrivateFile(good), "new");

  ASSERT_EQ(symlink(good.c_str(), P("link").c_str()), 0);
  EXPECT_FALSE(ReadPrivateFile(P("link")).ok());
  EXPECT_FALSE(WriteNoFollow(P("link"), "planted").ok());
  EXPECT_EQ(*ReadFile(good), "new");  // nothing written through the link

  // A link to a file that does not exist yet must not create it either.
  ASSERT_EQ(symlink(P("target").c_str(), P("dangling").c_str()), 0);
  EXPECT_FALSE(WriteNoFollow(P("dangling"), "x").ok());
  EXPECT_FALSE(Exists(P("target")));

  const std::string loose = P("loose");
  ASSERT_TRUE(WriteFile(loose, "x").ok());
  for (mode_t m : {0620, 0602}) {
    ASSERT_EQ(chmod(loose.c_str(), m), 0);
    EXPECT_FALSE(ReadPrivateFile(loose).ok()) << std::oct << m;
  }
  ASSERT_EQ(chmod(loose.c_str(), 0644), 0);
  EXPECT_TRUE(ReadPrivateFile(loose).ok());  // readable by others is fine

  // A FIFO is refused without blocking on the open.
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  ExpectPathError(ReadPrivateFile(P("fifo")).status(), "open " + P("fifo") + ": ");
  EXPECT_FALSE(WriteNoFollow(P("fifo"), "x").ok());
  EXPECT_FALSE(ReadPrivateFile(dir_).ok());

  // A hard link planted at the name must not let us overwrite its target.
  ASSERT_EQ(link(good.c_str(), P("hard").c_str()), 0);
  EXPECT_FALSE(WriteNoFollow(P("hard"), "planted").ok());
  EXPECT_EQ(*ReadFile(good), "new");
}

TEST_F(FileTest, PrivateFileOfAnotherUserRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string f = P("theirs");
  ASSERT_TRUE(WriteFile(f, "x").ok());
  ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(ReadPrivateFile(f).ok());
  EXPECT_FALSE(WriteNoFollow(f, "y").ok());
  EXPECT_EQ(*ReadFile(f), "x");
}

TEST_F(FileTest, LockIsExclusiveBetweenOpens) {
  const std::string path = P("lock");
  FileLock a, b;
  ASSERT_TRUE(a.Open(path).ok());
  ASSERT_TRUE(b.Open(path).ok());
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_TRUE(a.TryLock());
  EXPECT_FALSE(b.TryLock());
  a.Unlock();
  EXPECT_TRUE(b.TryLock());
  {
    FileLock c;
    ASSERT_TRUE(c.Open(path).ok());
    EXPECT_FALSE(c.TryLock());
  }
  b.Unlock();
  FileLock d;
  EXPECT_FALSE(d.Open(P("no/dir/lock")).ok());
  EXPECT_FALSE(d.TryLock());
}

TEST_F(FileTest, LockWaitsABoundedTimeAndRefusesWhatIsNotAFile) {
  const std::string path = P("lock");
  FileLock a, b;
  ASSERT_TRUE(a.Open(path).ok());
  ASSERT_TRUE(b.Open(path).ok());
  ASSERT_TRUE(a.Lock(std::chrono::milliseconds(0)).ok());
  EXPECT_TRUE(a.locked());
  Status busy = b.Lock(std::chrono::milliseconds(30));
  EXPECT_EQ(busy.message(), "lock " + path + ": held by another process for longer than 30ms");
  EXPECT_FALSE(b.locked());
  a.Unlock();
  EXPECT_TRUE(b.Lock(std::chrono::milliseconds(30)).ok());

  ASSERT_EQ(symlink(path.c_str(), P("link").c_str()), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(MkdirAll(P("dir")).ok());
  for (const char* name : {"link", "fifo", "dir"}) {
    FileLock c;
    ExpectPathError(c.Open(P(name)), "open " + P(name) + ": ");
    EXPECT_FALSE(c.TryLock()) << name;
    EXPECT_FALSE(c.Lock(std::chrono::milliseconds(0)).ok()) << name;
  }
  FileLock fifo;
  EXPECT_EQ(fifo.Open(P("fifo")).message(), "open " + P("fifo") + ": not a regular file");
}

TEST(PathTest, JoinAndClean) {
  struct Case {
    std::vector<std::string_view> parts;
    const char* want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"", ""}, ""},
      {{"a", "b"}, "a/b"},
      {{"a", "", "b"}, "a/b"},
      {{"", "b"}, "b"},
      {{"/", "a"}, "/a"},
      {{"/a/", "/b/"}, "/a/b"},
      {{"a", ".."}, "."},
      {{"a", "../.."}, ".."},
      {{"/", ".."}, "/"},
      {{"/tmp", "x.json"}, "/tmp/x.json"},
      {{".", "claude"}, "claude"},
      {{"", "."}, "."},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (auto p : c.parts) shown += "\"" + std::string(p) + "\" ";
    EXPECT_EQ(Join(c.parts), c.want) << shown;
  }

  const std::pair<const char*, const char*> clean[] = {
      {"", "."},          {".", "."},         {"/", "/"},
      {"//", "/"},        {"abc/", "abc"},    {"a//b", "a/b"},
      {"./a", "a"},       {"a/./b", "a/b"},   {"a/b/..", "a"},
      {"a/../..", ".."},  {"../../a", "../../a"}, {"/../a", "/a"},
      {"/a/b/../../..", "/"}, {"a/../b/../c", "c"}, {"..a/.b", "..a/.b"},
      {"abc/def/../../..", ".."}, {"/abc/./../def", "/def"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(Clean(in), want) << in;
}

TEST(PathTest, HomeDirFallsBackToPasswordDatabase) {
  struct passwd* pw = getpwuid(getuid());
  const std::string from_db = pw && pw->pw_dir ? pw->pw_dir : "";
  {
    ScopedEnv home("HOME", "/home/elsewhere");
    EXPECT_EQ(HomeDir(), "/home/elsewhere");
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(HomeDir(), from_db);
  }
  {
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(HomeDir(), from_db);
  }
}

TEST(PathTest, TempDir) {
  {
    ScopedEnv tmp("TMPDIR", "");
    EXPECT_EQ(TempDir(), "/tmp");
  }
  {
    ScopedEnv tmp("TMPDIR", nullptr);
    EXPECT_EQ(TempDir(), "/tmp");
  }
  ScopedEnv tmp("TMPDIR", "/var/scratch/");
  EXPECT_EQ(TempDir(), "/var/scratch/");
}

}  // namespace
}  // namespace quarn::file
