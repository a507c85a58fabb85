#include "policy/redaction.h"

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/regex.h"
#include "base/text.h"

namespace quarn::policy {
namespace {

// GitHub token prefixes below: ghp_, gho_, ghu_, ghs_ and ghr_ are the classic
// personal access, OAuth, user-to-server, server-to-server and refresh tokens;
// github_pat_ is the fine-grained personal access token.
constexpr std::string_view kPrivateKeyPattern =
    R"((?is)-----BEGIN[^-]*PRIVATE KEY-----.*?-----END[^-]*PRIVATE KEY-----)";
constexpr std::string_view kURLCredentialsPattern =
    R"((?i)([a-z][a-z0-9+.-]*://)([^/\s:@]+):([^/\s@]+)@)";
constexpr std::string_view kURLTokenUserInfoPattern =
    R"((?i)([a-z][a-z0-9+.-]*://)(ghp_|gho_|ghu_|ghs_|ghr_|github_pat_)[A-Za-z0-9_]+@[^\s"']+)";
constexpr std::string_view kSecretAssignmentPattern =
    R"((?i)(\b[A-Z0-9_-]*(?:SECRET|TOKEN|PASSWORD|PASS|API[_-]?KEY|APIKEY|KEY|CRED|CREDENTIAL|DATABASE[_-]?URL|DB[_-]?URL|DSN|JWT)[A-Z0-9_-]*\b\s*=\s*)([^\s"'&;]+))";
constexpr std::string_view kPasswordFlagPattern =
    R"((?i)(--(?:password|passwd|token|api-key|apikey|secret)(?:=|\s+))([^\s"'&;]+))";
constexpr std::string_view kAuthHeaderPattern =
    R"((?i)(Authorization:\s*(?:Basic|Bearer)\s+)([^\s"'&;]+))";
constexpr std::string_view kBearerTokenPattern = R"((?i)(\bBearer\s+)([^\s"'&;]+))";
constexpr std::string_view kParamSecretPattern =
    R"((?i)\b(token|password|secret|api[_-]?key|apikey)=([^\s"'&]+))";
constexpr std::string_view kAWSAccessKeyPattern = "AKIA[0-9A-Z]{16}";
constexpr std::string_view kGitHubTokenPattern = R"((?i)\b(ghp_|gho_|ghu_|ghs_|ghr_)[A-Za-z0-9_]+)";
constexpr std::string_view kGitHubFinePATPattern = R"((?i)\b(github_pat_)[A-Za-z0-9_]+)";
constexpr std::string_view kSlackTokenPattern = R"((?i)\b(xox[baprs]-)[A-Za-z0-9-]+)";
constexpr std::string_view kJWTPattern = R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)";
constexpr std::string_view kStripeLivePattern =
    R"(\b(pk_live_|sk_live_|sk_test_|sk-)[A-Za-z0-9_-]+)";
constexpr std::string_view kHomePathPattern = R"((?i)(?:/home|/Users)/[^\s"']+)";
constexpr std::string_view kTildePathPattern = R"(~(?:/[^\s"']+)+)";
constexpr std::string_view kSensitiveUnixPathPattern = R"((?i)/(?:etc|root)/[^\s"']+)";
constexpr std::string_view kWindowsUserPathPattern = R"((?i)[A-Z]:\\Users\\[^\s"']+)";

constexpr std::string_view kTruncationMarker = "...";
constexpr std::string_view kTruncatedSuffix = " [truncated]";
constexpr std::string_view kEmptyCommand = "[empty command]";

enum class Replace {
  kTemplate,     // tmpl with ${n} for group n (Regex::ReplaceAll)
  kPath,         // "[path:" + last element + "]"
  kWindowsPath,  // as kPath after turning backslashes into slashes
};

struct Redaction {
  GuardedRegex re;  // with texts every match holds (the patterns folding case avoid k and s)
  Replace kind;
  std::string_view tmpl;
};

// Applied in this order, each to the result of the previous one. Built once
// per process and never destroyed; each pattern is compiled on the first
// text that may hold a match.
constexpr size_t kRedactionCount = 18;
std::span<const Redaction> Redactions() {
  static const Redaction* redactions = new Redaction[kRedactionCount]{
      {{kPrivateKeyPattern, {"-----"}}, Replace::kTemplate, "[PRIVATE KEY REDACTED]"},
      {{kURLCredentialsPattern, {"://"}}, Replace::kTemplate, "${1}[REDACTED]@"},
      {{kURLTokenUserInfoPattern, {"://"}}, Replace::kTemplate, "${1}${2}[REDACTED]"},
      {{kSecretAssignmentPattern, {"="}}, Replace::kTemplate, "${1}[REDACTED]"},
      {{kPasswordFlagPattern, {"--"}}, Replace::kTemplate, "${1}[REDACTED]"},
      {{kAuthHeaderPattern, {"authorization:"}}, Replace::kTemplate, "${1}[REDACTED]"},
      {{kBearerTokenPattern, {"bearer"}}, Replace::kTemplate, "${1}[REDACTED]"},
      {{kParamSecretPattern, {"="}}, Replace::kTemplate, "${1}=[REDACTED]"},
      {{kAWSAccessKeyPattern, {"akia"}}, Replace::kTemplate, "AKIA[REDACTED]"},
      {{kGitHubTokenPattern, {"gh"}}, Replace::kTemplate, "${1}[REDACTED]"},
      {{kGitHubFinePATPattern, {"github_pat_"}}, Replace::kTemplate, "${1}[REDACTED]"},
      {{kSlackTokenPattern, {"xox"}}, Replace::kTemplate, "${1}[REDACTED]"},
      {{kJWTPattern, {"eyj"}}, Replace::kTemplate, "[JWT REDACTED]"},
      {{kStripeLivePattern, {"k_", "k-"}}, Replace::kTemplate, "${1}[REDACTED]"},
      {{kHomePathPattern, {"/home/", "/u"}}, Replace::kPath, ""},
      {{kTildePathPattern, {"~/"}}, Replace::kPath, ""},
      {{kSensitiveUnixPathPattern, {"/etc/", "/root/"}}, Replace::kPath, ""},
      {{kWindowsUserPathPattern, {":\\u"}}, Replace::kWindowsPath, ""},
  };
  return {redactions, kRedactionCount};
}

}  // namespace

