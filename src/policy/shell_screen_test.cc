#include "policy/shell_screen.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace quarn::policy {
namespace {

struct Case {
  const char* text;
  bool may;  // may read otherwise
};

// What the screen passes and what it refuses, in the command as written.
const Case kWritten[] = {
    // Plain commands, operators set apart, paths the kernel spells so.
    {"", false},
    {"git status && ls -la src/ ; rm -rf /tmp/a /var/tmp/b || x | y\n z", false},
    {"rm     ", false},
    {"mktemp rm -r $rm -r $", false},
    {"cat /a/.b ./c .d/e x/.. ", true},
    {"cat -n /x/.y ./z", false},
    {"A=1 B=2 git push", false},
    {"if git x ; then echo -n y/z ; fi", false},
    {"git -C a/b", false},  // the word after an option is no program
    // but for a precommand's: the first that is neither an option nor a number.
    {"env -i /bin/rm", true},
    {"time -p /bin/rm", true},
    {"nice -n 5 x/y", true},
    {"ls; time /bin/rm", true},
    {"echo -e a/b ; git -C c/d", false},
    {"echo a/b", true},       // the word after one of lower-case letters
    {"echo sh -c x", false},  // a shell, and no "/"
    // What the readings change or read further.
    {"a'b", true},
    {"a\"b", true},
    {"a\\b", true},
    {"a{b", true},
    {"a}b", true},
    {"$(x)", true},
    {"`x`", true},
    {"(x)", true},
    {"x >y", true},
    {"x <y", true},
    // Operators glued to a word.
    {"a;b", true},
    {"a ;b", true},
    {"a; b", true},
    {"a &&b", true},
    {"a|& b", true},
    {";a", true},
    {"a ;", false},
    {"a ||\nb", false},
    // Paths the kernel spells otherwise.
    {"cat a//b", true},
    {"cat http://a", true},
    {"rm -rf /./", true},
    {"rm -rf /.", true},
    {"cat x/../y", true},
    {"cat x/. ", true},
    // Programs named by a path, where a program may stand.
    {"/bin/rm x", true},
    {"./x", true},
    {"x ; ./y", true},
    {"x\n./y", true},
    {"A=1 ./x", true},
    {"! /x", true},
    {"if /x", true},
    {"exec env /x", true},
    {"a[1 /x]=2 y", true},
    {"sh -c /bin/rm", true},
    {"sudo /bin/sh -c x", true},
    {"x /bin/bash", true},
    // Renames.
    {"alias x=y", true},
    {"x; enable -n y", true},
    {"hash -p /x y", true},
    {"BASH_ALIASES", true},
    {"x BASH_CMDS", true},
};

TEST(ShellScreenTest, WhatReadsOtherwise) {
  for (const Case& c : kWritten) {
    EXPECT_EQ(MayReadOtherwise(c.text, ShellQuotes::kWritten), c.may) << json::Quote(c.text);
  }
  // With the quotes taken out, every word may be a program, a quote is a
  // character like any other, and a "/" anywhere reads otherwise.
  const Case removed[] = {
      {"git commit -m fix it", false},
      {"sh -c env x=1 sh -c env", false},
      {"a'b", false},
      {"a b/c", true},
      {"a;b", true},
      {"x alias", true},
      {"a enable", true},
      {"a (b)", true},
  };
  for (const Case& c : removed) {
    EXPECT_EQ(MayReadOtherwise(c.text, ShellQuotes::kRemoved), c.may) << json::Quote(c.text);
  }
}

// The screen reads 64 bytes at a time: whatever stands on either side of a
// block's edge, a command reads as it does anywhere else.
TEST(ShellScreenTest, AcrossBlocks) {
  for (const Case& c : kWritten) {
    const std::string text = c.text;
    if (text.empty() || text[0] == ' ' || text[0] == ';') continue;
    for (size_t pad = 0; pad < 140; ++pad) {
      // Commands before it, and blanks: its place stays a command's start.
      std::string before;
      while (before.size() + 7 <= pad) before += "xy z ; ";
      before += std::string(pad - before.size(), ' ');
      const std::string shifted = before + text;
      EXPECT_EQ(MayReadOtherwise(shifted, ShellQuotes::kWritten), c.may) << json::Quote(shifted);
    }
  }
  // A long word, and a word that spans a block's edge, are read whole: one
  // of up to 7 letters may be a reserved word or a builtin that runs the
  // next word.
  for (size_t length = 1; length < 140; ++length) {
    const std::string word(length, 'a');
    EXPECT_EQ(MayReadOtherwise(word + " /b", ShellQuotes::kWritten), length <= 7) << length;
    EXPECT_TRUE(MayReadOtherwise(word + "/b", ShellQuotes::kWritten)) << length;
    EXPECT_TRUE(MayReadOtherwise(word + " ; /b", ShellQuotes::kWritten)) << length;
    EXPECT_TRUE(MayReadOtherwise(word + " alias", ShellQuotes::kWritten)) << length;
    EXPECT_FALSE(MayReadOtherwise(word + "alias", ShellQuotes::kWritten)) << length;
  }
}

TEST(ShellScreenTest, ShellNames) {
  for (const char* name : {"sh", "bash", "dash", "zsh", "ksh", "mksh", "BASH", "Sh", "fish"}) {
    EXPECT_TRUE(IsShellName(name)) << name;
  }
  for (const char* name : {"", "s", "ssh", "bashx", "hash", "push", "busybox"}) {
    EXPECT_FALSE(IsShellName(name)) << name;
  }
}

}  // namespace
}  // namespace quarn::policy
