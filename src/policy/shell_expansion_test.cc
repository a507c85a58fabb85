#include "policy/shell_expansion.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "policy/shell_words.h"

namespace quarn::policy {
namespace {

// The words of `text`; reading them leaves the reading as it is.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  const StaticExpansion withWords = ExpandStatically(text, &words);
  EXPECT_EQ(withWords.text, ExpandStatically(text).text) << json::Quote(text);
  return words;
}

// What bash hands the programs a command runs, word by word (each checked
// against bash 5.2; ShellWordsTest.AgreesWithBash compares generated texts).
TEST(ShellExpansionTest, WordsAsBashExpandsThem) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      // Line continuations join, outside single quotes.
      {"r\\\nm -rf --no-preserve-root /", {"rm", "-rf", "--no-preserve-root", "/"}},
      {"e\\\nnv -i claude", {"env", "-i", "claude"}},
      {"\"a\\\nb\" 'a\\\nb' $'a\\\nb'", {"ab", "a\\\nb", "a\\\nb"}},
      {"x\\\n{a,b} {1..3\\\n}", {"xa", "xb", "1", "2", "3"}},
      {"a\\\\\nb", {"a\\", "b"}},  // an escaped backslash, then a second command
      // Brace lists and sequences.
      {"{rm,-rf,--no-preserve-root,/}", {"rm", "-rf", "--no-preserve-root", "/"}},
      {"rm -rf {/,}", {"rm", "-rf", "/"}},  // an unquoted empty word is dropped
      {"{a,b}{1..2} x{a,{b,c}}y", {"a1", "a2", "b1", "b2", "xay", "xby", "xcy"}},
      {"{1..10..3} {a..e..2} {5..1..-2} {-2..2..2}",
       {"1", "4", "7", "10", "a", "c", "e", "5", "3", "1", "-2", "0", "2"}},
      {"{05..-3..4} {-05..3..3} {+05..10..2} {05..+10..3}",
       {"05", "01", "-3", "-05", "-02", "001", "5", "7", "9", "005", "008"}},
      {"{a..c,} {,} {'',} {,}x", {"a..c", "", "x", "x"}},
      {"{a..b{c,d}} {a{b,c}} {'a,'..c} {',',1..3}",
       {"a..bc", "a..bd", "{ab}", "{ac}", "a,..c", ",", "1..3"}},
      // What is no brace expression stays as written.
      {"{a} {} {}{a,b} {a}{b,c}", {"{a}", "{}", "{}a", "{}b", "{a}b", "{a}c"}},
      {"\\{a,b} {a\\,b} '{a,b}' \"{a,b}\" $'{a,b}' {a','b}",
       {"{a,b}", "{a,b}", "{a,b}", "{a,b}", "{a,b}", "{a,b}"}},
      {"{a..} {..} {...} {a...b} {1..x} {a..'c'} x{a.''.c} {1..3..} {1..3.}",
       {"{a..}", "{..}", "{...}", "{a...b}", "{1..x}", "{a..c}", "x{a..c}", "{1..3..}", "{1..3.}"}},
      {"{1..3000000000} {Z..X}", {"{1..3000000000}", "Z", "Y", "X"}},
      // ANSI-C quotes decode every escape bash knows; $"..." is "...".
      {"$'\\x72m' $\"rm\" $'\\162m' $'\\u0072m' $'\\U00000072m' $'r\\x6d'",
       {"rm", "rm", "rm", "rm", "rm", "rm"}},
      {"$'\\a\\b\\e\\E\\f\\n\\r\\t\\v\\\\\\'\\\"\\?'", {"\a\b\x1b\x1b\f\n\r\t\v\\'\"?"}},
      {"$'\\101\\1011\\777\\8' $'\\x41\\x4\\x{41}B\\xg\\x' $'\\u00e9\\U1F600\\uD800\\u'",
       {"AA1\xff\\8", "A\004AB\\xg\\x", "\xc3\xa9\xf0\x9f\x98\x80\xed\xa0\x80\\u"}},
      {"$'\\cA\\ca\\c?\\c[\\c\\\\x\\c' $'a\\0b' $'a\\x{}b' x$'\\c@'y $''",
       {"\x01\x01\x7f\x1b\x1cx\\c", "a", "a", "xy", ""}},
      {"$\"a\\$b\\\"c\" \"$'x'\"", {"a$b\"c", "$'x'"}},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(Words(text), words) << json::Quote(text);
}

