#include "base/line_reader.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/file.h"

namespace quarn::lines {

namespace {

constexpr size_t kChunk = 64 * 1024;
// Reading backwards starts with less: the last line is usually short.
constexpr size_t kFirstChunk = 4 * 1024;

// Reads exactly n bytes at `offset`; a file that shrank reads as an error.
Status ReadAt(int fd, const std::string& path, char* out, size_t n, off_t offset) {
  while (n > 0) {
    ssize_t r = pread(fd, out, n, offset);
    if (r < 0) {
      if (errno == EINTR) continue;
      return file::PathErrno("read", path, errno);
    }
    if (r == 0) return file::PathError("read", path, "file changed while it was read");
    out += r;
    n -= static_cast<size_t>(r);
    offset += r;
  }
  return Status::OK();
}

void DropCR(Line* line) {
  if (!line->text.empty() && line->text.back() == '\r') line->text.remove_suffix(1);
}

}  // namespace

LineReader::LineReader(size_t maxLine) : maxLine_(maxLine) {}

Status LineReader::Open(const std::string& path) {
  int64_t size = 0;
  Result<file::ScopedFd> opened = file::OpenForReading(path, &size);
  if (!opened.ok()) return opened.error();
  fd_ = std::move(*opened);
  path_ = path;
  buf_.resize(kChunk);
  pos_ = end_ = 0;
  partial_.clear();
  pending_ = skipping_ = eof_ = false;
  error_ = Status::OK();
  return Status::OK();
}

bool LineReader::Fill() {
  pos_ = end_ = 0;
  // A hole of a sparse file (NUL bytes, no line end) is passed over rather
  // than read when the line it falls in cannot be held: one already too long,
  // or one the hole alone would make too long. A file that ends in one ends.
  const int fd = fd_.get();
  const off_t at = lseek(fd, 0, SEEK_CUR);
  off_t data = at < 0 ? -1 : lseek(fd, at, SEEK_DATA);
  if (at >= 0 && data < 0 && errno == ENXIO) data = lseek(fd, 0, SEEK_END);
  if (data > at) {
    const size_t held = pending_ ? partial_.size() : 0;
    if (skipping_ || held + static_cast<uint64_t>(data - at) > maxLine_) {
      if (!skipping_) std::string().swap(partial_);
      skipping_ = pending_ = true;
    } else {
      lseek(fd, at, SEEK_SET);  // a short hole is read: its line fits
    }
  }
  for (;;) {
    ssize_t n = read(fd_.get(), buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = file::PathErrno("read", path_, errno);
      return false;
    }
    end_ = static_cast<size_t>(n);
    return n > 0;
  }
}

bool LineReader::Next(Line* line) {
  if (fd_.get() < 0 || !error_.ok()) return false;
  if (!pending_) partial_.clear();  // the text handed out last time
  for (;;) {
    if (pos_ < end_) {
      const char* start = buf_.data() + pos_;
      const size_t avail = end_ - pos_;
      const char* nl = static_cast<const char*>(memchr(start, '\n', avail));
      const size_t n = nl != nullptr ? static_cast<size_t>(nl - start) : avail;
      pos_ += nl != nullptr ? n + 1 : n;
      if (nl != nullptr && !pending_) {  // a whole line inside the buffer
        *line = n > maxLine_ ? Line{{}, true} : Line{{start, n}, false};
        DropCR(line);
        return true;
      }
      if (!skipping_ && partial_.size() + n > maxLine_) {
        skipping_ = true;
        std::string().swap(partial_);
      }
      if (!skipping_) partial_.append(start, n);
      pending_ = true;
      if (nl == nullptr) continue;
    } else if (!eof_ && Fill()) {
      continue;
    } else {
      if (!error_.ok()) return false;
      eof_ = true;
      if (!pending_) return false;
    }
    // The unfinished line ends here (at "\n" or at the end of the file).
    *line = skipping_ ? Line{{}, true} : Line{partial_, false};
    DropCR(line);
    pending_ = skipping_ = false;
    return true;
  }
}

Status ForEachLineBackward(const std::string& path, size_t maxLine, size_t window,
                           const std::function<bool(const Line&)>& fn) {
  int64_t size = 0;
  Result<file::ScopedFd> opened = file::OpenForReading(path, &size);
  if (!opened.ok()) return opened.error();
  const int fd = opened->get();
  if (size == 0) return Status::OK();
  // Nothing before `floor` is read.
  const off_t floor = static_cast<uint64_t>(size) > window ? size - static_cast<off_t>(window) : 0;

  std::vector<char> buf(kChunk);
  off_t bufStart = std::max<off_t>(floor, size - static_cast<off_t>(kFirstChunk));
  off_t bufEnd = size;
  auto load = [&](off_t start, off_t end) {
    bufStart = start;
    bufEnd = end;
    return ReadAt(fd, path, buf.data(), static_cast<size_t>(end - start), start);
  };
  if (Status s = load(bufStart, bufEnd); !s.ok()) return s;

  // One past the last byte of the current line: a final "\n" ends the last
  // line rather than starting an empty one.
  off_t lineEnd = buf[static_cast<size_t>(size - 1 - bufStart)] == '\n' ? size - 1 : size;
  std::string scratch;
  for (;;) {
    off_t nlPos = -1;
    for (off_t searchEnd = lineEnd;;) {
      const off_t hi = std::min(searchEnd, bufEnd);
      if (hi > bufStart) {
        const char* base = buf.data();
        const void* p = memrchr(base, '\n', static_cast<size_t>(hi - bufStart));
        if (p != nullptr) {
          nlPos = bufStart + (static_cast<const char*>(p) - base);
          break;
        }
      }
      if (bufStart == 0) break;  // the line starts the file
      if (bufStart == floor) {
        return file::PathError(
            "read", path, "no line starts within the last " + std::to_string(window) + " bytes");
      }
      const off_t end = bufStart;
      if (Status s = load(std::max<off_t>(floor, end - static_cast<off_t>(kChunk)), end); !s.ok()) {
        return s;
      }
      searchEnd = end;
    }
    const off_t lineStart = nlPos + 1;
    const size_t len = static_cast<size_t>(lineEnd - lineStart);
    Line line;
    if (len > maxLine) {
      line.tooLong = true;
    } else if (lineStart >= bufStart && lineEnd <= bufEnd) {
      line.text = std::string_view(buf.data() + (lineStart - bufStart), len);
    } else {
      scratch.resize(len);
      if (Status s = ReadAt(fd, path, scratch.data(), len, lineStart); !s.ok()) return s;
      line.text = scratch;
    }
    DropCR(&line);
    if (!fn(line) || nlPos < 0) return Status::OK();
    lineEnd = nlPos;
  }
}

Result<bool> EndsWithNewline(const std::string& path) {
  int64_t size = 0;
  Result<file::ScopedFd> opened = file::OpenForReading(path, &size);
  if (!opened.ok()) return opened.error();
  const int fd = opened->get();
  if (size == 0) return true;
  char last = 0;
  if (Status s = ReadAt(fd, path, &last, 1, size - 1); !s.ok()) return s.error();
  return last == '\n';
}

}  // namespace quarn::lines
