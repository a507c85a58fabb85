/*
 * Classifies a tool call for learning mode into an operation class, a scoped action and an
 * executable, and extracts its path, resource and scope key. Shell calls go through ShellAction.
 * It cuts the command into segments, skips set-up segments, and splits the first remaining one
 * into shell words. It then tests in order for sudo, rm with r and f flags, and a forced git or gh
 * push, else returns a generic execute. The regexes are compiled once into a never-freed Patterns
 * object that every function shares. ToolInput parses tool_input once, and a non-object answers
 * nothing, so the extractors fall back to "unknown" instead of failing.
 */
#include "learning/action_taxonomy.h"

#include <optional>

#include "base/http.h"
#include "base/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "policy/shell_tools.h"
#include "policy/shell_words.h"

namespace quarn::learning {

// Splits on the separators as plain text, ignoring quotes: "echo 'x; y'" becomes "echo 'x" and
// "y'". Single | and & do not split.
const char kLearningSegmentSplitRE[] = R"(&&|\|\||;|\n)";
// Case-insensitive and anchored at the segment start. The \b rejects a longer word: "cd_tool x" is
// not set-up (underscore is a word character), while "CD /x" is.
const char kLearningSetupCommandRE[] =
    R"((?i)^(set|export|cd|pwd|umask|trap|readonly|alias|shopt)\b)";
// sudo must follow the start, a separator, a parenthesis or white space, and be followed by white
// space or the end. So "echo sudo" and "(sudo ls)" match, but "pseudo x" and "sudo-x y" do not.
const char kLearningSudoRE[] = R"((?i)(^|[;&|()\s])sudo(\s|$))";
// A single-dash word with an r before any second dash. Case matters: "-Rf" has no r. For "-r-f"
// this pattern matches but the f pattern does not, because the dash after r stops [^-]*, so "rm
// -r-f x" stays an execute.
const char kLearningRFlagRE[] = R"(^-[^-]*r)";
const char kLearningFFlagRE[] = R"(^-[^-]*f)";

namespace {

// One compiled regex per exported pattern string.
struct Patterns {
  RegexPtr segmentSplit = Regex::MustCompile(kLearningSegmentSplitRE);
  RegexPtr setupCommand = Regex::MustCompile(kLearningSetupCommandRE);
  RegexPtr sudo = Regex::MustCompile(kLearningSudoRE);
  RegexPtr rFlag = Regex::MustCompile(kLearningRFlagRE);
  RegexPtr fFlag = Regex::MustCompile(kLearningFFlagRE);
};

// Allocated once and never destroyed, so no destructor runs at exit. The function-local static
// makes the first initialisation safe across threads.
const Patterns& GetPatterns() {
  static const Patterns* patterns = new Patterns();
  return *patterns;
}

// Compiled when the program starts, not at the first call.
[[maybe_unused]] const Patterns& kStartupPatterns = GetPatterns();

// The tool input as an object: anything that is not a JSON object (null,
// invalid or empty text included) counts as an object without members.
struct ToolInput {
  // Set only when the text parses as a whole and is a JSON object.
  std::optional<json::Value> obj;

  explicit ToolInput(std::string_view raw) {
    Result<json::Value> v = json::ParseWholeAnyDepth(raw);
    if (v.ok() && v->IsObject()) obj = std::move(*v);
  }
  bool IsObject() const { return obj.has_value(); }

