#include "base/file.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/scoped_env.h"

namespace {
// While set, each fsync of this test binary adds the path its descriptor
// names; the flush itself still happens.
std::vector<std::string>* syncedPaths = nullptr;
}  // namespace

extern "C" int fsync(int fd) {
  if (syncedPaths != nullptr) {
    char path[PATH_MAX];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    syncedPaths->push_back(n > 0 ? std::string(path, static_cast<size_t>(n)) : "?");
  }
  static auto next = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  return next(fd);
}

namespace quarn::file {
namespace {

using quarn::testing::MakeTempDir;
using quarn::testing::ScopedFileSizeLimit;
using quarn::testing::ScopedEnv;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldUmask_ = umask(022);
    dir_ = MakeTempDir("quarn_file_");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
    umask(oldUmask_);
  }
  std::string P(std::string_view name) const { return dir_ + "/" + std::string(name); }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // The names in the test directory: what a write left behind.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    DIR* d = opendir(dir_.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
    return names;
  }

  std::string dir_;
  mode_t oldUmask_ = 0;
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
  ASSERT_TRUE(WriteFile(f, "first contents", Flush::kNo).ok());
  EXPECT_EQ(Mode(f), 0600u);
  ASSERT_TRUE(WriteFile(f, "new", Flush::kNo).ok());  // replaced
  EXPECT_EQ(*ReadFile(f, kNoLimit), "new");
  ASSERT_EQ(chmod(f.c_str(), 0644), 0);
  ASSERT_TRUE(WriteFile(f, "kept", Flush::kNo).ok());
  EXPECT_EQ(Mode(f), 0644u);  // an existing file keeps its mode

  const std::string log = P("a/log");
  ASSERT_TRUE(AppendFile(log, "one\n", Flush::kNo).ok());
  ASSERT_TRUE(AppendFile(log, "two\n", Flush::kNo).ok());
  EXPECT_EQ(*ReadFile(log, kNoLimit), "one\ntwo\n");
  EXPECT_EQ(Mode(log), 0600u);

  const std::string atomic = P("a/state.json");
  ASSERT_TRUE(WriteFileAtomic(atomic, "{\"v\":1}", Flush::kNo).ok());
  ASSERT_TRUE(WriteFileAtomic(atomic, "{\"v\":2}", Flush::kNo).ok());
  EXPECT_EQ(*ReadFile(atomic, kNoLimit), "{\"v\":2}");
  EXPECT_EQ(Mode(atomic), 0600u);
  EXPECT_FALSE(Exists(atomic + ".tmp"));
}

// A flushed replace flushes the new file before its rename and the directory
// after it, so that the rename survives a power loss too; an unflushed write
// flushes nothing.
TEST_F(FileTest, FlushedReplaceAlsoFlushesTheDirectory) {
  using Write = std::function<Status(const std::string&, std::string_view, Flush)>;
  const Write writes[] = {
      [](const std::string& p, std::string_view d, Flush f) { return WriteFile(p, d, f); },
      [](const std::string& p, std::string_view d, Flush f) { return WriteFileAtomic(p, d, f); },
      [](const std::string& p, std::string_view d, Flush f) { return WriteNoFollow(p, d, f); },
  };
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir_.c_str(), real), nullptr);
  const std::string dir = real;
  std::vector<std::string> synced;
  syncedPaths = &synced;
  for (const Write& write : writes) {
    synced.clear();
    ASSERT_TRUE(write(P("f"), "kept", Flush::kYes).ok());
    ASSERT_EQ(synced.size(), 2u);
    EXPECT_EQ(synced[0].rfind(dir + "/f.tmp-", 0), 0u) << synced[0];
    EXPECT_EQ(synced[1], dir);
    synced.clear();
    ASSERT_TRUE(write(P("f"), "lost", Flush::kNo).ok());
    EXPECT_TRUE(synced.empty());
  }
  syncedPaths = nullptr;
}

