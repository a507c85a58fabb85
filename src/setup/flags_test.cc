#include "setup/flags.h"

#include <gtest/gtest.h>

#include "base/output.h"

namespace quarn::setup {
namespace {

struct Parsed {
  bool ok = false;
  bool apply = false;
  std::string url, mode;
  std::vector<std::string> rest;
  std::string err;
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet flags("quarn-hook test-cmd");
  flags.Bool("apply", &p.apply, false, "Apply it.");
  flags.String("gateway-url", &p.url, "https://gw.example", "Gateway URL.");
  flags.String("mode", &p.mode, "", "Mode.");
  p.ok = flags.Parse(args, output::BufferSink(&p.err));
  p.rest = flags.rest();
  return p;
}

TEST(FlagSetTest, AcceptedForms) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    bool apply;
    std::string url, mode;
    V rest;
  } cases[] = {
      {{}, false, "https://gw.example", "", {}},
      {{"--apply"}, true, "https://gw.example", "", {}},
      {{"-apply"}, true, "https://gw.example", "", {}},
      {{"-apply=false"}, false, "https://gw.example", "", {}},
      {{"--apply=T", "--mode=learning"}, true, "https://gw.example", "learning", {}},
      {{"--gateway-url", "http://x"}, false, "http://x", "", {}},
      {{"-gateway-url=http://y=z"}, false, "http://y=z", "", {}},
      {{"--gateway-url="}, false, "", "", {}},
      {{"--mode", "-x"}, false, "https://gw.example", "-x", {}},  // a value may start with a dash
      {{"--mode", "a", "--mode", "b"}, false, "https://gw.example", "b", {}},
      // Parsing stops at the first non-flag; the rest is left alone.
      {{"extra", "--apply"}, false, "https://gw.example", "", {"extra", "--apply"}},
      {{"--apply", "-", "--mode=x"}, true, "https://gw.example", "", {"-", "--mode=x"}},
      {{"--apply", "--", "--mode=x"}, true, "https://gw.example", "", {"--mode=x"}},
      // A boolean flag does not take the next argument as its value.
      {{"--apply", "false"}, true, "https://gw.example", "", {"false"}},
  };
  for (const Case& c : cases) {
    Parsed p = ParseArgs(c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_TRUE(p.ok) << label << ": " << p.err;
    EXPECT_EQ(p.err, "") << label;
    EXPECT_EQ(p.apply, c.apply) << label;
    EXPECT_EQ(p.url, c.url) << label;
    EXPECT_EQ(p.mode, c.mode) << label;
    EXPECT_EQ(p.rest, c.rest) << label;
  }
}

const char kUsage[] =
    "Usage of quarn-hook test-cmd:\n"
    "  -apply\n"
    "    \tApply it.\n"
    "  -gateway-url string\n"
    "    \tGateway URL. (default \"https://gw.example\")\n"
    "  -mode string\n"
    "    \tMode.\n";

TEST(FlagSetTest, ErrorsPrintMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"--mode"}, "flag needs an argument: -mode"},
      {{"--apply=maybe"}, "invalid boolean value \"maybe\" for -apply: parse error"},
      {{"---apply"}, "bad flag syntax: ---apply"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--apply", "--nope", "rest"}, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    Parsed p = ParseArgs(c.args);
    EXPECT_FALSE(p.ok) << c.message;
    EXPECT_EQ(p.err, c.message + "\n" + kUsage);
  }
}

TEST(FlagSetTest, HelpPrintsUsageAlone) {
  for (const char* arg : {"-h", "--h", "-help", "--help"}) {
    Parsed p = ParseArgs({arg});
    EXPECT_FALSE(p.ok) << arg;
    EXPECT_EQ(p.err, kUsage) << arg;
  }
  EXPECT_EQ(output::kExitUsage, 64);
}

}  // namespace
}  // namespace quarn::setup
