#include "policy/delete_targets.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/text.h"
#include "policy/shell_words.h"

namespace quarn::policy {
namespace {

constexpr std::string_view kRmNames[] = {"rm", "rm.exe"};
// Where an rm named by its path is the system's own.
constexpr std::string_view kRmFolders[] = {"", "/bin/", "/usr/bin/"};
constexpr std::string_view kIfs = "IFS";
constexpr char kTmpdir[] = "TMPDIR";
constexpr std::string_view kMktemp = "mktemp";
// mktemp's options that take no value and leave it printing one path.
constexpr std::string_view kMktempFlags[] = {"-d", "--directory", "-q", "--quiet",
                                             "-u", "--dry-run",   "-t", "--tmpdir"};
constexpr std::string_view kDevNull = "/dev/null";

using text::IsAlnum;
using text::IsDigit;
using text::IsNameChar;

size_t SkipBlanksAndNewlines(std::string_view s, size_t i) {
  while (i < s.size() && (IsBlank(s[i]) || s[i] == '\n')) ++i;
  return i;
}

// --- Words --------------------------------------------------------------------

// Splits a command into words and command ends as the shell's parser does
// for plain text: blanks end a word; ';', '|', '(', ')', '`', a line break
// and an '&' that is not part of a redirection (&> or >&, <&) end a
// command. Quotes and backslashes keep what they cover inside the word.
// Where the shell reads a quoted region as longer (substitutions nested in
// double quotes, $'...'), the pieces come out as words holding quote
// characters, which no target is allowed to hold. Stops when a callback
// returns false, and then returns false.
template <class OnWord, class OnEnd>
bool ScanWords(std::string_view s, OnWord onWord, OnEnd onEnd) {
  const size_t n = s.size();
  size_t start = std::string_view::npos;
  auto flush = [&](size_t at) {
    if (start == std::string_view::npos) return true;
    std::string_view word = s.substr(start, at - start);
    start = std::string_view::npos;
    return onWord(word);
  };
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (IsBlank(c)) {
      if (!flush(i)) return false;
      ++i;
      continue;
    }
    bool redirectionAmp =
        c == '&' && ((i + 1 < n && s[i + 1] == '>') ||
                     (start != std::string_view::npos && (s[i - 1] == '>' || s[i - 1] == '<')));
    if (c == '\n' || c == ';' || c == '|' || c == '(' || c == ')' || c == '`' ||
        (c == '&' && !redirectionAmp)) {
      if (!flush(i) || !onEnd()) return false;
      ++i;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    if (c == '\\') {
      i = std::min(i + 2, n);
    } else if (c == '\'') {
      size_t close = s.find('\'', i + 1);
      i = close == std::string_view::npos ? n : close + 1;
    } else if (c == '"') {
      for (++i; i < n && s[i] != '"'; ++i) {
        if (s[i] == '\\') ++i;
      }
      i = std::min(i + 1, n);
    } else {
      ++i;
    }
  }
  return flush(n) && onEnd();
}

// A word with its quote characters and backslashes removed, ASCII lower case.
std::string Unquoted(std::string_view raw) {
  std::string out = WithoutQuoting(raw);
  for (char& c : out) c = text::FoldASCII(c);
  return out;
}

// The helpers below take a word as Unquoted gives it.

// rm as a command word: bare, by path, quoted or spliced (\rm, "rm", r''m).
bool IsRmWord(std::string_view w) {
  for (std::string_view name : kRmNames) {
    if (w == name || (text::HasSuffix(w, name) && w[w.size() - name.size() - 1] == '/')) {
      return true;
    }
  }
  return false;
}

// rm as a command word that runs the system's rm: bare or in one of
// kRmFolders, not a program of that name elsewhere (./rm, /tmp/x/rm).
bool IsSystemRm(std::string_view w) {
  for (std::string_view folder : kRmFolders) {
    for (std::string_view name : kRmNames) {
      if (w.size() == folder.size() + name.size() && text::HasPrefix(w, folder) &&
          text::HasSuffix(w, name)) {
        return true;
      }
    }
  }
  return false;
}

// A word that holds an rm command inside it, as a string handed to another
// shell does ("x; rm -rf /"): its operands cannot be read.
bool HoldsRm(std::string_view w) {
  for (size_t p = w.find("rm"); p != std::string_view::npos; p = w.find("rm", p + 1)) {
    bool starts = p == 0 || !(IsNameChar(w[p - 1]) || w[p - 1] == '.' || w[p - 1] == '-');
    bool ends = p + 2 == w.size() || !(IsNameChar(w[p + 2]) || w[p + 2] == '-');
    if (starts && ends) return true;
  }
  return false;
}

// >/dev/null, 2>/dev/null, >>/dev/null, &>/dev/null, &>>/dev/null, 2>&1.
bool IsNullRedirection(std::string_view raw) {
  if (text::HasPrefix(raw, "&>")) {
    raw.remove_prefix(raw.substr(2, 1) == ">" ? 3 : 2);
    return raw == kDevNull;
  }
  while (!raw.empty() && IsDigit(raw.front())) raw.remove_prefix(1);
  if (!text::HasPrefix(raw, ">")) return false;
  raw.remove_prefix(raw.substr(1, 1) == ">" ? 2 : 1);
  return raw == kDevNull || (raw.size() == 2 && raw[0] == '&' && IsDigit(raw[1]));
}

// Characters the shell takes literally inside a word. Glob characters only
// match within their own path element.
bool IsPlainChar(char c) {
  return IsAlnum(c) || static_cast<unsigned char>(c) >= 0x80 ||
         std::string_view("._-/+,:@%=^*?[]#").find(c) != std::string_view::npos;
}

// An option word made only of characters the shell takes literally and
// does not glob: it runs nothing and names no file.
bool IsPlainOption(std::string_view raw) {
  return std::all_of(raw.begin(), raw.end(), [](char c) {
    return IsPlainChar(c) && std::string_view("*?[]").find(c) == std::string_view::npos;
  });
}

// The path a target word names: the word, or the inside of one pair of
// double quotes around all of it (where blanks are literal too), made only
// of plain characters (one leading '$' aside). None when it could name something else: "..", or a
// glob in a path element that starts with '.' (.? and .* can match "..").
std::optional<std::string_view> PlainTarget(std::string_view raw) {
  std::string_view body = raw;
  const bool quoted = body.size() >= 2 && body.front() == '"' && body.back() == '"';
  if (quoted) body = body.substr(1, body.size() - 2);
  if (body.empty() || body.find("..") != std::string_view::npos) return std::nullopt;
  bool dotElement = false, glob = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    bool literal = IsPlainChar(c) || (c == '$' && i == 0) || (quoted && IsBlank(c));
    if (!literal) return std::nullopt;
    if (c == '/') {
      dotElement = glob = false;
      continue;
    }
    if ((i == 0 || body[i - 1] == '/') && c == '.') dotElement = true;
    if (c == '*' || c == '?' || c == '[' || c == ']') glob = true;
    if (dotElement && glob) return std::nullopt;
  }
  return body;
}

// Calls qualifies(path) for every operand of every rm in the command, and
// notes every statement that is not an rm the system runs (words that start
// before `prologueEnd` excepted). Unbounded as soon as an operand does not
// qualify, an rm has no operand (xargs rm, find -exec rm), an option is not
// plain, or a word holds an rm that cannot be read.
template <class Pred>
RmReach RmReachOf(std::string_view command, size_t prologueEnd, Pred qualifies) {
  bool inRm = false, operands = false, optionsDone = false;
  bool commandWord = true, others = false;
  const bool bounded = ScanWords(
      command,
      [&](std::string_view raw) {
        const bool first = commandWord;
        commandWord = false;
        if (!inRm) {
          const std::string word = Unquoted(raw);
          const bool inPrologue = static_cast<size_t>(raw.data() - command.data()) < prologueEnd;
          if (!IsRmWord(word)) {
            if (first && !inPrologue) others = true;
            return !HoldsRm(word);
          }
          if (!first || !IsSystemRm(word)) others = true;
          inRm = true;
          operands = optionsDone = false;
          return true;
        }
        if (!optionsDone && raw == "--") {
          optionsDone = true;
          return true;
        }
        if (!optionsDone && raw.size() > 1 && raw[0] == '-') return IsPlainOption(raw);
        if (IsNullRedirection(raw)) return true;
        operands = true;
        std::optional<std::string_view> path = PlainTarget(raw);
        return path.has_value() && qualifies(*path);
      },
      [&] {
        bool complete = !inRm || operands;
        inRm = false;
        commandWord = true;
        return complete;
      });
  if (!bounded) return RmReach::kUnbounded;
  return others ? RmReach::kBesideOthers : RmReach::kAlone;
}

// True when every mention of `name` in `text` only reads it ($name,
// ${name}); a mention that could assign it (name=, read name, -vname,
// ${name:=...}) makes it false.
bool OnlyReads(std::string_view text, std::string_view name) {
  size_t from = 0;
  for (size_t p; (p = text.find(name, from)) != std::string_view::npos;) {
    size_t left = p, right = p + name.size();
    while (left > 0 && IsNameChar(text[left - 1])) --left;
    while (right < text.size() && IsNameChar(text[right])) ++right;
    from = right;
    if (left == p && right == p + name.size()) {
      bool dollar = p >= 1 && text[p - 1] == '$';
      bool braced = p >= 2 && text[p - 2] == '$' && text[p - 1] == '{' && right < text.size() &&
                    text[right] == '}';
      if (!dollar && !braced) return false;
    } else if (left > 0 && text[left - 1] == '-') {
      return false;  // a name glued to an option letter: printf -vNAME
    }
  }
  return true;
}

// mktemp with these arguments prints one path and nothing else: only options
// that choose how and where it makes the path, and at most one template.
// Anything else (--version, --help, an abbreviated or unknown option, a
// second template) may print other words, which the shell would split.
bool PrintsOnePath(const std::vector<std::string_view>& args) {
  bool templateSeen = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string_view arg = args[k];
    const bool flag =
        std::find(std::begin(kMktempFlags), std::end(kMktempFlags), arg) != std::end(kMktempFlags);
    if (flag || text::HasPrefix(arg, "--tmpdir=") || text::HasPrefix(arg, "--suffix=")) continue;
    if (arg == "-p") {
      if (++k == args.size()) return false;  // -p takes the next word as its folder
      continue;
    }
    if (arg.front() == '-' || templateSeen) return false;
    templateSeen = true;
  }
  return true;
}

