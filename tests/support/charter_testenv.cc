/*
 * Gives each in-process test a private root under the system temp directory, with home and tmp
 * inside it. HOME and TMPDIR point there, the listed variables are cleared, and the fake clock is
 * installed. The destructor uninstalls the clock and deletes the tree, and the EnvSaver member
 * puts every variable back. Static helpers read, write and probe files without going through the
 * code under test.
 */
#include "tests/support/charter_testenv.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quarn::testing {

namespace {

// 2026-03-01T12:00:00Z
constexpr int64_t kStartUnix = 1772366400;

// Each name is unset through the EnvSaver, so values from the calling shell cannot reach the code
// under test; the saver restores them on destruction.
const char* const kCleared[] = {
    "QUARN_API_KEY",    "QUARN_GATEWAY_URL", "QUARN_TIMEOUT_MS", "QUARN_AGENT_ID",
    "QUARN_AGENT_NAME", "OPENCLAW_AGENT_NAME", "HERMES_AGENT_NAME", "OPENCLAW_TRIGGER",
    "QUARN_ADAPTER_ID", "QUARN_ADAPTER",     "QUARN_MODE",       "http_proxy",
    "HTTP_PROXY",       "https_proxy",       "HTTPS_PROXY",      "all_proxy",
    "ALL_PROXY",        "no_proxy",          "NO_PROXY",         "REQUEST_METHOD",
};

}  // namespace

StateEnv::StateEnv()
    : clock_(WallTime(std::chrono::seconds(kStartUnix))) {
  std::string base = std::filesystem::temp_directory_path().string() + "/quarn-h8-XXXXXX";
  // mkdtemp fills in the XXXXXX in place; without a directory the test cannot run, so it aborts.
  if (mkdtemp(base.data()) == nullptr) std::abort();
  root_ = base;
  home_ = root_ + "/home";
  tmpdir_ = root_ + "/tmp";
  mkdir(home_.c_str(), 0700);
  mkdir(tmpdir_.c_str(), 0700);
  Set("HOME", home_);
  Set("TMPDIR", tmpdir_);
  for (const char* name : kCleared) Unset(name);
  SetClockForTesting(&clock_);
}

// The error_code overload keeps a failed cleanup from throwing out of the destructor.
StateEnv::~StateEnv() {
  SetClockForTesting(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string StateEnv::Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Missing parent directories are created first.
void StateEnv::Write(const std::string& path, const std::string& data, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) std::abort();
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
  // open applies mode only when it creates the file, and then masked by umask. fchmod sets the
  // exact mode on existing files too.
  fchmod(fd, mode);
  close(fd);
}

// lstat counts a dangling link or a FIFO as existing without opening it.
bool StateEnv::Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace quarn::testing
