#include "base/line_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "base/file.h"
#include "gtest/gtest.h"
#include "tests/support/scoped_env.h"

namespace quarn::lines {
namespace {

using quarn::testing::MakeTempDir;

constexpr size_t kWholeFile = SIZE_MAX;

// What a reader must yield: the text of each line, or "<long>".
std::vector<std::string> Naive(const std::string& data, size_t maxLine) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string::npos ? data.size() : nl;
    std::string line = data.substr(pos, end - pos);
    if (line.size() > maxLine) {
      out.push_back("<long>");
    } else {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line);
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::string Shown(const Line& l) { return l.tooLong ? "<long>" : std::string(l.text); }

class LineReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("quarn_lines_"); }
  void TearDown() override { EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
  std::string Put(const std::string& data) {
    const std::string path = dir_ + "/f";
    EXPECT_TRUE(file::WriteFile(path, data, file::Flush::kNo).ok());
    return path;
  }
  std::vector<std::string> Forward(const std::string& path, size_t maxLine) {
    LineReader r(maxLine);
    EXPECT_TRUE(r.Open(path).ok());
    std::vector<std::string> out;
    for (Line l; r.Next(&l);) out.push_back(Shown(l));
    EXPECT_TRUE(r.error().ok()) << r.error().message();
    return out;
  }
  std::vector<std::string> Backward(const std::string& path, size_t maxLine) {
    std::vector<std::string> out;
    Status s = ForEachLineBackward(path, maxLine, kWholeFile, [&](const Line& l) {
      out.insert(out.begin(), Shown(l));
      return true;
    });
    EXPECT_TRUE(s.ok()) << s.message();
    return out;
  }

  std::string dir_;
};

TEST_F(LineReaderTest, LinesBothWays) {
  const std::string big(70 * 1024, 'x');  // longer than one read
  struct Case {
    std::string data;
    size_t maxLine;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", 10, {}},
      {"\n", 10, {""}},
      {"a", 10, {"a"}},
      {"a\n", 10, {"a"}},
      {"a\n\nb", 10, {"a", "", "b"}},
      {"a\r\nb\r", 10, {"a", "b"}},
      {"a\rb\n", 10, {"a\rb"}},
      {"0123456789\n01234567890\nx", 10, {"0123456789", "<long>", "x"}},
      {"012345678\r\n", 10, {"012345678"}},
      {"0123456789\r\n", 10, {"<long>"}},  // the "\r" counts against the limit
      {"ok\n" + big + "\nok", 1024, {"ok", "<long>", "ok"}},
      {"ok\n" + big, 1024, {"ok", "<long>"}},
      {big + "\n" + big, big.size(), {big, big}},
  };
  for (const Case& c : cases) {
    const std::string path = Put(c.data);
    EXPECT_EQ(Forward(path, c.maxLine), c.want) << c.data.substr(0, 40);
    EXPECT_EQ(Backward(path, c.maxLine), c.want) << c.data.substr(0, 40);
    Result<bool> ends = EndsWithNewline(path);
    ASSERT_TRUE(ends.ok());
    EXPECT_EQ(*ends, c.data.empty() || c.data.back() == '\n');
  }
}

// Random files of newlines, carriage returns and letters across read and
// chunk boundaries, against splitting the whole text.
TEST_F(LineReaderTest, AgreesWithSplittingTheWholeFile) {
  std::mt19937 rng(7);
  const char alphabet[] = "aaaaaaab\r\n";
  for (int round = 0; round < 60; ++round) {
    const size_t size = rng() % (200 * 1024);
    const size_t sparse = 1 + rng() % 20000;  // mean line length
    std::string data;
    for (size_t i = 0; i < size; ++i) {
      data += rng() % sparse == 0 ? '\n' : alphabet[rng() % 9];
    }
    const size_t maxLine = 1 + rng() % 70000;
    const std::string path = Put(data);
    const std::vector<std::string> want = Naive(data, maxLine);
    EXPECT_EQ(Forward(path, maxLine), want) << round;
    EXPECT_EQ(Backward(path, maxLine), want) << round;
  }
}

TEST_F(LineReaderTest, BackwardStopsWhenTold) {
  const std::string path = Put("1\n2\n3\n");
  std::vector<std::string> seen;
  ASSERT_TRUE(ForEachLineBackward(path, 10, kWholeFile, [&](const Line& l) {
                seen.emplace_back(l.text);
                return seen.size() < 2;
              }).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"3", "2"}));
}