// Parses NAME=$(mktemp ARGS) (or "$(...)", or backquotes) at `i`; the name,
// and *end just past it, or an empty name.
std::string_view ParseMktempAssignment(std::string_view s, size_t i, size_t* end) {
  const size_t n = s.size();
  const size_t nameStart = i;
  if (i >= n || !(IsNameChar(s[i]) && !IsDigit(s[i]))) return {};
  while (i < n && IsNameChar(s[i])) ++i;
  std::string_view name = s.substr(nameStart, i - nameStart);
  if (i >= n || s[i++] != '=') return {};
  const bool quoted = i < n && s[i] == '"';
  if (quoted) ++i;
  char close;
  if (s.substr(i, 2) == "$(") {
    close = ')';
    i += 2;
  } else if (i < n && s[i] == '`') {
    close = '`';
    i += 1;
  } else {
    return {};
  }
  i = SkipBlanks(s, i);
  if (s.substr(i, kMktemp.size()) != kMktemp) return {};
  i += kMktemp.size();
  auto isArgChar = [](char c) {
    return IsAlnum(c) || std::string_view("._/%+,:@=-").find(c) != std::string_view::npos;
  };
  std::vector<std::string_view> args;
  while (i < n && s[i] != close) {
    if (!IsBlank(s[i])) return {};
    i = SkipBlanks(s, i);
    const size_t argStart = i;
    while (i < n && isArgChar(s[i])) ++i;
    if (i > argStart) args.push_back(s.substr(argStart, i - argStart));
  }
  if (i >= n || !PrintsOnePath(args)) return {};
  ++i;  // the closing ) or `
  if (quoted && (i >= n || s[i++] != '"')) return {};
  *end = i;
  return name;
}

