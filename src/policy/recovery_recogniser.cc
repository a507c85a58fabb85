#include "policy/recovery_recogniser.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>

#include "base/text.h"
#include "policy/rules.h"

namespace quarn::policy {

using namespace recovery_catalog;

namespace {

template <size_t N>
bool OneOf(std::string_view s, const char* const (&set)[N]) {
  return std::any_of(std::begin(set), std::end(set), [s](const char* e) { return s == e; });
}

// Calls fn(piece) for each piece of the command between separators, in
// order, until fn returns false: splitting with kSegmentSeparatorRE.
template <class Fn>
void ForEachPiece(std::string_view s, Fn fn) {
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
    if (!fn(s.substr(start, i - start))) return;
    i += sep;
    start = i;
  }
  fn(s.substr(start));
}

// Calls fn(segment) for each piece that has words or reads unsafe, until fn
// returns false.
template <class Fn>
void ForEachSegment(std::string_view command, Fn fn) {
  ForEachPiece(command, [&](std::string_view piece) {
    ShellWords segment = ReadShellWords(piece);
    if (segment.words.empty() && !segment.unsafe) return true;
    return fn(std::move(segment));
  });
}

// Whether set's arguments are only options that change nothing about how
// later words are read or run. Each 'o' of a group takes the next word as
// its option name, as bash does: set -euo pipefail.
bool OnlyHarmlessSetOptions(std::span<const ShellWord> args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i].text;
    if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '+')) return false;
    for (char flag : arg.substr(1)) {
      if (flag == 'o') {
        if (++i >= args.size() || !OneOf(args[i].text, kHarmlessSetOptionNames)) return false;
      } else if (std::string_view(kHarmlessSetFlags).find(flag) == std::string_view::npos) {
        return false;
      }
    }
  }
  return true;
}

bool IsSanctionedScriptName(std::string_view basename) {
  return OneOf(basename, kSanctionedQuarnRecoveryScriptNames);
}