std::vector<const GuardedRegex*> redaction_catalog::GuardedPatterns() {
  std::vector<const GuardedRegex*> out;
  for (const Redaction& r : Redactions()) out.push_back(&r.re);
  return out;
}

namespace {

std::string PathMarker(std::string_view path) {
  std::string out = "[path:";
  out += text::LastPathElement(path);
  out += "]";
  return out;
}

std::string ApplyRedactions(std::string s) {
  for (const Redaction& r : Redactions()) {
    if (!r.re.MayMatch(s)) continue;
    const Regex& re = r.re.Get();
    switch (r.kind) {
      case Replace::kTemplate:
        s = re.ReplaceAll(s, r.tmpl);
        break;
      case Replace::kPath:
        s = re.ReplaceAllFunc(s, [](std::string_view m) { return PathMarker(m); });
        break;
      case Replace::kWindowsPath:
        s = re.ReplaceAllFunc(
            s, [](std::string_view m) { return PathMarker(text::ReplaceAll(m, "\\", "/")); });
        break;
    }
  }
  return s;
}

}  // namespace

std::string RedactCommandPreview(std::string_view command, int maxLen) {
  std::string out = ApplyRedactions(std::string(text::TrimSpace(command)));
  if (maxLen > 0 && out.size() > static_cast<size_t>(maxLen)) {
    const size_t limit = static_cast<size_t>(maxLen);
    if (limit < kTruncationMarker.size()) {
      // No caller asks for so small a limit; keep the result within it.
      return std::string(kTruncationMarker.substr(0, limit));
    }
    out.resize(limit - kTruncationMarker.size());
    out += kTruncationMarker;
  }
  return out;
}

std::string SummarizeBashCommand(std::string_view command) {
  std::string preview = RedactCommandPreview(command, kCommandPreviewMaxLen);
  if (preview.empty()) return std::string(kEmptyCommand);
  if (text::TrimSpace(command).size() > static_cast<size_t>(kCommandPreviewMaxLen) &&
      text::HasSuffix(preview, kTruncationMarker)) {
    preview += kTruncatedSuffix;
  }
  return preview;
}

std::string SafeBasename(std::string_view path) {
  return RedactCommandPreview(text::LastPathElement(path), 0);
}

}  // namespace quarn::policy
