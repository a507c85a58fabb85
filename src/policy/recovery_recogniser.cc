#include "policy/recovery_recogniser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "base/text.h"
#include "policy/rules.h"

namespace quarn::policy {

using namespace recovery_catalog;

namespace {

// \s in the token and separator patterns: ASCII only, no vertical tab.
bool IsPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

template <size_t N>
bool OneOf(std::string_view s, const char* const (&set)[N]) {
  return std::any_of(std::begin(set), std::end(set), [s](const char* e) { return s == e; });
}

// Calls fn(piece) for each trimmed piece of the command between separators,
// in order, until fn returns false. Equivalent to splitting with
// kSegmentSeparatorRE and trimming: the white space the separator consumes is
// trimmed anyway, and pieces it would leave empty carry no tokens.
template <class Fn>
void ForEachPiece(std::string_view command, Fn fn) {
  std::string_view s = text::TrimSpace(command);
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    size_t sep = 0;
    char c = s[i];
    if ((c == '&' || c == '|') && i + 1 < s.size() && s[i + 1] == c) {
      sep = 2;
    } else if (c == ';' || c == '|' || c == '\n') {
      sep = 1;
    }
    if (sep == 0) {
      ++i;
      continue;
    }
    if (!fn(text::TrimSpace(s.substr(start, i - start)))) return;
    i += sep;
    start = i;
  }
  if (start < s.size() || s.empty()) fn(text::TrimSpace(s.substr(start)));
}

// Calls fn(segment tokens) for each segment that has tokens, until fn
// returns false.
template <class Fn>
void ForEachSegment(std::string_view command, Fn fn) {
  ForEachPiece(command, [&](std::string_view piece) {
    std::vector<std::string> tokens = TokenizeRecoveryShellSegment(piece);
    if (tokens.empty()) return true;
    return fn(std::move(tokens));
  });
}

bool IsSanctionedScriptName(std::string_view basename) {
  return OneOf(basename, kSanctionedQuarnRecoveryScriptNames);
}

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The variable a token assigns in the forms the shell, env and export take
// (NAME=..., NAME+=..., NAME[...]=...); empty when it assigns none.
std::string_view AssignedName(std::string_view token) {
  size_t i = 0;
  while (i < token.size() && IsNameChar(token[i])) ++i;
  if (i == 0 || i == token.size() || (token[0] >= '0' && token[0] <= '9')) return {};
  char c = token[i];
  bool assigns = c == '=' || c == '[' || (c == '+' && i + 1 < token.size() && token[i + 1] == '=');
  return assigns ? token.substr(0, i) : std::string_view();
}

bool IsLoaderVariable(std::string_view name) {
  for (std::string_view variable : kLoaderVariables) {
    if (name.size() == variable.size() && text::HasPrefixFoldASCII(name, variable)) return true;
  }
  return std::any_of(std::begin(kLoaderVariablePrefixes), std::end(kLoaderVariablePrefixes),
                     [name](std::string_view prefix) { return text::HasPrefixFoldASCII(name, prefix); });
}

// Index of the executable: after an optional "env", one "export" and every
// assignment token; tokens.size() when none is left.
size_t RecoveryExecutableIndex(const std::vector<std::string>& tokens) {
  size_t i = 0;
  if (!tokens.empty() && tokens[0] == "env") i = 1;
  if (i < tokens.size() && tokens[i] == "export") ++i;
  const Regex& assignment = RecoveryAssignmentRE();
  while (i < tokens.size() && assignment.Match(tokens[i])) ++i;
  return i;
}

// PowerShell runs argv[i+1] as the script when argv[i] is -file; before it
// only the parameters of kPowerShellSafeParameters may stand.
bool PowerShellRunsSanctionedScript(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string arg = text::ToLower(argv[i]);
    if (arg == kPowerShellFileFlag) {
      return i + 1 < argv.size() && !text::HasPrefix(argv[i + 1], "-") &&
             IsSanctionedScriptName(RecoveryTokenBasename(argv[i + 1]));
    }
    if (arg.size() < 2 || arg[0] != '-') return false;
    const std::string_view name = std::string_view(arg).substr(1);
    const PowerShellParameter* parameter = nullptr;
    for (const PowerShellParameter& p : kPowerShellSafeParameters) {
      if (name.size() >= p.shortest && text::HasPrefix(p.name, name)) parameter = &p;
    }
    if (parameter == nullptr) return false;
    if (parameter->takesPolicy) {
      if (++i >= argv.size() || !OneOf(text::ToLower(argv[i]), kPowerShellExecutionPolicies)) {
        return false;
      }
    }
  }
  return false;
}

}  // namespace