// Reading backwards takes at most the last `window` bytes: a line whose
// start lies further back ends the reading with an error, after the lines
// within were handed over, however large the file is.
TEST_F(LineReaderTest, BackwardReadsOnlyItsWindow) {
  const std::string path = Put("first\nsecond\nthird\n");  // 19 bytes
  struct Case {
    size_t window;
    std::vector<std::string> lines;
    bool ok;
  };
  const Case cases[] = {
      {19, {"third", "second", "first"}, true},
      {14, {"third", "second"}, false},  // "first" starts before the window
      {13, {"third"}, false},            // the newline before "second" lies outside it
      {1, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    std::vector<std::string> seen;
    Status s = ForEachLineBackward(path, 100, c.window, [&](const Line& l) {
      seen.push_back(Shown(l));
      return true;
    });
    EXPECT_EQ(seen, c.lines);
    EXPECT_EQ(s.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(s.message(), "read " + path + ": no line starts within the last " +
                                 std::to_string(c.window) + " bytes");
    }
  }

  // A 16 GiB hole before the last line.
  ASSERT_EQ(truncate(path.c_str(), off_t{16} << 30), 0);
  ASSERT_TRUE(file::AppendFile(path, "\nlast\n", file::Flush::kNo).ok());
  std::vector<std::string> seen;
  Status s = ForEachLineBackward(path, 100, 1 << 20, [&](const Line& l) {
    seen.push_back(Shown(l));
    return true;
  });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"last"}));
}

// Reading forwards passes over the hole of a sparse giant inside a line too
// long to hold: the lines after it come at once.
TEST_F(LineReaderTest, ForwardPassesOverHolesInsideOverlongLines) {
  const std::string path = Put("first\n");
  ASSERT_EQ(truncate(path.c_str(), off_t{16} << 30), 0);
  ASSERT_TRUE(file::AppendFile(path, "\nlast\n", file::Flush::kNo).ok());
  EXPECT_EQ(Forward(path, 100), (std::vector<std::string>{"first", "<long>", "last"}));
  ASSERT_EQ(truncate(path.c_str(), off_t{32} << 30), 0);  // ends in a hole
  EXPECT_EQ(Forward(path, 100), (std::vector<std::string>{"first", "<long>", "last", "<long>"}));
}

// A line end after every one of many holes, each longer than a line may be:
// no hole is read, however many there are, while NUL bytes written as data
// are the text of a line that fits.
TEST_F(LineReaderTest, ForwardPassesOverHolesThatMakeALineTooLong) {
  const std::string path = Put("first\n");
  constexpr int kHoles = 4096;
  constexpr off_t kHole = off_t{4} << 20;
  {
    file::ScopedFd fd(open(path.c_str(), O_WRONLY));
    for (int i = 1; i <= kHoles; ++i) ASSERT_EQ(pwrite(fd.get(), "\n", 1, i * kHole), 1);
  }
  ASSERT_TRUE(file::AppendFile(path, std::string(10, '\0') + "\nlast\n", file::Flush::kNo).ok());
  std::vector<std::string> want = {"first"};
  want.insert(want.end(), kHoles, "<long>");
  want.push_back(std::string(10, '\0'));
  want.push_back("last");
  EXPECT_EQ(Forward(path, (1 << 20) - 1), want);
}

TEST_F(LineReaderTest, OnlyRegularFilesWithoutFollowingLinks) {
  const std::string target = Put("a\n");
  const std::string link = dir_ + "/link", fifo = dir_ + "/fifo", sub = dir_ + "/sub";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  for (const std::string& path : {link, fifo, sub, dir_ + "/missing"}) {
    LineReader r(10);
    Status opened = r.Open(path);
    EXPECT_FALSE(opened.ok()) << path;
    EXPECT_EQ(opened.message().rfind("open " + path + ": ", 0), 0u) << opened.message();
    EXPECT_FALSE(ForEachLineBackward(path, 10, kWholeFile, [](const Line&) { return true; }).ok())
        << path;
    EXPECT_FALSE(EndsWithNewline(path).ok()) << path;
  }
  LineReader r(10);
  EXPECT_TRUE(file::IsNotExist(r.Open(dir_ + "/missing").error()));
  EXPECT_EQ(r.Open(fifo).message(), "open " + fifo + ": not a regular file");
}

}  // namespace
}  // namespace quarn::lines