TEST_F(FileTest, ErrorsReadLikeGo) {
  ExpectPathError(ReadFile(P("missing"), kNoLimit).status(), "open " + P("missing") + ": ");
  EXPECT_TRUE(IsNotExist(ReadFile(P("missing"), kNoLimit).error()));
  // A directory opens but cannot be read.
  ExpectPathError(ReadFile(dir_, kNoLimit).status(), "read " + dir_ + ": ");
  EXPECT_FALSE(IsNotExist(ReadFile(dir_, kNoLimit).error()));
  // The kind of failure is the code, which wrapping keeps; the text is not read.
  EXPECT_TRUE(IsNotExist(ReadFile(P("missing"), kNoLimit).error().Wrap("load state")));
  EXPECT_FALSE(IsNotExist(Error("charter rule: no such file or directory")));
  ExpectPathError(WriteFile(P("no/such/f"), "x", Flush::kNo), "open " + P("no/such/f") + ": ");

  ASSERT_TRUE(WriteFile(P("plain"), "x", Flush::kNo).ok());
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
  ASSERT_TRUE(WriteFile(P("f"), "x", Flush::kNo).ok());
  ASSERT_EQ(symlink(P("f").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(symlink(P("gone").c_str(), P("dangling").c_str()), 0);
  EXPECT_TRUE(Exists(P("dangling")));
  EXPECT_FALSE(RegularFileExists(P("dangling")));
  EXPECT_FALSE(RegularFileExists(P("link")));
  EXPECT_TRUE(RegularFileExists(P("f")));
  EXPECT_FALSE(RegularFileExists(dir_));

  // Only a directory itself, with something in it, is a non-empty one.
  ASSERT_TRUE(MkdirAll(P("empty")).ok());
  ASSERT_EQ(symlink(dir_.c_str(), P("dirlink").c_str()), 0);
  EXPECT_TRUE(NonEmptyDirectory(dir_));
  for (const char* name : {"empty", "dirlink", "f", "link", "gone"}) {
    EXPECT_FALSE(NonEmptyDirectory(P(name))) << name;
  }
}

TEST_F(FileTest, PrivateFilesRefuseLinksAndLooseModes) {
  const std::string good = P("good");
  ASSERT_TRUE(WriteNoFollow(good, "secret", Flush::kNo).ok());
  EXPECT_EQ(Mode(good), 0600u);
  EXPECT_EQ(*ReadPrivateFile(good, kNoLimit), "secret");
  ASSERT_TRUE(WriteNoFollow(good, "new", Flush::kNo).ok());  // truncates
  EXPECT_EQ(*ReadPrivateFile(good, kNoLimit), "new");

  ASSERT_EQ(symlink(good.c_str(), P("link").c_str()), 0);
  EXPECT_FALSE(ReadPrivateFile(P("link"), kNoLimit).ok());
  EXPECT_FALSE(WriteNoFollow(P("link"), "planted", Flush::kNo).ok());
  EXPECT_EQ(*ReadFile(good, kNoLimit), "new");  // nothing written through the link

  // A link to a file that does not exist yet must not create it either.
  ASSERT_EQ(symlink(P("target").c_str(), P("dangling").c_str()), 0);
  EXPECT_FALSE(WriteNoFollow(P("dangling"), "x", Flush::kNo).ok());
  EXPECT_FALSE(Exists(P("target")));

  const std::string loose = P("loose");
  ASSERT_TRUE(WriteFile(loose, "x", Flush::kNo).ok());
  for (mode_t m : {0620, 0602}) {
    ASSERT_EQ(chmod(loose.c_str(), m), 0);
    EXPECT_FALSE(ReadPrivateFile(loose, kNoLimit).ok()) << std::oct << m;
  }
  ASSERT_EQ(chmod(loose.c_str(), 0644), 0);
  EXPECT_TRUE(ReadPrivateFile(loose, kNoLimit).ok());  // readable by others is fine

  // A FIFO is refused without blocking on the open.
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  ExpectPathError(ReadPrivateFile(P("fifo"), kNoLimit).status(), "open " + P("fifo") + ": ");
  EXPECT_FALSE(WriteNoFollow(P("fifo"), "x", Flush::kNo).ok());
  EXPECT_FALSE(ReadPrivateFile(dir_, kNoLimit).ok());

  // A hard link planted at the name must not let us overwrite its target.
  ASSERT_EQ(link(good.c_str(), P("hard").c_str()), 0);
  EXPECT_FALSE(WriteNoFollow(P("hard"), "planted", Flush::kNo).ok());
  EXPECT_EQ(*ReadFile(good, kNoLimit), "new");
}

// Each whole-file write goes to a fresh temporary file of its own: nothing
// planted at a predictable name, and no link at the target, is written
// through, and only the target is left behind.
TEST_F(FileTest, AtomicReplaceNeverWritesThroughPlantedEntries) {
  const std::string victim = P("victim");
  ASSERT_TRUE(WriteFile(victim, "victim", Flush::kNo).ok());
  struct Writer {
    const char* name;
    Status (*write)(const std::string&, std::string_view);
  };
  const Writer writers[] = {
      {"WriteFile",
       [](const std::string& p, std::string_view d) { return WriteFile(p, d, Flush::kNo); }},
      {"WriteFileAtomic",
       [](const std::string& p, std::string_view d) { return WriteFileAtomic(p, d, Flush::kNo); }},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    const std::string f = P("state.json");
    // A link at "<target>.tmp", a name an attacker can guess, and one at the target itself.
    ASSERT_EQ(symlink(victim.c_str(), (f + ".tmp").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), f.c_str()), 0);
    ASSERT_TRUE(w.write(f, "{\"v\":1}").ok());
    EXPECT_EQ(*ReadFile(f, kNoLimit), "{\"v\":1}");
    EXPECT_EQ(Mode(f), 0600u);
    EXPECT_EQ(*ReadFile(victim, kNoLimit), "victim");
    EXPECT_EQ(Names(), (std::set<std::string>{"state.json", "state.json.tmp", "victim"}));

    // A FIFO or a directory at the target is replaced as well.
    ASSERT_EQ(unlink(f.c_str()), 0);
    ASSERT_EQ(mkfifo(f.c_str(), 0600), 0);
    ASSERT_TRUE(w.write(f, "{\"v\":2}").ok());
    EXPECT_EQ(*ReadFile(f, kNoLimit), "{\"v\":2}");
    ASSERT_EQ(unlink(f.c_str()), 0);
    ASSERT_EQ(unlink((f + ".tmp").c_str()), 0);
  }

  // WriteFileAtomic gives the file its mode whatever it had; WriteFile keeps it.
  const std::string f = P("f");
  ASSERT_TRUE(WriteFile(f, "x", Flush::kNo).ok());
  ASSERT_EQ(chmod(f.c_str(), 0640), 0);
  ASSERT_TRUE(WriteFileAtomic(f, "y", Flush::kNo).ok());
  EXPECT_EQ(Mode(f), 0600u);
  ASSERT_TRUE(WriteFileAtomic(f, "z", Flush::kNo, 0644).ok());
  EXPECT_EQ(Mode(f), 0644u);
}

TEST_F(FileTest, FailedReplaceRemovesOnlyItsOwnTemporaryFile) {
  const std::string f = P("f");
  ASSERT_TRUE(WriteFile(f, "old", Flush::kNo).ok());
  ASSERT_TRUE(WriteFile(P("f.tmp-other"), "another writer's", Flush::kNo).ok());

  // The write fails: a file size limit below the new contents.
  Status s = [&] {
    ScopedFileSizeLimit limit(4);
    return WriteFile(f, "longer than four bytes", Flush::kNo);
  }();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.message().starts_with("write " + f + ".tmp-")) << s.message();
  EXPECT_EQ(*ReadFile(f, kNoLimit), "old");
  EXPECT_EQ(Names(), (std::set<std::string>{"f", "f.tmp-other"}));

  // The rename fails: a non-empty directory at the target.
  ASSERT_TRUE(MkdirAll(P("d/inner")).ok());
  s = WriteFileAtomic(P("d"), "x", Flush::kNo);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.message().starts_with("rename " + P("d.tmp-"))) << s.message();
  EXPECT_EQ(Names(), (std::set<std::string>{"d", "f", "f.tmp-other"}));
}

