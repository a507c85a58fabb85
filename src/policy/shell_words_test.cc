#include "policy/shell_words.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "policy/recovery_recogniser.h"
#include "policy/shell_expansion.h"
#include "tests/support/scoped_env.h"

namespace quarn::policy {
namespace {

using Quoting = ShellWord::Quoting;

std::vector<std::string> Texts(const ShellWords& read) {
  std::vector<std::string> out;
  for (const ShellWord& w : read.words) out.push_back(w.text);
  return out;
}

struct Case {
  std::string text;
  std::vector<std::string> words;
  bool unsafe;
};

TEST(ShellWordsTest, ReadsWordsAsBashDoes) {
  const Case cases[] = {
      // Only spaces and tabs end a word.
      {" a\tb  ", {"a", "b"}, false},
      {"a\rb c\fd e\vf", {"a\rb", "c\fd", "e\vf"}, false},
      {"a\u00a0b", {"a\u00a0b"}, false},
      {"", {}, false},
      // Quotes and escapes join into one word; empty quotes are a word.
      {"set\"sid\" touch", {"setsid", "touch"}, false},
      {"'quarn'status", {"quarnstatus"}, false},
      {"\"quarn\" \"doctor\"", {"quarn", "doctor"}, false},
      {"'' \"\" x", {"", "", "x"}, false},
      {"A=\"x y\" cmd", {"A=x y", "cmd"}, false},
      {"\\--eval a\\ b", {"--eval", "a b"}, false},
      {"D:\\tools\\quarn.exe", {"D:toolsquarn.exe"}, false},
      {"'a\\b' \"a\\b\\\\c\\\"d\\$\"", {"a\\b", "a\\b\\c\"d$"}, false},
      {"\"a'b\" 'a\"b'", {"a'b", "a\"b"}, false},
      {"\\{a,b} \\* '~' \"*\" a\\~", {"{a,b}", "*", "~", "*", "a~"}, false},
      {"a#b", {"a#b"}, false},
      // What bash reads otherwise.
      {"{--eval=x//,y}/install.mjs", {"{--eval=x//,y}/install.mjs"}, true},
      {"a*", {"a*"}, true},
      {"a?", {"a?"}, true},
      {"[a]", {"[a]"}, true},
      {"~/x", {"~/x"}, true},
      {"a=~", {"a=~"}, true},
      {"$HOME", {"$HOME"}, true},
      {"\"$x\"", {"$x"}, true},
      {"'$x'", {"$x"}, false},
      {"\"`id`\"", {"`id`"}, true},
      {"a #b", {"a", "#b"}, true},
      {"a>b", {"a>b"}, true},
      {"(a)", {"(a)"}, true},
      {"a\nb", {"a\nb"}, true},
      {"'a\nb'", {"a\nb"}, false},
      {"\"a\\\nb\"", {"a\nb"}, true},
      {"a\\", {"a\\"}, true},
      {"a\\\nb", {"a\nb"}, true},
      {"'a b", {"a b"}, true},
      {"\"a b", {"a b"}, true},
      {"\"a\\\"", {"a\""}, true},
      {std::string("a\0b", 3), {std::string("a\0b", 3)}, true},
      // History expansion, where it is on: '!' outside single quotes, and a
      // line that starts with '^' (inside quotes too).
      {"a!", {"a!"}, true},
      {"\"!!\"", {"!!"}, true},
      {"\"\\!\"", {"\\!"}, true},
      {"'!!' \\!", {"!!", "!"}, false},
      {"^a^b", {"^a^b"}, true},
      {"'a\n^b'", {"a\n^b"}, true},
      {"a^b ' ^' \"\n ^\"", {"a^b", " ^", "\n ^"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::Quote(c.text));
    ShellWords read = ReadShellWords(c.text);
    EXPECT_EQ(Texts(read), c.words);
    EXPECT_EQ(read.unsafe, c.unsafe);
  }
}

TEST(ShellWordsTest, RawSpellingAndQuoting) {
  ShellWords read = ReadShellWords(" a\\b \"c d\" '' set\"sid\" 'a'\\b \"a\"'b' x'y' ");
  ASSERT_EQ(read.words.size(), 7u);
  const std::pair<std::string_view, Quoting> want[] = {
      {"a\\b", Quoting::kNone},       {"\"c d\"", Quoting::kWhole}, {"''", Quoting::kWhole},
      {"set\"sid\"", Quoting::kPart}, {"'a'\\b", Quoting::kPart},   {"\"a\"'b'", Quoting::kPart},
      {"x'y'", Quoting::kPart},
  };
  for (size_t i = 0; i < read.words.size(); ++i) {
    EXPECT_EQ(read.words[i].raw, want[i].first) << i;
    EXPECT_EQ(read.words[i].quoting, want[i].second) << i;
  }
}

TEST(ShellWordsTest, WithoutQuoting) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"ls -la", "ls -la"},
      {"e''nv -i \"claude\"", "env -i claude"},
      {"\\rm -rf 'a b' \\\\x", "rm -rf a b x"},
      {"echo \"it's\"; x=$'\\n'", "echo its; x=$n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(WithoutQuoting(in), want) << in;
}

TEST(ShellWordsTest, LinearOnAdversarialText) {
  std::string quotes;
  for (int i = 0; i < 200000; ++i) quotes += " \"a '";
  EXPECT_TRUE(ReadShellWords(quotes).unsafe);
  std::string escapes(1 << 20, '\\');
  EXPECT_EQ(ReadShellWords(escapes).words.size(), 1u);
}

// Text made of the pieces that decide how bash reads words: quotes,
// backslashes, braces, globs, tildes, comments, expansions, control and
// non-ASCII spaces, assignments and the prologue words, alone and inside
// quotes; `more` pieces beside them. No operator that would run, pipe or
// redirect anything: the reader refuses those outright.
std::vector<std::string> Corpus(size_t count, std::span<const char* const> more = {}) {
  static const char* const kPieces[] = {
      "a",        "b",    "set",    "cd",     "export", "quarn", "status",   "A=1",
      "x=",       "-",    "--eval", "/",      ".",      ":",     "=",        ",",
      "..",       "@",    "%",      "+",      "!",      "^",     "]",        " ",
      " ",        " ",    "\t",     "'",      "\"",     "\\",    "\\",       "''",
      "\"\"",     "\\\\", "\\\"",   "\\'",    "\\$",    "\\`",   "\\ ",      "\\\n",
      "{",        "}",    "{a,b}",  "{1..2}", "*",      "?",     "[",        "[a]",
      "~",        "~/",   "~root",  "#",      "$",      "$a",    "`",        "(",
      ")",        "\r",   "\f",     "\v",     "\n",     "\x1b",  "\xc2\xa0", "\xe3\x80\x80",
      "\xc3\xa9", "\xff",
  };
  std::mt19937 rng(20261213);
  auto pieces = [&](int most) {
    std::string out;
    for (int i = 1 + static_cast<int>(rng() % most); i > 0; --i) {
      const size_t k = rng() % (std::size(kPieces) + more.size());
      out += k < std::size(kPieces) ? kPieces[k] : more[k - std::size(kPieces)];
    }
    return out;
  };
  std::vector<std::string> corpus;
  for (size_t k = 0; k < count; ++k) {
    std::string text;
    for (int i = 1 + static_cast<int>(rng() % 4); i > 0; --i) {
      switch (rng() % 4) {
        case 0:
          text += '"' + pieces(3) + '"';
          break;
        case 1:
          text += '\'' + pieces(3) + '\'';
          break;
        default:
          text += pieces(3);
      }
    }
    corpus.push_back(text);
  }
  return corpus;
}

// --- Texts bash expands without running anything ------------------------------
// Words of line continuations, brace lists and sequences, ANSI-C and locale
// quotes, escapes and quotes, each well formed, with no parameter,
// substitution, glob, tilde, comment, operator or history character that
// bash would read beyond them: their second reading (ExpandStatically) must
// give exactly bash's words.
std::vector<std::string> StaticExpansionCorpus(size_t count) {
  static const char* const kUnquoted[] = {
      "a",           "b",         "rm",         "-rf",     "x1",        "/",
      "-",           "+",         "=",          ":",       "@",         "%",
      "\xc3\xa9",    "0",         "7",          "{",       "}",         ",",
      "..",          ".",         "{a,b}",      "{1..3}",  "{a..e}",    "{5..1..2}",
      "{05..10..3}", "{-2..2}",   "{a..e..-2}", "{Z..X}",  "{x}",       "{}",
      "{,}",         "{a,}",      "{1..a}",     "{a..}",   "{a,{b,c}}", "{x{a,b}..}",
      "{a..b{c,d}}", "{'a,'..c}", "{',',1..3}", "{a\\,b}", "{1..3\\,}", "{1..3\\\n}",
      "\\{",         "\\}",       "\\,",        "\\.",     "\\\\",      "\\'",
      "\\\"",        "\\ ",       "\\$",        "\\a",     "\\\n",
  };
  static const char* const kSingleQuoted[] = {"a",  " ",  "{",  ",", "}", "..",   "\\",
                                              "\"", "$x", "\n", "*", "~", "\\\n", "#"};
  static const char* const kDoubleQuoted[] = {"a",    " ",   "{a,b}", ",",    "\\\\",
                                              "\\\"", "\\$", "\\`",   "\\\n", "'",
                                              "\\a",  "\n",  "*",     "~",    "#"};
  static const char* const kAnsiC[] = {
      "a",
      " ",
      ",",
      "{a,b}",
      "\"",
      "$",
      "\\x72",
      "\\x4",
      "\\x{41}",
      "\\101",
      "\\7",
      "\\0",
      "\\u00e9",
      "\\U0001F600",
      "\\u",
      "\\x",
      "\\cA",
      "\\c?",
      "\\c[",
      "\\c\\\\",
      "\\e",
      "\\E",
      "\\a",
      "\\b",
      "\\f",
      "\\n",
      "\\r",
      "\\t",
      "\\v",
      "\\\\",
      "\\'",
      "\\\"",
      "\\?",
      "\\q",
      "\\\n",
      "0",
      "1",
      "7",
      "f",
      "\\1011",
      "\\x414",
      "\\u00e9f",
      "\\U0001F600a",
  };
  std::mt19937 rng(20261214);
  auto pick = [&](const auto& pieces, int most) {
    std::string out;
    for (int i = static_cast<int>(rng() % (most + 1)); i > 0; --i) {
      out += pieces[rng() % std::size(pieces)];
    }
    return out;
  };
  static const char* const kBlanks[] = {" ", "\t", "  ", " \\\n"};
  std::vector<std::string> corpus;
  for (size_t k = 0; k < count; ++k) {
    std::string text;
    for (int word = 1 + static_cast<int>(rng() % 3); word > 0; --word) {
      for (int part = 1 + static_cast<int>(rng() % 4); part > 0; --part) {
        switch (rng() % 8) {
          case 0:
            text += "'" + pick(kSingleQuoted, 3) + "'";
            break;
          case 1:
            text += "\"" + pick(kDoubleQuoted, 3) + "\"";
            break;
          case 2:
            text += "$'" + pick(kAnsiC, 3) + "'";
            break;
          case 3:
            text += "$\"" + pick(kDoubleQuoted, 2) + "\"";
            break;
          default:
            text += kUnquoted[rng() % std::size(kUnquoted)];
        }
      }
      text += kBlanks[rng() % std::size(kBlanks)];
    }
    corpus.push_back(text);
  }
  return corpus;
}
// --- end of the texts bash expands without running anything ------------------

// What bash printed for one text, and its exit status. Each record ends with
// kRecordEnd (which no text of the corpus can print), then the status and a
// NUL; kPrintRecordEnd is the command line that prints that.
struct BashRecord {
  std::string printed;
  std::string status;
};
constexpr std::string_view kRecordEnd("\0\1\2record-end\2\1", 15);
constexpr char kPrintRecordEnd[] = "printf '\\0\\1\\2record-end\\2\\1%d\\0' \"$?\"\n";

struct BashRun {
  std::vector<BashRecord> records;  // as many as bash printed in full
  bool success = false;             // bash ran to the end and exited 0
  std::string error;                // else why not, and what it wrote to stderr
};

// Runs bash in an empty folder, with a fixed HOME, no PATH to find programs
// on, nullglob and a UTF-8 locale (so that \u escapes decode as UTF-8), so
// that a glob, brace or tilde it expands shows as a difference. With `input`,
// `script` is bash's -c script and reads `input` on standard input; without,
// bash reads `script` from standard input as a tool hands a command to it:
// line by line, each line read after the one before has run.
BashRun RunBash(const std::string& script, const std::optional<std::string>& input = {}) {
  BashRun run;
  const std::string dir = testing::MakeTempDir("shell_words_");
  if (dir.empty()) {
    run.error = "no temporary folder";
    return run;
  }
  const std::string prelude = "cd \"$1\" || exit 1; unset HISTFILE; shopt -s nullglob\n";
  process::Options opts;
  if (input) {
    opts.argv = {"bash", "-c", prelude + script, "bash", dir};
    opts.stdinData = *input;
  } else {
    opts.argv = {"bash", "-s", dir};
    opts.stdinData = prelude + script;
  }
  opts.environment = {"HOME=/home/fixed-home", "PATH=" + dir, "LC_ALL=C.UTF-8"};
  opts.timeout = std::chrono::seconds(60);
  const process::Outcome bash = process::Run(opts);
  EXPECT_TRUE(file::Remove(dir).ok());
  for (size_t at = 0;;) {
    const size_t end = bash.out.find(kRecordEnd, at);
    if (end == std::string::npos) break;
    const size_t statusAt = end + kRecordEnd.size();
    const size_t statusEnd = bash.out.find('\0', statusAt);
    if (statusEnd == std::string::npos) break;
    run.records.push_back(
        {bash.out.substr(at, end - at), bash.out.substr(statusAt, statusEnd - statusAt)});
    at = statusEnd + 1;
  }
  run.success = bash.Success();
  run.error = bash.error + bash.err;
  return run;
}

// The words of a reading, each ended by NUL.
std::string Printed(const std::vector<ShellWord>& words) {
  std::string out;
  for (const ShellWord& w : words) out += w.text + '\0';
  return out;
}

// For every text of a generated corpus, the words bash hands a program equal
// the reader's, or the reader marks the text unsafe. One bash reads them all,
// each with eval in a subshell (the parse bash -c makes, without a shell
// started per text).
TEST(ShellWordsTest, AgreesWithBash) {
  std::vector<std::string> corpus = Corpus(2000);
  // And texts bash expands without running anything: there, the second
  // reading's words must be bash's too.
  const size_t staticFrom = corpus.size();
  for (std::string& text : StaticExpansionCorpus(1000)) corpus.push_back(std::move(text));
  std::string input;
  for (const std::string& s : corpus) input += s + '\0';
  // Each text is read after a marker word, so that an empty one still prints.
  const BashRun bash =
      RunBash(std::string("while IFS= read -r -d '' text; do\n"
                          "  ( eval \"printf '%s\\0' @ $text\" ) </dev/null 2>/dev/null\n  ") +
                  kPrintRecordEnd + "done\n",
              input);
  ASSERT_TRUE(bash.success) << bash.error;
  ASSERT_EQ(bash.records.size(), corpus.size()) << "bash's output ended early";

  size_t safe = 0;
  for (size_t i = 0; i < corpus.size(); ++i) {
    const std::string& text = corpus[i];
    const BashRecord& record = bash.records[i];
    SCOPED_TRACE(json::Quote(text));
    if (i >= staticFrom) {
      std::vector<std::string> words;
      ExpandStatically(text, &words);
      std::string want = std::string("@") + '\0';
      for (const std::string& w : words) want += w + '\0';
      EXPECT_EQ(record.status, "0");
      EXPECT_EQ(record.printed, want) << "second reading";
    }
    const ShellWords read = ReadShellWords(text);
    if (read.unsafe) continue;
    ++safe;
    EXPECT_EQ(record.status, "0");
    EXPECT_EQ(record.printed, std::string("@") + '\0' + Printed(read.words));
  }
  // The corpus must keep testing agreement, not only refusal.
  EXPECT_GE(safe, staticFrom / 5) << safe;
}

// --- History expansion and set options --------------------------------------

// History expansion's spellings, for the corpus with history expansion on.
const char* const kHistoryPieces[] = {"!",   "!!", "!$", "!-1",   "!a",  "!?a?", "!#",
                                      "!:0", "!=", "^",  "^a^b^", "\n^", "\\!",  "'!'"};

// With history expansion on (set -H -o history), for every text the reader
// calls safe, the words bash hands a program equal the reader's. Each text
// starts a line (after a line continuation, so that bash still reads it as
// arguments), where '^' is an expansion too; lines before it give the
// history something to draw on. Unsafe texts are not sent: only whole
// commands go to the one bash, so that none can swallow the next.
TEST(ShellWordsTest, AgreesWithBashUnderHistoryExpansion) {
  const std::vector<std::string> corpus = Corpus(2000, kHistoryPieces);
  std::vector<const std::string*> sent;
  std::string script = "set -H -o history\n: a b c\n";
  for (const std::string& text : corpus) {
    if (ReadShellWords(text).unsafe) continue;
    sent.push_back(&text);
    script += "printf '%s\\0' @ \\\n" + text + "\n" + kPrintRecordEnd;
  }
  // The corpus must keep testing agreement, not only refusal.
  EXPECT_GE(sent.size(), corpus.size() / 5) << sent.size();
  const BashRun bash = RunBash(script);

  // The first text bash reads otherwise fails the test: what follows it may
  // be read otherwise too.
  const std::vector<BashRecord>& records = bash.records;
  for (size_t i = 0; i < sent.size() && i < records.size(); ++i) {
    SCOPED_TRACE(json::Quote(*sent[i]));
    ASSERT_EQ(records[i].printed,
              std::string("@") + '\0' + Printed(ReadShellWords(*sent[i]).words));
    ASSERT_EQ(records[i].status, "0");
  }
  EXPECT_EQ(records.size(), sent.size());
  EXPECT_TRUE(bash.success) << bash.error;
}

// Commands of one or two prologue segments (set with options that keep it
// one and with others, cd, export, assignments) and a last segment that runs
// quarn or starts with a history expansion. For every command the
// recogniser takes a sole segment from, the words bash hands the program
// equal that segment's. Each command runs in a bash of its own, which reads
// it line by line as a tool hands it over: history expansion, keyword mode
// and the other options act on the lines after the set that turns them on.
// No program is found; the handler for that prints the words.
TEST(ShellWordsTest, SoleRecoverySegmentAgreesWithBash) {
  static const char* const kPrologues[] = {
      // Options that keep set a prologue.
      "set -e", "set -eu", "set -euo pipefail", "set +eux", "set -xv +xv",
      "set -o errexit +o nounset -o pipefail",
      // Options that change how later lines are read or run; positional words.
      "set -H", "set -o history", "set -H -o history", "set -Ho history", "set -euHo history",
      "set -o histexpand -o history", "set -k", "set -o keyword", "set -ek", "set -f", "set +B",
      "set -o posix", "set -a", "set -T", "set --", "set -- id quarn", "set -e -- quarn",
      // The other prologues.
      "cd .", "export A=1", "A=1 B=2"};
  static const char* const kSeparators[] = {"\n", "; ", " && "};
  static const char* const kHeads[] = {"quarn", "quarn", "quarn",  "quarn",
                                       "!!",    "!-2",   "^id^x^", "!set"};
  static const char* const kArgs[] = {"status", "status", "A=1",  "-e",  "!!", "!$",
                                      "!:1",    "\"!$\"", "'!!'", "\\!", "^",  "x^y"};
  std::mt19937 rng(20261214);
  auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
  std::vector<std::pair<std::string, ShellWords>> recognised;
  std::string script;
  for (int k = 0; k < 1500; ++k) {
    std::string command;
    for (int i = 1 + static_cast<int>(rng() % 2); i > 0; --i) {
      command += pick(kPrologues) + pick(kSeparators);
    }
    command += pick(kHeads);
    for (int i = static_cast<int>(rng() % 3); i > 0; --i) command += " " + pick(kArgs);
    std::optional<ShellWords> segment = SoleRecoverySegment(command);
    if (!segment) continue;
    script +=
        "\"$BASH\" -s <<'end-of-command'\n"
        "command_not_found_handle() { printf '%s\\0' \"$@\"; }\n" +
        command + "\nend-of-command\n" + kPrintRecordEnd;
    recognised.emplace_back(std::move(command), std::move(*segment));
  }
  // The commands must keep testing agreement, not only refusal.
  EXPECT_GE(recognised.size(), 100u) << recognised.size();
  const BashRun bash = RunBash(script);

  const std::vector<BashRecord>& records = bash.records;
  for (size_t i = 0; i < recognised.size() && i < records.size(); ++i) {
    SCOPED_TRACE(json::Quote(recognised[i].first));
    EXPECT_EQ(records[i].printed, Printed(recognised[i].second.words));
  }
  EXPECT_EQ(records.size(), recognised.size());
  EXPECT_TRUE(bash.success) << bash.error;
}

// --- The simple commands bash runs ------------------------------------------

// Command lists made of simple commands of stand-in programs (c<list>x<n>
// succeeds, f<list>x<n> fails; each name used once), joined by operators
// glued or set apart and nested in subshells, groups, if, while, until and
// case, with command and process substitutions in words, assignments and
// here-documents, and empty substitutions glued to a program's name.
// `placed` takes every simple command a list holds, taken or not, as Tokens
// gives it.
class CommandLists {
 public:
  explicit CommandLists(uint32_t seed) : rng_(seed) {}