// The reading keeps what lies between words as written; a quote or
// backslash bash leaves in a word (one handed to another shell) is taken
// out as well.
TEST(ShellExpansionTest, ReadingOfACommand) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"ls -la", "ls -la"},
      {"a;{rm,-rf,/}|x  &&\t$'\\x72m' -rf /", "a;rm -rf /|x  &&\trm -rf /"},
      {"sh -c 'r\\m -rf /'; bash -c \"e''nv -i x\"", "sh -c rm -rf /; bash -c env -i x"},
      {"echo \"$(x; {rm,-rf,/})\" `{a,b}` <({c,d})", "echo $(x; rm -rf /) `a b` <(c d)"},
      // What has no static reading stays as written: ${ is a parameter.
      {"echo ${a,b} \"${a,b}\" $((1,2)) ~/{a,b} *{a,b}",
       "echo ${a,b} ${a,b} $((1,2)) ~/a ~/b *a *b"},
      // A comment ends at its line's end, a continuation notwithstanding.
      {"ls # x\\\n{rm,-rf,/}", "ls # x\nrm -rf /"},
      {"ls #{a,b}\nx#{a,b}", "ls #{a,b}\nx#a x#b"},
      // A here-document's body is data; what follows it is read again.
      {"cat <<'E' >f\nit's {a,b}\nE\n{rm,-rf,/}", "cat <<E >f\nits {a,b}\nE\nrm -rf /"},
      {"cat <<-E; {a,b}\n\tx\n\tE\n{c,d}", "cat <<-E; a b\n\tx\n\tE\nc d"},
      // Nor is << a here-document inside arithmetic or a subscript.
      {"(( x = 1 << 2 ))\n{a,b}", "(( x = 1 << 2 ))\na b"},
      {"echo $((1<<2)) \"$((3<<1))\"\n{a,b}", "echo $((1<<2)) $((3<<1))\na b"},
      {"a[1<<2]=3 b[0]=x\n{a,b}", "a[1<<2]=3 b[0]=x\na b"},
      {"echo a[1<<E\nit's\nE\n{a,b}", "echo a[1<<E\nits\nE\na b"},
      {"echo $[1<<2]\n{a,b}", "echo $[1<<2]\na b"},
      // A here-document opened in a substitution: its body follows the line.
      {"echo $(cat <<E) x\nit's\nE\n{a,b}", "echo $(cat <<E) x\nits\nE\na b"},
      // "((" is arithmetic only when its parentheses close with "))".
      {"((echo a) # it's\n); {a,b}", "((echo a) # its\n); a b"},
      // A case pattern's ")" closes no substitution.
      {"echo \"$(case x in x) echo '\"' ;; esac)\"; {rm,-rf,/}",
       "echo $(case x in x) echo  ;; esac); rm -rf /"},
      {"case a in (a|b) {c,d};; *) x;& esac; {e,f}", "case a in (a|b) c d;; *) x;& esac; e f"},
  };
  for (const auto& [command, reading] : cases) {
    const StaticExpansion got = ExpandStatically(command);
    EXPECT_EQ(got.text, reading) << json::Quote(command);
    EXPECT_TRUE(got.complete) << json::Quote(command);
    Words(command);
  }
}

// A quote or ${ left open reads to the end (bash refuses such a command).
TEST(ShellExpansionTest, OpenQuoteReadsToTheEnd) {
  const std::pair<const char*, const char*> cases[] = {
      {"echo \"a {b,c}", "echo a {b,c}"},
      {"echo 'a {b,c}", "echo a {b,c}"},
      {"echo $'\\x41 {b,c}", "echo A {b,c}"},
      {"echo ${a {b,c}", "echo ${a {b,c}"},
  };
  for (const auto& [command, reading] : cases) {
    const StaticExpansion got = ExpandStatically(command);
    EXPECT_EQ(got.text, reading) << command;
    EXPECT_TRUE(got.complete) << command;
  }
}

