#include "hook/credentials.h"

#include <string_view>

#include "base/env.h"
#include "base/file.h"
#include "base/text.h"

namespace quarn::hook {

namespace {

constexpr char kEnvSource[] = "QUARN_API_KEY env var";
constexpr std::string_view kBOM = "\xEF\xBB\xBF";

std::string& CredentialSource() {
  static std::string& s = *new std::string;
  return s;
}

Result<std::string> ReadCandidate(const CredentialFileCandidate& c) {
  return c.toml ? ReadDefaultAPIKeyFromCredentialsTOML(c.path) : ReadRawAPIKeyFile(c.path);
}

}  // namespace

std::vector<CredentialFileCandidate> QuarnCredentialFileCandidates() {
  // The home directory is HOME alone: without it no file is consulted, not
  // even one under XDG_CONFIG_HOME (no fallback to the password database).
  std::string home = env::Get("HOME");
  if (home.empty()) return {};
  std::vector<CredentialFileCandidate> out = {
      {file::Join({home, ".quarn", "quarn_api_key"}), false},
      {file::Join({home, ".openclaw", "quarn_api_key"}), false},
      {file::Join({home, ".hermes", "quarn_api_key"}), false},
  };
  std::string xdg = env::Get("XDG_CONFIG_HOME");
  if (!xdg.empty()) {
    out.push_back({file::Join({xdg, "quarn", "credentials"}), true});
  } else {
    out.push_back({file::Join({home, ".config", "quarn", "credentials"}), true});
  }
  return out;
}

// Key files may be links (to a secrets mount, say) and are followed; what they
// reach must be a regular file, so a FIFO or device at a key path neither
// hangs nor feeds the hook.
Result<std::string> ReadRawAPIKeyFile(const std::string& path) {
  Result<std::string> data = file::ReadUserFile(path, kCredentialsFileMaxBytes);
  if (!data.ok()) return data.error();
  for (std::string_view line : text::Split(*data, "\n")) {
    if (text::HasPrefix(line, kBOM)) line.remove_prefix(kBOM.size());
    line = text::TrimSpace(line);
    if (!line.empty()) return std::string(line);
  }
  return std::string();
}

Result<std::string> ReadDefaultAPIKeyFromCredentialsTOML(const std::string& path) {
  Result<std::string> data = file::ReadUserFile(path, kCredentialsFileMaxBytes);
  if (!data.ok()) return data.error();
  std::string_view rest = *data;
  bool inDefault = false;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A line and its line feed must fit the limit; so must a last line
    // without one, counted as if it had it.
    if (line.size() >= kMaxCredentialsLine) {
      return Error("read " + path + ": bufio.Scanner: token too long");
    }
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = text::TrimSpace(line);
    if (line.empty() || line.front() == '#') continue;
    if (text::HasPrefix(line, "[") && text::HasSuffix(line, "]")) {
      inDefault = line == "[default]";
      continue;
    }
    if (!inDefault || !text::HasPrefix(line, "api_key")) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || text::TrimSpace(line.substr(0, eq)) != "api_key") continue;

    std::string_view value = text::TrimSpace(line.substr(eq + 1));
    size_t first = value.find_first_not_of("\"'");
    if (first == std::string_view::npos) return std::string();
    size_t last = value.find_last_not_of("\"'");
    return std::string(value.substr(first, last - first + 1));
  }
  return std::string();
}

std::string ResolveQuarnAPIKey() {
  std::string raw = env::Get("QUARN_API_KEY");
  std::string_view trimmed = text::TrimSpace(raw);
  if (!trimmed.empty()) {
    CredentialSource() = kEnvSource;
    return std::string(trimmed);
  }
  for (const CredentialFileCandidate& c : QuarnCredentialFileCandidates()) {
    Result<std::string> key = ReadCandidate(c);
    if (!key.ok() || key->empty()) continue;
    // A key holding a NUL byte cannot be exported; like any failed export,
    // that is ignored and the key is still returned.
    if (key->find('\0') == std::string::npos) env::Set("QUARN_API_KEY", *key);
    CredentialSource() = c.path;
    return *key;
  }
  return std::string();
}

std::string DetectCredentialSource() {
  if (!CredentialSource().empty()) return CredentialSource();
  if (!env::Get("QUARN_API_KEY").empty()) return kEnvSource;
  for (const CredentialFileCandidate& c : QuarnCredentialFileCandidates()) {
    Result<std::string> key = ReadCandidate(c);
    if (key.ok() && !key->empty()) return c.path;
  }
  return "unknown";
}

void ResetCredentialSourceForTesting() { CredentialSource().clear(); }

}  // namespace quarn::hook