  std::string Make(int list, std::vector<std::string>& placed) {
    placed_ = &placed;
    prefix_ = std::to_string(list) + "x";
    next_ = 0;
    std::string text;
    for (int i = 1 + Pick(3); i > 0; --i) {
      if (Pick(5) == 0) {  // a here-document whose body runs a command
        const std::string inner = Simple(0);
        text += Place(Name() + " <<E") + "\n" + "$(" + inner + ")\nE\n";
      } else {
        text += List(2) + "\n";
      }
    }
    return text;
  }

  // The stand-in a command runs: its first name outside substitutions ("" for
  // none). Bash's print of a command with substitutions in it is not always
  // the command (it may repeat or mix in parts of others), but it names its
  // program.
  static std::string Program(std::string_view command) {
    std::string outside;
    int depth = 0;
    bool backquoted = false;
    for (size_t i = 0; i < command.size(); ++i) {
      const char c = command[i];
      if (c == '`') {
        backquoted = !backquoted;
      } else if ((c == '$' || c == '<') && command.substr(i + 1, 1) == "(") {
        ++depth;
        ++i;
      } else if (depth > 0 && c == '(') {
        ++depth;
      } else if (depth > 0 && c == ')') {
        --depth;
      } else if (depth == 0 && !backquoted) {
        outside += c;
      }
    }
    const std::string words = Tokens(outside);
    for (size_t at = 0; at < words.size(); at = words.find(' ', at) + 1) {
      if ((words[at] == 'c' || words[at] == 'f') && text::IsDigit(words[at + 1]) &&
          (at == 0 || words[at - 1] == ' ')) {
        return words.substr(at, words.find(' ', at) - at);
      }
      if (words.find(' ', at) == std::string::npos) break;
    }
    return "";
  }