// A whole-file read takes at most its limit, whatever the file claims to
// hold: a sparse giant is refused after limit + 1 bytes.
TEST_F(FileTest, ReadsStopAtTheirLimit) {
  const std::string ten = P("ten");
  ASSERT_TRUE(WriteFile(ten, "0123456789", Flush::kNo).ok());
  EXPECT_EQ(*ReadFile(ten, 10), "0123456789");
  EXPECT_EQ(*ReadPrivateFile(ten, 10), "0123456789");
  EXPECT_EQ(*ReadUserFile(ten, 10), "0123456789");
  for (const Result<std::string>& r :
       {ReadFile(ten, 9), ReadPrivateFile(ten, 9), ReadUserFile(ten, 9)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "read " + ten + ": file larger than 9 bytes");
    EXPECT_TRUE(IsTooLarge(r.error()));
  }
  EXPECT_FALSE(IsTooLarge(ReadFile(P("missing"), 9).error()));
  EXPECT_FALSE(IsTooLarge(ReadFile(dir_, 9).error()));

  const std::string giant = P("giant");
  ASSERT_TRUE(WriteFile(giant, "{", Flush::kNo).ok());
  ASSERT_EQ(truncate(giant.c_str(), off_t{64} << 30), 0);  // a 64 GiB hole
  Result<std::string> r = ReadFile(giant, 1 << 20);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsTooLarge(r.error())) << r.error().message();
}

