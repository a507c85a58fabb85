#include "tests/support/host_cli.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/process.h"

namespace quarn::testing {

namespace fs = std::filesystem;

namespace {

constexpr char kPackage[] = "@anthropic-ai/claude-code";
// Well inside the 300 s ctest gives each test, so that a hung registry ends
// in a skip rather than in every host test killed.
constexpr int kInstallSeconds = 180;
// How long an unreachable registry is taken as given, so that the other test
// processes of one run skip at once instead of waiting out the time-out again.
constexpr auto kUnreachableFor = std::chrono::minutes(15);

std::string CacheRoot() {
  const char* xdg = getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/quarn-hook-e2e";
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.cache/quarn-hook-e2e";
  return fs::temp_directory_path().string() + "/quarn-hook-e2e";
}

// Holds an exclusive lock on a file for the lifetime of the object.
class FileLock {
 public:
  explicit FileLock(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  int fd_;
};

// The host's executable under an npm prefix, when it answers --version with
// `version`. The package's install script puts the native binary in place of
// its bin stub; should npm not have run it, the platform package holds the
// same binary.
std::string FindClaude(const std::string& prefix, const std::string& version) {
  std::vector<std::string> candidates = {prefix + "/node_modules/.bin/claude"};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(prefix + "/node_modules/@anthropic-ai", ec)) {
    if (e.path().filename().string().starts_with("claude-code-linux-")) {
      candidates.push_back(e.path().string() + "/claude");
    }
  }
  for (const std::string& c : candidates) {
    process::Options o;
    o.argv = {c, "--version"};
    o.timeout = std::chrono::seconds(30);
    process::Outcome r = process::Run(o);
    if (r.Success() && r.out.starts_with(version + " ")) return c;
  }
  return "";
}

// npm's own summary of a failure: its "error code" line, else its last line.
std::string NpmFailure(const std::string& output) {
  for (const char* tag : {"npm error code ", "npm ERR! code "}) {
    if (size_t at = output.find(tag); at != std::string::npos) {
      return output.substr(at, output.find('\n', at) - at);
    }
  }
  std::string text = output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
}

bool LooksUnreachable(const std::string& npmOutput) {
  for (const char* code : {"ENOTFOUND", "EAI_AGAIN", "ECONNREFUSED", "ECONNRESET", "ETIMEDOUT",
                           "ENETUNREACH", "EHOSTUNREACH", "ESOCKETTIMEDOUT", "network"}) {
    if (npmOutput.find(code) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

HostCli EnsureHostCli(const std::string& version) {
  const std::string root = CacheRoot();
  const std::string dir = root + "/" + version;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return {"", "", "cannot create the host cache " + root + ": " + ec.message()};
  FileLock lock(root + "/.lock");

  if (std::string claude = FindClaude(dir, version); !claude.empty()) return {claude, "", ""};
  if (!process::LookPath("npm").ok()) {
    return {"", "npm is not installed, so the agent host cannot be installed", ""};
  }
  const std::string unreachableMarker = dir + ".unreachable";
  if (auto at = fs::last_write_time(unreachableMarker, ec);
      !ec && fs::file_time_type::clock::now() - at < kUnreachableFor) {
    std::ifstream f(unreachableMarker);
    std::string reason((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return {"", reason + " (an earlier attempt, less than 15 minutes ago)", ""};
  }
  auto unreachable = [&](const std::string& reason) {
    std::ofstream(unreachableMarker, std::ios::trunc) << reason;
    return HostCli{"", reason, ""};
  };

  // Installed beside the cache entry and moved into place when complete, so
  // an interrupted install never looks like a finished one.
  const std::string partial = dir + ".partial";
  fs::remove_all(partial, ec);
  fs::remove_all(dir, ec);
  process::Options o;
  o.argv = {"timeout",
            "-k",
            "10",
            std::to_string(kInstallSeconds),
            "npm",
            "install",
            "--prefix",
            partial,
            "--no-save",
            "--no-audit",
            "--no-fund",
            "--fetch-timeout=120000",
            "--fetch-retries=0",
            std::string(kPackage) + "@" + version};
  o.timeout = std::chrono::seconds(kInstallSeconds + 30);
  process::Outcome r = process::Run(o);
  const std::string output = r.out + r.err;
  if (r.timedOut || r.exitCode == 124 || r.exitCode == 137 || r.exitCode == -1) {
    fs::remove_all(partial, ec);
    return unreachable("npm install " + std::string(kPackage) + "@" + version +
                       " did not finish in " + std::to_string(kInstallSeconds) +
                       " s: the npm registry is unreachable");
  }
  if (!r.Success()) {
    fs::remove_all(partial, ec);
    if (!r.started || LooksUnreachable(output)) {
      return unreachable("the npm registry is unreachable (" +
                         (r.started ? NpmFailure(output) : r.error) + ")");
    }
    return {"", "", "npm install of the agent host failed: " + NpmFailure(output) + "\n" + output};
  }
  fs::remove(unreachableMarker, ec);
  fs::rename(partial, dir, ec);
  if (ec) return {"", "", "cannot move the host into " + dir + ": " + ec.message()};
  std::string claude = FindClaude(dir, version);
  if (claude.empty()) {
    return {"", "", "the installed agent host does not answer --version with " + version};
  }
  return {claude, "", ""};
}

}  // namespace quarn::testing
