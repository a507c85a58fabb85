#include "base/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>

#include "base/clock.h"

namespace quarn::file {
namespace {

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads to end of file, at most `limit` bytes: errno on failure, EFBIG when
// there is more, else 0. Memory is reserved for what the file claims to hold
// only within the limit.
int ReadAll(int fd, std::string* out, size_t limit) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out->reserve(std::min(static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(limit)) + 1);
  }
  char buf[64 * 1024];
  for (;;) {
    // One byte past the limit tells a file that holds more from one that
    // holds exactly as much.
    const size_t room = limit - out->size();
    ssize_t n = read(fd, buf, room < sizeof buf ? room + 1 : sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    if (static_cast<size_t>(n) > room) return EFBIG;
    out->append(buf, static_cast<size_t>(n));
  }
}

Error TooLarge(const std::string& path, size_t limit) {
  return PathError("read", path, "file larger than " + std::to_string(limit) + " bytes", EFBIG);
}

// Opens without blocking on a FIFO; anything but a regular file, checked on
// the descriptor itself, is closed again and refused. `st` receives its status.
Result<ScopedFd> OpenRegular(const std::string& path, int flags, struct stat* st) {
  ScopedFd fd(OpenRetry(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return PathErrno("open", path, errno);
  if (fstat(fd.get(), st) != 0) return PathErrno("stat", path, errno);
  if (S_ISDIR(st->st_mode)) return PathErrno("read", path, EISDIR);
  if (!S_ISREG(st->st_mode)) return PathError("open", path, "not a regular file");
  return fd;
}

// A private file (`privateFile`) must also be the current user's and not
// writable by group or others.
Result<std::string> ReadRegular(const std::string& path, int flags, bool privateFile,
                                size_t limit) {
  struct stat st;
  Result<ScopedFd> fd = OpenRegular(path, O_RDONLY | flags, &st);
  if (!fd.ok()) return fd.error();
  if (privateFile) {
    if (st.st_uid != geteuid()) return PathError("open", path, "not owned by the current user");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      return PathError("open", path, "writable by group or others");
    }
  }
  std::string data;
  if (int err = ReadAll(fd->get(), &data, limit)) {
    return err == EFBIG ? TooLarge(path, limit) : PathErrno("read", path, err);
  }
  return data;
}

// A file planted in a directory others can write, or a hard link to a file
// elsewhere, is not ours to change.
Status CheckOwnEntry(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return PathError("open", path, "not a regular file");
  if (st.st_uid != geteuid()) return PathError("open", path, "not owned by the current user");
  if (st.st_nlink > 1) return PathError("open", path, "file has more than one link");
  return Status::OK();
}

// A temporary file's name: the target's, this infix, kSuffixLength random
// letters and digits.
constexpr std::string_view kTmpInfix = ".tmp-";
constexpr size_t kSuffixLength = 12;

// Twelve random letters and digits for a temporary name; the clock, the pid
// and a counter stand in when the kernel has no randomness to give yet.
std::string RandomSuffix() {
  static std::atomic<uint64_t> counter{0};
  unsigned char bytes[kSuffixLength];
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30) ^
                 (static_cast<uint64_t>(getpid()) << 40) ^ counter.fetch_add(1) * 0x9E3779B97F4A7C15u;
    for (unsigned char& b : bytes) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      b = static_cast<unsigned char>(x >> 56);
    }
  }
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % 36];
  return out;
}

