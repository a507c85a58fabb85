// Reading a text file line by line, forwards from the start or backwards from
// the end, holding at most one line in memory however large the file.
//
// A line ends at "\n" and a "\r" right before it is dropped; a last line
// without "\n" counts. A line longer than the reader's limit is not held: it
// is handed over as too long, with no text, so that the caller can skip it
// like any other line it cannot use, and reading goes on after it; a hole of
// a sparse file inside such a line is passed over without being read.
//
// Files are opened without following a symbolic link and without blocking;
// anything but a regular file is refused. Errors are file errors ("open /x/y:
// no such file or directory", with the errno as the code).
#ifndef QUARN_BASE_LINE_READER_H_
#define QUARN_BASE_LINE_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/result.h"

namespace quarn::lines {

struct Line {
  std::string_view text;  // without "\n" (and "\r"); empty when too long
  bool tooLong = false;
};

// Forwards from the start of the file.
class LineReader {
 public:
  // `maxLine`: the longest line held, in bytes, counting a "\r" but not the "\n".
  explicit LineReader(size_t maxLine);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  Status Open(const std::string& path);
  // The next line; its text stays valid until the next call. False at the end
  // of the file or after a read error (then error() holds it).
  bool Next(Line* line);
  const Status& error() const { return error_; }

 private:
  bool Fill();  // reads more into buf_; false at the end or on an error

  size_t maxLine_;
  file::ScopedFd fd_;
  std::string path_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;  // unread bytes of buf_
  std::string partial_;       // the start of a line that spans reads
  bool pending_ = false;      // bytes of an unfinished line were seen
  bool skipping_ = false;     // the unfinished line is already too long
  bool eof_ = false;
  Status error_ = Status::OK();
};

// Calls `fn` with the lines of the file from the last to the first, for as
// long as it returns true. The lines are those LineReader yields, in reverse.
// At most the last `window` bytes of the file are read, however large it is:
// a line that starts further back ends the reading with the error
// "read <path>: no line starts within the last <window> bytes" (`window` at
// least 1).
Status ForEachLineBackward(const std::string& path, size_t maxLine, size_t window,
                           const std::function<bool(const Line&)>& fn);

// Whether the file is empty or its last byte is "\n".
Result<bool> EndsWithNewline(const std::string& path);

}  // namespace quarn::lines

#endif  // QUARN_BASE_LINE_READER_H_