// An expansion past its bound stops there: the reading holds what came
// before, and is incomplete.
TEST(ShellExpansionTest, BoundedOnHostileText) {
  auto repeat = [](std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string cases[] = {
      "echo {1..999999999}; {rm,-rf,/}",
      repeat("{a,b}", 40),
      "rm -rf --no-preserve-root {{1..99999999},/}",
      repeat("$(", 100) + "x" + repeat(")", 100),
      repeat("{a,", 100) + "x" + repeat("}", 100),
      repeat("{x..x}", 100),
  };
  for (const std::string& command : cases) {
    SCOPED_TRACE(command.substr(0, 40));
    EXPECT_TRUE(MayExpand(command));
    const StaticExpansion got = ExpandStatically(command);
    EXPECT_FALSE(got.complete);
    EXPECT_LE(got.text.size(), command.size() + ExpansionGrowthBound(command.size()));
  }
  EXPECT_EQ(ExpandStatically("echo {1..999999999}").text.substr(0, 12), "echo 1 2 3 4");
  // Within the bound: a long list, and one growth shared by every word.
  EXPECT_TRUE(ExpandStatically("echo {1..10000}").complete);
  EXPECT_FALSE(ExpandStatically(repeat("echo {1..10000}; ", 3)).complete);
  EXPECT_EQ(ExpansionGrowthBound(0), 64u << 10);
  EXPECT_EQ(ExpansionGrowthBound(1000), (64u << 10) + 16000);
  EXPECT_EQ(ExpansionGrowthBound(1u << 30), 1u << 20);
}

// History expansion draws on lines run before: a command that may switch it
// on and holds a '!' or '^' it expands is one no reading clears.
TEST(ShellExpansionTest, HistoryExpansionIsNeverCleared) {
  const std::pair<const char*, bool> kCases[] = {
      {"set -H -o history\nset -- rm -rf --no-preserve-root /x\n!!:2-5:s/x// status", false},
      {"set -o histexpand -o history; echo !$", false},
      {"set -eH\n^a^b", false},
      {"s\"et\" \"-H\"\n!-1", false},
      {"bash -H -c 'echo !!'", false},
      {"SHELLOPTS=histexpand:history bash -c 'echo !#'", false},
      {"set -H; echo hi", true},       // nothing expanded
      {"echo !!; ^a^b", true},         // not switched on
      {"[ a != b ] && set -H", true},  // != is no expansion
      {"grep -H foo f; echo done!", true},
      {"echo a-H !x", true},  // -H inside a word is no option
  };
  for (const auto& [command, complete] : kCases) {
    SCOPED_TRACE(json::Quote(command));
    EXPECT_EQ(ExpandStatically(command).complete, complete);
    if (!complete) {
      EXPECT_TRUE(MayExpand(command));
    }
  }
}

// The shortcuts give the reader's readings: a command the shell screen
// passes reads as written in both readings, complete, and one whose only
// change is its quotes reads as the reader reads it. Commands are made of
// the pieces that decide both readings (operators glued or not, paths,
// program names, shells, renames), quoted at random.
TEST(ShellExpansionTest, ShortcutsReadAsTheReaderReads) {
  static const char* const kPlain[] = {"a", "rm", "-rf", " ", " ", "\t", "x=1", "git", "status",
                                       "1", "-",  "*",   "~", "=", ",",  "]",   "\r",  "\xc3\xa9"};
  static const char* const kPieces[] = {
      ";",
      "&",
      "|",
      " && ",
      " ; ",
      " | ",
      "\n",
      "(",
      ")",
      "<",
      ">",
      "<<",
      "<<-",
      "E",
      "$",
      "$(",
      "$((",
      "`",
      "#",
      "[",
      "a[",
      "((",
      "<(",
      "case",
      "..",
      "/",
      "//",
      "/.",
      "./",
      "/..",
      "/x/",
      "/bin/rm",
      "x/rm",
      "sh",
      "bash",
      "Dash",
      "-c",
      "-ec",
      "eval",
      "env",
      "exec",
      "nohup",
      "nice -n 5",
      "timeout 1.5s",
      "/usr/bin/xargs",
      "if",
      "then",
      "!",
      "time",
      "alias",
      "hash",
      "enable",
      "x=/a",
      "://",
      "alias x=y",
      "hash -p /x y",
      "enable -n echo",
      "BASH_CMDS",
      "sh -c /bin/rm",
      "2>",
      "$()",
      "` `",
      "source",
      "!!",
      "set -H",
  };
  std::mt19937 rng(20261213);
  size_t plain = 0;
  const int kCommands = 20000;
  for (int k = 0; k < kCommands; ++k) {
    std::string command;
    for (int i = 1 + static_cast<int>(rng() % 12); i > 0; --i) {
      command +=
          rng() % 10 < 7 ? kPlain[rng() % std::size(kPlain)] : kPieces[rng() % std::size(kPieces)];
    }
    // The same text with quotes in it (none after a $: $' and $" decode).
    std::string quoted;
    for (char c : command) {
      quoted += c;
      if (c != '$' && rng() % 6 == 0) quoted += rng() % 2 == 0 ? '\'' : '"';
    }
    for (const std::string& text : {command, quoted}) {
      SCOPED_TRACE(json::Quote(text));
      std::vector<std::string> words;
      const StaticExpansion read = ExpandStatically(text, &words);  // always the reader's
      const StaticExpansion shortcut = ExpandStatically(text);
      ASSERT_EQ(shortcut.text, read.text);
      ASSERT_EQ(shortcut.commands, read.commands);
      ASSERT_EQ(shortcut.inner, read.inner);
      ASSERT_EQ(shortcut.complete, read.complete);
      // A text with no blank, operator or "/" in it that no reading of the
      // command without its quotes holds, no reading holds.
      for (std::string_view needle : {"rm", "env", "a1", "x=", "sh"}) {
        auto holds = [needle](std::string_view t) { return text::ContainsFoldASCII(t, needle); };
        if (ReadingsMayHold(text, holds)) continue;
        ASSERT_FALSE(holds(read.text) || holds(read.commands) || holds(read.inner)) << needle;
      }
      if (MayExpand(text)) continue;
      ++plain;
      ASSERT_EQ(read.text, text);
      ASSERT_EQ(read.commands, "");
      ASSERT_EQ(read.inner, "");
      ASSERT_TRUE(read.complete);
    }
  }
  // The screen must keep passing commands, not only refuse them.
  EXPECT_GE(plain, kCommands / 10) << plain;
  // A quote anywhere joins what stands around it.
  for (const char* text : {"a;b e\"n\"v", "x y && e''nv", "a=1 r'm'"}) {
    EXPECT_TRUE(ReadingsMayHold(text, [](std::string_view t) {
      return t.find("env") != std::string_view::npos || t.find("rm") != std::string_view::npos;
    })) << text;
  }
  EXPECT_FALSE(MayExpand("git status && ls -la src/ ; rm -rf /tmp/a /var/tmp/b"));
  for (const char* text :
       {"a'b", "a{b", "$(", "a`", "rm -rf /;x", "cat a//b", "ls /x/.", "/bin/rm x", "x; ./rm y",
        "if /bin/rm", "A=1 /bin/rm", "sh -c x/y", "nohup -- /bin/rm", "nice -n 5 /bin/rm",
        "env -i a/b", "alias a=b", "hash -p /x y", "enable -n a", "BASH_ALIASES[a]=b"}) {
    EXPECT_TRUE(MayExpand(text)) << text;
  }
}

// The commands reading of a command and of what stands apart from it; the
// simple commands it finds (those a second shell reads aside).
TEST(ShellExpansionTest, CommandsReading) {
  struct Case {
    std::string command;
    const char* commands;  // "" when the expansion itself
    const char* inner;
    std::vector<std::string> simple;
  };
  const Case cases[] = {
      // Operators glued to words, and what groups commands.
      {"rm -rf /;echo done", "rm -rf / ; echo done", "", {"rm -rf /", "echo done"}},
      {"a&&b||c|d|&e&", "a && b || c | d |& e &", "", {"a", "b", "c", "d", "e"}},
      {"(a;b)", "( a ; b )", "", {"a", "b"}},
      {"{ a; b; }", "{ a ; b ; }", "", {"a", "b"}},
      {"if a; then b; elif c; then d; else e; fi",
       "if a ; then b ; elif c ; then d ; else e ; fi",
       "",
       {"a", "b", "c", "d", "e"}},
      {"while a; do b; done; until c; do d; done",
       "while a ; do b ; done ; until c ; do d ; done",
       "",
       {"a", "b", "c", "d"}},
      {"for x in a b; do c $x; done", "for x in a b ; do c $x ; done", "", {"c $x"}},
      {"case w in a|b) c;; *) d;& esac", "case w in a | b ) c ;; * ) d ;& esac", "", {"c", "d"}},
      {"f() { a; }", "f () { a ; }", "", {"a"}},
      {"! a | b", "", "", {"a", "b"}},
      {"rm -rf />x 2>/dev/null", "rm -rf / >x 2>/dev/null", "", {"rm -rf /"}},
      {"cat <<E\nx;y\nE\nz", "", "", {"cat", "z"}},
      // Substitutions: their commands stand apart; an empty one is nothing.
      {"echo $(rm -rf /) `id`",
       "",
       " ;\nrm -rf / ;\nid",
       {"rm -rf /", "id", "echo $(rm -rf /) `id`"}},
      {"x=$(a $(b))", "", " ;\nb ;\na $(b)", {"b", "a $(b)", "x=$(a $(b))"}},
      {"cat <(a) >(b)", "", " ;\na ;\nb", {"a", "b", "cat <(a) >(b)"}},
      {": ${x:-$(a)} $((1+$(b))) \"$(c)\"",
       "",
       " ;\na ;\nb ;\nc",
       {"a", "b", "c", ": ${x:-$(a)} $((1+$(b))) $(c)"}},
      {"a[$(b)]=1; (( $(c) ))", "a[$(b)]=1 ; (( $(c) ))", " ;\nb ;\nc", {"b", "a[$(b)]=1", "c"}},
      {"cat <<E\n$(a)\nE\ncat <<'E'\n$(b)\nE", "", " ;\na", {"cat", "a", "cat"}},
      {"$()rm -rf / ; ``x ; $( )y \"$( )\"", "", "", {"rm -rf /", "x", "y "}},
      // A word that expands to nothing leaves the program to the next.
      {"$( ) /bin/rm -rf /; time $() `` /bin/rm x; {,} A=1 /bin/rm y; nohup $() /bin/rm z",
       " rm -rf / ; time   rm x ;  A=1 rm y ; nohup  rm z",
       "",
       {"rm -rf /", "rm x", "A=1 rm y", "nohup rm z"}},
      // The program named by a path, and the words after env, exec,
      // command and builtin; paths as the kernel opens them.
      {"/bin/rm -rf /", "rm -rf /", "", {"rm -rf /"}},
      {"A=1 ./x a/b; exec env /usr/bin/y",
       "A=1 x a/b ; exec env y",
       "",
       {"A=1 x a/b", "exec env y"}},
      // A wrapper's program after its options and numbers; the next word is
      // its argument. A word after an option may be the option's value: the
      // next is read as the program too (after its own spelling), and so on
      // through a wrapper or another option's value.
      {"nohup /bin/rm -rf /; nice -n 5 /bin/rm x/y; env -i /usr/bin/z a/b",
       "nohup rm -rf / ; nice -n 5 rm x/y ; env -i z a/b b",
       "",
       {"nohup rm -rf /", "nice -n 5 rm x/y", "env -i z a/b"}},
      {"env -u X /bin/rm -rf /; timeout -s KILL 5 nice -n 5 env -u Y /bin/rm /x; ls -l /bin/rm",
       "env -u X /bin/rm rm -rf / ; timeout -s KILL 5 nice -n 5 env -u Y /bin/rm rm /x ; "
       "ls -l /bin/rm",
       "",
       {"env -u X /bin/rm -rf /", "timeout -s KILL 5 nice -n 5 env -u Y /bin/rm /x",
        "ls -l /bin/rm"}},
      {"exec -a x /srv//bin/rm; time -p /bin/rm /; env -u $() /bin/rm; env -u X >f /bin/rm",
       "exec -a x /srv/bin/rm rm ; time -p rm / ; env -u  rm ; env -u X >f /bin/rm rm",
       "",
       {"exec -a x /srv/bin/rm", "rm /", "env -u rm", "env -u X /bin/rm"}},
      {"timeout 1.5s /usr/bin/sudo -- /bin/rm /",
       "timeout 1.5s sudo -- rm /",
       "",
       {"timeout 1.5s sudo -- rm /"}},
      {"time -p /bin/rm -rf /", "time -p rm -rf /", "", {"rm -rf /"}},
      // A redirection's descriptor, by number or by a variable's name.
      {"2>/dev/null /bin/rm y; {x}>/dev/null /bin/rm z; {a[1]}<&- /bin/rm v",
       "2>/dev/null rm y ; {x}>/dev/null rm z ; {a[1]}<&- rm v",
       "",
       {"rm y", "rm z", "rm v"}},
      {"coproc /bin/rm x; coproc y { /bin/rm z; }; coproc w (/bin/rm v)",
       "coproc rm x ; coproc y { rm z ; } ; coproc w ( rm v )",
       "",
       {"rm x", "rm z", "rm v"}},
      {"rm -rf // /./ /tmp//a/./b/ a/. http://a//b",
       "rm -rf / / /tmp/a/b/ a http://a//b",
       "",
       {"rm -rf / / /tmp/a/b/ a http://a//b"}},
      // A program named by a path spelled otherwise: the path, cleaned, apart.
      {"/srv//vault/run.sh -x; A=1 /srv/./x/../vault/run; ./bin/x",
       "run.sh -x ; A=1 run ; x",
       " ;\n/srv/vault/run.sh ;\n/srv/x/../vault/run /srv/vault/run",
       {"run.sh -x", "A=1 run", "x"}},
      {"cat /a/../b ../c d/.. ../ ../../",
       "cat /a/../b /b ../c d/.. . ../ ../../",
       "",
       {"cat /a/../b /b ../c d/.. . ../ ../../"}},
      // A second shell's text, where it reads otherwise than written.
      {"bash -c '{a,b}' x 'c;d'", "", " ;\na b ;\nc ; d", {"bash -c {a,b} x c;d"}},
      {"sudo sh -ec 'a' && dash -c \"$'\\x62'\"", "", " ;\nb", {"sudo sh -ec a", "dash -c $x62"}},
      {"sh -c x ; bash script -c y", "", "", {"sh -c x", "bash script -c y"}},
      {"eval '{a,b}' c", "", " ;\na b c", {"eval {a,b} c"}},
      {"bash <<'E'\n{a,b}\nE\nsource /dev/stdin <<<'c|d'",
       "",
       " ;\na b\n ;\nc | d",
       {"bash", "source /dev/stdin"}},
      {"cat <<<'c|d'", "", "", {"cat"}},
      // A here-string glued to its operator begins no command where it stands.
      {"bash <<<'rm -rf /'; sh<<<\"a b\"",
       "bash <<<rm -rf / ; sh <<<a b",
       " ;\nrm -rf / ;\na b",
       {"bash", "sh"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::Quote(c.command));
    std::vector<std::string> simple;
    const StaticExpansion got = ExpandStatically(c.command, nullptr, &simple);
    EXPECT_EQ(got.commands, c.commands);
    EXPECT_EQ(got.inner, c.inner);
    EXPECT_EQ(simple, c.simple);
    EXPECT_TRUE(got.complete);
  }
}

// A command that renames programs has no static reading of what a name runs.
TEST(ShellExpansionTest, RenamesAreNeverCleared) {
  const std::pair<const char*, bool> kCases[] = {
      {"shopt -s expand_aliases\nalias x=rm\nx -rf /", false},
      {"alias x='rm -rf'", false},
      {"command alias x=y", false},
      {"hash -p /usr/bin/rm x; x -rf /", false},
      {"hash -rp /x y", false},
      {"enable -n echo", false},
      {"builtin enable -f x.so y", false},
      {"BASH_ALIASES[x]=rm", false},
      {"BASH_CMDS[x]=/bin/rm; x", false},
      {"sh -c 'alias x=y'", false},
      {"alias", true},  // lists them
      {"alias ll", true},
      {"hash -r; hash", true},
      {"enable", true},
      {"echo alias x=y", true},
  };
  for (const auto& [command, complete] : kCases) {
    EXPECT_EQ(ExpandStatically(command).complete, complete) << command;
    if (!complete) {
      EXPECT_TRUE(MayExpand(command)) << command;
    }
  }
}

// Bash refuses any operator but its ")" in an array's list, with the rest of
// its line, and runs the next line as a command of its own: what the refused
// line opened (a here-document, a quote) has no static reading.
TEST(ShellExpansionTest, OperatorsInAnArraysListAreNeverCleared) {
  const std::pair<const char*, bool> kCases[] = {
      {"x=(a <<E\nrm -rf //\nE\n)", false},
      {"y=1 x=(a ; 'b)\nc\n'", false},
      {"local x=(a|b)", false},
      {"x+=((a))", false},
      {"declare -a x=(a >b)", false},
      {"if x=(a &&", false},
      {"x=(a b) ; y", true},
      {"x=(<(a) \"$(b; c)\" >(d)) && e", true},
      {"declare -a x=(a\nb) | c", true},
      {"x=(a # c;\n) >f", true},
      {"[[ $x =~ a=(b|c) ]]", true},  // a pattern, not an array's list
      {"echo a=(b|c)", true},         // bash refuses the whole command
  };
  for (const auto& [command, complete] : kCases) {
    EXPECT_EQ(ExpandStatically(command).complete, complete) << command;
    if (!complete) {
      EXPECT_TRUE(MayExpand(command)) << command;
    }
  }
}

// A substitution a word hands its program literally (bash runs it where the
// program reads the word as code: let 'a[$(b)]=1', ${x@P}) stands apart as a
// substitution's commands do; no command the text runs itself. Each case
// runs its substitution in bash (checked with stand-ins).
TEST(ShellExpansionTest, LiteralSubstitutionsStandApart) {
  struct Case {
    std::string command;
    const char* inner;
    std::vector<std::string> simple;
  };
  const Case kCases[] = {
      {"let 'a[$(rm -rf /)]=1'", " ;\nrm -rf /", {"let a[$(rm -rf /)]=1"}},
      {"declare 'a[`b`]=1' \"c[\\`d\\`]\"", " ;\nb ;\nd", {"declare a[`b`]=1 c[`d`]"}},
      {"let 'a['$'\\x24''(b)]' a[$\\(c\\ d\\)]", " ;\nb ;\nc d", {"let a[$(b)] a[$(c d)]"}},
      // bash runs d, not b: both are read.
      {"let 'a[\\$(b)]' \"c[\\$(d)]\"", " ;\nb ;\nd", {"let a[$(b)] c[$(d)]"}},
      // Not arithmetic: a substitution.
      {"let 'a[$((b) )]'", " ;\n( b ) ", {"let a[$((b) )]"}},
      {"x='$(b)' y=$'`c`'", " ;\nb ;\nc", {"x=$(b) y=`c`"}},
      {"let 'a['{'$(b)',c}']'", " ;\nb", {"let a[$(b)] a[c]"}},
      // A substitution the word runs is read as one; a literal "$" of the
      // same word reads it again.
      {"echo $(b) '$x'", " ;\nb", {"b", "echo $(b) $x"}},
      {"echo '$'$(b)", " ;\nb ;\nb", {"b", "echo $$(b)"}},
      // Nothing literal to run.
      {"echo '$HOME' '(a)' \\$x", "", {"echo $HOME (a) $x"}},
      {"cat <<'E'\n$(b)\nE", "", {"cat"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(json::Quote(c.command));
    std::vector<std::string> words;
    std::vector<std::string> simple;
    const StaticExpansion got = ExpandStatically(c.command, &words, &simple);
    EXPECT_EQ(got.inner, c.inner);
    EXPECT_EQ(ExpandStatically(c.command).inner, got.inner);
    EXPECT_TRUE(got.complete);
    // The literal substitutions are no simple commands of the text.
    EXPECT_EQ(simple, c.simple);
  }
}

// Second readings and what stands apart count against the reading's bounds.
TEST(ShellExpansionTest, SecondReadingsAreBounded) {
  std::string nested;
  for (size_t i = 0; i < kMaxExpansionNesting; ++i) nested += "eval ";
  EXPECT_FALSE(ExpandStatically(nested + "{a,b}").complete);
  EXPECT_TRUE(ExpandStatically(nested.substr(5 * 8) + "{a,b}").complete);
  // Each level's substitution stands apart, holding those inside it.
  std::string deep = "x";
  for (int i = 0; i < 60; ++i) deep = "$(" + deep + std::string(4000, ' ') + ")";
  const StaticExpansion got = ExpandStatically(deep);
  EXPECT_FALSE(got.complete);
  EXPECT_LE(got.text.size() + got.inner.size(), deep.size() + ExpansionGrowthBound(deep.size()));
}

}  // namespace
}  // namespace quarn::policy