  // A command's words of letters, digits, "_" and "=", in order: what a
  // simple command and bash's print of it share, spacing, quoting and
  // operators aside. Bash prints a redirection, and a here-document, which
  // the reading leaves out.
  static std::string Tokens(std::string command) {
    command = command.substr(0, command.find("<<"));
    for (const char* redirection :
         {"2>&1", "2> /dev/null", "> /dev/null", "2>/dev/null", ">/dev/null"}) {
      for (size_t at; (at = command.find(redirection)) != std::string::npos;) {
        command.replace(at, std::string_view(redirection).size(), " ");
      }
    }
    std::string out;
    bool inWord = false;
    for (char c : command) {
      const bool word = text::IsNameChar(c) || c == '=';
      if (word && !inWord && !out.empty()) out += ' ';
      if (word) out += c;
      inWord = word;
    }
    return out;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % n); }
  std::string Name(char kind = 'c') { return kind + prefix_ + std::to_string(next_++); }
  std::string Place(std::string command) {
    placed_->push_back(Tokens(command));
    return command;
  }
  std::string Args() {
    std::string out;
    for (int k = Pick(3); k > 0; --k) out += " a" + std::to_string(k);
    return out;
  }
  // A simple command; with depth left, one of its words a substitution.
  std::string Simple(int depth) {
    std::string name = Name();
    if (Pick(6) == 0) name = (Pick(2) == 0 ? "$()" : "``") + name;
    std::string command = name + Args();
    if (depth > 0) {
      switch (Pick(7)) {
        case 0:
          command += " $(" + Inner(depth - 1) + ")";
          break;
        case 1:
          command += " \"$(" + Inner(depth - 1) + ")\"";
          break;
        case 2:
          command += " `" + Simple(0) + "`";
          break;
        case 3:
          command += " <(" + Inner(depth - 1) + ")";
          break;
        case 4:
          command = "x=$(" + Inner(depth - 1) + ") " + command;
          break;
        default:
          break;
      }
    }
    if (Pick(6) == 0) command += Pick(2) == 0 ? " >/dev/null" : " 2>/dev/null";
    return Place(command);
  }
  std::string Condition() { return Place(Name(Pick(2) == 0 ? 'c' : 'f')); }
  std::string Item(int depth) {
    if (depth == 0) return Simple(0);
    switch (Pick(10)) {
      case 0:
        return "(" + Inner(depth - 1) + ")";
      case 1:
        return "( " + List(depth - 1) + " )";
      case 2:
        return "{ " + List(depth - 1) + "; }";
      case 3: {
        const std::string condition = Condition();
        return "if " + condition + "; then " + List(depth - 1) + "; else " + List(depth - 1) +
               "; fi";
      }
      case 4: {
        const std::string condition = Condition();
        return "while " + condition + "; do " + List(depth - 1) + "; " + Place("break") + "; done";
      }
      case 5: {
        const std::string condition = Place(Name('f'));
        return "until " + condition + "; do " + List(depth - 1) + "; " + Place("break") + "; done";
      }
      case 6:
        return "case w in w) " + List(depth - 1) + ";; *) " + List(depth - 1) + ";; esac";
      default:
        return Simple(depth);
    }
  }
  // A list after "(": "((" would start arithmetic.
  std::string Inner(int depth) {
    std::string list = List(depth);
    return list.starts_with('(') ? " " + list : list;
  }
  std::string List(int depth) {
    static const char* const kOperators[] = {";",    " ; ", "&&",  " && ", "||",
                                             " || ", "|",   " | ", "|&",   "\n"};
    std::string out;
    std::string_view op;
    for (int k = Pick(3); k >= 0; --k) {
      out += op;
      // A pipeline may start with "!".
      if (op.find('|') == std::string_view::npos && Pick(8) == 0) out += "! ";
      out += Item(depth);
      op = kOperators[Pick(std::size(kOperators))];
    }
    return out;
  }