  // The trimmed value of a member that is a string with something besides
  // white space in it; nullopt otherwise.
  std::optional<std::string> NonBlank(std::string_view name) const {
    if (!obj) return std::nullopt;
    // FindExact, so member names here must match in case.
    const json::Value* m = obj->FindExact(name);
    if (m == nullptr || !m->IsString()) return std::nullopt;
    std::string_view trimmed = text::TrimSpace(m->str);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
};

LearningDerivedAction ShellAction(const ToolInput& in) {
  const Patterns& p = GetPatterns();
  // "command" wins; "cmd" is used only when "command" is missing, not a string or blank. For
  // {"command":"  ","cmd":"ls -la"} this gives "ls -la".
  std::string command = in.NonBlank("command").value_or(in.NonBlank("cmd").value_or(""));
  std::string segment = LearningFirstMeaningfulSegment(command);
  std::vector<std::string> words = LearningShellWords(segment);

  // The sudo test reads the raw segment text, before word splitting and before the rm rule. So
  // "sudo rm -rf x" is admin, and even a quoted or echoed sudo counts.
  if (p.sudo->Match(segment)) return {"admin", "admin:sudo", "sudo"};

  // No words, or a quoted empty first word such as "'' ls", gives "unknown".
  std::string exe = !words.empty() && !words[0].empty() ? words[0] : "unknown";
  // Exact comparison after quote removal: "r''m" counts as rm, "/bin/rm" does not.
  if (exe == "rm") {
    bool r = false, f = false;
    // The r and f flags may come from different words ("-r -f") or one ("-fr"). Any word is
    // scanned, the program name included.
    for (const std::string& w : words) {
      r = r || p.rFlag->Match(w);
      f = f || p.fFlag->Match(w);
    }
    if (r && f) return {"delete", "delete:rm:-rf", "rm"};
  }
  // Both are whole-word matches anywhere among the words, so "-f", "--force-with-lease" and a
  // "push --force" inside one quoted word do not count.
  if ((exe == "git" || exe == "gh") && ContainsWord(words, "push") &&
      ContainsWord(words, "--force")) {
    return {"admin", "admin:" + exe + ":push:--force", exe};
  }
  std::string scoped = "execute:" + exe;
  // The second word is appended only when non-empty: "git status" gives "execute:git:status",
  // "echo '' x" gives "execute:echo".
  if (words.size() > 1 && !words[1].empty()) scoped += ":" + words[1];
  return {"execute", scoped, exe};
}

// The host name of an address as the URL parser sees it: authority host
// without user information and port, IPv6 literals without brackets,
// percent escapes decoded. nullopt when the address does not parse; "" when
// it has no host.
std::optional<std::string> URLHostname(std::string_view raw) {
  // Addresses the URL parser rejects, such as one with a space or an unclosed bracket, give
  // nullopt.
  if (!http::URLParses(raw)) return std::nullopt;
  // The fragment goes first, so '?' or '/' inside it cannot affect the host.
  raw = raw.substr(0, raw.find('#'));
  std::string_view rest = raw;
  bool hasScheme = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (text::IsAlpha(c)) continue;
    if (text::IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':' && i > 0) {
      hasScheme = true;
      rest = raw.substr(i + 1);
    }
    break;
  }
  // The query is cut before the authority test, so "?" never reaches the host.
  rest = rest.substr(0, rest.find('?'));
  // Without "//" there is no authority. A scheme-relative "//cdn.example/x" still yields a host.
  if (!text::HasPrefix(rest, "//") || (!hasScheme && text::HasPrefix(rest, "///"))) return "";
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  // The host without its port: ":digits" after the last colon dropped, then
  // the brackets of an IPv6 literal.
  std::string_view host = authority;
  // Drops the part after the last colon only when it is all digits. "[::1]:8080" becomes "[::1]",
  // but "[::1]" keeps its inner colons because "1]" is not all digits.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    bool digits = true;
    for (char c : host.substr(colon + 1)) digits = digits && text::IsDigit(c);
    if (digits) host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string out;
  // Decodes %XX pairs: "fe80::1%25eth0" becomes "fe80::1%eth0". A '%' without two hex digits after
  // it is copied as is.
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%' && i + 2 < host.size() && text::IsHex(host[i + 1]) &&
        text::IsHex(host[i + 2])) {
      out += static_cast<char>(text::HexValue(host[i + 1]) * 16 + text::HexValue(host[i + 2]));
      i += 2;
    } else {
      out += host[i];
    }
  }
  return out;
}

}  // namespace

LearningDerivedAction DeriveLearningAction(std::string_view toolName, std::string_view toolInput) {
  // Trimmed and lower-cased, so " READ " and "Read" both become "read"; a blank name becomes
  // "unknown".
  std::string t = text::ToLower(text::TrimSpace(toolName));
  if (t.empty()) t = "unknown";
  // The shell-tool check receives the name as given and the raw input, while the bash test uses
  // the normalised name.
  if (t == "bash" || policy::IsShellToolCall(toolName, toolInput)) {
    return ShellAction(ToolInput(toolInput));
  }
  // The scoped action is the tool name plus ":path" whatever the input holds; the path itself
  // comes from LearningPathFromTool.
  if (t == "read" || t == "glob" || t == "grep" || t == "ls") return {"read", t + ":path", t};
  if (t == "edit" || t == "write" || t == "multiedit" || t == "notebookedit") {
    return {"write", t + ":path", t};
  }
  if (t == "webfetch" || t == "websearch") return {"network", "network:" + t, t};
  // Unrecognised tools keep their lower-cased name as both scoped action and executable:
  // "mcp__srv__Run" gives "mcp__srv__run".
  return {"unknown", t, t};
}