// This process's TMPDIR, which the commands it judges inherit, names a
// folder other than the root: non-empty, absolute, and not "/" once cleaned.
// Unset or empty, $TMPDIR/x would name /x.
bool InheritedTmpdirIsBounded() {
  const std::string dir = env::Get(kTmpdir);
  return !dir.empty() && dir.front() == '/' && file::Clean(dir) != "/";
}

bool IsGeneratedTarget(std::string_view path) {
  return std::any_of(std::begin(kGeneratedTargetPrefixes), std::end(kGeneratedTargetPrefixes),
                     [path](std::string_view prefix) { return text::HasPrefixFoldASCII(path, prefix); });
}

bool IsTempPath(std::string_view path) {
  for (std::string_view prefix : kTempTargetPrefixes) {
    if (text::HasPrefixFoldASCII(path, prefix)) return true;
  }
  if (!text::HasPrefixFoldASCII(path, kRunUserPrefix)) return false;
  size_t i = kRunUserPrefix.size();
  while (i < path.size() && IsDigit(path[i])) ++i;
  return i > kRunUserPrefix.size() && i < path.size() && path[i] == '/';
}

// The leading run of NAME=$(mktemp ...) statements LeadingMktempVariables
// describes: the names it assigns, in order, and where the rest begins.
struct MktempRun {
  std::vector<std::string_view> names;
  size_t end = 0;
};

