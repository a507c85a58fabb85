// Hook input nested deeper than the gateway's reader goes, through the built
// binary: valid JSON is decided as its shallow twin is, in learning mode and
// on the governed path, and malformed input keeps its own handling. Only a
// call that must go to the gateway with a tool input deeper than the gateway
// reads is refused, with a reason that says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "tests/governed_fixture.h"

namespace quarn::testing {
namespace {

// `depth` arrays, one inside the other.
std::string Arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `depth` objects, each the member "a" of the one around it, around a 1.
std::string Objects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += R"({"a":)";
  return s + "1" + std::string(depth, '}');
}

// One past what the gateway reads, and far past it: the hook input has no
// size bound, so a million levels (two megabytes) stands for "any depth".
constexpr size_t kPastLimit = json::kMaxDepth + 1;
constexpr size_t kMillion = 1000000;

// One extra member "x" in a call: in the hook input, or in the tool input.
struct Extra {
  const char* what;
  std::string deep;
  std::string twin;  // the same member, shallow
  bool inTool;
};

// Just past the limit; with `million`, also a million levels deep.
std::vector<Extra> Extras(bool million) {
  std::vector<Extra> extras = {
      {"arrays beside the tool input", Arrays(kPastLimit), "[]", false},
      {"arrays in the tool input", Arrays(kPastLimit), "[]", true},
      {"objects in the tool input", Objects(kPastLimit), R"({"a":1})", true},
  };
  if (million) {
    extras.push_back({"a million arrays beside the tool input", Arrays(kMillion), "[]", false});
    extras.push_back({"a million arrays in the tool input", Arrays(kMillion), "[]", true});
  }
  return extras;
}

// A call of `tool` whose tool input has `members` (a JSON object's inside)
// and the extra member `x`.
std::string CallWith(const std::string& tool, const std::string& members, const std::string& x,
                     bool inTool) {
  const std::string extra = R"(,"x":)" + x;
  return R"({"session_id":"sess-1","tool_name":")" + tool + R"(","tool_input":{)" + members +
         (inTool ? extra : "") + "}" + (inTool ? "" : extra) + "}";
}

std::string Command(const std::string& command) {
  return R"("command":)" + json::Quote(command);
}

// Every deep call is decided exactly as its shallow twin, with exit code `want`.
void ExpectDecidedAsTwin(const HookRunner& r, const std::string& tool, const std::string& members,
                         int want, bool million = false) {
  for (const Extra& e : Extras(million)) {
    SCOPED_TRACE(tool + " {" + members + "} with " + e.what);
    RunResult twin = r.Run({"pre"}, CallWith(tool, members, e.twin, e.inTool));
    RunResult deep = r.Run({"pre"}, CallWith(tool, members, e.deep, e.inTool));
    EXPECT_FALSE(deep.timedOut);
    EXPECT_EQ(twin.exitCode, want) << twin.err;
    EXPECT_EQ(deep.exitCode, twin.exitCode);
    EXPECT_EQ(deep.out, twin.out);
    EXPECT_EQ(deep.err, twin.err);
  }
}

// Input that is not JSON stays undecodable however deep it goes.
std::vector<std::string> MalformedDeep() {
  const std::string head = R"({"tool_name":"Bash","tool_input":{"command":"rm -rf /","x":)";
  return {
      head + std::string(kMillion, '['),                                   // never closed
      head + std::string(kPastLimit, '[') + std::string(kPastLimit, '}') + "}}",  // closed wrongly
      head + Arrays(kPastLimit) + "}}" + Arrays(kPastLimit),                // text after the value
  };
}

// Learning mode, autonomous and interactive: the floor reads the command
// whatever sits beside it.
TEST(DeepInputLearningTest, DecidedAsShallowTwin) {
  HookRunner r;
  r.env["QUARN_MODE"] = "learning";
  r.env["QUARN_AGENT_ID"] = kAgent;
  ExpectDecidedAsTwin(r, "Bash", Command("env -i claude -p go"), 2);
  ExpectDecidedAsTwin(r, "Bash", Command("ls"), 0);
  r.env["QUARN_SESSION_ORIGIN"] = "autonomous";
  ExpectDecidedAsTwin(r, "Bash", Command("rm -rf /"), 2, /*million=*/true);
  ExpectDecidedAsTwin(r, "Write", R"("file_path":"/home/u/.claude/settings.json","content":"{}")", 2);
  // A deep value where a string is bound is just not a string: the command
  // is missing, as it is for its shallow twin.
  ExpectDecidedAsTwin(r, "Bash", R"("command":)" + Arrays(kPastLimit), 0);

  for (const std::string& in : MalformedDeep()) {
    RunResult res = r.Run({"pre"}, in);
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, "[QUARN] quarn-hook learning: unparseable hook input (fail-open)\n");
  }
}

