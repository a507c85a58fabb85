#include "policy/protected_paths.h"

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "policy/shell_expansion.h"
#include "policy/shell_tools.h"

namespace quarn::policy {

namespace {

// Characters that may follow "$home" or "~" for it to count as the home
// directory, and characters that may precede such a "~".
bool IsTrailingBoundary(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case '"':
    case '&':
    case '\'':
    case ')':
    case ',':
    case ':':
    case ';':
    case '|':
      return true;
    default:
      return false;
  }
}

bool IsLeadingBoundary(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case '"':
    case '\'':
    case '(':
    case ':':
    case '=':
      return true;
    default:
      return false;
  }
}

bool EndsHomeReference(std::string_view s, size_t i) {
  return i == s.size() || s[i] == '/' || IsTrailingBoundary(s[i]);
}

std::string SlashesForBackslashes(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string_view TrimQuotes(std::string_view s) {
  auto quote = [](char c) { return c == '"' || c == '\''; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

using json::StringMember;

// A path that a backslash or a slash begins; backslashes count as slashes
// throughout, as in the evidence text.
bool IsAbsolute(std::string_view path) {
  return !path.empty() && (path[0] == '/' || path[0] == '\\');
}

// Where `path` leads from the directory `base`: joined to it when relative,
// cleaned lexically, backslashes made slashes. "" for an empty path, and for
// a relative one without a base.
std::string Resolve(std::string_view base, std::string_view path) {
  if (path.empty() || (!IsAbsolute(path) && base.empty())) return "";
  std::string joined =
      IsAbsolute(path) ? std::string(path) : std::string(base) + "/" + std::string(path);
  return file::Clean(SlashesForBackslashes(joined));
}

}  // namespace

std::string NormalizedHomeDir() {
  std::string home = text::ToLower(SlashesForBackslashes(env::Get("HOME")));
  return std::string(TrimTrailingSlashes(home));
}

std::string NormalizeProtectedPath(std::string_view value, std::string_view home) {
  std::string entry = SlashesForBackslashes(text::TrimSpace(value));
  std::string unquoted(TrimQuotes(entry));
  if (!unquoted.empty() && unquoted[0] == '~' && !home.empty()) {
    unquoted = std::string(home) + unquoted.substr(1);
  }
  return text::ToLower(TrimTrailingSlashes(unquoted));
}

std::vector<std::string> ParseProtectedPathsWithHome(std::string_view raw, std::string_view home) {
  std::vector<std::string> paths;
  std::string_view rest = text::TrimSpace(raw);
  while (!rest.empty()) {
    size_t sep = rest.find_first_of(",;");
    std::string_view field = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (field.empty()) continue;
    std::string path = NormalizeProtectedPath(field, home);
    if (path.size() >= 2) paths.push_back(std::move(path));
  }
  return paths;
}

std::vector<std::string> ParseProtectedPaths(std::string_view raw) {
  return ParseProtectedPathsWithHome(raw, NormalizedHomeDir());
}

std::string ProtectedPathEvidence(std::string_view toolName, std::string_view toolInput,
                                  std::string_view cwd) {
  Result<json::Value> parsed = json::ParseWholeAnyDepth(toolInput);
  if (!parsed.ok() || !parsed->IsObject()) return "";
  const json::Value& in = *parsed;
  std::string out;
  bool first = true;
  auto add = [&](std::string_view text) {
    if (!first) out += '\n';
    out += text;
    first = false;
  };
  // The members as the call gives them, a Glob's pattern among them.
  for (std::string_view name :
       {"file_path", "filePath", "path", "notebook_path", "command", "cmd"}) {
    if (const std::string* v = StringMember(in, name)) add(*v);
  }
  const bool glob = toolName == "Glob";
  const std::string* pattern = glob ? StringMember(in, "pattern") : nullptr;
  if (pattern != nullptr) add(*pattern);
  // A shell command once more as bash expands it, so that what bash joins,
  // decodes or expands in a path (~/va''ult, ~/va\ult, ~/{vault,x}) hides
  // nothing. A reading cut short at its bound adds what it read: the floor,
  // which every caller consults beside, holds such a command back.
  // The simple commands it runs, too, with their paths as the kernel opens
  // them (cat /srv//vault/key).
  const bool shell = IsShellToolCall(toolName, toolInput);
  for (std::string_view name : {"command", "cmd"}) {
    const std::string* v = shell ? StringMember(in, name) : nullptr;
    if (v == nullptr || !MayExpand(*v)) continue;
    const StaticExpansion expanded = ExpandStatically(*v);
    for (std::string_view reading : expanded.Readings()) add(reading);
  }

  // The path members as the kernel opens them, and where they lead from the
  // call's directory; a Glob's pattern from the directory it searches.
  for (std::string_view name : {"file_path", "filePath", "path", "notebook_path"}) {
    const std::string* v = StringMember(in, name);
    if (v == nullptr || v->empty()) continue;
    if (std::string spelled = file::CleanSlashes(*v); spelled != *v) add(spelled);
    if (std::string at = Resolve(cwd, *v); !at.empty() && at != *v) add(at);
  }
  const std::string* path = StringMember(in, "path");
  if (pattern != nullptr) {
    const std::string base =
        path != nullptr && !path->empty() ? Resolve(cwd, *path) : std::string(cwd);
    if (std::string at = Resolve(base, *pattern); !at.empty()) add(at);
  }

  // The directory itself, for the calls that act in it.
  const bool search = glob || toolName == "Grep";
  if (!cwd.empty() && (shell || (search && (path == nullptr || !IsAbsolute(*path))))) {
    add(cwd);
  }
  return out;
}

std::string ExpandHomeReferences(std::string_view evidence, std::string_view home) {
  if (home.empty()) return std::string(evidence);
  const std::string braced = text::ReplaceAll(evidence, "${home}", home);

  constexpr std::string_view kDollarHome = "$home";
  std::string dollar;
  dollar.reserve(braced.size());
  for (size_t i = 0; i < braced.size();) {
    if (braced.compare(i, kDollarHome.size(), kDollarHome) == 0 &&
        EndsHomeReference(braced, i + kDollarHome.size())) {
      dollar += home;
      i += kDollarHome.size();
    } else {
      dollar += braced[i++];
    }
  }

  std::string out;
  out.reserve(dollar.size());
  for (size_t i = 0; i < dollar.size(); ++i) {
    if (dollar[i] == '~' && (i == 0 || IsLeadingBoundary(dollar[i - 1])) &&
        EndsHomeReference(dollar, i + 1)) {
      out += home;
    } else {
      out += dollar[i];
    }
  }
  return out;
}

std::string MatchingProtectedPathWithHome(std::string_view toolName, std::string_view toolInput,
                                          std::string_view cwd,
                                          const std::vector<std::string>& protectedPaths,
                                          std::string_view home) {
  if (protectedPaths.empty()) return "";
  const std::string evidence =
      text::ToLower(SlashesForBackslashes(ProtectedPathEvidence(toolName, toolInput, cwd)));
  if (evidence.empty()) return "";
  const std::string expanded = ExpandHomeReferences(evidence, home);
  for (const std::string& path : protectedPaths) {
    if (evidence.find(path) != std::string::npos || expanded.find(path) != std::string::npos) {
      return path;
    }
    if (!home.empty() && path.size() > home.size() && path.compare(0, home.size(), home) == 0 &&
        path[home.size()] == '/' &&
        evidence.find(std::string(1, '~').append(path, home.size())) != std::string::npos) {
      return path;
    }
  }
  return "";
}

std::string MatchingProtectedPath(std::string_view toolName, std::string_view toolInput,
                                  std::string_view cwd,
                                  const std::vector<std::string>& protectedPaths) {
  return MatchingProtectedPathWithHome(toolName, toolInput, cwd, protectedPaths,
                                       NormalizedHomeDir());
}

}  // namespace quarn::policy