// The variable a token assigns in the forms the shell, env and export take
// (NAME=..., NAME+=..., NAME[...]=...); empty when it assigns none.
std::string_view AssignedName(std::string_view token) {
  size_t i = 0;
  while (i < token.size() && text::IsNameChar(token[i])) ++i;
  if (i == 0 || i == token.size() || text::IsDigit(token[0])) return {};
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

bool IsRecoveryAssignment(const ShellWord& word) {
  // As written: bash takes NAME= for an assignment only unquoted.
  return RecoveryAssignmentRE().Match(word.raw);
}

bool IsOption(const ShellWord& word) { return text::HasPrefix(word.text, "-"); }

bool IsSanctionedScriptWord(const ShellWord& word) {
  return IsSanctionedScriptName(RecoveryTokenBasename(RecoveryPathSpelling(word)));
}

// PowerShell runs argv[i+1] as the script when argv[i] is -file; before it
// only the parameters of kPowerShellSafeParameters may stand.
bool PowerShellRunsSanctionedScript(std::span<const ShellWord> argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string arg = text::ToLower(argv[i].text);
    if (arg == kPowerShellFileFlag) {
      return i + 1 < argv.size() && !IsOption(argv[i + 1]) && IsSanctionedScriptWord(argv[i + 1]);
    }
    if (arg.size() < 2 || arg[0] != '-') return false;
    const std::string_view name = std::string_view(arg).substr(1);
    const PowerShellParameter* parameter = nullptr;
    for (const PowerShellParameter& p : kPowerShellSafeParameters) {
      if (name.size() >= p.shortest && text::HasPrefix(p.name, name)) parameter = &p;
    }
    if (parameter == nullptr) return false;
    if (parameter->takesPolicy) {
      if (++i >= argv.size() || !OneOf(text::ToLower(argv[i].text), kPowerShellExecutionPolicies)) {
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

std::vector<ShellWords> RecoveryShellSegments(std::string_view command) {
  std::vector<ShellWords> segments;
  ForEachSegment(command, [&](ShellWords segment) {
    segments.push_back(std::move(segment));
    return true;
  });
  return segments;
}

bool AssignsLoaderVariable(std::string_view token) {
  std::string_view name = AssignedName(token);
  return !name.empty() && IsLoaderVariable(name);
}

bool HasUnsafeRecoveryShellToken(const ShellWords& segment) {
  if (segment.unsafe) return true;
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
  for (const ShellWord& word : segment.words) {
    // set"sid" runs setsid, 'quarn'status the program quarnstatus: a word is
    // judged whole or not at all.
    if (word.quoting == ShellWord::Quoting::kPart) return true;
    const std::string& t = word.text;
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

bool IsRecoveryPolicyPrologue(const std::vector<ShellWord>& words) {
  if (words.empty()) return false;
  const std::span<const ShellWord> args = std::span(words).subspan(1);
  if (words[0].text == kCdCommand) return true;
  if (words[0].text == kExportCommand) return !args.empty() && std::none_of(args.begin(), args.end(), IsOption);
  if (words[0].text == kSetCommand) return !args.empty() && OnlyHarmlessSetOptions(args);
  return std::all_of(words.begin(), words.end(), IsRecoveryAssignment);
}

std::string_view RecoveryPathSpelling(const ShellWord& word) {
  return word.quoting == ShellWord::Quoting::kNone ? word.raw : std::string_view(word.text);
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

size_t RecoveryExecutableIndex(const std::vector<ShellWord>& words) {
  size_t i = 0;
  if (!words.empty() && words[0].text == "env") i = 1;
  if (i < words.size() && words[i].text == kExportCommand) ++i;
  while (i < words.size() && IsRecoveryAssignment(words[i])) ++i;
  return i;
}

std::string RecoveryExecutableFromTokens(const std::vector<ShellWord>& words) {
  size_t i = RecoveryExecutableIndex(words);
  if (i >= words.size()) return "";
  return NormalizeRecoveryExecutable(RecoveryPathSpelling(words[i]));
}

bool IsSanctionedRecoveryTokens(const ShellWords& segment) {
  const std::vector<ShellWord>& words = segment.words;
  if (words.empty() || HasUnsafeRecoveryShellToken(segment)) return false;
  const size_t at = RecoveryExecutableIndex(words);
  if (at >= words.size()) return false;
  // A word with '=' in command position is an assignment the pattern does
  // not take (X+=..., env's x.y=..., a quoted one) or a path through a
  // folder so named: either way what runs is not what its last path element
  // says.
  if (words[at].text.find('=') != std::string::npos) return false;
  const std::string executable = NormalizeRecoveryExecutable(RecoveryPathSpelling(words[at]));
  // argv starts at the first word naming the executable; an earlier prefix
  // word that reads the same (X=/opt/node) would shift every argument.
  for (size_t i = 0; i < at; ++i) {
    if (NormalizeRecoveryExecutable(RecoveryPathSpelling(words[i])) == executable) return false;
  }
  const std::span<const ShellWord> argv = std::span(words).subspan(at);

  if (executable == kQuarnExecutable) {
    return argv.size() >= 2 && OneOf(text::ToLower(argv[1].text), kQuarnRecoverySubcommands);
  }
  if (IsSanctionedScriptWord(argv[0])) return true;
  if (OneOf(executable, kPowerShellInterpreters)) return PowerShellRunsSanctionedScript(argv);
  if (executable == kNodeInterpreter) {
    // Node reads its own options up to the first other argument, which it
    // runs; whatever follows belongs to the script.
    return argv.size() >= 2 && !IsOption(argv[1]) && IsSanctionedScriptWord(argv[1]);
  }
  return false;
}

std::optional<ShellWords> SoleRecoverySegment(std::string_view command) {
  // Segments are walked in order; the answer is none as soon as one is
  // unsafe or two non-prologue segments remain, so later ones need no look.
  bool unsafe = false;
  int remaining = 0;
  ShellWords last;
  ForEachSegment(command, [&](ShellWords segment) {
    if (HasUnsafeRecoveryShellToken(segment)) {
      unsafe = true;
      return false;
    }
    if (IsRecoveryPolicyPrologue(segment.words)) return true;
    if (++remaining > 1) return false;
    last = std::move(segment);
    return true;
  });
  if (unsafe || remaining != 1) return std::nullopt;
  return last;
}

bool IsSanctionedQuarnRecoveryMatchString(std::string_view toolName, std::string_view command) {
  if (toolName != "Bash" && toolName != "exec") return false;
  std::optional<ShellWords> segment = SoleRecoverySegment(command);
  return segment && IsSanctionedRecoveryTokens(*segment);
}

bool IsSanctionedQuarnRecoveryCommand(std::string_view toolName, std::string_view toolInput) {
  if (toolName != "Bash" && toolName != "exec") return false;
  return IsSanctionedQuarnRecoveryMatchString(toolName, ExtractMatchString(toolInput));
}

}  // namespace quarn::policy