// Once its file is replaced, a write removes the temporary files that
// writers killed before their rename left beside it, when they are older
// than a minute; nothing else.
TEST_F(FileTest, ReplacementRemovesStaleTemporaryFilesOfItsFile) {
  ASSERT_TRUE(WriteFile(P("victim"), "keep", Flush::kNo).ok());
  const struct timespec old[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  auto plant = [&](const std::string& name, char kind, bool stale) {
    const std::string path = P(name);
    if (kind == 'f') {
      ASSERT_TRUE(WriteFile(path, "left behind", Flush::kNo).ok());
    } else if (kind == 'l') {
      ASSERT_EQ(symlink(P("victim").c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    if (stale) {
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
    }
  };
  plant("state.json.tmp-k1lled0write", 'f', true);   // removed
  plant("state.json.tmp-at0work0stil", 'f', false);  // fresh: a writer at work
  plant("other.json.tmp-k1lled0write", 'f', true);   // another file's
  plant("state.json.tmp-K1LLED0WRITE", 'f', true);   // not a name of ours
  plant("state.json.tmp-k1lled0write0", 'f', true);
  plant("state.json.tmp-short", 'f', true);
  plant("state.json.tmp-l1nk0to0v1ct", 'l', true);  // a link is not ours
  plant("state.json.tmp-d1rectory000", 'd', true);
  std::set<std::string> want = Names();
  want.erase("state.json.tmp-k1lled0write");
  want.insert("state.json");

  ASSERT_TRUE(WriteFileAtomic(P("state.json"), "new", Flush::kNo).ok());
  EXPECT_EQ(Names(), want);
  EXPECT_EQ(*ReadFile(P("victim"), kNoLimit), "keep");
}

// Real processes replacing one file at once: every reader sees one writer's
// whole contents, and no temporary file is left.
TEST_F(FileTest, ConcurrentWritersEachReplaceTheWholeFile) {
  const std::string f = P("shared.json");
  const int kWriters = 8, kRounds = 40;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string mine(1000 + w, static_cast<char>('a' + w));
      for (int i = 0; i < kRounds; ++i) {
        if (!WriteFileAtomic(f, mine, Flush::kNo).ok()) _exit(1);
        Result<std::string> seen = ReadFile(f, kNoLimit);
        if (!seen.ok() || seen->empty() || seen->size() != 1000u + (seen->at(0) - 'a') ||
            seen->find_first_not_of(seen->at(0)) != std::string::npos) {
          _exit(2);
        }
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(Names(), std::set<std::string>{"shared.json"});
}

// Reads open without blocking and take regular files only; ReadFile and
// ReadPrivateFile never follow a link at the name, ReadUserFile does.
TEST_F(FileTest, ReadsRefuseWhatIsNotARegularFileWithoutBlocking) {
  ASSERT_TRUE(WriteFile(P("regular"), "data", Flush::kNo).ok());
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  ASSERT_EQ(symlink(P("regular").c_str(), P("link").c_str()), 0);
  ASSERT_EQ(symlink(P("fifo").c_str(), P("link-to-fifo").c_str()), 0);
  ASSERT_EQ(symlink("/dev/zero", P("link-to-device").c_str()), 0);
  ASSERT_EQ(symlink(P("gone").c_str(), P("dangling").c_str()), 0);
  struct Case {
    const char* name;
    bool user;  // what ReadUserFile gives: true = the data
  };
  const Case cases[] = {
      {"fifo", false},          {"link", true},           {"link-to-fifo", false},
      {"link-to-device", false}, {"dangling", false},     {"", false},  // the directory
  };
  alarm(20);  // a blocking open fails the test instead of hanging it
  for (const Case& c : cases) {
    const std::string path = *c.name ? P(c.name) : dir_;
    SCOPED_TRACE(path);
    EXPECT_FALSE(ReadFile(path, kNoLimit).ok());
    EXPECT_FALSE(ReadPrivateFile(path, kNoLimit).ok());
    Result<std::string> user = ReadUserFile(path, kNoLimit);
    EXPECT_EQ(user.ok(), c.user);
    if (user.ok()) {
      EXPECT_EQ(*user, "data");
    }
  }
  alarm(0);
  ExpectPathError(ReadFile(P("fifo"), kNoLimit).status(), "open " + P("fifo") + ": ");
  EXPECT_TRUE(IsNotExist(ReadUserFile(P("dangling"), kNoLimit).error()));
  EXPECT_EQ(*ReadUserFile(P("regular"), kNoLimit), "data");
}

TEST_F(FileTest, AppendsRefuseLinksFifosAndHardLinks) {
  const std::string victim = P("victim");
  ASSERT_TRUE(WriteFile(victim, "victim\n", Flush::kNo).ok());
  ASSERT_EQ(symlink(victim.c_str(), P("link").c_str()), 0);
  ASSERT_EQ(symlink(P("new").c_str(), P("dangling").c_str()), 0);
  ASSERT_EQ(link(victim.c_str(), P("hard").c_str()), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  // A reader on the FIFO, so that opening it for writing would succeed.
  int reader = open(P("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  for (const char* name : {"link", "dangling", "hard", "fifo"}) {
    EXPECT_FALSE(AppendFile(P(name), "planted\n", Flush::kNo).ok()) << name;
  }
  close(reader);
  EXPECT_EQ(*ReadFile(victim, kNoLimit), "victim\n");
  EXPECT_FALSE(Exists(P("new")));
}

TEST_F(FileTest, PrivateFileOfAnotherUserRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  const std::string f = P("theirs");
  ASSERT_TRUE(WriteFile(f, "x", Flush::kNo).ok());
  ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(ReadPrivateFile(f, kNoLimit).ok());
  EXPECT_FALSE(WriteNoFollow(f, "y", Flush::kNo).ok());
  EXPECT_EQ(*ReadFile(f, kNoLimit), "x");
}

TEST_F(FileTest, LockIsExclusiveBetweenOpens) {
  const std::string path = P("lock");
  FileLock a, b;
  ASSERT_TRUE(a.Open(path).ok());
  ASSERT_TRUE(b.Open(path).ok());
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_TRUE(a.TryLock().ok());
  Status held = b.TryLock();
  EXPECT_EQ(held.message(), "lock " + path + ": held by another process");
  EXPECT_EQ(held.error().code(), EWOULDBLOCK);
  a.Unlock();
  EXPECT_TRUE(b.TryLock().ok());
  {
    FileLock c;
    ASSERT_TRUE(c.Open(path).ok());
    EXPECT_FALSE(c.TryLock().ok());
  }
  b.Unlock();
  // A lock that could not be opened fails for that reason, not as held.
  FileLock d;
  EXPECT_FALSE(d.Open(P("no/dir/lock")).ok());
  EXPECT_EQ(d.TryLock().error().code(), EBADF);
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
  EXPECT_EQ(busy.error().code(), EWOULDBLOCK);
  EXPECT_FALSE(b.locked());
  a.Unlock();
  EXPECT_TRUE(b.Lock(std::chrono::milliseconds(30)).ok());

  ASSERT_EQ(symlink(path.c_str(), P("link").c_str()), 0);
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  ASSERT_TRUE(MkdirAll(P("dir")).ok());
  for (const char* name : {"link", "fifo", "dir"}) {
    FileLock c;
    ExpectPathError(c.Open(P(name)), "open " + P(name) + ": ");
    EXPECT_FALSE(c.TryLock().ok()) << name;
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

  // As the kernel opens a path: ".." is left to it.
  const std::pair<const char*, const char*> slashes[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"/./", "/"},
      {"/.", "/"},
      {"/tmp/", "/tmp"},
      {"/tmp//", "/tmp"},
      {"/tmp/.", "/tmp"},
      {"a//b/./c/", "a/b/c"},
      {"./a", "./a"},
      {".//a/.", "./a"},
      {"./", "."},
      {"a/..", "a/.."},
      {"/a/../b", "/a/../b"},
      {"../a", "../a"},
      {"~/.claude//settings.json", "~/.claude/settings.json"},
  };
  for (const auto& [in, want] : slashes) EXPECT_EQ(CleanSlashes(in), want) << in;
}

TEST(PathTest, HomeDirFallsBackToPasswordDatabase) {
  struct passwd* pw = getpwuid(getuid());
  const std::string fromDb = pw && pw->pw_dir ? pw->pw_dir : "";
  {
    ScopedEnv home("HOME", "/home/elsewhere");
    EXPECT_EQ(HomeDir(), "/home/elsewhere");
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(HomeDir(), fromDb);
  }
  {
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(HomeDir(), fromDb);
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