// Whether `name` is `base` + ".tmp-" + twelve letters or digits: the name of
// one of our temporary files for `base`.
bool IsTemporaryOf(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + kTmpInfix.size() + kSuffixLength ||
      name.substr(0, base.size()) != base ||
      name.substr(base.size(), kTmpInfix.size()) != kTmpInfix) {
    return false;
  }
  for (char c : name.substr(base.size() + kTmpInfix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The directory at `path` opened for reading its entries (closedir closes
// it); nullptr when it cannot be opened as one. Never blocks on a FIFO.
DIR* OpenDirectory(const std::string& path, int flags = 0) {
  const int fd = OpenRetry(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
  if (fd < 0) return nullptr;
  DIR* d = fdopendir(fd);
  if (d == nullptr) close(fd);
  return d;
}

// Removes the temporary files a writer killed before its rename left beside
// `path`: regular files of this user (a link is looked at, never followed)
// older than kStaleAge. Fresh ones may belong to a writer at work.
void RemoveStaleTemporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  DIR* d = OpenDirectory(Dir(path));
  if (d == nullptr) return;
  const int fd = dirfd(d);
  const time_t cutoff = time(nullptr) - static_cast<time_t>(kStaleAge.count());
  for (int seen = 0; seen < kStaleScanEntries; ++seen) {
    struct dirent* e = readdir(d);
    if (e == nullptr) break;
    if (!IsTemporaryOf(e->d_name, base)) continue;
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        st.st_uid == geteuid() && st.st_mtime < cutoff) {
      unlinkat(fd, e->d_name, 0);
    }
  }
  closedir(d);
}

// Flushes the directory that holds `path`: a rename into it survives a power
// loss only once the directory itself is on disk.
Status SyncDir(const std::string& path) {
  const std::string dir = Dir(path);
  ScopedFd fd(OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return PathErrno("open", dir, errno);
  if (fsync(fd.get()) != 0) return PathErrno("sync", dir, errno);
  return Status::OK();
}

// What an atomic replace does with an entry already at the target.
enum class Existing {
  kReplace,   // whatever it is, it is replaced; the new file gets the mode asked for
  kKeepMode,  // a regular file passes its permission bits on to the new one
  kOwnFile,   // as kKeepMode, but only a regular file of ours with one link may be replaced
};

// The one atomic replace every whole-file write goes through.
Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode, Existing existing,
                   Flush flush) {
  bool keepMode = false;
  if (existing != Existing::kReplace) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      if (existing == Existing::kOwnFile) {
        if (Status s = CheckOwnEntry(path, st); !s.ok()) return s;
      }
      if (S_ISREG(st.st_mode)) {
        mode = st.st_mode & 07777;
        keepMode = true;
      }
    }
  }

  // O_EXCL makes the temporary file ours alone: nothing planted at its name,
  // link or file, is ever opened. A name already taken just means another.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path + std::string(kTmpInfix) + RandomSuffix();
    fd = OpenRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return PathErrno("open", path, errno);

  ScopedFd out(fd);
  Status s = Status::OK();
  if (int err = WriteAll(fd, data)) {
    s = PathErrno("write", tmp, err);
  } else if (keepMode && fchmod(fd, mode) != 0) {
    s = PathErrno("chmod", tmp, errno);
  } else if (flush == Flush::kYes && fsync(fd) != 0) {
    s = PathErrno("sync", tmp, errno);
  } else if (int err = out.Close()) {
    s = PathErrno("close", tmp, err);
  } else {
    s = Rename(tmp, path);
  }
  if (!s.ok()) {
    unlink(tmp.c_str());
    return s;
  }
  if (flush == Flush::kYes) s = SyncDir(path);
  // A shared temporary directory is left to the system's own clean-up: it
  // may hold many entries, and its files of ours are written rarely.
  if (existing != Existing::kOwnFile) RemoveStaleTemporaries(path);
  return s;
}

}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  std::string s = strerror_r(err, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error PathError(std::string_view op, const std::string& path, std::string_view text, int code) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += text;
  return Error(std::move(m), code);
}

Error PathErrno(std::string_view op, const std::string& path, int err) {
  return PathError(op, path, ErrnoText(err), err);
}

ScopedFd::~ScopedFd() {
  if (fd_ >= 0) close(fd_);
}