  std::mt19937 rng_;
  std::string prefix_;
  int next_ = 0;
  std::vector<std::string>* placed_ = nullptr;
};

// Every simple command bash runs (a DEBUG trap prints each, subshells and
// substitutions included) runs a program of one the commands reading finds,
// and the reading finds exactly the simple commands each list holds, taken
// or not. One bash runs every list; a program it cannot find stands in for
// every program (a name that starts with "f" fails), and the list a printed
// command belongs to is in its name (a process substitution may print after
// its list ends).
TEST(ShellWordsTest, SimpleCommandsAgreeWithBash) {
  CommandLists lists(20261214);
  std::vector<std::string> texts;
  std::vector<std::set<std::string>> programs;
  std::string script =
      "command_not_found_handle() { case $1 in f*) return 1;; esac; }\n"
      "exec 3>&1\nset -T\n";
  for (int k = 0; k < 300; ++k) {
    std::vector<std::string> placed;
    texts.push_back(lists.Make(k, placed));
    SCOPED_TRACE(json::Quote(texts.back()));
    std::vector<std::string> found;
    const StaticExpansion read = ExpandStatically(texts.back(), nullptr, &found);
    EXPECT_TRUE(read.complete);
    std::multiset<std::string> reading;
    std::set<std::string>& run = programs.emplace_back();
    for (const std::string& command : found) {
      reading.insert(CommandLists::Tokens(command));
      run.insert(CommandLists::Program(command));
    }
    EXPECT_EQ(reading, std::multiset<std::string>(placed.begin(), placed.end()));
    script += "trap 'printf \"%s\\0\" \"$BASH_COMMAND\" >&3' DEBUG\n" + texts.back() +
              "trap - DEBUG\n" + kPrintRecordEnd;
  }
  const BashRun bash = RunBash(script + "wait\n");
  ASSERT_TRUE(bash.success) << bash.error;
  ASSERT_EQ(bash.records.size(), texts.size()) << "bash's output ended early";

  size_t ran = 0;
  for (const BashRecord& record : bash.records) {
    std::string_view printed = record.printed;
    for (size_t end; (end = printed.find('\0')) != std::string_view::npos;
         printed.remove_prefix(end + 1)) {
      // The stand-in's own commands, break and what stops the trap name none.
      const std::string program = CommandLists::Program(printed.substr(0, end));
      if (program.empty()) continue;
      const size_t list = std::stoul(program.substr(1));
      ASSERT_LT(list, texts.size()) << program;
      EXPECT_TRUE(programs[list].contains(program)) << program << "\n" << json::Quote(texts[list]);
      ++ran;
    }
  }
  EXPECT_GE(ran, texts.size() * 5);
}

}  // namespace
}  // namespace quarn::policy
