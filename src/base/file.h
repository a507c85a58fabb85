// Files and directories with the modes and replacement discipline the program
// uses everywhere: 0700 directories, 0600 files, whole-file writes that replace
// the file atomically, single-write appends, and no symbolic link at one of our
// own files ever followed. Errors read "<op> <path>: <cause>" ("open /x/y: no
// such file or directory") and carry the errno as their code where there is one.
#ifndef QUARN_BASE_FILE_H_
#define QUARN_BASE_FILE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quarn::file {

// The text of errno `err`: strerror's, with a lower-case first letter.
std::string ErrnoText(int err);
// "<op> <path>: <text>": the shape of every file error here, with `code`.
Error PathError(std::string_view op, const std::string& path, std::string_view text, int code = 0);
// A failed system call on `path`: the text of errno `err`, and `err` as the code.
Error PathErrno(std::string_view op, const std::string& path, int err);

// Whole-file reads take the most the file may hold: one with more than
// `limit` bytes is refused ("read <path>: file larger than <limit> bytes")
// after at most limit + 1 bytes were read, whatever its size on disk or its
// holes, so that no file costs a reader more time or memory than its kind
// allows. Each kind of file names its own bound; kNoLimit is for what must be
// read whole however long (standard input).
inline constexpr size_t kNoLimit = SIZE_MAX;

// Reads one of our own files: a symbolic link at `path` is not followed, a
// FIFO does not block the open, and anything but a regular file is refused
// ("open <path>: not a regular file"; a directory: "read <path>: is a directory").
Result<std::string> ReadFile(const std::string& path, size_t limit);
// The same for a file the user names (a command-line argument, the host's
// settings file, a key or credentials file): a link is followed, but what it
// reaches must be a regular file, and a FIFO never blocks the open.
Result<std::string> ReadUserFile(const std::string& path, size_t limit);
// All of standard input, however long.
Result<std::string> ReadStdin();
// True when `e` is the refusal of a file larger than the read's limit (code EFBIG).
bool IsTooLarge(const Error& e);

// Whether a write is flushed to disk (fsync) before it takes effect. Either
// way a whole-file write is atomic for readers and for a writer killed at any
// point; only a power loss can undo a write that was not flushed. Files
// written rarely that guard trust are flushed; files written on every call
// are not.
enum class Flush { kNo, kYes };

// A temporary file that a writer killed before its rename left behind is
// removed by a later replacement of the same file once it is this old; a
// replacement looks at no more than kStaleScanEntries entries of the
// directory for such files.
inline constexpr std::chrono::seconds kStaleAge{60};
inline constexpr int kStaleScanEntries = 4096;

// Whole-file writes replace the file atomically: the data goes to a new
// temporary file with a unique name beside `path` ("<path>.tmp-" and twelve
// random letters and digits), created exclusively (never through a link),
// flushed to disk when asked, then renamed over `path`, and when flushed the
// directory is flushed too, so that the rename survives a power loss. Readers
// see the old or the new file, never part of one; of concurrent writers the
// last rename wins. On failure only this call's temporary file is removed and
// `path` is left as it was, except that a failed flush of the directory is
// reported with the new file already in place. A link at `path` is replaced,
// never written through. A
// failure to create the temporary file is reported against `path` ("open
// <path>: ..."), later ones against the temporary file. Once the new file is
// in place, the stale temporary files of `path` (regular files of this user
// older than kStaleAge) are removed, except by WriteNoFollow, whose shared
// temporary directory the system cleans.
//
// WriteFile: a new file gets mode 0600, an existing regular file keeps its
// permission bits.
Status WriteFile(const std::string& path, std::string_view data, Flush flush);
// WriteFileAtomic: the file gets `mode` (the umask applies), whatever it had.
Status WriteFileAtomic(const std::string& path, std::string_view data, Flush flush,
                       int mode = 0600);