ScopedFd& ScopedFd::operator=(ScopedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

int ScopedFd::Close() {
  int fd = fd_;
  fd_ = -1;
  return close(fd) == 0 ? 0 : errno;
}

int WriteAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

Result<ScopedFd> OpenForReading(const std::string& path, int64_t* size) {
  ScopedFd fd(OpenRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return PathErrno("open", path, errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return PathErrno("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return PathError("open", path, "not a regular file");
  *size = st.st_size;
  return fd;
}

Result<std::string> ReadFile(const std::string& path, size_t limit) {
  return ReadRegular(path, O_NOFOLLOW, /*privateFile=*/false, limit);
}

Result<std::string> ReadUserFile(const std::string& path, size_t limit) {
  return ReadRegular(path, 0, /*privateFile=*/false, limit);
}

Result<std::string> ReadStdin() {
  std::string data;
  if (int err = ReadAll(STDIN_FILENO, &data, kNoLimit)) {
    return PathErrno("read", "/dev/stdin", err);
  }
  return data;
}

bool IsTooLarge(const Error& e) { return e.code() == EFBIG; }

Status WriteFile(const std::string& path, std::string_view data, Flush flush) {
  return ReplaceFile(path, data, 0600, Existing::kKeepMode, flush);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, Flush flush, int mode) {
  return ReplaceFile(path, data, static_cast<mode_t>(mode), Existing::kReplace, flush);
}

Status AppendFile(const std::string& path, std::string_view data, Flush flush) {
  struct stat st;
  Result<ScopedFd> fd = OpenRegular(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, &st);
  if (!fd.ok()) return fd.error();
  if (st.st_nlink > 1) return PathError("open", path, "file has more than one link");
  if (int err = WriteAll(fd->get(), data)) return PathErrno("write", path, err);
  if (flush == Flush::kYes && fsync(fd->get()) != 0) return PathErrno("sync", path, errno);
  if (int err = fd->Close()) return PathErrno("close", path, err);
  return Status::OK();
}

// An existing directory (links followed) is left alone, an existing
// non-directory is an error, missing parents come first.
Status MkdirAll(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return PathErrno("mkdir", path, ENOTDIR);
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    Status s = MkdirAll(path.substr(0, j - 1));
    if (!s.ok()) return s;
  }
  if (mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::OK();
    return PathErrno("mkdir", path, err);
  }
  return Status::OK();
}

Status Remove(const std::string& path) {
  if (unlink(path.c_str()) == 0) return Status::OK();
  int err = errno;
  if (rmdir(path.c_str()) == 0) return Status::OK();
  if (errno != ENOTDIR) err = errno;
  return PathErrno("remove", path, err);
}

Status Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return Status::OK();
  const int err = errno;
  return Error("rename " + from + " " + to + ": " + ErrnoText(err), err);
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool NonEmptyDirectory(const std::string& path) {
  DIR* d = OpenDirectory(path, O_NOFOLLOW);
  if (d == nullptr) return false;
  bool any = false;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      any = true;
      break;
    }
  }
  closedir(d);
  return any;
}

bool IsNotExist(const Error& e) { return e.code() == ENOENT; }

Result<std::string> ReadPrivateFile(const std::string& path, size_t limit) {
  return ReadRegular(path, O_NOFOLLOW, /*privateFile=*/true, limit);
}

Status WriteNoFollow(const std::string& path, std::string_view data, Flush flush, int mode) {
  return ReplaceFile(path, data, static_cast<mode_t>(mode), Existing::kOwnFile, flush);
}

bool RegularFileExists(const std::string& path) {
  struct stat st;
  return fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

Status FileLock::Open(const std::string& path) {
  struct stat st;
  Result<ScopedFd> fd = OpenRegular(path, O_RDWR | O_CREAT | O_NOFOLLOW, &st);
  if (!fd.ok()) return fd.error();
  fd_ = std::move(*fd);
  locked_ = false;
  path_ = path;
  return Status::OK();
}

Status FileLock::TryLock() { return Lock(std::chrono::milliseconds(0)); }

// flock has no time-out of its own, and a timer signal would reach whichever
// thread it likes: poll, with pauses that grow from 1 ms to 8 ms.
Status FileLock::Lock(std::chrono::milliseconds wait) {
  if (fd_.get() < 0) return PathErrno("lock", path_, EBADF);
  if (locked_) return Status::OK();
  using Steady = std::chrono::steady_clock;
  const Steady::time_point deadline = Steady::now() + wait;
  std::chrono::microseconds pause{1000};
  for (;;) {
    if (flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      locked_ = true;
      return Status::OK();
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return PathErrno("lock", path_, errno);
    const Steady::time_point now = Steady::now();
    if (now >= deadline) {
      std::string held = "held by another process";
      if (wait.count() > 0) held += " for longer than " + timefmt::Duration(wait);
      return PathError("lock", path_, held, EWOULDBLOCK);
    }
    const auto nap = std::chrono::duration_cast<std::chrono::microseconds>(
        std::min<Steady::duration>(pause, deadline - now));
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(nap.count() / 1000000);
    ts.tv_nsec = static_cast<long>(nap.count() % 1000000) * 1000;
    nanosleep(&ts, nullptr);
    pause = std::min(pause * 2, std::chrono::microseconds(8000));
  }
}

void FileLock::Unlock() {
  if (fd_.get() >= 0 && locked_) flock(fd_.get(), LOCK_UN);
  locked_ = false;
}

std::string Join(const std::vector<std::string_view>& parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined += '/';
    joined += p;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

namespace {

// One pass over the path. With `dotDot`, "." and ".." are resolved
// lexically (a rooted ".." stays at the root, an unrooted one is kept);
// without, ".." is an element like any other and a leading "." of a
// relative path stays.
std::string CleanPath(std::string_view path, bool dotDot) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out.size() below which ".." cannot backtrack
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/') && (dotDot || r > 0)) {
      ++r;
    } else if (dotDot && path[r] == '.' && path[r + 1] == '.' &&
               (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace

std::string Clean(std::string_view path) { return CleanPath(path, /*dotDot=*/true); }

std::string CleanSlashes(std::string_view path) { return CleanPath(path, /*dotDot=*/false); }

std::string Dir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(path.substr(0, slash + 1));
}

std::string HomeDir() {
  const char* home = getenv("HOME");
  if (home && *home) return home;
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 1024;
  for (;;) {
    std::string buf(size, '\0');
    struct passwd pw;
    struct passwd* found = nullptr;
    int r = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (r == ERANGE && size < (1u << 20)) {
      size *= 2;
      continue;
    }
    if (r != 0 || found == nullptr || found->pw_dir == nullptr) return "";
    return found->pw_dir;
  }
}

std::string TempDir() {
  const char* dir = getenv("TMPDIR");
  if (dir && *dir) return dir;
  return "/tmp";
}

}  // namespace quarn::file