const Regex& RecoveryAssignmentRE() {
  static const RegexPtr* re = new RegexPtr(Regex::MustCompile(kRecoveryAssignmentRE));
  return **re;
}

std::vector<std::string> TokenizeRecoveryShellSegment(std::string_view segment) {
  std::vector<std::string> tokens;
  // Once a quote character finds no closing partner, no later one of the
  // same kind can either: remembering that keeps the scan linear.
  bool noClosing[2] = {false, false};
  size_t i = 0;
  const size_t n = segment.size();
  while (i < n) {
    char c = segment[i];
    std::string_view match;
    if (IsPatternSpace(c)) {
      ++i;
      continue;
    }
    if (!IsQuote(c)) {
      size_t j = i;
      while (j < n && !IsPatternSpace(segment[j]) && !IsQuote(segment[j])) ++j;
      match = segment.substr(i, j - i);
      i = j;
    } else {
      bool& none = noClosing[c == '\''];
      size_t close = none ? std::string_view::npos : segment.find(c, i + 1);
      if (close == std::string_view::npos) {
        none = true;
        ++i;  // a quote that starts no complete quoted string matches nothing
        continue;
      }
      match = segment.substr(i, close + 1 - i);
      i = close + 1;
    }
    size_t b = 0, e = match.size();
    while (b < e && IsQuote(match[b])) ++b;
    while (e > b && IsQuote(match[e - 1])) --e;
    if (e > b) tokens.emplace_back(match.substr(b, e - b));
  }
  return tokens;
}

std::vector<std::vector<std::string>> RecoveryShellSegments(std::string_view command) {
  std::vector<std::vector<std::string>> segments;
  ForEachSegment(command, [&](std::vector<std::string> tokens) {
    segments.push_back(std::move(tokens));
    return true;
  });
  return segments;
}

bool AssignsLoaderVariable(std::string_view token) {
  std::string_view name = AssignedName(token);
  return !name.empty() && IsLoaderVariable(name);
}

bool HasUnsafeRecoveryShellToken(const std::vector<std::string>& tokens) {
  // Characters by kind, for one pass over each token: an unsafe one ends
  // the question; an '=' or '[' (which every assignment needs) asks for the
  // token's name to be read once.
  enum : unsigned char { kPlain, kUnsafe, kAssigning };
  static const auto* kinds = [] {
    auto* table = new std::array<unsigned char, 256>{};
    for (char c : std::string_view(kUnsafeShellChars)) {
      (*table)[static_cast<unsigned char>(c)] = kUnsafe;
    }
    (*table)['='] = (*table)['['] = kAssigning;
    return table;
  }();
  for (const std::string& t : tokens) {
    bool nameRead = false;
    for (char c : t) {
      unsigned char kind = (*kinds)[static_cast<unsigned char>(c)];
      if (kind == kUnsafe) return true;
      if (kind == kAssigning && !nameRead) {
        // A loader assignment wherever it stands: an export or env argument,
        // a prefix, or an argument the shell's keyword mode (set -k) exports.
        if (AssignsLoaderVariable(t)) return true;
        nameRead = true;
      }
    }
  }
  return false;
}