MktempRun LeadingMktempRun(std::string_view command) {
  MktempRun run;
  for (size_t i = SkipBlanksAndNewlines(command, 0);;) {
    size_t end = 0;
    std::string_view name = ParseMktempAssignment(command, i, &end);
    if (name.empty()) break;
    size_t j = SkipBlanks(command, end);
    std::string_view next = command.substr(j, 2);
    if (text::HasPrefix(next, "\n") || (text::HasPrefix(next, ";") && next != ";;")) {
      run.names.push_back(name);
      run.end = j + 1;
      i = SkipBlanksAndNewlines(command, j + 1);
      continue;
    }
    if (next == "&&" || next == "||") {
      run.names.push_back(name);
      run.end = j;
    }
    break;
  }
  return run;
}

// The names of `run` that stay as mktemp made them.
std::vector<std::string_view> ProvenNames(std::string_view command, MktempRun run) {
  if (run.names.empty() || !OnlyReads(command, kIfs)) return {};
  std::string_view after = command.substr(run.end);
  run.names.erase(std::remove_if(run.names.begin(), run.names.end(),
                                 [after](std::string_view name) { return !OnlyReads(after, name); }),
                  run.names.end());
  return std::move(run.names);
}

}  // namespace

std::vector<std::string_view> LeadingMktempVariables(std::string_view command) {
  return ProvenNames(command, LeadingMktempRun(command));
}

RmReach ScratchRmReach(std::string_view command) {
  const MktempRun run = LeadingMktempRun(command);
  const std::vector<std::string_view> proven = ProvenNames(command, run);
  const bool tmpdirFixed = OnlyReads(command, kTmpdir) && OnlyReads(command, kIfs);
  std::optional<bool> tmpdirBounded;  // read once, when an operand needs it
  return RmReachOf(command, run.end, [&](std::string_view path) {
    // Inside a temporary folder as the kernel opens the path: /tmp/ and
    // /tmp// are the folder itself.
    std::string cleaned;
    std::string_view spelled = path;
    if (path.back() == '/' || path.find("//") != std::string_view::npos ||
        path.find("/.") != std::string_view::npos) {
      cleaned = file::CleanSlashes(path);
      spelled = cleaned;
    }
    if (IsTempPath(spelled)) return true;
    if (tmpdirFixed && text::HasPrefix(spelled, kTmpdirPrefix)) {
      if (!tmpdirBounded) tmpdirBounded = InheritedTmpdirIsBounded();
      return *tmpdirBounded;
    }
    // The variable itself only: should mktemp have failed, it is empty,
    // and $d/x would name /x.
    if (path.front() != '$') return false;
    std::string_view name = path.substr(1);
    return std::find(proven.begin(), proven.end(), name) != proven.end();
  });
}

RmReach GeneratedRmReach(std::string_view command) {
  return RmReachOf(command, 0, IsGeneratedTarget);
}

}  // namespace quarn::policy