std::vector<std::string> LearningShellSegments(std::string_view command) {
  std::vector<std::string> out;
  // Split leaves empty pieces between adjacent separators such as ";;"; trimming and the emptiness
  // test drop them.
  for (const std::string& piece : GetPatterns().segmentSplit->Split(command)) {
    std::string_view s = text::TrimSpace(piece);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

std::string LearningFirstMeaningfulSegment(std::string_view command) {
  std::vector<std::string> segments = LearningShellSegments(command);
  for (const std::string& s : segments) {
    if (!GetPatterns().setupCommand->Match(s)) return s;
  }
  // When every segment is set-up, the first one stands, so "cd /tmp; export X=1" classifies as cd.
  return segments.empty() ? "" : segments.front();
}

std::vector<std::string> LearningShellWords(std::string_view segment) {
  std::vector<std::string> words;
  // Only the word text is kept; a quoted empty string stays as an empty word.
  for (policy::ShellWord& w : policy::ReadShellWords(segment).words)
    words.push_back(std::move(w.text));
  return words;
}

bool ContainsWord(const std::vector<std::string>& words, std::string_view want) {
  for (const std::string& w : words) {
    if (w == want) return true;
  }
  return false;
}

std::string LearningPathFromTool(std::string_view toolInput) {
  ToolInput in(toolInput);
  // The first usable name in this order wins, so file_path beats path even when both are present.
  for (const char* name : {"file_path", "filePath", "path", "notebook_path"}) {
    if (std::optional<std::string> v = in.NonBlank(name)) return *v;
  }
  return "unknown";
}

std::string LearningResourceFromTool(std::string_view toolInput) {
  ToolInput in(toolInput);
  // Non-object input answers "unknown" before any member lookup.
  if (!in.IsObject()) return "unknown";
  std::optional<std::string> address = in.NonBlank("url");
  if (!address) address = in.NonBlank("uri");
  // Once url or uri is present, its host alone decides. An address without a usable host gives
  // "unknown" even when identifier members exist.
  if (address) {
    std::optional<std::string> host = URLHostname(*address);
    if (!host || host->empty()) return "unknown";
    return "domain:" + *host;
  }
  // Identifiers follow this fixed order, not the input order: {"repository":"o/r","repo":"r"}
  // gives "repo:r,repository:o/r".
  std::vector<std::string> ids;
  for (const char* name :
       {"channel_id", "channelId", "message_id", "messageId", "repo", "repository"}) {
    if (std::optional<std::string> v = in.NonBlank(name))
      ids.push_back(std::string(name) + ":" + *v);
  }
  return ids.empty() ? "unknown" : text::Join(ids, ",");
}

std::string EncodeScopePart(std::string_view value) {
  std::string_view v = text::TrimSpace(value);
  if (v.empty()) return "unknown";
  // The reserved characters listed stay literal; "a/b|c" becomes "a%2Fb%7Cc".
  return text::PercentEscape(v, "-_.!~*'()");
}

std::string LearningScopeKey(std::string_view runtime, std::string_view agentID,
                             std::string_view accountID, std::string_view repo,
                             std::string_view targetPath, std::string_view resource,
                             std::string_view action) {
  // A version tag, then the seven parts in fixed order. Each value is escaped, so a '|' or '='
  // inside a value cannot be taken for a separator.
  std::string key = "scopekey-v1";
  const std::pair<const char*, std::string_view> parts[] = {
      {"runtime=", runtime}, {"agent_id=", agentID},  {"account_id=", accountID}, {"repo=", repo},
      {"path=", targetPath}, {"resource=", resource}, {"action=", action},
  };
  for (const auto& [name, value] : parts) {
    key += '|';
    key += name;
    key += EncodeScopePart(value);
  }
  return key;
}

}  // namespace quarn::learning