class DeepInputGovernedTest : public GovernedTest {};

// A charter that denies every call; malformed input still proceeds.
TEST_F(DeepInputGovernedTest, DenyAllCharter) {
  Org("team", "local");
  Charter("[]", "deny");
  ExpectDecidedAsTwin(r_, "Bash", Command("rm -rf /"), 2, /*million=*/true);
  ExpectDecidedAsTwin(r_, "Read", R"("file_path":"/src/a.cc")", 2);

  for (const std::string& in : MalformedDeep()) {
    RunResult res = Pre(in);
    EXPECT_EQ(res.exitCode, 0);
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(res.err, kUnavailable);
  }
}

// Rules that must see the command itself (an anchored pattern), and the
// rendering of a whole tool input that has no command.
TEST_F(DeepInputGovernedTest, RulesReadTheMembers) {
  Org("team", "local");
  Charter(R"([{"tool":"Bash","pattern":"^rm -rf","verdict":"deny","reason":"no rm","rule_id":"r1"},)"
          R"({"tool":"Agent","pattern":"prompt:wipe","verdict":"deny","rule_id":"r2"}])",
          "approve");
  ExpectDecidedAsTwin(r_, "Bash", Command("rm -rf /"), 2, /*million=*/true);
  ExpectDecidedAsTwin(r_, "Bash", Command("ls"), 0);
  ExpectDecidedAsTwin(r_, "Agent", R"("prompt":"wipe")", 2);
}

// The gateway reads as deep as our strict reader: a tool input it can read is
// sent; one level deeper, an enforcing posture refuses the call instead of
// letting it proceed on the gateway's refusal, and an advisory one says so.
TEST_F(DeepInputGovernedTest, GatewayDepth) {
  Org("team", "remote");
  Charter("[]", "approve");
  Evaluate(Answer{200, R"({"verdict":"approved","record_id":"rec-1"})"});
  const std::string members = Command("ls");
  // The request body is one level around the tool input, itself one around x.
  const std::string readable = CallWith("Bash", members, Arrays(json::kMaxDepth - 2), true);
  const std::string tooDeep = CallWith("Bash", members, Arrays(json::kMaxDepth - 1), true);

  RunResult res = Pre(readable);
  EXPECT_EQ(res.exitCode, 0) << res.err;
  std::vector<Received> sent = gw_.Requests("POST", "/v1/tool/evaluate");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(json::ParseWhole(sent[0].body).ok());

  const std::string reason = "tool input nested 10000 levels deep, deeper than the gateway reads " +
                             kDash + " the call cannot be evaluated";
  res = Pre(tooDeep);
  EXPECT_EQ(res.exitCode, 2);
  EXPECT_EQ(res.out, DenyLine("QUARN: " + reason));
  EXPECT_EQ(res.err, kVersionLine + "QUARN " + kCross + " Bash " + kDash + " " + reason + "\n");

  r_.env["QUARN_API_KEY"] = "qk-advisory";  // another account: its own organisation lookup
  Org("free", "remote");
  res = Pre(tooDeep);
  EXPECT_EQ(res.exitCode, 0);
  EXPECT_EQ(res.out, "");
  EXPECT_EQ(res.err, kVersionLine + "QUARN " + kWarn + " Bash " + kDash + " " + reason +
                         " (advisory)\n");
  EXPECT_EQ(gw_.Requests("POST", "/v1/tool/evaluate").size(), 1u);
}

}  // namespace
}  // namespace quarn::testing