// O_APPEND, one write(2) for the whole of `data`, flushed when asked; mode
// 0600 when created. A link, a FIFO or any other non-regular entry at `path`,
// and a file with more than one hard link, are refused without blocking.
Status AppendFile(const std::string& path, std::string_view data, Flush flush);
// mkdir -p; each missing level created 0700.
Status MkdirAll(const std::string& path);
Status Remove(const std::string& path);
Status Rename(const std::string& from, const std::string& to);
bool Exists(const std::string& path);  // lstat succeeds
// True when `path` is a directory (a link at it is not followed) holding an
// entry; false for anything else, and for one that cannot be listed.
bool NonEmptyDirectory(const std::string& path);

// --- Files in a shared temporary directory ---------------------------------
// Never follow a symbolic link; the entry must be a regular file.
// ReadPrivateFile additionally requires the file to be owned by the current
// user and not writable by group or others.
Result<std::string> ReadPrivateFile(const std::string& path, size_t limit);
// Replaces `path` as WriteFile does, but refuses an existing entry that is a
// link or not a regular file, is owned by another user or has more than one
// hard link. `mode` applies to a new file (the umask applies too); an existing
// file keeps its permission bits.
Status WriteNoFollow(const std::string& path, std::string_view data, Flush flush, int mode = 0600);
// True when a regular file (not a link) exists at `path`.
bool RegularFileExists(const std::string& path);

// True when `e` reports a missing file or directory (code ENOENT).
bool IsNotExist(const Error& e);

// --- Descriptors ------------------------------------------------------------
// Owns a file descriptor and closes it when it goes out of scope.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd();
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ScopedFd& operator=(ScopedFd&& other) noexcept;
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  // Closes now; returns close(2)'s errno, or 0.
  int Close();

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, continuing short and interrupted writes; the
// errno of a failed write, else 0.
int WriteAll(int fd, std::string_view data);
// Opens one of our own files for reading: a link is not followed, a FIFO does
// not block the open, and anything else but a regular file (a directory too) is
// refused ("open <path>: not a regular file"). `size` receives its length.
Result<ScopedFd> OpenForReading(const std::string& path, int64_t* size);

// An advisory whole-file lock (flock) on a lock file of our own. Released on
// destruction, and by the kernel when the process dies. Two opens of the same
// file exclude each other, also within one process.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Opens (creating 0600) `path` without following a symbolic link and
  // without blocking; anything but a regular file is refused.
  Status Open(const std::string& path);
  // Exclusive, non-blocking. While another holder has it: the error "lock
  // <path>: held by another process" with code EWOULDBLOCK; any other failure
  // has its own errno as the code.
  Status TryLock();
  // Exclusive, waiting at most `wait` for another holder to let go; then the
  // error "lock <path>: held by another process for longer than <wait>", code
  // EWOULDBLOCK. Other failures as TryLock.
  Status Lock(std::chrono::milliseconds wait);
  void Unlock();
  bool locked() const { return locked_; }

 private:
  ScopedFd fd_;
  bool locked_ = false;
  std::string path_;
};

// --- Paths ------------------------------------------------------------------
// The parts joined with "/", empty ones left out, the result cleaned; "" when
// every part is empty.
std::string Join(const std::vector<std::string_view>& parts);
// The shortest path naming the same file by lexical processing alone: one
// slash between elements and none at the end, no "." element, each ".."
// removed with the element before it (dropped at the root, kept at the start
// of a relative path), "." for an empty result.
std::string Clean(std::string_view path);
// The spelling the kernel opens `path` by, ".." aside: one slash between
// elements and none at the end (the root stays "/"), no "." element but a
// relative path's leading one, each ".." kept (the kernel resolves it through
// links, which no lexical reading follows); "." for an empty path.
std::string CleanSlashes(std::string_view path);
// All but the last element of `path`, cleaned; "." when it has no slash.
std::string Dir(std::string_view path);
// HOME when set and non-empty, else the password database entry of the
// current user; "" when neither is known.
std::string HomeDir();
// TMPDIR when non-empty, else "/tmp".
std::string TempDir();

}  // namespace quarn::file

#endif  // QUARN_BASE_FILE_H_