bool IsRecoveryPolicyPrologue(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return false;
  if (OneOf(tokens[0], kPrologueCommands)) return true;
  const Regex& assignment = RecoveryAssignmentRE();
  for (const std::string& t : tokens) {
    if (!assignment.Match(t)) return false;
  }
  return true;
}

std::string RecoveryTokenBasename(std::string_view token) {
  std::string slashed(token);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return text::ToLower(text::LastPathElement(slashed));
}

std::string NormalizeRecoveryExecutable(std::string_view token) {
  std::string name = RecoveryTokenBasename(token);
  if (text::HasSuffix(name, ".exe")) name.resize(name.size() - 4);
  return name;
}

std::string RecoveryExecutableFromTokens(const std::vector<std::string>& tokens) {
  size_t i = RecoveryExecutableIndex(tokens);
  if (i >= tokens.size()) return "";
  return NormalizeRecoveryExecutable(tokens[i]);
}

bool ContainsRecoveryArg(const std::vector<std::string>& args, std::string_view target) {
  return std::find(args.begin(), args.end(), target) != args.end();
}

bool IsSanctionedRecoveryTokens(const std::vector<std::string>& tokens) {
  if (tokens.empty() || HasUnsafeRecoveryShellToken(tokens)) return false;
  const size_t at = RecoveryExecutableIndex(tokens);
  if (at >= tokens.size()) return false;
  // A word with '=' in command position is an assignment the pattern does
  // not take (X+=..., env's x.y=...) or a path through a folder so named:
  // either way what runs is not what its last path element says.
  if (tokens[at].find('=') != std::string::npos) return false;
  const std::string executable = NormalizeRecoveryExecutable(tokens[at]);
  // argv starts at the first token naming the executable; an earlier prefix
  // token that reads the same (X=/opt/node) would shift every argument.
  for (size_t i = 0; i < at; ++i) {
    if (NormalizeRecoveryExecutable(tokens[i]) == executable) return false;
  }
  std::vector<std::string> argv(tokens.begin() + static_cast<std::ptrdiff_t>(at), tokens.end());

  if (executable == kQuarnExecutable) {
    return argv.size() >= 2 && OneOf(text::ToLower(argv[1]), kQuarnRecoverySubcommands);
  }
  if (IsSanctionedScriptName(RecoveryTokenBasename(argv[0]))) return true;
  if (OneOf(executable, kPowerShellInterpreters)) return PowerShellRunsSanctionedScript(argv);
  if (executable == kNodeInterpreter) {
    // Node reads its own options up to the first other argument, which it
    // runs; whatever follows belongs to the script.
    return argv.size() >= 2 && !text::HasPrefix(argv[1], "-") &&
           IsSanctionedScriptName(RecoveryTokenBasename(argv[1]));
  }
  return false;
}

bool IsSanctionedQuarnRecoveryMatchString(std::string_view toolName, std::string_view command) {
  if (toolName != "Bash" && toolName != "exec") return false;
  // Segments are walked in order; the answer is no as soon as one is unsafe
  // or two non-prologue segments remain, so later segments need no look.
  bool unsafe = false;
  int remaining = 0;
  std::vector<std::string> last;
  ForEachSegment(command, [&](std::vector<std::string> tokens) {
    if (HasUnsafeRecoveryShellToken(tokens)) {
      unsafe = true;
      return false;
    }
    if (IsRecoveryPolicyPrologue(tokens)) return true;
    if (++remaining > 1) return false;
    last = std::move(tokens);
    return true;
  });
  if (unsafe || remaining != 1) return false;
  return IsSanctionedRecoveryTokens(last);
}

bool IsSanctionedQuarnRecoveryCommand(std::string_view toolName, std::string_view toolInput) {
  if (toolName != "Bash" && toolName != "exec") return false;
  return IsSanctionedQuarnRecoveryMatchString(toolName, ExtractMatchString(toolInput));
}

}  // namespace quarn::policy
